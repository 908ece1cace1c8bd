// Real HEVC from ffmpeg's libx265, packetized access unit by access unit, must come out as
// fragmented MP4 that ffprobe reads and ffmpeg decodes without a complaint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hevc_engine/fragment_writer.h"
#include "support/mp4_boxes.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::hevc_engine {
namespace {

namespace fs = std::filesystem;
namespace mp4 = orvo::testing::mp4;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::uint32_t kFps = 30;
constexpr std::size_t kFrames = 60;
constexpr std::uint8_t kAccessUnitDelimiter = 35;

using orvo::testing::ProgramResult;
using orvo::testing::read_file;
using orvo::testing::run_program;
using orvo::testing::TempDir;
using orvo::testing::write_file;

Bytes read_bytes(const fs::path& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// Runs a program with a fixed argument list.
ProgramResult run(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  return run_program(arguments);
}

// The access units of an Annex-B stream whose every access unit starts with a delimiter: byte
// ranges from one delimiter's start code to the next, exactly as the encoder wrote them.
std::vector<ByteSpan> access_units(ByteSpan stream) {
  std::vector<std::size_t> starts;
  for (ByteSpan unit : split_annex_b(stream)) {
    if (unit.size() < 2 || nal_unit_type(unit) != kAccessUnitDelimiter) continue;
    std::size_t at = static_cast<std::size_t>(unit.data() - stream.data()) - 3;
    if (at > 0 && stream[at - 1] == 0) --at;
    starts.push_back(at);
  }
  std::vector<ByteSpan> units;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
    units.push_back(stream.subspan(starts[i], end - starts[i]));
  }
  return units;
}

struct Packet {
  std::uint64_t index = 0;
  nlohmann::json header;
  Bytes body;
};

// The level number of a codec string: "hvc1.1.6.L60.90" gives 60.
int codec_level(const std::string& codec) {
  std::size_t at = 0;
  for (int dot = 0; dot < 3; ++dot)
    at = codec.find('.', at) + 1;
  return std::stoi(codec.substr(at + 1));
}

class Fmp4FfprobeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ffmpeg_path = orvo::testing::find_program("ffmpeg");
    const auto ffprobe_path = orvo::testing::find_program("ffprobe");
    if (!ffmpeg_path || !ffprobe_path) ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
    ffmpeg = *ffmpeg_path;
    ffprobe = *ffprobe_path;
    const fs::path source = dir.path() / "source.hevc";
    const ProgramResult encoded =
        run(ffmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                     "-frames:v", std::to_string(kFrames), "-c:v", "libx265", "-x265-params",
                     "aud=1:bframes=0:keyint=30:repeat-headers=1:log-level=error", "-f", "hevc",
                     source.string()});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    stream = read_bytes(source);
    units = access_units(stream);
    ASSERT_EQ(units.size(), kFrames);
  }

  // Packetizes every access unit with its own index and a one-frame duration; before the unit
  // at `reset_at`, the stream is reset as after an emptied queue.
  std::vector<Packet> packetize(std::optional<std::size_t> reset_at = std::nullopt) {
    FragmentWriter writer(kWidth, kHeight, kFps, 1'000'000);
    writer.epoch_origin_ms = 1'700'000'000'000;
    writer.counters.armed_at = now;
    std::vector<Packet> packets;
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (reset_at && i == *reset_at) {
        writer.reset_pending = true;
        writer.counters.armed_at = now;
        writer.counters.reset_reason = ResetReason::queue_packet_limit;
      }
      auto packet = packetize_access_unit(writer, units[i], i, 1000, now);
      if (!packet) {
        ADD_FAILURE() << "access unit " << i << ": " << packet.error();
        break;
      }
      if (!*packet) continue;
      auto parts = mp4::split_video_packet(**packet);
      if (!parts) {
        ADD_FAILURE() << parts.error();
        break;
      }
      packets.push_back(
          {i, nlohmann::json::parse(parts->header), Bytes(parts->body.begin(), parts->body.end())});
    }
    reset_lines = ::testing::internal::GetCapturedStderr();
    return packets;
  }

  nlohmann::json probe(const fs::path& file) {
    const ProgramResult probed = run(
        ffprobe, {"-v", "error", "-show_streams", "-show_frames", "-of", "json", file.string()});
    EXPECT_EQ(probed.status, 0) << probed.err;
    EXPECT_EQ(probed.err, "");
    return nlohmann::json::parse(probed.out);
  }

  // Decodes every frame; ffmpeg at level "error" prints nothing for a clean stream.
  void expect_clean_decode(const fs::path& file) {
    const ProgramResult decoded =
        run(ffmpeg, {"-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0) << file;
    EXPECT_EQ(decoded.err, "") << file;
  }

  TempDir dir;
  std::string ffmpeg;
  std::string ffprobe;
  Bytes stream;
  std::vector<ByteSpan> units;
  std::string reset_lines;
  platform::MonotonicInstant now{std::chrono::hours(1000)};
};

TEST_F(Fmp4FfprobeTest, WholeStreamReadsAsOneFramePerFragment) {
  const std::vector<Packet> packets = packetize();
  ASSERT_EQ(packets.size(), kFrames);
  EXPECT_EQ(std::count(reset_lines.begin(), reset_lines.end(), '\n'), 1) << reset_lines;

  Bytes file;
  for (const Packet& packet : packets) {
    EXPECT_EQ(packet.header.at("reset"), packet.index == 0) << packet.index;
    file.insert(file.end(), packet.body.begin(), packet.body.end());
  }
  const fs::path mp4_path = dir.path() / "stream.mp4";
  write_file(mp4_path, file);

  const nlohmann::json probed = probe(mp4_path);
  ASSERT_EQ(probed.at("streams").size(), 1u);
  const nlohmann::json& video = probed.at("streams")[0];
  const std::string codec = packets[0].header.at("codec");
  EXPECT_EQ(codec.rfind("hvc1.1.6.L", 0), 0u) << codec;
  EXPECT_EQ(video.at("codec_name"), "hevc");
  EXPECT_EQ(video.at("codec_tag_string"), "hvc1");
  EXPECT_EQ(video.at("profile"), "Main");
  EXPECT_EQ(video.at("level"), codec_level(codec)) << codec;
  EXPECT_EQ(video.at("width"), kWidth);
  EXPECT_EQ(video.at("height"), kHeight);
  EXPECT_EQ(video.at("time_base"), "1/30000");

  const nlohmann::json& frames = probed.at("frames");
  ASSERT_EQ(frames.size(), kFrames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].at("pts"), i * 1000) << i;
    EXPECT_EQ(frames[i].at("pkt_dts"), i * 1000) << i;
    EXPECT_EQ(frames[i].at("pkt_duration"), 1000) << i;
    EXPECT_EQ(frames[i].at("key_frame") == 1, packets[i].header.at("keyframe") == true) << i;
  }
  EXPECT_EQ(frames[0].at("key_frame"), 1);
  expect_clean_decode(mp4_path);
}

