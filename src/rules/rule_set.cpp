/*
 * Converts rule sets between a binary container (magic, version byte, zlib stream), the in-memory
 * RuleSet and a JSON source form. Decoding opens the container, inflates the stream and lets
 * ByteReader feed one reader per rule item; encoding mirrors this with ByteWriter and then
 * compresses. The version travels down every path, because it decides how domain suffixes are
 * stored and which items may be written. Helpers report failure by throwing CodecError, adding
 * their position as it passes up, and the public functions turn that into an empty optional with a
 * text.
 */
#include "rules/rule_set.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <compare>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <system_error>

namespace orvane {

namespace {

using json = nlohmann::ordered_json;

// Internal failure carrying the text the caller sees; never leaves this file.
struct CodecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws instead of returning a status, so outer readers can put their position in front, as in
// "read rule[2]: read logical rule [0]: EOF". Being noreturn, it may also end a function that has
// to return a value.
[[noreturn]] void _fail(const std::string& text) { throw CodecError(text); }

// In ByteReader this text means that the data ended exactly where a value was to start, and
// kUnexpectedEof that it ended inside one. _is_eof_error spells out both texts again, so they must
// change together.
constexpr char kEof[] = "EOF";
// Cap on the memory a decoded rule set may take; real sets take a few times their payload, which
// is rarely above a megabyte.
constexpr std::uint64_t kMaxDecodedSize = 2ull * kMaxRuleSetPayload;
constexpr char kUnexpectedEof[] = "unexpected EOF";

// Tells a short read from a format error by the end of the message, since the front grows with
// each level of nesting: "read rule[0]: EOF" matches, "read rule[0]: invalid argument" does not.
bool _is_eof_error(const std::string& text) {
  // The innermost cause is last; a short read anywhere shows as one of these.
  auto ends_with = [&](std::string_view tail) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // tail, and compare would then throw for a position past the end.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // "unexpected EOF" needs its own test: it has a space before EOF, not the colon and space that
  // the first test looks for.
  return ends_with(": EOF") || ends_with(": unexpected EOF") || text == kEof || text == kUnexpectedEof;
}

// These values are the bytes stored in the payload, so they can't be renumbered. Their order is
// not the order of writing: _write_rule puts kProcessPathRegex (17) straight after kProcessPath
// (12). kFinal ends a rule's items and is followed by the invert byte.
enum ItemCode : std::uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomain = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIpCidr = 5,
  kIpCidr = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWifiSsid = 14,
  kWifiBssid = 15,
  kAdGuardDomain = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  kNetworkInterfaceAddress = 21,
  kDefaultInterfaceAddress = 22,
  kFinal = 0xFF,
};

// Both markers stand first in a key as _matcher_keys builds it and so come last once the key is
// reversed for the trie: the root marker plus "a.b" is stored as "b.a" plus the marker.
constexpr char kPrefixLabel = '\r';  // "anything may precede": sub-domains only
constexpr char kRootLabel = '\n';    // the name itself or any sub-domain

// ---------------------------------------------------------------------------------------------
// Byte reader over the payload. Lengths are checked against the bytes that remain before anything
// is allocated, so a hostile count fails with "unexpected EOF" instead of exhausting memory.

class ByteReader {
 public:
  // Keeps a view and copies nothing, so the payload must outlive the reader and the views that
  // bytes() hands out.
  explicit ByteReader(std::string_view data) : data_(data) {}

  // Can't wrap: each method that moves pos_ first checks that the bytes are there, so pos_ stays
  // at or below the size.
  std::size_t remaining() const { return data_.size() - pos_; }

  // Accounts for memory the decoded structure takes. Small inputs can describe large results
  // (many empty strings, IP ranges that split into many CIDRs), so the total is capped.
  void charge(std::uint64_t n) {
    // Compared before subtracting, so the budget can't wrap below zero. What is charged is never
    // given back, even when the memory was temporary.
    if (n > budget_) _fail("rule-set too large to decode");
    budget_ -= n;
  }

  std::uint8_t byte() {
    if (pos_ >= data_.size()) _fail(kEof);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }

  // Unsigned LEB128 with the standard library's limits: at most ten bytes and 64 bits.
  std::uint64_t uvarint() {
    // Each byte carries seven bits, lowest group first, and its top bit says that more follow:
    // 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) _fail(i == 0 ? kEof : kUnexpectedEof);
      const auto b = static_cast<std::uint8_t>(data_[pos_++]);
      if (b < 0x80) {
        // Nine bytes have filled 63 bits by now, so the tenth may add just the last one: 0 or 1.
        if (i == 9 && b > 1) _fail("binary: varint overflows a 64-bit integer");
        return value | (static_cast<std::uint64_t>(b) << shift);
      }
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    }
    _fail("binary: varint overflows a 64-bit integer");
  }

  // Returns the next `n` bytes without copying them. Zero bytes are fine even at the end of the
  // data and give an empty view.
  std::string_view bytes(std::uint64_t n) {
    // The comparison is made in 64 bits before `n` is narrowed to size_t, so a huge length fails
    // here instead of being cut to a small one.
    if (n > remaining()) _fail(remaining() == 0 && n > 0 ? kEof : kUnexpectedEof);
    const std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::uint64_t u64be() {
    const std::string_view b = bytes(8);
    std::uint64_t v = 0;
    // Most significant byte first. The cast matters where char is signed: a byte such as 0xFF
    // would otherwise widen to a negative value and set the higher bits.
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return v;
  }

  // How many of `n` announced elements of at least `min_size` bytes each to reserve room for: never
  // more than the remaining bytes can hold. Readers then loop over the announced count; every
  // element consumes bytes, so a hostile count ends at the end of the data with the error a short
  // read gives there.
  std::size_t reserve_hint(std::uint64_t n, std::size_t min_size) const {
    // With 1000 elements of at least 10 bytes announced and 50 bytes left, the hint is 5.
    // `min_size` must not be zero, as it is the divisor.
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining() / min_size));
  }

  // Reserves room for the elements that can still follow and charges it to the budget.
  template <class T>
  void reserve(std::vector<T>& v, std::uint64_t n, std::size_t min_size) {
    // The charge comes before the allocation, so the cap is hit first. It counts sizeof(T), which
    // can be far more than the encoded size: an empty string takes one byte in the payload but a
    // whole std::string in memory.
    const std::size_t k = reserve_hint(n, min_size);
    charge(static_cast<std::uint64_t>(k) * sizeof(T));
    v.reserve(k);
  }

  std::vector<std::string> string_list() {
    const std::uint64_t n = uvarint();
    std::vector<std::string> out;
    // The smallest string is its one length byte, hence the minimum of 1.
    reserve(out, n, 1);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string_view s = bytes(uvarint());
      // reserve has paid for the string objects; this pays for their text.
      charge(s.size());
      out.emplace_back(s);
    }
    return out;
  }

  std::vector<std::uint16_t> uint16_list() {
    const std::uint64_t n = uvarint();
    std::vector<std::uint16_t> out;
    // Leaves the budget alone: two payload bytes become two bytes of memory, so this list can't
    // outgrow its input.
    out.reserve(reserve_hint(n, 2));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string_view b = bytes(2);
      out.push_back(
          static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1])));
    }
    return out;
  }

  std::vector<std::uint8_t> uint8_list() {
    const std::string_view b = bytes(uvarint());
    charge(b.size());
    return {b.begin(), b.end()};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  // Bytes of decoded data still allowed. It starts at the cap, only falls and is shared by the
  // whole payload, nested rules included.
  std::uint64_t budget_ = kMaxDecodedSize;
};

