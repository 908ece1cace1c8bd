#include "viewer_hub/replay_ring.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "hevc_engine/video_records.h"
#include "viewer_hub/video_packet.h"

namespace orvo::viewer_hub {
namespace {

constexpr std::string_view kMissingInitSegment = "HEVC 视频缺少初始化分片";
constexpr std::string_view kJoinTooLarge = "HEVC 加入分片过大";
constexpr std::string_view kSequenceExhausted = "媒体序号已耗尽";

constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kLengthFieldBytes = 4;

using ByteSpan = std::span<const std::uint8_t>;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::uint32_t read_u32_be(ByteSpan bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// ftyp + moov at the start of a validated reset packet's fMP4 bytes.
ByteSpan init_segment_of(ByteSpan reset_fmp4) {
  const std::size_t ftyp_size = read_u32_be(reset_fmp4);
  const std::size_t moov_size = read_u32_be(reset_fmp4.subspan(ftyp_size));
  return reset_fmp4.first(ftyp_size + moov_size);
}

// A reset packet in all but name: a decoder starts from it with nothing before it. Its header
// is a record (declaration order) and carries no diagnostics, which belong to real resets.
std::expected<SharedPacket, std::string> build_join_packet(ByteSpan init_segment,
                                                           const hevc_engine::VideoHeader& header,
                                                           ByteSpan fragment) {
  const hevc_engine::VideoHeader join_header{
      .reset = true,
      .keyframe = true,
      .codec = header.codec,
      .width = header.width,
      .height = header.height,
      .fps = header.fps,
      .bitrate = header.bitrate,
      .hardware = header.hardware,
      .media_epoch = header.media_epoch,
      .diagnostics = std::nullopt,
  };
  const std::string header_text = hevc_engine::write_video_header_record(join_header);
  const std::size_t size =
      kLengthFieldBytes + header_text.size() + init_segment.size() + fragment.size();
  if (size > kMaxVideoPacketBytes) return failure(kJoinTooLarge);

  std::vector<std::uint8_t> join;
  join.reserve(size);
  append_u32_be(join, static_cast<std::uint32_t>(header_text.size()));
  join.insert(join.end(), header_text.begin(), header_text.end());
  join.insert(join.end(), init_segment.begin(), init_segment.end());
  join.insert(join.end(), fragment.begin(), fragment.end());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(join));
}

std::uint64_t entry_bytes(const ReplayEntry& entry) {
  return entry.packet->size() + (entry.join ? entry.join->size() : 0);
}

void drop_oldest(ReplayRing& ring) {
  ring.total_bytes -= entry_bytes(ring.entries.front());
  ring.entries.pop_front();
}

void clear_entries(ReplayRing& ring) {
  ring.entries.clear();
  ring.total_bytes = 0;
}

std::vector<std::uint8_t> copy_of(const SharedPacket& bytes) {
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

void ReplayRing::reset() {
  init_segment.clear();
  entries.clear();
  total_bytes = 0;
  next_sequence = 0;
}

std::expected<void, std::string> publish_video_packet(ReplayRing& ring,
                                                      std::vector<std::uint8_t> packet) {
  // Moving the vector keeps its heap buffer, so storing below copies nothing.
  auto stored = std::make_shared<const std::vector<std::uint8_t>>(std::move(packet));
  auto parsed = parse_video_packet(*stored);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  SharedPacket join;
  if (parsed->header.reset) {
    const ByteSpan init_segment = init_segment_of(parsed->fmp4);
    ring.init_segment.assign(init_segment.begin(), init_segment.end());
    clear_entries(ring);
    // A reset packet is its own join packet; the buffer is immutable, so sharing it is as good
    // as a copy. It still counts twice, as every join does.
    join = stored;
  } else {
    if (ring.init_segment.empty()) return failure(kMissingInitSegment);
    if (parsed->header.keyframe.value_or(false)) {
      auto built = build_join_packet(ring.init_segment, parsed->header, parsed->fmp4);
      if (!built) return std::unexpected(std::move(built.error()));
      join = std::move(*built);
    }
  }

  // The last number stays unused so that a cursor (sequence + 1) can never wrap around.
  if (ring.next_sequence == kLastSequence) return failure(kSequenceExhausted);
  const std::uint64_t sequence = ring.next_sequence++;

  const bool starts_here = join != nullptr;
  ring.entries.push_back(ReplayEntry{std::move(stored), sequence, std::move(join)});
  ring.total_bytes += entry_bytes(ring.entries.back());

  // Nobody needs what came before a starting point: a lagging viewer restarts here anyway.
  if (starts_here) {
    while (ring.entries.size() > 1)
      drop_oldest(ring);
  }
  // One entry is at most 8 MiB of packet and 8 MiB of join, so the newest always stays.
  while (ring.entries.size() > 1 &&
         (ring.total_bytes > kReplayRingMaxBytes || ring.entries.size() > kReplayRingMaxEntries))
    drop_oldest(ring);
  return {};
}

std::optional<std::vector<std::uint8_t>> replay_next_packet(const ReplayRing& ring,
                                                            std::optional<std::uint64_t>& cursor) {
  if (ring.entries.empty()) return std::nullopt;

  const std::uint64_t oldest = ring.entries.front().sequence;
  if (cursor && *cursor >= oldest) {
    // Sequences are contiguous, so the cursor's entry sits at a fixed offset from the oldest.
    const std::uint64_t offset = *cursor - oldest;
    if (offset >= ring.entries.size()) return std::nullopt;
    const ReplayEntry& entry = ring.entries[offset];
    cursor = entry.sequence + 1;
    return copy_of(entry.packet);
  }

  const auto start = std::find_if(ring.entries.rbegin(), ring.entries.rend(),
                                  [](const ReplayEntry& entry) { return entry.join != nullptr; });
  if (start == ring.entries.rend()) return std::nullopt;
  cursor = start->sequence + 1;
  return copy_of(start->join);
}

}  // namespace orvo::viewer_hub
