#include "viewer_hub/replay_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hevc_engine/fragment_writer.h"
#include "support/hevc_units.h"
#include "support/mp4_boxes.h"
#include "viewer_hub/video_packet.h"

namespace orvo::viewer_hub {
namespace {

namespace mp4 = orvo::testing::mp4;
using hevc_engine::Bytes;
using namespace std::chrono_literals;

constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();
constexpr char kMissingInit[] = "HEVC 视频缺少初始化分片";
constexpr char kJoinTooLarge[] = "HEVC 加入分片过大";
constexpr char kExhausted[] = "媒体序号已耗尽";

using testing::hevc::concat;
using testing::hevc::kIdrWRadl;
using testing::hevc::kTrailR;
constexpr std::uint64_t kEpochOrigin = 1'700'000'000'000;

// One access unit of NAL units: a slice with `payload` filler bytes, parameter sets first.
Bytes access_unit(std::uint8_t slice_type, std::size_t payload, bool parameter_sets) {
  namespace hevc = testing::hevc;
  const Bytes slice = hevc::slice_with_payload(slice_type, payload);
  return parameter_sets ? hevc::annex_b({hevc::kVps, hevc::kSps, hevc::kPps, slice})
                        : hevc::annex_b({slice});
}

// Packets of one stream, made by the real packetizer. A packet's size grows byte for byte with
// `payload`; nothing else in it depends on the payload.
class PacketSource {
 public:
  explicit PacketSource(std::uint32_t width = 1920, std::uint32_t height = 1080)
      : writer_(width, height, 30, 4'000'000) {
    writer_.epoch_origin_ms = kEpochOrigin;
  }

  // The stream's first packet, or the first after the encoder emptied its queue.
  Bytes reset_packet(std::size_t payload = 3) {
    writer_.reset_pending = true;
    return feed(access_unit(kIdrWRadl, payload, true));
  }
  Bytes keyframe(std::size_t payload = 3) { return feed(access_unit(kIdrWRadl, payload, false)); }
  Bytes delta(std::size_t payload = 3) { return feed(access_unit(kTrailR, payload, false)); }

 private:
  Bytes feed(const Bytes& unit) {
    auto packet = hevc_engine::packetize_access_unit(writer_, unit, index_++, 1000,
                                                     platform::MonotonicInstant(1000h));
    if (!packet) throw std::runtime_error("packetizing failed: " + packet.error());
    if (!*packet) throw std::runtime_error("the access unit produced no packet");
    return std::move(**packet);
  }

  hevc_engine::FragmentWriter writer_;
  std::uint64_t index_ = 0;
};

std::size_t body_offset(const Bytes& packet) {
  return 4 + mp4::read_u32(packet, 0);
}

Bytes body_of(const Bytes& packet) {
  return Bytes(packet.begin() + static_cast<long>(body_offset(packet)), packet.end());
}

// ftyp + moov of a reset packet, found with the test's own box walker.
Bytes init_segment_of(const Bytes& reset) {
  const Bytes body = body_of(reset);
  auto boxes = mp4::parse_boxes(body);
  if (!boxes || boxes->size() != 4) throw std::runtime_error("not a reset packet");
  const std::size_t length = (*boxes)[0].size + (*boxes)[1].size;
  return Bytes(body.begin(), body.begin() + static_cast<long>(length));
}

// The packet with its header edited.
Bytes with_header(const Bytes& packet, void (*edit)(nlohmann::json&)) {
  const auto header_end = packet.begin() + static_cast<long>(body_offset(packet));
  nlohmann::json header = nlohmann::json::parse(packet.begin() + 4, header_end);
  edit(header);
  const std::string text = hevc_engine::encode_video_header(header);
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(text.size() >> shift));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), header_end, packet.end());
  return out;
}

void publish_ok(ReplayRing& ring, Bytes packet) {
  auto published = publish_video_packet(ring, std::move(packet));
  ASSERT_TRUE(published) << published.error();
}

std::string publish_error(ReplayRing& ring, Bytes packet) {
  auto published = publish_video_packet(ring, std::move(packet));
  return published ? "(stored)" : published.error();
}

