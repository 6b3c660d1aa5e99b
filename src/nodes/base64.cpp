#include "nodes/base64.h"

#include <QByteArray>

#include "nodes/text_util.h"

namespace orvane {

namespace {

bool in_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string _b64decode(std::string_view text) {
  const std::string_view t = _trim(text);
  // The padding count comes from the whole trimmed length, skipped characters included.
  const std::size_t pad = (4 - t.size() % 4) % 4;
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
  }

  // Pick out the alphabet characters the way a lenient decoder reads them: skip foreign
  // characters, and stop at a "=" run that completes the current group. The bytes themselves
  // are then decoded by Qt.
  QByteArray clean(static_cast<int>(t.size()), Qt::Uninitialized);
  char* dst = clean.data();
  int n = 0;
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
    if (!in_alphabet(c)) continue;
    pads = 0;
    dst[n++] = static_cast<char>(c);
    quad = (quad + 1) & 3;
  }
  clean.truncate(n);
  if (!done && quad != 0) return {};
  const QByteArray out = QByteArray::fromBase64(clean);
  return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

}  // namespace orvane
