#include "sync/blocking_pool.h"

#include <stdexcept>
#include <system_error>

#include "platform/thread_name.h"

namespace orvo::sync {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

BlockingPool::BlockingPool(std::size_t threads, std::string name, PoolHooks hooks)
    : name_(std::move(name)), hooks_(std::move(hooks)) {
  start_threads(threads);
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_)
    thread.join();
}

void BlockingPool::start_threads(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] {
        platform::set_current_thread_name(name_);
        run();
      });
    } catch (const std::system_error& error) {
      platform::write_diagnostic_line(name_ + " thread start failed: " + error.what());
      return;
    }
    std::lock_guard lock(mutex_);
    ++live_threads_;
  }
}

void BlockingPool::post(std::move_only_function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Once the last thread has left, a queued task would never run: refuse it so that the
    // caller can run it some other way.
    if (live_threads_ == 0) throw std::runtime_error(name_ + " pool has stopped");
    tasks_.push_back(std::move(task));
    // A busy thread looks at the queue before it waits again, so only an idle one needs waking.
    wake = waiting_threads_ > 0;
  }
  if (wake) work_ready_.notify_one();
}

BlockingExecutor BlockingPool::executor() {
  return [this](std::function<void()> task) { post(std::move(task)); };
}

void BlockingPool::drain() {
  std::unique_lock lock(mutex_);
  ++draining_;
  drained_.wait(lock, [&] { return idle_locked(); });
  --draining_;
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    while (!stopping_ && tasks_.empty()) {
      ++waiting_threads_;
      work_ready_.wait(lock);
      --waiting_threads_;
      if (hooks_.on_wake) hooks_.on_wake();
    }
    if (tasks_.empty()) break;  // stopping, and nothing left to run
    std::move_only_function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    (void)run_guarded(name_ + " job", task);
    // The task's captures go before the lock is taken again: dropping them may post (a viewer
    // lease posts its release), and posting takes this lock.
    task = nullptr;
    lock.lock();
    --busy_;
    if (draining_ > 0 && idle_locked()) drained_.notify_all();
  }
  // Thread counted out under the same lock that post checks, so no task is accepted that no
  // thread will run.
  --live_threads_;
}

}  // namespace orvo::sync