std::vector<std::uint64_t> sequences(const ReplayRing& ring) {
  std::vector<std::uint64_t> out;
  for (const ReplayEntry& entry : ring.entries)
    out.push_back(entry.sequence);
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s <= last; ++s)
    out.push_back(s);
  return out;
}

Bytes bytes_of(const SharedPacket& packet) {
  return *packet;
}

// What a failed publish must leave alone: the same buffers, counters and init segment.
struct RingState {
  Bytes init_segment;
  std::vector<std::uint64_t> sequences;
  std::vector<const void*> buffers;
  std::uint64_t total_bytes;
  std::uint64_t next_sequence;

  explicit RingState(const ReplayRing& ring)
      : init_segment(ring.init_segment),
        sequences(viewer_hub::sequences(ring)),
        total_bytes(ring.total_bytes),
        next_sequence(ring.next_sequence) {
    for (const ReplayEntry& entry : ring.entries) {
      buffers.push_back(entry.packet.get());
      buffers.push_back(entry.join.get());
    }
  }
  friend bool operator==(const RingState&, const RingState&) = default;
};

// ---- initial state and reset packets --------------------------------------------------------

TEST(ReplayRingTest, StartsEmptyAndGivesNothing) {
  const ReplayRing ring;
  EXPECT_TRUE(ring.init_segment.empty());
  EXPECT_TRUE(ring.entries.empty());
  EXPECT_EQ(ring.total_bytes, 0u);
  EXPECT_EQ(ring.next_sequence, 0u);
  for (std::optional<std::uint64_t> start :
       std::initializer_list<std::optional<std::uint64_t>>{std::nullopt, 0, 7}) {
    std::optional<std::uint64_t> cursor = start;
    EXPECT_FALSE(replay_next_packet(ring, cursor));
    EXPECT_EQ(cursor, start);
  }
}

TEST(ReplayRingTest, ResetPacketIsItsOwnJoinPacketAndCountsTwice) {
  PacketSource source;
  const Bytes reset = source.reset_packet();
  ReplayRing ring;
  publish_ok(ring, reset);

  ASSERT_EQ(sequences(ring), std::vector<std::uint64_t>{0});
  const ReplayEntry& entry = ring.entries.front();
  EXPECT_EQ(bytes_of(entry.packet), reset);
  ASSERT_TRUE(entry.join);
  EXPECT_EQ(bytes_of(entry.join), reset);
  EXPECT_EQ(ring.total_bytes, 2 * reset.size());
  EXPECT_EQ(ring.next_sequence, 1u);
  EXPECT_EQ(ring.init_segment, init_segment_of(reset));

  std::optional<std::uint64_t> cursor;
  EXPECT_EQ(replay_next_packet(ring, cursor), reset);
  EXPECT_EQ(cursor, 1u);
}

TEST(ReplayRingTest, StoringTakesTheBufferOverAndRepliesAreCopies) {
  PacketSource source;
  Bytes reset = source.reset_packet();
  const Bytes expected = reset;
  const std::uint8_t* buffer = reset.data();
  ReplayRing ring;
  publish_ok(ring, std::move(reset));
  EXPECT_EQ(ring.entries.front().packet->data(), buffer);

  std::optional<std::uint64_t> cursor;
  auto reply = replay_next_packet(ring, cursor);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, expected);
  EXPECT_NE(reply->data(), buffer);
}

TEST(ReplayRingTest, NewResetPacketReplacesTheInitSegmentAndEmptiesTheRing) {
  PacketSource first;
  PacketSource second(1280, 720);  // a new encoder instance: other track header, other moov
  ReplayRing ring;
  publish_ok(ring, first.reset_packet());
  publish_ok(ring, first.delta());
  publish_ok(ring, first.delta());
  std::optional<std::uint64_t> caught_up = 3;
  std::optional<std::uint64_t> behind = 1;

  const Bytes reset = second.reset_packet();
  ASSERT_NE(init_segment_of(reset), ring.init_segment);
  publish_ok(ring, reset);
  EXPECT_EQ(ring.init_segment, init_segment_of(reset));
  // Sequence numbers go on: viewers keep their cursors across a reset packet.
  EXPECT_EQ(sequences(ring), std::vector<std::uint64_t>{3});
  EXPECT_EQ(ring.total_bytes, 2 * reset.size());
  EXPECT_EQ(replay_next_packet(ring, caught_up), reset);
  EXPECT_EQ(replay_next_packet(ring, behind), reset);
  EXPECT_EQ(caught_up, 4u);
  EXPECT_EQ(behind, 4u);
}