// Builds a payload in memory with the encodings that ByteReader undoes, so a change to a method
// here needs the same change in its counterpart there.
class ByteWriter {
 public:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void uvarint(std::uint64_t v) {
    // Lowest seven bits first, with the top bit set while more follow: 300 gives 0xAC and then
    // 0x02. Zero skips the loop and still writes its one byte.
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void bytes(std::string_view b) { out_.append(b); }
  void u64be(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void string_list(const std::vector<std::string>& list) {
    uvarint(list.size());
    for (const auto& s : list) {
      uvarint(s.size());
      bytes(s);
    }
  }
  void uint16_list(const std::vector<std::uint16_t>& list) {
    uvarint(list.size());
    for (auto v : list) {
      byte(static_cast<std::uint8_t>(v >> 8));
      byte(static_cast<std::uint8_t>(v));
    }
  }
  void uint8_list(const std::vector<std::uint8_t>& list) {
    uvarint(list.size());
    for (auto v : list) byte(v);
  }
  // Hands out a mutable reference so that _encode_payload can move the finished buffer out instead
  // of copying it.
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// IP addresses: 4 or 16 bytes, parsed and printed the way the core's Go libraries do (dotted quad
// without leading zeros; IPv6 in its shortest form, IPv4-mapped addresses as ::ffff:a.b.c.d).

struct Ip {
  // An IPv4 address uses the first four bytes and the other twelve must stay zero, because the
  // comparisons look at the whole array.
  std::array<std::uint8_t, 16> b{};
  int len = 0;  // 4 or 16
  // Comparing lengths first puts IPv4 before IPv6. Within a family the bytes are in network order,
  // so comparing them from the front is comparing the addresses as numbers; merging and splitting
  // ranges depend on this.
  auto operator<=>(const Ip& o) const {
    if (len != o.len) return len <=> o.len;
    return b <=> o.b;
  }
  bool operator==(const Ip& o) const = default;
};

// Consumes the text part by part: a dot before each part but the first, then its digits, with
// nothing left over at the end.
std::optional<Ip> _parse_ipv4(std::string_view s) {
  Ip ip;
  ip.len = 4;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    if (v > 255) return std::nullopt;
    ip.b[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  // Refuses leftovers, such as a fifth part or a trailing dot.
  if (!s.empty()) return std::nullopt;
  return ip;
}

// Collects the groups from left to right, notes in `gap` how many came before "::", and at the end
// moves the groups behind the gap to the back. No "::" means that all eight groups must be written
// out.
std::optional<Ip> _parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // position of "::"
  // A leading "::" is taken before the loop, which expects a group ahead of each colon. "::" alone
  // then leaves no groups and gives the all-zero address, while a single leading colon is an
  // error.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (!s.empty()) {
    // Guards the array: a ninth group would be written past its end. The IPv4 branch needs room
    // for two groups, hence its limit of 6.
    if (count == 8) return std::nullopt;
    // An embedded IPv4 address ends the text and fills two groups.
    const std::size_t colon = s.find(':');
    if (s.substr(0, colon).find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = _parse_ipv4(s);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((v4->b[0] << 8) | v4->b[1]);
      groups[count++] = static_cast<std::uint16_t>((v4->b[2] << 8) | v4->b[3]);
      s = {};
      break;
    }
    std::size_t n = 0;
    std::uint32_t v = 0;
    // Reads up to a fifth digit, enough to see that a group is too long without letting `v`
    // overflow.
    while (n < s.size() && n < 5 && std::isxdigit(static_cast<unsigned char>(s[n]))) {
      const char c = s[n];
      // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f' both
      // give 15.
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++n;
    }
    if (n == 0 || n > 4) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(v);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    // A second colon right after a group is the "::". Two of them in one address would leave the
    // split of the missing groups open, so the second is refused. With "1::" the text ends here
    // and the gap lies behind the last group.
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single colon
    }
  }
  Ip ip;
  ip.len = 16;
  if (gap < 0) {
    if (count != 8) return std::nullopt;
  } else {
    if (count == 8) return std::nullopt;  // "::" must stand for at least one group
    // For "2001:db8::1" there are 3 groups, the gap is 2 and `fill` is 5: groups 0 and 1 stay in
    // place, group 2 moves to index 7 and the rest remain zero.
    const int fill = 8 - count;
    std::array<std::uint16_t, 8> expanded{};
    for (int i = 0; i < gap; ++i) expanded[i] = groups[i];
    for (int i = gap; i < count; ++i) expanded[i + fill] = groups[i];
    groups = expanded;
  }
  for (int i = 0; i < 8; ++i) {
    ip.b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    ip.b[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return ip;
}

std::optional<Ip> _parse_ip(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return _parse_ipv6(s);
  return _parse_ipv4(s);
}

std::string _format_ipv4(const std::uint8_t* b) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, b[i]).ptr;
  }
  return std::string(buf, p);
}

std::string _format_ip(const Ip& ip) {
  if (ip.len == 4) return _format_ipv4(ip.b.data());
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip.b[i] == 0;
  // Ten zero bytes followed by ff ff mark an IPv4-mapped address, whose last four bytes are
  // printed as a dotted quad. This must come before the general form, which would print them as
  // two hex groups.
  if (mapped && ip.b[10] == 0xff && ip.b[11] == 0xff) return "::ffff:" + _format_ipv4(ip.b.data() + 12);
  std::array<std::uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((ip.b[2 * i] << 8) | ip.b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step. In 2001:db8:0:0:0:0:0:1 the run starts at 2
      // and has 5 groups, so `i` becomes 6 here and 7 for the next group.
      i += best_len - 1;
      continue;
    }
    // No separator at the very start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[4];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is printed even when it is zero: 0x0db8
      // gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Prefix "addr/bits" (or a bare address when `allow_bare`): the address with its host bits cleared
// and the prefix length.
struct Prefix {
  Ip addr;
  int bits = 0;
};

std::optional<Prefix> _parse_prefix(std::string_view s, bool allow_bare) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    if (!allow_bare) return std::nullopt;
    auto ip = _parse_ip(s);
    if (!ip) return std::nullopt;
    // A bare address stands for itself alone: /32 for IPv4, /128 for IPv6.
    return Prefix{*ip, ip->len * 8};
  }
  auto ip = _parse_ip(s.substr(0, slash));
  const std::string_view bits_text = s.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0'))
    return std::nullopt;
  int bits = 0;
  const auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars accepts a minus sign and stops quietly at the first character it can't use, so the
  // sign and the end position are tested too. The upper limit depends on the family: /33 is
  // refused for IPv4 and allowed for IPv6.
  if (r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size() || bits < 0 || bits > ip->len * 8)
    return std::nullopt;
  return Prefix{*ip, bits};
}

// An inclusive range of addresses of one family.
struct IpRange {
  Ip from, to;
};

// Lowest and highest address of a prefix.
IpRange _prefix_range(const Prefix& p) {
  IpRange r{p.addr, p.addr};
  for (int i = 0; i < p.addr.len; ++i) {
    const int bit_start = i * 8;
    std::uint8_t host_mask = 0;
    if (p.bits <= bit_start) {
      host_mask = 0xff;
    } else if (p.bits < bit_start + 8) {
      host_mask = static_cast<std::uint8_t>(0xff >> (p.bits - bit_start));
    }
    r.from.b[i] = static_cast<std::uint8_t>(r.from.b[i] & ~host_mask);
    r.to.b[i] = static_cast<std::uint8_t>(r.to.b[i] | host_mask);
  }
  return r;
}

// Adds one to an address; false when it wraps (the address was the family's highest).
bool _ip_increment(Ip& ip) {
  for (int i = ip.len - 1; i >= 0; --i) {
    if (++ip.b[i] != 0) return true;
  }
  return false;
}

// Number of trailing zero bits of an address (its alignment).
int _trailing_zero_bits(const Ip& ip) {
  int n = 0;
  for (int i = ip.len - 1; i >= 0; --i) {
    if (ip.b[i] == 0) {
      n += 8;
      continue;
    }
    // Ends for certain, since a zero byte was handled above and this one has a bit set.
    for (std::uint8_t v = ip.b[i]; (v & 1) == 0; v >>= 1) ++n;
    break;
  }
  return n;
}

// The prefixes that exactly cover an inclusive range, lowest first.
std::vector<std::string> _range_to_cidrs(const IpRange& range) {
  std::vector<std::string> out;
  Ip from = range.from;
  const int total = from.len * 8;
  while (true) {
    // The largest aligned block that starts at `from` and ends at or before `to`.
    int host_bits = std::min(_trailing_zero_bits(from), total);
    IpRange block = _prefix_range(Prefix{from, total - host_bits});
    // Halves the block until it fits. A block of one address fits in any case, so the loop needs
    // no other way out.
    while (host_bits > 0 && range.to < block.to) {
      --host_bits;
      block = _prefix_range(Prefix{from, total - host_bits});
    }
    out.push_back(_format_ip(from) + '/' + std::to_string(total - host_bits));
    // Ends before stepping past `to`, so a range that reaches the family's highest address doesn't
    // wrap round to zero.
    if (block.to == range.to) break;
    from = block.to;
    if (!_ip_increment(from)) break;
  }
  return out;
}

