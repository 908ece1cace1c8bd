// The whole encoding path with the stand-in encoder: frames in, video packets out, and what
// ffprobe and ffmpeg make of the packets written one after another as an MP4 file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "hevc_engine/hevc_engine.h"
#include "hevc_engine/output_queue.h"
#include "platform/media_encoder_standin.h"
#include "support/mp4_boxes.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/test_frames.h"
#include "support/xvfb.h"

namespace orvo::hevc_engine {
namespace {

namespace media = platform::media;
namespace mp4 = testing::mp4;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::uint32_t kFps = 30;
constexpr std::size_t kPackets = 40;
constexpr std::size_t kFramesPerColour = 10;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kColours[] = {{220, 30, 30}, {30, 200, 60}, {40, 60, 230}, {250, 250, 250}};

// Solid frames that change colour every ten frames handed out.
class ColourFrames {
 public:
  std::shared_ptr<FrameProvider> provider() {
    return std::make_shared<FrameProvider>([this]() -> capture::SourceFrame {
      const Colour c = colour_of(handed_out_++);
      return capture::BgraFrame{std::make_shared<const std::vector<std::uint8_t>>(
                                    testing::solid_bgra(kWidth, kHeight, {c.b, c.g, c.r, 255})),
                                kWidth, kHeight};
    });
  }
  static Colour colour_of(std::size_t frame) {
    return kColours[(frame / kFramesPerColour) % std::size(kColours)];
  }

 private:
  std::atomic<std::size_t> handed_out_{0};
};

struct Packet {
  nlohmann::json header;
  std::vector<std::uint8_t> body;
};

// Pulls `count` packets from a running engine as they come, for at most 20 s; fewer on failure
// (the failure is recorded).
std::vector<Packet> pull_packets(HevcEngineHandle& handle, std::size_t count) {
  std::vector<Packet> packets;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (packets.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto packet = next_encoded_packet(handle, platform::system_clock()->monotonic_now());
    if (!packet) {
      ADD_FAILURE() << packet.error();
      break;
    }
    if (!*packet) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    auto parts = mp4::split_video_packet(**packet);
    if (!parts) {
      ADD_FAILURE() << parts.error();
      break;
    }
    packets.push_back({nlohmann::json::parse(parts->header),
                       std::vector<std::uint8_t>(parts->body.begin(), parts->body.end())});
  }
  return packets;
}

class HevcEngineOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::find_program("ffmpeg") || !testing::find_program("ffprobe")) {
      ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
    }
    EngineRuntime runtime{media::make_standin_encoder_system(media::catalogues::nvidia()),
                          platform::system_clock(), std::make_shared<EncoderThreads>()};
    ::testing::internal::CaptureStderr();
    auto handle = start_hevc_engine(
        runtime, {kWidth, kHeight, kFps, frames_.provider(), EncoderPreference::automatic,
                  EncoderStartReason::stream_begin});
    ASSERT_TRUE(handle) << handle.error();
    packets_ = pull_packets(*handle, kPackets);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(packets_.size(), kPackets);
  }

  std::filesystem::path write(const std::string& name, std::size_t count) {
    std::vector<std::uint8_t> file;
    for (std::size_t i = 0; i < count; ++i) {
      file.insert(file.end(), packets_[i].body.begin(), packets_[i].body.end());
    }
    const auto path = dir_.path() / name;
    testing::write_file(path, file);
    return path;
  }

  ColourFrames frames_;
  std::vector<Packet> packets_;
  testing::TempDir dir_{"hevc_engine_output"};
};

