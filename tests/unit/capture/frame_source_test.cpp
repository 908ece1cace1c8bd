#include "capture/frame_source.h"

#include <gtest/gtest.h>

#include "handler_fixture.h"
#include "support/test_frames.h"

namespace orvo::capture {
namespace {

TEST(ScaleNearest, PicksTheSourcePixelAtTheFlooredPosition) {
  // A 4x2 source whose pixels are numbered 0..7 in their first byte.
  std::vector<std::uint8_t> source(4 * 2 * 4, 0);
  for (std::uint8_t i = 0; i < 8; ++i)
    source[i * 4] = i;
  const auto first_bytes = [](const std::vector<std::uint8_t>& pixels) {
    std::vector<int> out;
    for (std::size_t i = 0; i < pixels.size(); i += 4)
      out.push_back(pixels[i]);
    return out;
  };
  EXPECT_EQ(first_bytes(scale_nearest(source, 4, 2, 2, 1)), (std::vector<int>{0, 2}));
  EXPECT_EQ(first_bytes(scale_nearest(source, 4, 2, 3, 2)), (std::vector<int>{0, 1, 2, 4, 5, 6}));
  EXPECT_EQ(first_bytes(scale_nearest(source, 4, 2, 8, 1)),
            (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(scale_nearest(source, 4, 2, 4, 2), source);
}

class FrameSourceTest : public ::testing::Test {
 protected:
  FrameSource make(std::uint32_t max_width = 1920, bool nv12_allowed = true) {
    return FrameSource(request_, slot_, status_, max_width, nv12_allowed, clock_);
  }

  void store_bgra(std::uint32_t width, std::uint32_t height) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        testing::solid_bgra(width, height, {1, 2, 3, 4}));
    platform::with_lock(*slot_, [&](CaptureShared& s) {
      s.bgra = bytes;
      s.frame_width = width;
      s.frame_height = height;
    });
  }

  void store_nv12(std::uint32_t width, std::uint32_t height) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(width * height * 3 / 2, 16);
    platform::with_lock(*slot_, [&](CaptureShared& s) {
      s.nv12 = bytes;
      s.nv12_width = width;
      s.nv12_height = height;
    });
  }

  void set_backend(CaptureBackendKind kind) {
    platform::with_lock(*status_, [&](CaptureStatus& s) { s.backend = kind; });
  }

  SharedBytes slot_bgra() { return (*slot_->lock())->bgra; }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<FrameRequestLock> request_ = std::make_shared<FrameRequestLock>();
  std::shared_ptr<FrameSlot> slot_ = std::make_shared<FrameSlot>();
  std::shared_ptr<CaptureStatusLock> status_ = std::make_shared<CaptureStatusLock>(true);
};

TEST_F(FrameSourceTest, MarksTheNv12DemandOnEveryCallEvenWithoutAFrame) {
  FrameSource source = make();
  EXPECT_TRUE(std::holds_alternative<NoFrame>(source()));
  const FrameRequest request = **request_->lock();
  EXPECT_EQ(request.last_request, clock_->monotonic_now());
  EXPECT_TRUE(request.nv12_wanted);
}

TEST_F(FrameSourceTest, HandsOutNv12OnlyWhileTheGpuPathIsCurrentAndAllowed) {
  store_bgra(1280, 720);
  store_nv12(1280, 720);
  struct Case {
    CaptureBackendKind backend;
    bool allowed;
    bool nv12;
  };
  for (const Case c : {Case{CaptureBackendKind::gpu_nv12, true, true},
                       Case{CaptureBackendKind::gpu_nv12, false, false},
                       Case{CaptureBackendKind::cpu_fallback, true, false},
                       Case{CaptureBackendKind::cpu, true, false}}) {
    set_backend(c.backend);
    FrameSource source = make(1920, c.allowed);
    const SourceFrame frame = source();
    EXPECT_EQ(std::holds_alternative<Nv12Frame>(frame), c.nv12);
    EXPECT_EQ(std::holds_alternative<BgraFrame>(frame), !c.nv12);
  }
}

TEST_F(FrameSourceTest, PoisonedStatusMeansNoNv12) {
  store_bgra(1280, 720);
  store_nv12(1280, 720);
  poison(*status_);
  FrameSource source = make();
  EXPECT_TRUE(std::holds_alternative<BgraFrame>(source()));
}

TEST_F(FrameSourceTest, FrameOfTheWantedSizeIsHandedOutWithoutACopy) {
  store_bgra(1920, 1080);
  set_backend(CaptureBackendKind::cpu);
  FrameSource source = make();
  const auto frame = std::get<BgraFrame>(source());
  EXPECT_EQ(frame.bytes, slot_bgra());
  EXPECT_EQ(frame.width, 1920u);
}

TEST_F(FrameSourceTest, ScalesOncePerStoredFrame) {
  store_bgra(1919, 1080);
  set_backend(CaptureBackendKind::cpu);
  FrameSource source = make();
  const auto first = std::get<BgraFrame>(source());
  EXPECT_EQ(first.width, 1918u);
  EXPECT_EQ(first.height, 1080u);
  EXPECT_EQ(first.bytes->size(), 1918u * 1080 * 4);
  const auto again = std::get<BgraFrame>(source());
  EXPECT_EQ(again.bytes, first.bytes) << "served from the cache";

  store_bgra(1919, 1080);  // same size, new buffer
  const auto next = std::get<BgraFrame>(source());
  EXPECT_NE(next.bytes, first.bytes);
}

TEST_F(FrameSourceTest, RefusesWhatItCannotReadSafely) {
  set_backend(CaptureBackendKind::cpu);
  FrameSource source = make();
  store_bgra(1280, 720);
  platform::with_lock(*slot_, [](CaptureShared& s) {
    s.frame_width = 2560;  // newer size than the stored buffer
    s.frame_height = 1440;
  });
  EXPECT_TRUE(std::holds_alternative<NoFrame>(source()));

  store_bgra(1919, 1080);
  poison(*slot_);
  EXPECT_TRUE(std::holds_alternative<NoFrame>(source()));
}

}  // namespace
}  // namespace orvo::capture
