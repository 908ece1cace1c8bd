// Reads a JSON text into an nlohmann value, for requests handled as plain values (the desktop
// protocol, the hub). Nesting deeper than `kMaxDepth` is refused before anything is built, so a
// hostile request can overflow neither the reader nor the recursive writer that may write it
// out again.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_reader.h"

namespace orvo::json {

// Exactly one JSON document: a NUL byte outside a string is refused (the library would take it
// for the end of the input and ignore what follows). The error text is the reader's own
// (English, for developers): nlohmann's message for a syntax error, "parse error at byte N: NUL
// byte outside a string", "nesting deeper than 64 levels" for a document that nests too deep.
std::expected<nlohmann::json, std::string> parse_value(std::string_view text);
std::expected<nlohmann::json, std::string> parse_value(std::span<const std::uint8_t> bytes);

// True when arrays and objects in `text` nest deeper than `limit`; brackets inside strings do not
// count. Cheap enough to run on every request: one pass, no allocation.
bool nests_deeper_than(std::string_view text, std::size_t limit);

std::string nesting_error_text();

}  // namespace orvo::json
