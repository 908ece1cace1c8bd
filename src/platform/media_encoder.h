// Hardware video encoders as the host finds and drives them: graphics adapters, an enumeration
// of encoder transforms, and the asynchronous transform itself with its media types, codec
// properties, samples, buffers and event model (NeedInput, HaveOutput, DrainComplete).
//
// This machine has no hardware encoder. The stand-in (media_encoder_standin.h) presents a
// catalogue of adapters and transforms that is data: tests script it (none, NVIDIA-like,
// Intel-like, both, a failure at any configuration step, odd stream behaviour), and its
// encoding is done by libx265.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/apartment.h"
#include "platform/error_code.h"

namespace orvo::platform::media {

template <class T>
using Result = std::expected<T, ErrorCode>;

namespace codes {
inline constexpr ErrorCode no_events_available{0xC00D3E80};
inline constexpr ErrorCode transform_stream_change{0xC00D6D61};
inline constexpr ErrorCode transform_need_more_input{0xC00D6D72};
inline constexpr ErrorCode transform_type_not_set{0xC00D6D60};
inline constexpr ErrorCode attribute_not_found{0xC00D36E6};
inline constexpr ErrorCode not_accepting{0xC00D36B5};
inline constexpr ErrorCode invalid_media_type{0xC00D36B4};
inline constexpr ErrorCode no_more_types{0xC00D36B9};
inline constexpr ErrorCode invalid_request{0xC00D36B2};
inline constexpr ErrorCode shutdown{0xC00D3E85};
}  // namespace codes

// A 128-bit identifier, written 8-4-4-4-12 in upper-case hexadecimal without braces.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};
std::string guid_text(const Guid& guid);

// Codec properties set through the transform's codec interface.
namespace codec_properties {
inline constexpr Guid low_latency_mode{0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};
inline constexpr Guid common_real_time{0x143a0ff6, 0xa131, 0x43da, {0xb8, 0x1e, 0x98, 0xfb, 0xb8, 0xec, 0x37, 0x8e}};
inline constexpr Guid default_b_picture_count{0x8d390aac, 0xdc5c, 0x4200, {0xb5, 0x7f, 0x81, 0x4d, 0x04, 0xba, 0xba, 0xb2}};
inline constexpr Guid gop_size{0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
inline constexpr Guid force_key_frame{0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
}  // namespace codec_properties

// A property value: a boolean (true is written as all bits set) or an unsigned 32-bit number.
struct PropertyValue {
  enum class Type { boolean, uint32 } type = Type::uint32;
  std::uint32_t value = 0;
  static PropertyValue boolean(bool on) { return {Type::boolean, on ? 0xFFFFFFFFu : 0u}; }
  static PropertyValue uint32(std::uint32_t v) { return {Type::uint32, v}; }
};

// Attribute keys of transforms, activation objects, media types and samples.
enum class Attribute {
  friendly_name,          // string, on activation objects
  transform_async,        // uint32, 1 for an asynchronous transform
  transform_async_unlock, // uint32
  low_latency,            // uint32
  major_type,             // MediaGuid
  subtype,                // MediaGuid
  avg_bitrate,            // uint32
  frame_size,             // uint64: width << 32 | height
  frame_rate,             // uint64: numerator << 32 | denominator
  interlace_mode,         // uint32, 2 progressive
  mpeg2_profile,          // uint32, 1 HEVC Main
  max_keyframe_spacing,   // uint32
  decode_timestamp,       // uint64 (signed 100-ns time), on output samples
};

enum class MediaGuid { video, hevc, nv12, h264 };

inline constexpr std::uint32_t kInterlaceProgressive = 2;
inline constexpr std::uint32_t kProfileHevcMain = 1;
inline constexpr std::uint32_t kFourccNv12 = 0x3231564E;  // 'NV12'

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual Result<std::uint32_t> get_uint32(Attribute key) const = 0;
  virtual Result<std::uint64_t> get_uint64(Attribute key) const = 0;
  virtual Result<MediaGuid> get_guid(Attribute key) const = 0;
  virtual Result<void> set_uint32(Attribute key, std::uint32_t value) = 0;
  virtual Result<void> set_uint64(Attribute key, std::uint64_t value) = 0;
  virtual Result<void> set_guid(Attribute key, MediaGuid value) = 0;
};

class MediaType : public Attributes {};

// A buffer in system memory.
class Buffer2D;
class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  // The whole buffer (max length) for writing or reading; unlock() ends the access.
  virtual Result<std::span<std::uint8_t>> lock() = 0;
  virtual Result<void> unlock() = 0;
  virtual std::uint32_t current_length() const = 0;
  virtual Result<void> set_current_length(std::uint32_t length) = 0;
  // The two-dimensional view of the buffer; none when the buffer has no such view.
  virtual std::shared_ptr<Buffer2D> as_2d() = 0;
};

struct Locked2D {
  std::uint8_t* scanline0 = nullptr;
  std::int32_t pitch = 0;
};

class Buffer2D {
 public:
  virtual ~Buffer2D() = default;
  virtual Result<Locked2D> lock2d() = 0;
  virtual Result<void> unlock2d() = 0;
  virtual Result<std::uint32_t> contiguous_length() const = 0;
};

class Sample : public Attributes {
 public:
  virtual Result<void> add_buffer(std::shared_ptr<MediaBuffer> buffer) = 0;
  virtual Result<void> set_time(std::int64_t time_100ns) = 0;
  virtual Result<void> set_duration(std::int64_t duration_100ns) = 0;
  virtual Result<std::int64_t> time() const = 0;
  virtual Result<std::int64_t> duration() const = 0;
  virtual Result<std::shared_ptr<MediaBuffer>> contiguous_buffer() = 0;
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual Result<void> is_supported(const Guid& property) = 0;
  virtual Result<void> set_value(const Guid& property, const PropertyValue& value) = 0;
};

enum class EventType : std::uint32_t {
  need_input = 601,
  have_output = 602,
  drain_complete = 603,
  other = 0,
};

class MediaEvent {
 public:
  virtual ~MediaEvent() = default;
  // The event's status: 0 for success, else the failure code it carries.
  virtual Result<std::uint32_t> status() const = 0;
  virtual Result<EventType> type() const = 0;
};

class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // Without waiting: codes::no_events_available when the queue is empty.
  virtual Result<std::shared_ptr<MediaEvent>> get_event_no_wait() = 0;
};

