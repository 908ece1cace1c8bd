// A secret text leaves nothing of itself in the memory it lets go of or no longer uses: a short
// text's inline buffer after a move or a growth, the characters past a shorter text that
// replaced it, and the plain text it is built or assigned from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secure_wipe.h"

namespace orvo::platform {
namespace {

constexpr std::string_view kShort = "Qz7xK2mPw9VtLr4";  // as long as a text kept inline can be
constexpr std::string_view kLong = "a longer text that no inline buffer holds";

bool all_zero(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return c == 0; });
}

// The text's whole buffer, past its end up to its capacity.
std::string_view buffer_of(const SecretString& text) {
  return {text.data(), text.capacity()};
}

// The object's own bytes, where a short text's inline buffer is.
std::string_view object_bytes_of(const SecretString& text) {
  return {reinterpret_cast<const char*>(&text), sizeof text};
}

// Whether any 4 consecutive characters of `secret` show in `bytes`: what a partial wipe (the
// first byte zeroed, a pointer written over the first eight) leaves is found too.
bool holds_a_piece_of(std::string_view bytes, std::string_view secret) {
  constexpr std::size_t kPiece = 4;
  for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
    if (bytes.find(secret.substr(at, kPiece)) != std::string_view::npos) return true;
  }
  return false;
}

TEST(SecretString, AShortTextMovedFromKeepsNoneOfItsCharacters) {
  SecretString from(kShort);
  const SecretString to(std::move(from));
  EXPECT_EQ(to.view(), kShort);
  EXPECT_TRUE(all_zero(buffer_of(from)));
  EXPECT_FALSE(holds_a_piece_of(object_bytes_of(from), kShort));

  SecretString assigned_from(kShort);
  SecretString assigned;
  assigned = std::move(assigned_from);
  EXPECT_EQ(assigned.view(), kShort);
  EXPECT_TRUE(all_zero(buffer_of(assigned_from)));
  EXPECT_FALSE(holds_a_piece_of(object_bytes_of(assigned_from), kShort));
}

TEST(SecretString, ThePlainTextItIsMadeOrAssignedFromIsWiped) {
  std::string made_from(kShort);
  const SecretString made(std::move(made_from));
  EXPECT_EQ(made.view(), kShort);
  EXPECT_TRUE(all_zero({made_from.data(), made_from.capacity()}));

  std::string assigned_from(kLong);
  SecretString assigned("earlier");
  assigned = std::move(assigned_from);
  EXPECT_EQ(assigned.view(), kLong);
  EXPECT_TRUE(all_zero({assigned_from.data(), assigned_from.capacity()}));
}

// A shorter text written over a longer one in the same buffer would leave the longer one's tail
// past its end; a longer one that moves the text to the heap would leave the inline buffer.
TEST(SecretString, ATextThatTakesAnotherValueKeepsNothingOfTheOldOne) {
  struct Case {
    const char* name;
    std::string_view before;
    std::function<void(SecretString&)> replace;
    std::string_view after;
  };
  const Case cases[] = {
      {"a shorter view over a long text", kLong, [](SecretString& s) { s = "xy"; }, "xy"},
      {"a shorter view over a short text", kShort, [](SecretString& s) { s = "xy"; }, "xy"},
      {"a shorter copy", kLong, [](SecretString& s) { s = SecretString("xy"); }, "xy"},
      {"a shorter plain text", kLong, [](SecretString& s) { s = std::string("xy"); }, "xy"},
      {"a long view over a short text", kShort, [](SecretString& s) { s = kLong; }, kLong},
      {"a long copy over a short text", kShort, [](SecretString& s) { s = SecretString(kLong); },
       kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretString text(c.before);
    c.replace(text);
    EXPECT_EQ(text.view(), c.after);
    EXPECT_FALSE(holds_a_piece_of(buffer_of(text).substr(c.after.size()), c.before));
    EXPECT_FALSE(holds_a_piece_of(object_bytes_of(text), c.before));
  }
}

// Growing past the inline buffer moves the text to the heap; the inline buffer keeps nothing.
TEST(SecretString, GrowingAShortTextLeavesNothingInItsInlineBuffer) {
  struct Case {
    const char* name;
    std::function<void(SecretString&)> grow;
    std::string expected;
  };
  const Case cases[] = {
      {"append", [](SecretString& s) { s.append(kLong); },
       std::string(kShort) + std::string(kLong)},
      {"push_back", [](SecretString& s) { s.push_back('!'); }, std::string(kShort) + "!"},
      {"reserve", [](SecretString& s) { s.reserve(100); }, std::string(kShort)},
      {"resize", [](SecretString& s) { s.resize(17); }, std::string(kShort) + std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretString text(kShort);
    c.grow(text);
    EXPECT_EQ(text.view(), c.expected);
    EXPECT_GT(text.capacity(), kShort.size());
    EXPECT_FALSE(holds_a_piece_of(object_bytes_of(text), kShort));
  }
}

TEST(SecretString, CopiesAndAssignmentsGiveTheTextItself) {
  SecretString text(kShort);
  const SecretString copy = text;
  EXPECT_EQ(copy.view(), kShort);
  text = kLong;
  EXPECT_EQ(text.view(), kLong);
  text = text.view().substr(2, 6);  // a part of itself
  EXPECT_EQ(text.view(), "longer");
  text = copy;
  EXPECT_EQ(text.view(), kShort);
  EXPECT_TRUE(text == kShort);
  EXPECT_EQ(std::strlen(text.c_str()), kShort.size());
  text.wipe();
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(all_zero(buffer_of(text)));
}

}  // namespace
}  // namespace orvo::platform
