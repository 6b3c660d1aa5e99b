// Linux and other XDG desktops: the autostart entry file.
#include <cstdlib>
#include <system_error>

#include "platform/autostart.h"
#include "platform/files.h"

namespace orvane {

namespace fs = std::filesystem;

fs::path autostart_entry_path() {
  fs::path base;
  std::error_code ec_tmp;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = fs::path(home) / ".config";
  else
    base = fs::temp_directory_path(ec_tmp) / ".config";
  return base / "autostart" / AUTOSTART_FILE;
}

Result<bool> autostart_enabled() {
  std::error_code ec;
  const bool there = fs::is_regular_file(autostart_entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return there;
}

std::optional<std::string> autostart_command() {
  auto text = read_file(autostart_entry_path());
  if (!text || !*text) return std::nullopt;
  const std::string& body = **text;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    const std::string_view line(body.data() + at, end - at);
    if (line.substr(0, 5) == "Exec=") return std::string(line.substr(5));
    at = end + 1;
  }
  return std::nullopt;
}

Status set_autostart(bool on, const fs::path& exe) {
  const fs::path file = autostart_entry_path();
  std::error_code ec;
  if (!on) {
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Status::failure(path_to_utf8(file) + ": " + ec.message());
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Status::failure(path_to_utf8(file.parent_path()) + ": " + ec.message());
  const std::string text = std::string("[Desktop Entry]\n") +
                           "Type=Application\n"
                           "Name=Orvane Proxy\n"
                           "Name[zh_CN]=" +
                           AUTOSTART_NAME +
                           "\n"
                           "Exec=" +
                           desktop_exec_arg(path_to_utf8(exe)) +
                           "\n"
                           "Icon=orvane-proxy\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n";
  const Status written = replace_file(file, text);
  if (!written) return Status::failure(path_to_utf8(file) + ": " + written.error());
  return {};
}

}  // namespace orvane