TEST_F(Fmp4FfprobeTest, EachResetPacketDecodesOnItsOwn) {
  const std::vector<Packet> packets = packetize(20);
  std::vector<const Packet*> resets;
  for (const Packet& packet : packets) {
    if (packet.header.at("reset") == true) resets.push_back(&packet);
  }
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0]->index, 0u);
  // Pictures between the reset and the next keyframe are swallowed.
  EXPECT_GE(resets[1]->index, 20u);
  EXPECT_EQ(packets.size(), 20 + kFrames - resets[1]->index);
  EXPECT_EQ(resets[1]->header.at("diagnostics").at("resetId"), 2);
  EXPECT_EQ(resets[1]->header.at("diagnostics").at("skippedUntilKeyframe"), resets[1]->index - 20);
  EXPECT_EQ(std::count(reset_lines.begin(), reset_lines.end(), '\n'), 2) << reset_lines;

  for (const Packet* reset : resets) {
    const fs::path path = dir.path() / ("reset_" + std::to_string(reset->index) + ".mp4");
    write_file(path, reset->body);
    const nlohmann::json probed = probe(path);
    ASSERT_EQ(probed.at("frames").size(), 1u) << path;
    EXPECT_EQ(probed.at("frames")[0].at("pts"), 0) << path;
    EXPECT_EQ(probed.at("frames")[0].at("key_frame"), 1) << path;
    expect_clean_decode(path);
  }

  // The second timeline starts at decode time 0 and plays on from its reset packet.
  Bytes timeline;
  for (const Packet& packet : packets) {
    if (packet.index < resets[1]->index) continue;
    timeline.insert(timeline.end(), packet.body.begin(), packet.body.end());
  }
  const fs::path path = dir.path() / "second_timeline.mp4";
  write_file(path, timeline);
  const nlohmann::json frames = probe(path).at("frames");
  ASSERT_EQ(frames.size(), kFrames - resets[1]->index);
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].at("pts"), i * 1000) << i;
  expect_clean_decode(path);
}

}  // namespace
}  // namespace orvo::hevc_engine
