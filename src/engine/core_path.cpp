#include "engine/core_path.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"

namespace orvane {

namespace {

bool _same_name_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks `dir` top-down: a folder's own files first, then its sub-folders in listing order.
// Symbolic links to folders are not followed; unreadable folders are skipped.
void _walk(const std::filesystem::path& dir, const std::string& name, std::deque<std::filesystem::path>& found) {
  std::error_code ec;
  std::vector<std::filesystem::path> sub_dirs;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code sec;
    if (entry.is_symlink(sec) ? false : entry.is_directory(sec)) {
      sub_dirs.push_back(entry.path());
      continue;
    }
    const std::u8string file = entry.path().filename().u8string();
    if (_same_name_ignoring_case(std::string(file.begin(), file.end()), name)) found.push_front(entry.path());
  }
  for (const auto& sub : sub_dirs) _walk(sub, name, found);
}

// The first `name` that is an executable file in a folder of PATH, or an empty path.
std::filesystem::path _on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder is never searched
    const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / name;
    std::error_code ec;
    const auto perms = std::filesystem::status(candidate, ec).permissions();
    if (!ec && std::filesystem::is_regular_file(candidate, ec) &&
        (perms & std::filesystem::perms::owner_exec) != std::filesystem::perms::none)
      return candidate;
  }
  return {};
}

}  // namespace

std::filesystem::path resource_dir() {
  const std::string exe = executable_path();
  if (exe.empty()) {
    std::error_code ec;
    return std::filesystem::current_path(ec);
  }
  return std::filesystem::path(std::u8string(exe.begin(), exe.end())).parent_path();
}

const char* core_exe_name() {
  static const std::string name = executable_file_name("sing-box");
  return name.c_str();
}

std::filesystem::path core_exe_path(const std::filesystem::path& res) {
  const std::filesystem::path base = res.empty() ? resource_dir() : res;
  const std::string name = core_exe_name();
  std::deque<std::filesystem::path> candidates{base / "core" / name, base / name};
  std::error_code ec;
  if (std::filesystem::is_directory(base / "core", ec)) _walk(base / "core", name, candidates);
  for (const auto& c : candidates)
    if (std::filesystem::is_regular_file(c, ec)) return c;
  if (const auto installed = data_core_folder() / name; std::filesystem::is_regular_file(installed, ec))
    return installed;
  // Windows has no shared place for programs; elsewhere the package manager's core will do.
  if (!std::string_view(name).ends_with(".exe")) {
    if (auto packaged = _on_path(name); !packaged.empty()) return packaged;
  }
  return candidates.front();
}

std::filesystem::path core_file_in_use(const std::filesystem::path& res) {
  const std::filesystem::path exe = core_exe_path(res);
  std::error_code ec;
  return std::filesystem::is_regular_file(exe, ec) ? exe : std::filesystem::path();
}

std::filesystem::path core_folder(const std::filesystem::path& res) {
  return (res.empty() ? resource_dir() : res) / "core";
}

std::filesystem::path data_core_folder() { return config_base_dir() / "OrvaneProxy" / "core"; }

std::string core_missing_message(const std::filesystem::path& res) {
  const std::string name = core_exe_name();
  return "找不到 " + name + " 核心：请把 " + name + " 放到 " + path_to_utf8(core_folder(res));
}

bool is_core_missing_message(const std::string& text) {
  const std::string name = core_exe_name();
  return text.starts_with("找不到 " + name + " 核心：请把 " + name + " 放到 ");
}

}  // namespace orvane
