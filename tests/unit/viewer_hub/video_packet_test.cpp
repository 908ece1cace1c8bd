#include "viewer_hub/video_packet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hevc_engine/fragment_writer.h"
#include "support/hevc_units.h"
#include "support/mp4_boxes.h"

namespace orvo::viewer_hub {
namespace {

namespace mp4 = orvo::testing::mp4;
using hevc_engine::Bytes;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kPacketSize[] = "HEVC 分片大小无效";
constexpr char kHeaderLength[] = "HEVC 分片头无效";
constexpr char kMetadata[] = "HEVC 分片元数据无效";
constexpr char kFormat[] = "HEVC 格式参数无效";
constexpr char kDiagnostics[] = "HEVC 重同步诊断字段无效";
constexpr char kStructure[] = "HEVC MP4 分片结构无效";
constexpr char kBoxSize[] = "HEVC MP4 box 大小无效";
constexpr char kTrailing[] = "HEVC 分片存在多余数据";
constexpr char kOk[] = "";

using testing::hevc::annex_b;
using testing::hevc::kIdrWRadl;
using testing::hevc::kPps;
using testing::hevc::kSps;
using testing::hevc::kTrailR;
using testing::hevc::kVps;

Bytes slice(std::uint8_t type, std::size_t payload) {
  return testing::hevc::slice_with_payload(type, payload);
}

// Packets of one stream, made by the real packetizer.
class PacketSource {
 public:
  PacketSource() { writer_.epoch_origin_ms = 1'700'000'000'000; }

  // The first packet, or the first after the encoder emptied its queue. With `diagnostics` the
  // reset was triggered, so the header carries its record.
  Bytes reset_packet(bool diagnostics = false) {
    writer_.reset_pending = true;
    if (diagnostics) writer_.counters.armed_at = kNow;
    return feed(annex_b({kVps, kSps, kPps, slice(kIdrWRadl, 3)}));
  }
  Bytes keyframe() { return feed(annex_b({slice(kIdrWRadl, 3)})); }
  Bytes delta(std::size_t payload = 3) { return feed(annex_b({slice(kTrailR, payload)})); }

  // A delta packet of exactly `total` bytes; its header is that of every other delta.
  Bytes delta_of_size(std::size_t total) {
    const std::size_t overhead = delta(0).size();
    return delta(total - overhead);
  }

 private:
  static constexpr platform::MonotonicInstant kNow = platform::MonotonicInstant(1000h);

  Bytes feed(const Bytes& access_unit) {
    auto packet = hevc_engine::packetize_access_unit(writer_, access_unit, index_++, 1000, kNow);
    if (!packet) throw std::runtime_error("packetizing failed: " + packet.error());
    if (!*packet) throw std::runtime_error("the access unit produced no packet");
    return std::move(**packet);
  }

