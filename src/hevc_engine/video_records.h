// The records that travel with HEVC video packets: the packet header (VideoHeader), the account
// of why and how a stream was reset (ResetDiagnostics), the encoder's reset bookkeeping from
// which that account is filled (ResetCounters), and the two reason enumerations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace orvo::hevc_engine {

enum class ResetReason : std::uint8_t {
  encoder_start = 0,
  queue_packet_limit = 1,
  queue_byte_limit = 2,
  queue_both_limits = 3,
};

enum class EncoderStartReason : std::uint8_t {
  unspecified = 0,
  stream_begin = 1,
  restart_no_output = 2,
  restart_capture_size = 3,
  restart_encoder_error = 4,
  probe = 5,
};

std::string_view reset_reason_text(ResetReason reason);
std::optional<ResetReason> parse_reset_reason(std::string_view text);
std::string_view encoder_start_reason_text(EncoderStartReason reason);
std::optional<EncoderStartReason> parse_encoder_start_reason(std::string_view text);

// One encoder instance's reset bookkeeping; owned by its encoder thread.
struct ResetCounters {
  std::optional<platform::MonotonicInstant> armed_at;
  std::uint64_t trigger_output_seq = 0;
  std::uint64_t queue_packets_before = 0;
  std::uint64_t queue_bytes_before = 0;
  double queue_oldest_ms = 0.0;
  std::uint64_t queue_packet_limit = 0;
  std::uint64_t queue_byte_limit = 0;
  std::uint64_t encoded_sample_bytes = 0;
  std::uint64_t in_flight = 0;
  double dequeue_gap_ms = 0.0;
  double source_ms = 0.0;
  double nv12_ms = 0.0;
  double encode_ms = 0.0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t coalesced_overflows = 0;
  std::uint64_t skipped_until_keyframe = 0;
  ResetReason reset_reason = ResetReason::encoder_start;
  std::uint64_t encoder_instance = 0;
  std::uint64_t resets_emitted = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t total_dropped_packets = 0;
  EncoderStartReason encoder_start_reason = EncoderStartReason::unspecified;
};

// Fields in declaration order, which is the order of the standard-error form.
struct ResetDiagnostics {
  std::uint8_t version = 1;
  std::uint64_t encoder_instance = 0;
  EncoderStartReason encoder_start_reason = EncoderStartReason::unspecified;
  std::uint64_t reset_id = 0;
  ResetReason reset_reason = ResetReason::encoder_start;
  std::uint64_t queue_packets_before = 0;
  std::uint64_t queue_bytes_before = 0;
  double queue_oldest_ms = 0.0;
  std::uint64_t queue_packet_limit = 0;
  std::uint64_t queue_byte_limit = 0;
  std::uint64_t encoded_sample_bytes = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t total_dropped_packets = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t coalesced_overflows = 0;
  std::uint64_t skipped_until_keyframe = 0;
  double resync_wait_ms = 0.0;
  std::uint64_t trigger_output_seq = 0;
  std::uint64_t output_seq = 0;
  std::uint32_t packet_sequence = 1;
  std::uint64_t media_epoch = 0;
  std::uint64_t in_flight = 0;
  double dequeue_gap_ms = 0.0;
  double source_ms = 0.0;
  double nv12_ms = 0.0;
  double encode_ms = 0.0;

  friend bool operator==(const ResetDiagnostics&, const ResetDiagnostics&) = default;
};

struct VideoHeader {
  bool reset = false;
  std::optional<bool> keyframe;
  std::string codec;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fps = 0;
  std::uint32_t bitrate = 0;
  bool hardware = false;
  std::optional<std::uint64_t> media_epoch;
  std::optional<ResetDiagnostics> diagnostics;

  friend bool operator==(const VideoHeader&, const VideoHeader&) = default;
};

// The largest integer a browser reads exactly, and the longest plausible timing (one day).
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991ULL;
inline constexpr double kMaxTimingMs = 86'400'000.0;

// Builds the record of the pending reset and disarms it; none when no reset is pending.
// Timings are clamped into the range readers accept (NaN and -0 become 0) and counts saturate
// at their read limits, so every record built here reads back and passes
// reset_diagnostics_out_of_range.
std::optional<ResetDiagnostics> build_reset_diagnostics(ResetCounters& counters,
                                                        std::uint64_t output_seq,
                                                        std::uint64_t media_epoch,
                                                        platform::MonotonicInstant now);

// Compact JSON with the members in declaration order (the standard-error form).
std::string serialize_reset_diagnostics(const ResetDiagnostics& record);
std::expected<std::string, std::string> reset_diagnostics_text(const ResetDiagnostics& record);

// The record as a JSON map (members in byte order when written), for packet headers and
// viewer messages.
std::expected<nlohmann::json, std::string> reset_diagnostics_to_json_value(
    const ResetDiagnostics& record);

// Sets "lastResetReason" to the reason's text, or to null.
void write_last_reset_reason(nlohmann::json& object, std::optional<ResetReason> reason);

// A header as a record, members in declaration order, absent optional members left out.
std::string write_video_header_record(const VideoHeader& header);

// Strict readers: one JSON value (an object, or an array of every field in declaration order),
// unknown and repeated members refused, integers without fraction or exponent within the
// field's width. The error texts are internal; callers replace them with their own.
std::expected<VideoHeader, std::string> deserialize_video_header(std::string_view bytes);
// Reads a "diagnostics" value; null gives none.
std::expected<std::optional<ResetDiagnostics>, std::string> deserialize_reset_diagnostics(
    std::string_view bytes);

// True when a present record must be refused: on a packet that is not a reset, with another
// version, or with a value outside its read limit.
bool reset_diagnostics_out_of_range(const std::optional<ResetDiagnostics>& record, bool reset);

}  // namespace orvo::hevc_engine
