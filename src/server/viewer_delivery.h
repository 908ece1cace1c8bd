// The browser pulls its media: every "frame" asks for one unit of the stream and gets exactly
// one delivery or one waiting notice. In HEVC mode a unit is one video packet of the hub's
// replay ring ("video" text message, then its fMP4 bytes as one binary message), in JPEG mode
// one picture (one binary message). Also the "stream" switch between the two.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "hevc_engine/video_records.h"
#include "server/viewer_session.h"

namespace orvo::server {

inline constexpr std::chrono::milliseconds kHevcPollGap{4};
inline constexpr std::chrono::milliseconds kJpegMinFrameGap{50};
inline constexpr std::size_t kMaxFrameBytes = 16'777'216;

// "frame" in the session's current mode.
Task<Step> handle_frame(SessionContext& context);

// "stream", after the session loop has applied the format-switch limit.
Task<Step> handle_stream(SessionContext& context, StreamFormat format);

// The "video" message announcing a packet: the header's members as the header writes itself,
// "type", "generation", and the diagnostics' epoch when the header carries none of its own.
std::expected<nlohmann::json, std::string> video_message(const hevc_engine::VideoHeader& header,
                                                         std::uint32_t generation);
// The delivery figures as they stand, with the size of the packet about to go out.
nlohmann::json delivery_diagnostics(const DeliveryStats& stats, std::size_t packet_bytes);
// "ORVO_VIDEO_RESET generation=<n> diagnostics=<json> delivery=<json>" for a "video" message.
std::string video_reset_line(const nlohmann::json& message);

}  // namespace orvo::server