enum class Message {
  notify_begin_streaming,
  notify_start_of_stream,
  notify_end_of_stream,
  command_drain,
  command_flush,
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // cbSize: bytes of an output sample, 0 when unknown
};
inline constexpr std::uint32_t kProvidesSamples = 0x100;

struct OutputDataBuffer {
  std::uint32_t stream_id = 0;
  std::shared_ptr<Sample> sample;  // given by the caller unless the transform provides samples
  std::uint32_t status = 0;
};
inline constexpr std::uint32_t kOutputFormatChange = 0x100;

class Transform {
 public:
  virtual ~Transform() = default;
  virtual Result<std::shared_ptr<Attributes>> attributes() = 0;
  // The codec interface; none when the transform does not expose one.
  virtual std::shared_ptr<CodecApi> codec_api() = 0;
  virtual Result<std::shared_ptr<MediaType>> output_available_type(std::uint32_t stream,
                                                                   std::uint32_t index) = 0;
  virtual Result<void> set_output_type(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                       std::uint32_t flags) = 0;
  virtual Result<void> set_input_type(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                      std::uint32_t flags) = 0;
  virtual Result<OutputStreamInfo> output_stream_info(std::uint32_t stream) = 0;
  // The event generator; may succeed with none.
  virtual Result<std::shared_ptr<EventGenerator>> event_generator() = 0;
  virtual Result<void> process_message(Message message) = 0;
  virtual Result<void> process_input(std::uint32_t stream, const std::shared_ptr<Sample>& sample,
                                     std::uint32_t flags) = 0;
  // One output sample; `buffer.status` may carry kOutputFormatChange, also on failure.
  virtual Result<void> process_output(std::uint32_t flags, OutputDataBuffer& buffer) = 0;
};

// An enumerated encoder, not yet activated.
class Activate {
 public:
  virtual ~Activate() = default;
  // The friendly name; none when the transform has no readable name.
  virtual Result<std::optional<std::string>> friendly_name() const = 0;
  virtual Result<void> set_uint32(Attribute key, std::uint32_t value) = 0;
  // The transform; may succeed with none.
  virtual Result<std::shared_ptr<Transform>> activate() = 0;
};

struct AdapterDesc {
  std::uint32_t vendor_id = 0;
  std::uint64_t luid = 0;
  std::string description;
};

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorIntel = 0x8086;

class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // The adapter at an index; none past the last one.
  virtual Result<std::optional<AdapterDesc>> adapter(std::uint32_t index) = 0;
};

// Everything the host asks of the media platform.
class EncoderSystem {
 public:
  virtual ~EncoderSystem() = default;

  // Thread set-up for encoder and probe threads: the multithreaded apartment, then the media
  // platform; each registration undoes its step when released.
  virtual Result<Registration> initialize_thread() = 0;
  virtual Result<Registration> startup() = 0;

  // Hardware video encoders, sorted and filtered by the system; not filtered by media type.
  virtual Result<std::vector<std::shared_ptr<Activate>>> enum_hardware_encoders() = 0;
  // The same, for the encoders of one adapter.
  virtual Result<std::vector<std::shared_ptr<Activate>>> enum_hardware_encoders_for_adapter(
      std::uint64_t adapter_luid) = 0;
  virtual Result<std::shared_ptr<AdapterFactory>> create_adapter_factory() = 0;

  virtual Result<std::shared_ptr<MediaType>> create_media_type() = 0;
  virtual Result<std::shared_ptr<Sample>> create_sample() = 0;
  virtual Result<std::shared_ptr<MediaBuffer>> create_memory_buffer(std::uint32_t size) = 0;
  virtual Result<std::shared_ptr<MediaBuffer>> create_2d_media_buffer(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::uint32_t fourcc,
                                                                      bool bottom_up) = 0;
};

// The system's encoder platform: the stand-in with the catalogue that the environment
// variable HOST_STANDIN_HEVC_ENCODERS names ("nvidia", the default, "intel", "both", "none").
std::shared_ptr<EncoderSystem> system_encoder_system();

}  // namespace orvo::platform::media
