// zip core archives (the Windows releases), read with libzip, which every build links.
#include <zip.h>

#include <memory>

#include "coremgr/core_unpacker.h"

namespace orvane::coremgr {

namespace {

// The kind of a zip entry: from the Unix mode in the external attributes when the entry was made
// on a Unix system (links and devices have no other way into a zip), else from the name and the
// DOS folder bit.
CoreUnpacker::Kind core_zip_entry_kind(zip_t* z, zip_uint64_t index, const std::string& name) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
    const zip_uint32_t type = (attributes >> 16) & 0170000;
    if (type == 0120000) return CoreUnpacker::Kind::link;
    if (type == 0040000) return CoreUnpacker::Kind::dir;
    if (type != 0 && type != 0100000) return CoreUnpacker::Kind::special;
  }
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return CoreUnpacker::Kind::dir;
  if (system != ZIP_OPSYS_UNIX && (attributes & 0x10)) return CoreUnpacker::Kind::dir;  // FILE_ATTRIBUTE_DIRECTORY
  return CoreUnpacker::Kind::file;
}

zip_source_t* core_zip_source(const std::filesystem::path& archive, zip_error_t* error) {
#ifdef _WIN32
  return zip_source_win32w_create(archive.c_str(), 0, -1, error);
#else
  return zip_source_file_create(archive.c_str(), 0, -1, error);
#endif
}

}  // namespace

Result<std::vector<std::filesystem::path>> unpack_zip(const std::filesystem::path& archive, CoreUnpacker& unpacker) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = core_zip_source(archive, &error);
  zip_t* opened = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!opened) {
    if (source) zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("核心安装包已损坏：" + why);
  }
  zip_error_fini(&error);
  const std::unique_ptr<zip_t, void (*)(zip_t*)> z(opened, [](zip_t* p) { zip_discard(p); });

  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_GUESS);
    if (!raw) return unpacker.refuse(std::string("核心安装包已损坏：") + zip_strerror(z.get()));
    const std::string name = raw;
    zip_stat_t stat;
    zip_stat_init(&stat);
    std::optional<std::uint64_t> size;
    if (zip_stat_index(z.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) size = stat.size;
    const auto wanted = unpacker.begin(name, core_zip_entry_kind(z.get(), index, name), size);
    if (!wanted) return Error{wanted.error()};
    if (!*wanted) continue;
    const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(z.get(), index, 0), zip_fclose);
    if (!file) return unpacker.refuse("核心安装包已损坏：" + name + "（" + zip_strerror(z.get()) + "）");
    std::uint64_t offset = 0;
    for (;;) {
      // The size the entry declares is not trusted: the unpacker counts what really comes out.
      const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      if (got < 0) return unpacker.refuse("核心安装包已损坏：" + name + "（" + zip_file_strerror(file.get()) + "）");
      if (got == 0) break;
      if (auto w = unpacker.write(buffer.data(), static_cast<std::size_t>(got), offset); !w) return Error{w.error()};
      offset += static_cast<std::uint64_t>(got);
    }
  }
  return unpacker.finish();
}

}  // namespace orvane::coremgr
