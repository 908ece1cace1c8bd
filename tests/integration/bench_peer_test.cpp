// The benchmarks' hold on their ffmpeg peer: a refusal that still removes the run's files,
// ffmpeg's own counts of repeated frames read and refused, one output frame per grab from the
// benchmarks' x11grab command, and the new pictures and packet bytes of a stream as decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stream_probe.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::bench {
namespace {

namespace fs = std::filesystem;
using orvo::testing::run_program;
using orvo::testing::TempDir;

TEST(BenchRefusal, EndsTheRunWithStatusTwoAndRemovesItsTemporaryFiles) {
  std::string path;
  const int status = run_refusing_unlike_work([&] {
    const TemporaryFile output("bench_peer_test");
    path = output.path();
    const std::vector<std::string> differences = {"ffprobe pix_fmt=yuvj444p, the host's yuvj420p"};
    refuse_unlike_work("ffmpeg did not encode as the host does", differences);
    return 0;
  });
  EXPECT_EQ(status, 2);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(BenchRefusal, NoDifferencesLetTheRunGoOn) {
  EXPECT_EQ(run_refusing_unlike_work([] {
              refuse_unlike_work("ffmpeg did not encode as the host does", {});
              return 0;
            }),
            0);
}

TEST(BenchRefusal, RefusesMoreThanASmallShareOfRepeatedOrDroppedFrames) {
  struct Case {
    PeerProgress progress;
    bool refused;
  };
  const Case cases[] = {
      {{240, 0, 0}, false}, {{240, 4, 0}, false},  {{240, 5, 0}, true},
      {{240, 0, 5}, true},  {{240, 136, 0}, true}, {{0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.progress));
    bool refused = false;
    try {
      refuse_repeated_frames(c.progress);
    } catch (const UnlikeWork&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
  }
}

class BenchPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvo::testing::find_program("ffmpeg") || !orvo::testing::find_program("ffprobe"))
      ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
  }
  TempDir dir_{"bench_peer_test"};
};

// A constant-rate output at twice its input's rate repeats every frame once, and ffmpeg says so.
TEST_F(BenchPeer, RepeatsOfAConstantRateOutputAreReadAndRefused) {
  const std::string progress = (dir_.path() / "progress").string();
  const std::string stream = (dir_.path() / "stream.mjpeg").string();
  // A fixed quantiser, as the benchmark's, so that a repeat is encoded as its original was.
  const std::vector<std::string> twice_the_rate = {
      "ffmpeg", "-nostdin", "-v",    "error", "-progress",
      progress, "-f",       "lavfi", "-i",    "testsrc=size=64x48:rate=10",
      "-t",     "2",        "-r",    "20",    "-c:v",
      "mjpeg",  "-q:v",     "5",     "-f",    "mjpeg",
      "-y",     stream};
  const auto made = run_program(twice_the_rate);
  ASSERT_EQ(made.status, 0) << made.err;
  const PeerProgress counted = read_progress(progress);
  EXPECT_EQ(counted.frames, 40);
  EXPECT_GE(counted.repeated, 19);
  EXPECT_THROW(refuse_repeated_frames(counted), UnlikeWork);
  // Every source frame differs from the one before; its repeats do not.
  const auto changes = picture_changes(stream);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->pictures, counted.frames);
  EXPECT_EQ(changes->changed, counted.frames - counted.repeated);
  const auto bytes = video_packet_bytes(stream);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, static_cast<double>(fs::file_size(stream)));
}

// The benchmarks' command writes each grab once, even where its output asks for twice the grab
// rate; on a screen that does not change, only the first picture shows new pixels.
TEST_F(BenchPeer, TheGrabCommandWritesOneFramePerGrab) {
  auto server = orvo::testing::XvfbServer::start({.width = 64, .height = 48});
  if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
  const std::string progress = (dir_.path() / "progress").string();
  const std::string stream = (dir_.path() / "stream.mjpeg").string();
  const auto made = run_program(ffmpeg_grab_command(
      {server->display(), "64x48", 30, true}, progress,
      {"-r", "60", "-frames:v", "20", "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", "-y", stream}));
  ASSERT_EQ(made.status, 0) << made.err;
  const PeerProgress counted = read_progress(progress);
  EXPECT_EQ(counted.frames, 20);
  EXPECT_EQ(counted.repeated, 0);
  EXPECT_EQ(counted.dropped, 0);
  EXPECT_NO_THROW(refuse_repeated_frames(counted));
  const auto changes = picture_changes(stream);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->pictures, 20);
  EXPECT_EQ(changes->changed, 1);
}

}  // namespace
}  // namespace orvo::bench
