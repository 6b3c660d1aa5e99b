#include "nodes/base64.h"

#include <cstdint>

#include "nodes/text_util.h"

namespace orvane::nodes::detail {

namespace {

// The value of a standard-alphabet character, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string _b64decode(std::string_view text) {
  const std::string_view t = _trim(text);
  // The padding count comes from the whole trimmed length, skipped characters included.
  const std::size_t pad = (4 - t.size() % 4) % 4;
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }

  // Read the alphabet characters the way a lenient decoder does: skip foreign characters, and
  // stop at a "=" run that completes the current group. Sizes stay std::size_t throughout.
  std::string out;
  out.reserve(t.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int quad = 0;
  int pads = 0;
  bool done = false;
  const std::size_t total = t.size() + pad;
  for (std::size_t i = 0; i < total; ++i) {
    auto c = static_cast<unsigned char>(i < t.size() ? t[i] : '=');
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) {
        done = true;
        break;
      }
      continue;
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    const int v = sextet(c);
    if (v < 0) continue;
    pads = 0;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++quad == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      quad = 0;
    }
  }
  if (quad == 0) return out;
  if (!done) return {};
  // A group completed by padding: two characters give one byte, three give two.
  acc <<= 6 * (4 - quad);
  out.push_back(static_cast<char>((acc >> 16) & 0xFF));
  if (quad == 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
  return out;
}

}  // namespace orvane::nodes::detail
