// A secret text leaves nothing of itself in the buffers it lets go of that are still readable:
// a short text's inline buffer after a move, and the text it is built or assigned from.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/secure_wipe.h"

namespace orvo::platform {
namespace {

constexpr const char* kShort = "Qz7xK2mPw9VtLr4";  // as long as a text kept inline can be

// Every byte of the text's buffer, its whole capacity, is zero.
bool all_zero(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

TEST(SecretString, AShortTextMovedFromKeepsNoneOfItsCharacters) {
  SecretString from(kShort);
  const SecretString to(std::move(from));
  EXPECT_EQ(to, kShort);
  EXPECT_TRUE(all_zero(from));

  SecretString assigned_from(kShort);
  SecretString assigned;
  assigned = std::move(assigned_from);
  EXPECT_EQ(assigned, kShort);
  EXPECT_TRUE(all_zero(assigned_from));
}

TEST(SecretString, ThePlainTextItIsMadeOrAssignedFromIsWiped) {
  std::string made_from(kShort);
  const SecretString made(std::move(made_from));
  EXPECT_EQ(made, kShort);
  EXPECT_TRUE(all_zero(made_from));

  std::string assigned_from(kShort);
  SecretString assigned("earlier");
  assigned = std::move(assigned_from);
  EXPECT_EQ(assigned, kShort);
  EXPECT_TRUE(all_zero(assigned_from));
}

TEST(SecretString, CopiesAndAssignmentsGiveTheTextItself) {
  SecretString text(kShort);
  const SecretString copy = text;
  EXPECT_EQ(copy, kShort);
  text = "a longer text that no inline buffer holds";
  EXPECT_EQ(text, "a longer text that no inline buffer holds");
  text = std::string_view(text).substr(2, 6);  // a part of itself
  EXPECT_EQ(text, "longer");
  text = copy;
  EXPECT_EQ(text, kShort);
  text.wipe();
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(all_zero(text));
}

}  // namespace
}  // namespace orvo::platform
