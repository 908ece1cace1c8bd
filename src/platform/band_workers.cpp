#include "platform/band_workers.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

#include "platform/thread_name.h"

namespace orvo::platform {

std::size_t usable_hardware_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Lives on the caller's stack for the whole of run; every field is under the pool's lock.
struct BandWorkers::Batch {
  Task task;
  std::size_t count = 0;
  std::size_t next = 0;  // the first index not claimed
  std::size_t finished = 0;
  std::exception_ptr failure;
  std::condition_variable all_finished;
};

BandWorkers::BandWorkers(std::size_t workers, std::string_view thread_name) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      set_thread_name(threads_.emplace_back([this] { work(); }), thread_name);
    } catch (const std::system_error&) {
      break;
    }
  }
}

BandWorkers::~BandWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
}

void BandWorkers::run_batch(std::size_t count, Task task) {
  if (count == 0) return;
  Batch batch{task, count};
  const bool shared = count > 1 && !threads_.empty();
  std::unique_lock lock(mutex_);
  if (shared) {
    waiting_.push_back(&batch);
    lock.unlock();
    // The caller takes one band itself; each woken worker takes bands until none is left.
    for (std::size_t i = std::min(count - 1, threads_.size()); i > 0; --i)
      work_ready_.notify_one();
    lock.lock();
  }
  help(batch, lock);
  batch.all_finished.wait(lock, [&] { return batch.finished == batch.count; });
  if (batch.failure) std::rethrow_exception(batch.failure);
}

void BandWorkers::help(Batch& batch, std::unique_lock<std::mutex>& lock) {
  while (batch.next < batch.count) {
    const std::size_t index = batch.next++;
    if (batch.next == batch.count) std::erase(waiting_, &batch);
    run_one(batch, index, lock);
  }
}

BandWorkers::Batch* BandWorkers::claim(std::size_t& index) {
  if (waiting_.empty()) return nullptr;
  Batch* batch = waiting_.front();
  index = batch->next++;
  if (batch->next == batch->count) waiting_.pop_front();
  return batch;
}

void BandWorkers::run_one(Batch& batch, std::size_t index, std::unique_lock<std::mutex>& lock) {
  std::exception_ptr failure;
  lock.unlock();
  try {
    batch.task.call(batch.task.fn, index);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  if (failure && !batch.failure) batch.failure = std::move(failure);
  // Told under the lock: the caller cannot see the count, return and take the batch off its
  // stack before this thread has let go of it.
  if (++batch.finished == batch.count) batch.all_finished.notify_one();
}

void BandWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::size_t index = 0;
    Batch* batch = claim(index);
    run_one(*batch, index, lock);
  }
}

}  // namespace orvo::platform
