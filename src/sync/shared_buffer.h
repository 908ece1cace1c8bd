// Bytes that can no longer change, shared by reference count: a reply (a picture above all) that
// goes to many receivers, and on to their sockets, without being copied. A buffer can come from
// a recycler and go back to it when its last holder lets go, so that a stream of pictures of
// about the same size reuses the same memory instead of mapping fresh pages for each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvo::sync {

using Bytes = std::vector<std::uint8_t>;

// Spare byte vectors, their memory kept, for the next buffer to be filled. Thread-safe.
class BufferRecycler {
 public:
  explicit BufferRecycler(std::size_t max_spares) : max_spares_(max_spares) {}

  // An empty vector, with the memory of a returned one when there is one.
  Bytes take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    Bytes spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }
  // Keeps the vector's memory for a later take, unless enough spares are kept already.
  void give_back(Bytes bytes) {
    bytes.clear();
    std::lock_guard lock(mutex_);
    if (spares_.size() < max_spares_) spares_.push_back(std::move(bytes));
  }
  std::size_t spares() const {
    std::lock_guard lock(mutex_);
    return spares_.size();
  }

 private:
  const std::size_t max_spares_;
  mutable std::mutex mutex_;
  std::vector<Bytes> spares_;
};

class SharedBuffer {
 public:
  SharedBuffer() = default;
  // Takes the bytes over (no copy); from here on nobody can change them.
  SharedBuffer(Bytes&& bytes)  // NOLINT(google-explicit-constructor): a reply is its bytes
      : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  // The same, and the vector goes back to `recycler` once the last holder lets go.
  SharedBuffer(Bytes&& bytes, std::shared_ptr<BufferRecycler> recycler)
      : bytes_(new Bytes(std::move(bytes)), [recycler = std::move(recycler)](Bytes* held) {
          recycler->give_back(std::move(*held));
          delete held;
        }) {}

  std::span<const std::uint8_t> span() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }
  std::uint8_t operator[](std::size_t index) const { return span()[index]; }

  friend bool operator==(const SharedBuffer& a, const SharedBuffer& b) {
    return std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const SharedBuffer& a, const Bytes& b) {
    return std::ranges::equal(a.span(), b);
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace orvo::sync