// ---- join packets ---------------------------------------------------------------------------

TEST(ReplayRingTest, KeyframeGetsAJoinPacketWithTheInitSegmentAndCutsTheRingBack) {
  PacketSource source;
  const Bytes reset = source.reset_packet();
  ReplayRing ring;
  publish_ok(ring, reset);
  publish_ok(ring, source.delta());
  publish_ok(ring, source.delta());
  const Bytes keyframe = source.keyframe();
  publish_ok(ring, keyframe);

  ASSERT_EQ(sequences(ring), std::vector<std::uint64_t>{3});
  const ReplayEntry& entry = ring.entries.front();
  ASSERT_TRUE(entry.join);
  const Bytes join = bytes_of(entry.join);
  EXPECT_EQ(ring.total_bytes, keyframe.size() + join.size());

  // A record header (declaration order) and then a reset packet's body for this keyframe.
  const std::string header =
      R"({"reset":true,"keyframe":true,"codec":"hvc1.1.6.L93.B0","width":1920,"height":1080,)"
      R"("fps":30,"bitrate":4000000,"hardware":true,"mediaEpoch":1700000000000})";
  auto parts = mp4::split_video_packet(join);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->header_length, header.size());
  EXPECT_EQ(parts->header, header);
  EXPECT_EQ(Bytes(parts->body.begin(), parts->body.end()),
            concat({init_segment_of(reset), body_of(keyframe)}));

  auto parsed = parse_video_packet(join);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(parsed->header.reset);
  EXPECT_FALSE(parsed->header.diagnostics);
}

TEST(ReplayRingTest, JoinHeaderLeavesOutAnAbsentMediaEpoch) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring,
             with_header(source.keyframe(), [](nlohmann::json& h) { h.erase("mediaEpoch"); }));
  auto parts = mp4::split_video_packet(*ring.entries.front().join);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(parts->header,
            R"({"reset":true,"keyframe":true,"codec":"hvc1.1.6.L93.B0","width":1920,)"
            R"("height":1080,"fps":30,"bitrate":4000000,"hardware":true})");
}

TEST(ReplayRingTest, PacketsWithoutKeyframeTrueGetNoJoinPacket) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring, source.delta());  // "keyframe": false
  publish_ok(ring, with_header(source.delta(), [](nlohmann::json& h) { h.erase("keyframe"); }));
  publish_ok(ring, with_header(source.keyframe(), [](nlohmann::json& h) { h.erase("keyframe"); }));
  ASSERT_EQ(sequences(ring), range(0, 3));
  for (std::size_t i = 1; i < ring.entries.size(); ++i)
    EXPECT_FALSE(ring.entries[i].join) << "entry " << i;
}

// The keyframe whose join packet is `join_size` bytes long, found from a small one.
Bytes keyframe_with_join_of(PacketSource& source, std::size_t join_size) {
  PacketSource probe_source;
  ReplayRing probe;
  publish_ok(probe, probe_source.reset_packet());
  constexpr std::size_t kProbePayload = 10;
  publish_ok(probe, probe_source.keyframe(kProbePayload));
  const std::size_t probe_join = probe.entries.front().join->size();
  return source.keyframe(kProbePayload + join_size - probe_join);
}

TEST(ReplayRingTest, JoinPacketsAboveEightMebibytesAreRefused) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring, source.delta());
  const RingState before(ring);

  Bytes too_large = keyframe_with_join_of(source, kMaxVideoPacketBytes + 1);
  ASSERT_LE(too_large.size(), kMaxVideoPacketBytes);
  EXPECT_EQ(publish_error(ring, std::move(too_large)), kJoinTooLarge);
  EXPECT_EQ(RingState(ring), before);  // not stored, not cut back

  publish_ok(ring, keyframe_with_join_of(source, kMaxVideoPacketBytes));
  ASSERT_EQ(sequences(ring), std::vector<std::uint64_t>{2});
  EXPECT_EQ(ring.entries.front().join->size(), kMaxVideoPacketBytes);
}

