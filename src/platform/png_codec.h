// PNG files read and written in memory (libspng). Reading is split in two steps so that a caller
// can refuse a picture on its header alone: `PngDecoder::open` reads the header and checks every
// limit that the header decides, and only `decode` makes a pixel buffer. Failures are readable
// descriptions for the caller to put into its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvo::platform::png {

// The largest side a PNG header may declare.
inline constexpr std::uint32_t kMaxSide = 0x7FFF'FFFF;

struct DecodeLimits {
  std::uint32_t max_width = kMaxSide;
  std::uint32_t max_height = kMaxSide;
  // The decoded pixel buffer in the file's own layout (after palette and low-bit expansion).
  // Without one, `open` judges no buffer size at all, for a caller that bounds the picture by
  // its header itself before it decodes.
  std::optional<std::size_t> max_decoded_bytes;
};

// The file's own layout once palettes and sample depths below 8 bits are expanded: 1 (grey),
// 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels of 1 or 2 bytes, 2-byte samples in host order.
struct Layout {
  int channels = 0;
  int bytes_per_sample = 0;
};

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Layout layout;
  std::size_t decoded_bytes = 0;
};

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Layout layout;
  std::vector<std::uint8_t> samples;  // rows top to bottom, no gaps
};

class PngDecoder {
 public:
  // Reads the signature and the header (and, for a palette, whether it has transparency). Fails
  // when the file is no PNG or breaks one of the limits; no pixel data has been read by then.
  // The decoder reads from `file` without copying it, so the file must outlive the decoder.
  static std::expected<PngDecoder, std::string> open(std::span<const std::uint8_t> file,
                                                     const DecodeLimits& limits);

  PngDecoder(PngDecoder&&) noexcept;
  PngDecoder& operator=(PngDecoder&&) noexcept;
  ~PngDecoder();

  const PngHeader& header() const { return header_; }

  // Decodes the whole image once; a broken or truncated image stream is a failure.
  std::expected<DecodedPicture, std::string> decode();

  // Decodes the whole image once straight into 8-bit RGBA, converted as `to_rgba8` does, so that
  // no buffer in the file's own layout (up to twice as large, for 16-bit samples) is ever made.
  // `width` × `height` × 4 bytes, rows top to bottom.
  std::expected<std::vector<std::uint8_t>, std::string> decode_rgba8();

 private:
  struct Context;
  PngDecoder(std::unique_ptr<Context> context, PngHeader header, int format, int flags);

  std::unique_ptr<Context> context_;
  PngHeader header_;
  int format_ = 0;
  int flags_ = 0;
};

// Grey is copied into red, green and blue, a missing alpha is fully opaque, and 16-bit samples
// keep their high byte.
std::vector<std::uint8_t> to_rgba8(const DecodedPicture& picture);

// A non-interlaced 8-bit RGBA file with fast compression and a filter chosen per row.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace orvo::platform::png
