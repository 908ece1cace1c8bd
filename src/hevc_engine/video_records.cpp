#include "hevc_engine/video_records.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "json/json_writer.h"
#include "json/strict_reader.h"

namespace orvo::hevc_engine {
namespace {

constexpr std::uint64_t kMaxQueuePackets = 10'000;
constexpr std::uint64_t kMaxQueueBytes = 134'217'728;  // 128 MiB

constexpr std::array<std::string_view, 4> kResetReasonTexts = {
    "encoder-start", "queue-packet-limit", "queue-byte-limit", "queue-both-limits"};
constexpr std::array<std::string_view, 6> kEncoderStartReasonTexts = {
    "unspecified",          "stream-begin",          "restart-no-output",
    "restart-capture-size", "restart-encoder-error", "probe"};

template <class Enum, std::size_t N>
std::optional<Enum> parse_text(const std::array<std::string_view, N>& texts,
                               std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// The timing rule readers apply: finite, from 0 to one day; -0 counts as 0.
bool timing_in_range(double ms) {
  return ms >= 0.0 && ms <= kMaxTimingMs;
}

// What we build must pass that rule, and nothing non-finite may reach the writer: NaN and every
// non-positive value become 0 (also -0, which would otherwise be written "-0.0").
double clamp_timing(double ms) {
  if (!(ms > 0.0)) return 0.0;
  return std::min(ms, kMaxTimingMs);
}

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The 26 keys in declaration order.
constexpr json::Field kDiagnosticsFields[] = {
    {"version"},
    {"encoderInstance"},
    {"encoderStartReason"},
    {"resetId"},
    {"resetReason"},
    {"queuePacketsBefore"},
    {"queueBytesBefore"},
    {"queueOldestMs"},
    {"queuePacketLimit"},
    {"queueByteLimit"},
    {"encodedSampleBytes"},
    {"droppedPackets"},
    {"totalDroppedPackets"},
    {"overflowCount"},
    {"coalescedOverflows"},
    {"skippedUntilKeyframe"},
    {"resyncWaitMs"},
    {"triggerOutputSeq"},
    {"outputSeq"},
    {"packetSequence"},
    {"mediaEpoch"},
    {"inFlight"},
    {"dequeueGapMs"},
    {"sourceMs"},
    {"nv12Ms"},
    {"encodeMs"},
};
constexpr json::RecordShape kDiagnosticsShape{.name = "struct ResetDiagnostics",
                                              .fields = kDiagnosticsFields};

constexpr json::Field kHeaderFields[] = {
    {"reset"},
    {"keyframe", json::Presence::optional},
    {"codec"},
    {"width"},
    {"height"},
    {"fps"},
    {"bitrate"},
    {"hardware"},
    {"mediaEpoch", json::Presence::optional},
    {"diagnostics", json::Presence::optional},
};
constexpr json::RecordShape kHeaderShape{.name = "struct VideoHeader", .fields = kHeaderFields};

// Fills any JSON object type (map or record) with the 26 members; a map sorts them itself.
template <class Json>
Json diagnostics_object(const ResetDiagnostics& r) {
  Json object = Json::object();
  object["version"] = static_cast<std::uint64_t>(r.version);
  object["encoderInstance"] = r.encoder_instance;
  object["encoderStartReason"] = encoder_start_reason_text(r.encoder_start_reason);
  object["resetId"] = r.reset_id;
  object["resetReason"] = reset_reason_text(r.reset_reason);
  object["queuePacketsBefore"] = r.queue_packets_before;
  object["queueBytesBefore"] = r.queue_bytes_before;
  object["queueOldestMs"] = r.queue_oldest_ms;
  object["queuePacketLimit"] = r.queue_packet_limit;
  object["queueByteLimit"] = r.queue_byte_limit;
  object["encodedSampleBytes"] = r.encoded_sample_bytes;
  object["droppedPackets"] = r.dropped_packets;
  object["totalDroppedPackets"] = r.total_dropped_packets;
  object["overflowCount"] = r.overflow_count;
  object["coalescedOverflows"] = r.coalesced_overflows;
  object["skippedUntilKeyframe"] = r.skipped_until_keyframe;
  object["resyncWaitMs"] = r.resync_wait_ms;
  object["triggerOutputSeq"] = r.trigger_output_seq;
  object["outputSeq"] = r.output_seq;
  object["packetSequence"] = r.packet_sequence;
  object["mediaEpoch"] = r.media_epoch;
  object["inFlight"] = r.in_flight;
  object["dequeueGapMs"] = r.dequeue_gap_ms;
  object["sourceMs"] = r.source_ms;
  object["nv12Ms"] = r.nv12_ms;
  object["encodeMs"] = r.encode_ms;
  return object;
}

std::expected<ResetDiagnostics, std::string> read_diagnostics(const json::Node& node) {
  auto record = json::Record::open(node, kDiagnosticsShape);
  if (!record) return std::unexpected(record.error());
  const auto start_reason = json::enum_reader(parse_encoder_start_reason, "EncoderStartReason");
  const auto reset_reason = json::enum_reader(parse_reset_reason, "ResetReason");
  ResetDiagnostics d;
  record->read("version", d.version)
      .read("encoderInstance", d.encoder_instance)
      .read("encoderStartReason", d.encoder_start_reason, start_reason)
      .read("resetId", d.reset_id)
      .read("resetReason", d.reset_reason, reset_reason)
      .read("queuePacketsBefore", d.queue_packets_before)
      .read("queueBytesBefore", d.queue_bytes_before)
      .read("queueOldestMs", d.queue_oldest_ms)
      .read("queuePacketLimit", d.queue_packet_limit)
      .read("queueByteLimit", d.queue_byte_limit)
      .read("encodedSampleBytes", d.encoded_sample_bytes)
      .read("droppedPackets", d.dropped_packets)
      .read("totalDroppedPackets", d.total_dropped_packets)
      .read("overflowCount", d.overflow_count)
      .read("coalescedOverflows", d.coalesced_overflows)
      .read("skippedUntilKeyframe", d.skipped_until_keyframe)
      .read("resyncWaitMs", d.resync_wait_ms)
      .read("triggerOutputSeq", d.trigger_output_seq)
      .read("outputSeq", d.output_seq)
      .read("packetSequence", d.packet_sequence)
      .read("mediaEpoch", d.media_epoch)
      .read("inFlight", d.in_flight)
      .read("dequeueGapMs", d.dequeue_gap_ms)
      .read("sourceMs", d.source_ms)
      .read("nv12Ms", d.nv12_ms)
      .read("encodeMs", d.encode_ms);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return d;
}

}  // namespace

std::string_view reset_reason_text(ResetReason reason) {
  // A value outside the enumeration cannot come from a reader; write the first text rather
  // than one our own readers would refuse.
  const auto index = static_cast<std::size_t>(reason);
  return index < kResetReasonTexts.size() ? kResetReasonTexts[index] : kResetReasonTexts[0];
}

std::optional<ResetReason> parse_reset_reason(std::string_view text) {
  return parse_text<ResetReason>(kResetReasonTexts, text);
}

std::string_view encoder_start_reason_text(EncoderStartReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kEncoderStartReasonTexts.size() ? kEncoderStartReasonTexts[index]
                                                 : kEncoderStartReasonTexts[0];
}

std::optional<EncoderStartReason> parse_encoder_start_reason(std::string_view text) {
  return parse_text<EncoderStartReason>(kEncoderStartReasonTexts, text);
}

std::optional<ResetDiagnostics> build_reset_diagnostics(ResetCounters& counters,
                                                        std::uint64_t output_seq,
                                                        std::uint64_t media_epoch,
                                                        platform::MonotonicInstant now) {
  const std::optional<platform::MonotonicInstant> armed_at = std::exchange(counters.armed_at, {});
  if (!armed_at) return std::nullopt;
  counters.resets_emitted = saturating_increment(counters.resets_emitted);

  // Counts saturate at the limits readers apply, like the timings, so that no record of ours
  // is refused by our own validator; real counters stay far below them.
  const auto safe = [](std::uint64_t v) { return std::min(v, kMaxSafeInteger); };
  const auto packets = [](std::uint64_t v) { return std::min(v, kMaxQueuePackets); };
  const auto bytes = [](std::uint64_t v) { return std::min(v, kMaxQueueBytes); };

  ResetDiagnostics d;
  d.version = 1;
  d.encoder_instance = safe(counters.encoder_instance);
  d.encoder_start_reason = counters.encoder_start_reason;
  d.reset_id = safe(counters.resets_emitted);
  d.reset_reason = counters.reset_reason;
  d.queue_packets_before = packets(counters.queue_packets_before);
  d.queue_bytes_before = bytes(counters.queue_bytes_before);
  d.queue_oldest_ms = clamp_timing(counters.queue_oldest_ms);
  d.queue_packet_limit = packets(counters.queue_packet_limit);
  d.queue_byte_limit = bytes(counters.queue_byte_limit);
  d.encoded_sample_bytes = bytes(counters.encoded_sample_bytes);
  d.dropped_packets = safe(counters.dropped_packets);
  d.total_dropped_packets = safe(counters.total_dropped_packets);
  d.overflow_count = safe(counters.overflow_count);
  d.coalesced_overflows = safe(counters.coalesced_overflows);
  d.skipped_until_keyframe = safe(counters.skipped_until_keyframe);
  d.resync_wait_ms = clamp_timing(platform::elapsed_ms(*armed_at, now));
  d.trigger_output_seq = safe(counters.trigger_output_seq);
  d.output_seq = safe(output_seq);
  d.packet_sequence = 1;
  d.media_epoch = safe(media_epoch);
  d.in_flight = packets(counters.in_flight);
  d.dequeue_gap_ms = clamp_timing(counters.dequeue_gap_ms);
  d.source_ms = clamp_timing(counters.source_ms);
  d.nv12_ms = clamp_timing(counters.nv12_ms);
  d.encode_ms = clamp_timing(counters.encode_ms);
  return d;
}

std::string serialize_reset_diagnostics(const ResetDiagnostics& record) {
  return json::write(diagnostics_object<nlohmann::ordered_json>(record));
}

std::expected<std::string, std::string> reset_diagnostics_text(const ResetDiagnostics& record) {
  try {
    return serialize_reset_diagnostics(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("writing reset diagnostics failed: ") + e.what());
  }
}

std::expected<nlohmann::json, std::string> reset_diagnostics_to_json_value(
    const ResetDiagnostics& record) {
  try {
    return diagnostics_object<nlohmann::json>(record);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("building reset diagnostics failed: ") + e.what());
  }
}

void write_last_reset_reason(nlohmann::json& object, std::optional<ResetReason> reason) {
  if (reason) {
    object["lastResetReason"] = reset_reason_text(*reason);
  } else {
    object["lastResetReason"] = nullptr;
  }
}

std::string write_video_header_record(const VideoHeader& header) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["reset"] = header.reset;
  if (header.keyframe) record["keyframe"] = *header.keyframe;
  record["codec"] = header.codec;
  record["width"] = header.width;
  record["height"] = header.height;
  record["fps"] = static_cast<std::uint64_t>(header.fps);
  record["bitrate"] = header.bitrate;
  record["hardware"] = header.hardware;
  if (header.media_epoch) record["mediaEpoch"] = *header.media_epoch;
  // A record all the way down: nested diagnostics keep declaration order too.
  if (header.diagnostics)
    record["diagnostics"] = diagnostics_object<nlohmann::ordered_json>(*header.diagnostics);
  return json::write(record);
}

