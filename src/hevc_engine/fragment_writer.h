// The fragmented-MP4 writer. Every encoded picture (one Annex-B access unit) becomes one
// self-describing video packet:
//
//   u32 header length H (big-endian, at most kMaxVideoHeaderBytes)
//   H bytes of header: a VideoHeader as compact JSON, keys in byte order
//   reset packets only: the initialization segment (ftyp + moov)
//   moof (100 bytes) + mdat (8 + S bytes) holding the picture as its only sample
//
// The sample is the access unit's NAL units except VPS, SPS and PPS, each behind a 4-byte
// big-endian length. Every box is written here; no media library is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hevc_engine/video_records.h"
#include "platform/clock.h"

namespace orvo::hevc_engine {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxVideoHeaderBytes = 4096;
// One frame lasts this many ticks; the track's timescale is fps x 1000.
inline constexpr std::uint32_t kTicksPerFrame = 1000;
inline constexpr std::uint32_t kKeyframeSampleFlags = 0x02000000;     // depends on no other
inline constexpr std::uint32_t kNonKeyframeSampleFlags = 0x01010000;  // depends on others, non-sync

// The packetizer's state for one encoder instance, used only on that instance's encoder thread.
// The encoder thread arms `counters`, sets `epoch_origin_ms` at its first frame and sets
// `reset_pending` again after its output queue was emptied.
struct FragmentWriter {
  FragmentWriter(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                 std::uint32_t bitrate);

  // The decoder configuration record and ftyp + moov: built once per instance, never replaced.
  std::optional<Bytes> hvcc;
  std::optional<Bytes> init_segment;
  ResetCounters counters;
  // The record of the last reset packet, until the encoder thread takes it.
  std::optional<ResetDiagnostics> last_reset_diagnostics;
  // Wall-clock milliseconds since 1970 at the first frame the encoder fed.
  std::uint64_t epoch_origin_ms = 0;
  // Sample index of the last reset packet's access unit: decode time 0 of the current timeline.
  std::uint64_t base_index = 0;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate;
  std::uint32_t fragment_sequence = 1;
  // The next packet is a reset packet; until a keyframe arrives nothing is emitted.
  bool reset_pending = true;
};

// One video packet, nothing (the access unit yields no packet), or the error that ends the
// encoder instance. `duration_ticks` is the distance to the next access unit in ticks.
std::expected<std::optional<Bytes>, std::string> packetize_access_unit(
    FragmentWriter& writer, ByteSpan access_unit, std::uint64_t sample_index,
    std::uint32_t duration_ticks, platform::MonotonicInstant now);

// The NAL units of an Annex-B byte string, as ranges of the input in stream order. Bytes before
// the first start code belong to no unit; trailing zeros are cut off each unit; units that are
// empty or hold only zeros are dropped.
std::vector<ByteSpan> split_annex_b(ByteSpan stream);

// nal_unit_type of a NAL unit of at least one byte.
constexpr std::uint8_t nal_unit_type(ByteSpan nal) {
  return static_cast<std::uint8_t>((nal[0] >> 1) & 0x3F);
}

// A NAL unit payload with its emulation-prevention bytes (00 00 03) removed.
Bytes remove_emulation_prevention(ByteSpan payload);

// The HEVC decoder configuration record for one VPS, SPS and PPS (whole NAL units, as in the
// stream). Errors: "HEVC 参数集过短", "HEVC 参数集过长".
std::expected<Bytes, std::string> build_hvcc(ByteSpan vps, ByteSpan sps, ByteSpan pps);

// True when `hvcc` (a record built by build_hvcc) holds exactly these parameter sets.
bool hvcc_holds_parameter_sets(ByteSpan hvcc, ByteSpan vps, ByteSpan sps, ByteSpan pps);

// ftyp + moov for one track of width x height at fps x 1000 ticks per second.
// Errors: "HEVC 尺寸无效" (width or height outside 2..8192), "HEVC 帧率无效" (fps outside 1..60).
std::expected<Bytes, std::string> build_init_segment(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, ByteSpan hvcc);

// A box type of exactly four characters, checked at compile time.
struct BoxType {
  char code[4];
  consteval BoxType(const char (&text)[5]) : code{text[0], text[1], text[2], text[3]} {}
};

// size (u32, header included), type, payload. The list form writes the parts one after another.
Bytes write_box(BoxType type, ByteSpan payload);
Bytes write_box(BoxType type, std::initializer_list<ByteSpan> payload_parts);
// As write_box with the version (top 8 bits) and flags (low 24 bits) word before the payload.
Bytes write_full_box(BoxType type, std::uint8_t version, std::uint32_t flags, ByteSpan payload);

// The moof box around prebuilt mfhd, tfhd and tfdt boxes and a one-sample trun.
Bytes write_fragment_boxes(ByteSpan mfhd, ByteSpan tfhd, ByteSpan tfdt,
                           std::uint32_t sample_duration, std::uint32_t sample_size,
                           std::uint32_t sample_flags, std::uint32_t data_offset);

// The browser's codec string ("hvc1.1.6.L93.B0") of a decoder configuration record.
// Error: "hvcC 过短".
std::expected<std::string, std::string> hevc_codec_string(ByteSpan hvcc);

// Compact JSON bytes of a header object.
std::string encode_video_header(const nlohmann::json& header);
// The same, refusing a result longer than kMaxVideoHeaderBytes ("HEVC 头过大").
std::expected<std::string, std::string> encode_bounded_video_header(const nlohmann::json& header);

// "ORVO_MEDIA_RESET " + the record in declaration order + line feed (an empty record text if it
// cannot be written).
std::string media_reset_line(const ResetDiagnostics& record);
// Writes that line to standard error in one piece, serialised with every other writer of it.
// A failed write is ignored.
void write_media_reset_line(const ResetDiagnostics& record);

}  // namespace orvo::hevc_engine
