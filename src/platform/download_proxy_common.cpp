#include <string>
#include <vector>

#include "platform/download_proxy.h"

namespace orvane::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  while (b <= s.size()) {
    std::size_t e = s.find_first_of(separators, b);
    if (e == std::string_view::npos) e = s.size();
    const std::string_view part = trim(s.substr(b, e - b));
    if (!part.empty()) out.push_back(part);
    b = e + 1;
  }
  return out;
}

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string with_scheme(std::string_view server, std::string_view default_scheme) {
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return std::string(default_scheme) + std::string(server);
}

}  // namespace

std::string _proxy_for_scheme(std::string_view server_list, std::string_view scheme) {
  const auto entries = split(server_list, "; ");
  if (entries.empty()) return {};
  std::string socks;
  bool per_scheme = false;
  for (std::string_view entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    per_scheme = true;
    const std::string_view name = trim(entry.substr(0, eq));
    const std::string_view server = trim(entry.substr(eq + 1));
    if (server.empty()) continue;
    if (equal_ci(name, scheme)) return with_scheme(server, "http://");
    if (equal_ci(name, "socks")) socks = with_scheme(server, "socks4a://");
  }
  if (per_scheme) return socks;
  return with_scheme(entries.front(), "http://");
}

std::string _no_proxy_list(std::string_view bypass) {
  std::string out;
  for (std::string_view entry : split(bypass, ";, \t\r\n")) {
    std::string item;
    if (equal_ci(entry, "<local>")) continue;
    if (entry.substr(0, 2) == "*.") {
      item = std::string(entry.substr(1));
    } else if (entry.size() >= 3 && entry.back() == '*' && entry[entry.size() - 2] == '.') {
      // "10.*", "172.16.*", "192.168.1.*": the numeric parts before the wildcard give the range.
      const auto parts = split(entry.substr(0, entry.size() - 1), ".");
      bool numeric = !parts.empty() && parts.size() <= 3;
      for (std::string_view p : parts)
        numeric = numeric && !p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string_view::npos;
      if (!numeric) continue;
      for (std::size_t i = 0; i < 4; ++i) {
        item += i < parts.size() ? std::string(parts[i]) : std::string("0");
        if (i < 3) item += '.';
      }
      item += '/';
      item += std::to_string(parts.size() * 8);
    } else if (entry.find('*') != std::string_view::npos) {
      continue;  // other wildcards ("172.2*", "*corp") have no form there
    } else {
      item = std::string(entry);
    }
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace orvane::detail
