#include "capture/jpeg_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include "capture/capture_session.h"
#include "handler_fixture.h"
#include "platform/jpeg_encoder.h"
#include "platform/synthetic_capture.h"
#include "support/jpeg_band_cases.h"
#include "support/test_frames.h"

namespace orvo::capture {
namespace {

namespace lib = platform::capture;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(JpegPictureSize, ScalesDownToTheJpegWidthRoundingTheHeight) {
  struct Case {
    std::uint32_t width, height, jpeg_width;
    FrameSize expected;
  };
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}}, {1366, 768, 1920, {1366, 768}},
      {1366, 768, 1280, {1280, 720}},   {7680, 4320, 3840, {3840, 2160}},
      {1920, 1080, 1920, {1920, 1080}}, {1921, 1, 640, {640, 1}},
      {100000, 1, 640, {640, 1}},       {641, 100000, 640, {640, 65535}},
      {1367, 769, 1366, {1366, 768}},   {1999, 1001, 1000, {1000, 501}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_picture_size(c.width, c.height, c.jpeg_width), c.expected)
        << c.width << "x" << c.height << " at " << c.jpeg_width;
  }
}

TEST(JpegTimestamp, UnixMillisecondsOfTheWallClock) {
  EXPECT_EQ(unix_millis(platform::kTicksFrom1601To1970 + 12'340'000), 1234u);
  EXPECT_EQ(unix_millis(platform::kTicksFrom1601To1970 + 12'349'999), 1234u);
  EXPECT_EQ(unix_millis(platform::kTicksFrom1601To1970), 0u);
  EXPECT_EQ(unix_millis(platform::kTicksFrom1601To1970 - 1), 0u) << "before 1970";
  EXPECT_EQ(unix_millis(0), 0u);
}

TEST(StampedJpeg, CommentSegmentFollowsSoiAndTheRestIsTheEncodersOutput) {
  platform::JpegBandWorkers workers;
  const auto pixels = testing::solid_bgra(32, 16, {40, 80, 120, 255});
  const auto picture = encode_stamped_jpeg(workers, pixels, 32, 16, 75, 1234);
  ASSERT_TRUE(picture) << picture.error();
  const std::vector<std::uint8_t> head(picture->begin(), picture->begin() + 18);
  EXPECT_THAT(head, ElementsAre(0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'K', 'W', 'O', 'P', 0, 0, 0, 0,
                                0, 0, 0x04, 0xD2));
  const auto plain = platform::encode_jpeg({pixels, 32, 16, 75});
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<std::uint8_t>(picture->begin() + 18, picture->end()),
            std::vector<std::uint8_t>(plain->begin() + 2, plain->end()));
  const auto decoded = testing::decode_jpeg(*picture);
  ASSERT_TRUE(decoded) << "decoders skip the comment segment";
  EXPECT_EQ(decoded->width, 32u);
}

// A full-HD picture is encoded in bands; the stamp still sits right after the SOI, and the
// picture decodes to the pixels of the one-piece picture.
TEST(StampedJpeg, ABandedPictureCarriesTheStampAfterSoiAndDecodesAsTheWholeOne) {
  platform::JpegBandWorkers workers;
  const auto pixels = testing::text_bgra(1920, 1080);
  const auto picture = encode_stamped_jpeg(workers, pixels, 1920, 1080, 75, 1234);
  ASSERT_TRUE(picture) << picture.error();
  const std::vector<std::uint8_t> head(picture->begin(), picture->begin() + 18);
  EXPECT_THAT(head, ElementsAre(0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'K', 'W', 'O', 'P', 0, 0, 0, 0,
                                0, 0, 0x04, 0xD2));
  const auto banded = platform::encode_jpeg_banded({pixels, 1920, 1080, 75});
  ASSERT_TRUE(banded);
  EXPECT_EQ(std::vector<std::uint8_t>(picture->begin() + 18, picture->end()),
            std::vector<std::uint8_t>(banded->begin() + 2, banded->end()));
  const auto decoded = testing::decode_jpeg(*picture);
  const auto whole = testing::decode_jpeg(*platform::encode_jpeg({pixels, 1920, 1080, 75}));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(decoded->rgb == whole->rgb);
}

