// The Annex B splitter and the packetizer. split_annex_b is compared with a second splitter that
// cuts at every 00 00 01; every packet the packetizer emits, over a sequence of access units
// with fuzzed stream settings and reset bookkeeping, must pass the packet validator and carry
// the writer's settings and the access unit's picture.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <chrono>
#include <vector>

#include "hevc_engine/fragment_writer.h"
#include "support/fuzz_check.h"
#include "viewer_hub/video_packet.h"

using namespace orvo;
using namespace orvo::hevc_engine;

namespace {

struct Piece {
  std::size_t offset;
  std::size_t length;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// Units between three-byte start codes (a four-byte one is a zero and a three-byte one), less
// trailing zeros, empty ones dropped.
std::vector<Piece> reference_split(ByteSpan stream) {
  std::vector<std::size_t> codes;
  for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) codes.push_back(i);
  }
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k] + 3;
    std::size_t end = k + 1 < codes.size() ? codes[k + 1] : stream.size();
    while (end > begin && stream[end - 1] == 0)
      --end;
    if (end > begin) pieces.push_back({begin, end - begin});
  }
  return pieces;
}

void check_split(ByteSpan stream) {
  std::vector<Piece> pieces;
  for (ByteSpan unit : split_annex_b(stream)) {
    fuzz::check(
        unit.data() >= stream.data() && unit.data() + unit.size() <= stream.data() + stream.size(),
        "a unit outside the stream");
    pieces.push_back({static_cast<std::size_t>(unit.data() - stream.data()), unit.size()});
  }
  fuzz::check(pieces == reference_split(stream), "split_annex_b differs from the reference");
}

double any_double(FuzzedDataProvider& input) {
  return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
}

void arm(FuzzedDataProvider& input, ResetCounters& c, platform::MonotonicInstant now) {
  c.armed_at = now - std::chrono::microseconds(
                         input.ConsumeIntegralInRange<std::int64_t>(-1'000'000, 100'000'000'000));
  c.trigger_output_seq = input.ConsumeIntegral<std::uint64_t>();
  c.queue_packets_before = input.ConsumeIntegral<std::uint64_t>();
  c.queue_bytes_before = input.ConsumeIntegral<std::uint64_t>();
  c.queue_oldest_ms = any_double(input);
  c.queue_packet_limit = input.ConsumeIntegral<std::uint64_t>();
  c.queue_byte_limit = input.ConsumeIntegral<std::uint64_t>();
  c.encoded_sample_bytes = input.ConsumeIntegral<std::uint64_t>();
  c.in_flight = input.ConsumeIntegral<std::uint64_t>();
  c.dequeue_gap_ms = any_double(input);
  c.source_ms = any_double(input);
  c.nv12_ms = any_double(input);
  c.encode_ms = any_double(input);
  c.dropped_packets = input.ConsumeIntegral<std::uint64_t>();
  c.coalesced_overflows = input.ConsumeIntegral<std::uint64_t>();
  c.skipped_until_keyframe = input.ConsumeIntegral<std::uint64_t>();
  c.reset_reason = static_cast<ResetReason>(input.ConsumeIntegralInRange<int>(0, 3));
  c.encoder_instance = input.ConsumeIntegral<std::uint64_t>();
  c.resets_emitted = input.ConsumeIntegral<std::uint64_t>();
  c.overflow_count = input.ConsumeIntegral<std::uint64_t>();
  c.total_dropped_packets = input.ConsumeIntegral<std::uint64_t>();
  c.encoder_start_reason = static_cast<EncoderStartReason>(input.ConsumeIntegralInRange<int>(0, 5));
}

// The sample the packet must carry: the access unit's units other than VPS, SPS and PPS (and
// other than one-byte units, which have no NAL header), each behind its 4-byte length.
Bytes expected_sample(ByteSpan access_unit) {
  Bytes sample;
  for (ByteSpan nal : split_annex_b(access_unit)) {
    if (nal.size() < 2) continue;
    const auto type = nal_unit_type(nal);
    if (type >= 32 && type <= 34) continue;
    for (int shift = 24; shift >= 0; shift -= 8)
      sample.push_back(static_cast<std::uint8_t>(nal.size() >> shift));
    sample.insert(sample.end(), nal.begin(), nal.end());
  }
  return sample;
}

void check_packet(const Bytes& packet, const FragmentWriter& writer, bool was_reset,
                  bool diagnostics_expected, ByteSpan access_unit) {
  const auto parsed = viewer_hub::parse_video_packet(packet);
  if (!parsed) fuzz::fail("an emitted packet fails the validator", parsed.error());
  const auto& header = parsed->header;
  fuzz::check(header.reset == was_reset, "the packet's reset flag is wrong");
  fuzz::check(header.width == writer.width && header.height == writer.height &&
                  header.fps == writer.fps && header.bitrate == writer.bitrate,
              "the packet's stream settings differ from the writer's");
  fuzz::check(header.diagnostics.has_value() == diagnostics_expected,
              "diagnostics present on the wrong packet");
  const Bytes sample = expected_sample(access_unit);
  fuzz::check(parsed->fmp4.size() >= sample.size() + 8, "the packet is too short for its sample");
  const auto mdat = parsed->fmp4.last(sample.size());
  fuzz::check(std::equal(mdat.begin(), mdat.end(), sample.begin()),
              "the mdat does not hold the picture");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_split(ByteSpan(data, size));

  FuzzedDataProvider input(data, size);
  FragmentWriter writer(input.ConsumeIntegralInRange<std::uint32_t>(2, 8192),
                        input.ConsumeIntegralInRange<std::uint32_t>(2, 8192),
                        input.ConsumeIntegralInRange<std::uint32_t>(1, 60),
                        input.ConsumeIntegralInRange<std::uint32_t>(800'000, 16'000'000));
  writer.epoch_origin_ms = input.ConsumeIntegral<std::uint64_t>();
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365));
  std::uint64_t index = input.ConsumeIntegralInRange<std::uint64_t>(0, 1'000'000);
  for (int round = 0; round < 8 && input.remaining_bytes() > 0; ++round) {
    const std::uint8_t control = input.ConsumeIntegral<std::uint8_t>();
    if (control & 1) writer.reset_pending = true;
    if (control & 2) arm(input, writer.counters, now);
    if (control & 4) index = input.ConsumeIntegral<std::uint64_t>();
    const auto duration = input.ConsumeIntegral<std::uint32_t>();
    const std::string unit_text = input.ConsumeRandomLengthString(4096);
    const ByteSpan unit(reinterpret_cast<const std::uint8_t*>(unit_text.data()), unit_text.size());
    check_split(unit);

    const bool was_reset = writer.reset_pending;
    const bool armed = writer.counters.armed_at.has_value();
    auto result = packetize_access_unit(writer, unit, index, duration, now);
    if (!result) return 0;  // the encoder instance would end here
    if (*result) check_packet(**result, writer, was_reset, was_reset && armed, unit);
    ++index;
  }
  return 0;
}
