// ASCII case rules for protocol tokens (header names, schemes, host names). Independent of the
// C locale, which a desktop program may change.
#pragma once

#include <string>
#include <string_view>

namespace orvo::text {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace orvo::text
