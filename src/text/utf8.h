// UTF-8 checks shared by the JSON writer and the clipboard rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvo::text {

// Length of the well-formed UTF-8 sequence at the start of `rest` (1 to 4), or 0 when it is not
// well formed (truncated, overlong, a surrogate or above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view rest);

bool is_valid_utf8(std::string_view bytes);

}  // namespace orvo::text
