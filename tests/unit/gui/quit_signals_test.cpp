// The desktop program's quit signals: each of SIGINT, SIGTERM and SIGHUP reaches the callback on
// the handler's own thread, whatever disposition the process had (an inherited ignore included),
// and the dispositions before come back when the handler goes.
#include "app/quit_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace orvo::ui {
namespace {

using namespace std::chrono_literals;

class Received {
 public:
  std::function<void(int)> callback() {
    return [this](int signal) {
      {
        std::lock_guard lock(mutex_);
        signals_.push_back(signal);
      }
      arrived_.notify_all();
    };
  }
  std::vector<int> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 10s, [&] { return signals_.size() >= count; });
    return signals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> signals_;
};

TEST(QuitSignals, EachSignalReachesTheCallbackEvenWhenIgnoredOrBlockedBefore) {
  // As a background job of a script starts: SIGINT ignored; and SIGHUP blocked.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before_int {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &before_int), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigset_t mask_before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

  Received received;
  {
    auto signals = QuitSignals::install(received.callback());
    ASSERT_TRUE(signals) << signals.error();
    EXPECT_FALSE(QuitSignals::install([](int) {})) << "one at a time";
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(received.wait_for(3), (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
  }

  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the inherited disposition is back";
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  // A second handler may come once the first has gone.
  EXPECT_TRUE(QuitSignals::install([](int) {}));

  ::sigaction(SIGINT, &before_int, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

}  // namespace
}  // namespace orvo::ui
