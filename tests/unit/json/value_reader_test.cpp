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

// The library takes a NUL byte for the end of the input: what follows one would be ignored and a
// text that is no JSON document read as one. Inside a string a raw NUL is a control character,
// refused by the library itself; written as \u0000 it is a character of the string.
TEST(ValueReader, ANulByteOutsideAStringMakesTheTextInvalid) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"{\"resumeSharing\":true,\"fps\":45}\0garbage"s,
       "parse error at byte 32: NUL byte outside a string"},
      {"{\"type\":\"status\"}\0"s, "parse error at byte 18: NUL byte outside a string"},
      {"\0{}"s, "parse error at byte 1: NUL byte outside a string"},
      {"{\"fps\":4\0"
       "5}"s,
       "parse error at byte 9: NUL byte outside a string"},
      {"[tr\0ue]"s, "parse error at byte 4: NUL byte outside a string"},
      {"{\"a\":1} \0 "s, "parse error at byte 9: NUL byte outside a string"},
      {"{\"a\":\"\\u0000\"}"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto parsed = parse_value(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ((*parsed)["a"], std::string("\0", 1));
    } else {
      ASSERT_FALSE(parsed) << parsed->dump();
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Raw in a string it is refused with the library's own words.
  const auto in_string = parse_value("{\"a\":\"x\0y\"}"s);
  ASSERT_FALSE(in_string);
  EXPECT_NE(in_string.error().find("control character U+0000"), std::string::npos)
      << in_string.error();
  // Brackets after a NUL in a string are still counted as text.
  EXPECT_FALSE(nests_deeper_than("[\"\0[[[[\"]"s, 2));
}

}  // namespace
}  // namespace orvo::json
