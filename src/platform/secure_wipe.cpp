#include "platform/secure_wipe.h"

#include <string.h>

namespace orvo::platform {

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void secure_wipe(std::string& text) {
  // The characters past size() may hold an earlier, longer secret.
  text.resize(text.capacity());
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) *this = std::string_view(other);
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    std::string::operator=(std::move(other));
    other.wipe();
  }
  return *this;
}

// A longer text moves to a new buffer and would leave the old one as it was, so it is wiped first.
SecretString& SecretString::operator=(std::string_view text) {
  if (text.data() >= data() && text.data() <= data() + size()) {
    // Part of this very text: assign keeps the bytes valid while it copies them.
    std::string::assign(text);
    return *this;
  }
  wipe();
  std::string::assign(text);
  return *this;
}

SecretString& SecretString::operator=(std::string&& text) noexcept {
  wipe();
  std::string::operator=(std::move(text));
  secure_wipe(text);
  return *this;
}

}  // namespace orvo::platform
