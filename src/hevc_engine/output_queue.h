// The bounded queue between an encoder thread and its owner: back-pressure that pauses frame
// intake before the queue fills, the reset that drops the backlog and restarts the stream at a
// keyframe when it overflows anyway, and the owner's pop with its no-output check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "hevc_engine/engine_state.h"
#include "hevc_engine/video_records.h"
#include "platform/clock.h"

namespace orvo::hevc_engine {

inline constexpr std::uint64_t kBackpressureBytes = 4'194'304;
inline constexpr std::uint64_t kResetByteThreshold = 8'388'608 - 4096;
inline constexpr std::chrono::seconds kNoOutputLimit{5};

// Once per pass of the encoder loop, under the shared lock: whether frame intake pauses. While
// it pauses with nothing inside the encoder, the watchdog and `local_last_output` stay fresh,
// so a viewer who stops pulling is not taken for an encoder that stopped producing.
bool apply_backpressure(EngineState& state, std::uint64_t in_flight,
                        platform::MonotonicInstant pass_start,
                        std::optional<platform::MonotonicInstant> previous_pass_start,
                        platform::MonotonicInstant& local_last_output);

// What the encoder thread knows at a reset trigger beyond the shared state.
struct ResetTrigger {
  std::uint64_t access_unit_bytes = 0;
  std::uint64_t frame_index = 0;
  std::uint64_t in_flight = 0;
  platform::MonotonicInstant now;
};

// Before an access unit is written as a fragment: empties an overflowing queue, records why in
// the counters (merging with a pending overflow reset) and makes the writer wait for a keyframe.
// True when a reset was triggered.
bool apply_queue_reset(EngineState& state, ResetCounters& counters, bool& reset_pending,
                       const ResetTrigger& trigger);

void push_packet(EngineState& state, std::vector<std::uint8_t> bytes, std::uint64_t media_time,
                 platform::MonotonicInstant now);

// The oldest packet, none when the queue is empty, or the text that ended the instance.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> next_encoded_packet(
    HevcEngineHandle& handle, platform::MonotonicInstant now);

std::optional<std::string> hevc_engine_encoder_name(EngineShared& shared);

}  // namespace orvo::hevc_engine
