#include "hevc_engine/output_queue.h"

#include <gtest/gtest.h>

namespace orvo::hevc_engine {
namespace {

using namespace std::chrono_literals;

class OutputQueue : public ::testing::Test {
 protected:
  EngineState state() {
    EngineState s(clock_.monotonic_now());
    s.packet_limit = 7;  // 30 fps
    return s;
  }

  void fill(EngineState& s, int packets, std::size_t bytes_each) {
    for (int i = 0; i < packets; ++i) {
      push_packet(s, std::vector<std::uint8_t>(bytes_each, 1), 1000, clock_.monotonic_now());
    }
  }

  platform::ManualClock clock_;
};

TEST_F(OutputQueue, BackpressureCountsQueuedPacketsAndSamplesInTheEncoder) {
  struct Case {
    int queued;
    std::size_t bytes_each;
    std::uint64_t in_flight;
    bool paused;
  };
  const Case cases[] = {
      {5, 10, 1, true}, {5, 10, 0, false},       {4, 10, 1, false},
      {6, 10, 0, true}, {1, 4'194'304, 0, true}, {1, 4'194'303, 0, false},
  };
  for (const Case& c : cases) {
    EngineState s = state();
    fill(s, c.queued, c.bytes_each);
    auto local = clock_.monotonic_now();
    EXPECT_EQ(apply_backpressure(s, c.in_flight, clock_.monotonic_now(), std::nullopt, local),
              c.paused)
        << c.queued << " queued, " << c.in_flight << " in flight";
    EXPECT_EQ(s.flow_packet_budget, 6u);
    EXPECT_EQ(s.encoder_in_flight, c.in_flight);
  }
}

TEST_F(OutputQueue, PausesAreCountedOnceAndTheirTimeAccumulates) {
  EngineState s = state();
  fill(s, 6, 10);
  const auto start = clock_.monotonic_now();
  auto local = start - 10s;
  s.watchdog_at = start - 10s;
  std::optional<platform::MonotonicInstant> previous;
  for (int pass = 0; pass < 3; ++pass) {
    const auto now = clock_.monotonic_now();
    EXPECT_TRUE(apply_backpressure(s, 0, now, previous, local));
    previous = now;
    clock_.advance(20ms);
  }
  EXPECT_EQ(s.capture_pause_count, 1u);
  EXPECT_DOUBLE_EQ(s.capture_paused_ms, 40.0);
  EXPECT_EQ(s.watchdog_at, *previous) << "a paused, empty encoder keeps the watchdog fresh";
  EXPECT_EQ(local, *previous);

  s.queue.clear();
  s.queued_bytes = 0;
  EXPECT_FALSE(apply_backpressure(s, 0, clock_.monotonic_now(), previous, local));
  EXPECT_FALSE(s.capture_backpressured);
  EXPECT_DOUBLE_EQ(s.capture_paused_ms, 60.0);
}

TEST_F(OutputQueue, ResetIsDueAtThePacketLimitOrTheByteThreshold) {
  struct Case {
    int queued;
    std::size_t bytes_each;
    std::uint64_t incoming;
    std::optional<ResetReason> reason;
  };
  const Case cases[] = {
      {7, 10, 10, ResetReason::queue_packet_limit},           {6, 10, 10, std::nullopt},
      {1, 7'984'513, 400'000, ResetReason::queue_byte_limit}, {1, 7'984'512, 400'000, std::nullopt},
      {7, 1'200'000, 10, ResetReason::queue_both_limits},
  };
  for (const Case& c : cases) {
    EngineState s = state();
    fill(s, c.queued, c.bytes_each);
    ResetCounters counters;
    bool reset_pending = false;
    const bool reset =
        apply_queue_reset(s, counters, reset_pending, {c.incoming, 42, 1, clock_.monotonic_now()});
    EXPECT_EQ(reset, c.reason.has_value());
    EXPECT_EQ(reset_pending, c.reason.has_value());
    if (!c.reason) {
      EXPECT_EQ(s.queue.size(), static_cast<std::size_t>(c.queued));
      continue;
    }
    EXPECT_EQ(counters.reset_reason, *c.reason);
    EXPECT_TRUE(s.queue.empty());
    EXPECT_EQ(s.queued_bytes, 0u);
    EXPECT_EQ(counters.queue_packets_before, static_cast<std::uint64_t>(c.queued));
    EXPECT_EQ(counters.dropped_packets, static_cast<std::uint64_t>(c.queued));
    EXPECT_EQ(counters.trigger_output_seq, 42u);
    EXPECT_EQ(counters.encoded_sample_bytes, c.incoming);
    EXPECT_EQ(counters.queue_byte_limit, 8'388'608u);
    EXPECT_EQ(counters.queue_packet_limit, 7u);
  }
}

TEST_F(OutputQueue, OverflowsBeforeTheNextKeyframeMergeIntoOneReset) {
  EngineState s = state();
  ResetCounters counters;
  bool reset_pending = false;
  fill(s, 7, 10);
  clock_.advance(5ms);
  ASSERT_TRUE(apply_queue_reset(s, counters, reset_pending, {10, 1, 0, clock_.monotonic_now()}));
  EXPECT_DOUBLE_EQ(counters.queue_oldest_ms, 5.0);
  const auto armed = counters.armed_at;
  fill(s, 1, 8'384'000);
  clock_.advance(5ms);
  ASSERT_TRUE(apply_queue_reset(s, counters, reset_pending, {1000, 2, 0, clock_.monotonic_now()}));
  EXPECT_EQ(counters.reset_reason, ResetReason::queue_both_limits);
  EXPECT_EQ(counters.armed_at, armed) << "merged, not re-armed";
  EXPECT_EQ(counters.dropped_packets, 8u);
  EXPECT_EQ(counters.coalesced_overflows, 2u);
  EXPECT_EQ(counters.overflow_count, 2u);
  EXPECT_EQ(counters.total_dropped_packets, 8u);
  EXPECT_EQ(counters.trigger_output_seq, 1u);
}

TEST_F(OutputQueue, AnOverflowReplacesAPendingEncoderStartReset) {
  EngineState s = state();
  ResetCounters counters;
  counters.armed_at = clock_.monotonic_now();
  counters.reset_reason = ResetReason::encoder_start;
  counters.skipped_until_keyframe = 3;
  bool reset_pending = true;
  fill(s, 7, 10);
  clock_.advance(1s);
  ASSERT_TRUE(apply_queue_reset(s, counters, reset_pending, {10, 9, 0, clock_.monotonic_now()}));
  EXPECT_EQ(counters.reset_reason, ResetReason::queue_packet_limit);
  EXPECT_EQ(counters.armed_at, clock_.monotonic_now());
  EXPECT_EQ(counters.coalesced_overflows, 1u);
  EXPECT_EQ(counters.skipped_until_keyframe, 0u);
}

TEST_F(OutputQueue, PopTakesTheOldestPacketAndRecordsItsTimings) {
  auto shared = std::make_shared<EngineShared>(clock_.monotonic_now());
  HevcEngineHandle handle(std::make_shared<std::atomic<bool>>(false), shared);
  platform::with_lock(*shared, [&](EngineState& s) {
    push_packet(s, {1, 2, 3}, 111, clock_.monotonic_now());
    push_packet(s, {4, 5}, 222, clock_.monotonic_now());
  });
  clock_.advance(30ms);
  auto first = next_encoded_packet(handle, clock_.monotonic_now());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(handle.last_media_time, 111u);
  clock_.advance(10ms);
  auto second = next_encoded_packet(handle, clock_.monotonic_now());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(handle.last_media_time, 222u);
  const EngineState s = **shared->lock();
  EXPECT_DOUBLE_EQ(s.queue_ms, 40.0);
  EXPECT_DOUBLE_EQ(s.dequeue_gap_ms, 10.0);
  EXPECT_EQ(s.queued_bytes, 0u);
  auto empty = next_encoded_packet(handle, clock_.monotonic_now());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(OutputQueue, PopFailsWithTheInstancesErrorOrAfterFiveSilentSeconds) {
  auto shared = std::make_shared<EngineShared>(clock_.monotonic_now());
  HevcEngineHandle handle(std::make_shared<std::atomic<bool>>(false), shared);
  clock_.advance(5s);
  EXPECT_TRUE(next_encoded_packet(handle, clock_.monotonic_now())) << "5 s is not more than 5 s";
  clock_.advance(1ms);
  auto silent = next_encoded_packet(handle, clock_.monotonic_now());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "HEVC 编码器超过 5 秒没有输出");

  platform::with_lock(*shared, [&](EngineState& s) {
    push_packet(s, {1}, 1, clock_.monotonic_now());
    s.fatal_error = "ProcessInput [0x80004005]: Unspecified error (0x80004005)";
  });
  auto failed = next_encoded_packet(handle, clock_.monotonic_now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ProcessInput [0x80004005]: Unspecified error (0x80004005)")
      << "queued packets are never delivered after a failure";
}

TEST_F(OutputQueue, DroppingTheHandleSetsTheStopFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  { HevcEngineHandle handle(stop, std::make_shared<EngineShared>(clock_.monotonic_now())); }
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace orvo::hevc_engine
