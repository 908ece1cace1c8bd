// The viewer session's small rules that need no socket: the fair choice among ready events,
// the wall clock in milliseconds since 1970 and the delivery figures as JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "json/json_writer.h"
#include "server/viewer_session.h"

namespace orvo::server {
namespace {

using Ready = std::array<bool, kSessionEventCount>;

TEST(FairWait, TheChoiceStartsAtTheGivenPlaceAndGoesRound) {
  struct Case {
    Ready ready;
    std::size_t start;
    std::optional<SessionEvent> chosen;
  };
  const Case cases[] = {
      {{false, false, false, false}, 0, std::nullopt},
      {{true, true, true, true}, 0, SessionEvent::shutdown},
      {{true, true, true, true}, 2, SessionEvent::tick},
      {{false, false, true, true}, 3, SessionEvent::socket},
      {{false, false, true, false}, 3, SessionEvent::tick},  // wraps round
      {{true, false, false, false}, 1, SessionEvent::shutdown},
      {{false, true, false, true}, 2, SessionEvent::socket},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_ready_event(c.ready, c.start), c.chosen) << "start " << c.start;
  }
}

TEST(FairWait, WithAMessageAndATickBothReadyNeitherStarves) {
  std::minstd_rand random(20261216);
  const Ready ready{false, false, true, true};
  int ticks = 0;
  int messages = 0;
  int longest_run = 0;
  int run = 0;
  std::optional<SessionEvent> previous;
  for (int round = 0; round < 10'000; ++round) {
    const auto chosen = pick_ready_event(ready, random() % kSessionEventCount);
    ASSERT_TRUE(chosen);
    (*chosen == SessionEvent::tick ? ticks : messages) += 1;
    run = chosen == previous ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
    previous = chosen;
  }
  // Three starts of four come to the tick first (shutdown and controller are not ready), one to
  // the socket.
  EXPECT_NEAR(ticks, 7500, 250);
  EXPECT_NEAR(messages, 2500, 250);
  EXPECT_LT(longest_run, 60);
}

TEST(SessionClock, WallTicksBecomeMillisecondsSince1970) {
  EXPECT_EQ(unix_ms_from_wall_ticks(0), 0u);
  EXPECT_EQ(unix_ms_from_wall_ticks(platform::kTicksFrom1601To1970 - 1), 0u);
  EXPECT_EQ(unix_ms_from_wall_ticks(platform::kTicksFrom1601To1970), 0u);
  EXPECT_EQ(unix_ms_from_wall_ticks(platform::kTicksFrom1601To1970 + 19'999), 1u);
  // 2026-12-16 00:00:00 UTC.
  EXPECT_EQ(unix_ms_from_wall_ticks(platform::kTicksFrom1601To1970 + 17'973'792'000'000'000ULL),
            1'797'379'200'000ULL);
}

TEST(SessionDelivery, FiguresAreWrittenInKeyOrderWithNonFiniteTimesAsNull) {
  DeliveryStats stats;
  stats.last_send_ms = 1.5;
  stats.backend_ms = std::numeric_limits<double>::quiet_NaN();
  stats.request_gap_ms = std::numeric_limits<double>::infinity();
  stats.packets_delivered = std::numeric_limits<std::uint64_t>::max();
  stats.empty_polls = 3;
  EXPECT_EQ(json::write(delivery_stats_json(stats)),
            R"({"backendMs":null,"emptyPolls":3,"lastSendMs":1.5,)"
            R"("packetsDelivered":18446744073709551615,"requestGapMs":null})");
  EXPECT_EQ(json::write(delivery_stats_json(DeliveryStats{})),
            R"({"backendMs":0.0,"emptyPolls":0,"lastSendMs":0.0,"packetsDelivered":0,)"
            R"("requestGapMs":0.0})");
}

}  // namespace
}  // namespace orvo::server
