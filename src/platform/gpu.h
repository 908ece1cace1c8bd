// The graphics device as the capture pipeline sees it: textures, an immediate context that
// copies and maps them, and the video processor that converts BGRA frames to NV12 with scaling.
//
// This machine has no GPU, so the device is a CPU stand-in with the same call sequence, object
// lifetimes and failure points as a Direct3D 11 device: every call that can fail returns an
// ErrorCode, and calls that hand out an object may also "succeed" with no object. A FaultPlan
// makes chosen calls fail, so the host's handling of each failure point can be exercised.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/error_code.h"

namespace orvo::platform::gpu {

template <class T>
using Result = std::expected<T, ErrorCode>;

enum class PixelFormat : std::uint32_t { bgra8 = 87, nv12 = 103 };

enum class Usage : std::uint32_t { default_usage = 0, staging = 3 };

inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kBindVideoEncoder = 0x400;
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;

inline constexpr std::uint32_t kFormatSupportInput = 0x1;
inline constexpr std::uint32_t kFormatSupportOutput = 0x2;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  PixelFormat format = PixelFormat::bgra8;
  std::uint32_t sample_count = 1;
  std::uint32_t sample_quality = 0;
  Usage usage = Usage::default_usage;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
};

// A 2-D texture. NV12 textures hold the Y rows followed by height / 2 interleaved UV rows, all
// with the same row pitch.
class Texture2D {
 public:
  // A texture with zeroed storage of its own (rows padded to a 256-byte pitch, as drivers do).
  // Both factories give null for a desc that Device::create_texture2d refuses; wrap also for a
  // null `data` or a `row_pitch` shorter than a row.
  static std::shared_ptr<Texture2D> allocate(const TextureDesc& desc);
  // A texture over memory owned elsewhere; `keep_alive` holds that memory for the texture's life.
  static std::shared_ptr<Texture2D> wrap(const TextureDesc& desc, std::uint8_t* data,
                                         std::uint32_t row_pitch, std::shared_ptr<void> keep_alive);

  const TextureDesc& desc() const { return desc_; }
  std::uint32_t row_pitch() const { return row_pitch_; }
  // Rows of storage: height for BGRA, height + height / 2 for NV12.
  std::uint32_t storage_rows() const;

 private:
  friend class DeviceContext;
  friend class VideoContext;
  Texture2D(const TextureDesc& desc, std::uint8_t* data, std::uint32_t row_pitch,
            std::shared_ptr<void> keep_alive);

  TextureDesc desc_;
  std::uint8_t* data_;
  std::uint32_t row_pitch_;
  std::shared_ptr<void> keep_alive_;
  bool mapped_ = false;
};

// The calls of the device that a FaultPlan can make fail.
enum class Call {
  query_video_device,
  query_video_context,
  create_video_processor_enumerator,
  check_video_processor_format,
  create_video_processor,
  create_texture2d,
  create_output_view,
  create_input_view,
  video_processor_blt,
  map,
};

struct Fault {
  // What the fault does; a kind that does not apply to the call acts as `fail`.
  enum class Kind {
    fail,          // the call returns `code`
    no_object,     // the call succeeds without handing out an object
    format_flags,  // check_video_processor_format answers `flags`
  };
  Call call = Call::map;
  Kind kind = Kind::fail;
  ErrorCode code = error_codes::unspecified_failure;
  std::uint32_t flags = 0;
  // Narrows the fault to one pixel format (check_video_processor_format, and the texture's for
  // create_texture2d, create_output_view, create_input_view, map) or one texture usage (the same
  // four calls).
  std::optional<PixelFormat> format;
  std::optional<Usage> usage;
  // Matching calls that succeed before the fault fires; after that it fires on every matching
  // call when `repeat`, else once. Of several faults ready for a call, the first in the plan fires.
  std::uint32_t skip = 0;
  bool repeat = true;
};

struct FaultPlan {
  std::vector<Fault> faults;
};

// Shared by a device and everything made from it: decides which call fails.
class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan);
  std::optional<Fault> next(Call call, std::optional<PixelFormat> format = std::nullopt,
                            std::optional<Usage> usage = std::nullopt);

 private:
  std::mutex mutex_;
  FaultPlan plan_;
  std::vector<std::uint32_t> matches_;
};

struct MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

enum class MapType : std::uint32_t { read = 1, write = 2, read_write = 3 };

