#include "coremgr/core_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "common/text.h"
#include "platform/files.h"

namespace orvane::coremgr {

namespace {

// The parts of an archive path, split at '/' and '\' (zip files written on Windows use either).
// Nothing when the path is absolute, names a drive, or has a ".." part.
std::optional<std::vector<std::string>> safe_parts(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // "C:…"
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

std::string joined_folder(const std::vector<std::string>& parts) {
  std::string folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder += parts[i] + "/";
  return folder;
}

struct Extracted {
  std::string folder;  // the folder inside the archive
  std::string name;    // the file name
  std::filesystem::path temp;
  bool exe = false;
};

// Opened by path in the platform's own encoding (wide on Windows), so non-ASCII folders work.
[[maybe_unused]] int open_file(struct archive* a, const char* path) {
  return archive_read_open_filename(a, path, 64 * 1024);
}
[[maybe_unused]] int open_file(struct archive* a, const wchar_t* path) {
  return archive_read_open_filename_w(a, path, 64 * 1024);
}

void remove_all(const std::vector<Extracted>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    std::filesystem::remove(f.temp, ec);
  }
}

}  // namespace

bool is_companion_file(const std::string& name) {
  const std::string n = to_lower_ascii(name);
  if (n.size() > 4 && n.ends_with(".dll")) return true;
  return n.starts_with("lib") && (n.ends_with(".so") || n.find(".so.") != std::string::npos);
}

Result<std::vector<std::filesystem::path>> unpack_core(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest, const std::string& exe_name,
                                                       const UnpackLimits& limits, const std::string& suffix) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) return fail("无法解压核心安装包：内存不足");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  const int opened = open_file(a.get(), archive.c_str());
  if (opened != ARCHIVE_OK)
    return fail(std::string("无法打开核心安装包：") +
                (archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));

  std::vector<Extracted> files;
  std::uint64_t total = 0;
  const std::string wanted = to_lower_ascii(exe_name);
  const auto refuse = [&](const std::string& message) -> Result<std::vector<std::filesystem::path>> {
    remove_all(files);
    return fail(message);
  };

  for (int n = 0;; ++n) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return refuse(std::string("核心安装包已损坏：") +
                    (archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    const std::string path = raw ? raw : "";
    const auto parts = safe_parts(path);
    if (!parts) return refuse("核心安装包不安全，已拒绝：包含越出目录的路径 " + path);
    if (archive_entry_symlink(entry) || archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
      return refuse("核心安装包不安全，已拒绝：包含链接 " + path);
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR || parts->empty()) continue;
    if (type != AE_IFREG) return refuse("核心安装包不安全，已拒绝：包含特殊文件 " + path);
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_file)
      return refuse("核心安装包中的文件过大，已拒绝：" + path);

    const std::string& name = parts->back();
    const bool exe = to_lower_ascii(name) == wanted;
    if (!exe && !is_companion_file(name)) continue;  // README, LICENSE, …: skipped unread
    Extracted out{joined_folder(*parts), name, dest / (".unpack-" + std::to_string(n)), exe};
    files.push_back(out);
    std::ofstream file(out.temp, std::ios::binary | std::ios::trunc);
    if (!file) return refuse("无法写入核心文件夹：" + path_to_utf8(dest));
    std::uint64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(a.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN)
        return refuse(std::string("核心安装包已损坏：") +
                      (archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));
      // Sparse entries give offsets past what was written: the gap is zeros up to the offset.
      if (static_cast<std::uint64_t>(offset) < written) return refuse("核心安装包已损坏：" + path);
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      if (end > limits.max_file || total + (end - written) > limits.max_total)
        return refuse("核心安装包中的文件过大，已拒绝：" + path);
      if (static_cast<std::uint64_t>(offset) > written) file.seekp(static_cast<std::streamoff>(offset));
      file.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
      total += end - written;
      written = end;
    }
    file.close();
    if (!file) return refuse("无法写入核心文件夹：" + path_to_utf8(dest));
  }

  const Extracted* core = nullptr;
  for (const auto& f : files) {
    if (!f.exe) continue;
    if (core) return refuse("核心安装包中有多个 " + exe_name + "，已拒绝");
    core = &f;
  }
  if (!core) return refuse("核心安装包中没有找到 " + exe_name);

  std::vector<std::filesystem::path> written;
  std::vector<std::string> taken;
  for (const auto& f : files) {
    std::error_code ec;
    if (f.folder != core->folder) continue;
    if (std::find(taken.begin(), taken.end(), to_lower_ascii(f.name)) != taken.end())
      return refuse("核心安装包中有重名文件 " + f.name + "，已拒绝");
    taken.push_back(to_lower_ascii(f.name));
    const auto target = dest / path_from_utf8(f.name + suffix);
    std::filesystem::rename(f.temp, target, ec);
    if (ec) {
      for (const auto& w : written) std::filesystem::remove(w, ec);
      return refuse("无法写入核心文件夹：" + path_to_utf8(dest) + "（" + ec.message() + "）");
    }
    written.push_back(target);
  }
  remove_all(files);  // companions of other folders
  std::error_code ec;
  std::filesystem::permissions(dest / path_from_utf8(core->name + suffix),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               ec);
  return written;
}

}  // namespace orvane::coremgr
