// Reply bytes that can no longer change, shared by reference count: a picture the hub caches
// goes to every viewer that asks for it, and on to the socket, without being copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvo::viewer_hub {

using Bytes = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over (no copy); from here on nobody can change them.
  explicit SharedBytes(Bytes bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}

  std::span<const std::uint8_t> span() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  auto begin() const { return span().begin(); }
  auto end() const { return span().end(); }
  std::uint8_t operator[](std::size_t index) const { return (*bytes_)[index]; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) {
    return std::ranges::equal(a.span(), b);
  }

 private:
  std::shared_ptr<const Bytes> bytes_;
};

}  // namespace orvo::viewer_hub
