// The records through which the capture thread meets its consumers: the newest-frame slot and
// the consumers' demand for frames. Each lives behind its own lock and is shared by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace orvo::capture {

// Pixel buffers are immutable once stored and shared by reference; a newer frame replaces the
// pointer, never the bytes.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline bool has_bytes(const SharedBytes& bytes) {
  return bytes && !bytes->empty();
}

// True when `bgra` holds a whole width x height frame. After a resolution change the stored
// size can describe a newer frame than the stored BGRA buffer; such a buffer is never read.
inline bool holds_bgra_frame(const SharedBytes& bgra, std::uint32_t width, std::uint32_t height) {
  return has_bytes(bgra) && width > 0 && height > 0 &&
         bgra->size() >= static_cast<std::uint64_t>(width) * height * 4;
}

struct CaptureShared {
  SharedBytes bgra;
  SharedBytes nv12;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t nv12_width = 0;
  std::uint32_t nv12_height = 0;

  bool holds_frame() const { return has_bytes(bgra) || has_bytes(nv12); }
};

struct FrameRequest {
  std::optional<platform::MonotonicInstant> last_request;
  bool nv12_wanted = false;
};

using FrameSlot = platform::PoisonMutex<CaptureShared>;
using FrameRequestLock = platform::PoisonMutex<FrameRequest>;

// Marks that a consumer wants frames now (and in which form); skipped when the lock is poisoned.
inline void mark_frame_request(FrameRequestLock& request, platform::MonotonicInstant now,
                               bool nv12_wanted) {
  platform::with_lock(request, [&](FrameRequest& r) {
    r.last_request = now;
    r.nv12_wanted = nv12_wanted;
  });
}

}  // namespace orvo::capture
