#pragma once
// Subscription and download addresses carry access tokens (in the query, the user information or
// the fragment). Every error text, log line, toast and exported log shows an address only through
// these helpers. Standard C++ only (the platform layer uses them too); pure functions, any thread.
#include <cstddef>
#include <string>
#include <string_view>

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
// its query, fragment and user information go as well.
inline std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  const std::size_t scheme_end = url.find("://");
  const std::size_t first_special = url.find_first_of("/?#@");
  if (scheme_end != std::string_view::npos && (first_special == std::string_view::npos || scheme_end < first_special)) {
    out.append(url.substr(0, scheme_end + 3));
    pos = scheme_end + 3;
  }
  // Authority: up to the first '/', '?' or '#'; the user information ends at its last '@'.
  std::size_t authority_end = url.find_first_of("/?#", pos);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(pos, authority_end - pos);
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

}  // namespace orvane
