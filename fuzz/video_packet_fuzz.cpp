// The video packet validator. A packet it passes must have exactly the layout it promises (walked
// again here), and the same packet with its header rewritten by the header writer must pass
// again with an equal header.
#include <array>
#include <string>
#include <vector>

#include "hevc_engine/video_records.h"
#include "support/fuzz_check.h"
#include "viewer_hub/video_packet.h"

using namespace orvo;

namespace {

std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void check_layout(std::span<const std::uint8_t> packet,
                  const viewer_hub::ParsedVideoPacket& parsed) {
  const std::uint32_t header_length = read_u32_be(packet);
  fuzz::check(header_length >= 2 && header_length <= 4096, "header length out of its range");
  fuzz::check(parsed.fmp4.data() == packet.data() + 4 + header_length &&
                  parsed.fmp4.size() == packet.size() - 4 - header_length,
              "the fMP4 view is not the rest of the packet");
  static constexpr std::array<const char*, 4> kReset = {"ftyp", "moov", "moof", "mdat"};
  static constexpr std::array<const char*, 2> kFragment = {"moof", "mdat"};
  const std::span<const char* const> expected = parsed.header.reset
                                                    ? std::span<const char* const>(kReset)
                                                    : std::span<const char* const>(kFragment);
  std::span<const std::uint8_t> rest = parsed.fmp4;
  for (const char* type : expected) {
    fuzz::check(rest.size() >= 8, "a box header runs past the packet");
    const std::uint32_t box_size = read_u32_be(rest);
    fuzz::check(box_size >= 9 && box_size <= rest.size(), "a box size is not a real one");
    fuzz::check(std::equal(type, type + 4, rest.begin() + 4), "a box of the wrong type");
    rest = rest.subspan(box_size);
  }
  fuzz::check(rest.empty(), "bytes after the last box");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto parsed = viewer_hub::parse_video_packet(packet);
  if (!parsed) return 0;
  check_layout(packet, *parsed);
  fuzz::check(!hevc_engine::reset_diagnostics_out_of_range(parsed->header.diagnostics,
                                                           parsed->header.reset),
              "a packet passed with diagnostics out of range");

  const std::string header = hevc_engine::write_video_header_record(parsed->header);
  if (header.size() > viewer_hub::kMaxVideoHeaderBytes) return 0;
  std::vector<std::uint8_t> rewritten;
  for (int shift = 24; shift >= 0; shift -= 8)
    rewritten.push_back(static_cast<std::uint8_t>(header.size() >> shift));
  rewritten.insert(rewritten.end(), header.begin(), header.end());
  rewritten.insert(rewritten.end(), parsed->fmp4.begin(), parsed->fmp4.end());
  const auto again = viewer_hub::parse_video_packet(rewritten);
  if (!again)
    fuzz::fail("the packet with its rewritten header is refused", again.error() + " " + header);
  fuzz::check(again->header == parsed->header, "the rewritten header reads back different", header);
  return 0;
}
