#include "viewer_hub/video_packet.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace orvo::viewer_hub {
namespace {

constexpr std::string_view kBadPacketSize = "HEVC 分片大小无效";
constexpr std::string_view kBadHeaderLength = "HEVC 分片头无效";
constexpr std::string_view kBadHeader = "HEVC 分片元数据无效";
constexpr std::string_view kBadFormat = "HEVC 格式参数无效";
constexpr std::string_view kBadDiagnostics = "HEVC 重同步诊断字段无效";
constexpr std::string_view kBadBoxSequence = "HEVC MP4 分片结构无效";
constexpr std::string_view kBadBoxSize = "HEVC MP4 box 大小无效";
constexpr std::string_view kTrailingBytes = "HEVC 分片存在多余数据";

constexpr std::size_t kLengthFieldBytes = 4;
constexpr std::size_t kBoxHeaderBytes = 8;
// A box must carry at least one payload byte: no packet of ours holds an empty box.
constexpr std::size_t kMinBoxBytes = kBoxHeaderBytes + 1;

constexpr std::size_t kMinCodecBytes = 5;
constexpr std::size_t kMaxCodecBytes = 80;
constexpr std::string_view kCodecPrefix = "hvc1.";
constexpr std::uint16_t kMinDimension = 2;
constexpr std::uint16_t kMaxDimension = 8192;
constexpr std::uint8_t kMinFps = 1;
constexpr std::uint8_t kMaxFps = 60;
constexpr std::uint32_t kMinBitrate = 800'000;
constexpr std::uint32_t kMaxBitrate = 16'000'000;

constexpr std::array<std::string_view, 4> kResetBoxes = {"ftyp", "moov", "moof", "mdat"};
constexpr std::array<std::string_view, 2> kFragmentBoxes = {"moof", "mdat"};

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The browser builds its decoder from this text, so only the plain "hvc1." form gets through.
bool codec_acceptable(std::string_view codec) {
  return codec.size() >= kMinCodecBytes && codec.size() <= kMaxCodecBytes &&
         codec.starts_with(kCodecPrefix) &&
         std::ranges::all_of(codec, [](char c) { return is_ascii_alnum(c) || c == '.'; });
}

bool format_acceptable(const hevc_engine::VideoHeader& header) {
  const auto dimension_ok = [](std::uint16_t v) {
    return v >= kMinDimension && v <= kMaxDimension;
  };
  return codec_acceptable(header.codec) && dimension_ok(header.width) &&
         dimension_ok(header.height) && header.fps >= kMinFps && header.fps <= kMaxFps &&
         header.bitrate >= kMinBitrate && header.bitrate <= kMaxBitrate && header.hardware;
}

// Walks exactly the expected boxes; the error text of the first one that is missing or
// malformed, or none when they fill the bytes exactly.
std::optional<std::string_view> check_boxes(std::span<const std::uint8_t> fmp4,
                                            std::span<const std::string_view> expected) {
  std::span<const std::uint8_t> rest = fmp4;
  for (std::string_view type : expected) {
    if (rest.size() < kBoxHeaderBytes) return kBadBoxSequence;
    const auto type_bytes = rest.subspan(kLengthFieldBytes, type.size());
    if (!std::ranges::equal(type_bytes, type, [](std::uint8_t b, char c) {
          return b == static_cast<std::uint8_t>(c);
        }))
      return kBadBoxSequence;
    const std::uint32_t size = read_u32_be(rest);
    if (size < kMinBoxBytes || size > rest.size()) return kBadBoxSize;
    rest = rest.subspan(size);
  }
  if (!rest.empty()) return kTrailingBytes;
  return std::nullopt;
}

}  // namespace

std::expected<ParsedVideoPacket, std::string> parse_video_packet(
    std::span<const std::uint8_t> packet) {
  if (packet.size() < kLengthFieldBytes || packet.size() > kMaxVideoPacketBytes)
    return failure(kBadPacketSize);

  const std::size_t header_length = read_u32_be(packet);
  if (header_length < kMinVideoHeaderBytes || header_length > kMaxVideoHeaderBytes ||
      packet.size() <= kLengthFieldBytes + header_length)
    return failure(kBadHeaderLength);

  const auto header_bytes = packet.subspan(kLengthFieldBytes, header_length);
  auto header = hevc_engine::deserialize_video_header(
      std::string_view(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size()));
  // The reader's own message names internal types; the viewer only ever sees the fixed text.
  if (!header) return failure(kBadHeader);

  if (!format_acceptable(*header)) return failure(kBadFormat);
  if (header->diagnostics &&
      hevc_engine::reset_diagnostics_out_of_range(header->diagnostics, header->reset))
    return failure(kBadDiagnostics);

  const auto fmp4 = packet.subspan(kLengthFieldBytes + header_length);
  const std::span<const std::string_view> expected =
      header->reset ? std::span<const std::string_view>(kResetBoxes)
                    : std::span<const std::string_view>(kFragmentBoxes);
  if (auto error = check_boxes(fmp4, expected)) return failure(*error);

  return ParsedVideoPacket{std::move(*header), fmp4};
}

}  // namespace orvo::viewer_hub
