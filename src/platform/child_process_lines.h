#pragma once
// Line splitting shared by the POSIX and Windows child-process readers.
#include <string>
#include <utility>

namespace orvane::detail {

// Takes the next line of a stream from `buf` into `line` (without its "\n" or "\r\n"), calling
// `more()` to append to `buf` until a line ends or the stream does. At the end of the stream the
// rest is the last line; false when nothing is left.
template <class More>
bool take_line(std::string& buf, std::string& line, More&& more) {
  for (;;) {
    const std::size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
    } else if (!more()) {
      if (buf.empty()) return false;
      line = std::exchange(buf, {});
    } else {
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
}

}  // namespace orvane::detail
