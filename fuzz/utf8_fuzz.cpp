// The UTF-8 checks against the table-driven reference, and the JSON string writer's replacement
// of invalid bytes, which nlohmann must read back as the reference predicts.
#include <string>

#include "json/json_writer.h"
#include "json/value_reader.h"
#include "support/fuzz_check.h"
#include "support/reference_utf8.h"
#include "text/utf8.h"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::string_view rest = input.substr(i);
    fuzz::check(text::utf8_sequence_length(rest) == fuzz::reference_sequence_length(rest),
                "utf8_sequence_length differs from the reference");
  }
  fuzz::check(text::utf8_sequence_length({}) == 0, "empty input has a sequence");
  const bool valid = fuzz::reference_is_valid(input);
  fuzz::check(text::is_valid_utf8(input) == valid, "is_valid_utf8 differs from the reference");

  std::string literal;
  json::append_string(literal, input);
  fuzz::check(text::is_valid_utf8(literal), "the string writer wrote invalid UTF-8");
  const auto read = json::parse_value(literal);
  if (!read || !read->is_string()) fuzz::fail("nlohmann refused a written string", literal);
  const std::string expected = fuzz::reference_replace_invalid(input);
  fuzz::check(read->get<std::string>() == expected, "written string reads back changed", literal);
  return 0;
}