std::expected<VideoHeader, std::string> deserialize_video_header(std::string_view bytes) {
  const auto node = json::parse(bytes);
  if (!node) return std::unexpected(node.error());
  auto record = json::Record::open(*node, kHeaderShape);
  if (!record) return std::unexpected(record.error());
  VideoHeader h;
  record->read("reset", h.reset)
      .read("keyframe", h.keyframe)
      .read("codec", h.codec)
      .read("width", h.width)
      .read("height", h.height)
      .read("fps", h.fps)
      .read("bitrate", h.bitrate)
      .read("hardware", h.hardware)
      .read("mediaEpoch", h.media_epoch)
      .read("diagnostics", h.diagnostics, read_diagnostics);
  if (auto done = record->finish(); !done) return std::unexpected(done.error());
  return h;
}

std::expected<std::optional<ResetDiagnostics>, std::string> deserialize_reset_diagnostics(
    std::string_view bytes) {
  const auto node = json::parse(bytes);
  if (!node) return std::unexpected(node.error());
  if (node->is_null()) return std::optional<ResetDiagnostics>();
  auto diagnostics = read_diagnostics(*node);
  if (!diagnostics) return std::unexpected(diagnostics.error());
  return std::optional<ResetDiagnostics>(*diagnostics);
}

bool reset_diagnostics_out_of_range(const std::optional<ResetDiagnostics>& record, bool reset) {
  if (!record) return false;
  const ResetDiagnostics& d = *record;
  if (!reset || d.version != 1) return true;
  for (std::uint64_t id :
       {d.encoder_instance, d.reset_id, d.dropped_packets, d.total_dropped_packets,
        d.overflow_count, d.coalesced_overflows, d.skipped_until_keyframe, d.trigger_output_seq,
        d.output_seq, d.media_epoch}) {
    if (id > kMaxSafeInteger) return true;
  }
  for (double ms : {d.queue_oldest_ms, d.resync_wait_ms, d.dequeue_gap_ms, d.source_ms, d.nv12_ms,
                    d.encode_ms}) {
    if (!timing_in_range(ms)) return true;
  }
  for (std::uint64_t packets : {d.queue_packets_before, d.queue_packet_limit, d.in_flight}) {
    if (packets > kMaxQueuePackets) return true;
  }
  for (std::uint64_t bytes : {d.queue_bytes_before, d.queue_byte_limit, d.encoded_sample_bytes}) {
    if (bytes > kMaxQueueBytes) return true;
  }
  return false;
}

}  // namespace orvo::hevc_engine
