// Overwrites secrets (random bytes, passwords) so that they do not linger in freed memory.
// The writes are never optimised away, unlike a plain memset before a free.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvo::platform {

void secure_wipe(std::span<std::uint8_t> bytes);
void secure_wipe(std::string& text);  // wipes the whole capacity, then empties the text

// A byte buffer that wipes itself when it goes.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  ~WipedBytes() { secure_wipe(bytes_); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace orvo::platform
