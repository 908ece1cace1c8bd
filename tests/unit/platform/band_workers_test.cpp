// The band workers as the banded JPEG encoder and its callers lean on them: every index once,
// several callers at once, a caller that finishes alone while the workers are busy, failures
// handed to the caller, and workers named and joined.
#include "platform/band_workers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvo::platform {
namespace {

// How often run called each index.
using Calls = std::unique_ptr<std::atomic<int>[]>;

Calls count_calls(BandWorkers& pool, std::size_t count) {
  Calls calls(new std::atomic<int>[count]());
  pool.run(count, [&](std::size_t index) { ++calls[index]; });
  return calls;
}

std::size_t threads_named(const std::string& name) {
  std::size_t named = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    named += comm_name == name;
  }
  return named;
}

TEST(BandWorkers, RunsEveryIndexExactlyOnce) {
  struct Case {
    std::size_t workers, count;
  };
  for (const Case c : {Case{0, 1}, Case{0, 9}, Case{3, 0}, Case{3, 1}, Case{3, 4}, Case{3, 100},
                       Case{7, 8}, Case{7, 3}}) {
    BandWorkers pool(c.workers, "band-test");
    EXPECT_EQ(pool.workers(), c.workers);
    for (int repeat = 0; repeat < 3; ++repeat) {
      const Calls calls = count_calls(pool, c.count);
      for (std::size_t i = 0; i < c.count; ++i)
        EXPECT_EQ(calls[i], 1) << c.workers << " workers, index " << i << " of " << c.count;
    }
  }
}

// Each call waits for all the others to start: the batch finishes only when the caller and
// every worker run one call each at the same time.
TEST(BandWorkers, TheCallerAndEveryWorkerTakeCallsOfOneBatch) {
  BandWorkers pool(3, "band-test");
  for (int repeat = 0; repeat < 20; ++repeat) {
    std::latch all_started(4);
    pool.run(4, [&](std::size_t) { all_started.arrive_and_wait(); });
  }
}

TEST(BandWorkers, SeveralCallersAtOnceEachGetTheirOwnBatchDone) {
  BandWorkers pool(3, "band-test");
  std::vector<std::string> faults(5);
  {
    std::vector<std::jthread> callers;
    for (std::size_t t = 0; t < faults.size(); ++t) {
      callers.emplace_back([&, t] {
        for (std::size_t batch = 0; batch < 200; ++batch) {
          const std::size_t count = 1 + (batch + t) % 9;
          const Calls calls = count_calls(pool, count);
          for (std::size_t i = 0; i < count; ++i) {
            if (calls[i] != 1) faults[t] += std::to_string(batch) + "/" + std::to_string(i) + " ";
          }
        }
      });
    }
  }
  for (const std::string& fault : faults)
    EXPECT_EQ(fault, "");
}

TEST(BandWorkers, ACallerFinishesAloneWhileEveryWorkerIsBusyWithAnotherBatch) {
  BandWorkers pool(2, "band-test");
  std::latch busy(3);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // The other caller's batch holds both workers (and its own thread) until released.
  std::jthread other([&] {
    pool.run(3, [&](std::size_t) {
      busy.arrive_and_wait();
      released.wait();
    });
  });
  busy.wait();
  std::vector<std::thread::id> ran_on(5);
  pool.run(ran_on.size(), [&](std::size_t index) { ran_on[index] = std::this_thread::get_id(); });
  for (const std::thread::id id : ran_on)
    EXPECT_EQ(id, std::this_thread::get_id());
  release.set_value();
}

TEST(BandWorkers, AFailureReachesTheCallerAndThePoolStaysUsable) {
  BandWorkers pool(3, "band-test");
  for (const std::size_t failing : {0u, 5u, 7u}) {
    std::atomic<int> calls = 0;
    try {
      pool.run(8, [&](std::size_t index) {
        ++calls;
        if (index == failing) throw std::runtime_error("band " + std::to_string(index));
      });
      ADD_FAILURE() << "no exception for band " << failing;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "band " + std::to_string(failing));
    }
    EXPECT_EQ(calls, 8) << "the other calls still run";
    const Calls after = count_calls(pool, 8);
    for (std::size_t i = 0; i < 8; ++i)
      EXPECT_EQ(after[i], 1) << "after band " << failing << " failed";
  }
  EXPECT_THROW(pool.run(6, [](std::size_t) { throw std::logic_error("every band"); }),
               std::logic_error);
  EXPECT_EQ(count_calls(pool, 1)[0], 1);
}

// Marks, when its thread ends, that the thread has run its thread_local destructors.
struct ThreadEndMark {
  std::atomic<int>* ended = nullptr;
  ~ThreadEndMark() {
    if (ended) ++*ended;
  }
};

TEST(BandWorkers, WorkersAreNamedAndTheDestructorJoinsThem) {
  std::atomic<int> ended = 0;
  const std::thread::id caller = std::this_thread::get_id();
  {
    BandWorkers pool(3, "band-join-test");
    std::latch all_started(4);
    pool.run(4, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) {
        thread_local ThreadEndMark mark;
        mark.ended = &ended;
      }
      all_started.arrive_and_wait();
    });
    EXPECT_EQ(threads_named("band-join-test"), 3u);
    EXPECT_EQ(ended, 0);
  }
  EXPECT_EQ(ended, 3) << "every worker ended before the destructor returned";
}

TEST(BandWorkers, UsableHardwareThreadsFollowTheAffinity) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_hardware_threads(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
}

}  // namespace
}  // namespace orvo::platform
