#include "capture/frame_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "handler_fixture.h"

namespace orvo::capture {
namespace {

using namespace std::chrono_literals;
constexpr testing::Bgra kRed{0, 0, 255, 255};
constexpr testing::Bgra kBlue{255, 0, 0, 255};

TEST(FrameHandler, StoresFramesOnlyWithinThreeSecondsOfARequest) {
  struct Case {
    bool requested;
    std::chrono::milliseconds since_request;
    bool stored;
  };
  const Case cases[] = {{false, 0ms, false},
                        {true, 0ms, true},
                        {true, 2999ms, true},
                        {true, 3000ms, false},
                        {true, 60000ms, false}};
  for (const Case& c : cases) {
    HandlerFixture f(false);
    if (c.requested) f.want(false);
    f.clock->advance(c.since_request);
    f.deliver(64, 32, kRed);
    EXPECT_EQ(has_bytes(f.stored().bgra), c.stored) << c.since_request.count() << " ms";
    EXPECT_EQ(f.frames.back()->readbacks, c.stored ? 1 : 0) << "unwanted frames cost nothing";
  }
}

TEST(FrameHandler, PoisonedRequestLockMakesEveryFrameUnwanted) {
  HandlerFixture f(false);
  f.want(false);
  poison(*f.request);
  f.deliver(64, 32, kRed);
  EXPECT_FALSE(f.stored().holds_frame());
}

TEST(FrameHandler, PacesStoredFramesToTheIntervalLessTwoMilliseconds) {
  HandlerFixture f(false);  // 30 fps: stored frames at least 31.333 ms apart
  std::vector<std::chrono::milliseconds> stored_at;
  SharedBytes last;
  for (int i = 0; i < 100; ++i) {
    f.want(false);
    f.deliver(16, 16, kRed);
    const SharedBytes now = f.stored().bgra;
    if (now != last) stored_at.push_back(i * 10ms);
    last = now;
    f.clock->advance(10ms);
  }
  ASSERT_EQ(stored_at.size(), 25u) << "one in four frames at 10 ms spacing";
  for (std::size_t i = 1; i < stored_at.size(); ++i) {
    EXPECT_GE(stored_at[i] - stored_at[i - 1], 40ms);
  }
}

TEST(FrameHandler, PacingTable) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds gap;
    bool second_stored;
  };
  const Case cases[] = {
      {33'333'333ns, 31'333'332ns, false},
      {33'333'333ns, 31'333'333ns, true},
      {16'666'666ns, 14'666'665ns, false},
      {16'666'666ns, 14'666'666ns, true},
      {1'999'999ns, 0ns, true},  // intervals below the slack do not pace
  };
  for (const Case& c : cases) {
    HandlerFixture f(false, {}, 1280, 720, c.interval);
    f.want(false);
    f.deliver(8, 8, kRed);
    const SharedBytes first = f.stored().bgra;
    f.clock->advance(c.gap);
    f.want(false);
    f.deliver(8, 8, kBlue);
    EXPECT_EQ(f.stored().bgra != first, c.second_stored)
        << c.interval.count() << "/" << c.gap.count();
  }
}

TEST(FrameHandler, CpuFramesArePackedEvenFromPaddedRows) {
  HandlerFixture f(false);
  f.want(false);
  auto& frame =
      f.frames.emplace_back(std::make_unique<testing::TestFrame>(f.device, 5, 3, kRed, 12));
  frame->set_pixel(4, 0, {1, 2, 3, 4});
  frame->set_pixel(0, 2, {5, 6, 7, 8});
  f.handler->on_capture_frame(*frame);
  const CaptureShared slot = f.stored();
  ASSERT_TRUE(has_bytes(slot.bgra));
  ASSERT_EQ(slot.bgra->size(), 5u * 3 * 4);
  const auto& px = *slot.bgra;
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin() + 16, px.begin() + 20),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin() + 40, px.begin() + 44),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(px[20], 0) << "row 1 starts right after row 0's pixels";
  EXPECT_EQ(slot.frame_width, 5u);
  EXPECT_EQ(slot.frame_height, 3u);
}

TEST(FrameHandler, LentPackedPixelsAreStoredAsTheyAreAndOthersCopied) {
  struct Case {
    const char* name;
    bool lends_memory;
    std::uint32_t padding;
    bool shared;
  };
  const Case cases[] = {{"lent, packed", true, 0, true},
                        {"lent, padded rows", true, 12, false},
                        {"not lent", false, 0, false}};
  for (const Case& c : cases) {
    HandlerFixture f(false);
    f.want(false);
    auto& frame = f.frames.emplace_back(
        std::make_unique<testing::TestFrame>(f.device, 5, 3, kRed, c.padding));
    frame->lends_memory = c.lends_memory;
    frame->set_pixel(4, 1, {1, 2, 3, 4});
    f.handler->on_capture_frame(*frame);
    const CaptureShared slot = f.stored();
    ASSERT_TRUE(has_bytes(slot.bgra)) << c.name;
    EXPECT_EQ(slot.bgra->data() == frame->memory(), c.shared) << c.name;
    std::vector<std::uint8_t> expected = testing::solid_bgra(5, 3, kRed);
    const std::uint8_t marked[] = {1, 2, 3, 4};
    std::copy(std::begin(marked), std::end(marked), expected.begin() + (5 + 4) * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(slot.bgra->begin(), slot.bgra->end()), expected) << c.name;
  }
}