  hevc_engine::FragmentWriter writer_{1920, 1080, 30, 4'000'000};
  std::uint64_t index_ = 0;
};

// The error text, or kOk.
std::string outcome(const Bytes& packet) {
  auto parsed = parse_video_packet(packet);
  return parsed ? kOk : parsed.error();
}

std::size_t header_length(const Bytes& packet) {
  return mp4::read_u32(packet, 0);
}

std::size_t body_offset(const Bytes& packet) {
  return 4 + header_length(packet);
}

std::string header_text(const Bytes& packet) {
  return std::string(packet.begin() + 4, packet.begin() + static_cast<long>(body_offset(packet)));
}

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The packet with its header replaced by `text` (and the length field to match).
Bytes with_header_text(const Bytes& packet, const std::string& text) {
  Bytes out(4);
  put_u32(out, 0, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), packet.begin() + static_cast<long>(body_offset(packet)), packet.end());
  return out;
}

json header_json(const Bytes& packet) {
  return json::parse(header_text(packet));
}

Bytes with_header(const Bytes& packet, const json& header) {
  return with_header_text(packet, hevc_engine::encode_video_header(header));
}

// The packet with one header member set.
Bytes with_member(const Bytes& packet, const std::string& key, const json& value) {
  json header = header_json(packet);
  header[key] = value;
  return with_header(packet, header);
}

Bytes appended(Bytes packet, std::initializer_list<std::uint8_t> extra) {
  packet.insert(packet.end(), extra);
  return packet;
}

// ---- well-formed packets --------------------------------------------------------------------

TEST(ParseVideoPacketTest, ReadsTheWritersPacketsAndViewsTheirBodies) {
  PacketSource source;
  const Bytes reset = source.reset_packet(/*diagnostics=*/true);
  const Bytes keyframe = source.keyframe();
  const Bytes delta = source.delta();

  struct Expectation {
    const Bytes& packet;
    bool reset;
    std::optional<bool> keyframe;
    std::vector<std::string> boxes;
  };
  for (const Expectation& e : {Expectation{reset, true, true, {"ftyp", "moov", "moof", "mdat"}},
                               Expectation{keyframe, false, true, {"moof", "mdat"}},
                               Expectation{delta, false, false, {"moof", "mdat"}}}) {
    auto parsed = parse_video_packet(e.packet);
    ASSERT_TRUE(parsed) << parsed.error();
    const hevc_engine::VideoHeader& header = parsed->header;
    EXPECT_EQ(header.reset, e.reset);
    EXPECT_EQ(header.keyframe, e.keyframe);
    EXPECT_EQ(header.codec, "hvc1.1.6.L93.B0");
    EXPECT_EQ(header.width, 1920);
    EXPECT_EQ(header.height, 1080);
    EXPECT_EQ(header.fps, 30);
    EXPECT_EQ(header.bitrate, 4'000'000u);
    EXPECT_TRUE(header.hardware);
    EXPECT_EQ(header.media_epoch, 1'700'000'000'000u);
    EXPECT_EQ(header.diagnostics.has_value(), e.reset);

    // The body is a view into the packet: everything after the header, not a copy.
    EXPECT_EQ(parsed->fmp4.data(), e.packet.data() + body_offset(e.packet));
    EXPECT_EQ(parsed->fmp4.size(), e.packet.size() - body_offset(e.packet));
    auto boxes = mp4::parse_boxes(parsed->fmp4);
    ASSERT_TRUE(boxes) << boxes.error();
    EXPECT_EQ(mp4::box_types(*boxes), e.boxes);
  }
}

// ---- total length ---------------------------------------------------------------------------

TEST(ParseVideoPacketTest, PacketOfExactlyEightMebibytesPassesOneMoreByteDoesNot) {
  PacketSource source;
  source.reset_packet();
  const Bytes largest = source.delta_of_size(8'388'608);
  ASSERT_EQ(largest.size(), kMaxVideoPacketBytes);
  EXPECT_EQ(outcome(largest), kOk);
  // The extra byte would also be trailing data; the length check comes first.
  EXPECT_EQ(outcome(appended(largest, {0x00})), kPacketSize);
}

TEST(ParseVideoPacketTest, PacketsShorterThanTheLengthFieldAreRefused) {
  EXPECT_EQ(outcome({}), kPacketSize);
  EXPECT_EQ(outcome({0x00}), kPacketSize);
  EXPECT_EQ(outcome({0x00, 0x00, 0x02}), kPacketSize);
  // Four bytes pass the length check and fail at the header.
  EXPECT_EQ(outcome({0x00, 0x00, 0x00, 0x02}), kHeaderLength);
}

// ---- header length --------------------------------------------------------------------------

struct HeaderLengthCase {
  friend void PrintTo(const HeaderLengthCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  // Builds the packet from a valid delta packet.
  Bytes (*make)(const Bytes& delta);
  const char* expected;
};

Bytes padded_header(const Bytes& delta, std::size_t length) {
  std::string text = header_text(delta);
  text.resize(length, ' ');
  return with_header_text(delta, text);
}

class HeaderLengthTest : public ::testing::TestWithParam<HeaderLengthCase> {};

TEST_P(HeaderLengthTest, LiesBetweenTwoAnd4096WithBytesAfterIt) {
  PacketSource source;
  source.reset_packet();
  EXPECT_EQ(outcome(GetParam().make(source.delta())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLengthTest,
    ::testing::Values(
        HeaderLengthCase{"zero", [](const Bytes& d) { return with_header_text(d, ""); },
                         kHeaderLength},
        HeaderLengthCase{"one", [](const Bytes& d) { return with_header_text(d, "{"); },
                         kHeaderLength},
        // Two bytes are long enough to be read; an empty object lacks the required members.
        HeaderLengthCase{"two", [](const Bytes& d) { return with_header_text(d, "{}"); },
                         kMetadata},
        HeaderLengthCase{"exactly_4096", [](const Bytes& d) { return padded_header(d, 4096); },
                         kOk},
        HeaderLengthCase{"4097", [](const Bytes& d) { return padded_header(d, 4097); },
                         kHeaderLength},
        HeaderLengthCase{"nothing_after_the_header",
                         [](const Bytes& d) {
                           return Bytes(d.begin(), d.begin() + static_cast<long>(body_offset(d)));
                         },
                         kHeaderLength},
        HeaderLengthCase{"one_byte_after_the_header",
                         [](const Bytes& d) {
                           return Bytes(d.begin(),
                                        d.begin() + static_cast<long>(body_offset(d)) + 1);
                         },
                         kStructure},
        HeaderLengthCase{"longer_than_the_packet",
                         [](const Bytes& d) {
                           Bytes out = d;
                           put_u32(out, 0, static_cast<std::uint32_t>(d.size()));
                           return out;
                         },
                         kHeaderLength},
        HeaderLengthCase{"all_ones",
                         [](const Bytes& d) {
                           Bytes out = d;
                           put_u32(out, 0, 0xFFFFFFFF);
                           return out;
                         },
                         kHeaderLength}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- header JSON ----------------------------------------------------------------------------

struct HeaderTextCase {
  friend void PrintTo(const HeaderTextCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  // Builds the header text from the delta packet's own header.
  std::string (*make)(const std::string& header);
  const char* expected;
};

// The header with its closing brace replaced by `members` + "}".
std::string with_extra_members(const std::string& header, const std::string& members) {
  return header.substr(0, header.size() - 1) + members + "}";
}

class HeaderTextTest : public ::testing::TestWithParam<HeaderTextCase> {};

TEST_P(HeaderTextTest, IsOneStrictVideoHeader) {
  PacketSource source;
  source.reset_packet();
  const Bytes delta = source.delta();
  EXPECT_EQ(outcome(with_header_text(delta, GetParam().make(header_text(delta)))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTextTest,
    ::testing::Values(
        HeaderTextCase{"as_written", [](const std::string& h) { return h; }, kOk},
        HeaderTextCase{"trailing_spaces", [](const std::string& h) { return h + "   "; }, kOk},
        HeaderTextCase{"trailing_newlines", [](const std::string& h) { return h + "\n\r\n"; }, kOk},
        HeaderTextCase{"trailing_tab", [](const std::string& h) { return h + "\t"; }, kOk},
        HeaderTextCase{"leading_whitespace", [](const std::string& h) { return " \n" + h; }, kOk},
        HeaderTextCase{"trailing_letter", [](const std::string& h) { return h + "x"; }, kMetadata},
        HeaderTextCase{"trailing_brace", [](const std::string& h) { return h + "}"; }, kMetadata},
        HeaderTextCase{"trailing_comma", [](const std::string& h) { return h + ","; }, kMetadata},
        HeaderTextCase{"trailing_nul", [](const std::string& h) { return h + '\0'; }, kMetadata},
        HeaderTextCase{"space_then_letter", [](const std::string& h) { return h + " a"; },
                       kMetadata},
        HeaderTextCase{"second_value", [](const std::string& h) { return h + h; }, kMetadata},
        HeaderTextCase{"not_json", [](const std::string&) { return std::string("nope"); },
                       kMetadata},
        HeaderTextCase{"cut_short", [](const std::string& h) { return h.substr(0, h.size() - 1); },
                       kMetadata},
        HeaderTextCase{"unknown_member",
                       [](const std::string& h) { return with_extra_members(h, R"(,"color":1)"); },
                       kMetadata},
        HeaderTextCase{"repeated_width",
                       [](const std::string& h) { return with_extra_members(h, R"(,"width":64)"); },
                       kMetadata},
        HeaderTextCase{"optional_members_null",
                       [](const std::string& h) {
                         json header = json::parse(h);
                         header["keyframe"] = nullptr;
                         header["mediaEpoch"] = nullptr;
                         header["diagnostics"] = nullptr;
                         return hevc_engine::encode_video_header(header);
                       },
                       kOk},
        HeaderTextCase{"missing_codec",
                       [](const std::string& h) {
                         json header = json::parse(h);
                         header.erase("codec");
                         return hevc_engine::encode_video_header(header);
                       },
                       kMetadata},
        HeaderTextCase{"null_reset",
                       [](const std::string& h) {
                         json header = json::parse(h);
                         header["reset"] = nullptr;
                         return hevc_engine::encode_video_header(header);
                       },
                       kMetadata}),
    [](const auto& info) { return std::string(info.param.name); });

// Values the reader refuses (wrong type or width) and values it reads that the limits refuse.
struct MemberCase {
  friend void PrintTo(const MemberCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  const char* key;
  json value;
  const char* expected;
};

class HeaderMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(HeaderMemberTest, IsCheckedAgainstTheFormatLimits) {
  PacketSource source;
  source.reset_packet();
  const MemberCase& c = GetParam();
  EXPECT_EQ(outcome(with_member(source.delta(), c.key, c.value)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HeaderMemberTest,
    ::testing::Values(
        MemberCase{"width_2", "width", 2, kOk}, MemberCase{"width_8192", "width", 8192, kOk},
        MemberCase{"width_1", "width", 1, kFormat}, MemberCase{"width_0", "width", 0, kFormat},
        MemberCase{"width_8193", "width", 8193, kFormat}, MemberCase{"height_2", "height", 2, kOk},
        MemberCase{"height_8192", "height", 8192, kOk},
        MemberCase{"height_1", "height", 1, kFormat},
        MemberCase{"height_8193", "height", 8193, kFormat}, MemberCase{"fps_1", "fps", 1, kOk},
        MemberCase{"fps_60", "fps", 60, kOk}, MemberCase{"fps_0", "fps", 0, kFormat},
        MemberCase{"fps_61", "fps", 61, kFormat},
        MemberCase{"bitrate_800000", "bitrate", 800'000, kOk},
        MemberCase{"bitrate_16000000", "bitrate", 16'000'000, kOk},
        MemberCase{"bitrate_799999", "bitrate", 799'999, kFormat},
        MemberCase{"bitrate_16000001", "bitrate", 16'000'001, kFormat},
        MemberCase{"hardware_false", "hardware", false, kFormat},
        MemberCase{"keyframe_absent_is_fine", "keyframe", nullptr, kOk},
        MemberCase{"media_epoch_zero", "mediaEpoch", 0, kOk}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ReadingErrors, HeaderMemberTest,
    ::testing::Values(MemberCase{"fps_300", "fps", 300, kMetadata},
                      MemberCase{"width_70000", "width", 70000, kMetadata},
                      MemberCase{"width_with_fraction", "width", 1920.0, kMetadata},
                      MemberCase{"negative_height", "height", -2, kMetadata},
                      MemberCase{"bitrate_beyond_32_bits", "bitrate", 4'294'967'296, kMetadata},
                      MemberCase{"hardware_as_text", "hardware", "true", kMetadata},
                      MemberCase{"codec_as_number", "codec", 1, kMetadata},
                      MemberCase{"keyframe_as_number", "keyframe", 1, kMetadata}),
    [](const auto& info) { return std::string(info.param.name); });

struct CodecCase {
  friend void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string codec;
  const char* expected;
};

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, IsAPlainHvc1CodecString) {
  PacketSource source;
  source.reset_packet();
  EXPECT_EQ(outcome(with_member(source.delta(), "codec", GetParam().codec)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecTest,
    ::testing::Values(CodecCase{"main_profile", "hvc1.1.6.L93.B0", kOk},
                      CodecCase{"profile_space_high_tier_constraints", "hvc1.A1.6.H186.B0.90.0A",
                                kOk},
                      CodecCase{"prefix_alone", "hvc1.", kOk},
                      CodecCase{"eighty_bytes", "hvc1." + std::string(75, '1'), kOk},
                      CodecCase{"eighty_one_bytes", "hvc1." + std::string(76, '1'), kFormat},
                      CodecCase{"four_bytes", "hvc1", kFormat}, CodecCase{"empty", "", kFormat},
                      CodecCase{"hev1_sample_entry", "hev1.1.6.L93.B0", kFormat},
                      CodecCase{"avc1_sample_entry", "avc1.640028", kFormat},
                      CodecCase{"upper_case_prefix", "HVC1.1.6.L93.B0", kFormat},
                      CodecCase{"prefix_not_at_start", "xhvc1.1.6", kFormat},
                      CodecCase{"underscore", "hvc1.1_6.L93", kFormat},
                      CodecCase{"hyphen", "hvc1.1-6.L93", kFormat},
                      CodecCase{"space", "hvc1.1.6 L93", kFormat},
                      CodecCase{"comma", "hvc1.1.6,L93", kFormat},
                      CodecCase{"non_ascii_letter", "hvc1.1.6.L93.\xC3\xA9", kFormat}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- diagnostics ----------------------------------------------------------------------------

struct DiagnosticsCase {
  friend void PrintTo(const DiagnosticsCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  const char* key;
  json value;
  const char* expected;
};

class DiagnosticsTest : public ::testing::TestWithParam<DiagnosticsCase> {};

TEST_P(DiagnosticsTest, OnAResetPacketStayWithinTheirReadLimits) {
  PacketSource source;
  const Bytes reset = source.reset_packet(/*diagnostics=*/true);
  json header = header_json(reset);
  ASSERT_TRUE(header.contains("diagnostics"));
  header["diagnostics"][GetParam().key] = GetParam().value;
  EXPECT_EQ(outcome(with_header(reset, header)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsTest,
    ::testing::Values(
        DiagnosticsCase{"queue_packets_10000", "queuePacketsBefore", 10'000, kOk},
        DiagnosticsCase{"queue_packets_10001", "queuePacketsBefore", 10'001, kDiagnostics},
        DiagnosticsCase{"queue_bytes_128_mib", "queueBytesBefore", 134'217'728, kOk},
        DiagnosticsCase{"queue_bytes_over_128_mib", "queueBytesBefore", 134'217'729, kDiagnostics},
        DiagnosticsCase{"in_flight_10001", "inFlight", 10'001, kDiagnostics},
        DiagnosticsCase{"resync_wait_one_day", "resyncWaitMs", 86'400'000.0, kOk},
        DiagnosticsCase{"resync_wait_over_one_day", "resyncWaitMs", 86'400'000.5, kDiagnostics},
        DiagnosticsCase{"negative_timing", "encodeMs", -1.0, kDiagnostics},
        DiagnosticsCase{"media_epoch_beyond_2_53", "mediaEpoch", 9'007'199'254'740'992ULL,
                        kDiagnostics},
        DiagnosticsCase{"version_2", "version", 2, kDiagnostics},
        // Unreadable diagnostics are a reading error, not a limit.
        DiagnosticsCase{"version_as_text", "version", "1", kMetadata}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseVideoPacketTest, DiagnosticsBelongToResetPacketsOnly) {
  PacketSource source;
  const Bytes reset = source.reset_packet(/*diagnostics=*/true);
  const Bytes delta = source.delta();
  const json diagnostics = header_json(reset).at("diagnostics");
  EXPECT_EQ(outcome(with_member(delta, "diagnostics", diagnostics)), kDiagnostics);
  EXPECT_EQ(outcome(with_member(delta, "diagnostics", nullptr)), kOk);
  // The same record on a reset packet without diagnostics of its own passes.
  const Bytes plain_reset = source.reset_packet();
  ASSERT_FALSE(header_json(plain_reset).contains("diagnostics"));
  EXPECT_EQ(outcome(with_member(plain_reset, "diagnostics", diagnostics)), kOk);
}

// ---- box sequence ---------------------------------------------------------------------------

// A reset packet and a delta packet of one stream, to edit.
struct Packets {
  Bytes reset;
  Bytes delta;
};

Packets make_packets() {
  PacketSource source;
  Bytes reset = source.reset_packet();
  return Packets{std::move(reset), source.delta()};
}

struct BoxCase {
  friend void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Bytes (*make)(const Packets& packets);
  const char* expected;
};

// The delta's body boxes: moof (100 bytes) at the body offset, mdat after it.
std::size_t moof_at(const Bytes& delta) {
  return body_offset(delta);
}
std::size_t mdat_at(const Bytes& delta) {
  return body_offset(delta) + 100;
}

Bytes with_u32(Bytes packet, std::size_t offset, std::uint32_t value) {
  put_u32(packet, offset, value);
  return packet;
}

Bytes with_type(Bytes packet, std::size_t box_offset, const char (&type)[5]) {
  for (int i = 0; i < 4; ++i)
    packet.at(box_offset + 4 + i) = static_cast<std::uint8_t>(type[i]);
  return packet;
}

Bytes truncated(const Bytes& packet, std::size_t size) {
  return Bytes(packet.begin(), packet.begin() + static_cast<long>(size));
}

// The reset packet's body with ftyp and moov in the other order.
Bytes swap_init_boxes(const Bytes& reset) {
  const std::size_t body = body_offset(reset);
  const std::size_t ftyp_size = mp4::read_u32(reset, body);
  const std::size_t moov_size = mp4::read_u32(reset, body + ftyp_size);
  Bytes out(reset.begin(), reset.begin() + static_cast<long>(body));
  const auto ftyp = reset.begin() + static_cast<long>(body);
  const auto moov = ftyp + static_cast<long>(ftyp_size);
  const auto rest = moov + static_cast<long>(moov_size);
  out.insert(out.end(), moov, rest);
  out.insert(out.end(), ftyp, moov);
  out.insert(out.end(), rest, reset.end());
  return out;
}

class BoxSequenceTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxSequenceTest, IsExactlyTheExpectedBoxes) {
  const Packets packets = make_packets();
  EXPECT_EQ(outcome(GetParam().make(packets)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoxSequenceTest,
    ::testing::Values(
        BoxCase{"reset_as_written", [](const Packets& p) { return p.reset; }, kOk},
        BoxCase{"delta_as_written", [](const Packets& p) { return p.delta; }, kOk},
        BoxCase{"reset_flag_on_a_fragment_only_body",
                [](const Packets& p) { return with_member(p.delta, "reset", true); }, kStructure},
        BoxCase{"fragment_flag_on_a_body_with_init_segment",
                [](const Packets& p) { return with_member(p.reset, "reset", false); }, kStructure},
        BoxCase{"moov_before_ftyp", [](const Packets& p) { return swap_init_boxes(p.reset); },
                kStructure},
        BoxCase{"mdat_renamed",
                [](const Packets& p) { return with_type(p.delta, mdat_at(p.delta), "free"); },
                kStructure},
        BoxCase{"moof_renamed",
                [](const Packets& p) { return with_type(p.delta, moof_at(p.delta), "moov"); },
                kStructure},
        BoxCase{"fewer_than_eight_bytes_for_mdat",
                [](const Packets& p) { return truncated(p.delta, mdat_at(p.delta) + 7); },
                kStructure},
        BoxCase{"no_mdat", [](const Packets& p) { return truncated(p.delta, mdat_at(p.delta)); },
                kStructure},
        BoxCase{"moof_size_0",
                [](const Packets& p) { return with_u32(p.delta, moof_at(p.delta), 0); }, kBoxSize},
        BoxCase{"moof_size_1",
                [](const Packets& p) { return with_u32(p.delta, moof_at(p.delta), 1); }, kBoxSize},
        BoxCase{"moof_size_8_empty_box",
                [](const Packets& p) { return with_u32(p.delta, moof_at(p.delta), 8); }, kBoxSize},
        // Nine bytes is a valid size; the next box then starts inside moof's payload.
        BoxCase{"moof_size_9",
                [](const Packets& p) { return with_u32(p.delta, moof_at(p.delta), 9); },
                kStructure},
        BoxCase{"ftyp_size_8",
                [](const Packets& p) { return with_u32(p.reset, body_offset(p.reset), 8); },
                kBoxSize},
        BoxCase{"mdat_one_byte_too_large",
                [](const Packets& p) {
                  const std::size_t remaining = p.delta.size() - mdat_at(p.delta);
                  return with_u32(p.delta, mdat_at(p.delta),
                                  static_cast<std::uint32_t>(remaining + 1));
                },
                kBoxSize},
        BoxCase{"mdat_size_all_ones",
                [](const Packets& p) { return with_u32(p.delta, mdat_at(p.delta), 0xFFFFFFFF); },
                kBoxSize},
        BoxCase{"mdat_of_nine_bytes",
                [](const Packets& p) {
                  return truncated(with_u32(p.delta, mdat_at(p.delta), 9), mdat_at(p.delta) + 9);
                },
                kOk},
        BoxCase{"mdat_one_byte_short_leaves_a_byte",
                [](const Packets& p) {
                  const std::size_t remaining = p.delta.size() - mdat_at(p.delta);
                  return with_u32(p.delta, mdat_at(p.delta),
                                  static_cast<std::uint32_t>(remaining - 1));
                },
                kTrailing},
        BoxCase{"one_extra_byte", [](const Packets& p) { return appended(p.delta, {0x00}); },
                kTrailing},
        BoxCase{"extra_byte_after_reset",
                [](const Packets& p) { return appended(p.reset, {0x7F}); }, kTrailing},
        BoxCase{"extra_free_box",
                [](const Packets& p) {
                  return appended(p.delta, {0, 0, 0, 9, 'f', 'r', 'e', 'e', 0});
                },
                kTrailing}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- order of the checks --------------------------------------------------------------------

struct OrderCase {
  friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Bytes (*make)(const Packets& packets);
  const char* expected;
};

// A record as the writer puts it into a reset packet's header.
json diagnostics_record() {
  PacketSource source;
  return header_json(source.reset_packet(/*diagnostics=*/true)).at("diagnostics");
}

class CheckOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CheckOrderTest, TheFirstFailingCheckNamesTheFault) {
  EXPECT_EQ(outcome(GetParam().make(make_packets())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOrderTest,
    ::testing::Values(OrderCase{"bad_header_length_before_bad_json",
                                [](const Packets& p) { return with_u32(p.delta, 0, 1); },
                                kHeaderLength},
                      OrderCase{"bad_json_before_bad_boxes",
                                [](const Packets& p) {
                                  return with_header_text(with_u32(p.delta, mdat_at(p.delta), 0),
                                                          "[}");
                                },
                                kMetadata},
                      OrderCase{"format_before_diagnostics",
                                [](const Packets& p) {
                                  json header = header_json(p.delta);
                                  header["fps"] = 0;
                                  header["diagnostics"] = diagnostics_record();
                                  return with_header(p.delta, header);
                                },
                                kFormat},
                      OrderCase{"diagnostics_before_boxes",
                                [](const Packets& p) {
                                  const Bytes edited =
                                      with_member(p.delta, "diagnostics", diagnostics_record());
                                  return with_u32(edited, body_offset(edited), 0);
                                },
                                kDiagnostics},
                      OrderCase{"box_size_before_trailing_data",
                                [](const Packets& p) {
                                  return appended(with_u32(p.delta, mdat_at(p.delta), 8), {0x00});
                                },
                                kBoxSize}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo::viewer_hub
