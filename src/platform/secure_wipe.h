// Overwrites secrets (random bytes, passwords) so that they do not linger in freed memory.
// The writes are never optimised away, unlike a plain memset before a free.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A text that holds a secret. A short std::string keeps its characters in an inline buffer, and
// a move or a clear() zeroes only the first of them, so this one wipes its whole capacity when it
// goes, when it is moved from and before it takes another value. It is a std::string otherwise.
class SecretString : public std::string {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : std::string(text) {}
  SecretString(const char* text) : std::string(text) {}  // NOLINT: as a std::string converts
  // Takes the text's buffer and wipes what the text keeps.
  SecretString(std::string&& text) noexcept : std::string(std::move(text)) { secure_wipe(text); }
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : std::string(std::move(other)) { other.wipe(); }
  ~SecretString() { wipe(); }

  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString& operator=(std::string_view text);
  SecretString& operator=(std::string&& text) noexcept;
  SecretString& operator=(const char* text) { return *this = std::string_view(text); }

  void wipe() { secure_wipe(*this); }
};

}  // namespace orvo::platform
