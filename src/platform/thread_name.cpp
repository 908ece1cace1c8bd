#include "platform/thread_name.h"

#include <pthread.h>

namespace orvo::platform {

namespace {

void name_thread(pthread_t thread, std::string_view name) {
  const std::string truncated(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(thread, truncated.c_str());
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  name_thread(pthread_self(), name);
}

void set_thread_name(std::thread& thread, std::string_view name) {
  name_thread(thread.native_handle(), name);
}

std::string current_thread_name() {
  char buffer[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace orvo::platform