// ---- replay ---------------------------------------------------------------------------------

TEST(ReplayRingTest, ViewersReplayFromTheirCursorsOrFromTheNewestKeyframe) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  for (int i = 1; i <= 6; ++i)
    publish_ok(ring, source.delta());
  const Bytes seven = source.keyframe();
  const Bytes eight = source.delta();
  const Bytes nine = source.delta();
  for (const Bytes& packet : {seven, eight, nine})
    publish_ok(ring, packet);
  ASSERT_EQ(sequences(ring), range(7, 9));
  const Bytes join_seven = bytes_of(ring.entries.front().join);

  std::optional<std::uint64_t> newcomer;
  EXPECT_EQ(replay_next_packet(ring, newcomer), join_seven);
  EXPECT_EQ(replay_next_packet(ring, newcomer), eight);
  EXPECT_EQ(replay_next_packet(ring, newcomer), nine);
  EXPECT_EQ(newcomer, 10u);
  EXPECT_FALSE(replay_next_packet(ring, newcomer));
  EXPECT_EQ(newcomer, 10u);

  std::optional<std::uint64_t> at_eight = 8;
  EXPECT_EQ(replay_next_packet(ring, at_eight), eight);
  EXPECT_EQ(at_eight, 9u);

  std::optional<std::uint64_t> behind = 5;
  EXPECT_EQ(replay_next_packet(ring, behind), join_seven);
  EXPECT_EQ(behind, 8u);

  std::optional<std::uint64_t> ahead = 11;
  EXPECT_FALSE(replay_next_packet(ring, ahead));
  EXPECT_EQ(ahead, 11u);

  // Cursor 10 waits for packet 10.
  std::optional<std::uint64_t> at_ten = 10;
  ASSERT_EQ(ring.next_sequence, 10u);
  EXPECT_FALSE(replay_next_packet(ring, at_ten));
  EXPECT_EQ(at_ten, 10u);
  const Bytes ten = source.delta();
  publish_ok(ring, ten);
  EXPECT_EQ(replay_next_packet(ring, at_ten), ten);
  EXPECT_EQ(at_ten, 11u);
}

// ---- trimming -------------------------------------------------------------------------------

TEST(ReplayRingTest, CountCapKeepsTheNewest512) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring, source.keyframe());
  ASSERT_EQ(sequences(ring), std::vector<std::uint64_t>{1});
  std::uint64_t expected_bytes = 0;
  std::vector<Bytes> deltas;
  for (int i = 0; i < 600; ++i) {
    deltas.push_back(source.delta(static_cast<std::size_t>(i % 7)));
    publish_ok(ring, deltas.back());
  }
  EXPECT_EQ(sequences(ring), range(601 - 511, 601));
  for (std::size_t i = 600 - 512; i < 600; ++i)
    expected_bytes += deltas[i].size();
  EXPECT_EQ(ring.total_bytes, expected_bytes);
  EXPECT_EQ(bytes_of(ring.entries.back().packet), deltas.back());
  EXPECT_TRUE(
      std::ranges::none_of(ring.entries, [](const ReplayEntry& e) { return e.join != nullptr; }));
}

TEST(ReplayRingTest, After511DeltasTheKeyframeGoesAndNewViewersWaitForTheNext) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  for (int i = 0; i < 511; ++i)
    publish_ok(ring, source.delta());
  ASSERT_EQ(ring.entries.size(), kReplayRingMaxEntries);
  EXPECT_EQ(ring.entries.front().sequence, 0u);
  std::optional<std::uint64_t> following;
  ASSERT_TRUE(replay_next_packet(ring, following));  // the reset packet
  while (replay_next_packet(ring, following)) {
  }
  ASSERT_EQ(following, 512u);

  const Bytes last = source.delta();
  publish_ok(ring, last);
  ASSERT_EQ(sequences(ring), range(1, 512));

  std::optional<std::uint64_t> newcomer;
  std::optional<std::uint64_t> fell_behind = 0;
  EXPECT_FALSE(replay_next_packet(ring, newcomer));
  EXPECT_FALSE(replay_next_packet(ring, fell_behind));
  EXPECT_EQ(newcomer, std::nullopt);
  EXPECT_EQ(fell_behind, 0u);
  // A viewer that kept up is not affected.
  EXPECT_EQ(replay_next_packet(ring, following), last);

  publish_ok(ring, source.keyframe());
  const Bytes join = bytes_of(ring.entries.front().join);
  EXPECT_EQ(replay_next_packet(ring, newcomer), join);
  EXPECT_EQ(replay_next_packet(ring, fell_behind), join);
  EXPECT_EQ(newcomer, 514u);
}

