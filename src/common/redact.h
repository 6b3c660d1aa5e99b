#pragma once
// Subscription and download addresses carry access tokens (in the query, the user information or
// the fragment). Every error text, log line, toast and exported log shows an address only through
// these helpers. Standard C++ only (the platform layer uses them too); pure functions, any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace detail {

inline bool _url_char(char c) {
  // Characters that end an address inside free text: blanks, quotes and brackets around it.
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`' || c == '\0');
}

inline std::string _lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace detail

// The address reduced to scheme, host, port and path: "https://user:pw@host:8443/a/b?token=x#y"
// gives "https://host:8443/a/b". Text without "scheme://" is treated as "host/path" (no scheme);
// its query, fragment and user information go as well. For schemes other than http and https
// (share links) the user information runs to the last '@' before the query or fragment, '/'
// included.
inline std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  const std::size_t scheme_end = url.find("://");
  const std::size_t first_special = url.find_first_of("/?#@");
  if (scheme_end != std::string_view::npos && (first_special == std::string_view::npos || scheme_end < first_special)) {
    out.append(url.substr(0, scheme_end + 3));
    pos = scheme_end + 3;
  }
  // Share links carry keys in their user information, and a WireGuard or Shadowsocks-2022 key may
  // hold a '/': there the user information ends at the last '@' before the query or fragment.
  std::size_t host_start = pos;
  if (pos > 0) {
    const std::string scheme = detail::_lower_ascii(url.substr(0, pos - 3));
    if (scheme != "http" && scheme != "https") {
      const std::size_t at = url.substr(0, url.find_first_of("?#", pos)).rfind('@');
      if (at != std::string_view::npos && at >= pos) host_start = at + 1;
    }
  }
  // Authority: up to the first '/', '?' or '#'; the user information ends at its last '@'.
  std::size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(host_start, authority_end - host_start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  // Path: up to the query or the fragment.
  std::size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string_view::npos) path_end = url.size();
  out.append(url.substr(authority_end, path_end - authority_end));
  return out;
}

// `text` with every "http://…" or "https://…" address in it reduced by redact_url, and every
// occurrence of the secret parts of `url` (its user information, query and fragment, when not
// empty) replaced by "***": for reason texts of other libraries that may quote an address or a
// piece of it.
inline std::string redact_text(std::string_view text, std::string_view url = {}) {
  std::string out;
  out.reserve(text.size());
  const std::string lower = detail::_lower_ascii(text);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = std::string::npos;
    for (const char* scheme : {"http://", "https://"}) {
      const std::size_t p = lower.find(scheme, i);
      if (p < next) next = p;
    }
    if (next == std::string::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, next - i));
    std::size_t end = next;
    while (end < text.size() && detail::_url_char(text[end])) ++end;
    // Punctuation right after an address belongs to the sentence ("… to https://host/p: failed").
    while (end > next && std::string_view(".,:;)]").find(text[end - 1]) != std::string_view::npos) --end;
    out.append(redact_url(text.substr(next, end - next)));
    i = end;
  }
  if (url.empty()) return out;
  // The secret parts of the address, wherever they still appear.
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(start, authority_end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t query = url.find_first_of("?#", authority_end);
  auto hide = [&out](std::string_view secret) {
    if (secret.size() < 3) return;  // too short to be a secret, and replacing it would garble the text
    for (std::size_t p; (p = out.find(secret)) != std::string::npos;) out.replace(p, secret.size(), "***");
  };
  if (at != std::string_view::npos) {
    hide(authority.substr(0, at));
    if (const std::size_t colon = authority.find(':'); colon < at) hide(authority.substr(colon + 1, at - colon - 1));
  }
  if (query != std::string_view::npos) {
    const std::string_view rest = url.substr(query + 1);
    hide(rest);
    // Each value on its own too ("token=…&key=…", and the fragment after '#').
    std::size_t b = 0;
    while (b <= rest.size()) {
      std::size_t e = rest.find_first_of("&#;", b);
      if (e == std::string_view::npos) e = rest.size();
      const std::string_view part = rest.substr(b, e - b);
      const std::size_t eq = part.find('=');
      hide(eq == std::string_view::npos ? part : part.substr(eq + 1));
      b = e + 1;
    }
  }
  return out;
}

namespace detail {

inline bool _alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool _hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host name, IPv4 or bracketed IPv6 address with an optional port: what may stay of an address.
inline bool _host_like(std::string_view s) {
  if (s.empty() || s.size() > 260) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (!(_alnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
    label = c == '.' || c == ':' ? 0 : label + 1;
    if (label > 63) return false;  // no label of a host name is longer
  }
  return true;
}

// Replaces every "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal, any case) by "***".
inline std::string _mask_uuids(std::string_view text) {
  static constexpr int groups[] = {8, 4, 4, 4, 12};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (_hex(text[i]) && (i == 0 || !_alnum(text[i - 1]))) {
      std::size_t p = i;
      bool match = true;
      for (int g = 0; g < 5 && match; ++g) {
        for (int k = 0; k < groups[g]; ++k, ++p)
          if (p >= text.size() || !_hex(text[p])) {
            match = false;
            break;
          }
        if (match && g < 4) {
          if (p >= text.size() || text[p] != '-') match = false;
          ++p;
        }
      }
      if (match && (p == text.size() || !_alnum(text[p]))) {
        out += "***";
        i = p;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Masks the value after a secret-looking key: `password=x`, `"uuid": "x"`, `secret: x`,
// `Authorization: Bearer x`. The key must stand alone (no letter, digit or '_' right before it).
inline std::string _mask_key_values(std::string_view text) {
  // Both spellings: sing-box JSON ("private_key") and Clash YAML ("private-key").
  static constexpr std::string_view keys[] = {
      "password",    "passwd",        "secret",         "token",          "uuid",     "psk",
      "private_key", "private-key",   "pre_shared_key", "pre-shared-key", "auth_str", "auth-str",
      "auth",        "authorization", "obfs_password",  "obfs-password",  "short_id", "short-id"};
  const std::string lower = _lower_ascii(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (i == 0 || !(_alnum(text[i - 1]) || text[i - 1] == '_')) {
      for (std::string_view key : keys) {
        if (lower.compare(i, key.size(), key) != 0) continue;
        std::size_t p = i + key.size();
        if (p < text.size() && (_alnum(text[p]) || text[p] == '_')) continue;
        if (p < text.size() && text[p] == '"') ++p;
        while (p < text.size() && text[p] == ' ') ++p;
        if (p >= text.size() || (text[p] != '=' && text[p] != ':')) continue;
        ++p;
        while (p < text.size() && text[p] == ' ') ++p;
        if (key == "authorization" && lower.compare(p, 7, "bearer ") == 0) p += 7;
        const bool quoted = p < text.size() && text[p] == '"';
        if (quoted) ++p;
        std::size_t end = p;
        while (end < text.size() &&
               (quoted ? text[end] != '"'
                       : !(text[end] == ' ' || text[end] == '\t' || text[end] == '&' || text[end] == ',' ||
                           text[end] == ';' || text[end] == '}' || text[end] == '\r' || text[end] == '\n')))
          ++end;
        if (end == p) continue;  // nothing to hide ("password: " at the end of a sentence)
        out.append(text.substr(i, p - i));
        out += "***";
        i = end;
        masked = true;
        break;
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

}  // namespace detail

// A line of log text as it may leave the machine (exported logs, the diagnostics bundle):
//  * every "scheme://…" address keeps only its scheme, host, port and path (share links of any
//    scheme lose their user information, query and fragment; an address whose authority is not a
//    host, such as a base64 share link, keeps only its scheme);
//  * every UUID becomes "***";
//  * the value after a secret-looking key (password, secret, token, uuid, psk, private key,
//    pre-shared key, auth, auth string, obfs password, short id, in "_" and "-" spellings, and
//    Authorization) becomes "***";
//  * every occurrence of each of `secrets` (known secret values: node passwords, subscription
//    tokens, the controller secret) becomes "***"; values shorter than 3 characters are skipped.
inline std::string redact_line(std::string_view text, const std::vector<std::string>& secrets = {}) {
  // Known values first, while they are still whole.
  std::string work(text);
  std::vector<std::string> sorted = secrets;
  // Longer first, so that a secret containing another is replaced whole.
  for (std::size_t a = 0; a < sorted.size(); ++a)
    for (std::size_t b = a + 1; b < sorted.size(); ++b)
      if (sorted[b].size() > sorted[a].size()) std::swap(sorted[a], sorted[b]);
  for (const std::string& secret : sorted) {
    if (secret.size() < 3) continue;
    for (std::size_t p = 0; (p = work.find(secret, p)) != std::string::npos;) {
      work.replace(p, secret.size(), "***");
      p += 3;
    }
  }
  // Addresses of any scheme.
  std::string out;
  out.reserve(work.size());
  std::size_t i = 0;
  while (i < work.size()) {
    const std::size_t sep = work.find("://", i);
    if (sep == std::string::npos) {
      out.append(work, i, std::string::npos);
      break;
    }
    std::size_t start = sep;
    while (start > i && (detail::_alnum(work[start - 1]) || work[start - 1] == '+' || work[start - 1] == '-' ||
                         work[start - 1] == '.'))
      --start;
    if (start == sep) {  // "://" without a scheme in front
      out.append(work, i, sep + 3 - i);
      i = sep + 3;
      continue;
    }
    out.append(work, i, start - i);
    std::size_t end = sep + 3;
    while (end < work.size() && detail::_url_char(work[end])) ++end;
    while (end > sep + 3 && std::string_view(".,:;)]").find(work[end - 1]) != std::string_view::npos) --end;
    const std::string_view address(work.data() + start, end - start);
    const std::string kept = redact_url(address);
    const std::string_view scheme = address.substr(0, sep + 3 - start);
    const std::size_t authority_end = kept.find('/', scheme.size());
    const std::string_view authority = std::string_view(kept).substr(
        scheme.size(), authority_end == std::string::npos ? std::string::npos : authority_end - scheme.size());
    // vmess and old-style ss links carry their whole node, secrets included, as one base64 blob.
    const std::string lower_scheme = detail::_lower_ascii(scheme);
    // Only an '@' before the query and the remark separates user information from a host: a
    // remark such as "#name@x" does not.
    const bool blob = (lower_scheme == "vmess://" || lower_scheme == "ss://" || lower_scheme == "ssr://") &&
                      address.substr(0, address.find_first_of("?#")).find('@') == std::string_view::npos;
    if (!blob && (detail::_host_like(authority) || authority.empty()))
      out += kept;
    else
      out.append(scheme).append("***");
    i = end;
  }
  return detail::_mask_key_values(detail::_mask_uuids(out));
}

}  // namespace orvane
