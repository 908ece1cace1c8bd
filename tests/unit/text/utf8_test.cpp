// Repairing library and system descriptions into valid UTF-8: one U+FFFD for each maximal
// subpart of an ill-formed sequence, as the Unicode Standard (U+FFFD substitution of maximal
// subparts) and the WHATWG decoder do it.
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToValidUtf8, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "abc", "abc"},
      {"well formed, every length", "a\xC3\xA9\xE6\x9B\xB4\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE6\x9B\xB4\xF0\x9F\x98\x80"},
      {"U+FFFD itself stays", R, R},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"NUL and controls stay", std::string("a\0\x7F", 3), std::string("a\0\x7F", 3)},
      // Truncated sequences: one U+FFFD for what was there, the next byte kept.
      {"lone 0xEF at the end", " \xEF", " " + R},
      {"two of three bytes at the end", "x\xE6\x9B", "x" + R},
      {"three of four bytes at the end", "\xF0\x9F\x98", R},
      {"truncated before ASCII",
       "\xE6\x9B"
       "a",
       R + "a"},
      {"truncated before a new lead", "\xE6\xE6\x9B\xB4", R + "\xE6\x9B\xB4"},
      {"two bytes of four, then two of three", "\xF0\x9F\xE6\x9B", R + R},
      // Stray continuation bytes: one each.
      {"one stray continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"three stray continuations", "\x80\xBF\x80", R + R + R},
      {"continuation after a whole character", "\xC3\xA9\xA9", "\xC3\xA9" + R},
      // Overlong forms: the lead byte cannot start a valid sequence with that second byte.
      {"C0 overlong", "\xC0\xAF", R + R},
      {"C1 overlong", "\xC1\xBF", R + R},
      {"E0 overlong", "\xE0\x80\xAF", R + R + R},
      {"F0 overlong", "\xF0\x80\x80\xAF", R + R + R + R},
      // Surrogates: ED followed by A0 to BF.
      {"high surrogate", "\xED\xA0\x80", R + R + R},
      {"low surrogate", "\xED\xBF\xBF", R + R + R},
      {"last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      // Above U+10FFFF and bytes that never occur.
      {"F4 90", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"FE and FF", "\xFE\xFF", R + R},
      // The example table of the Unicode Standard (Table 3-8).
      {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repaired = to_valid_utf8(c.in);
    EXPECT_EQ(repaired, c.out);
    EXPECT_TRUE(is_valid_utf8(repaired));
    EXPECT_EQ(to_valid_utf8(repaired), repaired) << "repairing twice changes nothing";
  }
}

TEST(ToValidUtf8, EveryByteAfterAValidPrefixGivesValidText) {
  // Every single byte and every pair after a prefix: the result is always valid UTF-8 and
  // keeps the prefix.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in =
          std::string("\xE6\x9B\xB4") + static_cast<char>(a) + static_cast<char>(b);
      const std::string out = to_valid_utf8(in);
      ASSERT_TRUE(is_valid_utf8(out)) << a << " " << b;
      ASSERT_TRUE(out.starts_with("\xE6\x9B\xB4"));
      if (is_valid_utf8(in)) {
        ASSERT_EQ(out, in);
      }
    }
  }
}

}  // namespace
}  // namespace orvo::text