TEST_F(HevcEngineOutput, PacketsFormOneStreamFfprobeReadsFrameByFrame) {
  ASSERT_EQ(packets_[0].header["reset"], true);
  for (std::size_t i = 1; i < packets_.size(); ++i)
    ASSERT_EQ(packets_[i].header["reset"], false);
  const auto path = write("stream.mp4", packets_.size());

  const auto probed = testing::run_program(
      {"ffprobe", "-v", "error", "-show_streams", "-show_frames", "-of", "json", path.string()});
  ASSERT_EQ(probed.status, 0) << probed.err;
  const auto json = nlohmann::json::parse(probed.out);
  const auto& stream = json["streams"][0];
  EXPECT_EQ(stream["codec_name"], "hevc");
  EXPECT_EQ(stream["codec_tag_string"], "hvc1");
  EXPECT_EQ(stream["profile"], "Main");
  EXPECT_EQ(stream["width"], kWidth);
  EXPECT_EQ(stream["height"], kHeight);
  EXPECT_EQ(stream["time_base"], "1/30000");
  EXPECT_EQ(stream["color_space"], "bt709");
  const std::string codec = packets_[0].header["codec"];  // "hvc1.1.6.L60.90"
  EXPECT_EQ(stream["level"].get<int>(), std::stoi(codec.substr(codec.find(".L") + 2)));

  const auto& frames = json["frames"];
  ASSERT_EQ(frames.size(), packets_.size()) << "one frame per fragment";
  std::int64_t previous = -1;
  for (const auto& frame : frames) {
    const std::int64_t pts = frame["pts"];
    EXPECT_EQ(pts % 1000, 0);
    EXPECT_GT(pts, previous) << "timestamps rise by whole frames";
    previous = pts;
  }
  EXPECT_EQ(frames[0]["pts"], 0);
  EXPECT_EQ(frames[0]["key_frame"], 1);

  const auto decoded =
      testing::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "");
}

TEST_F(HevcEngineOutput, DecodedPicturesShowTheColoursThatWereFed) {
  const auto path = write("colours.mp4", packets_.size());
  const auto decoded =
      testing::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-fps_mode",
                            "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Slots skipped under load leave gaps in the timestamps; passthrough keeps one picture per
  // fragment instead of filling the gaps with copies.
  const std::size_t frame_bytes = kWidth * kHeight * 3;
  ASSERT_EQ(decoded.out.size(), frame_bytes * packets_.size());
  for (std::size_t f = 0; f < packets_.size(); ++f) {
    // The first picture of each colour may still carry some of the previous one.
    if (f % kFramesPerColour == 0) continue;
    const Colour expected = ColourFrames::colour_of(f);
    const auto* centre = reinterpret_cast<const std::uint8_t*>(decoded.out.data()) +
                         f * frame_bytes + (kHeight / 2 * kWidth + kWidth / 2) * 3;
    EXPECT_NEAR(centre[0], expected.r, 6) << "frame " << f;
    EXPECT_NEAR(centre[1], expected.g, 6) << "frame " << f;
    EXPECT_NEAR(centre[2], expected.b, 6) << "frame " << f;
  }
}

TEST_F(HevcEngineOutput, TheResetPacketDecodesOnItsOwn) {
  const auto path = write("reset.mp4", 1);
  const auto probed = testing::run_program(
      {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path.string()});
  ASSERT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.err, "");
  EXPECT_EQ(nlohmann::json::parse(probed.out)["streams"][0]["nb_read_frames"], "1");
}

