#include "hevc_engine/fragment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/hevc_units.h"
#include "support/mp4_boxes.h"

namespace orvo::hevc_engine {
namespace {

namespace mp4 = orvo::testing::mp4;
using namespace std::chrono_literals;

using testing::hevc::annex_b;
using testing::hevc::concat;
using testing::hevc::kAud;
using testing::hevc::kCodec;
using testing::hevc::kCra;
using testing::hevc::keyframe_unit;
using testing::hevc::kIdrWRadl;
using testing::hevc::kPps;
using testing::hevc::kProfileTierLevel;
using testing::hevc::kSei;
using testing::hevc::kSps;
using testing::hevc::kTrailR;
using testing::hevc::kVps;
using testing::hevc::slice;

Bytes with_length(const Bytes& unit) {
  Bytes out = {0, 0, static_cast<std::uint8_t>(unit.size() >> 8),
               static_cast<std::uint8_t>(unit.size())};
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes span_bytes(ByteSpan span) {
  return Bytes(span.begin(), span.end());
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t value : values) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

using Result = std::expected<std::optional<Bytes>, std::string>;

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "(no error)" : result.error();
}

Bytes packet_of(Result result) {
  if (!result) throw std::runtime_error("packetizing failed: " + result.error());
  if (!*result) throw std::runtime_error("the access unit produced no packet");
  return std::move(**result);
}

// A packet taken apart: header text and JSON, the body's boxes.
struct OpenedPacket {
  Bytes bytes;
  std::string header_text;
  nlohmann::json header;
  std::vector<mp4::Box> boxes;

  const mp4::Box& box(std::string_view path) const {
    const mp4::Box* found = mp4::find_box(boxes, path);
    if (!found) throw std::runtime_error("no box " + std::string(path));
    return *found;
  }
  std::vector<std::string> types() const { return mp4::box_types(boxes); }
};

OpenedPacket open_packet(Bytes bytes) {
  OpenedPacket opened;
  opened.bytes = std::move(bytes);
  auto parts = mp4::split_video_packet(opened.bytes);
  if (!parts) throw std::runtime_error(parts.error());
  opened.header_text = parts->header;
  opened.header = nlohmann::json::parse(parts->header);
  auto boxes = mp4::parse_boxes(parts->body);
  if (!boxes) throw std::runtime_error(boxes.error());
  opened.boxes = std::move(*boxes);
  return opened;
}

struct TrunFields {
  std::uint32_t data_offset;
  std::uint32_t duration;
  std::uint32_t size;
  std::uint32_t flags;
};

TrunFields trun_of(const OpenedPacket& packet) {
  mp4::FieldReader trun(packet.box("moof/traf/trun").full_box_body());
  EXPECT_EQ(trun.u32(), 1u);  // sample_count
  TrunFields fields{trun.u32(), trun.u32(), trun.u32(), trun.u32()};
  EXPECT_EQ(trun.remaining(), 0u);
  return fields;
}

std::uint32_t sequence_of(const OpenedPacket& packet) {
  return mp4::read_u32(packet.box("moof/mfhd").full_box_body(), 0);
}

std::uint64_t decode_time_of(const OpenedPacket& packet) {
  return mp4::read_u64(packet.box("moof/traf/tfdt").full_box_body(), 0);
}

class FragmentWriterTest : public ::testing::Test {
 protected:
  FragmentWriterTest() { writer.epoch_origin_ms = 1'700'000'000'000; }

  // What the encoder thread does when an instance starts or its queue was emptied.
  void arm_reset(ResetReason reason) {
    writer.counters.armed_at = now;
    writer.counters.reset_reason = reason;
  }

  Result feed(const Bytes& access_unit, std::uint64_t index, std::uint32_t duration = 1000) {
    return packetize_access_unit(writer, access_unit, index, duration, now);
  }

  OpenedPacket packet(const Bytes& access_unit, std::uint64_t index,
                      std::uint32_t duration = 1000) {
    return open_packet(packet_of(feed(access_unit, index, duration)));
  }

  // A keyframe with its parameter sets; as the first picture it opens the stream.
  OpenedPacket start_stream(std::uint64_t index = 0) { return packet(keyframe_unit(), index); }

