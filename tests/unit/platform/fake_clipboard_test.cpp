// The in-process clipboard that tests of the code above the clipboard stand on.
#include "platform/fake_clipboard.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::platform::clipboard {
namespace {

TEST(FakeClipboardTest, HoldsTheLastWrite) {
  FakeClipboard clipboard;
  ASSERT_TRUE(clipboard.write_text("erst"));
  EXPECT_EQ(clipboard.read_text().value_or(""), "erst");
  ASSERT_TRUE(clipboard.write_picture(Bytes{0x89, 'P'}));
  EXPECT_EQ(clipboard.read_picture().value_or(Bytes{}), (Bytes{0x89, 'P'}));
  const auto text = clipboard.read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ReadError::Kind::no_content);
  EXPECT_EQ(clipboard.writes_attempted(), 2);
  EXPECT_EQ(clipboard.reads_attempted(), 3);
}

TEST(FakeClipboardTest, AWithdrawnSecretLeavesTheClipboardEmptyAndOtherTextsStay) {
  FakeClipboard clipboard;
  ASSERT_TRUE(clipboard.write_secret_text("geheim"));
  EXPECT_EQ(clipboard.read_text().value_or(""), "geheim");
  clipboard.withdraw_secret();
  EXPECT_EQ(clipboard.read_text().error().kind, ReadError::Kind::no_content);

  ASSERT_TRUE(clipboard.write_secret_text("geheim"));
  clipboard.set_content(std::string("von anderswo"));
  clipboard.withdraw_secret();
  EXPECT_EQ(clipboard.read_text().value_or(""), "von anderswo");
  ASSERT_TRUE(clipboard.write_text("offen"));
  clipboard.withdraw_secret();
  EXPECT_EQ(clipboard.read_text().value_or(""), "offen");
}

TEST(FakeClipboardTest, OtherFormatsAndAnEmptyClipboardHaveNoContent) {
  FakeClipboard clipboard;
  EXPECT_EQ(clipboard.read_text().error().kind, ReadError::Kind::no_content);
  clipboard.set_content(FakeClipboard::OtherFormats{});
  EXPECT_EQ(clipboard.read_text().error().kind, ReadError::Kind::no_content);
  EXPECT_EQ(clipboard.read_picture().error().kind, ReadError::Kind::no_content);
}

TEST(FakeClipboardTest, ABusyClipboardFailsReadsWhateverItHolds) {
  FakeClipboard clipboard;
  clipboard.set_content(std::string("da"));
  clipboard.set_busy(true);
  EXPECT_EQ(clipboard.read_text().error().kind, ReadError::Kind::busy);
  EXPECT_EQ(clipboard.read_picture().error().kind, ReadError::Kind::busy);
  clipboard.set_busy(false);
  EXPECT_EQ(clipboard.read_text().value_or(""), "da");
}

TEST(FakeClipboardTest, AFailingWriteKeepsTheContent) {
  FakeClipboard clipboard;
  clipboard.set_content(std::string("alt"));
  clipboard.set_write_failure("access denied");
  const auto written = clipboard.write_text("neu");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "access denied");
  EXPECT_FALSE(clipboard.write_picture(Bytes{1}));
  EXPECT_EQ(std::get<std::string>(clipboard.content()), "alt");
  clipboard.set_write_failure(std::nullopt);
  EXPECT_TRUE(clipboard.write_text("neu"));
  EXPECT_EQ(std::get<std::string>(clipboard.content()), "neu");
}

}  // namespace
}  // namespace orvo::platform::clipboard
