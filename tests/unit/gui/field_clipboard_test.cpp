// What the window's text fields get for a paste: the clipboard's text cut to what the field can
// still take, counted in characters as ImGui counts them, and wiped once the frame is done.
#include "app/field_clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fake_clipboard.h"

namespace orvo::ui {
namespace {

struct PrefixCase {
  std::string text;
  std::size_t characters;
  std::size_t bytes;
};

TEST(LeadingCharacters, CountsCharactersNotBytesAndStopsAtANul) {
  const PrefixCase cases[] = {
      {"abc", 2, 2},
      {"abc", 5, 3},
      {"租约abc", 2, 6},
      {"租约abc", 3, 7},
      {"\xF0\x9F\x98\x80x", 1, 4},       // one character outside the 16-bit range
      {"\xFFxy", 2, 2},                  // a byte that starts nothing counts as one
      {std::string("ab\0cd", 5), 4, 2},  // ImGui reads a paste up to its first NUL
      {"abc", 0, 0},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(leading_characters_bytes(c.text, c.characters), c.bytes)
        << c.text << " / " << c.characters;
  }
}

TEST(FieldClipboard, APasteIsCutToWhatTheFieldCanStillTakeAndWipedAfterTheFrame) {
  platform::clipboard::FakeClipboard clipboard;
  FieldClipboard fields(&clipboard);
  constexpr std::size_t kMost = FieldClipboard::kMaxFieldCharacters;

  clipboard.set_content(std::string(300000, 'a'));
  const char* pasted = fields.paste(0);
  ASSERT_NE(pasted, nullptr);
  EXPECT_EQ(std::strlen(pasted), kMost);

  std::string wide;
  for (int i = 0; i < 70000; ++i)
    wide += "租";
  clipboard.set_content(wide);
  pasted = fields.paste(kMost - 10);
  EXPECT_EQ(std::string(pasted), wide.substr(0, 30)) << "ten characters of room";
  EXPECT_EQ(std::strlen(fields.paste(kMost)), 0u) << "a full field takes nothing";
  EXPECT_EQ(std::strlen(fields.paste(kMost + 5)), 0u);

  clipboard.set_content(std::string("lease-secret"));
  pasted = fields.paste(0);
  EXPECT_STREQ(pasted, "lease-secret");
  fields.forget_paste();
  EXPECT_EQ(std::memchr(pasted, 'l', 12), nullptr) << "wiped";

  fields.detach();
  EXPECT_EQ(fields.paste(0), nullptr) << "no clipboard, nothing to paste";
  clipboard.set_content(platform::clipboard::FakeClipboard::Empty{});
  FieldClipboard again(&clipboard);
  EXPECT_EQ(again.paste(0), nullptr) << "an empty clipboard gives nothing";
}

}  // namespace
}  // namespace orvo::ui
