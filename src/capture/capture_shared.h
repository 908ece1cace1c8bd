// The records through which the capture thread meets its consumers: the newest-frame slot and
// the consumers' demand for frames. Each lives behind its own lock and is shared by reference.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/poison_mutex.h"

namespace orvo::capture {

// Pixel buffers are immutable once stored and shared by reference; a newer frame replaces the
// pointer, never the bytes. The bytes are a buffer of ours or memory that the capture library
// lends (the image the X server wrote into shared memory), which it leaves alone for as long as
// anyone holds it. Used like a shared pointer to the bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a null pointer
  // A buffer of ours, shared as it is.
  template <class Buffer>
  requires std::same_as<std::remove_const_t<Buffer>, std::vector<std::uint8_t>> SharedBytes(
      std::shared_ptr<Buffer> buffer)  // NOLINT(google-explicit-constructor)
      : bytes_(buffer ? std::span<const std::uint8_t>(*buffer) : std::span<const std::uint8_t>()),
        owner_(std::move(buffer)) {}
  // `bytes` lent by `owner`, which keeps them unchanged for as long as it lives.
  SharedBytes(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner)
      : bytes_(owner ? bytes : std::span<const std::uint8_t>()), owner_(std::move(owner)) {}

  explicit operator bool() const { return owner_ != nullptr; }
  const std::span<const std::uint8_t>& operator*() const { return bytes_; }
  const std::span<const std::uint8_t>* operator->() const { return &bytes_; }
  void reset() { *this = SharedBytes(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.owner_ == b.owner_ && a.bytes_.data() == b.bytes_.data() &&
           a.bytes_.size() == b.bytes_.size();
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
};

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
