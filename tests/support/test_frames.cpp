#include "support/test_frames.h"

#include <turbojpeg.h>

#include <cstring>

namespace orvo::testing {
namespace gpu = platform::gpu;

namespace {

class BorrowedReadBack final : public platform::capture::ReadBack {
 public:
  BorrowedReadBack(const std::uint8_t* data, std::uint32_t pitch,
                   std::shared_ptr<const void> lent = nullptr)
      : data_(data), pitch_(pitch), lent_(std::move(lent)) {}
  const std::uint8_t* data() const override { return data_; }
  std::uint32_t row_pitch() const override { return pitch_; }
  std::shared_ptr<const void> stable_memory() const override { return lent_; }

 private:
  const std::uint8_t* data_;
  std::uint32_t pitch_;
  std::shared_ptr<const void> lent_;
};

}  // namespace

TestFrame::TestFrame(gpu::Device& device, std::uint32_t width, std::uint32_t height, Bgra colour,
                     std::uint32_t row_padding)
    : device_(device),
      width_(width),
      height_(height),
      pitch_(width * 4 + row_padding),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(pitch_) * height,
                                                          0xEE)) {
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      set_pixel(x, y, colour);
  }
  if (width > 0 && height > 0) {
    gpu::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = gpu::PixelFormat::bgra8;
    texture_ = gpu::Texture2D::wrap(desc, pixels_->data(), pitch_, pixels_);
  }
}

void TestFrame::set_pixel(std::uint32_t x, std::uint32_t y, Bgra colour) {
  std::memcpy(pixels_->data() + static_cast<std::size_t>(y) * pitch_ + x * 4, colour.data(), 4);
}

const std::shared_ptr<gpu::Texture2D>& TestFrame::texture() {
  ++texture_uses;
  return texture_;
}

std::expected<std::unique_ptr<platform::capture::ReadBack>, std::string> TestFrame::read_back() {
  ++readbacks;
  if (readback_error) return std::unexpected(*readback_error);
  return std::make_unique<BorrowedReadBack>(pixels_->data(), pitch_,
                                            lends_memory ? pixels_ : nullptr);
}

std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height, Bgra colour) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4)
    std::memcpy(&pixels[i], colour.data(), 4);
  return pixels;
}

std::array<int, 3> DecodedJpeg::rgb_at(std::uint32_t x, std::uint32_t y) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

std::expected<DecodedJpeg, std::string> decode_jpeg(std::span<const std::uint8_t> picture) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  DecodedJpeg decoded;
  std::string error;
  if (tjDecompressHeader3(handle, picture.data(), static_cast<unsigned long>(picture.size()),
                          &width, &height, &subsampling, &colourspace) != 0) {
    error = tjGetErrorStr2(handle);
  } else {
    static const char* const kNames[] = {"444", "422", "420", "gray", "440", "411"};
    decoded.width = static_cast<std::uint32_t>(width);
    decoded.height = static_cast<std::uint32_t>(height);
    decoded.subsampling = subsampling >= 0 && subsampling < 6 ? kNames[subsampling] : "?";
    decoded.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle, picture.data(), static_cast<unsigned long>(picture.size()),
                      decoded.rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
      error = tjGetErrorStr2(handle);
    }
  }
  tjDestroy(handle);
  if (!error.empty()) return std::unexpected(error);
  return decoded;
}

}  // namespace orvo::testing
