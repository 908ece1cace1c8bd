#include "platform/secure_wipe.h"

#include <string.h>

#include <algorithm>

namespace orvo::platform {

void secure_wipe(std::span<std::uint8_t> bytes) {
  secure_wipe(bytes.data(), bytes.size());
}

void secure_wipe(void* bytes, std::size_t size) {
  if (bytes && size != 0) ::explicit_bzero(bytes, size);
}

SecretString::SecretString(std::string&& text) : text_(std::string_view(text)) {
  secure_wipe(text);
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) *this = other.view();
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretString& SecretString::operator=(std::string_view text) {
  if (text.data() >= data() && text.data() <= data() + size()) {
    // A part of this very text: it fits the buffer it is in, and assign copies it with care.
    text_.assign(text);
    return *this;
  }
  wipe();
  reserve(text.size());
  text_.assign(text);
  return *this;
}

SecretString& SecretString::operator=(std::string&& text) {
  *this = std::string_view(text);
  secure_wipe(text);
  return *this;
}

void SecretString::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  Text grown;
  grown.reserve(capacity);
  grown.assign(text_);
  wipe();
  text_ = std::move(grown);  // a block's pointer changes hands; the inline buffer is left unused
}

// Doubling, as a std::string grows, so that a text built piece by piece moves seldom.
void SecretString::make_room(std::size_t size) {
  if (size > text_.capacity()) reserve(std::max(size, 2 * text_.capacity()));
}

void SecretString::resize(std::size_t size) {
  make_room(size);
  text_.resize(size);
}

void SecretString::append(std::string_view more) {
  make_room(text_.size() + more.size());
  text_.append(more);
}

void SecretString::wipe() {
  secure_wipe(text_);
}

}  // namespace orvo::platform