enum class FrameFormat : std::uint32_t { progressive = 0 };

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

enum class VideoUsage : std::uint32_t { playback_normal = 0 };

struct ContentDesc {
  FrameFormat input_frame_format = FrameFormat::progressive;
  Rational input_frame_rate{30, 1};
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  Rational output_frame_rate{30, 1};
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  VideoUsage usage = VideoUsage::playback_normal;
};

class VideoProcessorEnumerator {
 public:
  explicit VideoProcessorEnumerator(ContentDesc desc, std::shared_ptr<FaultInjector> faults);
  const ContentDesc& content() const { return desc_; }
  // The format support flags (kFormatSupportInput, kFormatSupportOutput) of a pixel format.
  Result<std::uint32_t> check_video_processor_format(PixelFormat format);

 private:
  ContentDesc desc_;
  std::shared_ptr<FaultInjector> faults_;
};

class VideoProcessor {
 public:
  explicit VideoProcessor(ContentDesc desc) : desc_(desc) {}
  const ContentDesc& content() const { return desc_; }
  FrameFormat stream_frame_format = FrameFormat::progressive;

 private:
  ContentDesc desc_;
};

struct OutputViewDesc {
  std::uint32_t mip_slice = 0;  // dimension: 2-D texture
};

struct InputViewDesc {
  std::uint32_t fourcc = 0;
  std::uint32_t mip_slice = 0;
  std::uint32_t array_slice = 0;  // dimension: 2-D texture
};

class OutputView {
 public:
  explicit OutputView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  Texture2D& texture() const { return *texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

class InputView {
 public:
  explicit InputView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  Texture2D& texture() const { return *texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

struct StreamDesc {
  bool enable = true;
  std::uint32_t output_index = 0;
  std::uint32_t input_frame_or_field = 0;
  std::uint32_t past_frames = 0;
  std::uint32_t future_frames = 0;
  InputView* input_surface = nullptr;
};

class VideoDevice {
 public:
  explicit VideoDevice(std::shared_ptr<FaultInjector> faults) : faults_(std::move(faults)) {}

  Result<std::shared_ptr<VideoProcessorEnumerator>> create_video_processor_enumerator(
      const ContentDesc& desc);
  Result<std::shared_ptr<VideoProcessor>> create_video_processor(
      VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index);
  Result<std::shared_ptr<OutputView>> create_output_view(const std::shared_ptr<Texture2D>& texture,
                                                         VideoProcessorEnumerator& enumerator,
                                                         const OutputViewDesc& desc);
  Result<std::shared_ptr<InputView>> create_input_view(const std::shared_ptr<Texture2D>& texture,
                                                       VideoProcessorEnumerator& enumerator,
                                                       const InputViewDesc& desc);

 private:
  std::shared_ptr<FaultInjector> faults_;
};

class VideoContext {
 public:
  explicit VideoContext(std::shared_ptr<FaultInjector> faults) : faults_(std::move(faults)) {}

  void set_stream_frame_format(VideoProcessor& processor, std::uint32_t stream_index,
                               FrameFormat format);
  // Converts the first enabled stream's input to the output view's format and size: the whole
  // input scaled to the whole output, BT.709 limited range for NV12.
  Result<void> video_processor_blt(VideoProcessor& processor, OutputView& output,
                                   std::uint32_t output_frame, std::span<const StreamDesc> streams);

 private:
  std::shared_ptr<FaultInjector> faults_;
};

class DeviceContext {
 public:
  explicit DeviceContext(std::shared_ptr<FaultInjector> faults) : faults_(std::move(faults)) {}

  Result<std::shared_ptr<VideoContext>> query_video_context();
  void copy_resource(Texture2D& destination, const Texture2D& source);
  void flush() {}
  Result<MappedSubresource> map(Texture2D& texture, std::uint32_t subresource, MapType type,
                                std::uint32_t flags);
  void unmap(Texture2D& texture, std::uint32_t subresource);

 private:
  std::shared_ptr<FaultInjector> faults_;
};

class Device {
 public:
  explicit Device(FaultPlan plan = {});

  Result<std::shared_ptr<VideoDevice>> query_video_device();
  Result<std::shared_ptr<Texture2D>> create_texture2d(const TextureDesc& desc);
  DeviceContext& immediate_context() { return context_; }

 private:
  std::shared_ptr<FaultInjector> faults_;
  DeviceContext context_;
};

}  // namespace orvo::platform::gpu