TEST(ReplayRingTest, ByteCapTrimsTheOldestButNeverTheNewest) {
  PacketSource source;
  ReplayRing ring;
  // A reset packet of the largest size counts 16 MiB exactly, which is still within the cap.
  const std::size_t reset_overhead = source.reset_packet(0).size();
  const Bytes largest_reset = source.reset_packet(kMaxVideoPacketBytes - reset_overhead);
  ASSERT_EQ(largest_reset.size(), kMaxVideoPacketBytes);
  publish_ok(ring, largest_reset);
  EXPECT_EQ(ring.total_bytes, kReplayRingMaxBytes);
  ASSERT_EQ(sequences(ring), std::vector<std::uint64_t>{0});

  // One more byte's worth of packet pushes it out.
  const Bytes small = source.delta();
  publish_ok(ring, small);
  EXPECT_EQ(sequences(ring), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ring.total_bytes, small.size());

  // Several entries of exactly 16 MiB together stay; one byte more pushes the oldest out.
  const Bytes reset = source.reset_packet();
  const std::size_t delta_overhead = source.delta(0).size();
  const Bytes first = source.delta(kMaxVideoPacketBytes - delta_overhead);
  const Bytes second = source.delta(kMaxVideoPacketBytes - 2 * reset.size() - delta_overhead);
  for (const Bytes& packet : {reset, first, second})
    publish_ok(ring, packet);
  EXPECT_EQ(sequences(ring), range(2, 4));
  EXPECT_EQ(ring.total_bytes, kReplayRingMaxBytes);
  const Bytes smallest = source.delta(0);
  publish_ok(ring, smallest);
  EXPECT_EQ(sequences(ring), range(3, 5));
  EXPECT_EQ(ring.total_bytes, first.size() + second.size() + smallest.size());

  // Three-mebibyte deltas: five fit in 16 MiB, the sixth pushes the oldest out.
  constexpr std::size_t kLarge = 3 * 1024 * 1024;
  std::vector<Bytes> large;
  for (int i = 0; i < 6; ++i) {
    large.push_back(source.delta(kLarge));
    publish_ok(ring, large.back());
    ASSERT_LE(ring.total_bytes, kReplayRingMaxBytes);
  }
  EXPECT_EQ(sequences(ring), range(7, 11));
  std::uint64_t expected = 0;
  for (std::size_t i = 1; i < large.size(); ++i)
    expected += large[i].size();
  EXPECT_EQ(ring.total_bytes, expected);
}

// ---- refusals -------------------------------------------------------------------------------

TEST(ReplayRingTest, PacketsBeforeTheFirstResetPacketAreRefused) {
  PacketSource source;
  const Bytes reset = source.reset_packet();
  const Bytes keyframe = source.keyframe();
  const Bytes delta = source.delta();
  ReplayRing ring;
  EXPECT_EQ(publish_error(ring, delta), kMissingInit);
  EXPECT_EQ(publish_error(ring, keyframe), kMissingInit);
  EXPECT_EQ(RingState(ring), RingState(ReplayRing{}));

  publish_ok(ring, reset);
  publish_ok(ring, delta);
  ring.reset();
  EXPECT_EQ(RingState(ring), RingState(ReplayRing{}));
  EXPECT_EQ(publish_error(ring, delta), kMissingInit);
  EXPECT_EQ(RingState(ring), RingState(ReplayRing{}));
  publish_ok(ring, reset);
  EXPECT_EQ(sequences(ring), std::vector<std::uint64_t>{0});
}

