// The host clipboard as the clipboard routes use it: one write or one read per request, with
// the payload rules, the picture limits and every refusal worded for the viewer. Both block
// for as long as the clipboard and the PNG codec need; run them on a blocking thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace orvo::clipboard {

inline constexpr std::size_t kClipboardMaxPixels = 16'777'216;
inline constexpr std::uint32_t kClipboardPngMaxSide = 16'384;
inline constexpr std::size_t kClipboardPngDecodeBudget = 67'108'864;

struct ClipboardContent {
  std::string media_type;  // "text/plain" or "image/png"
  std::vector<std::uint8_t> bytes;
};

// `media_type` is "text/plain" or "image/png" (anything else is refused by the payload rules).
std::expected<void, std::string> write_clipboard(platform::clipboard::Clipboard& clipboard,
                                                 std::string media_type,
                                                 std::vector<std::uint8_t> bytes);

std::expected<ClipboardContent, std::string> read_clipboard(
    platform::clipboard::Clipboard& clipboard);

}  // namespace orvo::clipboard
