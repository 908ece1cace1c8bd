// The one validator of HEVC video packets. The hub runs it on every packet it takes from the
// desktop service and every viewer session runs it again before sending; both rely on a packet
// that passed it being exactly
//
//   u32 header length H (big-endian, 2..4096), H bytes of VideoHeader JSON,
//   ftyp + moov (reset packets only), moof, mdat, and nothing after.
//
// Every box size is a real one: 9 bytes or more, inside the packet (no to-end, 64-bit or empty
// box), so a reader downstream can walk the boxes without checks of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "hevc_engine/fragment_writer.h"
#include "hevc_engine/video_records.h"

namespace orvo::viewer_hub {

inline constexpr std::size_t kMaxVideoPacketBytes = 8'388'608;
inline constexpr std::size_t kMinVideoHeaderBytes = 2;
inline constexpr std::size_t kMaxVideoHeaderBytes = hevc_engine::kMaxVideoHeaderBytes;

struct ParsedVideoPacket {
  hevc_engine::VideoHeader header;
  // Everything after the header: a view into the packet, valid as long as the packet's bytes.
  std::span<const std::uint8_t> fmp4;
};

// The packet's header and fMP4 bytes, or the text of the first check it fails. Touches no
// shared state; safe on any thread.
std::expected<ParsedVideoPacket, std::string> parse_video_packet(
    std::span<const std::uint8_t> packet);

}  // namespace orvo::viewer_hub