  FragmentWriter writer{1920, 1080, 30, 4'000'000};
  platform::MonotonicInstant now = platform::MonotonicInstant(1000h);
};

// ---- split_annex_b ------------------------------------------------------------------------

struct SplitCase {
  friend void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Bytes input;
  std::vector<Bytes> units;
};

class SplitAnnexBTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAnnexBTest, FindsTheUnitsBetweenStartCodes) {
  const SplitCase& c = GetParam();
  const std::vector<ByteSpan> units = split_annex_b(c.input);
  std::vector<Bytes> copies;
  for (ByteSpan unit : units) {
    // The units are ranges of the input, not copies.
    EXPECT_GE(unit.data(), c.input.data());
    EXPECT_LE(unit.data() + unit.size(), c.input.data() + c.input.size());
    copies.push_back(span_bytes(unit));
  }
  EXPECT_EQ(copies, c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitAnnexBTest,
    ::testing::Values(
        SplitCase{"empty", {}, {}}, SplitCase{"shorter_than_a_start_code", {0x00, 0x01}, {}},
        SplitCase{"four_byte_start_code", {0, 0, 0, 1, 0x26, 0x01, 0xAF}, {{0x26, 0x01, 0xAF}}},
        SplitCase{"three_byte_start_code", {0, 0, 1, 0x26, 0x01, 0xAF}, {{0x26, 0x01, 0xAF}}},
        SplitCase{"mixed_start_codes",
                  {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01},
                  {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}}},
        SplitCase{"leading_garbage_belongs_to_no_unit",
                  {0xAA, 0xBB, 0x00, 0x00, 0x01, 0x26, 0x01},
                  {{0x26, 0x01}}},
        SplitCase{"no_start_code_at_all", {0xAA, 0xBB, 0xCC, 0x00, 0x00}, {}},
        SplitCase{"trailing_zeros_before_a_start_code",
                  {0, 0, 1, 0x26, 0x01, 0xAF, 0, 0, 0, 0, 1, 0x02, 0x01},
                  {{0x26, 0x01, 0xAF}, {0x02, 0x01}}},
        SplitCase{
            "trailing_zeros_at_the_end", {0, 0, 1, 0x26, 0x01, 0xAF, 0, 0}, {{0x26, 0x01, 0xAF}}},
        SplitCase{
            "zero_only_unit_is_dropped", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0x26, 0x01}, {{0x26, 0x01}}},
        SplitCase{
            "zero_only_unit_at_the_end", {0, 0, 1, 0x26, 0x01, 0, 0, 1, 0, 0}, {{0x26, 0x01}}},
        SplitCase{"empty_unit_between_start_codes", {0, 0, 1, 0, 0, 1, 0x26, 0x01}, {{0x26, 0x01}}},
        SplitCase{"start_code_at_the_very_end", {0, 0, 1, 0x26, 0x01, 0, 0, 1}, {{0x26, 0x01}}},
        SplitCase{"start_code_alone", {0, 0, 0, 1}, {}},
        SplitCase{"emulation_prevention_bytes_stay",
                  {0, 0, 1, 0x26, 0x01, 0, 0, 3, 1, 0x80},
                  {{0x26, 0x01, 0, 0, 3, 1, 0x80}}},
        SplitCase{
            "one_byte_unit_is_kept", {0, 0, 1, 0x26, 0, 0, 1, 0x02, 0x01}, {{0x26}, {0x02, 0x01}}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// ---- decoder configuration record ------------------------------------------------------------

TEST(HvccTest, EmulationPreventionIsRemovedOnlyAfterTwoZeros) {
  EXPECT_EQ(remove_emulation_prevention(Bytes{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(remove_emulation_prevention(Bytes{0x00, 0x03, 0x00, 0x03}),
            (Bytes{0x00, 0x03, 0x00, 0x03}));
  // The dropped byte resets the count: 00 00 03 00 03 keeps the second 03.
  EXPECT_EQ(remove_emulation_prevention(Bytes{0x00, 0x00, 0x03, 0x00, 0x03}),
            (Bytes{0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(remove_emulation_prevention(Bytes{0x00, 0x00, 0x00, 0x03}), (Bytes{0x00, 0x00, 0x00}));
}

TEST(HvccTest, RecordHoldsProfileBytesFixedFieldsAndTheThreeUnits) {
  auto hvcc = build_hvcc(kVps, kSps, kPps);
  ASSERT_TRUE(hvcc) << hvcc.error();
  ASSERT_EQ(hvcc->size(), 38 + kVps.size() + kSps.size() + kPps.size());
  const Bytes expected =
      concat({{0x01},
              kProfileTierLevel,
              {0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x1B, 0x03},
              {0xA0, 0x00, 0x01},
              {static_cast<std::uint8_t>(kVps.size() >> 8), static_cast<std::uint8_t>(kVps.size())},
              kVps,
              {0xA1, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(kSps.size())},
              kSps,
              {0xA2, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(kPps.size())},
              kPps});
  EXPECT_EQ(*hvcc, expected);
  EXPECT_TRUE(hvcc_holds_parameter_sets(*hvcc, kVps, kSps, kPps));
  Bytes other_pps = kPps;
  other_pps.back() ^= 0x01;
  EXPECT_FALSE(hvcc_holds_parameter_sets(*hvcc, kVps, kSps, other_pps));
  EXPECT_FALSE(hvcc_holds_parameter_sets(*hvcc, kVps, kSps, concat({kPps, {0x80}})));
}

TEST(HvccTest, SpsShorterThanThirteenPayloadBytesIsRefused) {
  // 13 payload bytes are enough; 13 raw bytes of which one is an emulation-prevention byte are
  // not.
  const Bytes thirteen = {0x42, 0x01, 0x01, 0x01, 0x60, 0x11, 0x22, 0x33,
                          0xB0, 0x44, 0x55, 0x66, 0x77, 0x88, 0x5D};
  const Bytes twelve_after_removal = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03,
                                      0x01, 0xB0, 0x44, 0x55, 0x66, 0x77, 0x5D};
  EXPECT_TRUE(build_hvcc(kVps, thirteen, kPps));
  EXPECT_EQ(error_of(build_hvcc(kVps, twelve_after_removal, kPps)), "HEVC 参数集过短");
  EXPECT_EQ(error_of(build_hvcc(kVps, Bytes{0x42, 0x01}, kPps)), "HEVC 参数集过短");
  EXPECT_EQ(error_of(build_hvcc(kVps, Bytes{0x42}, kPps)), "HEVC 参数集过短");
}

TEST(HvccTest, EachUnitMustFitItsSixteenBitLength) {
  const auto padded = [](const Bytes& unit, std::size_t size) {
    Bytes out = unit;
    out.resize(size, 0x5A);
    return out;
  };
  constexpr std::size_t kLongest = 65535;
  auto longest = build_hvcc(padded(kVps, kLongest), padded(kSps, kLongest), padded(kPps, kLongest));
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(mp4::read_u16(*longest, 23 + 3), kLongest);  // the VPS array's nalUnitLength
  EXPECT_EQ(error_of(build_hvcc(padded(kVps, kLongest + 1), kSps, kPps)), "HEVC 参数集过长");
  EXPECT_EQ(error_of(build_hvcc(kVps, padded(kSps, kLongest + 1), kPps)), "HEVC 参数集过长");
  EXPECT_EQ(error_of(build_hvcc(kVps, kSps, padded(kPps, kLongest + 1))), "HEVC 参数集过长");
}

// ---- codec string ---------------------------------------------------------------------------

struct CodecCase {
  friend void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::uint8_t profile_byte;
  std::uint32_t compatibility;
  Bytes constraints;
  std::uint8_t level;
  const char* expected;
};

Bytes record_prefix(const CodecCase& c) {
  return concat({{0x01, c.profile_byte}, words({c.compatibility}), c.constraints, {c.level}});
}

class CodecStringTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecStringTest, FollowsTheRecordsProfileTierAndLevel) {
  const Bytes hvcc = record_prefix(GetParam());
  ASSERT_EQ(hvcc.size(), 13u);
  auto codec = hevc_codec_string(hvcc);
  ASSERT_TRUE(codec) << codec.error();
  EXPECT_EQ(*codec, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecStringTest,
    ::testing::Values(
        CodecCase{"main_level_93", 0x01, 0x60000000, {0xB0, 0, 0, 0, 0, 0}, 93, "hvc1.1.6.L93.B0"},
        CodecCase{"no_constraints", 0x01, 0x60000000, {0, 0, 0, 0, 0, 0}, 120, "hvc1.1.6.L120"},
        CodecCase{"main10_flag_2_only", 0x02, 0x20000000, {0, 0, 0, 0, 0, 0}, 120, "hvc1.2.4.L120"},
        CodecCase{"high_tier", 0x21, 0x60000000, {0xB0, 0, 0, 0, 0, 0}, 150, "hvc1.1.6.H150.B0"},
        CodecCase{
            "profile_space_1", 0x41, 0x60000000, {0xB0, 0, 0, 0, 0, 0}, 93, "hvc1.A1.6.L93.B0"},
        CodecCase{
            "profile_space_2", 0x81, 0x60000000, {0xB0, 0, 0, 0, 0, 0}, 93, "hvc1.B1.6.L93.B0"},
        CodecCase{
            "profile_space_3_high_tier", 0xE1, 0x60000000, {0, 0, 0, 0, 0, 0}, 93, "hvc1.C1.6.H93"},
        CodecCase{"no_compatibility_flag", 0x01, 0, {0, 0, 0, 0, 0, 0}, 60, "hvc1.1.0.L60"},
        CodecCase{"flag_31_only", 0x01, 0x00000001, {0, 0, 0, 0, 0, 0}, 60, "hvc1.1.80000000.L60"},
        CodecCase{"every_flag", 0x01, 0xFFFFFFFF, {0, 0, 0, 0, 0, 0}, 60, "hvc1.1.FFFFFFFF.L60"},
        CodecCase{"zeros_before_the_last_constraint_stay",
                  0x01,
                  0x60000000,
                  {0xB0, 0, 0, 0x01, 0, 0},
                  93,
                  "hvc1.1.6.L93.B0.00.00.01"},
        CodecCase{"six_constraint_bytes",
                  0x01,
                  0x60000000,
                  {1, 2, 3, 4, 5, 0xAB},
                  93,
                  "hvc1.1.6.L93.01.02.03.04.05.AB"},
        CodecCase{
            "profile_31_level_255", 0x1F, 0x60000000, {0, 0, 0, 0, 0, 0}, 255, "hvc1.31.6.L255"}),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(CodecStringErrorTest, RecordShorterThanThirteenBytesIsRefused) {
  const Bytes twelve(12, 0x01);
  EXPECT_EQ(error_of(hevc_codec_string(twelve)), "hvcC 过短");
  EXPECT_EQ(error_of(hevc_codec_string({})), "hvcC 过短");
}

// ---- box writers -----------------------------------------------------------------------------

TEST(BoxWriterTest, BoxAndFullBoxHeaders) {
  EXPECT_EQ(write_box("free", Bytes{0xAA, 0xBB}),
            (Bytes{0, 0, 0, 10, 'f', 'r', 'e', 'e', 0xAA, 0xBB}));
  EXPECT_EQ(write_box("moov", {Bytes{1}, Bytes{}, Bytes{2, 3}}),
            (Bytes{0, 0, 0, 11, 'm', 'o', 'o', 'v', 1, 2, 3}));
  EXPECT_EQ(write_full_box("tfhd", 1, 0x020000, Bytes{0, 0, 0, 1}),
            (Bytes{0, 0, 0, 16, 't', 'f', 'h', 'd', 1, 0x02, 0x00, 0x00, 0, 0, 0, 1}));
  // Flags are 24 bits; higher bits do not spill into the version.
  EXPECT_EQ(write_full_box("url ", 0, 0xFF000001, {}),
            (Bytes{0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1}));
}

TEST(BoxWriterTest, FragmentBoxesWrapPrebuiltBoxesAndOneSampleTrun) {
  const Bytes mfhd = write_full_box("mfhd", 0, 0, words({9}));
  const Bytes tfhd = write_full_box("tfhd", 0, 0x020000, words({1}));
  const Bytes tfdt = write_full_box("tfdt", 1, 0, words({0, 5000}));
  const Bytes moof = write_fragment_boxes(mfhd, tfhd, tfdt, 2000, 321, 0x01010000, 108);
  const Bytes expected = concat({words({100}),
                                 {'m', 'o', 'o', 'f'},
                                 mfhd,
                                 words({76}),
                                 {'t', 'r', 'a', 'f'},
                                 tfhd,
                                 tfdt,
                                 words({32}),
                                 {'t', 'r', 'u', 'n'},
                                 words({0x000701, 1, 108, 2000, 321, 0x01010000})});
  EXPECT_EQ(moof, expected);
}

// ---- video header ----------------------------------------------------------------------------

TEST(VideoHeaderTest, EncodesCompactlyInKeyOrder) {
  nlohmann::json header;
  header["width"] = 2;
  header["codec"] = "hvc1.1.6.L93";
  header["reset"] = false;
  EXPECT_EQ(encode_video_header(header), R"({"codec":"hvc1.1.6.L93","reset":false,"width":2})");
}

TEST(VideoHeaderTest, HeaderLongerThan4096BytesIsRefused) {
  // {"codec":"..."} is 12 bytes around the text.
  nlohmann::json header;
  header["codec"] = std::string(kMaxVideoHeaderBytes - 12, 'a');
  auto longest = encode_bounded_video_header(header);
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->size(), kMaxVideoHeaderBytes);
  header["codec"] = std::string(kMaxVideoHeaderBytes - 11, 'a');
  EXPECT_EQ(error_of(encode_bounded_video_header(header)), "HEVC 头过大");
}

// ---- the packet, box by box ------------------------------------------------------------------

TEST_F(FragmentWriterTest, ResetPacketLayoutBoxByBox) {
  const OpenedPacket packet = start_stream();
  ASSERT_EQ(packet.types(), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  ASSERT_EQ(mp4::read_u32(packet.bytes, 0), packet.header_text.size());

  const mp4::Box& ftyp = packet.box("ftyp");
  EXPECT_EQ(ftyp.size, 28u);
  EXPECT_EQ(std::string(ftyp.payload.begin(), ftyp.payload.end()),
            std::string("iso6\0\0\0\x01iso6mp41hvc1", 20));

  const Bytes matrix = words({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000});
  const mp4::Box& mvhd = packet.box("moov/mvhd");
  EXPECT_EQ(mvhd.size, 108u);
  EXPECT_EQ(mvhd.version(), 0);
  EXPECT_EQ(mvhd.flags(), 0u);
  {
    mp4::FieldReader f(mvhd.full_box_body());
    EXPECT_EQ(f.u32(), 0u);      // creation_time
    EXPECT_EQ(f.u32(), 0u);      // modification_time
    EXPECT_EQ(f.u32(), 30000u);  // timescale fps x 1000
    EXPECT_EQ(f.u32(), 0u);      // duration
    EXPECT_EQ(f.u32(), 0x00010000u);
    EXPECT_EQ(f.u16(), 0x0100u);
    EXPECT_TRUE(f.zeros(10));
    EXPECT_EQ(span_bytes(f.bytes(36)), matrix);
    EXPECT_TRUE(f.zeros(24));
    EXPECT_EQ(f.u32(), 2u);  // next_track_ID
    EXPECT_EQ(f.remaining(), 0u);
  }

  const mp4::Box& tkhd = packet.box("moov/trak/tkhd");
  EXPECT_EQ(tkhd.size, 92u);
  EXPECT_EQ(tkhd.version(), 0);
  EXPECT_EQ(tkhd.flags(), 7u);
  {
    mp4::FieldReader f(tkhd.full_box_body());
    EXPECT_EQ(f.u32(), 0u);
    EXPECT_EQ(f.u32(), 0u);
    EXPECT_EQ(f.u32(), 1u);  // track_ID
    EXPECT_TRUE(f.zeros(24));
    EXPECT_EQ(span_bytes(f.bytes(36)), matrix);
    EXPECT_EQ(f.u32(), 1920u << 16);
    EXPECT_EQ(f.u32(), 1080u << 16);
    EXPECT_EQ(f.remaining(), 0u);
  }

  const mp4::Box& mdhd = packet.box("moov/trak/mdia/mdhd");
  EXPECT_EQ(mdhd.size, 32u);
  EXPECT_EQ(span_bytes(mdhd.payload), words({0, 0, 0, 30000, 0, 0x55C40000}));

  const mp4::Box& hdlr = packet.box("moov/trak/mdia/hdlr");
  EXPECT_EQ(hdlr.size, 46u);
  EXPECT_EQ(std::string(hdlr.payload.begin(), hdlr.payload.end()),
            std::string("\0\0\0\0\0\0\0\0vide\0\0\0\0\0\0\0\0\0\0\0\0Quillet Video\0", 38));

  const mp4::Box& vmhd = packet.box("moov/trak/mdia/minf/vmhd");
  EXPECT_EQ(vmhd.size, 20u);
  EXPECT_EQ(span_bytes(vmhd.payload), words({1, 0, 0}));

  const mp4::Box& dinf = packet.box("moov/trak/mdia/minf/dinf");
  EXPECT_EQ(dinf.size, 36u);
  const mp4::Box& dref = packet.box("moov/trak/mdia/minf/dinf/dref");
  EXPECT_EQ(dref.size, 28u);
  EXPECT_EQ(span_bytes(dref.payload.first(8)), words({0, 1}));
  const mp4::Box& url = packet.box("moov/trak/mdia/minf/dinf/dref/url ");
  EXPECT_EQ(url.size, 12u);
  EXPECT_EQ(span_bytes(url.payload), words({1}));

  const Bytes hvcc = *build_hvcc(kVps, kSps, kPps);
  const std::string stbl_path = "moov/trak/mdia/minf/stbl";
  const mp4::Box& stsd = packet.box(stbl_path + "/stsd");
  const mp4::Box& hvc1 = packet.box(stbl_path + "/stsd/hvc1");
  const mp4::Box& hvcc_box = packet.box(stbl_path + "/stsd/hvc1/hvcC");
  EXPECT_EQ(hvcc_box.size, 8 + hvcc.size());
  EXPECT_EQ(span_bytes(hvcc_box.payload), hvcc);
  EXPECT_EQ(hvc1.size, 86 + hvcc_box.size);
  EXPECT_EQ(stsd.size, 16 + hvc1.size);
  EXPECT_EQ(span_bytes(stsd.payload.first(8)), words({0, 1}));
  {
    mp4::FieldReader f(hvc1.payload.first(78));
    EXPECT_TRUE(f.zeros(6));
    EXPECT_EQ(f.u16(), 1u);  // data_reference_index
    EXPECT_TRUE(f.zeros(16));
    EXPECT_EQ(f.u16(), 1920u);
    EXPECT_EQ(f.u16(), 1080u);
    EXPECT_EQ(f.u32(), 0x00480000u);
    EXPECT_EQ(f.u32(), 0x00480000u);
    EXPECT_EQ(f.u32(), 0u);
    EXPECT_EQ(f.u16(), 1u);  // frame_count
    EXPECT_TRUE(f.zeros(32));
    EXPECT_EQ(f.u16(), 0x0018u);
    EXPECT_EQ(f.u16(), 0xFFFFu);
    EXPECT_EQ(f.remaining(), 0u);
  }
  for (const char* empty_table : {"stts", "stsc", "stco"}) {
    const mp4::Box& table = packet.box(stbl_path + "/" + empty_table);
    EXPECT_EQ(table.size, 16u) << empty_table;
    EXPECT_EQ(span_bytes(table.payload), words({0, 0})) << empty_table;
  }
  const mp4::Box& stsz = packet.box(stbl_path + "/stsz");
  EXPECT_EQ(stsz.size, 20u);
  EXPECT_EQ(span_bytes(stsz.payload), words({0, 0, 0}));
  const mp4::Box& stbl = packet.box(stbl_path);
  EXPECT_EQ(mp4::box_types(stbl.children),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));
  EXPECT_EQ(stbl.size, 8 + stsd.size + 3 * 16 + 20);
  const mp4::Box& minf = packet.box("moov/trak/mdia/minf");
  EXPECT_EQ(mp4::box_types(minf.children), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
  EXPECT_EQ(minf.size, 8 + 20 + 36 + stbl.size);
  const mp4::Box& mdia = packet.box("moov/trak/mdia");
  EXPECT_EQ(mp4::box_types(mdia.children), (std::vector<std::string>{"mdhd", "hdlr", "minf"}));
  EXPECT_EQ(mdia.size, 8 + 32 + 46 + minf.size);
  const mp4::Box& trak = packet.box("moov/trak");
  EXPECT_EQ(trak.size, 8 + 92 + mdia.size);

  const mp4::Box& mvex = packet.box("moov/mvex");
  EXPECT_EQ(mvex.size, 40u);
  const mp4::Box& trex = packet.box("moov/mvex/trex");
  EXPECT_EQ(trex.size, 32u);
  EXPECT_EQ(span_bytes(trex.payload), words({0, 1, 1, 0, 0, 0}));
  const mp4::Box& moov = packet.box("moov");
  EXPECT_EQ(mp4::box_types(moov.children), (std::vector<std::string>{"mvhd", "trak", "mvex"}));
  EXPECT_EQ(moov.size, 8 + 108 + trak.size + 40);

  const mp4::Box& moof = packet.box("moof");
  EXPECT_EQ(moof.size, 100u);
  EXPECT_EQ(mp4::box_types(moof.children), (std::vector<std::string>{"mfhd", "traf"}));
  const mp4::Box& mfhd = packet.box("moof/mfhd");
  EXPECT_EQ(mfhd.size, 16u);
  EXPECT_EQ(span_bytes(mfhd.payload), words({0, 1}));
  const mp4::Box& traf = packet.box("moof/traf");
  EXPECT_EQ(traf.size, 76u);
  EXPECT_EQ(mp4::box_types(traf.children), (std::vector<std::string>{"tfhd", "tfdt", "trun"}));
  const mp4::Box& tfhd = packet.box("moof/traf/tfhd");
  EXPECT_EQ(tfhd.size, 16u);
  EXPECT_EQ(span_bytes(tfhd.payload), words({0x020000, 1}));
  const mp4::Box& tfdt = packet.box("moof/traf/tfdt");
  EXPECT_EQ(tfdt.size, 20u);
  EXPECT_EQ(span_bytes(tfdt.payload), words({0x01000000, 0, 0}));
  const mp4::Box& trun = packet.box("moof/traf/trun");
  EXPECT_EQ(trun.size, 32u);
  const Bytes sample = with_length(slice(kIdrWRadl));
  EXPECT_EQ(span_bytes(trun.payload),
            words({0x000701, 1, 108, 1000, static_cast<std::uint32_t>(sample.size()), 0x02000000}));

  // The sample holds the slice alone, and data_offset points at it from the moof start.
  const mp4::Box& mdat = packet.box("mdat");
  EXPECT_EQ(mdat.size, 8 + sample.size());
  EXPECT_EQ(span_bytes(mdat.payload), sample);
  EXPECT_EQ(moof.offset + 108, mdat.offset + mdat.header_size);
  EXPECT_EQ(mdat.offset + mdat.size, packet.bytes.size() - 4 - packet.header_text.size());

  // The body's first bytes are the instance's initialization segment.
  ASSERT_TRUE(writer.init_segment);
  EXPECT_EQ(writer.init_segment->size(), ftyp.size + moov.size);
  EXPECT_EQ(*writer.init_segment, *build_init_segment(1920, 1080, 30, hvcc));
}

TEST_F(FragmentWriterTest, SampleKeepsEveryOtherUnitInOrderWithLengths) {
  const Bytes one_byte = {0x02};  // too short to carry a type: ignored
  const OpenedPacket packet =
      this->packet(annex_b({kAud, kVps, kSps, kSei, kPps, one_byte, slice(kIdrWRadl, 1),
                            slice(kIdrWRadl, 2), kVps}),
                   0);
  const Bytes sample = concat({with_length(kAud), with_length(kSei),
                               with_length(slice(kIdrWRadl, 1)), with_length(slice(kIdrWRadl, 2))});
  EXPECT_EQ(span_bytes(packet.box("mdat").payload), sample);
  EXPECT_EQ(trun_of(packet).size, sample.size());
}

TEST_F(FragmentWriterTest, HeadersAreWrittenByteForByteInKeyOrder) {
  writer.counters.armed_at = now - 250ms;
  writer.counters.encoder_instance = 7;
  writer.counters.encoder_start_reason = EncoderStartReason::stream_begin;
  writer.counters.reset_reason = ResetReason::encoder_start;
  writer.counters.queue_packet_limit = 240;
  writer.counters.queue_byte_limit = 33'554'432;
  writer.counters.in_flight = 2;
  writer.counters.source_ms = 1.25;
  writer.counters.encode_ms = 4.5;

  ::testing::internal::CaptureStderr();
  const OpenedPacket reset = packet(keyframe_unit(), 0);
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      reset.header_text,
      R"({"bitrate":4000000,"codec":"hvc1.1.6.L93.B0","diagnostics":{"coalescedOverflows":0,)"
      R"("dequeueGapMs":0.0,"droppedPackets":0,"encodeMs":4.5,"encodedSampleBytes":0,)"
      R"("encoderInstance":7,"encoderStartReason":"stream-begin","inFlight":2,)"
      R"("mediaEpoch":1700000000000,"nv12Ms":0.0,"outputSeq":0,"overflowCount":0,)"
      R"("packetSequence":1,"queueByteLimit":33554432,"queueBytesBefore":0,"queueOldestMs":0.0,)"
      R"("queuePacketLimit":240,"queuePacketsBefore":0,"resetId":1,"resetReason":"encoder-start",)"
      R"("resyncWaitMs":250.0,"skippedUntilKeyframe":0,"sourceMs":1.25,"totalDroppedPackets":0,)"
      R"("triggerOutputSeq":0,"version":1},"fps":30,"hardware":true,"height":1080,)"
      R"("keyframe":true,"mediaEpoch":1700000000000,"reset":true,"width":1920})");
  EXPECT_EQ(
      standard_error,
      R"(ORVO_MEDIA_RESET {"version":1,"encoderInstance":7,"encoderStartReason":"stream-begin",)"
      R"("resetId":1,"resetReason":"encoder-start","queuePacketsBefore":0,"queueBytesBefore":0,)"
      R"("queueOldestMs":0.0,"queuePacketLimit":240,"queueByteLimit":33554432,)"
      R"("encodedSampleBytes":0,"droppedPackets":0,"totalDroppedPackets":0,"overflowCount":0,)"
      R"("coalescedOverflows":0,"skippedUntilKeyframe":0,"resyncWaitMs":250.0,)"
      R"("triggerOutputSeq":0,"outputSeq":0,"packetSequence":1,"mediaEpoch":1700000000000,)"
      R"("inFlight":2,"dequeueGapMs":0.0,"sourceMs":1.25,"nv12Ms":0.0,"encodeMs":4.5})"
      "\n");

  const OpenedPacket next = packet(annex_b({slice(kTrailR)}), 1);
  EXPECT_EQ(next.header_text,
            R"({"bitrate":4000000,"codec":"hvc1.1.6.L93.B0","fps":30,"hardware":true,)"
            R"("height":1080,"keyframe":false,"mediaEpoch":1700000000000,"reset":false,)"
            R"("width":1920})");
}

// ---- the stream's course ---------------------------------------------------------------------

TEST_F(FragmentWriterTest, FirstKeyframeOfAnInstanceBecomesTheResetPacket) {
  arm_reset(ResetReason::encoder_start);
  const Bytes access_unit = {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x00, 0x00,
                             0x01, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00,
                             0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x00, 0x00, 0x01, 0x44,
                             0x01, 0xC1, 0x72, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF, 0x09};
  ::testing::internal::CaptureStderr();
  const OpenedPacket packet = this->packet(access_unit, 0);
  const std::string standard_error = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(packet.header.at("reset"), true);
  EXPECT_EQ(packet.header.at("keyframe"), true);
  EXPECT_EQ(packet.header.at("codec"), kCodec);
  EXPECT_EQ(packet.header.at("hardware"), true);
  EXPECT_EQ(packet.header.at("diagnostics").at("resetReason"), "encoder-start");
  EXPECT_EQ(packet.header.at("diagnostics").at("resetId"), 1);
  EXPECT_EQ(packet.types(), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  EXPECT_EQ(sequence_of(packet), 1u);
  EXPECT_EQ(decode_time_of(packet), 0u);
  EXPECT_EQ(span_bytes(packet.box("mdat").payload), with_length({0x26, 0x01, 0xAF, 0x09}));

  EXPECT_EQ(standard_error.rfind("ORVO_MEDIA_RESET {\"version\":1,", 0), 0u) << standard_error;
  EXPECT_EQ(std::count(standard_error.begin(), standard_error.end(), '\n'), 1);
  EXPECT_EQ(standard_error.back(), '\n');

  ASSERT_TRUE(writer.last_reset_diagnostics);
  EXPECT_EQ(writer.last_reset_diagnostics->reset_id, 1u);
  EXPECT_EQ(writer.last_reset_diagnostics->output_seq, 0u);
  EXPECT_FALSE(writer.counters.armed_at);
  EXPECT_FALSE(writer.reset_pending);
  EXPECT_EQ(writer.fragment_sequence, 2u);
}

TEST_F(FragmentWriterTest, FollowingPicturesContinueTheTimeline) {
  start_stream(0);
  const OpenedPacket second = packet(annex_b({slice(kTrailR)}), 1);
  EXPECT_EQ(second.header.at("reset"), false);
  EXPECT_EQ(second.header.at("keyframe"), false);
  EXPECT_FALSE(second.header.contains("diagnostics"));
  EXPECT_EQ(second.types(), (std::vector<std::string>{"moof", "mdat"}));
  EXPECT_EQ(sequence_of(second), 2u);
  EXPECT_EQ(decode_time_of(second), 1000u);
  EXPECT_EQ(trun_of(second).flags, 0x01010000u);
  EXPECT_EQ(trun_of(second).data_offset, 108u);

  // A dropped frame: the encoder thread reports a two-frame duration and skips an index.
  const OpenedPacket third = packet(annex_b({slice(kTrailR)}), 2, 2000);
  EXPECT_EQ(trun_of(third).duration, 2000u);
  const OpenedPacket fourth = packet(annex_b({slice(kTrailR)}), 4);
  EXPECT_EQ(sequence_of(fourth), 4u);
  EXPECT_EQ(decode_time_of(fourth), 4000u);

  // A repeated keyframe with its parameter sets is an ordinary fragment.
  const OpenedPacket keyframe = packet(keyframe_unit(kCra), 5);
  EXPECT_EQ(keyframe.header.at("reset"), false);
  EXPECT_EQ(keyframe.header.at("keyframe"), true);
  EXPECT_EQ(keyframe.types(), (std::vector<std::string>{"moof", "mdat"}));
  EXPECT_EQ(trun_of(keyframe).flags, 0x02000000u);
  EXPECT_EQ(span_bytes(keyframe.box("mdat").payload), with_length(slice(kCra)));
}

TEST_F(FragmentWriterTest, PendingResetSwallowsPicturesUntilAKeyframe) {
  arm_reset(ResetReason::encoder_start);
  ::testing::internal::CaptureStderr();
  const OpenedPacket first = start_stream(0);
  packet(annex_b({slice(kTrailR)}), 1);

  // The queue was emptied at index 2.
  writer.reset_pending = true;
  arm_reset(ResetReason::queue_byte_limit);
  for (std::uint64_t index = 2; index < 5; ++index) {
    auto swallowed = feed(annex_b({kAud, slice(kTrailR)}), index);
    ASSERT_TRUE(swallowed) << swallowed.error();
    EXPECT_FALSE(*swallowed) << index;
  }
  auto bla = feed(annex_b({kVps, kSps, kPps, slice(16)}), 5);
  ASSERT_TRUE(bla) << bla.error();
  EXPECT_FALSE(*bla);
  EXPECT_EQ(writer.counters.skipped_until_keyframe, 4u);

  const OpenedPacket reset = packet(keyframe_unit(kCra), 6);
  const std::string standard_error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reset.header.at("reset"), true);
  EXPECT_EQ(reset.header.at("diagnostics").at("skippedUntilKeyframe"), 4);
  EXPECT_EQ(reset.header.at("diagnostics").at("resetId"), 2);
  EXPECT_EQ(reset.header.at("diagnostics").at("resetReason"), "queue-byte-limit");
  EXPECT_EQ(reset.header.at("diagnostics").at("outputSeq"), 6);
  EXPECT_EQ(sequence_of(reset), 1u);
  EXPECT_EQ(decode_time_of(reset), 0u);
  EXPECT_EQ(writer.base_index, 6u);
  EXPECT_EQ(std::count(standard_error.begin(), standard_error.end(), '\n'), 2);

  // Every reset packet of the instance carries the same initialization segment.
  const std::size_t first_init = first.box("moof").offset;
  const std::size_t reset_init = reset.box("moof").offset;
  const auto body_of = [](const OpenedPacket& p, std::size_t length) {
    return Bytes(p.bytes.begin() + 4 + p.header_text.size(),
                 p.bytes.begin() + 4 + p.header_text.size() + length);
  };
  EXPECT_EQ(body_of(first, first_init), body_of(reset, reset_init));
  EXPECT_EQ(body_of(reset, reset_init), *writer.init_segment);

  const OpenedPacket after = packet(annex_b({slice(kTrailR)}), 7);
  EXPECT_EQ(sequence_of(after), 2u);
  EXPECT_EQ(decode_time_of(after), 1000u);
}

TEST_F(FragmentWriterTest, UnarmedPendingResetSwallowsWithoutCountingOrDiagnostics) {
  auto trail = feed(annex_b({kVps, kSps, kPps, slice(kTrailR)}), 0);
  ASSERT_TRUE(trail) << trail.error();
  EXPECT_FALSE(*trail);
  EXPECT_EQ(writer.counters.skipped_until_keyframe, 0u);

  ::testing::internal::CaptureStderr();
  const OpenedPacket reset = packet(annex_b({slice(kIdrWRadl)}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reset.header.at("reset"), true);
  EXPECT_FALSE(reset.header.contains("diagnostics"));
  EXPECT_FALSE(writer.last_reset_diagnostics);
  EXPECT_EQ(writer.counters.resets_emitted, 0u);
}

struct SliceTypeCase {
  friend void PrintTo(const SliceTypeCase& c, std::ostream* out) {
    *out << "type " << int{c.type} << (c.keyframe ? ", a keyframe" : ", not a keyframe");
  }
  std::uint8_t type;
  bool keyframe;
};

class SliceTypeTest : public FragmentWriterTest,
                      public ::testing::WithParamInterface<SliceTypeCase> {};

TEST_P(SliceTypeTest, OnlyIdrAndCraAreKeyframes) {
  const auto [type, keyframe] = GetParam();
  // As the first picture, only a keyframe opens the stream...
  auto opening = feed(keyframe_unit(type), 0);
  ASSERT_TRUE(opening) << opening.error();
  EXPECT_EQ(opening->has_value(), keyframe);
  if (!keyframe) start_stream(1);
  // ...and later its sample flags tell the demuxer whether it is a sync sample.
  const OpenedPacket later = packet(annex_b({slice(type)}), 2);
  EXPECT_EQ(later.header.at("keyframe"), keyframe);
  EXPECT_EQ(trun_of(later).flags, keyframe ? 0x02000000u : 0x01010000u);
}

INSTANTIATE_TEST_SUITE_P(Types, SliceTypeTest,
                         ::testing::Values(SliceTypeCase{0, false}, SliceTypeCase{1, false},
                                           SliceTypeCase{9, false}, SliceTypeCase{16, false},
                                           SliceTypeCase{17, false}, SliceTypeCase{18, false},
                                           SliceTypeCase{19, true}, SliceTypeCase{20, true},
                                           SliceTypeCase{21, true}, SliceTypeCase{22, false},
                                           SliceTypeCase{31, false}),
                         [](const ::testing::TestParamInfo<SliceTypeCase>& info) {
                           return "type_" + std::to_string(info.param.type);
                         });

TEST_F(FragmentWriterTest, AccessUnitsWithoutPictureDataProduceNothing) {
  start_stream(0);
  const std::vector<Bytes> no_pictures = {
      {},
      {0xAA, 0xBB, 0xCC},
      annex_b({kAud, kSei}),
      annex_b({kAud}),
      annex_b({kVps, kSps, kPps}),
      annex_b({{0x02}}),  // a one-byte unit carries no type
  };
  for (const Bytes& access_unit : no_pictures) {
    auto result = feed(access_unit, 1);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
  }
  EXPECT_EQ(writer.fragment_sequence, 2u);
  EXPECT_FALSE(writer.reset_pending);
}

TEST_F(FragmentWriterTest, NothingUntilOneAccessUnitBringsAllThreeParameterSets) {
  const std::vector<Bytes> incomplete = {
      annex_b({kVps, kSps, slice(kIdrWRadl)}),
      annex_b({kPps, slice(kIdrWRadl)}),
      annex_b({kSps, kPps, slice(kIdrWRadl)}),
      annex_b({slice(kIdrWRadl)}),
  };
  std::uint64_t index = 0;
  for (const Bytes& access_unit : incomplete) {
    auto result = feed(access_unit, index++);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(writer.hvcc);
  }
  const OpenedPacket opened = packet(keyframe_unit(), index);
  EXPECT_EQ(opened.header.at("reset"), true);
  EXPECT_EQ(decode_time_of(opened), 0u);
}

TEST_F(FragmentWriterTest, LaterParameterSetOfTheSameTypeReplacesTheEarlier) {
  Bytes first_pps = kPps;
  first_pps.back() = 0x11;
  start_stream();
  FragmentWriter other(1920, 1080, 30, 4'000'000);
  auto result = packetize_access_unit(
      other, annex_b({kVps, kSps, first_pps, kPps, slice(kIdrWRadl)}), 0, 1000, now);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(other.hvcc, writer.hvcc);
}

TEST_F(FragmentWriterTest, MediaEpochCountsFromTheResetIndexAtTheNominalRate) {
  const OpenedPacket reset = start_stream(45);
  EXPECT_EQ(reset.header.at("mediaEpoch"), 1'700'000'001'500ULL);
  const OpenedPacket next = packet(annex_b({slice(kTrailR)}), 46);
  EXPECT_EQ(next.header.at("mediaEpoch"), 1'700'000'001'500ULL);
  EXPECT_EQ(decode_time_of(next), 1000u);

  // Integer division: 7 frames at 30 per second are 233 ms.
  writer.reset_pending = true;
  EXPECT_EQ(packet(keyframe_unit(), 7).header.at("mediaEpoch"), 1'700'000'000'233ULL);
}

TEST(FragmentWriterSizeTest, PictureSizeOutsideTwoTo8192IsRefusedEveryTime) {
  const platform::MonotonicInstant now{};
  struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    bool valid;
  };
  for (const SizeCase c :
       {SizeCase{1, 1080, false}, SizeCase{8193, 1080, false}, SizeCase{1920, 1, false},
        SizeCase{1920, 8193, false}, SizeCase{0, 0, false}, SizeCase{2, 2, true},
        SizeCase{8192, 8192, true}}) {
    FragmentWriter writer(c.width, c.height, 30, 4'000'000);
    for (std::uint64_t index = 0; index < 2; ++index) {
      auto result = packetize_access_unit(writer, keyframe_unit(), index, 1000, now);
      if (c.valid) {
        ASSERT_TRUE(result && *result) << c.width << "x" << c.height;
        break;
      }
      ASSERT_FALSE(result) << c.width << "x" << c.height;
      EXPECT_EQ(result.error(), "HEVC 尺寸无效");
      EXPECT_FALSE(writer.init_segment);
    }
  }
}

TEST(FragmentWriterSizeTest, FrameRateOutsideOneToSixtyIsRefused) {
  for (std::uint32_t fps : {0u, 61u}) {
    FragmentWriter writer(1920, 1080, fps, 4'000'000);
    auto result = packetize_access_unit(writer, keyframe_unit(), 0, 1000, {});
    ASSERT_FALSE(result) << fps;
    EXPECT_EQ(result.error(), "HEVC 帧率无效");
  }
  FragmentWriter sixty(1920, 1080, 60, 4'000'000);
  auto result = packetize_access_unit(sixty, keyframe_unit(), 0, 1000, {});
  ASSERT_TRUE(result && *result);
  const OpenedPacket packet = open_packet(**result);
  EXPECT_EQ(mp4::read_u32(packet.box("moov/mvhd").full_box_body(), 8), 60000u);
  EXPECT_EQ(mp4::read_u32(packet.box("moov/trak/mdia/mdhd").full_box_body(), 8), 60000u);
}

TEST_F(FragmentWriterTest, FragmentSequenceExhaustionEndsTheInstance) {
  start_stream(0);
  writer.fragment_sequence = std::numeric_limits<std::uint32_t>::max() - 1;
  const OpenedPacket last = packet(annex_b({slice(kTrailR)}), 1);
  EXPECT_EQ(sequence_of(last), std::numeric_limits<std::uint32_t>::max() - 1);
  auto exhausted = feed(annex_b({slice(kTrailR)}), 2);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "HEVC 分片序号耗尽");
  EXPECT_EQ(writer.fragment_sequence, std::numeric_limits<std::uint32_t>::max());

  // A reset starts numbering again at 1, so a reset packet never runs out.
  writer.reset_pending = true;
  EXPECT_EQ(sequence_of(packet(keyframe_unit(), 3)), 1u);
}

struct ParameterChangeCase {
  friend void PrintTo(const ParameterChangeCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Bytes access_unit;
  bool accepted;
};

Bytes changed(Bytes unit, std::size_t at, std::uint8_t value) {
  unit[at] = value;
  return unit;
}

class ParameterChangeTest : public FragmentWriterTest,
                            public ::testing::WithParamInterface<ParameterChangeCase> {};

TEST_P(ParameterChangeTest, DifferentSetAfterTheRecordWasBuiltEndsTheInstance) {
  start_stream(0);
  const Bytes hvcc = *writer.hvcc;
  auto result = feed(GetParam().access_unit, 1);
  if (GetParam().accepted) {
    ASSERT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HEVC 参数集已变化");
  }
  EXPECT_EQ(writer.hvcc, hvcc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParameterChangeTest,
    ::testing::Values(
        ParameterChangeCase{"identical_repeat_on_a_keyframe", keyframe_unit(), true},
        ParameterChangeCase{"identical_repeat_without_picture", annex_b({kVps, kSps, kPps}), true},
        ParameterChangeCase{"new_level_in_the_sps",
                            annex_b({kVps, changed(kSps, 17, 0x78), kPps, slice(kIdrWRadl)}),
                            false},
        ParameterChangeCase{"new_pps_before_a_trailing_picture",
                            annex_b({kVps, kSps, changed(kPps, 6, 0x41), slice(kTrailR)}), false},
        ParameterChangeCase{"longer_vps_without_picture",
                            annex_b({concat({kVps, {0x80}}), kSps, kPps}), false}),
    [](const ::testing::TestParamInfo<ParameterChangeCase>& info) { return info.param.name; });

TEST_F(FragmentWriterTest, ParameterSetTooLongForTheRecordEndsTheInstance) {
  Bytes long_sps = kSps;
  long_sps.resize(65536, 0x5A);
  auto result = feed(annex_b({kVps, long_sps, kPps, slice(kIdrWRadl)}), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "HEVC 参数集过长");
  EXPECT_FALSE(writer.hvcc);
}

TEST_F(FragmentWriterTest, ShortSpsEndsTheInstanceAndLeavesNoRecord) {
  const Bytes short_sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x5D};
  auto result = feed(annex_b({kVps, short_sps, kPps, slice(kIdrWRadl)}), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "HEVC 参数集过短");
  EXPECT_FALSE(writer.hvcc);
  EXPECT_TRUE(writer.reset_pending);
}

}  // namespace
}  // namespace orvo::hevc_engine
