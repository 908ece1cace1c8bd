// The capture pipeline against a real X server: what the display shows is what the pictures
// show, frames kept in the server's shared memory stay as they were while they are held,
// pictures carry the time they were served, and a vanished X server ends only the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture/capture_session.h"
#include "capture/jpeg_frame.h"
#include "platform/jpeg_encoder.h"
#include "platform/x11_capture.h"
#include "support/required_tools.h"
#include "support/test_frames.h"
#include "support/xvfb.h"

namespace orvo::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::uint64_t stamp_of(const std::vector<std::uint8_t>& picture) {
  std::uint64_t stamp = 0;
  for (int i = 10; i < 18; ++i)
    stamp = (stamp << 8) | picture[i];
  return stamp;
}

// Whether `address` lies in a System V shared-memory mapping of this process.
bool in_sysv_shared_memory(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%zx-%zx", &from, &to) != 2) continue;
    if (at >= from && at < to) return line.find("/SYSV") != std::string::npos;
  }
  return false;
}

std::vector<std::uint8_t> copy_of(const SharedBytes& bytes) {
  return {bytes->begin(), bytes->end()};
}

class CaptureOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::XvfbServer::start({.width = 1280, .height = 720});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    server_.emplace(std::move(*server));
  }

  void make_lock(std::shared_ptr<const platform::Clock> clock, std::uint8_t quality = 90) {
    CaptureSettings settings;
    settings.jpeg_width = 1920;
    settings.jpeg_quality = quality;
    CaptureEnvironment environment{
        platform::capture::make_x11_capture_library({.display = server_->display()}),
        platform::system_apartment_runtime(), std::move(clock)};
    lock_ = std::make_unique<CaptureLock>(settings, std::move(environment));
    (*lock_->lock())->streaming = true;
  }

  // Pictures until one satisfies `accept`, for at most a few seconds.
  template <class Accept>
  std::vector<std::uint8_t> picture_where(Accept accept) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      auto picture = capture_jpeg_frame(workers_, *lock_);
      if (picture && !picture->empty() && accept(*picture)) return *picture;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // The newest frame once its top left pixel is `bgr` (blue, green, red), for a few seconds.
  std::optional<FrameSnapshot> frame_showing(std::array<std::uint8_t, 3> bgr) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      auto snapshot = snapshot_newest_frame(*lock_);
      if (snapshot && holds_bgra_frame(snapshot->bgra, snapshot->width, snapshot->height) &&
          std::equal(bgr.begin(), bgr.end(), snapshot->bgra->begin())) {
        return snapshot;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void paint_root(const char* colour) {
    const auto result = testing::run_command({"xsetroot", "-solid", colour}, server_->display());
    ASSERT_EQ(result.status, 0) << "xsetroot " << colour;
  }

  std::optional<testing::XvfbServer> server_;
  std::unique_ptr<CaptureLock> lock_;
  platform::JpegBandWorkers workers_;
};

TEST_F(CaptureOnXvfb, CapturedSizeIsTheDisplaySize) {
  make_lock(platform::system_clock());
  auto control = lock_->lock();
  ASSERT_TRUE(ensure_capture(**control, true));
  EXPECT_EQ((*control)->capture_width, 1280u);
  EXPECT_EQ((*control)->capture_height, 720u);
}

TEST_F(CaptureOnXvfb, PicturesShowTheColoursOnScreen) {
  make_lock(platform::system_clock());
  struct Case {
    const char* colour;
    std::array<int, 3> rgb;
  };
  for (const Case c : {Case{"#ff8000", {255, 128, 0}}, Case{"#1e90ff", {30, 144, 255}},
                       Case{"#000000", {0, 0, 0}}, Case{"#ffffff", {255, 255, 255}}}) {
    paint_root(c.colour);
    const auto near = [&](const std::vector<std::uint8_t>& picture) {
      const auto decoded = testing::decode_jpeg(picture);
      if (!decoded || decoded->width != 1280 || decoded->height != 720) return false;
      // Away from the screen centre, where the pointer (drawn into frames) rests.
      for (const auto& [x, y] :
           {std::pair{0u, 0u}, std::pair{320u, 180u}, std::pair{1279u, 719u}}) {
        const auto rgb = decoded->rgb_at(x, y);
        for (int i = 0; i < 3; ++i) {
          if (std::abs(rgb[i] - c.rgb[i]) > 4) return false;
        }
      }
      return true;
    };
    EXPECT_FALSE(picture_where(near).empty()) << "no picture showed " << c.colour;
  }
}

