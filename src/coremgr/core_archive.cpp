/*
 * Picks the core and its companion libraries out of an archive as the entries stream past, and
 * gives them their final names only after the last entry has been accepted. unpack_core chooses a
 * reader by the first bytes; the reader calls begin for each entry, write for the data when begin
 * returned true, and finish at the end. Until then the wanted files wait in the destination under
 * temporary names listed in _files. refuse and the destructor share one cleanup that works off
 * this list, so an early return clears them away too.
 */
#include "coremgr/core_archive.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "coremgr/core_unpacker.h"
#include "platform/files.h"

namespace orvane::coremgr {

namespace {

// The parts of an archive path, split at '/' and '\' (zip files written on Windows use either).
// Nothing when the path is absolute, names a drive, or has a ".." part.
std::optional<std::vector<std::string>> archive_path_parts(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return std::nullopt;
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;  // "C:…"
  std::vector<std::string> parts;
  std::string part;
  // The extra pass at i == path.size() flushes the last part. Empty and "." parts drop out, so
  // "a//./b\c" gives a, b, c, while "a/../b" is refused although it would stay inside.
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

// Keeps a trailing slash: {"x", "lib", "core"} gives "x/lib/", and a file at the top gives an
// empty string. finish compares these strings to tell whether a companion sits beside the core.
std::string archive_folder_of(const std::vector<std::string>& parts) {
  std::string folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder += parts[i] + "/";
  return folder;
}

}  // namespace

bool is_companion_file(const std::string& name) {
  const std::string n = to_lower_ascii(name);
  if (n.size() > 4 && n.ends_with(".dll")) return true;
  return n.starts_with("lib") && (n.ends_with(".so") || n.find(".so.") != std::string::npos);
}

// _wanted is lowered from the member because the parameter has been moved from by then. Members
// initialise in declaration order, so _exe_name must stay declared before _wanted.
CoreUnpacker::CoreUnpacker(std::filesystem::path dest, std::string exe_name, UnpackLimits limits, std::string suffix)
    : _dest(std::move(dest)),
      _exe_name(std::move(exe_name)),
      _wanted(to_lower_ascii(_exe_name)),
      _limits(limits),
      _suffix(std::move(suffix)) {}

CoreUnpacker::~CoreUnpacker() { refuse({}); }

Error CoreUnpacker::refuse(const std::string& message) {
  if (_out.is_open()) _out.close();
  for (const auto& f : _files) {
    std::error_code ec;
    std::filesystem::remove(f.temp, ec);
  }
  _files.clear();
  return fail(message);
}

Result<bool> CoreUnpacker::begin(const std::string& path, Kind kind, std::optional<std::uint64_t> declared_size) {
  if (_out.is_open()) {
    if (auto ended = end_entry(); !ended) return Error{ended.error()};
  }
  const auto parts = archive_path_parts(path);
  // Path and kind are judged before the name, so a link or a ".." path refuses the whole archive
  // even on an entry that would otherwise be skipped.
  if (!parts) return refuse("核心安装包不安全，已拒绝：包含越出目录的路径 " + path);
  if (kind == Kind::link) return refuse("核心安装包不安全，已拒绝：包含链接 " + path);
  if (kind == Kind::dir || parts->empty()) return false;
  if (kind != Kind::file) return refuse("核心安装包不安全，已拒绝：包含特殊文件 " + path);
  if (declared_size && *declared_size > _limits.max_file) return refuse("核心安装包中的文件过大，已拒绝：" + path);

  const std::string& name = parts->back();
  const bool exe = to_lower_ascii(name) == _wanted;
  if (!exe && !is_companion_file(name)) return false;  // README, LICENSE, …: skipped unread
  Extracted out{archive_folder_of(*parts), name, _dest / (".unpack-" + std::to_string(_count++)), exe};
  // Listed before the file is opened, so that refuse also covers a temporary file whose opening
  // failed.
  _files.push_back(out);
  _out.open(out.temp, std::ios::binary | std::ios::trunc);
  if (!_out) return refuse("无法写入核心文件夹：" + path_to_utf8(_dest));
  _path = path;
  _written = 0;
  return true;
}

Status CoreUnpacker::write(const void* data, std::size_t size, std::uint64_t offset) {
  if (!_out.is_open()) return refuse("核心安装包已损坏：" + _path);
  if (offset < _written) return refuse("核心安装包已损坏：" + _path);
  const std::uint64_t end = offset + size;
  // A gap counts as written: with _written at 100, a 50-byte block at offset 150 gives end 200 and
  // adds 100 to _total, not 50.
  if (end > _limits.max_file || _total + (end - _written) > _limits.max_total)
    return refuse("核心安装包中的文件过大，已拒绝：" + _path);
  if (offset > _written) _out.seekp(static_cast<std::streamoff>(offset));
  _out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  _total += end - _written;
  _written = end;
  return {};
}

Status CoreUnpacker::end_entry() {
  if (!_out.is_open()) return {};
  _out.close();
  // close() keeps an error left by an earlier write, so this one check covers the writes, the
  // final flush and the close itself.
  if (!_out) return refuse("无法写入核心文件夹：" + path_to_utf8(_dest));
  return {};
}

Result<std::vector<std::filesystem::path>> CoreUnpacker::finish() {
  if (auto ended = end_entry(); !ended) return Error{ended.error()};
  const Extracted* core = nullptr;
  for (const auto& f : _files) {
    if (!f.exe) continue;
    if (core) return refuse("核心安装包中有多个 " + _exe_name + "，已拒绝");
    core = &f;
  }
  if (!core) return refuse("核心安装包中没有找到 " + _exe_name);

  std::vector<std::filesystem::path> written;
  std::vector<std::string> taken;
  const auto undo = [&] {
    for (const auto& w : written) {
      std::error_code ec;
      std::filesystem::remove(w, ec);
    }
  };
  for (const auto& f : _files) {
    if (f.folder != core->folder) continue;
    // Compared in lower case because names that differ only in case would land on one file where
    // the file system ignores case.
    if (std::find(taken.begin(), taken.end(), to_lower_ascii(f.name)) != taken.end()) {
      undo();
      return refuse("核心安装包中有重名文件 " + f.name + "，已拒绝");
    }
    taken.push_back(to_lower_ascii(f.name));
    const auto target = _dest / path_from_utf8(f.exe ? f.name + _suffix : f.name);
    std::error_code ec;
    std::filesystem::rename(f.temp, target, ec);
    if (ec) {
      undo();
      return refuse("无法写入核心文件夹：" + path_to_utf8(_dest) + "（" + ec.message() + "）");
    }
    written.push_back(target);
  }
  const std::filesystem::path exe = _dest / path_from_utf8(core->name + _suffix);
  // Must follow the last use of core, which points into _files: refuse empties that list.
  refuse({});  // companions of other folders
  std::error_code ec;
  std::filesystem::permissions(exe,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec,
                               ec);
  return written;
}

Result<std::vector<std::filesystem::path>> unpack_core(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest, const std::string& exe_name,
                                                       const UnpackLimits& limits, const std::string& suffix) {
  // The format by its first bytes: the releases are zip (Windows) or tar.gz (the others).
  std::array<char, 4> head{};
  {
    std::ifstream in(archive, std::ios::binary);
    if (!in) return fail("无法打开核心安装包：" + path_to_utf8(archive));
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  CoreUnpacker unpacker(dest, exe_name, limits, suffix);
  if (head[0] == 'P' && head[1] == 'K') return unpack_zip(archive, unpacker);
  if (static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b)
    return unpack_tar_gz(archive, unpacker);
  return fail("核心安装包已损坏：既不是 zip 也不是 tar.gz 文件");
}

}  // namespace orvane::coremgr
