// Frames and pictures for capture tests: a deliverable frame over pixels the test chooses, and a
// JPEG decoder that reports what the encoder wrote.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/gpu.h"

namespace orvo::testing {

using Bgra = std::array<std::uint8_t, 4>;

// A frame of one colour; rows can be padded, and the read-back can be made to fail.
class TestFrame final : public platform::capture::Frame {
 public:
  TestFrame(platform::gpu::Device& device, std::uint32_t width, std::uint32_t height, Bgra colour,
            std::uint32_t row_padding = 0);

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  platform::gpu::PixelFormat format() const override { return platform::gpu::PixelFormat::bgra8; }
  const std::shared_ptr<platform::gpu::Texture2D>& texture() override;
  platform::gpu::Device& device() override { return device_; }
  platform::gpu::DeviceContext& immediate_context() override { return device_.immediate_context(); }
  std::expected<std::unique_ptr<platform::capture::ReadBack>, std::string> read_back() override;

  void set_pixel(std::uint32_t x, std::uint32_t y, Bgra colour);
  // The frame's own memory, as its read-back hands it out.
  const std::uint8_t* memory() const { return pixels_->data(); }

  std::optional<std::string> readback_error;
  // The read-back lends its memory as stable (ReadBack::stable_memory), as X capture does.
  bool lends_memory = false;
  int texture_uses = 0;
  int readbacks = 0;

 private:
  platform::gpu::Device& device_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t pitch_;
  std::shared_ptr<std::vector<std::uint8_t>> pixels_;
  std::shared_ptr<platform::gpu::Texture2D> texture_;
};

// Packed BGRA pixels of one colour.
std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height, Bgra colour);

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // "420", "444", ... as the picture's header declares it.
  std::string subsampling;
  std::vector<std::uint8_t> rgb;  // packed R, G, B

  std::array<int, 3> rgb_at(std::uint32_t x, std::uint32_t y) const;
};

std::expected<DecodedJpeg, std::string> decode_jpeg(std::span<const std::uint8_t> picture);

}  // namespace orvo::testing
