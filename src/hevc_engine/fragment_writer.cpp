#include "hevc_engine/fragment_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "json/json_writer.h"
#include "platform/diagnostics.h"

namespace orvo::hevc_engine {
namespace {

constexpr std::uint8_t kNalVps = 32;
constexpr std::uint8_t kNalSps = 33;
constexpr std::uint8_t kNalPps = 34;
constexpr std::uint8_t kFirstNonPictureNal = 32;

constexpr std::uint32_t kMinDimension = 2;
constexpr std::uint32_t kMaxDimension = 8192;
constexpr std::uint32_t kMaxFps = 60;
constexpr std::uint32_t kTrackId = 1;
constexpr std::size_t kMdatHeaderBytes = 8;
constexpr std::size_t kHeaderLengthBytes = 4;
constexpr std::size_t kSampleLengthBytes = 4;

// configurationVersion, the 12 profile/tier/level bytes and the fixed fields up to numOfArrays.
constexpr std::size_t kHvccArraysOffset = 23;
constexpr std::size_t kProfileBytesInSps = 12;
// min_spatial_segmentation 0, parallelism 0, 4:2:0, 8-bit luma and chroma, avgFrameRate 0,
// then 0x1B (constantFrameRate 0, 3 temporal layers, not nested, 4-byte lengths), 3 arrays.
constexpr std::array<std::uint8_t, 10> kHvccFixedFields = {0xF0, 0x00, 0xFC, 0xFD, 0xF8,
                                                           0xF8, 0x00, 0x00, 0x1B, 0x03};
constexpr std::array<std::uint32_t, 9> kUnityMatrix = {0x00010000, 0, 0, 0,         0x00010000,
                                                       0,          0, 0, 0x40000000};

constexpr std::string_view kTooShort = "HEVC 参数集过短";
constexpr std::string_view kTooLong = "HEVC 参数集过长";
constexpr std::string_view kChanged = "HEVC 参数集已变化";
constexpr std::string_view kBadSize = "HEVC 尺寸无效";
constexpr std::string_view kBadFps = "HEVC 帧率无效";
constexpr std::string_view kSampleTooLarge = "HEVC 样本过大";
constexpr std::string_view kSequenceExhausted = "HEVC 分片序号耗尽";
constexpr std::string_view kHeaderTooLarge = "HEVC 头过大";
constexpr std::string_view kHvccTooShort = "hvcC 过短";

void put_u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(Bytes& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_zeros(Bytes& out, std::size_t count) {
  out.insert(out.end(), count, 0);
}

void put_bytes(Bytes& out, ByteSpan bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void put_matrix(Bytes& out) {
  for (std::uint32_t word : kUnityMatrix)
    put_u32(out, word);
}

std::uint32_t read_u32(ByteSpan bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) << 24 |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

bool is_start_code_at(ByteSpan s, std::size_t i, std::size_t length) {
  if (i + length > s.size()) return false;
  for (std::size_t k = 0; k + 1 < length; ++k) {
    if (s[i + k] != 0) return false;
  }
  return s[i + length - 1] == 1;
}

// The unit [begin, end) without its trailing zeros; none when nothing else is left.
std::optional<ByteSpan> trimmed_unit(ByteSpan stream, std::size_t begin, std::size_t end) {
  while (end > begin && stream[end - 1] == 0)
    --end;
  if (end == begin) return std::nullopt;
  return stream.subspan(begin, end - begin);
}

struct ParameterSets {
  std::optional<ByteSpan> vps;
  std::optional<ByteSpan> sps;
  std::optional<ByteSpan> pps;

  bool complete() const { return vps && sps && pps; }
};

// What one walk over the NAL units learns about an access unit.
struct AccessUnit {
  bool keyframe = false;
  bool has_picture = false;
  ParameterSets parameter_sets;
  std::vector<ByteSpan> sample_units;
  std::uint64_t sample_bytes = 0;
};

AccessUnit classify(const std::vector<ByteSpan>& units) {
  AccessUnit unit;
  unit.sample_units.reserve(units.size());
  for (ByteSpan nal : units) {
    if (nal.size() < 2) continue;
    const std::uint8_t type = nal_unit_type(nal);
    if (type >= 19 && type <= 21) unit.keyframe = true;  // IDR_W_RADL, IDR_N_LP, CRA
    if (type < kFirstNonPictureNal) unit.has_picture = true;
    if (type == kNalVps) {
      unit.parameter_sets.vps = nal;
    } else if (type == kNalSps) {
      unit.parameter_sets.sps = nal;
    } else if (type == kNalPps) {
      unit.parameter_sets.pps = nal;
    } else {
      unit.sample_units.push_back(nal);
      unit.sample_bytes += kSampleLengthBytes + nal.size();
    }
  }
  return unit;
}

// The configuration record is built from the first complete set and never rebuilt, so a later
// set that differs would leave the decoder with stale parameters: the instance must restart.
std::expected<void, std::string> adopt_parameter_sets(FragmentWriter& writer,
                                                      const ParameterSets& sets) {
  if (!sets.complete()) return {};
  if (writer.hvcc) {
    if (hvcc_holds_parameter_sets(*writer.hvcc, *sets.vps, *sets.sps, *sets.pps)) return {};
    return std::unexpected(std::string(kChanged));
  }
  auto hvcc = build_hvcc(*sets.vps, *sets.sps, *sets.pps);
  if (!hvcc) return std::unexpected(std::move(hvcc.error()));
  writer.hvcc = std::move(*hvcc);
  return {};
}

void put_parameter_set_array(Bytes& out, std::uint8_t nal_type, ByteSpan nal) {
  put_u8(out, static_cast<std::uint8_t>(0x80 | nal_type));  // array_completeness 1
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(nal.size()));
  put_bytes(out, nal);
}

Bytes build_ftyp() {
  Bytes payload;
  put_text(payload, "iso6");
  put_u32(payload, 1);
  put_text(payload, "iso6mp41hvc1");
  return write_box("ftyp", payload);
}

Bytes build_mvhd(std::uint32_t timescale) {
  Bytes payload;
  put_u32(payload, 0);  // creation_time
  put_u32(payload, 0);  // modification_time
  put_u32(payload, timescale);
  put_u32(payload, 0);           // duration
  put_u32(payload, 0x00010000);  // rate 1.0
  put_u16(payload, 0x0100);      // volume 1.0
  put_zeros(payload, 10);
  put_matrix(payload);
  put_zeros(payload, 24);          // pre_defined
  put_u32(payload, kTrackId + 1);  // next_track_ID
  return write_full_box("mvhd", 0, 0, payload);
}

Bytes build_tkhd(std::uint32_t width, std::uint32_t height) {
  Bytes payload;
  put_u32(payload, 0);  // creation_time
  put_u32(payload, 0);  // modification_time
  put_u32(payload, kTrackId);
  put_zeros(payload, 24);  // reserved, duration, reserved, layer, alternate_group, volume, reserved
  put_matrix(payload);
  put_u32(payload, width << 16);  // 16.16 fixed point
  put_u32(payload, height << 16);
  constexpr std::uint32_t kEnabledInMovieInPreview = 7;
  return write_full_box("tkhd", 0, kEnabledInMovieInPreview, payload);
}

Bytes build_mdhd(std::uint32_t timescale) {
  Bytes payload;
  put_u32(payload, 0);  // creation_time
  put_u32(payload, 0);  // modification_time
  put_u32(payload, timescale);
  put_u32(payload, 0);       // duration
  put_u16(payload, 0x55C4);  // "und", packed
  put_u16(payload, 0);       // pre_defined
  return write_full_box("mdhd", 0, 0, payload);
}

Bytes build_hdlr() {
  Bytes payload;
  put_u32(payload, 0);  // pre_defined
  put_text(payload, "vide");
  put_zeros(payload, 12);
  put_text(payload, "Quillet Video");
  put_u8(payload, 0);
  return write_full_box("hdlr", 0, 0, payload);
}

Bytes build_vmhd() {
  Bytes payload;
  put_zeros(payload, 8);  // graphicsmode and opcolor
  return write_full_box("vmhd", 0, 1, payload);
}

Bytes build_dinf() {
  constexpr std::uint32_t kMediaInSameFile = 1;
  const Bytes url = write_full_box("url ", 0, kMediaInSameFile, {});
  Bytes dref_payload;
  put_u32(dref_payload, 1);  // entry_count
  put_bytes(dref_payload, url);
  return write_box("dinf", write_full_box("dref", 0, 0, dref_payload));
}

Bytes build_hvc1(std::uint32_t width, std::uint32_t height, ByteSpan hvcc) {
  Bytes payload;
  put_zeros(payload, 6);
  put_u16(payload, 1);  // data_reference_index
  put_zeros(payload, 16);
  put_u16(payload, static_cast<std::uint16_t>(width));
  put_u16(payload, static_cast<std::uint16_t>(height));
  put_u32(payload, 0x00480000);  // 72 dpi
  put_u32(payload, 0x00480000);
  put_u32(payload, 0);
  put_u16(payload, 1);       // frame_count
  put_zeros(payload, 32);    // compressorname
  put_u16(payload, 0x0018);  // depth
  put_u16(payload, 0xFFFF);  // pre_defined -1
  return write_box("hvc1", {payload, write_box("hvcC", hvcc)});
}

Bytes build_stbl(std::uint32_t width, std::uint32_t height, ByteSpan hvcc) {
  Bytes stsd_payload;
  put_u32(stsd_payload, 1);  // entry_count
  put_bytes(stsd_payload, build_hvc1(width, height, hvcc));
  const Bytes no_entries(4, 0);
  const Bytes no_samples(8, 0);  // sample_size 0, sample_count 0
  return write_box(
      "stbl", {write_full_box("stsd", 0, 0, stsd_payload), write_full_box("stts", 0, 0, no_entries),
               write_full_box("stsc", 0, 0, no_entries), write_full_box("stsz", 0, 0, no_samples),
               write_full_box("stco", 0, 0, no_entries)});
}

Bytes build_mvex() {
  Bytes trex;
  put_u32(trex, kTrackId);
  put_u32(trex, 1);  // default_sample_description_index
  put_u32(trex, 0);  // default_sample_duration
  put_u32(trex, 0);  // default_sample_size
  put_u32(trex, 0);  // default_sample_flags
  return write_box("mvex", write_full_box("trex", 0, 0, trex));
}

Bytes build_moof(std::uint32_t sequence, std::uint64_t decode_time, std::uint32_t duration,
                 std::uint32_t sample_size, std::uint32_t sample_flags) {
  Bytes field;
  put_u32(field, sequence);
  const Bytes mfhd = write_full_box("mfhd", 0, 0, field);
  field.clear();
  put_u32(field, kTrackId);
  constexpr std::uint32_t kDefaultBaseIsMoof = 0x020000;
  const Bytes tfhd = write_full_box("tfhd", 0, kDefaultBaseIsMoof, field);
  field.clear();
  put_u64(field, decode_time);
  const Bytes tfdt = write_full_box("tfdt", 1, 0, field);
  // The sample's offset from the moof start is the moof size plus the mdat header.
  const Bytes sized =
      write_fragment_boxes(mfhd, tfhd, tfdt, duration, sample_size, sample_flags, 0);
  const auto data_offset = static_cast<std::uint32_t>(sized.size() + kMdatHeaderBytes);
  return write_fragment_boxes(mfhd, tfhd, tfdt, duration, sample_size, sample_flags, data_offset);
}

nlohmann::json header_object(const FragmentWriter& writer, bool reset, bool keyframe,
                             std::string codec, std::uint64_t media_epoch) {
  nlohmann::json header = nlohmann::json::object();
  header["reset"] = reset;
  header["keyframe"] = keyframe;
  header["mediaEpoch"] = media_epoch;
  header["codec"] = std::move(codec);
  header["width"] = writer.width;
  header["height"] = writer.height;
  header["fps"] = writer.fps;
  header["bitrate"] = writer.bitrate;
  header["hardware"] = true;
  return header;
}

Bytes assemble_packet(std::string_view header, const Bytes* init_segment, const Bytes& moof,
                      const AccessUnit& unit) {
  const std::size_t sample_bytes = static_cast<std::size_t>(unit.sample_bytes);
  Bytes packet;
  packet.reserve(kHeaderLengthBytes + header.size() + (init_segment ? init_segment->size() : 0) +
                 moof.size() + kMdatHeaderBytes + sample_bytes);
  put_u32(packet, static_cast<std::uint32_t>(header.size()));
  put_text(packet, header);
  if (init_segment) put_bytes(packet, *init_segment);
  put_bytes(packet, moof);
  put_u32(packet, static_cast<std::uint32_t>(kMdatHeaderBytes + sample_bytes));
  put_text(packet, "mdat");
  for (ByteSpan nal : unit.sample_units) {
    put_u32(packet, static_cast<std::uint32_t>(nal.size()));
    put_bytes(packet, nal);
  }
  return packet;
}

}  // namespace

FragmentWriter::FragmentWriter(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bitrate)
    : width(width), height(height), fps(fps), bitrate(bitrate) {}

std::vector<ByteSpan> split_annex_b(ByteSpan stream) {
  std::vector<ByteSpan> units;
  std::optional<std::size_t> unit_begin;
  std::size_t i = 0;
  while (i + 3 <= stream.size()) {
    std::size_t start_code = 0;
    if (is_start_code_at(stream, i, 4)) {
      start_code = 4;
    } else if (is_start_code_at(stream, i, 3)) {
      start_code = 3;
    } else {
      ++i;
      continue;
    }
    if (unit_begin) {
      if (auto unit = trimmed_unit(stream, *unit_begin, i)) units.push_back(*unit);
    }
    i += start_code;
    unit_begin = i;
  }
  if (unit_begin) {
    if (auto unit = trimmed_unit(stream, *unit_begin, stream.size())) units.push_back(*unit);
  }
  return units;
}

Bytes remove_emulation_prevention(ByteSpan payload) {
  Bytes out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::uint8_t byte : payload) {
    if (byte == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

std::expected<Bytes, std::string> build_hvcc(ByteSpan vps, ByteSpan sps, ByteSpan pps) {
  const Bytes profile = remove_emulation_prevention(sps.size() > 2 ? sps.subspan(2) : ByteSpan{});
  if (profile.size() < 1 + kProfileBytesInSps) return std::unexpected(std::string(kTooShort));
  constexpr std::size_t kMaxUnitLength = std::numeric_limits<std::uint16_t>::max();
  if (vps.size() > kMaxUnitLength || sps.size() > kMaxUnitLength || pps.size() > kMaxUnitLength)
    return std::unexpected(std::string(kTooLong));
  Bytes hvcc;
  hvcc.reserve(kHvccArraysOffset + 15 + vps.size() + sps.size() + pps.size());
  put_u8(hvcc, 1);  // configurationVersion
  put_bytes(hvcc, ByteSpan(profile).subspan(1, kProfileBytesInSps));
  put_bytes(hvcc, kHvccFixedFields);
  put_parameter_set_array(hvcc, kNalVps, vps);
  put_parameter_set_array(hvcc, kNalSps, sps);
  put_parameter_set_array(hvcc, kNalPps, pps);
  return hvcc;
}

bool hvcc_holds_parameter_sets(ByteSpan hvcc, ByteSpan vps, ByteSpan sps, ByteSpan pps) {
  std::size_t offset = kHvccArraysOffset;
  const std::array<std::pair<std::uint8_t, ByteSpan>, 3> arrays = {
      {{kNalVps, vps}, {kNalSps, sps}, {kNalPps, pps}}};
  for (const auto& [type, nal] : arrays) {
    if (offset + 5 > hvcc.size()) return false;
    const std::size_t count = static_cast<std::size_t>(hvcc[offset + 1]) << 8 | hvcc[offset + 2];
    const std::size_t length = static_cast<std::size_t>(hvcc[offset + 3]) << 8 | hvcc[offset + 4];
    if ((hvcc[offset] & 0x3F) != type || count != 1 || length != nal.size()) return false;
    offset += 5;
    if (offset + length > hvcc.size()) return false;
    if (!std::equal(nal.begin(), nal.end(), hvcc.begin() + static_cast<std::ptrdiff_t>(offset)))
      return false;
    offset += length;
  }
  return offset == hvcc.size();
}

std::expected<Bytes, std::string> build_init_segment(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, ByteSpan hvcc) {
  if (width < kMinDimension || width > kMaxDimension || height < kMinDimension ||
      height > kMaxDimension)
    return std::unexpected(std::string(kBadSize));
  if (fps < 1 || fps > kMaxFps) return std::unexpected(std::string(kBadFps));
  const std::uint32_t timescale = fps * kTicksPerFrame;
  const Bytes mdia = write_box(
      "mdia", {build_mdhd(timescale), build_hdlr(),
               write_box("minf", {build_vmhd(), build_dinf(), build_stbl(width, height, hvcc)})});
  const Bytes trak = write_box("trak", {build_tkhd(width, height), mdia});
  const Bytes ftyp = build_ftyp();
  const Bytes moov = write_box("moov", {build_mvhd(timescale), trak, build_mvex()});
  Bytes segment;
  segment.reserve(ftyp.size() + moov.size());
  put_bytes(segment, ftyp);
  put_bytes(segment, moov);
  return segment;
}

Bytes write_box(BoxType type, ByteSpan payload) {
  return write_box(type, {payload});
}

Bytes write_box(BoxType type, std::initializer_list<ByteSpan> payload_parts) {
  std::size_t size = 8;
  for (ByteSpan part : payload_parts)
    size += part.size();
  Bytes box;
  box.reserve(size);
  put_u32(box, static_cast<std::uint32_t>(size));
  put_text(box, std::string_view(type.code, 4));
  for (ByteSpan part : payload_parts)
    put_bytes(box, part);
  return box;
}

Bytes write_full_box(BoxType type, std::uint8_t version, std::uint32_t flags, ByteSpan payload) {
  Bytes version_and_flags;
  put_u32(version_and_flags, static_cast<std::uint32_t>(version) << 24 | (flags & 0xFFFFFF));
  return write_box(type, {version_and_flags, payload});
}

Bytes write_fragment_boxes(ByteSpan mfhd, ByteSpan tfhd, ByteSpan tfdt,
                           std::uint32_t sample_duration, std::uint32_t sample_size,
                           std::uint32_t sample_flags, std::uint32_t data_offset) {
  Bytes trun_payload;
  trun_payload.reserve(20);
  put_u32(trun_payload, 1);  // sample_count
  put_u32(trun_payload, data_offset);
  put_u32(trun_payload, sample_duration);
  put_u32(trun_payload, sample_size);
  put_u32(trun_payload, sample_flags);
  // data-offset, sample-duration, sample-size and sample-flags present.
  constexpr std::uint32_t kTrunFlags = 0x000701;
  const Bytes trun = write_full_box("trun", 0, kTrunFlags, trun_payload);
  return write_box("moof", {mfhd, write_box("traf", {tfhd, tfdt, trun})});
}

std::expected<std::string, std::string> hevc_codec_string(ByteSpan hvcc) {
  if (hvcc.size() < 13) return std::unexpected(std::string(kHvccTooShort));
  const std::uint8_t profile_byte = hvcc[1];
  static constexpr std::array<std::string_view, 4> kProfileSpaces = {"", "A", "B", "C"};
  const std::uint32_t flags = read_u32(hvcc, 2);
  std::uint32_t reversed = 0;
  for (int bit = 0; bit < 32; ++bit)
    reversed |= ((flags >> bit) & 1u) << (31 - bit);

  char buffer[16];
  std::string codec = "hvc1.";
  codec += kProfileSpaces[profile_byte >> 6];
  codec += std::to_string(profile_byte & 0x1F);
  std::snprintf(buffer, sizeof buffer, ".%X.", reversed);
  codec += buffer;
  codec += (profile_byte & 0x20) ? 'H' : 'L';
  codec += std::to_string(hvcc[12]);
  std::size_t constraint_end = 12;
  while (constraint_end > 6 && hvcc[constraint_end - 1] == 0)
    --constraint_end;
  for (std::size_t i = 6; i < constraint_end; ++i) {
    std::snprintf(buffer, sizeof buffer, ".%02X", hvcc[i]);
    codec += buffer;
  }
  return codec;
}

std::string encode_video_header(const nlohmann::json& header) {
  return json::write(header);
}

std::expected<std::string, std::string> encode_bounded_video_header(const nlohmann::json& header) {
  std::string bytes = encode_video_header(header);
  if (bytes.size() > kMaxVideoHeaderBytes) return std::unexpected(std::string(kHeaderTooLarge));
  return bytes;
}

std::string media_reset_line(const ResetDiagnostics& record) {
  auto text = reset_diagnostics_text(record);
  std::string line = "ORVO_MEDIA_RESET ";
  if (text) line += *text;
  line += '\n';
  return line;
}

void write_media_reset_line(const ResetDiagnostics& record) {
  platform::write_diagnostic_line(media_reset_line(record));
}

std::expected<std::optional<Bytes>, std::string> packetize_access_unit(
    FragmentWriter& writer, ByteSpan access_unit, std::uint64_t sample_index,
    std::uint32_t duration_ticks, platform::MonotonicInstant now) {
  const std::vector<ByteSpan> units = split_annex_b(access_unit);
  if (units.empty()) return std::nullopt;
  const AccessUnit unit = classify(units);
  if (auto adopted = adopt_parameter_sets(writer, unit.parameter_sets); !adopted)
    return std::unexpected(std::move(adopted.error()));
  if (!unit.has_picture) return std::nullopt;
  if (writer.reset_pending && !unit.keyframe) {
    if (writer.counters.armed_at) ++writer.counters.skipped_until_keyframe;
    return std::nullopt;
  }
  if (!writer.hvcc) return std::nullopt;
  if (!writer.init_segment) {
    auto segment = build_init_segment(writer.width, writer.height, writer.fps, *writer.hvcc);
    if (!segment) return std::unexpected(std::move(segment.error()));
    writer.init_segment = std::move(*segment);
  }

  const bool reset = writer.reset_pending;
  if (reset) {
    writer.base_index = sample_index;
    writer.fragment_sequence = 1;
    writer.reset_pending = false;
  }
  const std::uint64_t decode_time = (sample_index - writer.base_index) * kTicksPerFrame;
  if (unit.sample_bytes > std::numeric_limits<std::uint32_t>::max() - kMdatHeaderBytes)
    return std::unexpected(std::string(kSampleTooLarge));
  const Bytes moof = build_moof(writer.fragment_sequence, decode_time, duration_ticks,
                                static_cast<std::uint32_t>(unit.sample_bytes),
                                unit.keyframe ? kKeyframeSampleFlags : kNonKeyframeSampleFlags);
  if (writer.fragment_sequence == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string(kSequenceExhausted));
  ++writer.fragment_sequence;

  auto codec = hevc_codec_string(*writer.hvcc);
  if (!codec) return std::unexpected(std::move(codec.error()));
  if (writer.fps == 0) return std::unexpected(std::string(kBadFps));
  const std::uint64_t media_epoch =
      writer.epoch_origin_ms + writer.base_index * kTicksPerFrame / writer.fps;
  nlohmann::json header =
      header_object(writer, reset, unit.keyframe, std::move(*codec), media_epoch);
  if (reset) {
    if (auto record = build_reset_diagnostics(writer.counters, sample_index, media_epoch, now)) {
      write_media_reset_line(*record);
      writer.last_reset_diagnostics = *record;
      auto diagnostics = reset_diagnostics_to_json_value(*record);
      if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
      header["diagnostics"] = std::move(*diagnostics);
    }
  }
  auto header_bytes = encode_bounded_video_header(header);
  if (!header_bytes) return std::unexpected(std::move(header_bytes.error()));
  return assemble_packet(*header_bytes, reset ? &*writer.init_segment : nullptr, moof, unit);
}

}  // namespace orvo::hevc_engine