// Builds the normal form of a set: sorted, IPv4 first, overlapping and adjacent ranges merged.
std::vector<IpRange> _normalise(std::vector<IpRange> ranges) {
  // Sorting by the start alone is enough: ranges with equal starts merge below in either order,
  // because the larger end is kept.
  std::sort(ranges.begin(), ranges.end(), [](const IpRange& a, const IpRange& b) { return a.from < b.from; });
  std::vector<IpRange> out;
  for (const auto& r : ranges) {
    // The length test keeps the highest IPv4 range from merging with the first IPv6 one.
    if (!out.empty() && out.back().to.len == r.from.len) {
      Ip next = out.back().to;
      const bool has_next = _ip_increment(next);
      if (!has_next || r.from <= next) {
        // A range that lies inside the last one must not shorten it.
        if (out.back().to < r.to) out.back().to = r.to;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// The payload holds address ranges, and each is split into the prefixes that cover it, so the list
// can be longer than the announced count.
std::vector<std::string> _read_ip_set(ByteReader& in) {
  if (in.byte() != 1) _fail("invalid argument");
  const std::uint64_t n = in.u64be();
  std::vector<std::string> cidrs;
  // Ten bytes is the smallest range: two IPv4 addresses of four bytes, each with one length byte.
  in.reserve(cidrs, n, 10);
  for (std::uint64_t i = 0; i < n; ++i) {
    IpRange r;
    for (Ip* ip : {&r.from, &r.to}) {
      const std::uint64_t len = in.uvarint();
      const std::string_view b = in.bytes(len);
      // Tested after the read, so cut data is reported as a short read. It must stand before
      // memcpy, whose target holds 16 bytes.
      if (len != 4 && len != 16) _fail("invalid argument");
      ip->len = static_cast<int>(len);
      std::memcpy(ip->b.data(), b.data(), b.size());
    }
    // _range_to_cidrs would not find its end for a reversed range or one that mixes families.
    if (r.from.len != r.to.len || r.to < r.from) _fail("invalid argument");
    auto part = _range_to_cidrs(r);
    // Few bytes can describe many prefixes: an IPv6 range from ::1 to one below the highest
    // address splits into 254. Charging after each range stops the growth early.
    for (const auto& c : part) in.charge(sizeof(std::string) + c.size());
    cidrs.insert(cidrs.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return cidrs;
}

void _write_ip_set(ByteWriter& out, const std::vector<std::string>& cidrs, const char* field) {
  std::vector<IpRange> ranges;
  ranges.reserve(cidrs.size());
  for (std::size_t i = 0; i < cidrs.size(); ++i) {
    auto p = _parse_prefix(cidrs[i], true);
    if (!p) _fail(std::string(field) + ": parse [" + std::to_string(i) + "]: invalid prefix \"" + cidrs[i] + "\"");
    ranges.push_back(_prefix_range(*p));
  }
  const auto set = _normalise(std::move(ranges));
  // The format byte that _read_ip_set insists on.
  out.byte(1);
  out.u64be(set.size());
  for (const auto& r : set) {
    out.uvarint(static_cast<std::uint64_t>(r.from.len));
    out.bytes({reinterpret_cast<const char*>(r.from.b.data()), static_cast<std::size_t>(r.from.len)});
    out.uvarint(static_cast<std::uint64_t>(r.to.len));
    out.bytes({reinterpret_cast<const char*>(r.to.b.data()), static_cast<std::size_t>(r.to.len)});
  }
}

// Interface-address prefixes: uvarint address length + address + one byte of prefix bits.
std::string _read_prefix(ByteReader& in) {
  const std::uint64_t len = in.uvarint();
  const std::string_view b = in.bytes(len);
  const std::uint8_t bits = in.byte();
  // All parts are read before this test, so a cut item reports a short read and not an invalid
  // argument. The number of bits may not exceed the address width, 32 or 128.
  if ((len != 4 && len != 16) || bits > len * 8) _fail("invalid argument");
  Ip ip;
  ip.len = static_cast<int>(len);
  std::memcpy(ip.b.data(), b.data(), b.size());
  return _format_ip(ip) + '/' + std::to_string(bits);
}

void _write_prefix(ByteWriter& out, const std::string& text, const char* field) {
  auto p = _parse_prefix(text, false);
  if (!p) _fail(std::string(field) + ": invalid prefix \"" + text + "\"");
  out.uvarint(static_cast<std::uint64_t>(p->addr.len));
  out.bytes({reinterpret_cast<const char*>(p->addr.b.data()), static_cast<std::size_t>(p->addr.len)});
  out.byte(static_cast<std::uint8_t>(p->bits));
}

std::vector<std::string> _read_prefix_list(ByteReader& in) {
  const std::uint64_t n = in.uvarint();
  std::vector<std::string> out;
  in.reserve(out, n, 3);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.push_back(_read_prefix(in));
    in.charge(sizeof(std::string) + out.back().size());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Domain matcher: a level-order succinct trie over the reversed keys.

// Reverses a text by code point (UTF-8 sequences kept whole; a stray byte counts as one unit).
std::string _reverse_runes(std::string_view s) {
  // Reversing puts the end of a name first, so names under the same parent domain share a path in
  // the trie. Valid UTF-8 reversed twice is unchanged, which lets _read_matcher use the same
  // function to get the names back.
  std::string out(s.size(), '\0');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the length of the sequence; a continuation byte in this place, or any
    // other odd byte, counts as one.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end of the text is taken byte by byte, which keeps the copy below
    // within both strings.
    if (i + n > s.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<std::uint8_t>(s[i + k]) & 0xc0) != 0x80) {
        n = 1;
        break;
      }
    }
    // Fills the output from the back while keeping the bytes of one character in order: in a
    // three-byte text, a first one-byte character lands at index 2 and the two-byte one after it
    // at 0.
    std::memcpy(out.data() + (s.size() - i - n), s.data() + i, n);
    i += n;
  }
  return out;
}

void _set_bit(std::vector<std::uint64_t>& words, std::size_t i, bool v) {
  while ((i >> 6) >= words.size()) words.push_back(0);
  // Bit 0 is the lowest bit of the first word. The words have been extended by now even when `v`
  // is false, so a zero counts as written too.
  if (v) words[i >> 6] |= std::uint64_t{1} << (i & 63);
}

bool _get_bit(const std::vector<std::uint64_t>& words, std::size_t i) {
  // A bit past the end reads as zero. The leaves need this: _write_trie sets bits just for nodes
  // that end a key, so their list can stop before the last node.
  return (i >> 6) < words.size() && (words[i >> 6] >> (i & 63)) & 1;
}

// Writes the trie of a sorted, duplicate-free, non-empty key list.
void _write_trie(ByteWriter& out, const std::vector<std::string>& keys) {
  std::vector<std::uint64_t> leaves, bitmap;
  std::string labels;
  struct Entry {
    // The keys from `s` up to but not including `e` share their first `col` bytes; these are the
    // keys that pass through the node.
    std::size_t s, e, col;
  };
  std::vector<Entry> queue{{0, keys.size(), 0}};
  std::size_t bit = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // Has to be a copy: push_back below may move the queue's storage, and `s` is changed for this
    // step alone.
    Entry elt = queue[i];
    // A key that ends here is the shortest of its group and thus, the list being sorted, its
    // first. Having no duplicates, the group holds at most one such key, so one test is enough. An
    // empty list would make this read past the end.
    if (elt.col == keys[elt.s].size()) {
      ++elt.s;
      _set_bit(leaves, i, true);
    }
    // Sorted keys keep equal next bytes side by side, so each run becomes one child and one label.
    for (std::size_t j = elt.s; j < elt.e;) {
      const std::size_t from = j;
      const char label = keys[from][elt.col];
      while (j < elt.e && keys[j][elt.col] == label) ++j;
      queue.push_back({from, j, elt.col + 1});
      labels.push_back(label);
      _set_bit(bitmap, bit++, false);
    }
    // Written for nodes without children as well, as the reader counts these ones to know which
    // node it is at.
    _set_bit(bitmap, bit++, true);
  }
  out.byte(0);  // reserved
  for (const auto* words : {&leaves, &bitmap}) {
    out.uvarint(words->size());
    for (auto w : *words) out.u64be(w);
  }
  out.uvarint(labels.size());
  out.bytes(labels);
}

// Reads a trie back into its keys (as stored, i.e. reversed). Inconsistent tries are refused.
std::vector<std::string> _read_trie(ByteReader& in) {
  in.byte();  // reserved / format byte, not checked by the core either
  std::vector<std::uint64_t> leaves, bitmap;
  for (auto* words : {&leaves, &bitmap}) {
    const std::uint64_t n = in.uvarint();
    words->reserve(in.reserve_hint(n, 8));
    for (std::uint64_t i = 0; i < n; ++i) words->push_back(in.u64be());
  }
  // Label k leads into node k + 1, since the root has no label of its own.
  const std::string_view labels = in.bytes(in.uvarint());

  // Each node's children are a run of zeros closed by a one; the k-th zero is node k + 1.
  const std::size_t nodes = labels.size() + 1;
  // Node numbers must fit the 32-bit arrays below, and the bitmap must have room for one zero per
  // label and one closing bit per node: two labels need five bits.
  if (nodes > 0xffffffffu || bitmap.size() * 64 < 2 * labels.size() + 1) _fail("invalid domain matcher");
  in.charge(nodes * 2 * sizeof(std::uint32_t));
  std::vector<std::uint32_t> parent(nodes, 0), depth(nodes, 0);
  std::size_t bit = 0, zeros = 0;
  for (std::size_t node = 0; node < nodes; ++node) {
    while (true) {
      if ((bit >> 6) >= bitmap.size()) _fail("invalid domain matcher");
      const bool one = _get_bit(bitmap, bit++);
      if (one) break;
      const std::size_t child = ++zeros;
      // A child must have a higher number than its parent. That way depth[node] is known before it
      // is used, and the climb from a leaf to the root below can't run in a circle. The other
      // bound guards the arrays.
      if (child >= nodes || child <= node) _fail("invalid domain matcher");
      parent[child] = static_cast<std::uint32_t>(node);
      depth[child] = depth[node] + 1;
    }
  }
  // With fewer zeros than labels, some nodes would never have been given a parent.
  if (zeros != labels.size()) _fail("invalid domain matcher");

  // Charge the text the keys will take before building them (a deep chain of leaves would
  // otherwise grow quadratically). Reading the matcher copies the keys about three times.
  for (std::size_t node = 0; node < nodes; ++node) {
    // Depth equals key length, because each step down adds one byte.
    if (_get_bit(leaves, node)) in.charge(3 * (sizeof(std::string) + depth[node]));
  }
  std::vector<std::string> keys;
  for (std::size_t node = 0; node < nodes; ++node) {
    // Keys come out in node order, shorter ones first, and not sorted; whoever writes them again
    // has to sort them.
    if (!_get_bit(leaves, node)) continue;
    std::string key(depth[node], '\0');
    // Climbs from the leaf to the root and fills the key from its end. With the labels "ab", node
    // 2 takes labels[1] = 'b', then its parent 1 takes labels[0] = 'a'.
    for (std::size_t n = node, pos = depth[node]; n != 0; n = parent[n]) key[--pos] = labels[n - 1];
    keys.push_back(std::move(key));
  }
  return keys;
}

// Matcher keys (in domain order, marker first) of the domain and suffix lists, as the core's
// writer builds them: suffixes first, one "seen" set over the raw strings.
std::vector<std::string> _matcher_keys(const DefaultRuleItems& items, int version) {
  std::vector<std::string> keys;
  std::vector<std::string> seen_list;
  std::map<std::string, bool> seen;
  // Version 1 has no root marker and spends two keys on the suffix "x": the exact key "x" and the
  // sub-domain key for ".x". Later versions write one key with the root marker.
  const bool legacy = version == 1;
  for (const auto& suffix : items.domain_suffix) {
    if (suffix.empty()) _fail("domain_suffix: empty suffix");
    // operator[] adds a false entry for a new text, so a first sighting falls through and is
    // marked in the next line.
    if (seen[suffix]) continue;
    seen[suffix] = true;
    if (suffix[0] == '.') {
      keys.push_back(kPrefixLabel + suffix);
    } else if (legacy) {
      keys.push_back(suffix);
      const std::string dotted = "." + suffix;
      // ".x" may already have been listed as a suffix of its own; marking it here also makes a
      // later ".x" be skipped.
      if (!seen[dotted]) {
        seen[dotted] = true;
        keys.push_back(kPrefixLabel + dotted);
      }
    } else {
      keys.push_back(kRootLabel + suffix);
    }
  }
  for (const auto& domain : items.domain) {
    // A domain that repeats a suffix is dropped, because the suffix key covers the name itself.
    // With the suffix "a.com" and the domain "a.com", reading gives back the suffix alone.
    if (seen[domain]) continue;
    seen[domain] = true;
    keys.push_back(domain);
  }
  return keys;
}

void _write_matcher(ByteWriter& out, const DefaultRuleItems& items, int version) {
  std::vector<std::string> keys = _matcher_keys(items, version);
  // Reversal has to come before the sort: the trie groups keys by their stored, reversed bytes,
  // and domain order would scatter them.
  for (auto& k : keys) k = _reverse_runes(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  _write_trie(out, keys);
}

void _read_matcher(ByteReader& in, DefaultRuleItems& items, int version) {
  std::vector<std::string> exact, sub, root;
  for (const auto& stored : _read_trie(in)) {
    // Turned back into domain order, a key has its marker at the front again, and that first
    // character picks the list it goes to.
    std::string key = _reverse_runes(stored);
    if (!key.empty() && key[0] == kPrefixLabel) {
      sub.push_back(key.substr(1));
    } else if (!key.empty() && key[0] == kRootLabel) {
      root.push_back(key.substr(1));
    } else {
      exact.push_back(std::move(key));
    }
  }
  // Clearing first makes a repeated domain item replace the earlier one, as plain assignment does
  // for the other items.
  items.domain.clear();
  items.domain_suffix.clear();
  if (version == 1) {
    // Version 1 stores the suffix "x" as the exact key "x" plus ".x": give back "x".
    std::vector<std::string> sorted_exact = exact;
    std::sort(sorted_exact.begin(), sorted_exact.end());
    std::vector<std::string> merged;
    std::vector<std::string> merged_names;
    std::vector<std::string> rest_sub;
    for (auto& s : sub) {
      // A ".x" is folded into the suffix "x" only if the exact key "x" is there as well; otherwise
      // it stays as the suffix ".x". The domain "x" next to the suffix ".x" is stored as the same
      // two keys, so it also returns as the suffix "x".
      const std::string name = s.size() > 1 && s[0] == '.' ? s.substr(1) : std::string();
      if (!name.empty() && std::binary_search(sorted_exact.begin(), sorted_exact.end(), name)) {
        merged.push_back(name);
        merged_names.push_back(name);
      } else {
        rest_sub.push_back(std::move(s));
      }
    }
    // A sorted copy for the binary search below, so that `merged` itself keeps the order in which
    // the suffixes were found.
    std::sort(merged_names.begin(), merged_names.end());
    for (auto& e : exact) {
      // The exact half of a folded pair must not show up a second time as a domain.
      if (!std::binary_search(merged_names.begin(), merged_names.end(), e)) items.domain.push_back(std::move(e));
    }
    items.domain_suffix = std::move(merged);
    for (auto& s : rest_sub) items.domain_suffix.push_back(std::move(s));
  } else {
    items.domain = std::move(exact);
    // These keep their leading dot, which tells "sub-domains only" from the root-marked names that
    // are added without one.
    items.domain_suffix = std::move(sub);
  }
  for (auto& r : root) items.domain_suffix.push_back(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Rules

RuleSetRule _read_rule(ByteReader& in, int version, int depth);

// Reads items in whatever order they come until kFinal; a repeated code replaces the earlier
// value. The version affects just the domain matcher here: an item newer than the version is
// accepted on reading, and only _write_rule refuses it.
DefaultRuleItems _read_default_items(ByteReader& in, int version, bool& invert) {
  DefaultRuleItems items;
  // Kept for the error text, to show which item was read before things went wrong; it is still 0
  // when the first code is unknown.
  std::uint8_t last = 0;
  while (true) {
    const std::uint8_t code = in.byte();
    switch (code) {
      case kQueryType:
        items.query_type = in.uint16_list();
        break;
      case kNetwork:
        items.network = in.string_list();
        break;
      case kDomain:
        _read_matcher(in, items, version);
        break;
      case kDomainKeyword:
        items.domain_keyword = in.string_list();
        break;
      case kDomainRegex:
        items.domain_regex = in.string_list();
        break;
      case kSourceIpCidr:
        items.source_ip_cidr = _read_ip_set(in);
        break;
      case kIpCidr:
        items.ip_cidr = _read_ip_set(in);
        break;
      case kSourcePort:
        items.source_port = in.uint16_list();
        break;
      case kSourcePortRange:
        items.source_port_range = in.string_list();
        break;
      case kPort:
        items.port = in.uint16_list();
        break;
      case kPortRange:
        items.port_range = in.string_list();
        break;
      case kProcessName:
        items.process_name = in.string_list();
        break;
      case kProcessPath:
        items.process_path = in.string_list();
        break;
      case kPackageName:
        items.package_name = in.string_list();
        break;
      case kWifiSsid:
        items.wifi_ssid = in.string_list();
        break;
      case kWifiBssid:
        items.wifi_bssid = in.string_list();
        break;
      case kAdGuardDomain:
        // Left reversed as stored, since _write_rule puts these keys back into a trie without
        // reversing them.
        items.adguard_keys = _read_trie(in);
        break;
      case kProcessPathRegex:
        items.process_path_regex = in.string_list();
        break;
      case kNetworkType:
        items.network_type = in.uint8_list();
        break;
      case kNetworkIsExpensive:
        // The code alone is the value; no byte follows it, so false is expressed by leaving the
        // item out.
        items.network_is_expensive = true;
        break;
      case kNetworkIsConstrained:
        items.network_is_constrained = true;
        break;
      case kNetworkInterfaceAddress: {
        const std::uint64_t n = in.uvarint();
        // The entries are appended below, so an earlier item with this code has to be cleared away
        // first.
        items.network_interface_address.clear();
        in.reserve(items.network_interface_address, n, 2);
        for (std::uint64_t i = 0; i < n; ++i) {
          InterfaceAddress entry;
          entry.interface_type = in.byte();
          entry.prefixes = _read_prefix_list(in);
          items.network_interface_address.push_back(std::move(entry));
        }
        break;
      }
      case kDefaultInterfaceAddress:
        items.default_interface_address = _read_prefix_list(in);
        break;
      case kFinal:
        invert = in.byte() != 0;
        return items;
      default:
        // Items carry no length, so an unknown one can't be skipped and ends the decoding.
        _fail("unknown rule item type: " + std::to_string(code) + ", last type: " + std::to_string(last));
    }
    last = code;
  }
}

// A rule starts with a type byte. Type 0 is a list of items closed by kFinal and the invert byte;
// type 1 is a mode, a count, that many nested rules and the invert byte.
RuleSetRule _read_rule(ByteReader& in, int version, int depth) {
  RuleSetRule rule;
  const std::uint8_t type = in.byte();
  if (type == 0) {
    rule.items = _read_default_items(in, version, rule.invert);
    return rule;
  }
  if (type != 1) _fail("unknown rule type: " + std::to_string(type));
  rule.logical = true;
  const std::uint8_t mode = in.byte();
  if (mode > 1) _fail("unknown logical mode: " + std::to_string(mode));
  rule.mode = static_cast<LogicalMode>(mode);
  // Bounds the recursion, and with it the call stack. The outermost rules have depth 0; a plain
  // rule has already returned above, so it may still sit at the deepest level.
  if (depth >= kMaxRuleNesting) _fail("logical rules nested too deeply");
  const std::uint64_t n = in.uvarint();
  // The shortest rule has three bytes: its type, kFinal and the invert byte.
  in.reserve(rule.rules, n, 3);
  for (std::uint64_t i = 0; i < n; ++i) {
    try {
      rule.rules.push_back(_read_rule(in, version, depth + 1));
    } catch (const CodecError& e) {
      // Thrown again with the index in front, so the message names the path down to the nested
      // rule while its end, which _is_eof_error tests, stays unchanged.
      _fail("read logical rule [" + std::to_string(i) + "]: " + e.what());
    }
  }
  rule.invert = in.byte() != 0;
  return rule;
}

// Passes when the item is absent, so callers can test every item without a condition of their own.
void _check_version(bool present, int have, int need, const char* item) {
  if (present && have < need) {
    _fail(std::string(item) + " rule item is only supported in version " + std::to_string(need) + " or later");
  }
}

void _write_rule(ByteWriter& out, const RuleSetRule& rule, int version, int depth) {
  if (depth > kMaxRuleNesting) _fail("logical rules nested too deeply");
  if (rule.logical) {
    out.byte(1);
    out.byte(static_cast<std::uint8_t>(rule.mode));
    out.uvarint(rule.rules.size());
    for (const auto& sub : rule.rules) _write_rule(out, sub, version, depth + 1);
    out.byte(rule.invert ? 1 : 0);
    return;
  }
  const DefaultRuleItems& it = rule.items;
  // These checks run before the rule's first byte is written. A too old version is an error, so
  // that no item is dropped in silence.
  _check_version(!it.network_type.empty(), version, 3, "network_type");
  _check_version(it.network_is_expensive, version, 3, "network_is_expensive");
  _check_version(it.network_is_constrained, version, 3, "network_is_constrained");
  _check_version(!it.network_interface_address.empty(), version, 4, "network_interface_address");
  _check_version(!it.default_interface_address.empty(), version, 4, "default_interface_address");
  if (!it.adguard_keys.empty() && version < 2) _fail("AdGuard rule items is only supported in version 2 or later");

  out.byte(0);
  auto strings = [&](ItemCode code, const std::vector<std::string>& list) {
    // Empty lists are left out, so after reading an empty list and an absent one are the same.
    if (list.empty()) return;
    out.byte(code);
    out.string_list(list);
  };
  auto uint16s = [&](ItemCode code, const std::vector<std::uint16_t>& list) {
    if (list.empty()) return;
    out.byte(code);
    out.uint16_list(list);
  };
  uint16s(kQueryType, it.query_type);
  strings(kNetwork, it.network);
  // Both lists share one item, because a single trie holds them. The test also keeps _write_trie
  // from getting an empty key list.
  if (!it.domain.empty() || !it.domain_suffix.empty()) {
    out.byte(kDomain);
    _write_matcher(out, it, version);
  }
  strings(kDomainKeyword, it.domain_keyword);
  strings(kDomainRegex, it.domain_regex);
  if (!it.source_ip_cidr.empty()) {
    out.byte(kSourceIpCidr);
    _write_ip_set(out, it.source_ip_cidr, "source_ip_cidr");
  }
  if (!it.ip_cidr.empty()) {
    out.byte(kIpCidr);
    _write_ip_set(out, it.ip_cidr, "ipcidr");
  }
  uint16s(kSourcePort, it.source_port);
  strings(kSourcePortRange, it.source_port_range);
  uint16s(kPort, it.port);
  strings(kPortRange, it.port_range);
  strings(kProcessName, it.process_name);
  strings(kProcessPath, it.process_path);
  strings(kProcessPathRegex, it.process_path_regex);
  strings(kPackageName, it.package_name);
  if (!it.network_type.empty()) {
    out.byte(kNetworkType);
    out.uint8_list(it.network_type);
  }
  if (it.network_is_expensive) out.byte(kNetworkIsExpensive);
  if (it.network_is_constrained) out.byte(kNetworkIsConstrained);
  if (!it.network_interface_address.empty()) {
    out.byte(kNetworkInterfaceAddress);
    out.uvarint(it.network_interface_address.size());
    for (const auto& entry : it.network_interface_address) {
      out.byte(entry.interface_type);
      out.uvarint(entry.prefixes.size());
      for (const auto& p : entry.prefixes) _write_prefix(out, p, "network_interface_address");
    }
  }
  if (!it.default_interface_address.empty()) {
    out.byte(kDefaultInterfaceAddress);
    out.uvarint(it.default_interface_address.size());
    for (const auto& p : it.default_interface_address) _write_prefix(out, p, "default_interface_address");
  }
  strings(kWifiSsid, it.wifi_ssid);
  strings(kWifiBssid, it.wifi_bssid);
  if (!it.adguard_keys.empty()) {
    // Sorted in a copy, as the rule is const. It can't be skipped: _read_trie returns keys level
    // by level, and _write_trie needs them sorted and distinct.
    std::vector<std::string> keys = it.adguard_keys;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    out.byte(kAdGuardDomain);
    _write_trie(out, keys);
  }
  out.byte(kFinal);
  out.byte(rule.invert ? 1 : 0);
}

// The payload doesn't contain its version, so it comes from the caller. Decoding ends after the
// announced number of rules, without looking at any bytes behind them.
RuleSet _decode_payload(std::string_view payload, int version) {
  ByteReader in(payload);
  RuleSet rs;
  rs.version = version;
  const std::uint64_t n = in.uvarint();
  in.reserve(rs.rules, n, 3);
  for (std::uint64_t i = 0; i < n; ++i) {
    try {
      rs.rules.push_back(_read_rule(in, version, 0));
    } catch (const CodecError& e) {
      _fail("read rule[" + std::to_string(i) + "]: " + e.what());
    }
  }
  return rs;
}

std::string _encode_payload(const RuleSet& rs) {
  // Tested first, since the version decides the layout of what follows.
  if (rs.version < 1 || rs.version > kRuleSetVersionMax)
    _fail("unknown rule-set version: " + std::to_string(rs.version));
  ByteWriter out;
  out.uvarint(rs.rules.size());
  for (const auto& rule : rs.rules) _write_rule(out, rule, rs.version, 0);
  return std::move(out.str());
}

// ---------------------------------------------------------------------------------------------
// Container and zlib

struct Inflated {
  // After an error this still holds what was inflated before it; _decode_inflated tries to decode
  // that part.
  std::string payload;
  std::string error;  // empty when the stream was complete and sound
};

// Inflates the zlib stream, stopping at kMaxRuleSetPayload. Texts follow the core's zlib reader.
Inflated _inflate(std::string_view stream) {
  Inflated result;
  if (stream.size() < 2) {
    result.error = kUnexpectedEof;
    return result;
  }
  const auto h0 = static_cast<std::uint8_t>(stream[0]);
  const auto h1 = static_cast<std::uint8_t>(stream[1]);
  // The low half of the first byte must name deflate (8), the high half a window no larger than 32
  // KiB, and both bytes as one number must divide by 31: 0x789C is 30876 = 996 * 31. Testing by
  // hand lets these cases have their own text.
  if ((h0 & 0x0f) != 8 || (h0 >> 4) > 7 || ((h0 << 8) | h1) % 31 != 0) {
    result.error = "zlib: invalid header";
    return result;
  }
  // This bit announces a preset dictionary, and there is none to offer.
  if (h1 & 0x20) {
    result.error = "zlib: invalid dictionary";
    return result;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    result.error = "zlib: out of memory";
    return result;
  }
  // The cast is there because zlib declares next_in without const; inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(stream.size(), 0x7fffffff));
  char buf[64 * 1024];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buf - zs.avail_out;
    // Compared before appending, so the payload never grows past the cap however far a small
    // stream expands.
    if (result.payload.size() + produced > kMaxRuleSetPayload) {
      result.error = "rule-set payload larger than " + std::to_string(kMaxRuleSetPayload >> 20) + " MiB";
      break;
    }
    // Appended before the return code is looked at, so that the output ahead of a fault is kept.
    result.payload.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      // zlib reports a wrong checksum and corrupt data with the same code; just the message tells
      // them apart.
      const bool checksum = zs.msg != nullptr && std::strcmp(zs.msg, "incorrect data check") == 0;
      result.error =
          checksum ? "zlib: invalid checksum" : "flate: corrupt input before offset " + std::to_string(zs.total_in);
      break;
    }
    if (rc == Z_MEM_ERROR) {
      result.error = "zlib: out of memory";
      break;
    }
    // No progress is possible and the input is used up: the stream was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      result.error = kUnexpectedEof;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result.error = kUnexpectedEof;
      break;
    }
    if (zs.avail_in == 0 && produced == 0) {
      result.error = kUnexpectedEof;
      break;
    }
  }
  inflateEnd(&zs);
  return result;
}

std::string _deflate(std::string_view payload) {
  // compressBound gives the largest size the result can have, so the buffer is big enough.
  // compress2 then puts the real size into `size`, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
                           static_cast<uLong>(payload.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) _fail("zlib: compression failed");
  out.resize(size);
  return out;
}

// Checks the header and returns the version byte and the zlib stream that follows.
std::pair<int, std::string_view> _open_container(std::string_view file, int max_version) {
  // One or two bytes are a cut magic, while exactly three right ones lack just the version and
  // give plain "EOF" further down.
  if (file.size() < 3) _fail(file.empty() ? kEof : kUnexpectedEof);
  if (file.substr(0, 3) != "SRS") _fail("invalid sing-box rule-set file");
  if (file.size() < 4) _fail(kEof);
  // Through an unsigned type, so that a byte above 127 doesn't become a negative version and slip
  // below the limit.
  const int version = static_cast<std::uint8_t>(file[3]);
  if (version > max_version) _fail("unsupported version: " + std::to_string(version));
  return {version, file.substr(4)};
}

// Decodes an inflated payload; when the stream itself was broken, a rule that ran into the cut
// reports the stream's error (as a reader that inflates on demand would).
RuleSet _decode_inflated(const Inflated& inflated, int version) {
  if (inflated.error.empty()) return _decode_payload(inflated.payload, version);
  try {
    _decode_payload(inflated.payload, version);
  } catch (const CodecError& e) {
    // A format error in the part before the cut is passed on as it is, because it would have been
    // met first.
    if (!_is_eof_error(e.what())) throw;
  }
  // Reached when the rules ran into the cut and also when they decoded fully before it, so a
  // broken stream never counts as a success.
  _fail(inflated.error);
}

// Runs `f` and turns the helpers' exceptions into an empty optional, with a text if the caller
// passed a pointer; on success that text is left untouched. Exceptions of other types pass
// through, so JSON errors have to be translated inside `f`.
template <class F>
auto _guarded(std::string* error, F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const CodecError& e) {
    if (error) *error = e.what();
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
  } catch (const std::length_error&) {
    if (error) *error = "out of memory";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// JSON source format

const std::vector<std::pair<std::string, std::uint16_t>>& _query_types() {
  // DNS record types, used in both directions: names to numbers when reading JSON, numbers to
  // names when writing it. A number that isn't listed stays a number.
  static const std::vector<std::pair<std::string, std::uint16_t>> kTypes = {
      {"A", 1},     {"NS", 2},      {"CNAME", 5}, {"SOA", 6},    {"PTR", 12},   {"HINFO", 13}, {"MX", 15},
      {"TXT", 16},  {"AAAA", 28},   {"SRV", 33},  {"NAPTR", 35}, {"OPT", 41},   {"DS", 43},    {"RRSIG", 46},
      {"NSEC", 47}, {"DNSKEY", 48}, {"SVCB", 64}, {"HTTPS", 65}, {"AXFR", 252}, {"ANY", 255},  {"CAA", 257},
  };
  return kTypes;
}

// The position is the byte stored in the payload (wifi 0, cellular 1 and so on), so the order must
// not change.
const std::array<const char*, 4> kInterfaceTypes = {"wifi", "cellular", "ethernet", "other"};

// "rules[0]" and "port" give "rules[0].port"; an empty base adds no dot.
std::string _path(const std::string& base, const std::string& key) { return base.empty() ? key : base + "." + key; }

// A list field: an array of values, or one value standing for a list of one.
const json* _as_list(const json& v, json& holder) {
  // A real array is returned without copying. Otherwise the pointer leads into `holder`, which the
  // caller must keep for as long as it walks the list.
  if (v.is_array()) return &v;
  holder = json::array({v});
  return &holder;
}

std::vector<std::string> _json_strings(const json& v, const std::string& path) {
  json holder;
  std::vector<std::string> out;
  for (const auto& e : *_as_list(v, holder)) {
    if (!e.is_string()) _fail(path + ": expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::uint16_t> _json_ports(const json& v, const std::string& path) {
  json holder;
  std::vector<std::uint16_t> out;
  for (const auto& e : *_as_list(v, holder)) {
    // The parser stores non-negative integers as unsigned, so -1 and 80.5 fail the first test,
    // which also has to come before the number is fetched.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 65535) _fail(path + ": expected a port number (0-65535)");
    out.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
  }
  return out;
}

std::vector<std::uint16_t> _json_query_types(const json& v, const std::string& path) {
  json holder;
  std::vector<std::uint16_t> out;
  for (const auto& e : *_as_list(v, holder)) {
    // Numbers are taken as they are, listed or not, so types without a name can be used as well.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 65535) {
      out.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
      continue;
    }
    bool found = false;
    if (e.is_string()) {
      std::string name = e.get<std::string>();
      // Makes names case-insensitive: "aaaa" finds AAAA and gives 28. The unsigned char parameter
      // keeps bytes above 127 from reaching toupper as negative values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
      for (const auto& [n, code] : _query_types()) {
        if (n == name) {
          out.push_back(code);
          found = true;
          break;
        }
      }
    }
    // Also the end for a number in quotes, since "28" is compared with the names only.
    if (!found) _fail(path + ": unknown DNS query type: " + e.dump());
  }
  return out;
}

std::uint8_t _json_interface_type(const json& e, const std::string& path) {
  if (e.is_string()) {
    for (std::size_t i = 0; i < kInterfaceTypes.size(); ++i) {
      // The match is exact, so "WiFi" is refused; the index found is the byte that goes into the
      // payload.
      if (e.get<std::string>() == kInterfaceTypes[i]) return static_cast<std::uint8_t>(i);
    }
  }
  _fail(path + ": unknown interface type: " + e.dump());
}

bool _json_bool(const json& v, const std::string& path) {
  if (!v.is_boolean()) _fail(path + ": expected true or false");
  return v.get<bool>();
}

RuleSetRule _rule_from_json(const json& j, const std::string& path, int depth);

// Builds a plain rule from its JSON object, rejecting unknown keys so that a misspelt condition
// isn't lost. `invert` is handed back by reference because it belongs to the rule and not to its
// items.
DefaultRuleItems _items_from_json(const json& j, const std::string& path, bool& invert) {
  DefaultRuleItems it;
  for (const auto& [key, v] : j.items()) {
    const std::string p = _path(path, key);
    // Already evaluated by _rule_from_json; it must be skipped here or it would count as an
    // unknown field.
    if (key == "type") continue;
    if (key == "invert")
      invert = _json_bool(v, p);
    else if (key == "query_type")
      it.query_type = _json_query_types(v, p);
    else if (key == "network")
      it.network = _json_strings(v, p);
    else if (key == "domain")
      it.domain = _json_strings(v, p);
    else if (key == "domain_suffix")
      it.domain_suffix = _json_strings(v, p);
    else if (key == "domain_keyword")
      it.domain_keyword = _json_strings(v, p);
    else if (key == "domain_regex")
      it.domain_regex = _json_strings(v, p);
    else if (key == "source_ip_cidr")
      it.source_ip_cidr = _json_strings(v, p);
    else if (key == "ip_cidr")
      it.ip_cidr = _json_strings(v, p);
    else if (key == "source_port")
      it.source_port = _json_ports(v, p);
    else if (key == "source_port_range")
      it.source_port_range = _json_strings(v, p);
    else if (key == "port")
      it.port = _json_ports(v, p);
    else if (key == "port_range")
      it.port_range = _json_strings(v, p);
    else if (key == "process_name")
      it.process_name = _json_strings(v, p);
    else if (key == "process_path")
      it.process_path = _json_strings(v, p);
    else if (key == "process_path_regex")
      it.process_path_regex = _json_strings(v, p);
    else if (key == "package_name")
      it.package_name = _json_strings(v, p);
    else if (key == "wifi_ssid")
      it.wifi_ssid = _json_strings(v, p);
    else if (key == "wifi_bssid")
      it.wifi_bssid = _json_strings(v, p);
    else if (key == "network_type") {
      json holder;
      for (const auto& e : *_as_list(v, holder)) it.network_type.push_back(_json_interface_type(e, p));
    } else if (key == "network_is_expensive")
      it.network_is_expensive = _json_bool(v, p);
    else if (key == "network_is_constrained")
      it.network_is_constrained = _json_bool(v, p);
    else if (key == "network_interface_address") {
      if (!v.is_object()) _fail(p + ": expected an object of interface types");
      for (const auto& [type, prefixes] : v.items()) {
        InterfaceAddress entry;
        // Wraps the object's key in a JSON value so that the check for list entries serves here
        // too.
        entry.interface_type = _json_interface_type(json(type), p);
        entry.prefixes = _json_strings(prefixes, _path(p, type));
        for (const auto& prefix : entry.prefixes) {
          // Checked while the JSON path is at hand, so the message can point at the field;
          // _write_prefix applies the same rule when encoding.
          if (!_parse_prefix(prefix, false)) _fail(_path(p, type) + ": invalid prefix \"" + prefix + "\"");
        }
        it.network_interface_address.push_back(std::move(entry));
      }
    } else if (key == "default_interface_address") {
      it.default_interface_address = _json_strings(v, p);
      for (const auto& prefix : it.default_interface_address) {
        if (!_parse_prefix(prefix, false)) _fail(p + ": invalid prefix \"" + prefix + "\"");
      }
    } else {
      _fail(path + ": json: unknown field \"" + key + "\"");
    }
  }
  for (std::size_t i = 0; i < it.domain_suffix.size(); ++i) {
    // _matcher_keys refuses an empty suffix too, but only on encoding and without the index that
    // can be named here.
    if (it.domain_suffix[i].empty()) _fail(_path(path, "domain_suffix") + "[" + std::to_string(i) + "]: empty suffix");
  }
  for (const auto* list : {&it.ip_cidr, &it.source_ip_cidr}) {
    const char* name = list == &it.ip_cidr ? "ip_cidr" : "source_ip_cidr";
    for (std::size_t i = 0; i < list->size(); ++i) {
      // Bare addresses pass here, in contrast to the interface addresses above, which need an
      // explicit length.
      if (!_parse_prefix((*list)[i], true)) {
        _fail(_path(path, name) + "[" + std::to_string(i) + "]: invalid prefix \"" + (*list)[i] + "\"");
      }
    }
  }
  return it;
}

RuleSetRule _rule_from_json(const json& j, const std::string& path, int depth) {
  if (!j.is_object()) _fail(path + ": expected an object");
  RuleSetRule rule;
  std::string type = "default";
  // Asked first because [] on a const JSON value requires the key to exist.
  if (j.contains("type")) {
    if (!j["type"].is_string()) _fail(_path(path, "type") + ": expected a string");
    type = j["type"].get<std::string>();
  }
  // No type, an empty one and "default" mean the same: a plain rule.
  if (type.empty() || type == "default") {
    rule.items = _items_from_json(j, path, rule.invert);
    return rule;
  }
  if (type != "logical") _fail(_path(path, "type") + ": unknown rule type: " + type);
  // Stops the recursion before this rule's children are visited, with the same depth count as
  // _read_rule.
  if (depth >= kMaxRuleNesting) _fail(path + ": logical rules nested too deeply");
  rule.logical = true;
  for (const auto& [key, v] : j.items()) {
    const std::string p = _path(path, key);
    if (key == "type") continue;
    if (key == "invert") {
      rule.invert = _json_bool(v, p);
    } else if (key == "mode") {
      // A mode that isn't a string is turned into its JSON text, so that the error below can show
      // it.
      const std::string mode = v.is_string() ? v.get<std::string>() : v.dump();
      if (mode == "and")
        rule.mode = LogicalMode::And;
      else if (mode == "or")
        rule.mode = LogicalMode::Or;
      else
        _fail(p + ": unknown logical mode: " + mode);
    } else if (key == "rules") {
      if (!v.is_array()) _fail(p + ": expected an array");
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The path grows with each level, giving texts such as "rules[0].rules[1].port: expected a
        // port number (0-65535)".
        rule.rules.push_back(_rule_from_json(v[i], p + "[" + std::to_string(i) + "]", depth + 1));
      }
    } else {
      _fail(path + ": json: unknown field \"" + key + "\"");
    }
  }
  // The loop sees just the keys that are present, so a missing mode has to be caught separately.
  if (!j.contains("mode")) _fail(_path(path, "mode") + ": unknown logical mode: ");
  // Catches a missing list as well as an empty one. The binary reader is more lenient and accepts
  // a count of zero.
  if (rule.rules.empty()) _fail(_path(path, "rules") + ": missing rules");
  return rule;
}

RuleSet _rule_set_from_json(const json& j) {
  if (!j.is_object()) _fail("expected a JSON object");
  RuleSet rs;
  const auto version = j.find("version");
  // An absent version, null and 0 (also 0.0) all count as missing, so they don't get the "unknown
  // version" text.
  if (version == j.end() || version->is_null() || (version->is_number() && version->get<double>() == 0)) {
    _fail("missing rule-set version");
  }
  // A version written as 2.0 is refused, because it is stored as a floating-point number.
  if (!version->is_number_integer()) _fail("version: expected a number");
  const auto v = version->get<std::int64_t>();
  if (v < 1 || v > kRuleSetVersionMax) _fail("unknown rule-set version: " + std::to_string(v));
  rs.version = static_cast<int>(v);
  // "rules" isn't required: a source with nothing but a version gives a set without rules.
  for (const auto& [key, value] : j.items()) {
    if (key == "version") continue;
    if (key != "rules") _fail("json: unknown field \"" + key + "\"");
    if (!value.is_array()) _fail("rules: expected an array");
    for (std::size_t i = 0; i < value.size(); ++i) {
      rs.rules.push_back(_rule_from_json(value[i], "rules[" + std::to_string(i) + "]", 0));
    }
  }
  return rs;
}

// Gives the name if there is one and the plain number otherwise; _json_query_types accepts both,
// so either form can be read back.
json _query_type_json(std::uint16_t code) {
  for (const auto& [name, c] : _query_types()) {
    if (c == code) return name;
  }
  return code;
}

// Works recursively and leaves out what is empty or false. A plain rule gets no "type", which
// _rule_from_json reads as the default. The keys appear in the order of insertion, since `json` is
// the ordered variant.
json _rule_to_json(const RuleSetRule& rule) {
  json j = json::object();
  if (rule.logical) {
    j["type"] = "logical";
    j["mode"] = rule.mode == LogicalMode::And ? "and" : "or";
    j["rules"] = json::array();
    for (const auto& sub : rule.rules) j["rules"].push_back(_rule_to_json(sub));
    if (rule.invert) j["invert"] = true;
    return j;
  }
  const DefaultRuleItems& it = rule.items;
  auto put = [&](const char* key, const auto& list) {
    if (!list.empty()) j[key] = list;
  };
  if (!it.query_type.empty()) {
    json a = json::array();
    for (auto q : it.query_type) a.push_back(_query_type_json(q));
    j["query_type"] = a;
  }
  put("network", it.network);
  put("domain", it.domain);
  put("domain_suffix", it.domain_suffix);
  put("domain_keyword", it.domain_keyword);
  put("domain_regex", it.domain_regex);
  put("source_ip_cidr", it.source_ip_cidr);
  put("ip_cidr", it.ip_cidr);
  put("source_port", it.source_port);
  put("source_port_range", it.source_port_range);
  put("port", it.port);
  put("port_range", it.port_range);
  put("process_name", it.process_name);
  put("process_path", it.process_path);
  put("process_path_regex", it.process_path_regex);
  put("package_name", it.package_name);
  if (!it.network_type.empty()) {
    json a = json::array();
    for (auto t : it.network_type) {
      // A value without a name is written as its number, which also keeps the index within the
      // table.
      if (t < kInterfaceTypes.size())
        a.push_back(kInterfaceTypes[t]);
      else
        a.push_back(t);
    }
    j["network_type"] = a;
  }
  if (it.network_is_expensive) j["network_is_expensive"] = true;
  if (it.network_is_constrained) j["network_is_constrained"] = true;
  if (!it.network_interface_address.empty()) {
    json o = json::object();
    for (const auto& entry : it.network_interface_address) {
      const std::string name = entry.interface_type < kInterfaceTypes.size() ? kInterfaceTypes[entry.interface_type]
                                                                             : std::to_string(entry.interface_type);
      // Entries of the same interface type end up under one key. o[name] starts as null, and the
      // first push_back turns it into an array.
      for (const auto& p : entry.prefixes) o[name].push_back(p);
      // Without prefixes the loop above never creates the key, so the empty array is set
      // explicitly.
      if (entry.prefixes.empty()) o[name] = json::array();
    }
    j["network_interface_address"] = o;
  }
  put("default_interface_address", it.default_interface_address);
  put("wifi_ssid", it.wifi_ssid);
  put("wifi_bssid", it.wifi_bssid);
  if (rule.invert) j["invert"] = true;
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<RuleSet> decode_rule_set(std::string_view file_bytes, std::string* error, int max_version) {
  return _guarded(error, [&] {
    // The version comes from the container's header and has to be passed on, as the payload itself
    // doesn't hold it.
    const auto [version, stream] = _open_container(file_bytes, max_version);
    return _decode_inflated(_inflate(stream), version);
  });
}

std::optional<RuleSet> read_rule_set_file(const std::filesystem::path& path, std::string* error, int max_version) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    // The stream doesn't say why it failed, so the reason is derived: a file that exists but won't
    // open is reported as permission denied. Passing `ec` keeps exists() from throwing.
    const bool exists = std::filesystem::exists(path, ec);
    if (error) {
      const std::u8string p = path.u8string();
      *error =
          "open " + std::string(p.begin(), p.end()) + (exists ? ": permission denied" : ": no such file or directory");
    }
    return std::nullopt;
  }
  // A rule-set file is small; refuse anything that could not hold a payload under the cap.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Tested before the file is read into memory. If the size can't be found out, reading goes
  // ahead, and _inflate still applies its own cap.
  if (!ec && size > kMaxRuleSetPayload) {
    if (error) *error = "rule-set file larger than " + std::to_string(kMaxRuleSetPayload >> 20) + " MiB";
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return decode_rule_set(bytes, error, max_version);
}

std::optional<std::string> encode_rule_set(const RuleSet& rule_set, std::string* error) {
  return _guarded(error, [&] {
    // Built first, so a version outside the known range fails before it is squeezed into one byte
    // below.
    const std::string payload = _encode_payload(rule_set);
    std::string out = "SRS";
    out.push_back(static_cast<char>(rule_set.version));
    out += _deflate(payload);
    return out;
  });
}

std::optional<std::string> rule_set_payload(std::string_view file_bytes, std::string* error) {
  return _guarded(error, [&] {
    // 255 is the highest value a byte can have, so every version is let through: the payload is
    // returned without being decoded.
    const auto [version, stream] = _open_container(file_bytes, 255);
    (void)version;
    Inflated inflated = _inflate(stream);
    // Unlike decode_rule_set, this gives up the part inflated before an error, as a cut payload is
    // of no use to the caller.
    if (!inflated.error.empty()) _fail(inflated.error);
    // The move is explicit because a member of a local object isn't moved on return by itself.
    return std::move(inflated.payload);
  });
}

std::optional<std::string> encode_rule_set_payload(const RuleSet& rule_set, std::string* error) {
  return _guarded(error, [&] { return _encode_payload(rule_set); });
}

// The caller has to supply the version under which the payload was written: with the wrong one,
// version 1 suffix pairs would not be folded back, or separate keys would be.
std::optional<RuleSet> decode_rule_set_payload(std::string_view payload, int version, std::string* error) {
  return _guarded(error, [&] { return _decode_payload(payload, version); });
}

std::optional<RuleSet> parse_rule_set_source(std::string_view json_text, std::string* error) {
  json j;
  try {
    // The arguments after the text mean no callback, exceptions on bad syntax and comments
    // allowed.
    j = json::parse(json_text.begin(), json_text.end(), nullptr, true, /*ignore_comments=*/true);
  } catch (const json::exception& e) {
    if (error) *error = std::string("decode rule-set source: ") + e.what();
    return std::nullopt;
  }
  // From here on a message names the field at fault and no longer has the "decode rule-set source"
  // prefix, which marks syntax errors.
  return rule_set_from_json(j, error);
}

std::optional<RuleSet> rule_set_from_json(const nlohmann::ordered_json& source, std::string* error) {
  return _guarded(error, [&] {
    try {
      return _rule_set_from_json(source);
    } catch (const json::exception& e) {
      // _guarded doesn't catch the JSON library's exceptions, so they are turned into CodecError
      // here.
      _fail(e.what());
    }
  });
}

// Has no error result and checks nothing: the version and the texts in the rules are written as
// they stand.
nlohmann::ordered_json rule_set_to_json(const RuleSet& rule_set) {
  json j = json::object();
  j["version"] = rule_set.version;
  j["rules"] = json::array();
  for (const auto& rule : rule_set.rules) j["rules"].push_back(_rule_to_json(rule));
  return j;
}

}  // namespace orvane
