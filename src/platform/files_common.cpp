// The data folder and the path helpers, the same on every platform.
#include <system_error>

#include "platform/files.h"

namespace orvane {
namespace {

constexpr std::string_view APP_FOLDER = "OrvaneProxy";
constexpr std::string_view FORMER_FOLDER = "KyvernProxy";

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path data_dir() {
  const std::filesystem::path base = config_base_dir();
  const std::filesystem::path dir = (base / path_from_utf8(APP_FOLDER)).lexically_normal();
  (void)make_private_dir(dir);
  const std::filesystem::path former = base / path_from_utf8(FORMER_FOLDER);
  std::error_code ec;
  if (std::filesystem::is_directory(former, ec)) copy_missing_files(former, dir);
  return dir;
}

}  // namespace orvane
