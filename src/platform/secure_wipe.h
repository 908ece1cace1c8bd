// Overwrites secrets (random bytes, passwords) so that they do not linger in freed memory.
// The writes are never optimised away, unlike a plain memset before a free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::platform {

void secure_wipe(std::span<std::uint8_t> bytes);
void secure_wipe(void* bytes, std::size_t size);

// Wipes the whole capacity, then empties the text: the characters past size() may hold an
// earlier, longer secret.
template <class Traits, class Allocator>
void secure_wipe(std::basic_string<char, Traits, Allocator>& text) {
  text.resize(text.capacity());
  secure_wipe(text.data(), text.size());
  text.clear();
}

// An allocator whose blocks are zeroed before they go back to the heap: a container of secret
// bytes that grows or goes leaves none of them in the blocks it lets go of.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    secure_wipe(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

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

// A text that holds a secret. Its heap blocks are zeroed when they are let go of (WipingAllocator),
// and, since a short text keeps its characters in an inline buffer that a move or a growth leaves
// as it was, it also wipes that buffer, whole, when it goes, when it is moved from, before it
// takes another value and when it moves to the heap. It offers only operations that keep to this:
// it is no std::string, and it gives its text out as a view; a copy into a plain std::string is
// the caller's to wipe.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const char* text) : text_(text) {}  // NOLINT: as a std::string converts
  // Copies the text and wipes what the text keeps.
  SecretString(std::string&& text);  // NOLINT: takes a plain text over, as a move would
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString& operator=(std::string_view text);
  SecretString& operator=(std::string&& text);
  SecretString& operator=(const char* text) { return *this = std::string_view(text); }

  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: reads like a text
  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  std::size_t capacity() const { return text_.capacity(); }
  bool empty() const { return text_.empty(); }

  // Room for `capacity` characters, moving to a larger block with the old one wiped.
  void reserve(std::size_t capacity);
  // Grows (as reserve does, doubling) or shrinks to `size` characters; new ones are NUL.
  void resize(std::size_t size);
  void append(std::string_view more);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Zeroes the whole capacity and empties the text.
  void wipe();
  void clear() { wipe(); }

  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

 private:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  // Room for `size` characters, as reserve gives it.
  void make_room(std::size_t size);

  Text text_;
};

}  // namespace orvo::platform
