// The login's JSON body, {"password": text} or ["text"], read without a general JSON library:
// the library's lexer keeps each string it reads in buffers of its own, which grow and are freed
// without being cleared, and the password is among those strings. This reader checks the whole
// text in place and decodes the password's string straight into a SecretString of the room it
// needs, so no other buffer ever holds the password's bytes. Its descriptions of a fault name
// places and kinds, never the bytes sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/secure_wipe.h"

namespace orvo::server {

struct LoginRecordFault {
  enum class Kind : std::uint8_t {
    syntax,  // not one well-formed JSON value (an unescaped control character, ill-formed
             // UTF-8 in a string, a number beyond the range of a double, text after the value)
    record,  // well-formed JSON that is not a login
  };
  Kind kind;
  std::string description;
};

// The password of a well-formed login body. A refused body is a syntax fault before it is a
// record fault: the whole text is checked first.
std::expected<platform::SecretString, LoginRecordFault> read_login_record(std::string_view body);

}  // namespace orvo::server
