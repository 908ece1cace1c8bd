// The hub's replay ring: the HEVC packets of the current group of pictures, shared by every
// viewer. Each viewer pulls at its own pace with a cursor of its own; one that is new or has
// fallen behind starts again at the newest keyframe with a join packet, a self-contained video
// packet (header, init segment, keyframe fragment) built once per keyframe.
//
// Memory follows one group of pictures: a keyframe cuts the ring back to itself, and the ring
// never holds more than kReplayRingMaxEntries entries or kReplayRingMaxBytes of packet and join
// bytes. Sequence numbers are contiguous from the oldest entry to next_sequence - 1.
//
// Not thread-safe: the hub calls everything here with its lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::viewer_hub {

inline constexpr std::size_t kReplayRingMaxEntries = 512;
inline constexpr std::uint64_t kReplayRingMaxBytes = 16'777'216;

// Immutable once stored; an entry trimmed while no reply is being copied from it is freed at once.
using SharedPacket = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ReplayEntry {
  // The packet as the desktop service produced it.
  SharedPacket packet;
  std::uint64_t sequence = 0;
  // Where a viewer can start: set on reset packets and keyframes, null otherwise.
  SharedPacket join;
};

struct ReplayRing {
  // ftyp + moov of the newest reset packet; empty until the first one.
  std::vector<std::uint8_t> init_segment;
  // Oldest first.
  std::deque<ReplayEntry> entries;
  // Packet plus join lengths over all entries.
  std::uint64_t total_bytes = 0;
  // What the next stored packet is numbered.
  std::uint64_t next_sequence = 0;

  // Back to the initial state (stream switch, last viewer gone): sequences restart at 0.
  void reset();
};

// Validates the packet and stores it, taking its buffer over without a copy. A reset packet
// replaces the init segment and empties the ring; a keyframe gets a join packet and cuts the
// ring back to itself. On error the packet is dropped and the ring is unchanged, except that a
// reset packet refused for exhausted sequence numbers has already emptied the ring.
std::expected<void, std::string> publish_video_packet(ReplayRing& ring,
                                                      std::vector<std::uint8_t> packet);

// A copy of the packet at the viewer's cursor, or of the newest join packet when the cursor is
// unset or older than the ring; the cursor then points past what was returned. Nothing (cursor
// unchanged) when the viewer has everything or no join packet is left to start from.
std::optional<std::vector<std::uint8_t>> replay_next_packet(const ReplayRing& ring,
                                                            std::optional<std::uint64_t>& cursor);

}  // namespace orvo::viewer_hub
