// Searches another process's memory for a byte pattern, through its proc entry (maps and mem),
// as a check that a secret has not stayed behind anywhere in it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The number of places in the process's readable memory where `pattern` occurs; none when the
// memory could not be read at all.
std::optional<std::size_t> count_in_process_memory(pid_t pid, std::string_view pattern);

// For each pattern, the number of places where it occurs in the process's writable memory (heap,
// stacks, data: wherever a copy made at run time can be), all found in one reading of it; none
// when the memory could not be read at all.
std::optional<std::vector<std::size_t>> count_in_writable_memory(
    pid_t pid, std::span<const std::string> patterns);

// The text as UTF-16LE bytes (ASCII only), the form a wide-character buffer holds it in.
std::string utf16le(std::string_view ascii);

// `length` letters and digits from the system's random source: a secret of this run's own, so
// that no piece of it is anywhere in a program but where the test put it.
std::string random_secret(std::size_t length);

// Every piece of `length` bytes of `secret`, at each offset, in UTF-8 and then in UTF-16LE. A
// copy that was only partly wiped (a short text moved from or cleared keeps all but its first
// byte) still shows in them.
std::vector<std::string> every_piece(std::string_view secret, std::size_t length);

}  // namespace orvo::testing
