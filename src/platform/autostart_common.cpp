#include "platform/autostart.h"

namespace orvane {

std::string desktop_exec_arg(std::string_view arg) {
  // First the Exec key's own quoting, then the string-value escapes over the result.
  std::string quoted;
  quoted.reserve(arg.size() + 8);
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  std::string out = "\"";
  out.reserve(quoted.size() + 8);
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane
