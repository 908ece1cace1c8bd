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

}  // namespace orvo::platform
