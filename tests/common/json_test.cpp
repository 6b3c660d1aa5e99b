/*
 * Checks the JSON parser's depth limit, syntax errors, comment option and key order, and how
 * Result and Status report a value or an error.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

#include "common/result.h"

namespace orvane {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit is inclusive: with a limit of 4, nested(4) parses and nested(5) fails. A 300000-level
// input must come back as an ordinary failure rather than exhaust the stack.
TEST(ParseJson, DepthLimitAndErrors) {
  struct Case {
    std::string text;
    JsonReadOptions options;
    bool parses;
  } cases[] = {
      {R"({"a":[1,{"b":2}]})", {}, true},      {nested(MAX_JSON_DEPTH), {}, true},
      {nested(MAX_JSON_DEPTH + 1), {}, false}, {nested(300000), {}, false},
      {std::string(300000, '{'), {}, false},   {"{\"a\":", {}, false},
      {"// note\n{\"a\":1}", {}, false},       {"// note\n{\"a\":1}", {MAX_JSON_DEPTH, true}, true},
      {nested(5), {4, false}, false},          {nested(4), {4, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json(c.text, c.options).has_value(), c.parses) << c.text.substr(0, 40);
  }
}

TEST(ParseJson, KeepsKeyOrder) {
  const auto doc = parse_json(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(doc);
  // Comparing the dumped text catches a parser that sorts keys, which would give a, m, z.
  EXPECT_EQ(doc->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(Result, ValueOrError) {
  Result<int> good = 5;
  Result<int> bad = fail("磁盘已满");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_EQ(good.error(), "");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "磁盘已满");
  EXPECT_EQ(bad.value_or(7), 7);
  Status st = fail("x");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "x");
  EXPECT_TRUE(Status::success());
}

}  // namespace
}  // namespace orvane
