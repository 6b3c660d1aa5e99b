#include "nodes/text_util.h"

#include <cmath>
#include <cstring>

#include <QString>

#include "common/text.h"

namespace orvane::nodes::detail {

namespace {

// Byte length of the white-space character starting at s[i], or 0.
std::size_t ws_len_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) ? 1 : 0;
  const std::size_t n = s.size() - i;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c == 0xC2 && n >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned t = b(2);
      return ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) ? 3 : 0;
    }
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

// Byte length of the white-space character that ends s, or 0.
std::size_t ws_len_before(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  for (std::size_t len = 1; len <= 3 && len <= n; ++len) {
    if (ws_len_at(s, n - len) == len) return len;
  }
  return 0;
}

// Byte length of the line break starting at s[i] (CR LF counts as one), or 0.
std::size_t break_len_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = s.size() - i;
  if (c == '\r') return (n >= 2 && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  if (c == 0xC2 && n >= 2 && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && n >= 3 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto t = static_cast<unsigned char>(s[i + 2]);
    if (t == 0xA8 || t == 0xA9) return 3;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when ill-formed; *bad is
// then the length of the maximal ill-formed subpart to drop or replace (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto t = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (t < l || t > h) break;
  }
  if (k > need) return need + 1;
  *bad = k;
  return 0;
}

}  // namespace

std::string_view _trim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = ws_len_at(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    const std::size_t n = ws_len_before(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> _split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Fast skip of ordinary characters.
    if (c > 0x1E && c != 0xC2 && c != 0xE2) {
      ++i;
      continue;
    }
    const std::size_t n = break_len_at(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += n;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string _ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string _lower(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      const QByteArray b = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toUtf8();
      return std::string(b.constData(), static_cast<std::size_t>(b.size()));
    }
  }
  return _ascii_lower(s);
}

bool _contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool _utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_seq(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view _utf8_view(std::string_view s, std::string& storage) {
  if (_utf8_valid(s)) return s;
  storage = _utf8_clean(s, true);
  return storage;
}

std::string _utf8_clean(std::string_view s, bool replace) {
  if (_utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_seq(s, i, &bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      if (replace) out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string _percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return _utf8_clean(s, true);
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex_value(s[i + 1]);
      const int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return _utf8_clean(bytes, true);
}

std::optional<std::int64_t> _mbps(std::string_view text) {
  std::string_view t = _trim(text);
  std::size_t i = 0;
  double whole = 0;
  double scale = 1;
  bool digits = false;
  bool dot = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (dot) scale /= 10;
      whole = whole * 10 + (c - '0');
      if (whole > 1e15) return std::nullopt;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  const double value = whole * scale;
  const std::string unit = _ascii_lower(_trim(t.substr(i)));
  double mbps = 0;
  if (unit.empty() || unit == "m" || unit == "mb" || unit == "mbps") {
    mbps = value;
  } else if (unit == "b" || unit == "bps") {
    mbps = value / 1e6;
  } else if (unit == "k" || unit == "kb" || unit == "kbps") {
    mbps = value / 1e3;
  } else if (unit == "g" || unit == "gb" || unit == "gbps") {
    mbps = value * 1e3;
  } else if (unit == "t" || unit == "tb" || unit == "tbps") {
    mbps = value * 1e6;
  } else {
    return std::nullopt;
  }
  if (mbps > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(mbps);
}

const Node* _get(const Node& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  // ordered_json keeps members in a vector: a linear scan without building a key string.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == key) return &*it;
  }
  return nullptr;
}

std::string _text(const Node* v) {
  if (v == nullptr) return {};
  switch (v->type()) {
    case Node::value_t::string:
      return v->get_ref<const std::string&>();
    case Node::value_t::number_integer:
      return std::to_string(v->get<std::int64_t>());
    case Node::value_t::number_unsigned:
      return std::to_string(v->get<std::uint64_t>());
    case Node::value_t::number_float:
      return v->dump();
    case Node::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    default:
      return {};
  }
}

bool _truth(const Node* v) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case Node::value_t::boolean:
      return v->get<bool>();
    case Node::value_t::number_integer:
      return v->get<std::int64_t>() != 0;
    case Node::value_t::number_unsigned:
      return v->get<std::uint64_t>() != 0;
    case Node::value_t::number_float:
      return v->get<double>() != 0.0;
    case Node::value_t::string: {
      const std::string t = _ascii_lower(_trim(v->get_ref<const std::string&>()));
      return t == "true" || t == "yes" || t == "on" || t == "1";
    }
    default:
      return false;
  }
}

std::optional<std::int64_t> _whole(const Node* v) {
  if (v == nullptr) return 0;
  switch (v->type()) {
    case Node::value_t::null:
      return 0;
    case Node::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    case Node::value_t::number_integer:
      return v->get<std::int64_t>();
    case Node::value_t::number_unsigned: {
      const std::uint64_t u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Node::value_t::number_float: {
      const double d = std::trunc(v->get<double>());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Node::value_t::string: {
      const std::string& s = v->get_ref<const std::string&>();
      if (s.empty()) return 0;
      return parse_int(_trim(s));
    }
    case Node::value_t::array:
    case Node::value_t::object:
      if (v->empty()) return 0;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string _sip003_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ';' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orvane::nodes::detail
