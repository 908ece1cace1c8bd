#include "hevc_engine/output_queue.h"

#include <limits>

namespace orvo::hevc_engine {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

ResetReason reason_for(bool packets, bool bytes) {
  if (packets && bytes) return ResetReason::queue_both_limits;
  return packets ? ResetReason::queue_packet_limit : ResetReason::queue_byte_limit;
}

bool armed_for_overflow(const ResetCounters& counters) {
  return counters.armed_at && counters.reset_reason != ResetReason::encoder_start;
}

}  // namespace

bool apply_backpressure(EngineState& state, std::uint64_t in_flight,
                        platform::MonotonicInstant pass_start,
                        std::optional<platform::MonotonicInstant> previous_pass_start,
                        platform::MonotonicInstant& local_last_output) {
  const std::uint64_t depth = saturating_add(state.queue.size(), in_flight);
  const bool paused = depth >= state.packet_limit - 1 || state.queued_bytes >= kBackpressureBytes;
  if (state.capture_backpressured && previous_pass_start) {
    state.capture_paused_ms += platform::elapsed_ms(*previous_pass_start, pass_start);
  }
  state.encoder_in_flight = in_flight;
  state.flow_packet_budget = state.packet_limit - 1;
  if (!paused) {
    state.capture_backpressured = false;
    return false;
  }
  if (!state.capture_backpressured) ++state.capture_pause_count;
  state.capture_backpressured = true;
  if (in_flight == 0) {
    state.watchdog_at = pass_start;
    local_last_output = pass_start;
  }
  return true;
}

bool apply_queue_reset(EngineState& state, ResetCounters& counters, bool& reset_pending,
                       const ResetTrigger& trigger) {
  const std::uint64_t queued = state.queue.size();
  const bool packets = queued >= state.packet_limit;
  const bool bytes =
      saturating_add(state.queued_bytes, trigger.access_unit_bytes) > kResetByteThreshold;
  if (!packets && !bytes) return false;
  const ResetReason reason = reason_for(packets, bytes);

  const double oldest_ms =
      state.queue.empty() ? 0.0 : platform::elapsed_ms(state.queue.front().queued_at, trigger.now);
  const double dequeue_gap_ms =
      state.last_dequeue_at ? platform::elapsed_ms(*state.last_dequeue_at, trigger.now) : 0.0;

  counters.overflow_count = saturating_add(counters.overflow_count, 1);
  counters.total_dropped_packets = saturating_add(counters.total_dropped_packets, queued);
  if (armed_for_overflow(counters)) {
    if (counters.reset_reason != reason) counters.reset_reason = ResetReason::queue_both_limits;
    counters.dropped_packets = saturating_add(counters.dropped_packets, queued);
    counters.coalesced_overflows = saturating_add(counters.coalesced_overflows, 1);
  } else {
    counters.armed_at = trigger.now;
    counters.trigger_output_seq = trigger.frame_index;
    counters.queue_packets_before = queued;
    counters.queue_bytes_before = state.queued_bytes;
    counters.queue_oldest_ms = oldest_ms;
    counters.queue_packet_limit = state.packet_limit;
    counters.queue_byte_limit = 8'388'608;
    counters.encoded_sample_bytes = trigger.access_unit_bytes;
    counters.in_flight = trigger.in_flight;
    counters.dequeue_gap_ms = dequeue_gap_ms;
    counters.source_ms = state.source_ms;
    counters.nv12_ms = state.nv12_ms;
    counters.encode_ms = state.encode_ms;
    counters.dropped_packets = queued;
    counters.coalesced_overflows = 1;
    counters.skipped_until_keyframe = 0;
    counters.reset_reason = reason;
  }
  state.queue.clear();
  state.queued_bytes = 0;
  reset_pending = true;
  return true;
}

void push_packet(EngineState& state, std::vector<std::uint8_t> bytes, std::uint64_t media_time,
                 platform::MonotonicInstant now) {
  state.queued_bytes = saturating_add(state.queued_bytes, bytes.size());
  state.queue.push_back({std::move(bytes), media_time, now});
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> next_encoded_packet(
    HevcEngineHandle& handle, platform::MonotonicInstant now) {
  auto state = handle.shared().lock();
  if (!state) return std::unexpected(std::string("HEVC 输出队列不可用"));
  EngineState& s = **state;
  if (s.fatal_error) return std::unexpected(*s.fatal_error);
  if (s.queue.empty()) {
    const auto silent = platform::saturating_elapsed(s.watchdog_at, now);
    if (silent > kNoOutputLimit)
      return std::unexpected(std::string("HEVC 编码器超过 5 秒没有输出"));
    return std::nullopt;
  }
  EncodedPacket packet = std::move(s.queue.front());
  s.queue.pop_front();
  s.queue_ms = platform::elapsed_ms(packet.queued_at, now);
  s.dequeue_gap_ms = s.last_dequeue_at ? platform::elapsed_ms(*s.last_dequeue_at, now) : 0.0;
  s.last_dequeue_at = now;
  s.queued_bytes -= std::min<std::uint64_t>(s.queued_bytes, packet.bytes.size());
  handle.last_media_time = packet.media_time;
  return std::move(packet.bytes);
}

std::optional<std::string> hevc_engine_encoder_name(EngineShared& shared) {
  auto state = shared.lock();
  if (!state) return std::nullopt;
  return (*state)->encoder_name;
}

}  // namespace orvo::hevc_engine
