// tar.gz core archives (the Linux releases), read with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "coremgr/core_unpacker.h"

namespace orvane::coremgr {

namespace {

// Opened by path in the platform's own encoding (wide on Windows), so non-ASCII folders work.
[[maybe_unused]] int open_tar_file(struct archive* a, const char* path) {
  return archive_read_open_filename(a, path, 64 * 1024);
}
// The character type of path::c_str() picks the overload at compile time, which leaves the other
// one unused in every build.
[[maybe_unused]] int open_tar_file(struct archive* a, const wchar_t* path) {
  return archive_read_open_filename_w(a, path, 64 * 1024);
}

// libarchive returns null when it has recorded no error text, and a std::string must not be built
// from null.
std::string tar_error_text(struct archive* a) { return archive_error_string(a) ? archive_error_string(a) : ""; }

}  // namespace

Result<std::vector<std::filesystem::path>> unpack_tar_gz(const std::filesystem::path& archive, CoreUnpacker& unpacker) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return fail("无法解压核心安装包：内存不足");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (open_tar_file(a.get(), archive.c_str()) != ARCHIVE_OK)
    return fail("无法打开核心安装包：" + tar_error_text(a.get()));

  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unpacker.refuse("核心安装包已损坏：" + tar_error_text(a.get()));
    // The UTF-8 name is null when the stored name cannot be converted, so the raw bytes stand in.
    // With neither, begin gets an empty path, which it refuses.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    const auto type = archive_entry_filetype(entry);
    CoreUnpacker::Kind kind = CoreUnpacker::Kind::special;
    // Links are tested first because a tar hard link can carry the type of a regular file; by type
    // alone it would pass as one.
    if (archive_entry_symlink(entry) || archive_entry_hardlink(entry) || type == AE_IFLNK)
      kind = CoreUnpacker::Kind::link;
    else if (type == AE_IFDIR)
      kind = CoreUnpacker::Kind::dir;
    else if (type == AE_IFREG)
      kind = CoreUnpacker::Kind::file;
    std::optional<std::uint64_t> size;
    if (archive_entry_size_is_set(entry)) size = static_cast<std::uint64_t>(archive_entry_size(entry));
    const auto wanted = unpacker.begin(raw ? raw : "", kind, size);
    if (!wanted) return Error{wanted.error()};
    // The data can stay unread: the next archive_read_next_header call skips over it.
    if (!*wanted) continue;
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      // A sparse entry yields blocks with gaps between them, so each block's own offset goes to
      // write instead of a running count.
      const int d = archive_read_data_block(a.get(), &block, &length, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return unpacker.refuse("核心安装包已损坏：" + tar_error_text(a.get()));
      // Must come before the cast below, which would turn a negative offset into a huge unsigned
      // one.
      if (offset < 0) return unpacker.refuse("核心安装包已损坏：" + std::string(raw ? raw : ""));
      if (auto w = unpacker.write(block, length, static_cast<std::uint64_t>(offset)); !w) return Error{w.error()};
    }
  }
  return unpacker.finish();
}

}  // namespace orvane::coremgr
