#include "hevc_engine/encoder_selection.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "platform/diagnostics.h"

namespace orvo::hevc_engine {
namespace {

namespace media = platform::media;
using platform::ErrorCode;

constexpr std::uint32_t kMaxAdapters = 16;
constexpr std::uint32_t kMaxOutputTypes = 24;
constexpr std::uint32_t kMinOutputBufferSize = 4096;
constexpr const char* kNoName = "(无名字)";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::uint8_t vendor_rank_of(std::string_view upper_name) {
  if (contains(upper_name, "NVIDIA")) return 0;
  if (contains(upper_name, "INTEL")) return 1;
  return 2;
}

std::string friendly_name_of(const media::Activate& activate) {
  auto name = activate.friendly_name();
  if (!name || !*name) return kNoName;
  return **name;
}

// "text" + the media error, for the configuration steps whose text ends in ": ".
std::string failed(std::string_view text, ErrorCode code) {
  return std::string(text) + media_error_text(code);
}

// A step's result, or its failure text; a step that hands out no object fails as an invalid
// pointer.
template <class T>
std::expected<std::shared_ptr<T>, std::string> required(media::Result<std::shared_ptr<T>> result,
                                                        std::string_view text) {
  if (!result) return std::unexpected(failed(text, result.error()));
  if (!*result) return std::unexpected(failed(text, platform::error_codes::invalid_pointer));
  return std::move(*result);
}

std::expected<void, std::string> checked(media::Result<void> result, std::string_view text) {
  if (!result) return std::unexpected(failed(text, result.error()));
  return {};
}

std::uint64_t packed_pair(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::expected<void, std::string> apply_codec_properties(media::CodecApi& codec,
                                                        const EncoderSettings& settings) {
  const std::pair<media::Guid, media::PropertyValue> properties[] = {
      {media::codec_properties::low_latency_mode, media::PropertyValue::boolean(true)},
      {media::codec_properties::common_real_time, media::PropertyValue::boolean(true)},
      {media::codec_properties::default_b_picture_count, media::PropertyValue::uint32(0)},
      {media::codec_properties::gop_size, media::PropertyValue::uint32(settings.fps)},
  };
  for (const auto& [property, value] : properties) {
    if (!codec.is_supported(property)) continue;
    if (auto set = codec.set_value(property, value); !set) {
      return std::unexpected(
          failed("低延迟编码属性 " + media::guid_text(property) + ": ", set.error()));
    }
  }
  return {};
}

// The transform's own HEVC output type, or a new one.
std::expected<std::shared_ptr<media::MediaType>, std::string> hevc_output_type(
    media::EncoderSystem& system, media::Transform& transform) {
  for (std::uint32_t index = 0; index < kMaxOutputTypes; ++index) {
    auto type = transform.output_available_type(0, index);
    if (!type || !*type) break;
    auto subtype = (*type)->get_guid(media::Attribute::subtype);
    if (subtype && *subtype == media::MediaGuid::hevc) return std::move(*type);
  }
  auto type = required(system.create_media_type(), "MFCreateMediaType(输出): ");
  if (!type) return type;
  if (auto set = checked((*type)->set_guid(media::Attribute::major_type, media::MediaGuid::video),
                         "out major: ");
      !set) {
    return std::unexpected(set.error());
  }
  if (auto set = checked((*type)->set_guid(media::Attribute::subtype, media::MediaGuid::hevc),
                         "out HEVC: ");
      !set) {
    return std::unexpected(set.error());
  }
  return type;
}

std::expected<void, std::string> configure_output_type(media::MediaType& type,
                                                       const EncoderSettings& s) {
  using media::Attribute;
  const auto frame_size = packed_pair(s.width, s.height);
  const auto frame_rate = packed_pair(s.fps, 1);
  const std::expected<void, std::string> steps[] = {
      checked(type.set_uint32(Attribute::avg_bitrate, s.bitrate), "AVG_BITRATE: "),
      checked(type.set_uint64(Attribute::frame_size, frame_size), "FRAME_SIZE: "),
      checked(type.set_uint64(Attribute::frame_rate, frame_rate), "FRAME_RATE: "),
      checked(type.set_uint32(Attribute::interlace_mode, media::kInterlaceProgressive),
              "INTERLACE: "),
      checked(type.set_uint32(Attribute::mpeg2_profile, media::kProfileHevcMain), "PROFILE: "),
      checked(type.set_uint32(Attribute::max_keyframe_spacing, s.fps), "KEYFRAME_SPACING: "),
  };
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

std::expected<void, std::string> set_nv12_input_type(media::EncoderSystem& system,
                                                     media::Transform& transform,
                                                     const EncoderSettings& s) {
  using media::Attribute;
  auto type = required(system.create_media_type(), "MFCreateMediaType(输入): ");
  if (!type) return std::unexpected(type.error());
  media::MediaType& t = **type;
  if (auto r =
          checked(t.set_guid(Attribute::major_type, media::MediaGuid::video), "SetGUID(MAJOR): ");
      !r) {
    return r;
  }
  if (auto r = checked(t.set_guid(Attribute::subtype, media::MediaGuid::nv12), "SetGUID(NV12): ");
      !r) {
    return r;
  }
  if (auto r = checked(t.set_uint32(Attribute::interlace_mode, media::kInterlaceProgressive),
                       "SetUINT32(INTERLACE): ");
      !r) {
    return r;
  }
  if (auto r = checked(t.set_uint64(Attribute::frame_size, packed_pair(s.width, s.height)),
                       "SetUINT64(FRAME_SIZE): ");
      !r) {
    return r;
  }
  if (auto r = checked(t.set_uint64(Attribute::frame_rate, packed_pair(s.fps, 1)),
                       "SetUINT64(FRAME_RATE): ");
      !r) {
    return r;
  }
  return checked(transform.set_input_type(0, *type, 0), "SetInputType(NV12 系统内存): ");
}

// One candidate through the configuration steps; the encoder without its name on success.
std::expected<std::unique_ptr<HardwareHevcEncoder>, std::string> configure_candidate(
    media::EncoderSystem& system, HardwareEncoderCandidate& candidate,
    const EncoderSettings& settings, const platform::Clock& clock) {
  using media::Attribute;
  (void)candidate.activate->set_uint32(Attribute::transform_async_unlock, 1);
  auto transform = required(candidate.activate->activate(), "ActivateObject: ");
  if (!transform) return std::unexpected(transform.error());
  auto attributes = required((*transform)->attributes(), "GetAttributes: ");
  if (!attributes) return std::unexpected(attributes.error());
  const auto async = (*attributes)->get_uint32(Attribute::transform_async);
  if (!async || *async != 1) return std::unexpected(std::string("不是异步 MFT"));
  if (auto r =
          checked((*attributes)->set_uint32(Attribute::transform_async_unlock, 1), "解锁异步: ");
      !r) {
    return std::unexpected(r.error());
  }
  (void)(*attributes)->set_uint32(Attribute::low_latency, 1);

  auto encoder = std::make_unique<HardwareHevcEncoder>(settings, clock.monotonic_now());
  encoder->transform = *transform;
  encoder->codec_api = (*transform)->codec_api();
  if (encoder->codec_api) {
    if (auto r = apply_codec_properties(*encoder->codec_api, settings); !r) {
      return std::unexpected(r.error());
    }
  }
  auto output_type = hevc_output_type(system, **transform);
  if (!output_type) return std::unexpected(output_type.error());
  if (auto r = configure_output_type(**output_type, settings); !r)
    return std::unexpected(r.error());
  if (auto r = checked((*transform)->set_output_type(0, *output_type, 0), "SetOutputType(HEVC): ");
      !r) {
    return std::unexpected(r.error());
  }
  encoder->output_type = *output_type;
  if (auto r = set_nv12_input_type(system, **transform, settings); !r) {
    return std::unexpected(r.error());
  }
  const auto info = (*transform)->output_stream_info(0);
  if (!info) return std::unexpected(failed("GetOutputStreamInfo: ", info.error()));
  auto events = required((*transform)->event_generator(), "cast IMFMediaEventGenerator: ");
  if (!events) return std::unexpected(events.error());
  encoder->events = *events;
  encoder->output_buffer_size = std::max(info->size, kMinOutputBufferSize);
  encoder->provides_samples = (info->flags & media::kProvidesSamples) != 0;
  return encoder;
}

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += " | ";
    text += entry;
  }
  return text;
}

}  // namespace

std::string media_error_text(ErrorCode code) {
  const std::string message = platform::system_message(code);
  const std::string hex = "0x" + platform::hex8(code.value);
  if (message.starts_with("Unknown error")) return hex;
  return message + " (" + hex + ")";
}

std::uint64_t packet_limit_for(std::uint32_t fps) {
  return std::max<std::uint64_t>(fps / 4, 4);
}

void arm_encoder_start_reset(ResetCounters& counters, platform::MonotonicInstant now,
                             std::uint32_t fps) {
  const std::uint64_t instance = counters.encoder_instance;
  const EncoderStartReason reason = counters.encoder_start_reason;
  counters = ResetCounters{};
  counters.armed_at = now;
  counters.reset_reason = ResetReason::encoder_start;
  counters.queue_packet_limit = packet_limit_for(fps);
  counters.queue_byte_limit = kQueueByteLimit;
  counters.encoder_instance = instance;
  counters.encoder_start_reason = reason;
}

HardwareHevcEncoder::HardwareHevcEncoder(EncoderSettings settings,
                                         platform::MonotonicInstant created_at)
    : width(settings.width),
      height(settings.height),
      fps(settings.fps),
      bitrate(settings.bitrate),
      writer(settings.width, settings.height, settings.fps, settings.bitrate) {
  arm_encoder_start_reset(writer.counters, created_at, settings.fps);
}

void list_hevc_candidates(std::vector<std::shared_ptr<media::Activate>> activates,
                          EncoderPreference preference,
                          std::vector<HardwareEncoderCandidate>& candidates) {
  for (auto& activate : activates) {
    if (!activate) continue;
    const std::string name = friendly_name_of(*activate);
    const std::string name_upper = upper(name);
    if (preference == EncoderPreference::nvidia && !contains(name_upper, "NVIDIA")) continue;
    if (preference == EncoderPreference::intel && !contains(name_upper, "INTEL")) continue;
    if (!contains(name_upper, "HEVC") && !contains(name_upper, "H265") &&
        !contains(name_upper, "H.265")) {
      continue;
    }
    candidates.push_back({name, vendor_rank_of(name_upper), std::move(activate)});
  }
}

std::expected<std::vector<HardwareEncoderCandidate>, std::string> hevc_candidate_list(
    media::EncoderSystem& system, EncoderPreference preference) {
  auto enumerated = system.enum_hardware_encoders();
  if (!enumerated) return std::unexpected(failed("MFTEnumEx(硬件 HEVC): ", enumerated.error()));
  std::vector<HardwareEncoderCandidate> candidates;
  list_hevc_candidates(std::move(*enumerated), preference, candidates);

  if (preference != EncoderPreference::intel) {
    // Encoders bound to each NVIDIA adapter; failures here only skip an adapter.
    auto factory = system.create_adapter_factory();
    for (std::uint32_t index = 0; factory && *factory && index < kMaxAdapters; ++index) {
      auto adapter = (*factory)->adapter(index);
      if (!adapter || !*adapter) break;
      if ((*adapter)->vendor_id != media::kVendorNvidia) continue;
      auto bound = system.enum_hardware_encoders_for_adapter((*adapter)->luid);
      if (!bound) continue;
      std::vector<HardwareEncoderCandidate> found;
      list_hevc_candidates(std::move(*bound), EncoderPreference::nvidia, found);
      for (auto& candidate : found) {
        candidate.name += " [NVIDIA adapter]";
        candidate.vendor_rank = 0;
        candidates.insert(candidates.begin(), std::move(candidate));
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.vendor_rank < b.vendor_rank; });
  return candidates;
}

std::expected<std::unique_ptr<HardwareHevcEncoder>, std::string> create_hardware_hevc_encoder(
    media::EncoderSystem& system, const EncoderSettings& settings, EncoderPreference preference,
    const platform::Clock& clock) {
  auto candidates = hevc_candidate_list(system, preference);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<std::string> failures;
  for (auto& candidate : *candidates) {
    auto encoder = configure_candidate(system, candidate, settings, clock);
    candidate.activate.reset();
    if (!encoder) {
      failures.push_back(candidate.name + ": " + encoder.error());
      continue;
    }
    (*encoder)->name = failures.empty()
                           ? candidate.name
                           : candidate.name + "（优先候选不可用：" + joined(failures) + "）";
    platform::write_diagnostic_line(
        "hevc: 硬件编码器 " + candidate.name + ", " + std::to_string(settings.width) + "x" +
        std::to_string(settings.height) + "@" + std::to_string(settings.fps) + ", " +
        std::to_string(settings.bitrate) + "bps");
    return std::move(*encoder);
  }
  return std::unexpected("所有硬件 HEVC MFT 初始化失败: " + joined(failures));
}

HardwareProbe::HardwareProbe(std::shared_ptr<media::EncoderSystem> system,
                             std::shared_ptr<const platform::Clock> clock)
    : system_(std::move(system)), clock_(std::move(clock)) {}

std::expected<std::string, std::string> HardwareProbe::probe(EncoderPreference preference) {
  Slot& slot = slots_.at(static_cast<std::size_t>(preference));
  std::call_once(slot.once, [&] { slot.result = run_probe(preference); });
  return slot.result;
}

std::expected<std::string, std::string> HardwareProbe::run_probe(EncoderPreference preference) {
  std::expected<std::string, std::string> result = std::unexpected(std::string("硬件预检线程异常"));
  try {
    std::thread worker([&] {
      try {
        auto apartment = system_->initialize_thread();
        if (!apartment) {
          result = std::unexpected(media_error_text(apartment.error()));
          return;
        }
        auto started = system_->startup();
        if (!started) {
          result = std::unexpected(media_error_text(started.error()));
          return;
        }
        const EncoderSettings settings{1280, 720, 10, 800'000};
        auto encoder = create_hardware_hevc_encoder(*system_, settings, preference, *clock_);
        if (encoder) {
          result = (*encoder)->name;
        } else {
          result = std::unexpected(encoder.error());
        }
      } catch (...) {
        result = std::unexpected(std::string("硬件预检线程异常"));
      }
    });
    worker.join();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("无法启动硬件预检线程: ") + error.what());
  }
  return result;
}

std::shared_ptr<HardwareProbe> system_hardware_probe() {
  static const auto probe =
      std::make_shared<HardwareProbe>(media::system_encoder_system(), platform::system_clock());
  return probe;
}

std::expected<std::string, std::string> probe_hardware_encoder(EncoderPreference preference) {
  return system_hardware_probe()->probe(preference);
}

}  // namespace orvo::hevc_engine
