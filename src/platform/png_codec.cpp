#include "platform/png_codec.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace orvo::platform::png {
namespace {

struct ContextFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using ContextHandle = std::unique_ptr<spng_ctx, ContextFree>;

struct BufferFree {
  void operator()(void* buffer) const { std::free(buffer); }
};

// Ancillary chunks (text, ICC profiles) are copied and some inflated while the header is read;
// bounding them stops a small file from asking for much more memory than its picture. libspng
// applies the same bound to a single chunk of image data, which for any picture within a decode
// budget of this size is far smaller.
constexpr std::size_t kChunkLimit = 64u << 20;

std::string describe(int error) {
  return spng_strerror(error);
}

// The decode format that yields the file's own layout with palettes and low depths expanded.
struct FormatChoice {
  int format = SPNG_FMT_PNG;
  int flags = 0;
  Layout layout;
};

FormatChoice choose_format(const spng_ihdr& ihdr, bool palette_has_alpha) {
  const int bytes = ihdr.bit_depth == 16 ? 2 : 1;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      return bytes == 2 ? FormatChoice{SPNG_FMT_PNG, 0, {1, 2}}
                        : FormatChoice{SPNG_FMT_G8, 0, {1, 1}};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return {SPNG_FMT_PNG, 0, {3, bytes}};
    case SPNG_COLOR_TYPE_INDEXED:
      return palette_has_alpha ? FormatChoice{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, {4, 1}}
                               : FormatChoice{SPNG_FMT_RGB8, 0, {3, 1}};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return {SPNG_FMT_PNG, 0, {2, bytes}};
    default:
      return {SPNG_FMT_PNG, 0, {4, bytes}};
  }
}

// Only a palette's transparency becomes an alpha channel; reading it walks the chunks before the
// image data, which may fail like any other chunk.
std::expected<bool, std::string> palette_has_alpha(spng_ctx* context, const spng_ihdr& ihdr) {
  if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) return false;
  spng_trns trns{};
  const int status = spng_get_trns(context, &trns);
  if (status == 0) return true;
  if (status == SPNG_ECHUNKAVAIL) return false;
  return std::unexpected(describe(status));
}

std::string over_budget(std::size_t needed, std::size_t limit) {
  return "the decoded image needs " + std::to_string(needed) + " bytes, more than the limit of " +
         std::to_string(limit);
}

template <int Channels, int Bytes>
void convert_rows(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out) {
  const auto sample = [](const std::uint8_t* at) -> std::uint8_t {
    if constexpr (Bytes == 1) {
      return *at;
    } else {
      std::uint16_t value;
      std::memcpy(&value, at, sizeof value);
      return static_cast<std::uint8_t>(value >> 8);
    }
  };
  for (std::size_t i = 0; i < pixels; ++i, in += Channels * Bytes, out += 4) {
    if constexpr (Channels <= 2) {
      out[0] = out[1] = out[2] = sample(in);
      out[3] = Channels == 2 ? sample(in + Bytes) : 255;
    } else {
      out[0] = sample(in);
      out[1] = sample(in + Bytes);
      out[2] = sample(in + 2 * Bytes);
      out[3] = Channels == 4 ? sample(in + 3 * Bytes) : 255;
    }
  }
}

template <int Channels>
void convert_rows(int bytes_per_sample, const std::uint8_t* in, std::size_t pixels,
                  std::uint8_t* out) {
  if (bytes_per_sample == 2) {
    convert_rows<Channels, 2>(in, pixels, out);
  } else {
    convert_rows<Channels, 1>(in, pixels, out);
  }
}

}  // namespace

struct PngDecoder::Context {
  ContextHandle handle;
};

PngDecoder::PngDecoder(std::unique_ptr<Context> context, PngHeader header, int format, int flags)
    : context_(std::move(context)), header_(header), format_(format), flags_(flags) {}
PngDecoder::PngDecoder(PngDecoder&&) noexcept = default;
PngDecoder& PngDecoder::operator=(PngDecoder&&) noexcept = default;
PngDecoder::~PngDecoder() = default;

