#include "clipboard/payload_rules.h"

#include <algorithm>

#include "text/utf8.h"

namespace orvo::clipboard {

std::expected<void, std::string> validate_clipboard_payload(std::string_view content_type,
                                                            std::span<const std::uint8_t> payload) {
  if (content_type == "image/png") {
    if (payload.size() > kClipboardPngLimit) {
      return std::unexpected(std::string("剪贴板 PNG 不能超过 4 MiB"));
    }
    return {};
  }
  if (content_type != "text/plain") {
    return std::unexpected(std::string("剪贴板只支持 text/plain 或 image/png"));
  }
  if (payload.size() > kClipboardTextLimit) {
    return std::unexpected(std::string("剪贴板文字不能超过 1 MiB"));
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("剪贴板文字不是有效 UTF-8"));
  if (std::ranges::find(payload, std::uint8_t{0}) != payload.end()) {
    return std::unexpected(std::string("剪贴板文字不能包含空字符"));
  }
  return {};
}

std::expected<void, std::string> clipboard_image_write_error(
    const std::expected<void, std::string>& written) {
  if (written) return {};
  return std::unexpected("写入 Windows 剪贴板图片失败：" + written.error());
}

}  // namespace orvo::clipboard
