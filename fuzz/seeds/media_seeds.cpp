// Access units and the video packets the fragment writer makes of them: plain, keyframe and
// reset packets with diagnostics.
#include <chrono>
#include <string>
#include <vector>

#include "hevc_engine/fragment_writer.h"
#include "seeds/seeds.h"

namespace orvo::fuzz::seeds {
namespace {

using namespace orvo::hevc_engine;
namespace fs = std::filesystem;

const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00, 0x00, 0x03,
                    0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x03, 0xC0, 0x80, 0x10, 0xE5, 0x96};
const Bytes kPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes slice(std::uint8_t type, std::uint8_t tag) {
  return {static_cast<std::uint8_t>(type << 1), 0x01, tag, 0x5D, 0x71};
}

// The packetizer target reads its settings from the input's end: pad so that the access units
// come first and the settings bytes are plain.
Bytes annex_b_seed(const std::vector<Bytes>& units) {
  Bytes seed;
  for (const Bytes& unit : units)
    seed.insert(seed.end(), unit.begin(), unit.end());
  seed.insert(seed.end(), 48, 0x11);
  return seed;
}

}  // namespace

bool write_media_seeds(const fs::path& root) {
  FragmentWriter writer(320, 240, 30, 2'000'000);
  writer.epoch_origin_ms = 1'700'000'000'000;
  const auto now = std::chrono::steady_clock::now();
  writer.counters.armed_at = now - std::chrono::milliseconds(12);
  writer.counters.queue_oldest_ms = 3.5;
  writer.counters.reset_reason = ResetReason::queue_packet_limit;
  writer.counters.encoder_start_reason = EncoderStartReason::stream_begin;

  const std::vector<Bytes> units = {
      annex_b({kVps, kSps, kPps, slice(19, 0)}), annex_b({slice(1, 1)}), annex_b({slice(1, 2)}),
      annex_b({kVps, kSps, kPps, slice(21, 3)}), annex_b({slice(1, 4)})};
  int written = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i == 3) writer.reset_pending = true;
    auto packet = packetize_access_unit(writer, units[i], i, 1000, now);
    if (!packet || !*packet) continue;
    const Bytes& bytes = **packet;
    save(root / "video_packet" / ("packet-" + std::to_string(i)), bytes);
    const std::uint32_t header_length = (std::uint32_t{bytes[0]} << 24) |
                                        (std::uint32_t{bytes[1]} << 16) |
                                        (std::uint32_t{bytes[2]} << 8) | bytes[3];
    save(root / "video_records" / ("header-" + std::to_string(i)),
         Bytes(bytes.begin() + 4, bytes.begin() + 4 + header_length));
    ++written;
  }
  if (writer.last_reset_diagnostics) {
    const std::string text = serialize_reset_diagnostics(*writer.last_reset_diagnostics);
    save(root / "video_records" / "diagnostics", Bytes(text.begin(), text.end()));
  }
  save(root / "annex_b" / "stream", annex_b_seed(units));
  save(root / "annex_b" / "keyframe", annex_b_seed({units[0]}));
  return written > 0;
}

}  // namespace orvo::fuzz::seeds
