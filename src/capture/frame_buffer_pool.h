// Frame buffers for the newest-frame slot, reused once no consumer holds them any more. A fresh
// buffer of a whole frame costs the kernel a page fault per page and a zero fill on every frame;
// a reused one costs only the pixels written into it. A buffer somebody still holds is never
// handed out, so stored frames stay unchanged for as long as anyone can see them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvo::capture {

class FrameBufferPool {
 public:
  // At most this many buffers are kept; the slot, an encoder's cached scale and the frame being
  // written hold one each at most.
  static constexpr std::size_t kKeptBuffers = 4;

  // A buffer of `size` bytes that nobody else holds; its contents are unspecified.
  std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t size) {
    for (auto& buffer : buffers_) {
      // Nobody else can gain a reference to a buffer only the pool holds.
      if (buffer.use_count() != 1) continue;
      // Pairs with the release of the last consumer's reference: its reads come before our
      // writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->resize(size);
      return buffer;
    }
    auto fresh = std::make_shared<std::vector<std::uint8_t>>(size);
    if (buffers_.size() == kKeptBuffers) buffers_.erase(buffers_.begin());
    buffers_.push_back(fresh);
    return fresh;
  }

 private:
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
};

}  // namespace orvo::capture
