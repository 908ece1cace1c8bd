#include "platform/thread_name.h"

#include <pthread.h>

namespace orvo::platform {

void set_current_thread_name(std::string_view name) {
  const std::string truncated(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
  char buffer[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace orvo::platform
