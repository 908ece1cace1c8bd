// A pool of threads for blocking work (desktop requests, clipboard access, viewer clean-up), so
// that the threads that serve connections never wait on a lock or the desktop. No exception from
// a job ends the process: it becomes one line on standard error and, where the caller waits for
// a result, a failure the caller turns into its own text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/diagnostics.h"

namespace orvo::sync {

// Posts a task to run on a blocking thread; must not run it inline on the caller. Throws when
// it cannot take the task (the pool has stopped, or memory ran out).
using BlockingExecutor = std::function<void(std::function<void()>)>;

// A job that threw: the exception's own description, for the caller to map to its text.
struct JobFailure {
  std::string what;
};

// The description of the exception being handled (inside a catch block only).
std::string describe_current_exception();

template <class Result>
using JobResult = std::expected<Result, JobFailure>;

// Runs `job` on this thread. A throw becomes the line "<label> failed: <what>" on standard
// error and a JobFailure; the job's own value otherwise.
template <class Job>
auto run_guarded(std::string_view label, Job&& job) -> JobResult<std::invoke_result_t<Job&>>;

// What a pool reports of its own working, for tests that look inside it.
struct PoolHooks {
  // A pool thread has woken from its wait for work (spurious wake-ups included). Runs under the
  // pool's lock: it must not post.
  std::function<void()> on_wake;
};

class BlockingPool {
 public:
  // Threads that cannot be started are reported on standard error; the pool runs on the others
  // and refuses every post when it has none.
  explicit BlockingPool(std::size_t threads, std::string name = "blocking", PoolHooks hooks = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the tasks already posted (and those they post), then joins the threads.
  ~BlockingPool();

  // Queues `task`; a throw from it is reported as a failed job of this pool. Throws
  // std::runtime_error once every thread has finished.
  void post(std::move_only_function<void()> task);

  // Runs `job` on a pool thread and hands its result, or its failure, to `done` on that thread.
  template <class Job, class Done>
  void submit(std::string label, Job job, Done done);

  // An executor that posts to this pool; valid while the pool lives.
  BlockingExecutor executor();

  // Waits until every task posted so far has run (tests).
  void drain();

 private:
  void start_threads(std::size_t threads);
  void run();

  bool idle_locked() const { return tasks_.empty() && busy_ == 0; }

  std::string name_;
  PoolHooks hooks_;
  std::mutex mutex_;
  // A task was queued or the pool is stopping: wakes one thread waiting for work (all of them
  // when stopping).
  std::condition_variable work_ready_;
  // The pool ran out of work; signalled only while a drain waits for it.
  std::condition_variable drained_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::size_t busy_ = 0;
  std::size_t waiting_threads_ = 0;
  std::size_t draining_ = 0;
  std::size_t live_threads_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <class Job>
auto run_guarded(std::string_view label, Job&& job) -> JobResult<std::invoke_result_t<Job&>> {
  using Result = std::invoke_result_t<Job&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    JobFailure failure{describe_current_exception()};
    platform::write_diagnostic_line(std::string(label) + " failed: " + failure.what);
    return std::unexpected(std::move(failure));
  }
}

template <class Job, class Done>
void BlockingPool::submit(std::string label, Job job, Done done) {
  post([label = std::move(label), job = std::move(job), done = std::move(done)]() mutable {
    done(run_guarded(label, job));
  });
}

}  // namespace orvo::sync