TEST(ReplayRingTest, InvalidPacketsAreRefusedWithTheValidatorsTextAndChangeNothing) {
  PacketSource source;
  ReplayRing ring;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring, source.delta());
  const RingState before(ring);

  Bytes extra = source.keyframe();
  extra.push_back(0x00);
  EXPECT_EQ(publish_error(ring, extra), "HEVC 分片存在多余数据");
  EXPECT_EQ(publish_error(ring, {0x00, 0x00}), "HEVC 分片大小无效");
  Bytes bad_reset = source.reset_packet();
  bad_reset.resize(bad_reset.size() - 1);
  EXPECT_EQ(publish_error(ring, bad_reset), "HEVC MP4 box 大小无效");
  EXPECT_EQ(RingState(ring), before);
}

TEST(ReplayRingTest, SequenceNumbersRunOutOneBeforeTheLast) {
  PacketSource source;
  ReplayRing ring;
  ring.next_sequence = kLastSequence - 2;
  publish_ok(ring, source.reset_packet());
  publish_ok(ring, source.delta());
  ASSERT_EQ(sequences(ring), (std::vector<std::uint64_t>{kLastSequence - 2, kLastSequence - 1}));
  std::optional<std::uint64_t> cursor = kLastSequence - 1;
  ASSERT_TRUE(replay_next_packet(ring, cursor));
  EXPECT_EQ(cursor, kLastSequence);
  EXPECT_FALSE(replay_next_packet(ring, cursor));

  const RingState before(ring);
  EXPECT_EQ(publish_error(ring, source.delta()), kExhausted);
  EXPECT_EQ(RingState(ring), before);
  // A keyframe is refused before it cuts anything back.
  EXPECT_EQ(publish_error(ring, source.keyframe()), kExhausted);
  EXPECT_EQ(RingState(ring), before);

  // A reset packet has already replaced the init segment and emptied the ring when it is refused.
  PacketSource other(1280, 720);
  const Bytes reset = other.reset_packet();
  EXPECT_EQ(publish_error(ring, reset), kExhausted);
  EXPECT_EQ(ring.init_segment, init_segment_of(reset));
  EXPECT_TRUE(ring.entries.empty());
  EXPECT_EQ(ring.total_bytes, 0u);
  EXPECT_EQ(ring.next_sequence, kLastSequence);

  ring.reset();
  publish_ok(ring, other.reset_packet());
  EXPECT_EQ(sequences(ring), std::vector<std::uint64_t>{0});
}

// ---- randomized -----------------------------------------------------------------------------

// The ring's own invariants, checked after every operation.
void expect_ring_invariants(const ReplayRing& ring) {
  ASSERT_LE(ring.entries.size(), kReplayRingMaxEntries);
  ASSERT_LE(ring.total_bytes, kReplayRingMaxBytes);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < ring.entries.size(); ++i) {
    const ReplayEntry& entry = ring.entries[i];
    sum += entry.packet->size() + (entry.join ? entry.join->size() : 0);
    if (i > 0) {
      ASSERT_EQ(entry.sequence, ring.entries[i - 1].sequence + 1);
      // An entry with a join packet cuts the ring back, so only the oldest can have one.
      ASSERT_FALSE(entry.join) << "join packet on entry " << entry.sequence;
    }
  }
  ASSERT_EQ(ring.total_bytes, sum);
  if (!ring.entries.empty()) {
    ASSERT_EQ(ring.entries.back().sequence + 1, ring.next_sequence);
    ASSERT_FALSE(ring.init_segment.empty());
  }
}

struct SimulatedViewer {
  std::optional<std::uint64_t> cursor;
  // Sequence of the last packet received in the current stream.
  std::optional<std::uint64_t> last;
};

// How often each kind of event happened, so that the run is known to reach every rule.
struct Coverage {
  int joins = 0;
  int follow_ups = 0;
  int nothing_replies = 0;
  int count_trims = 0;
  int byte_trims = 0;
  int refusals = 0;
  int exhausted = 0;
};

class RandomRun {
 public:
  static constexpr int kPhaseSteps = 1'500;
  // After the three phases the hub resets the ring.
  static constexpr int kRunPhases = 3 * kPhaseSteps;

