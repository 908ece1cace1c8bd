// The bridge between viewer sessions and the hub: requests as blocking-pool jobs, their replies
// and failures, the lease a job keeps, and the paced wait before a picture pull.
#include "server/desktop_bridge.h"

#include <gtest/gtest.h>

#include <latch>

#include "server/async_tools.h"
#include "support/asio_runtime.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Runtime;

// Answers "frame" with the scripted bytes (the hub hands those over unchanged); a frame can be
// held until the test lets it go, or throw.
class ScriptedBackend final : public desktop::DesktopBackend {
 public:
  std::expected<desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t> request) override {
    const auto type = nlohmann::json::parse(request.begin(), request.end()).value("type", "");
    if (type != "frame") return as_bytes(R"({"ok":true})");
    if (hold) hold->wait();
    if (throw_on_frame) throw std::runtime_error("backend broke");
    return frame;
  }
  std::vector<std::string> stream_formats() override { return {"jpeg"}; }

  static desktop::Bytes as_bytes(std::string_view text) {
    return desktop::Bytes(text.begin(), text.end());
  }

  desktop::Bytes frame;
  std::latch* hold = nullptr;
  bool throw_on_frame = false;
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    state_.pool = std::make_shared<sync::BlockingPool>(2, "test-blocking");
    state_.hub = viewer_hub::ViewerHub::create(backend_, state_.pool->executor(), clock_);
    lease_ = *state_.hub->register_viewer();
  }

  // Each frame request is a fresh fetch: the hub's picture cache lives 40 ms of this clock.
  DesktopReply frame_bytes() {
    clock_->advance(1s);
    return runtime_.run(desktop_request_bytes(state_, lease_, {{"type", "frame"}}));
  }
  std::expected<nlohmann::json, std::string> frame_json(std::string_view reply) {
    backend_->frame = ScriptedBackend::as_bytes(reply);
    clock_->advance(1s);
    return runtime_.run(desktop_request_json(state_, lease_, {{"type", "frame"}}));
  }

  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  ServerState state_;
  std::shared_ptr<viewer_hub::ViewerLease> lease_;
  Runtime runtime_;
};

TEST_F(Bridge, RepliesAndFailuresOfTheHubPassThrough) {
  backend_->frame = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(frame_bytes(), backend_->frame);
  const auto unknown = runtime_.run(desktop_request_bytes(state_, lease_, {{"type", "dance"}}));
  EXPECT_EQ(unknown.error(), "未知桌面请求");
}

TEST_F(Bridge, AJobThatThrowsGivesTheBackendFailureText) {
  backend_->throw_on_frame = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(frame_bytes().error(), "桌面后台异常");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("backend broke"), std::string::npos);
}

TEST_F(Bridge, JsonRepliesTable) {
  // An empty `error` means success with the reply itself as the value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"拒绝","ok":false})", "拒绝"},
      {R"({"error":null,"ok":true})", ""},
      {R"({"error":5})", ""},
      {R"({"error":{"text":"x"}})", ""},
      {"[1,2]", ""},
      {"7", ""},
      {"", "桌面后台响应无效"},
      {"\xFF\xD8\xFF\xD9", "桌面后台响应无效"},
      {"{} {}", "桌面后台响应无效"},
  };
  for (const auto& [reply, error] : cases) {
    const auto result = frame_json(reply);
    if (error.empty()) {
      ASSERT_TRUE(result) << reply << ": " << result.error();
      EXPECT_EQ(*result, nlohmann::json::parse(reply)) << reply;
    } else {
      ASSERT_FALSE(result) << reply;
      EXPECT_EQ(result.error(), error) << reply;
    }
  }
}

TEST_F(Bridge, AJobKeepsTheViewerRegisteredAfterTheSessionStopsWaiting) {
  std::latch hold(1);
  backend_->hold = &hold;
  clock_->advance(1s);
  const nlohmann::json frame_request{{"type", "frame"}};
  auto abandoned = [&]() -> Task<bool> {
    auto reply = co_await within(desktop_request_bytes(state_, lease_, frame_request), 20ms);
    co_return !reply.has_value();
  };
  EXPECT_TRUE(runtime_.run(abandoned()));
  const auto released = lease_->released();
  lease_.reset();  // the session has gone; its job still runs with its own reference
  EXPECT_EQ(state_.hub->viewer_count(), 1u);
  EXPECT_FALSE(released->done());
  hold.count_down();
  released->wait();
  EXPECT_EQ(state_.hub->viewer_count(), 0u);
}

TEST_F(Bridge, DroppingTheLeaseCanBeAwaitedUntilTheHubHasReleasedTheViewer) {
  const auto signal = lease_->released();
  lease_.reset();
  EXPECT_TRUE(runtime_.run(released(signal)));
  EXPECT_TRUE(signal->done());
  EXPECT_EQ(state_.hub->viewer_count(), 0u);
  EXPECT_TRUE(runtime_.run(released(signal))) << "an earlier release completes at once";
}

TEST(PaceOrShutdown, ShutdownDuringTheDelayEndsItAtOnceAndBothReadyFollowTheCoin) {
  Runtime runtime;
  auto watch = std::make_shared<sync::Watch<bool>>(false);
  auto receiver = watch->subscribe();
  const ShutdownFirst never = [] { return false; };
  const ShutdownFirst always = [] { return true; };

  const auto soon = std::chrono::steady_clock::now() + 10ms;
  EXPECT_EQ(runtime.run(pace_or_shutdown(soon, receiver, never)), Pace::paced);

  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    watch->send(true);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run(pace_or_shutdown(started + 60s, receiver, never)), Pace::shutdown);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  stopper.join();

  // The change is still unseen and the delay is over: the coin picks.
  const auto past = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.run(pace_or_shutdown(past, receiver, always)), Pace::shutdown);
  EXPECT_EQ(runtime.run(pace_or_shutdown(past, receiver, never)), Pace::paced);

  receiver.borrow_and_update();
  watch.reset();  // every sender gone counts as shutdown
  EXPECT_EQ(runtime.run(pace_or_shutdown(started + 60s, receiver, never)), Pace::shutdown);
}

TEST(BridgeHelpers, ElapsedMillisecondsAndInputSerialisation) {
  const platform::MonotonicInstant now{std::chrono::seconds(100)};
  EXPECT_EQ(elapsed_ms_since(std::nullopt, now), std::nullopt);
  EXPECT_EQ(elapsed_ms_since(now - 1500ms, now), 1500.0);
  EXPECT_EQ(elapsed_ms_since(now + 1s, now), 0.0);
  EXPECT_EQ(input_serialize_error(nlohmann::json{{"type", "key"}}),
            nlohmann::json({{"type", "key"}}));
  EXPECT_EQ(input_serialize_error(std::unexpected(std::string("writer"))).error(),
            "输入序列化失败");
}

}  // namespace
}  // namespace orvo::server
