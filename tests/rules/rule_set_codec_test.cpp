// The binary rule-set codec: byte layout, domain keys, IP sets, version rules, hostile input.
#include <gtest/gtest.h>

#include <random>

#include "rule_set_test_util.h"

namespace orvane {
namespace {

using test::from_hex;
using test::sorted;
using test::srs_file;
using test::to_hex;

// Domain lists come back in trie order; compare them as sets.
void _sort_domains(std::vector<RuleSetRule>& rules) {
  // Sorts in place and descends into the sub-rules of logical rules. Other lists keep their order,
  // so a comparison still notices if the codec reorders them; adguard_keys are not sorted here
  // either and need sorted() at the comparison.
  for (auto& r : rules) {
    std::sort(r.items.domain.begin(), r.items.domain.end());
    std::sort(r.items.domain_suffix.begin(), r.items.domain_suffix.end());
    _sort_domains(r.rules);
  }
}

// Encodes to a whole file and decodes it again. A failure is recorded but does not stop the test;
// an empty set comes back, which is why callers check the number of rules before they index the
// first one.
RuleSet _round_trip(const RuleSet& rs) {
  std::string error;
  const auto bytes = encode_rule_set(rs, &error);
  EXPECT_TRUE(bytes) << error;
  if (!bytes) return {};
  auto back = decode_rule_set(*bytes, &error);
  EXPECT_TRUE(back) << error;
  if (!back) return {};
  // The result has its domain lists sorted, so the expected value must be sorted as well.
  _sort_domains(back->rules);
  return *back;
}

// Worked payloads derived from the format description (keys moc.a, moc.b.\r, moc.c\n).
TEST(RuleSetCodec, DerivedVectors) {
  struct Case {
    const char* name;
    RuleSet rs;
    const char* hex;
  };
  RuleSet mixed;
  mixed.version = 2;
  {
    RuleSetRule r;
    r.items.domain = {"a.com"};
    r.items.domain_suffix = {".b.com", "c.com"};
    r.items.domain_keyword = {"goo"};
    r.items.ip_cidr = {"10.0.0.0/8", "::1"};
    r.items.port = {80, 443};
    mixed.rules.push_back(r);
  }
  RuleSet logical;
  logical.version = 2;
  {
    RuleSetRule a, b, l;
    a.items.domain_keyword = {"x"};
    b.items.port = {53};
    // A logical rule keeps its conditions in its sub-rules and leaves its own items empty. The
    // mode says how they combine, and invert applies to the combined result.
    l.logical = true;
    l.mode = LogicalMode::Or;
    l.rules = {a, b};
    l.invert = true;
    logical.rules.push_back(l);
  }
  const Case cases[] = {
      {"domain, suffix, keyword, ip, port", mixed,
       "010002000100000000000006200100000000001d58aa0a6d6f632e6162632e0a0d030103676f6f06010000000000000002040a00000004"
       "0affffff100000000000000000000000000000000110000000000000000000000000000000010902005001bbff00"},
      {"logical or, inverted", logical, "010101020003010178ff000009010035ff0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The comparison is made on the payload before compression, so it does not depend on the bytes
    // zlib happens to produce.
    const auto payload = encode_rule_set_payload(c.rs, &error);
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(to_hex(*payload), c.hex);

    // The bare payload carries no version, so it is passed in and must match the version of the
    // set that was encoded.
    auto decoded = decode_rule_set_payload(from_hex(c.hex), 2, &error);
    ASSERT_TRUE(decoded) << error;
    RuleSet want = c.rs;
    // Addresses come back as full prefixes: "::1" was written and "::1/128" is read. The logical
    // case has no addresses, so its list has to stay empty.
    want.rules[0].items.ip_cidr = want.rules[0].items.ip_cidr.empty()
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{"10.0.0.0/8", "::1/128"};
    _sort_domains(want.rules);
    _sort_domains(decoded->rules);
    EXPECT_EQ(*decoded, want);
  }
}

TEST(RuleSetCodec, EveryItemRoundTrips) {
  RuleSet rs = test::every_item_rule_set();
  RuleSet want = rs;
  // Only the expected copy is sorted; the writer gets the set in its original order.
  _sort_domains(want.rules);
  EXPECT_EQ(_round_trip(rs), want);

  // AdGuard keys have no JSON form but survive a binary round trip.
  RuleSet adguard;
  // Version 2 is the lowest that can store these keys; the writer refuses them in version 1.
  adguard.version = 2;
  RuleSetRule r;
  r.items.adguard_keys = {"moc.elpmaxe", "ten.da\r", "moc.elpmaxe.sda"};
  adguard.rules.push_back(r);
  const auto back = _round_trip(adguard);
  ASSERT_EQ(back.rules.size(), 1u);
  // Both sides are sorted, because the keys pass through the trie and _round_trip does not sort
  // this list.
  EXPECT_EQ(sorted(back.rules[0].items.adguard_keys), sorted(r.items.adguard_keys));
}

// How domain and domain_suffix are stored per version, and what reading gives back.
TEST(RuleSetCodec, DomainKeysPerVersion) {
  using V = std::vector<std::string>;
  struct Case {
    int version;
    V domain, suffix;            // written
    V want_domain, want_suffix;  // read back
  };
  const Case cases[] = {
      {1, {}, {"c.com"}, {}, {"c.com"}},                                    // exact + ".c.com" pair merged back
      {2, {}, {"c.com"}, {}, {"c.com"}},                                    // one root-label key
      {1, {}, {".b.com"}, {}, {".b.com"}},                                  // sub-domains only
      {2, {"a.com"}, {".a.com"}, {"a.com"}, {".a.com"}},                    // both keys kept
      {1, {"a.com"}, {".a.com"}, {}, {"a.com"}},                            // in version 1 that pair is the suffix
      {2, {"a.com", "x.org"}, {"a.com"}, {"x.org"}, {"a.com"}},             // domain covered by a suffix dropped
      {2, {"ab.中国"}, {"中国", ".例子"}, {"ab.中国"}, {".例子", "中国"}},  // reversed by code point
      {1, {}, {"a.com", ".a.com"}, {}, {"a.com"}},                          // duplicate "." form skipped
  };
  for (const auto& c : cases) {
    // Several cases share a version, so the first suffix is added to tell them apart in a failure
    // message.
    SCOPED_TRACE("version " + std::to_string(c.version) + " first suffix " +
                 (c.suffix.empty() ? std::string() : c.suffix[0]));
    RuleSet rs;
    rs.version = c.version;
    RuleSetRule r;
    r.items.domain = c.domain;
    r.items.domain_suffix = c.suffix;
    rs.rules.push_back(r);
    const auto back = _round_trip(rs);
    ASSERT_EQ(back.rules.size(), 1u);
    // The expected lists are written in readable order and sorted here, to match what _round_trip
    // returns.
    EXPECT_EQ(back.rules[0].items.domain, sorted(c.want_domain));
    EXPECT_EQ(back.rules[0].items.domain_suffix, sorted(c.want_suffix));
    // Writing what was read at the same version gives the same payload again.
    EXPECT_EQ(encode_rule_set_payload(back), encode_rule_set_payload(rs));
  }
  // The root-label key of version 2 differs from the pair of version 1.
  RuleSet v1, v2;
  v1.version = 1;
  v2.version = 2;
  RuleSetRule r;
  r.items.domain_suffix = {"c.com"};
  // Both sets get the same rule, so the version is the only thing that can make their payloads
  // differ.
  v1.rules = v2.rules = {r};
  EXPECT_NE(encode_rule_set_payload(v1), encode_rule_set_payload(v2));
  // The name is stored reversed, so c.com becomes moc.c, followed by the root-label mark. The key
  // can be searched for as one piece only because it is alone in the trie; with several keys the
  // labels of different branches are interleaved.
  EXPECT_NE(encode_rule_set_payload(v2)->find("moc.c\n"), std::string::npos);
}

// IP sets are stored normalised; reading gives the fewest CIDRs covering each range.
TEST(RuleSetCodec, IpSetNormalisedAndPrinted) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  };
  const Case cases[] = {
      {{"1.0.2.0/23", "1.0.1.0/24"}, {"1.0.1.0/24", "1.0.2.0/23"}},  // adjacent: one range, two CIDRs
      {{"10.0.0.5", "10.0.0.4/31", "10.0.0.0/30", "10.0.0.6/31"}, {"10.0.0.0/29"}},
      {{"10.0.0.4/31", "10.0.0.0/30"}, {"10.0.0.0/30", "10.0.0.4/31"}},  // overlapping and adjacent merged
      {{"::1", "1.2.3.4"}, {"1.2.3.4/32", "::1/128"}},                   // IPv4 before IPv6
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}},                                  // host bits cleared
      {{"0.0.0.0/0", "255.255.255.255"}, {"0.0.0.0/0"}},                 // top of the family
      {{"::/0"}, {"::/0"}},
      {{"2001:DB8:0:0:1:0:0:1"}, {"2001:db8::1:0:0:1/128"}},         // shortest form, lower case
      {{"2001:db8:0:1:1:1:1:1/128"}, {"2001:db8:0:1:1:1:1:1/128"}},  // single zero group stays
      {{"::ffff:1.2.3.4"}, {"::ffff:1.2.3.4/128"}},                  // IPv4-mapped stays IPv6
      {{"fe80::/10", "fe80::1"}, {"fe80::/10"}},
      {{"1.0.0.1", "1.0.0.3"}, {"1.0.0.1/32", "1.0.0.3/32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[0]);
    RuleSet rs;
    RuleSetRule r;
    // The same input goes into both address fields, which have to be normalised alike.
    r.items.ip_cidr = c.in;
    r.items.source_ip_cidr = c.in;
    rs.rules.push_back(r);
    const auto back = _round_trip(rs);
    ASSERT_EQ(back.rules.size(), 1u);
    // These lists are compared unsorted, so the order in which the reader gives the prefixes is
    // part of the check.
    EXPECT_EQ(back.rules[0].items.ip_cidr, c.want);
    EXPECT_EQ(back.rules[0].items.source_ip_cidr, c.want);
  }
}

TEST(RuleSetCodec, WriterRefusals) {
  struct Case {
    const char* name;
    int version;
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes the
    // items of an otherwise empty rule.
    void (*edit)(DefaultRuleItems&);
    const char* want;
  };
  // The version cases sit just under the limit: an item that needs version 3 is tried in 2, one
  // that needs 4 in 3, and one that needs 2 in 1. Versions 0 and 5 mark the two ends of what the
  // writer accepts.
  const Case cases[] = {
      {"network_type below 3", 2, [](DefaultRuleItems& it) { it.network_type = {1}; },
       "network_type rule item is only supported in version 3 or later"},
      {"expensive below 3", 2, [](DefaultRuleItems& it) { it.network_is_expensive = true; },
       "network_is_expensive rule item is only supported in version 3 or later"},
      {"interface address below 4", 3, [](DefaultRuleItems& it) { it.default_interface_address = {"10.0.0.0/8"}; },
       "default_interface_address rule item is only supported in version 4 or later"},
      {"adguard in 1", 1, [](DefaultRuleItems& it) { it.adguard_keys = {"x"}; },
       "AdGuard rule items is only supported in version 2 or later"},
      {"bad cidr", 2,
       [](DefaultRuleItems& it) {
         // The index in the message counts from zero, so the second entry is reported as [1]. One
         // bad prefix refuses the whole set, even after a good one.
         it.ip_cidr = {"10.0.0.0/8", "300.1.1.1/8"};
       },
       "ipcidr: parse [1]: invalid prefix \"300.1.1.1/8\""},
      {"cidr bits too long", 2, [](DefaultRuleItems& it) { it.source_ip_cidr = {"10.0.0.0/33"}; },
       "source_ip_cidr: parse [0]: invalid prefix \"10.0.0.0/33\""},
      {"leading zero", 2, [](DefaultRuleItems& it) { it.ip_cidr = {"010.0.0.1"}; },
       "ipcidr: parse [0]: invalid prefix \"010.0.0.1\""},
      {"two gaps", 2, [](DefaultRuleItems& it) { it.ip_cidr = {"1::2::3"}; },
       "ipcidr: parse [0]: invalid prefix \"1::2::3\""},
      {"empty suffix", 2, [](DefaultRuleItems& it) { it.domain_suffix = {""}; }, "domain_suffix: empty suffix"},
      {"version 0", 0, [](DefaultRuleItems&) {}, "unknown rule-set version: 0"},
      {"version 5", 5, [](DefaultRuleItems&) {}, "unknown rule-set version: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleSet rs;
    rs.version = c.version;
    RuleSetRule r;
    // The edit has to come before push_back, which copies the rule.
    c.edit(r.items);
    rs.rules.push_back(r);
    std::string error;
    EXPECT_FALSE(encode_rule_set(rs, &error));
    // The whole text is compared, so a change of wording in the writer fails here.
    EXPECT_EQ(error, c.want);
  }
}

TEST(RuleSetCodec, BrokenFilesGiveTheCoresErrors) {
  // Correct as far as it goes, but it stops before the rule is complete. Input that ends exactly
  // between two fields of the payload gives "EOF", while input that ends within one gives
  // "unexpected EOF"; cutting three more bytes off this text turns the first into the second.
  const std::string good_payload = from_hex("010002000100000000000006200100000000001d58aa0a6d6f632e6162632e0a0d");
  std::string bad_checksum = srs_file(from_hex("0100ff00"));
  // A zlib stream ends with its checksum, so the data still inflates and only the final comparison
  // fails. XOR with a non-zero mask is certain to change the byte.
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x55);
  // A complete, valid file. Dropping its last 6 bytes removes the 4-byte checksum and the last 2
  // bytes of compressed data.
  const std::string full =
      srs_file(from_hex("0101010200030101"
                        "78ff000009010035ff0001"));
  struct Case {
    const char* name;
    std::string bytes;
    // The highest file version the reader may accept. Version 4 is refused when this is 3, just as
    // 5 is when it is 4.
    int max_version;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", 4, "EOF"},
      {"short magic", "SR", 4, "unexpected EOF"},
      {"wrong magic", "SRX\x01xxxx", 4, "invalid sing-box rule-set file"},
      {"no version byte", "SRS", 4, "EOF"},
      {"version too new", srs_file(from_hex("00"), 5), 4, "unsupported version: 5"},
      {"version 4 on a 1.12 core", srs_file(from_hex("00"), 4), 3, "unsupported version: 4"},
      {"not zlib", std::string("SRS\x02") + "hello", 4, "zlib: invalid header"},
      {"no stream", "SRS\x02", 4, "unexpected EOF"},
      {"preset dictionary", std::string("SRS\x02\x78\xbb", 6) + "xxxx", 4, "zlib: invalid dictionary"},
      {"truncated stream", full.substr(0, full.size() - 6), 4, "unexpected EOF"},
      {"bad checksum", bad_checksum, 4, "zlib: invalid checksum"},
      {"rules cut short", srs_file(good_payload), 4, "read rule[0]: EOF"},
      {"cut inside a list", srs_file(good_payload.substr(0, good_payload.size() - 3)), 4,
       "read rule[0]: unexpected EOF"},
      {"unknown item",
       srs_file(from_hex("0100030101"
                         "7863")),
       4, "read rule[0]: unknown rule item type: 99, last type: 3"},
      {"unknown rule type", srs_file(from_hex("0207")), 4, "read rule[0]: unknown rule type: 7"},
      {"second rule bad", srs_file(from_hex("0200ff0007")), 4, "read rule[1]: unknown rule type: 7"},
      {"nested rule bad",
       srs_file(from_hex("01010002"
                         "00ff00"
                         "07")),
       4, "read rule[0]: read logical rule [1]: unknown rule type: 7"},
      {"unknown logical mode", srs_file(from_hex("010102")), 4, "read rule[0]: unknown logical mode: 2"},
      {"missing invert byte", srs_file(from_hex("0100ff")), 4, "read rule[0]: EOF"},
      {"ip set version", srs_file(from_hex("01000602")), 4, "read rule[0]: invalid argument"},
      {"ip address length 5",
       srs_file(from_hex("010006010000000000000001"
                         "050102030405"
                         "050102030405ff00")),
       4, "read rule[0]: invalid argument"},
      {"ip range backwards",
       srs_file(from_hex("010006010000000000000001"
                         "040a000002"
                         "040a000001ff00")),
       4, "read rule[0]: invalid argument"},
      {"ip range mixed families",
       srs_file(from_hex("010006010000000000000001"
                         "040a000001"
                         "1000000000000000000000000000000001ff00")),
       4, "read rule[0]: invalid argument"},
      {"varint overflow", srs_file(from_hex("ffffffffffffffffff02")), 4, "binary: varint overflows a 64-bit integer"},
      // A trie whose bitmap lists no child for its one label.
      {"inconsistent trie",
       srs_file(from_hex("01000200"
                         "00"
                         "01"
                         "0000000000000001"
                         "0161"
                         "ff00")),
       4, "read rule[0]: invalid domain matcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(decode_rule_set(c.bytes, &error, c.max_version));
    // An exact comparison: the prefixes such as "read rule[0]: " are part of the expected text and
    // say where in the nesting the reader stopped.
    EXPECT_EQ(error, c.want);
  }
  // Version 0 passes the reader; the caller decides (the core fails it later).
  const auto zero = decode_rule_set(srs_file(from_hex("00"), 0));
  // The writer differs here: it refuses version 0 with "unknown rule-set version: 0".
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->version, 0);
}

// Counts and sizes from the file are never trusted for allocation; nesting and inflation are capped.
TEST(RuleSetCodec, HostileSizesAreRefusedWithoutAllocating) {
  // Opens 40 logical rules inside one another and completes none. The expected message is the one
  // about nesting, so the depth limit has to act before the missing bytes are noticed.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += from_hex("010001");
  // The largest count that nine varint bytes can hold: nine times seven bits, or 2^63 - 1.
  const std::string huge = "ffffffffffffffff7f";
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  };
  // In the count and length cases no data follows the huge number. A reader that takes one element
  // at a time meets the end of input at the first; one that reserved space from the number would
  // fail on memory instead of giving this error.
  const Case cases[] = {
      {"rule count", from_hex(huge), "EOF"},
      {"string count", from_hex("010003" + huge), "read rule[0]: EOF"},
      {"string length", from_hex("01000301" + huge), "read rule[0]: EOF"},
      {"port count", from_hex("010009" + huge), "read rule[0]: EOF"},
      {"ip range count", from_hex("01000601ffffffffffffffff"), "read rule[0]: EOF"},
      {"trie words", from_hex("0100020000" + huge), "read rule[0]: EOF"},
      {"trie labels", from_hex("010002000000" + huge), "read rule[0]: EOF"},
      {"interface entries", from_hex("010015" + huge), "read rule[0]: EOF"},
      {"logical sub-rules", from_hex("010100" + huge), "read rule[0]: read logical rule [0]: EOF"},
      {"nesting", "\x01" + deep, "logical rules nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(decode_rule_set(srs_file(c.payload), &error));
    // Only a part of the message is looked for, because a deeply nested failure may carry a prefix
    // for each level above it.
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }

  // Small payloads that would decode into far larger structures.
  auto uvarint = [](std::uint64_t v) {
    std::string out;
    // Writes the low seven bits first and sets the top bit on each byte but the last. For
    // 2,000,000 the remainders are 0, 9 and 122, which gives 80 89 7a.
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
    out.push_back(static_cast<char>(v));
    return out;
  };
  auto repeat = [](const std::string& piece, std::uint64_t n) {
    std::string out;
    // The size is known beforehand, so millions of appends cause no repeated regrowth.
    out.reserve(piece.size() * n);
    for (std::uint64_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Three times this count gives 6,000,000 empty strings of one byte each, and the 2,000,000 empty
  // rules of three bytes make the same payload size. In memory each becomes a full object, many
  // times larger. The 100,000 ranges take only 1 MB but would turn into 6,200,000 CIDR texts.
  const std::uint64_t many = 2'000'000;
  const Case amplified[] = {
      {"empty strings", from_hex("010003") + uvarint(3 * many) + std::string(3 * many, '\0'), "too large to decode"},
      {"empty rules", uvarint(many) + repeat(from_hex("00ff00"), many), "too large to decode"},
      // 0.0.0.1-255.255.255.254 takes 62 CIDRs.
      {"ranges splitting into CIDRs",
       from_hex("01000601") + from_hex("00000000000186a0") + repeat(from_hex("040000000104fffffffe"), 100'000),
       "too large to decode"},
  };
  for (const auto& c : amplified) {
    SCOPED_TRACE(c.name);
    // The payload has to stay under its own limit, otherwise the refusal would show nothing about
    // the limit on decoded size.
    ASSERT_LT(c.payload.size(), kMaxRuleSetPayload);
    std::string error;
    EXPECT_FALSE(decode_rule_set_payload(c.payload, 2, &error));
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }

  // A small file that inflates past the cap.
  const std::string bomb = srs_file(std::string(kMaxRuleSetPayload + 1024, '\0'), 2, 9);
  // Zeros compress extremely well, so the file stays under 100 KB although its content is 1024
  // bytes over the cap. The refusal must therefore come from counting the inflated output, not
  // from the size of the file.
  ASSERT_LT(bomb.size(), 100u * 1024u);
  std::string error;
  EXPECT_FALSE(decode_rule_set(bomb, &error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

// Any prefix of a valid file and any damage to it gives an answer, never a crash; the sanitizer
// builds check for out-of-bounds reads.
TEST(RuleSetCodec, TruncatedAndMutatedInputNeverCrashes) {
  const auto payload = encode_rule_set_payload(test::every_item_rule_set());
  ASSERT_TRUE(payload);
  // Stops one short of the full length, since the complete payload is valid. Each shorter one has
  // to fail and also give a reason.
  for (std::size_t n = 0; n < payload->size(); ++n) {
    std::string error;
    EXPECT_FALSE(decode_rule_set_payload(payload->substr(0, n), 4, &error)) << "prefix " << n;
    EXPECT_FALSE(error.empty());
  }
  const std::string file = srs_file(*payload, 4);
  // The same check on the compressed file, where a cut can fall in the header, the compressed data
  // or the checksum.
  for (std::size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(decode_rule_set(file.substr(0, n))) << "prefix " << n;

  // With a fixed seed the generator gives the same sequence in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20260101);
  int decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string damaged = *payload;
    // Overwrites 1 to 4 bytes. Two may hit the same place, or a byte may get the value it already
    // had, so a damaged payload can still be valid and success is not an error here.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = static_cast<char>(rng());
    std::string error;
    const auto rs = decode_rule_set_payload(damaged, 4, &error);
    if (rs) {
      ++decoded;
      (void)encode_rule_set(*rs);  // whatever was read can be handed to the writer safely
    } else {
      // A refusal must always come with a reason, whatever the damage was.
      EXPECT_FALSE(error.empty());
    }
  }
  // The count is for information only; the test does not require that any damaged payload decodes.
  SUCCEED() << decoded << " damaged payloads still decoded";
}

}  // namespace
}  // namespace orvane
