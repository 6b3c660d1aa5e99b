#include "platform/system_proxy.h"

#include <cctype>

namespace orvane {

bool is_local_proxy(std::string_view server) {
  std::string s;
  s.reserve(server.size());
  for (unsigned char c : server) {
    if (std::isspace(c)) continue;
    s.push_back(static_cast<char>(std::tolower(c)));
  }
  if (s.empty()) return false;
  return s.find("127.0.0.1") != std::string::npos || s.find("localhost") != std::string::npos ||
         s.rfind("127.", 0) == 0;
}

}  // namespace orvane
