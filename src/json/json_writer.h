// The one writer of all JSON the host sends or stores. It walks nlohmann values and writes them
// compactly, keys in the order the value holds them (byte order for nlohmann::json maps,
// insertion order for ordered_json records). Floats take the shortest decimal form that reads
// back to the same number and always show a fraction or an exponent: 0.0, -0.0, 12.5, 0.00001,
// 1e-7, 1e16. Non-finite floats are written as null. Invalid UTF-8 in strings becomes U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvo::json {

std::string write(const nlohmann::json& value);
std::string write(const nlohmann::ordered_json& value);

// Stored files (settings.json, plan.json): the same values and number and string forms, laid
// out as nlohmann's dump(2) lays them out: two-space indentation, one member or element per
// line, ": " after each key, empty objects and arrays as {} and [], no line feed at the end.
std::string write_indented(const nlohmann::json& value);
std::string write_indented(const nlohmann::ordered_json& value);

// The written text as bytes, for replies and requests that travel as byte buffers.
std::vector<std::uint8_t> write_bytes(const nlohmann::json& value);

void append(std::string& out, const nlohmann::json& value);
void append(std::string& out, const nlohmann::ordered_json& value);

// The number form alone: "1.0", "1e-7", "null" for NaN and infinities.
std::string format_double(double value);
void append_double(std::string& out, double value);

// A JSON string literal with its quotes.
void append_string(std::string& out, std::string_view text);

}  // namespace orvo::json