TEST(StampedJpeg, TimestampIsBigEndianOverAllEightBytes) {
  platform::JpegBandWorkers workers;
  const auto pixels = testing::solid_bgra(8, 8, {0, 0, 0, 255});
  const auto picture = encode_stamped_jpeg(workers, pixels, 8, 8, 75, 0x0102030405060708ULL);
  ASSERT_TRUE(picture);
  EXPECT_THAT(std::vector<std::uint8_t>(picture->begin() + 10, picture->begin() + 18),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(StampedJpeg, SidesBeyondTheLimitsAreRefused) {
  platform::JpegBandWorkers workers;
  const std::vector<std::uint8_t> column(65536 * 4, 0x80);
  const auto too_tall = encode_stamped_jpeg(workers, column, 1, 65536, 75, 0);
  ASSERT_FALSE(too_tall);
  EXPECT_EQ(too_tall.error(), "画面尺寸超出 JPEG 编码范围");
  // The encoder's own limit lies below ours; its text comes through.
  const auto encoder_limit = encode_stamped_jpeg(workers, column, 1, 65535, 75, 0);
  ASSERT_FALSE(encoder_limit);
  EXPECT_THAT(encoder_limit.error(), StartsWith("JPEG 编码失败："));
  EXPECT_NE(encoder_limit.error().find("65500"), std::string::npos) << encoder_limit.error();
}

class CaptureJpegFrame : public ::testing::Test {
 protected:
  void start(lib::SyntheticCaptureConfig config, std::uint32_t jpeg_width = 1920) {
    config.frame_interval = std::chrono::nanoseconds(0);  // frames only when delivered
    library_ = std::make_shared<lib::SyntheticCaptureLibrary>(std::move(config));
    CaptureSettings settings;
    settings.jpeg_width = jpeg_width;
    lock_ = std::make_unique<CaptureLock>(
        settings, CaptureEnvironment{
                      library_, std::make_shared<platform::ScriptedApartmentRuntime>(), clock_});
  }

  CaptureControl& control() { return **lock_->lock(); }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<lib::SyntheticCaptureLibrary> library_;
  std::unique_ptr<CaptureLock> lock_;
  platform::JpegBandWorkers workers_;
};

TEST_F(CaptureJpegFrame, NoStreamGivesNoPictureButMarksTheDemand) {
  start({});
  const auto picture = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->empty());
  EXPECT_EQ(library_->start_attempts(), 0);
  const FrameRequest request = **control().frame_request->lock();
  EXPECT_EQ(request.last_request, clock_->monotonic_now());
  EXPECT_FALSE(request.nv12_wanted);
}

TEST_F(CaptureJpegFrame, StartsCaptureAndServesTheNewestFrameScaledAndStamped) {
  lib::SyntheticCaptureConfig config;
  config.monitor = {0, 0, 2560, 1440, "wide"};
  config.display_mode = lib::DisplayMode{2560, 1440};
  config.painter = lib::solid_painter(0x20, 0x90, 0xE0);
  start(config);
  control().streaming = true;

  const auto first = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty()) << "no frame stored yet";
  EXPECT_EQ(library_->live_sessions(), 1) << "the picture request started capture";

  ASSERT_TRUE(library_->deliver_frame());
  clock_->set_wall(platform::kTicksFrom1601To1970 + 17'000'000'000'000'000ULL);  // 1.7e9 s
  const auto picture = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(picture);
  ASSERT_FALSE(picture->empty());
  std::uint64_t stamp = 0;
  for (int i = 10; i < 18; ++i)
    stamp = (stamp << 8) | (*picture)[i];
  EXPECT_EQ(stamp, 1'700'000'000'000ULL);

  const auto decoded = testing::decode_jpeg(*picture);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 1920u);
  EXPECT_EQ(decoded->height, 1080u);
  EXPECT_EQ(decoded->subsampling, "420");
  const auto rgb = decoded->rgb_at(960, 540);
  EXPECT_NEAR(rgb[0], 0xE0, 3);
  EXPECT_NEAR(rgb[1], 0x90, 3);
  EXPECT_NEAR(rgb[2], 0x20, 3);
}

TEST_F(CaptureJpegFrame, ABufferShorterThanTheStoredSizeIsNeverRead) {
  start({});
  control().streaming = true;
  ASSERT_TRUE(capture_jpeg_frame(workers_, *lock_));  // starts capture
  platform::with_lock(*control().frame_slot, [](CaptureShared& slot) {
    slot.bgra = std::make_shared<const std::vector<std::uint8_t>>(1280 * 720 * 4, 0x55);
    slot.frame_width = 1920;  // a newer size than the buffer holds
    slot.frame_height = 1080;
  });
  const auto picture = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->empty());
}

TEST_F(CaptureJpegFrame, FailedCaptureStartAndPoisonedLockGiveNoPicture) {
  lib::SyntheticCaptureConfig config;
  config.start_error = lib::StartError{std::nullopt, {"unsupported", "E_NOTIMPL"}};
  start(config);
  control().streaming = true;
  const auto failed = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());

  poison(*lock_);
  const auto poisoned = capture_jpeg_frame(workers_, *lock_);
  ASSERT_TRUE(poisoned);
  EXPECT_TRUE(poisoned->empty());
}

// The frames of a session describe what it saw: once it has ended by itself, neither a picture
// request nor an encoder's frame source gets them, also while a restart is held back.
TEST_F(CaptureJpegFrame, ASessionThatEndedLeavesNoFrameForPicturesOrTheEncoder) {
  start({});
  control().streaming = true;
  ASSERT_TRUE(capture_jpeg_frame(workers_, *lock_));  // starts capture
  ASSERT_TRUE(library_->deliver_frame());
  ASSERT_FALSE(capture_jpeg_frame(workers_, *lock_)->empty());
  const auto source = FrameSource::for_capture(control());
  ASSERT_TRUE(std::holds_alternative<BgraFrame>((*source)()));

  library_->end_sessions(lib::LibraryError{"X server connection lost", "xcb error 1"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (library_->live_sessions() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(capture_running(control()));
  EXPECT_TRUE(std::holds_alternative<NoFrame>((*source)()));
  EXPECT_FALSE((**control().frame_slot->lock()).holds_frame());
  const auto throttled = capture_jpeg_frame(workers_, *lock_);  // the restart is held back
  ASSERT_TRUE(throttled);
  EXPECT_TRUE(throttled->empty());
}

TEST_F(CaptureJpegFrame, QualityChoosesTheChromaSampling) {
  for (const auto& [quality, sampling] : {std::pair{89, "420"}, std::pair{90, "444"}}) {
    start({});
    control().streaming = true;
    control().jpeg_quality = static_cast<std::uint8_t>(quality);
    ASSERT_TRUE(capture_jpeg_frame(workers_, *lock_));
    ASSERT_TRUE(library_->deliver_frame());
    const auto picture = capture_jpeg_frame(workers_, *lock_);
    ASSERT_TRUE(picture && !picture->empty());
    EXPECT_EQ(testing::decode_jpeg(*picture)->subsampling, sampling);
  }
}

}  // namespace
}  // namespace orvo::capture
