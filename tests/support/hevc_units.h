// Hand-made HEVC access units and the video packets the fragment writer makes of them, for tests
// that need real packets without an encoder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "hevc_engine/fragment_writer.h"

namespace orvo::testing::hevc {

using Bytes = std::vector<std::uint8_t>;

// The SPS carries emulation-prevention bytes inside its profile, tier and level bytes
// (01 | 60 00 00 00 | B0 00 00 00 00 00 | 5D once they are removed): Main profile,
// compatibility flags 0x60000000, constraint bytes B0, level 93.
extern const Bytes kVps;
extern const Bytes kSps;
extern const Bytes kProfileTierLevel;
extern const Bytes kPps;
extern const Bytes kAud;
extern const Bytes kSei;
inline constexpr std::uint8_t kIdrWRadl = 19;
inline constexpr std::uint8_t kTrailR = 1;
inline constexpr std::uint8_t kCra = 21;
inline constexpr char kCodec[] = "hvc1.1.6.L93.B0";

// A slice NAL unit of a type, made distinguishable by `tag`.
Bytes slice(std::uint8_t type, std::uint8_t tag = 0xAF);
// A slice NAL unit with `payload` filler bytes that never form a start code.
Bytes slice_with_payload(std::uint8_t type, std::size_t payload);
// NAL units behind 4-byte start codes.
Bytes annex_b(std::initializer_list<Bytes> units);
// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);
// VPS, SPS, PPS and a keyframe slice.
Bytes keyframe_unit(std::uint8_t type = kIdrWRadl);

// Packets of one synthetic stream at 30 fps: the first is a reset packet, later ones keyframes
// when asked. Slices can be padded to make packets of a wanted size.
class PacketMaker {
 public:
  explicit PacketMaker(std::uint32_t width = 320, std::uint32_t height = 240);
  Bytes next(bool keyframe = false, std::size_t padding = 0);
  hevc_engine::FragmentWriter& writer() { return writer_; }

 private:
  hevc_engine::FragmentWriter writer_;
  std::uint64_t index_ = 0;
};

}  // namespace orvo::testing::hevc
