// The text rules every parser shares: lenient base64, white space, line breaks, percent-decoding
// and reading document values as numbers and truth values.
#include <gtest/gtest.h>

#include "nodes/base64.h"
#include "nodes/json_reader.h"
#include "nodes/text_util.h"

namespace orvane {

using namespace nodes::detail;

namespace {

TEST(B64Decode, Table) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"  YWJjZA==  \n", "abcd"},
      {"YWJjZA", "abcd"},        // padding supplied
      {"-_8", "\xfb\xff"},       // URL-safe alphabet
      {"YW Jj\nZA", ""},         // length 8 gets no "=": six data characters stay short
      {"YWJj\nZGVm", "abcdef"},  // skipped line break, length 9 padded to 12
      {"YW#Jj?ZA==", "abcd"},    // foreign characters skipped
      {"YQ==YWJj", "a"},         // a completing "=" run ends the data
      {"Y", ""},                 // one character cannot fill a group
      {"YWJjZ", ""},             // nor can 4n+1
      {"5Lit5paH", "\xe4\xb8\xad\xe6\x96\x87"},
      {"5Lit5paH中", ""},  // non-ASCII text
      {"", ""},
      {"====", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_b64decode(c.in), c.out) << '"' << c.in << '"';
}

TEST(TextRules, TrimKnowsUnicodeBlanks) {
  EXPECT_EQ(_trim("\t\r\n x \x1f"), "x");
  EXPECT_EQ(_trim("\u3000\u00a0节点\u2028\u0085"), "节点");
  EXPECT_EQ(_trim("\u3000"), "");
  EXPECT_EQ(_trim("a\xe3\x80"), "a\xe3\x80");  // a cut sequence is not a blank
}

TEST(TextRules, SplitLinesAtEveryBreak) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(_split_lines("a\nb\r\nc\rd\x0b"
                         "e\x0c"
                         "f\u2028g\u0085h\n"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(_split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(_split_lines(""), V{});
}

TEST(TextRules, PercentDecode) {
  EXPECT_EQ(_percent_decode("%E4%B8%AD+%41%4"), "中+A%4");
  EXPECT_EQ(_percent_decode("%zz%"), "%zz%");
  EXPECT_EQ(_percent_decode("%FF%E4%B8"), "\uFFFD\uFFFD");  // one per maximal bad subsequence
}

TEST(TextRules, Utf8CleanReplacesOrDrops) {
  EXPECT_EQ(_utf8_clean("a\xc0\xafz\xed\xa0\x80", true), "a\uFFFD\uFFFDz\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(_utf8_clean("a\xe4\xb8z\xf0\x9f\x98\x80", false), "az\U0001F600");
}

TEST(DocumentValues, WholeNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> whole;
  };
  const Case cases[] = {
      {"443", 443},
      {"\"443\"", 443},
      {"\" 443 \"", 443},
      {"\"\"", 0},
      {"null", 0},
      {"30.9", 30},
      {"-2.5", -2},
      {"true", 1},
      {"[]", 0},
      {"\"30 Mbps\"", {}},
      {"\"4.5\"", {}},
      {"[1]", {}},
      {"1e300", {}},
      {"18446744073709551615", {}},
      {"\"99999999999999999999\"", {}},
  };
  for (const Case& c : cases) {
    const Node v = Node::parse(c.json);
    EXPECT_EQ(_whole(&v), c.whole) << c.json;
  }
  EXPECT_EQ(_whole(nullptr), 0);
}

TEST(TextRules, Bandwidth) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> mbps;
  };
  const Case cases[] = {{"30", 30},
                        {"30 Mbps", 30},
                        {" 100mbps ", 100},
                        {"1 Gbps", 1000},
                        {"2.5g", 2500},
                        {"500 kbps", 0},
                        {"1500 KB", 1},
                        {"20 M", 20},
                        {"1 Tbps", 1000000},
                        {"12.9", 12},
                        {"", std::nullopt},
                        {"fast", std::nullopt},
                        {"30 Mbit", std::nullopt},
                        {"-5", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(_mbps(c.in), c.mbps) << c.in;
}

TEST(DocumentValues, TruthAndText) {
  for (const char* yes : {"true", "1", "-3", "0.5", "\"TRUE\"", "\"Yes\"", "\"on\"", "\"1\""}) {
    const Node v = Node::parse(yes);
    EXPECT_TRUE(_truth(&v)) << yes;
  }
  for (const char* no : {"false", "0", "null", "\"\"", "\"false\"", "\"no\"", "\"2\"", "[1]", "{}"}) {
    const Node v = Node::parse(no);
    EXPECT_FALSE(_truth(&v)) << no;
  }
  EXPECT_EQ(_text(Node(123456)), "123456");
  EXPECT_EQ(_text(Node(1.5)), "1.5");
  EXPECT_EQ(_text(Node(true)), "true");
  EXPECT_EQ(_text(Node::array({"a"})), "");
}

TEST(JsonReader, PicksOnlyWhatTheReaderNeeds) {
  const JsonPick pick{"outbounds", {"outbounds"}};
  const std::string doc = R"({"log":{"a":[1,{"b":2}]},"outbounds":[{"type":"selector","outbounds":["x","y"],
      "tag":"s"},{"tag":"t","x":{"outbounds":[1]}},7],"route":[[[]]],"outbounds2":1})";
  const std::optional<Node> picked = _read_json(doc, false, &pick);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked,
            Node::parse(R"({"outbounds":[{"type":"selector","tag":"s"},{"tag":"t","x":{"outbounds":[1]}},7]})"));
  // Left-out members are still read: broken JSON in them fails the document.
  EXPECT_FALSE(_read_json(R"({"log":{"a":[1,}, "outbounds":[]})", false, &pick));
  EXPECT_FALSE(_read_json("{} // comment", false));
  EXPECT_TRUE(_read_json("{} // comment", true));
}

}  // namespace
}  // namespace orvane
