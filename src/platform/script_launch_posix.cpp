#include "platform/script_launch.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/process.h"

namespace orvane {

const char* host_platform() { return "linux"; }

std::optional<std::string> to_ansi_code_page(std::string_view text) {
  iconv_t cd = iconv_open("CP936", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(text);
  std::vector<char> out(in.size() * 2 + 16);
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  // Any character without a form in the code page (EILSEQ) or a cut-off sequence (EINVAL) refuses.
  if (rc == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
  return std::string(out.data(), out.size() - dst_left);
}

bool start_update_script(const std::string& script, const std::string& working_dir, std::string* error) {
  if (spawn_detached({"/bin/sh", script}, working_dir)) return true;
  if (error) *error = std::string("无法启动 /bin/sh：") + std::strerror(errno);
  return false;
}

}  // namespace orvane
