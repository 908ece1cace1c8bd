#include "platform/synthetic_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread_name.h"

namespace orvo::platform::capture {
namespace {

struct Recorder final : FrameHandler {
  std::atomic<int>* frames;
  std::string* thread_name;
  std::array<std::uint8_t, 4>* first_pixel;
  void on_frame(Frame& frame) override {
    if (frames->fetch_add(1) == 0) {
      *thread_name = current_thread_name();
      auto readback = frame.read_back();
      std::copy_n((*readback)->data(), 4, first_pixel->begin());
    }
  }
};

TEST(SyntheticCapture, DeliversPaintedFramesOnItsOwnThreadUntilStopped) {
  SyntheticCaptureConfig config;
  config.frame_interval = std::chrono::nanoseconds(0);
  config.painter = solid_painter(1, 2, 3);
  auto library = std::make_shared<SyntheticCaptureLibrary>(config);
  std::atomic<int> frames{0};
  std::string thread_name;
  std::array<std::uint8_t, 4> pixel{};
  auto session = library->start({}, [&] {
    auto recorder = std::make_unique<Recorder>();
    recorder->frames = &frames;
    recorder->thread_name = &thread_name;
    recorder->first_pixel = &pixel;
    return recorder;
  });
  ASSERT_TRUE(session);
  ASSERT_TRUE(library->deliver_frame());
  ASSERT_TRUE(library->deliver_frame());
  EXPECT_EQ(frames.load(), 2);
  EXPECT_EQ(thread_name, "synthetic-captu");
  EXPECT_EQ(pixel, (std::array<std::uint8_t, 4>{1, 2, 3, 0xFF}));
  EXPECT_FALSE((*session)->finished());
  EXPECT_FALSE((*session)->stop());
  EXPECT_TRUE((*session)->finished());
  EXPECT_FALSE(library->deliver_frame());
}

TEST(SyntheticCapture, RefusesRequestedSettingsAndEndsSessionsOnRequest) {
  SyntheticCaptureConfig config;
  config.refused_settings = {OptionalSetting::cursor};
  auto library = std::make_shared<SyntheticCaptureLibrary>(config);
  SessionSettings settings;
  settings.with_cursor = true;
  auto refused = library->start(settings, [] { return std::unique_ptr<FrameHandler>(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refused_setting, OptionalSetting::cursor);

  settings.with_cursor = false;
  auto session = library->start(settings, [] { return std::unique_ptr<FrameHandler>(); });
  ASSERT_TRUE(session);
  library->end_sessions(LibraryError{"device lost", "DXGI_ERROR_DEVICE_REMOVED"});
  EXPECT_TRUE((*session)->finished());
  const auto error = (*session)->stop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "device lost");
  EXPECT_EQ(library->start_attempts(), 2);
}

}  // namespace
}  // namespace orvo::platform::capture
