// Searches another process's memory for a byte pattern, through its proc entry (maps and mem),
// as a check that a secret has not stayed behind anywhere in it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvo::testing {

// The number of places in the process's readable memory where `pattern` occurs; none when the
// memory could not be read at all.
std::optional<std::size_t> count_in_process_memory(pid_t pid, std::string_view pattern);

// The text as UTF-16LE bytes (ASCII only), the form a wide-character buffer holds it in.
std::string utf16le(std::string_view ascii);

}  // namespace orvo::testing
