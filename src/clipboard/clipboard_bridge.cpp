#include "clipboard/clipboard_bridge.h"

#include <optional>
#include <utility>

#include "clipboard/payload_rules.h"
#include "platform/png_codec.h"

namespace orvo::clipboard {
namespace {

namespace png = platform::png;
using platform::clipboard::Clipboard;

constexpr png::DecodeLimits kUploadLimits{kClipboardPngMaxSide, kClipboardPngMaxSide,
                                          kClipboardPngDecodeBudget};
// A desktop picture is bounded by its pixel count alone, read from the header before anything is
// decoded; the decoder is given no limits of its own so that every picture within that count is
// read, whatever its sides and sample depth.
constexpr png::DecodeLimits kDesktopPictureLimits{};
// Desktop pictures are decoded straight to RGBA, so the pixel cap also keeps their one buffer
// within the upload's decode budget.
static_assert(kClipboardMaxPixels * 4 == kClipboardPngDecodeBudget);

constexpr char kNothingToRead[] = "Windows 剪贴板中没有可读取的文字或图片";
constexpr char kTooManyPixels[] = "剪贴板图片像素数超过 1600 万";

struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

bool above_pixel_cap(const png::PngHeader& header) {
  return std::uint64_t{header.width} * header.height > kClipboardMaxPixels;
}

// The decoded samples are released before the caller goes on to encode, so at most the file's
// own layout and its RGBA copy are held at once.
std::expected<RgbaPicture, std::string> decode_to_rgba(png::PngDecoder& decoder) {
  auto decoded = decoder.decode();
  if (!decoded) return failure(std::move(decoded.error()));
  return RgbaPicture{decoded->width, decoded->height, png::to_rgba8(*decoded)};
}

std::expected<void, std::string> write_text(Clipboard& clipboard, std::vector<std::uint8_t> bytes) {
  auto written = clipboard.write_text(std::string(bytes.begin(), bytes.end()));
  if (!written) return failure("写入 Windows 剪贴板失败：" + written.error());
  return {};
}

std::expected<void, std::string> write_picture(Clipboard& clipboard,
                                               std::vector<std::uint8_t> file) {
  auto decoder = png::PngDecoder::open(file, kUploadLimits);
  if (!decoder) return failure("解析剪贴板 PNG 失败：" + decoder.error());
  // The header already tells the pixel count, so a small file that inflates to an oversized
  // picture is refused before it costs its decoded size.
  if (above_pixel_cap(decoder->header())) return failure(kTooManyPixels);
  auto picture = decode_to_rgba(*decoder);
  if (!picture) return failure("解析剪贴板 PNG 失败：" + picture.error());
  file = {};

  // The desktop gets a plain 8-bit RGBA file whatever layout and chunks the upload had.
  auto clean = png::encode_rgba8(picture->width, picture->height, picture->rgba);
  if (!clean) return clipboard_image_write_error(failure(std::move(clean.error())));
  picture->rgba = {};
  return clipboard_image_write_error(clipboard.write_picture(std::move(*clean)));
}

// The tests a picture read from the desktop must pass before it is encoded, in their order.
std::optional<std::string> picture_size_error(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return "剪贴板图片尺寸无效";
  std::uint64_t pixels = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels)) {
    return "剪贴板图片尺寸过大";
  }
  if (pixels > kClipboardMaxPixels) return kTooManyPixels;
  return std::nullopt;
}

// A desktop picture that cannot be read or decoded counts as no readable picture at all. The
// upload's limits on sides and decoded size do not apply here: a picture another program copied
// is refused only by the size tests, with their own texts. Those run on the header, so a small
// file declaring a huge picture is refused without being decoded.
std::expected<RgbaPicture, std::string> read_desktop_picture(Clipboard& clipboard) {
  auto file = clipboard.read_picture();
  if (!file) return failure(kNothingToRead);
  auto decoder = png::PngDecoder::open(*file, kDesktopPictureLimits);
  if (!decoder) return failure(kNothingToRead);
  const std::uint32_t width = decoder->header().width;
  const std::uint32_t height = decoder->header().height;
  if (auto error = picture_size_error(width, height)) return failure(*error);
  auto rgba = decoder->decode_rgba8();
  if (!rgba) return failure(kNothingToRead);
  if (rgba->size() != std::uint64_t{width} * height * 4) return failure("剪贴板图片像素数据无效");
  return RgbaPicture{width, height, std::move(*rgba)};
}

// An unreadable or empty text is not an answer: the picture is tried next.
std::optional<std::string> read_nonempty_text(Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::expected<void, std::string> write_clipboard(Clipboard& clipboard, std::string media_type,
                                                 std::vector<std::uint8_t> bytes) {
  if (auto valid = validate_clipboard_payload(media_type, bytes); !valid) {
    return failure(std::move(valid.error()));
  }
  if (media_type == "text/plain") return write_text(clipboard, std::move(bytes));
  return write_picture(clipboard, std::move(bytes));
}

std::expected<ClipboardContent, std::string> read_clipboard(Clipboard& clipboard) {
  if (auto text = read_nonempty_text(clipboard)) {
    std::vector<std::uint8_t> bytes(text->begin(), text->end());
    if (auto valid = validate_clipboard_payload("text/plain", bytes); !valid) {
      return failure(std::move(valid.error()));
    }
    return ClipboardContent{"text/plain", std::move(bytes)};
  }

  auto picture = read_desktop_picture(clipboard);
  if (!picture) return failure(std::move(picture.error()));
  auto file = png::encode_rgba8(picture->width, picture->height, picture->rgba);
  if (!file) return failure("编码剪贴板 PNG 失败：" + file.error());
  picture->rgba = {};
  if (auto valid = validate_clipboard_payload("image/png", *file); !valid) {
    return failure(std::move(valid.error()));
  }
  return ClipboardContent{"image/png", std::move(*file)};
}

}  // namespace orvo::clipboard
