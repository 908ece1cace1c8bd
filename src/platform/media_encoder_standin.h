// The stand-in for the system's hardware encoders: a catalogue of graphics adapters and encoder
// transforms described as data, whose transforms encode with libx265 (ultrafast, zero latency,
// no B-frames, a keyframe every `fps` frames, parameter sets repeated on keyframes, BT.709
// signalled) behind the asynchronous event model of a hardware encoder.
//
// Tests script the catalogue: no encoders, NVIDIA-like, Intel-like, both, a failure at any
// configuration step, and odd behaviour while streaming (reordered output, a stream change, an
// encoder that stops producing output, new parameter sets in the middle of a stream).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_encoder.h"

namespace orvo::platform::media {

// The calls of a transform's configuration and of its enumeration that a script can fail.
enum class ScriptedCall {
  activate,               // Activate::activate
  attributes,             // Transform::attributes
  async_unlock,           // set transform_async_unlock on the transform's attributes
  codec_api,              // the transform exposes no codec interface (code unused)
  output_available_type,  // every index fails
  create_media_type,      // EncoderSystem::create_media_type
  set_output_type,
  set_input_type,
  output_stream_info,
  event_generator,
  begin_streaming,  // process_message(notify_begin_streaming)
  start_of_stream,  // process_message(notify_start_of_stream)
  process_input,
  process_output,
  get_event,
  worker_thread,  // the transform's worker thread cannot start, so its activation
                  // fails with E_OUTOFMEMORY (code unused; `after` counts activations)
};

struct ScriptedFailure {
  ErrorCode code = error_codes::unspecified_failure;
  // For calls that hand out an object: succeed without one instead of failing. For
  // process_output: succeed without an output sample.
  bool no_object = false;
  // Calls of this kind that succeed before the failure fires.
  std::uint32_t after = 0;
};

// How the sample times of outputs relate to the times of their inputs.
enum class OutputTimes {
  as_given,  // each output carries its input's time
  negative,  // every time is moved before the stream's start
  repeated,  // every output carries the first output's time
  missing,   // outputs carry no time
};

struct TransformScript {
  // None: the name attribute cannot be read.
  std::optional<std::string> friendly_name =
      std::string("NVIDIA HEVC Encoder (x265 software stand-in)");
  // The transform reports itself as asynchronous.
  bool asynchronous = true;
  // Listed by the system-wide enumeration, and by the enumeration of these adapters.
  bool listed_globally = true;
  std::vector<std::uint64_t> adapter_luids;
  // Codec properties the transform does not support (is_supported fails) or refuses (set_value
  // fails).
  std::vector<Guid> unsupported_properties;
  std::vector<Guid> refused_properties;
  // Offers an HEVC output type among its available types (else the host builds one).
  bool offers_hevc_output_type = true;
  bool provides_samples = true;
  std::uint32_t output_sample_size = 0;
  std::map<ScriptedCall, ScriptedFailure> failures;

  // Streaming behaviour.
  bool reorders_frames = false;  // output decode timestamps differ from sample times
  std::optional<std::uint32_t> stream_change_after_outputs;  // one stream change after N outputs
  std::optional<std::uint32_t> silent_after_outputs;         // stops producing output after N
  std::optional<std::uint32_t> new_parameter_sets_after_outputs;  // re-opens the encoder with
                                                                  // other parameters after N
  // Samples inside or asked for at once: a hardware encoder asks for a second while it encodes
  // the first; a larger window lets a caller overfill it.
  std::uint32_t input_window = 2;
  // Filler data appended to every access unit, to make large ones.
  std::uint32_t access_unit_padding = 0;
  OutputTimes output_times = OutputTimes::as_given;
};

struct AdapterScript {
  std::uint32_t vendor_id = kVendorNvidia;
  std::uint64_t luid = 1;
  std::string description = "NVIDIA stand-in adapter";
};

struct EncoderCatalogue {
  std::vector<AdapterScript> adapters;
  std::vector<TransformScript> transforms;
  std::optional<ErrorCode> enumeration_failure;
  std::optional<ErrorCode> adapter_factory_failure;
  std::optional<ErrorCode> initialize_thread_failure;
  std::optional<ErrorCode> startup_failure;
  // Two-dimensional buffers report a pitch narrower than their rows when locked.
  bool narrow_input_pitch = false;
};

namespace catalogues {
EncoderCatalogue none();
EncoderCatalogue nvidia();  // one NVIDIA adapter with the x265-backed transform (the default)
EncoderCatalogue
intel();                  // one Intel adapter with an "Intel(R) Quick Sync Video H.265 Encoder MFT"
EncoderCatalogue both();  // an NVIDIA and an Intel adapter, each with its transform
}  // namespace catalogues

// Observations of a stand-in system, for tests.
struct StandinStats {
  std::uint32_t activations = 0;
  std::uint32_t live_transforms = 0;
  std::uint32_t samples_encoded = 0;
  std::uint32_t forced_keyframes = 0;
  std::uint32_t max_samples_inside = 0;  // most input samples held by one transform at once
  std::uint32_t inputs_accepted = 0;
  // Event queries that found the queue empty: one that follows a change proves that every
  // event posted before it was taken.
  std::uint32_t idle_polls = 0;
  // Most libx265 encoders of this system being opened or closed at the same moment.
  std::uint32_t max_concurrent_x265_setups = 0;
  // Two-dimensional buffers that took the memory of an earlier, released one.
  std::uint32_t picture_memory_reuses = 0;
  // libx265 encoders opened; opens waiting for their turn now; opens given up because the
  // transform was flushed or released while they waited.
  std::uint32_t x265_encoders_opened = 0;
  std::uint32_t x265_opens_waiting = 0;
  std::uint32_t x265_opens_abandoned = 0;
  // Most transforms of this system alive at once.
  std::uint32_t max_live_transforms = 0;
  // Starts of stream that a transform accepted.
  std::uint32_t streams_started = 0;
};

class StandinEncoderSystem;
std::shared_ptr<StandinEncoderSystem> make_standin_encoder_system(EncoderCatalogue catalogue);

// The libx265 options a transform encodes a stream of this size, rate and bit rate with (a
// keyframe every `fps` frames, as the host asks), spelt as libx265 lists them in the options it
// writes into a stream: "frame-threads=1", "sao", "no-open-gop", "bitrate=2000". For benchmarks
// that set another encoder up the same way and check that it was; empty when libx265 refuses
// the settings.
std::vector<std::string> x265_stream_options(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps, std::uint32_t bitrate);

class StandinEncoderSystem : public EncoderSystem {
 public:
  virtual StandinStats stats() const = 0;

  // Paces the encoding of every transform of the system, so a test can hold samples inside an
  // encoder: after hold_encoding() workers encode only the inputs that allow_encodes() grants,
  // until release_encoding().
  virtual void hold_encoding() = 0;
  virtual void allow_encodes(std::uint32_t count) = 0;
  virtual void release_encoding() = 0;

  // Takes the process's turn to open or close a libx265 encoder, as an open in progress would,
  // until release_x265_turn(): opens of every system wait meanwhile.
  virtual void hold_x265_turn() = 0;
  virtual void release_x265_turn() = 0;
};

}  // namespace orvo::platform::media
