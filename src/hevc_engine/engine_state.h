// The state an HEVC engine instance shares with its owner: the output queue of video packets,
// the text that ended the instance, and the timings and counters its status shows. One lock
// around all of it; the encoder thread is the queue's only producer, the owner its only consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hevc_engine/video_records.h"
#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace orvo::hevc_engine {

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;
  std::uint64_t media_time = 0;  // milliseconds since 1970: the media epoch of its stream
  platform::MonotonicInstant queued_at;
};

struct EngineState {
  explicit EngineState(platform::MonotonicInstant now) : last_output_at(now), watchdog_at(now) {}

  std::deque<EncodedPacket> queue;
  std::optional<std::string> fatal_error;
  std::optional<std::string> encoder_name;
  platform::MonotonicInstant last_output_at;
  platform::MonotonicInstant watchdog_at;
  std::optional<platform::MonotonicInstant> last_dequeue_at;
  double source_ms = 0.0;
  double nv12_ms = 0.0;
  double encode_ms = 0.0;
  double capture_readback_ms = 0.0;
  double gpu_convert_ms = 0.0;
  double nv12_readback_ms = 0.0;
  double mft_input_ms = 0.0;
  double mft_output_ms = 0.0;
  double fmp4_wrap_ms = 0.0;
  double queue_ms = 0.0;
  double dequeue_gap_ms = 0.0;
  std::uint64_t encoder_instance = 0;
  std::uint64_t resets_emitted = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t total_dropped_packets = 0;
  std::uint64_t last_reset_id = 0;
  std::uint64_t capture_pause_count = 0;
  double capture_paused_ms = 0.0;
  std::uint64_t capture_skipped_slots = 0;
  std::uint64_t encoder_in_flight = 0;
  std::uint64_t flow_packet_budget = 0;
  std::uint64_t packet_limit = 4;
  EncoderStartReason start_reason = EncoderStartReason::unspecified;
  std::optional<ResetReason> last_reset_reason;
  bool waiting_for_keyframe = true;
  bool capture_backpressured = false;
  std::uint64_t queued_bytes = 0;
};

using EngineShared = platform::PoisonMutex<EngineState>;

// Encoder threads run on their own and end shortly after their stop flag is set. The group
// that started them stops and joins every one that is left when it is destroyed, so none of
// them runs on into the program's exit.
//
// It also bounds how many instances live at once. A stream switch starts the new instance while
// the old one still drains, so two is the normal overlap; a further start waits for the oldest
// to end instead of adding threads (and an encoder with its own threads and pictures) for every
// switch. The wait is bounded by what a stopped instance may still take: its drain and its tear-
// down. One that is still there after that is taken for hung and the start is refused.
class EncoderThreads {
 public:
  static constexpr std::size_t kLiveInstances = 2;
  static constexpr std::chrono::milliseconds kEndWait{1000};

  explicit EncoderThreads(std::size_t live_limit = kLiveInstances,
                          std::chrono::milliseconds end_wait = kEndWait)
      : live_limit_(live_limit), end_wait_(end_wait) {}
  EncoderThreads(const EncoderThreads&) = delete;
  EncoderThreads& operator=(const EncoderThreads&) = delete;
  ~EncoderThreads();

  // Starts `body` on a new thread once fewer than the limit are live. The failure text says
  // why no thread was started: the system's error, or an instance that did not end in time.
  std::expected<void, std::string> start(std::shared_ptr<std::atomic<bool>> stop,
                                         std::function<void()> body);

  // Threads still running (finished ones are joined on the next start or here).
  std::size_t running();
  // The most threads that were running at once.
  std::size_t most_running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    bool done = false;
  };
  void join_finished();
  std::size_t live() const;

  const std::size_t live_limit_;
  const std::chrono::milliseconds end_wait_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> entries_;
  std::size_t most_running_ = 0;
};

// A running instance as its owner holds it. Dropping the handle stops the instance without
// waiting for it.
class HevcEngineHandle {
 public:
  HevcEngineHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<EngineShared> shared)
      : stop_(std::move(stop)), shared_(std::move(shared)) {}
  HevcEngineHandle(HevcEngineHandle&&) noexcept = default;
  HevcEngineHandle& operator=(HevcEngineHandle&& other) noexcept {
    if (this != &other) {
      signal_stop();
      stop_ = std::move(other.stop_);
      shared_ = std::move(other.shared_);
      last_media_time = other.last_media_time;
    }
    return *this;
  }
  ~HevcEngineHandle() { signal_stop(); }

  EngineShared& shared() const { return *shared_; }
  const std::shared_ptr<EngineShared>& shared_ptr() const { return shared_; }

  // Media time of the last packet popped through this handle.
  std::optional<std::uint64_t> last_media_time;

 private:
  void signal_stop() {
    if (stop_) stop_->store(true);
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<EngineShared> shared_;
};

}  // namespace orvo::hevc_engine