// Frames are the image the server wrote into shared memory, not a copy of it; the next grabs go
// to other memory while a frame is held, and its picture is the picture of a copy.
TEST_F(CaptureOnXvfb, HeldFramesInSharedMemoryKeepTheirPixelsAndEncodeAsCopiesDo) {
  make_lock(platform::system_clock());
  struct Shown {
    const char* colour;
    std::array<std::uint8_t, 3> bgr;
  };
  const Shown colours[] = {{"#ff8000", {0, 128, 255}}, {"#1e90ff", {255, 144, 30}},
                           {"#000000", {0, 0, 0}},     {"#ffffff", {255, 255, 255}},
                           {"#00ff00", {0, 255, 0}},   {"#800080", {128, 0, 128}}};
  // More held frames than the capture keeps free memory for, then all let go and more grabs.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<FrameSnapshot, std::vector<std::uint8_t>>> held;
    for (const Shown& shown : colours) {
      paint_root(shown.colour);
      auto frame = frame_showing(shown.bgr);
      ASSERT_TRUE(frame) << "no frame showed " << shown.colour;
      EXPECT_TRUE(in_sysv_shared_memory(frame->bgra->data())) << shown.colour;
      held.emplace_back(*frame, copy_of(frame->bgra));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto& [frame, copy] = held[i];
      EXPECT_EQ(copy_of(frame.bgra), copy) << colours[i].colour << " was written over";
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_NE(frame.bgra->data(), held[j].first.bgra->data());
    }
    // The same picture from the shared memory as from a copy of ours.
    for (const auto& [frame, copy] : held) {
      FrameSnapshot of_copy = frame;
      of_copy.bgra = std::make_shared<const std::vector<std::uint8_t>>(copy);
      const auto lent = encode_frame_snapshot(workers_, frame);
      const auto copied = encode_frame_snapshot(workers_, of_copy);
      ASSERT_TRUE(lent && copied);
      const auto lent_decoded = testing::decode_jpeg(*lent);
      const auto copied_decoded = testing::decode_jpeg(*copied);
      ASSERT_TRUE(lent_decoded && copied_decoded);
      EXPECT_EQ(lent_decoded->rgb, copied_decoded->rgb);
      EXPECT_EQ(*lent, *copied);
    }
  }
}

TEST_F(CaptureOnXvfb, PictureCarriesTheTimeItWasServed) {
  make_lock(platform::system_clock());
  const auto unix_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  ASSERT_FALSE(picture_where([](const auto&) { return true; }).empty());
  const std::uint64_t before = unix_now();
  const auto picture = capture_jpeg_frame(workers_, *lock_);
  const std::uint64_t after = unix_now();
  ASSERT_TRUE(picture && picture->size() > 18);
  EXPECT_EQ((*picture)[0], 0xFF);
  EXPECT_EQ((*picture)[1], 0xD8);
  EXPECT_EQ(std::string(picture->begin() + 2, picture->begin() + 10),
            std::string("\xFF\xFE\x00\x0EKWOP", 8));
  EXPECT_GE(stamp_of(*picture), before);
  EXPECT_LE(stamp_of(*picture), after);
}

TEST_F(CaptureOnXvfb, LostServerEndsTheSessionAndANewServerIsCapturedAfterTheThrottle) {
  auto own = testing::XvfbServer::start_on_own_number({.width = 1280, .height = 720});
  ASSERT_TRUE(own) << own.error();
  server_.emplace(std::move(*own));
  auto clock = std::make_shared<platform::ManualClock>();
  make_lock(clock);
  paint_root("#00ff00");
  ASSERT_FALSE(picture_where([](const auto&) { return true; }).empty());

  const int number = server_->number();
  server_->kill();
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = (*lock_->lock())->capture_thread->finished();
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << "the capture session did not notice the lost server";

  auto replacement =
      testing::XvfbServer::start({.width = 800, .height = 600, .display_number = number});
  ASSERT_TRUE(replacement) << replacement.error();
  server_.emplace(std::move(*replacement));
  paint_root("#0000ff");

  {
    auto control = lock_->lock();
    EXPECT_TRUE(ensure_capture(**control, false)) << "throttled quietly";
    EXPECT_TRUE((*control)->capture_thread->finished()) << "no restart within 5 s";
  }
  clock->advance(5s);
  const auto blue = picture_where([](const std::vector<std::uint8_t>& picture) {
    const auto decoded = testing::decode_jpeg(picture);
    return decoded && decoded->width == 800 && decoded->rgb_at(100, 100)[2] > 240;
  });
  EXPECT_FALSE(blue.empty());

  auto control = lock_->lock();
  EXPECT_EQ((*control)->capture_width, 800u);
  const CaptureStatus status = **(*control)->capture_status->lock();
  EXPECT_EQ(status.capture_restart_count, 1u);
  ASSERT_TRUE(status.last_capture_error);
  EXPECT_THAT(*status.last_capture_error, StartsWith("WGC/DXGI access lost: "));
}

}  // namespace
}  // namespace orvo::capture