  RandomRun(std::uint64_t seed, std::uint64_t first_sequence) : random_(seed) {
    ring_.next_sequence = first_sequence;
    // The encoder's stream has begun before the hub's ring: packets come out from the start,
    // and the first ones the ring sees are refused until a reset packet arrives.
    source_.reset_packet();
  }

  void step(int index) {
    // Phases: frequent keyframes, none at all (the count cap), and rare ones with large
    // pictures (the byte cap).
    const int phase = (index / kPhaseSteps) % 3;
    const int roll = uniform(0, 99);
    if (roll < 60) {
      publish(phase);
    } else if (roll < 96) {
      SimulatedViewer& viewer = viewers_[uniform(0, static_cast<int>(viewers_.size()) - 1)];
      // Viewer 0 always catches up; the others pull a few packets and fall behind.
      const int pulls = &viewer == &viewers_[0] ? 1'000 : uniform(1, 8);
      for (int i = 0; i < pulls && replay(viewer); ++i) {
      }
    } else {
      // A viewer leaves and a new one takes its place.
      viewers_[uniform(0, static_cast<int>(viewers_.size()) - 1)] = SimulatedViewer{};
    }
    if (index % kRunPhases == kRunPhases - 1) {
      // The hub switches the stream or its last viewer left: sequences start over.
      ring_.reset();
      for (SimulatedViewer& viewer : viewers_)
        viewer = SimulatedViewer{};
    }
    expect_ring_invariants(ring_);
  }

  const Coverage& coverage() const { return coverage_; }

 private:
  int uniform(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }

