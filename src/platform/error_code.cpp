#include "platform/error_code.h"

#include <array>
#include <cstdio>
#include <utility>

namespace orvo::platform {
namespace {

struct KnownMessage {
  std::uint32_t code;
  const char* text;
};

constexpr std::array kKnownMessages{
    KnownMessage{0x80004001, "Not implemented"},
    KnownMessage{0x80004003, "Invalid pointer"},
    KnownMessage{0x80004005, "Unspecified error"},
    KnownMessage{0x80070005, "Access is denied."},
    KnownMessage{0x8007000E,
                 "Not enough memory resources are available to complete this operation."},
    KnownMessage{0x80070057, "The parameter is incorrect."},
    KnownMessage{0x80010106, "Cannot change thread mode after it is set."},
    KnownMessage{
        0x887A0004,
        "The specified device interface or feature level is not supported on this system."},
    KnownMessage{0x887A0005,
                 "The GPU device instance has been suspended. Use GetDeviceRemovedReason to "
                 "determine the appropriate action."},
    KnownMessage{0x887A0006,
                 "The GPU will not respond to more commands, most likely because of an invalid "
                 "command passed by the calling application."},
};

}  // namespace

std::string system_message(ErrorCode code) {
  for (const auto& known : kKnownMessages) {
    if (known.code == code.value) return known.text;
  }
  return "Unknown error 0x" + hex8(code.value);
}

std::string hex8(std::uint32_t value) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08X", value);
  return buffer;
}

std::string describe_with_context(std::string_view context, ErrorCode code) {
  std::string text(context);
  text += " [0x";
  text += hex8(code.value);
  text += "]: ";
  text += system_message(code);
  return text;
}

std::string describe_with_prefix(std::string_view prefix, ErrorCode code) {
  std::string text(prefix);
  text += system_message(code);
  text += " (0x";
  text += hex8(code.value);
  text += ")";
  return text;
}

}  // namespace orvo::platform
