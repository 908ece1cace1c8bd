#include "json/value_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace orvo::json {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ValueReader, NestingLimitCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {nested_arrays(kMaxDepth), false},
      {nested_arrays(kMaxDepth + 1), true},
      {"{\"a\":" + nested_arrays(kMaxDepth - 1) + "}", false},
      {"{\"a\":" + nested_arrays(kMaxDepth) + "}", true},
      // Brackets in strings, an escaped quote included, are text.
      {"[\"" + std::string(500, '[') + "\"]", false},
      {"[\"\\\"" + std::string(500, '{') + "\"]", false},
      // Closers that do not match never lower the count below zero.
      {"]]]]" + nested_arrays(kMaxDepth + 1), true},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_value(c.text);
    if (c.refused) {
      ASSERT_FALSE(parsed) << c.text.substr(0, 80);
      EXPECT_EQ(parsed.error(), "nesting deeper than 64 levels");
    } else {
      EXPECT_TRUE(parsed) << c.text.substr(0, 80) << ": " << parsed.error();
    }
  }
}

TEST(ValueReader, SyntaxErrorsKeepTheReadersOwnText) {
  const auto parsed = parse_value(std::string_view("{\"type\":"));
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
}

TEST(ValueReader, ADescriptionQuotingHalfACharacterIsValidUtf8) {
  const auto parsed = parse_value(std::string_view("{\"type\": \xEF"));
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(text::is_valid_utf8(parsed.error())) << parsed.error();
  EXPECT_NE(parsed.error().find("\xEF\xBF\xBD"), std::string::npos) << parsed.error();
}

TEST(ValueReader, AHostileRequestIsRefusedWithoutBuildingIt) {
  // The request a fuzzer found: 5,000 nested arrays in an ordinary request (10 KB).
  const std::string text = "{\"type\":\"status\",\"pad\":" + nested_arrays(5000) + "}";
  const auto parsed = parse_value(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), nesting_error_text());
}

}  // namespace
}  // namespace orvo::json