std::expected<PngDecoder, std::string> PngDecoder::open(std::span<const std::uint8_t> file,
                                                        const DecodeLimits& limits) {
  if (file.empty()) return std::unexpected(std::string("the file is empty"));
  auto context = std::make_unique<Context>(ContextHandle(spng_ctx_new(0)));
  spng_ctx* ctx = context->handle.get();
  if (!ctx) return std::unexpected(std::string("no memory for a PNG decoder"));
  int status = spng_set_image_limits(ctx, limits.max_width, limits.max_height);
  if (status == 0) status = spng_set_chunk_limits(ctx, kChunkLimit, kChunkLimit);
  if (status == 0) status = spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr{};
  if (status == 0) status = spng_get_ihdr(ctx, &ihdr);
  if (status != 0) return std::unexpected(describe(status));

  const auto alpha = palette_has_alpha(ctx, ihdr);
  if (!alpha) return std::unexpected(alpha.error());
  const FormatChoice choice = choose_format(ihdr, *alpha);
  PngHeader header{ihdr.width, ihdr.height, choice.layout, 0};
  status = spng_decoded_image_size(ctx, choice.format, &header.decoded_bytes);
  if (status != 0) return std::unexpected(describe(status));
  if (limits.max_decoded_bytes && header.decoded_bytes > *limits.max_decoded_bytes) {
    return std::unexpected(over_budget(header.decoded_bytes, *limits.max_decoded_bytes));
  }
  return PngDecoder(std::move(context), header, choice.format, choice.flags);
}

std::expected<DecodedPicture, std::string> PngDecoder::decode() {
  DecodedPicture picture{header_.width, header_.height, header_.layout, {}};
  picture.samples.resize(header_.decoded_bytes);
  const int status = spng_decode_image(context_->handle.get(), picture.samples.data(),
                                       picture.samples.size(), format_, flags_);
  if (status != 0) return std::unexpected(describe(status));
  return picture;
}

std::expected<std::vector<std::uint8_t>, std::string> PngDecoder::decode_rgba8() {
  spng_ctx* ctx = context_->handle.get();
  std::size_t size = 0;
  int status = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  if (status != 0) return std::unexpected(describe(status));
  std::vector<std::uint8_t> rgba(size);
  // Only a palette's transparency becomes alpha, as in the file's own layout that `to_rgba8`
  // converts; the colour key of a grey or RGB file stays ignored.
  status = spng_decode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, flags_);
  if (status != 0) return std::unexpected(describe(status));
  return rgba;
}

std::vector<std::uint8_t> to_rgba8(const DecodedPicture& picture) {
  const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
  std::vector<std::uint8_t> rgba(pixels * 4);
  const std::uint8_t* in = picture.samples.data();
  const int bytes = picture.layout.bytes_per_sample;
  switch (picture.layout.channels) {
    case 1:
      convert_rows<1>(bytes, in, pixels, rgba.data());
      break;
    case 2:
      convert_rows<2>(bytes, in, pixels, rgba.data());
      break;
    case 3:
      convert_rows<3>(bytes, in, pixels, rgba.data());
      break;
    default:
      convert_rows<4>(bytes, in, pixels, rgba.data());
      break;
  }
  return rgba;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba8(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  const std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (rgba.size() != needed) {
    return std::unexpected("pixel buffer holds " + std::to_string(rgba.size()) + " bytes, " +
                           std::to_string(needed) + " needed");
  }
  ContextHandle context(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_ctx* ctx = context.get();
  if (!ctx) return std::unexpected(std::string("no memory for a PNG encoder"));
  spng_ihdr ihdr{width, height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  int status = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (status == 0) status = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (status == 0) status = spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  if (status == 0) status = spng_set_ihdr(ctx, &ihdr);
  if (status == 0) {
    status = spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  if (status != 0) return std::unexpected(describe(status));

  std::size_t length = 0;
  std::unique_ptr<void, BufferFree> buffer(spng_get_png_buffer(ctx, &length, &status));
  if (!buffer) return std::unexpected(describe(status));
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

}  // namespace orvo::platform::png
