#include "support/hevc_units.h"

#include <stdexcept>

namespace orvo::testing::hevc {

const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60};
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00, 0x00, 0x03,
                    0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x03, 0xC0, 0x80, 0x10, 0xE5, 0x96};
const Bytes kProfileTierLevel = {0x01, 0x60, 0x00, 0x00, 0x00, 0xB0,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D};
const Bytes kPps = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const Bytes kAud = {0x46, 0x01, 0x10};
const Bytes kSei = {0x4E, 0x01, 0x05, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x80};

Bytes slice(std::uint8_t type, std::uint8_t tag) {
  return {static_cast<std::uint8_t>(type << 1), 0x01, tag, 0x5C, 0x71};
}

Bytes slice_with_payload(std::uint8_t type, std::size_t payload) {
  Bytes unit = {static_cast<std::uint8_t>(type << 1), 0x01};
  unit.resize(unit.size() + payload, 0xA5);
  return unit;
}

Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes stream;
  for (const Bytes& unit : units) {
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x01});
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  return stream;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes keyframe_unit(std::uint8_t type) {
  return annex_b({kVps, kSps, kPps, slice(type)});
}

PacketMaker::PacketMaker(std::uint32_t width, std::uint32_t height)
    : writer_(width, height, 30, 2'000'000) {
  writer_.epoch_origin_ms = 1'700'000'000'000;
}

Bytes PacketMaker::next(bool keyframe, std::size_t padding) {
  const bool key = keyframe || index_ == 0;
  Bytes picture = slice(key ? kIdrWRadl : kTrailR, static_cast<std::uint8_t>(index_));
  picture.insert(picture.end(), padding, 0x55);
  const Bytes unit = key ? annex_b({kVps, kSps, kPps, picture}) : annex_b({picture});
  auto packet = hevc_engine::packetize_access_unit(writer_, unit, index_, 1000,
                                                   std::chrono::steady_clock::now());
  ++index_;
  if (!packet || !*packet) throw std::runtime_error("the fragment writer made no packet");
  return std::move(**packet);
}

}  // namespace orvo::testing::hevc
