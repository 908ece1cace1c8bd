// A closable queue between the bus loop, which pushes what arrived, and one forwarder thread,
// which waits for it. Closing ends the stream once what was pushed before has been taken.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace orvo::ui {

template <class Event>
class EventStream {
 public:
  // False once the stream is closed: the event is dropped.
  bool push(Event event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next event; none once the stream is closed and empty.
  std::optional<Event> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  bool closed_ = false;
};

}  // namespace orvo::ui
