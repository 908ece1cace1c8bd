// Names for the threads the host starts, as debuggers and `ps -L` show them.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace orvo::platform {

// Linux keeps at most 15 bytes of a thread name; longer names keep their first 15 bytes.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

void set_current_thread_name(std::string_view name);
// Names a thread from another one, so the name is there as soon as the call returns.
void set_thread_name(std::thread& thread, std::string_view name);
std::string current_thread_name();

}  // namespace orvo::platform
