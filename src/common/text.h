#pragma once
// Small text readers every layer shares. Standard C++ only (the platform layer uses them too);
// pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The text without the ASCII blanks (space, tab, line breaks) around it.
inline std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The text with ASCII capitals lowered (file names, digests, asset names); other bytes kept.
inline std::string to_lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A whole number written as text: optional ASCII blanks (space, tab, line breaks) around it, an
// optional sign, then decimal digits only. Nothing when the text is anything else or the value
// does not fit 64 bits (INT64_MIN itself fits). Callers that accept other white space trim first.
inline std::optional<std::int64_t> parse_int(std::string_view s) {
  s = trim_ascii(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + 1;  // |INT64_MIN|
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  if (v == limit) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace orvane
