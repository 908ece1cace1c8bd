// A pool of threads for blocking work (desktop requests, clipboard access, viewer clean-up), so
// that the threads that serve connections never wait on a lock or the desktop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::sync {

// Posts a task to run on a blocking thread; must not run it inline on the caller.
using BlockingExecutor = std::function<void(std::function<void()>)>;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::string name = "blocking");
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the tasks already posted, then joins the threads.
  ~BlockingPool();

  void post(std::function<void()> task);
  // An executor that posts to this pool; valid while the pool lives.
  BlockingExecutor executor();

  // Waits until every task posted so far has run (tests).
  void drain();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvo::sync
