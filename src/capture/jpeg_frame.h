// JPEG pictures of the newest captured frame for viewers in JPEG mode. Every picture carries the
// wall-clock time at which its request was served, in a comment segment right after SOI:
// FF FE, length 14, "KWOP", then Unix milliseconds as an unsigned 64-bit big-endian number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_control.h"
#include "capture/frame_size.h"
#include "platform/clock.h"

namespace orvo::platform {
class BandWorkers;
}

namespace orvo::capture {

inline constexpr std::size_t kTimestampSegmentSize = 16;
inline constexpr std::uint32_t kMaxJpegSide = 65535;

// Milliseconds since 1970-01-01 UTC of a wall-clock reading; 0 before 1970.
std::uint64_t unix_millis(platform::WallTicks ticks);

// The picture size for a frame: frames wider than `jpeg_width` are scaled to that width with
// the height rounded to nearest (at least 1, at most 65535); others keep their size.
FrameSize jpeg_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t jpeg_width);

// Encodes packed BGRA pixels (a large picture in bands on `workers`, see
// platform::encode_jpeg_banded) and inserts the timestamp segment after the encoder's SOI. The
// picture is written into the memory of `into` when it has room.
std::expected<std::vector<std::uint8_t>, std::string> encode_stamped_jpeg(
    platform::BandWorkers& workers, std::span<const std::uint8_t> bgra, std::uint32_t width,
    std::uint32_t height, int quality, std::uint64_t timestamp_ms,
    std::vector<std::uint8_t> into = {});

// What a picture request takes from the capture under its lock: the newest frame (shared, so
// capture can move on) and the session's picture settings. Encoding it needs no lock.
struct FrameSnapshot {
  SharedBytes bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t jpeg_width = 0;
  int quality = 75;
  std::uint64_t timestamp_ms = 0;  // when the request was served
};

// Marks the frame request and restarts capture when needed, as every picture request does; none
// when there is nothing to encode (no stream, capture not running, capture lock unusable).
std::optional<FrameSnapshot> snapshot_newest_frame(CaptureLock& capture_lock);

// The picture of a snapshot, sized to its JPEG width; empty bytes without a snapshot or a frame.
// The picture is written into the memory of `into` when it has room.
std::expected<std::vector<std::uint8_t>, std::string> encode_frame_snapshot(
    platform::BandWorkers& workers, const std::optional<FrameSnapshot>& snapshot,
    std::vector<std::uint8_t> into = {});

// One picture of the newest frame, sized to the session's JPEG width. Empty bytes when there is
// nothing to show (no stream, capture not running, no frame yet, capture lock unusable).
std::expected<std::vector<std::uint8_t>, std::string> capture_jpeg_frame(
    platform::BandWorkers& workers, CaptureLock& capture_lock);

}  // namespace orvo::capture
