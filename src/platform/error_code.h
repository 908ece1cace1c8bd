// Failure codes of the platform calls, in the 32-bit form and with the message texts that the
// host's error texts quote (a context, the code as eight upper-case hexadecimal digits, and the
// system's message for it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::platform {

struct ErrorCode {
  std::uint32_t value = 0;
  friend bool operator==(ErrorCode, ErrorCode) = default;
};

namespace error_codes {
inline constexpr ErrorCode not_implemented{0x80004001};
inline constexpr ErrorCode no_interface{0x80004002};
inline constexpr ErrorCode invalid_pointer{0x80004003};
inline constexpr ErrorCode unspecified_failure{0x80004005};
inline constexpr ErrorCode access_denied{0x80070005};
inline constexpr ErrorCode out_of_memory{0x8007000E};
inline constexpr ErrorCode invalid_argument{0x80070057};
inline constexpr ErrorCode changed_thread_mode{0x80010106};
inline constexpr ErrorCode device_removed{0x887A0005};
inline constexpr ErrorCode unsupported{0x887A0004};
inline constexpr ErrorCode device_hung{0x887A0006};
}  // namespace error_codes

// The system's message for a code, without a trailing line break.
std::string system_message(ErrorCode code);

// "80004003": the code as eight upper-case hexadecimal digits.
std::string hex8(std::uint32_t value);

// context + " [0x" + code + "]: " + message.
std::string describe_with_context(std::string_view context, ErrorCode code);

// prefix + message + " (0x" + code + ")".
std::string describe_with_prefix(std::string_view prefix, ErrorCode code);

}  // namespace orvo::platform
