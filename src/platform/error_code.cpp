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
    KnownMessage{0x80004002, "No such interface supported"},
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
    KnownMessage{0x8000FFFF, "Catastrophic failure"},
    KnownMessage{0xC00D36B1, "The buffer was too small to carry out the requested action."},
    KnownMessage{0xC00D36B2, "The request is invalid in the current state."},
    KnownMessage{0xC00D36B3, "The stream number provided was invalid."},
    KnownMessage{0xC00D36B4,
                 "The data specified for the media type is invalid, inconsistent, or not "
                 "supported by this object."},
    KnownMessage{0xC00D36B5, "The callee is currently not accepting further input."},
    KnownMessage{0xC00D36B9,
                 "An object ran out of media types to suggest therefore the requested chain of "
                 "streaming objects cannot be completed."},
    KnownMessage{0xC00D36BD, "Invalid type."},
    KnownMessage{0xC00D36C8, "No sample timestamp was found."},
    KnownMessage{0xC00D36C9, "No sample duration was found."},
    KnownMessage{0xC00D36E6, "The requested attribute was not found."},
    KnownMessage{0xC00D3E80, "There are no events available in the queue."},
    KnownMessage{0xC00D3E85, "The object was shut down."},
    KnownMessage{0xC00D6D60,
                 "A valid type has not been set for this stream or a stream that it depends on."},
    KnownMessage{0xC00D6D61,
                 "A stream change has occurred. Output cannot be produced until the streams have "
                 "been renegotiated."},
    KnownMessage{0xC00D6D67, "The variant does not have the type expected by this property ID."},
    KnownMessage{0xC00D6D72,
                 "The transform cannot produce output until it gets more input samples."},
    KnownMessage{0xC00D6D77,
                 "The caller does not appear to support this transform's asynchronous "
                 "capabilities."},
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