// Browsers that play only Main refuse any other profile; at 1 fps every picture is a keyframe,
// which an encoder left to choose turns into an intra profile.
TEST(HevcEngineProfile, StreamsAreMainAtEveryFrameRate) {
  if (!testing::find_program("ffprobe")) ORVO_TOOL_MISSING("ffprobe is not installed");
  testing::TempDir dir{"hevc_engine_profile"};
  for (const std::uint32_t fps : {1u, 2u, 30u}) {
    SCOPED_TRACE(::testing::Message() << fps << " fps");
    EngineRuntime runtime{media::make_standin_encoder_system(media::catalogues::nvidia()),
                          platform::system_clock(), std::make_shared<EncoderThreads>()};
    ColourFrames frames;
    ::testing::internal::CaptureStderr();
    auto handle = start_hevc_engine(
        runtime, {kWidth, kHeight, fps, frames.provider(), EncoderPreference::automatic,
                  EncoderStartReason::stream_begin});
    ASSERT_TRUE(handle) << handle.error();
    const std::vector<Packet> packets = pull_packets(*handle, 1);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(packets.size(), 1u) << "no packet within 20 s";
    const std::string codec = packets[0].header["codec"];
    EXPECT_TRUE(codec.starts_with("hvc1.1.")) << codec;

    const auto path = dir.path() / ("profile_" + std::to_string(fps) + ".mp4");
    testing::write_file(path, packets[0].body);
    const auto probed = testing::run_program(
        {"ffprobe", "-v", "error", "-show_streams", "-of", "json", path.string()});
    ASSERT_EQ(probed.status, 0) << probed.err;
    EXPECT_EQ(nlohmann::json::parse(probed.out)["streams"][0]["profile"], "Main");
  }
}

// The GPU pipeline hands over packed NV12; the encoder's buffer rows are wider than the picture.
TEST(HevcEngineNv12, DecodedPicturesShowTheNv12PlanesThatWereFed) {
  if (!testing::find_program("ffmpeg")) ORVO_TOOL_MISSING("ffmpeg is not installed");
  constexpr std::uint8_t kTopLuma = 60, kBottomLuma = 180, kCb = 90, kCr = 170;
  auto packed = std::make_shared<std::vector<std::uint8_t>>(kWidth * kHeight * 3 / 2);
  std::fill_n(packed->begin(), kWidth * kHeight / 2, kTopLuma);
  std::fill_n(packed->begin() + kWidth * kHeight / 2, kWidth * kHeight / 2, kBottomLuma);
  for (std::size_t i = kWidth * kHeight; i < packed->size(); i += 2) {
    (*packed)[i] = kCb;
    (*packed)[i + 1] = kCr;
  }
  std::shared_ptr<const std::vector<std::uint8_t>> frame = packed;
  EngineRuntime runtime{media::make_standin_encoder_system(media::catalogues::nvidia()),
                        platform::system_clock(), std::make_shared<EncoderThreads>()};
  ::testing::internal::CaptureStderr();
  auto handle = start_hevc_engine(
      runtime, {kWidth, kHeight, kFps, std::make_shared<FrameProvider>([frame] {
                  return capture::SourceFrame(capture::Nv12Frame{frame, kWidth, kHeight});
                }),
                EncoderPreference::automatic, EncoderStartReason::stream_begin});
  ASSERT_TRUE(handle) << handle.error();
  const std::vector<Packet> packets = pull_packets(*handle, 5);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(packets.size(), 5u);
  std::vector<std::uint8_t> file;
  for (const Packet& packet : packets)
    file.insert(file.end(), packet.body.begin(), packet.body.end());
  testing::TempDir dir{"hevc_engine_nv12"};
  const auto path = dir.path() / "nv12.mp4";
  testing::write_file(path, file);
  const auto decoded =
      testing::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-frames:v", "1", "-f",
                            "rawvideo", "-pix_fmt", "yuv420p", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  ASSERT_EQ(decoded.out.size(), kWidth * kHeight * 3 / 2);
  const auto* y = reinterpret_cast<const std::uint8_t*>(decoded.out.data());
  const auto* cb = y + kWidth * kHeight;
  const auto* cr = cb + kWidth * kHeight / 4;
  EXPECT_NEAR(y[kHeight / 4 * kWidth + kWidth / 2], kTopLuma, 4);
  EXPECT_NEAR(y[kHeight * 3 / 4 * kWidth + kWidth / 2], kBottomLuma, 4);
  EXPECT_NEAR(cb[kHeight / 4 * kWidth / 2 + kWidth / 4], kCb, 4);
  EXPECT_NEAR(cr[kHeight / 4 * kWidth / 2 + kWidth / 4], kCr, 4);
}

}  // namespace
}  // namespace orvo::hevc_engine
