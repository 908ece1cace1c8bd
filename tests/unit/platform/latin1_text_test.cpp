// The X selection's STRING target holds Latin-1: its conversions to and from our UTF-8 text.
#include <gtest/gtest.h>

#include <string>

#include "platform/x11_clipboard.h"

namespace orvo::platform::clipboard {
namespace {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Latin1Text, EveryByteBecomesItsCodePoint) {
  EXPECT_EQ(latin1_to_utf8(bytes_of("caf\xE9 \xFF\x80 A")), "caf\xC3\xA9 \xC3\xBF\xC2\x80 A");
  EXPECT_EQ(latin1_to_utf8(bytes_of(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(latin1_to_utf8({}), "");
}

TEST(Latin1Text, CharactersBeyondLatin1AndBrokenBytesBecomeOneQuestionMarkEach) {
  struct Case {
    std::string utf8;
    std::string latin1;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xC2\x80\xC3\xBF", "\x80\xFF"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "??"},  // two characters of three bytes
      {"a\xF0\x9F\x98\x80z", "a?z"},       // one of four bytes
      {"\xC3", "?"},                       // cut short
      {"\xC3z", "?z"},
      {"\x80\x80\x80x", "?x"},  // stray continuation bytes
      {"\xC0\x80", "?"},        // an overlong NUL
      {"\xFF", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(text_of(utf8_to_latin1(bytes_of(c.utf8))), c.latin1);
  }
}

TEST(Latin1Text, SurvivesTheRoundTripThroughUtf8) {
  Bytes every_byte;
  for (int byte = 0; byte < 256; ++byte)
    every_byte.push_back(static_cast<std::uint8_t>(byte));
  EXPECT_EQ(utf8_to_latin1(bytes_of(latin1_to_utf8(every_byte))), every_byte);
}

}  // namespace
}  // namespace orvo::platform::clipboard
