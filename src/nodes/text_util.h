#pragma once
// Text and value helpers shared by the node parsers (module-internal). All functions are pure:
// any thread, and none of them throws except std::bad_alloc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/node.h"

namespace orvane::nodes::detail {

// White space as Unicode defines it (ASCII blanks and controls 0x1C-0x1F, NEL, NBSP, the
// U+2000 block, line and paragraph separators, ideographic space); input is UTF-8.
std::string_view _trim(std::string_view s);

// Splits at every line break: LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028, U+2029. The breaks
// are not kept; a final break does not start an empty last line.
std::vector<std::string_view> _split_lines(std::string_view s);

std::string _ascii_lower(std::string_view s);
// Lowercases letters of any script (ASCII fast path).
std::string _lower(std::string_view s);
bool _contains(std::string_view hay, std::string_view needle);

// True when s is well-formed UTF-8.
bool _utf8_valid(std::string_view s);
// Well-formed UTF-8: each maximal ill-formed subsequence becomes U+FFFD (replace) or is
// dropped (!replace).
std::string _utf8_clean(std::string_view s, bool replace);
// Outside text as well-formed UTF-8: `s` itself when it already is, else a view of its cleaned copy
// (U+FFFD for ill-formed bytes) kept in `storage`.
std::string_view _utf8_view(std::string_view s, std::string& storage);

// "%" and two hexadecimal digits become that byte; the result is read as UTF-8 with ill-formed
// sequences replaced by U+FFFD. "+" stays "+".
std::string _percent_decode(std::string_view s);

// A value of SIP003 plugin options ("key=value;key=value") with a backslash before each
// backslash, ";" and "=", as plugins and the core read them.
std::string _sip003_escape(std::string_view value);

// A bandwidth as providers write it, in whole Mbit/s: a decimal number with an optional unit
// (bps/b, kbps/kb/k, mbps/mb/m, gbps/gb/g, tbps/tb/t in any letter case, blanks allowed before
// it); a bare number is Mbit/s. "30 Mbps" and "30" give 30, "1 Gbps" 1000, "500 kbps" 0.
// Nothing for anything else.
std::optional<std::int64_t> _mbps(std::string_view text);

// ---- values read from documents (JSON or YAML data) ----

// The member `key` of an object, or nullptr when v is not an object or has no such key.
const Node* _get(const Node& v, std::string_view key);
// The text form of a scalar: strings as they are, numbers in decimal, booleans as true/false;
// null, lists and maps give empty text.
std::string _text(const Node* v);
inline std::string _text(const Node& v) { return _text(&v); }
// The text of obj[key], empty when absent.
inline std::string _text_at(const Node& obj, std::string_view key) { return _text(_get(obj, key)); }
// Truth value: booleans as they are, numbers when non-zero, text when it reads true, yes, on
// or 1 in any letter case; anything else is false.
bool _truth(const Node* v);
// A value read as a whole number: null, false/true, empty text and empty containers are 0/1/0/0;
// integers as they are; finite fractions are cut towards zero; text must be a whole number.
// Nothing (the conversion fails) for anything else or when it does not fit 64 bits.
std::optional<std::int64_t> _whole(const Node* v);

// Appends a member that the node does not have yet (creators write each key once, in order).
inline void _put(Node& n, const char* key, Node v) { n.get_ref<Node::object_t&>().emplace_back(key, std::move(v)); }

}  // namespace orvane::nodes::detail
