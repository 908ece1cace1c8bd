// What may travel between a viewer and the host's clipboard, in either direction: plain text
// (valid UTF-8 without NUL, at most 1 MiB) or a PNG picture (at most 4 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvo::clipboard {

inline constexpr std::size_t kClipboardTextLimit = 1'048'576;
inline constexpr std::size_t kClipboardPngLimit = 4'194'304;

// The content type is compared exactly: "text/plain" or "image/png", nothing else.
std::expected<void, std::string> validate_clipboard_payload(std::string_view content_type,
                                                            std::span<const std::uint8_t> payload);

// The viewer's text for a failed picture write; success passes through.
std::expected<void, std::string> clipboard_image_write_error(
    const std::expected<void, std::string>& written);

}  // namespace orvo::clipboard