TEST(FrameHandler, StoredFrameStaysUnchangedWhileAConsumerHoldsIt) {
  HandlerFixture f(false);
  f.want(false);
  f.deliver(16, 8, kRed);
  const SharedBytes held = f.stored().bgra;
  ASSERT_TRUE(has_bytes(held));
  const std::vector<std::uint8_t> red_pixels(held->begin(), held->end());
  std::vector<SharedBytes> later;
  for (int i = 0; i < 12; ++i) {
    f.clock->advance(40ms);
    f.want(false);
    f.deliver(16, 8, kBlue);
    // Every other newer frame is let go at once, so buffers do come free meanwhile.
    if (i % 2 == 0) later.push_back(f.stored().bgra);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(held->begin(), held->end()), red_pixels)
      << "a held frame was written over";
  for (const SharedBytes& frame : later) {
    EXPECT_NE(frame, held);
    EXPECT_EQ((*frame)[0], kBlue[0]);
  }
}

TEST(FrameHandler, ReadBackFailureIsCountedAndTheFrameDropped) {
  HandlerFixture f(false);
  f.want(false);
  auto& frame = f.frames.emplace_back(std::make_unique<testing::TestFrame>(f.device, 8, 8, kRed));
  frame->readback_error = "Map failed [0x887A0005]";
  f.handler->on_capture_frame(*frame);
  EXPECT_FALSE(f.stored().holds_frame());
  const CaptureStatus s = f.current_status();
  EXPECT_EQ(s.capture_frame_errors, 1u);
  EXPECT_EQ(s.last_capture_error, "WGC/DXGI frame readback failed: Map failed [0x887A0005]");
}

TEST(FrameHandler, EmptyFrameIsNeitherStoredNorCounted) {
  HandlerFixture f(false);
  f.want(false);
  f.deliver(0, 720, kRed);
  EXPECT_FALSE(f.stored().holds_frame());
  EXPECT_EQ(f.current_status().capture_frame_errors, 0u);
}

TEST(FrameHandler, PoisonedSlotDropsFramesQuietly) {
  HandlerFixture f(false);
  poison(*f.slot);
  f.want(false);
  f.deliver(8, 8, kRed);
  EXPECT_EQ(f.current_status().capture_frame_errors, 0u);
}

TEST(FrameHandler, EncoderDemandWithGpuOnStoresNv12AtTheTargetSize) {
  HandlerFixture f(true, {}, 1280, 720);
  f.want(true);
  f.deliver(2560, 1440, kRed);
  const CaptureShared slot = f.stored();
  ASSERT_TRUE(has_bytes(slot.nv12));
  EXPECT_EQ(slot.nv12->size(), 1280u * 720 * 3 / 2);
  EXPECT_EQ(slot.nv12_width, 1280u);
  EXPECT_EQ(slot.nv12_height, 720u);
  EXPECT_EQ(slot.frame_width, 2560u);
  EXPECT_EQ(slot.frame_height, 1440u);
  EXPECT_FALSE(has_bytes(slot.bgra)) << "the GPU path does not read back BGRA";
  EXPECT_NEAR((*slot.nv12)[0], 63, 1) << "BT.709 luma of red";
  EXPECT_NEAR((*slot.nv12)[1280 * 720 + 1], 240, 1) << "Cr of red";
  const CaptureStatus s = f.current_status();
  EXPECT_EQ(s.backend, CaptureBackendKind::gpu_nv12);
  EXPECT_EQ(s.gpu_fallback_count, 0u);
  EXPECT_EQ(f.frames.back()->readbacks, 0);
}

TEST(FrameHandler, PictureDemandTakesTheCpuPathAndKeepsTheNv12Frame) {
  HandlerFixture f(true);
  f.want(true);
  f.deliver(1280, 720, kRed);
  const SharedBytes nv12 = f.stored().nv12;
  ASSERT_TRUE(has_bytes(nv12));
  f.clock->advance(40ms);
  f.want(false);
  f.deliver(1280, 720, kBlue);
  const CaptureShared slot = f.stored();
  EXPECT_TRUE(has_bytes(slot.bgra));
  EXPECT_EQ(slot.nv12, nv12);
  EXPECT_EQ(f.current_status().backend, CaptureBackendKind::gpu_nv12);
  EXPECT_TRUE(f.handler->has_converter());
}

TEST(FrameHandler, TwoByTwoTargetGivesSixNv12Bytes) {
  HandlerFixture f(true, {}, 2, 2);
  f.want(true);
  f.deliver(640, 480, kBlue);
  const CaptureShared slot = f.stored();
  ASSERT_TRUE(has_bytes(slot.nv12));
  EXPECT_EQ(slot.nv12->size(), 6u);
}

TEST(FrameHandler, ConverterIsKeptWhenTheFrameSizeChanges) {
  HandlerFixture f(true, {}, 640, 360);
  f.want(true);
  f.deliver(1280, 720, kRed);
  f.clock->advance(40ms);
  f.want(true);
  f.deliver(1920, 1080, kBlue);
  const CaptureShared slot = f.stored();
  EXPECT_EQ(slot.frame_width, 1920u);
  EXPECT_EQ(slot.nv12_width, 640u);
  EXPECT_EQ(f.current_status().gpu_fallback_count, 0u);
}

}  // namespace
}  // namespace orvo::capture
