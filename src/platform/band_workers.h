// A few threads that take the bands of a picture while the thread that asks for the picture takes
// bands too. Pictures come tens of milliseconds apart, so an idle worker blocks on a condition
// variable instead of spinning: a pool that spins before it sleeps spends the CPU it was meant to
// save.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::platform {

// The hardware threads this process may run on (its CPU affinity), at least 1.
std::size_t usable_hardware_threads();

class BandWorkers {
 public:
  // Starts up to `workers` threads named `thread_name`. A thread that cannot be started is
  // left out: the callers of run then take more of the bands themselves.
  BandWorkers(std::size_t workers, std::string_view thread_name);
  // Joins the workers; no run may be under way.
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // The threads started, not counting the callers of run.
  std::size_t workers() const { return threads_.size(); }

  // Calls fn(i) once for every i in [0, count), on the workers and on the calling thread, and
  // returns when all calls have returned. Several threads may run batches at once; the caller
  // works through its own batch too, so a batch finishes even while every worker is busy with
  // another one. When calls throw, the others still run and the first exception is rethrown
  // here.
  template <class Fn>
  void run(std::size_t count, Fn&& fn) {
    run_batch(count, Task{&fn, [](void* f, std::size_t index) { (*static_cast<Fn*>(f))(index); }});
  }

 private:
  struct Task {
    void* fn;
    void (*call)(void* fn, std::size_t index);
  };
  struct Batch;

  void run_batch(std::size_t count, Task task);
  void work();
  // Claims the next index of the oldest batch that has one left; the pool's lock is held.
  Batch* claim(std::size_t& index);
  // Claims and runs indices of `batch` alone until none is left; the pool's lock is held.
  void help(Batch& batch, std::unique_lock<std::mutex>& lock);
  void run_one(Batch& batch, std::size_t index, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Batch*> waiting_;  // batches with indices not yet claimed, oldest first
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvo::platform
