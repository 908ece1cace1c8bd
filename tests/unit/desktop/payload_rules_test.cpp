#include "clipboard/payload_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo::clipboard {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(ClipboardPayload, TypesSizesAndTextRules) {
  struct Case {
    const char* name;
    std::string type;
    std::vector<std::uint8_t> payload;
    std::string error;  // empty: passes
  };
  std::vector<std::uint8_t> text_limit(kClipboardTextLimit, 'a');
  std::vector<std::uint8_t> text_over(kClipboardTextLimit + 1, 0xFF);  // also invalid UTF-8
  std::vector<std::uint8_t> png_limit(kClipboardPngLimit, 0);
  std::vector<std::uint8_t> png_over(kClipboardPngLimit + 1, 0);
  const Case cases[] = {
      {"text at the limit", "text/plain", text_limit, ""},
      {"size first", "text/plain", text_over, "剪贴板文字不能超过 1 MiB"},
      {"empty text", "text/plain", {}, ""},
      {"Chinese text", "text/plain", bytes("剪贴板"), ""},
      {"invalid utf-8", "text/plain", bytes("ok\xC3("), "剪贴板文字不是有效 UTF-8"},
      {"surrogate", "text/plain", bytes("\xED\xA0\x80"), "剪贴板文字不是有效 UTF-8"},
      {"NUL at the end", "text/plain", {'a', 'b', 0}, "剪贴板文字不能包含空字符"},
      {"png at the limit", "image/png", png_limit, ""},
      {"png over", "image/png", png_over, "剪贴板 PNG 不能超过 4 MiB"},
      {"empty png", "image/png", {}, ""},
      {"parameters", "text/plain; charset=utf-8", bytes("x"),
       "剪贴板只支持 text/plain 或 image/png"},
      {"upper case", "TEXT/PLAIN", bytes("x"), "剪贴板只支持 text/plain 或 image/png"},
      {"other", "image/jpeg", {}, "剪贴板只支持 text/plain 或 image/png"},
  };
  for (const Case& c : cases) {
    const auto result = validate_clipboard_payload(c.type, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ClipboardPayload, PictureWriteFailuresNameTheCause) {
  EXPECT_TRUE(clipboard_image_write_error({}));
  const auto failed =
      clipboard_image_write_error(std::unexpected(std::string("selection owner gone")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "写入 Windows 剪贴板图片失败：selection owner gone");
}

}  // namespace
}  // namespace orvo::clipboard