  std::size_t payload(int phase) {
    const int roll = uniform(0, 999);
    if (phase == 2 && roll < 50) return static_cast<std::size_t>(uniform(1'000'000, 7'900'000));
    if (roll < (phase == 1 ? 10 : 100)) return static_cast<std::size_t>(uniform(20'000, 400'000));
    return static_cast<std::size_t>(uniform(0, 2'000));
  }

  void publish(int phase) {
    const int kind_roll = uniform(0, 999);
    // Phase 1 has neither keyframes nor resets, so the count cap is reached.
    const int reset_per_mille = phase == 0 ? 15 : phase == 1 ? 0 : 3;
    const int keyframe_per_mille = phase == 0 ? 100 : phase == 1 ? 0 : 5;
    const bool reset = kind_roll < reset_per_mille;
    const bool keyframe = !reset && kind_roll < reset_per_mille + keyframe_per_mille;
    const bool invalid = !reset && !keyframe && kind_roll >= 980;
    Bytes packet = reset      ? source_.reset_packet(payload(phase))
                   : keyframe ? source_.keyframe(payload(phase))
                              : source_.delta(payload(phase));
    if (invalid) packet.push_back(0x00);
    const std::uint8_t* buffer = packet.data();
    const std::optional<Bytes> init_segment =
        reset ? std::optional(init_segment_of(packet)) : std::nullopt;

    const RingState before(ring_);
    const std::size_t entries_before = ring_.entries.size();
    const bool exhausted = ring_.next_sequence == kLastSequence;
    auto published = publish_video_packet(ring_, std::move(packet));

    // The expected outcome, rule by rule.
    const char* refusal = invalid                                 ? "HEVC 分片存在多余数据"
                          : !reset && before.init_segment.empty() ? kMissingInit
                          : exhausted                             ? kExhausted
                                                                  : nullptr;
    if (refusal) {
      ASSERT_FALSE(published);
      ASSERT_EQ(published.error(), refusal);
      ++coverage_.refusals;
      if (exhausted) ++coverage_.exhausted;
      if (exhausted && reset) {
        // The one refusal that changes the ring: the reset has already happened.
        ASSERT_TRUE(ring_.entries.empty());
        ASSERT_EQ(ring_.total_bytes, 0u);
        ASSERT_EQ(ring_.init_segment, *init_segment);
        ASSERT_EQ(ring_.next_sequence, kLastSequence);
      } else {
        ASSERT_EQ(RingState(ring_), before);
      }
      return;
    }

    ASSERT_TRUE(published) << published.error();
    // The newest entry is the packet itself, in the buffer it came in, and never trimmed.
    const ReplayEntry& newest = ring_.entries.back();
    ASSERT_EQ(newest.sequence, before.next_sequence);
    ASSERT_EQ(newest.packet->data(), buffer);
    ASSERT_EQ(newest.join != nullptr, reset || keyframe);
    if (reset) {
      ASSERT_EQ(ring_.init_segment, *init_segment);
    }
    if (reset || keyframe) {
      ASSERT_EQ(ring_.entries.size(), 1u);
    } else if (ring_.entries.size() <= entries_before) {
      if (entries_before == kReplayRingMaxEntries && ring_.entries.size() == entries_before)
        ++coverage_.count_trims;
      else
        ++coverage_.byte_trims;
    }
  }

  // One replay for this viewer; false when it got nothing.
  bool replay(SimulatedViewer& viewer) {
    const std::optional<std::uint64_t> before = viewer.cursor;
    const bool follows =
        before && !ring_.entries.empty() && *before >= ring_.entries.front().sequence;
    auto reply = replay_next_packet(ring_, viewer.cursor);
    if (!reply) {
      EXPECT_EQ(viewer.cursor, before);
      // Nothing only when the viewer has everything or no starting point is left.
      const bool has_start = std::ranges::any_of(
          ring_.entries, [](const ReplayEntry& e) { return e.join != nullptr; });
      EXPECT_TRUE(ring_.entries.empty() || (follows && *before == ring_.next_sequence) ||
                  (!follows && !has_start));
      ++coverage_.nothing_replies;
      return false;
    }
    EXPECT_TRUE(viewer.cursor);
    const std::uint64_t sequence = *viewer.cursor - 1;
    const auto entry = std::ranges::find(ring_.entries, sequence, &ReplayEntry::sequence);
    EXPECT_NE(entry, ring_.entries.end());
    if (entry == ring_.entries.end()) return false;

    auto parsed = parse_video_packet(*reply);
    EXPECT_TRUE(parsed) << parsed.error();
    if (follows) {
      // The next packet of the viewer's stream.
      EXPECT_EQ(sequence, *before);
      EXPECT_EQ(*reply, *entry->packet);
      EXPECT_TRUE(viewer.last);
      if (viewer.last) {
        EXPECT_EQ(sequence, *viewer.last + 1);
      }
      ++coverage_.follow_ups;
    } else {
      // A new stream: a join packet, self-contained, starting with the current init segment.
      EXPECT_TRUE(entry->join);
      if (entry->join) {
        EXPECT_EQ(*reply, *entry->join);
      }
      if (parsed) {
        EXPECT_TRUE(parsed->header.reset);
        EXPECT_TRUE(
            std::ranges::equal(parsed->fmp4.first(ring_.init_segment.size()), ring_.init_segment));
      }
      if (viewer.last) {
        EXPECT_GT(sequence, *viewer.last);
      }
      ++coverage_.joins;
    }
    viewer.last = sequence;
    return true;
  }

  std::mt19937_64 random_;
  PacketSource source_;
  ReplayRing ring_;
  std::array<SimulatedViewer, 5> viewers_;
  Coverage coverage_;
};

class ReplayRingRandomTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ReplayRingRandomTest, InvariantsHoldForRandomPublishersAndViewers) {
  const std::uint64_t seed = GetParam();
  // One run starts close to the end of the sequence numbers.
  RandomRun run(seed, seed == 3 ? kLastSequence - 2'000 : 0);
  for (int i = 0; i < 6'000; ++i) {
    ASSERT_NO_FATAL_FAILURE(run.step(i)) << "step " << i;
    if (::testing::Test::HasFailure()) FAIL() << "step " << i;
  }
  const Coverage& c = run.coverage();
  EXPECT_GT(c.joins, 0);
  EXPECT_GT(c.follow_ups, 0);
  EXPECT_GT(c.nothing_replies, 0);
  EXPECT_GT(c.count_trims, 0);
  EXPECT_GT(c.byte_trims, 0);
  EXPECT_GT(c.refusals, 0);
  if (seed == 3) {
    EXPECT_GT(c.exhausted, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplayRingRandomTest, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

}  // namespace
}  // namespace orvo::viewer_hub
