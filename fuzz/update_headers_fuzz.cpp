// The update server's response header as the HTTP client hands it over, line by line, and the
// installer download's Content-Length rule on what it gives. The input's last bytes pick the
// manifest's size; the rest is the header, cut into lines after each line feed (the status code
// of each response is read from its status line, as the client does).
// Checked against a model written here: the fields are those of the last response, trimmed of
// white space, folded lines joined with one space, the header ends at the blank line of a final
// response; and the size is accepted exactly when no Content-Length came, or one made of an
// optional "+" and digits whose value is the manifest's size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "support/fuzz_check.h"
#include "updater/installer_download.h"
#include "updater/update_fetch.h"

using namespace orvo;
using namespace orvo::updater;

namespace {

bool is_ows(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(std::string_view text) {
  const auto first = std::ranges::find_if_not(text, is_ows);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_ows).base();
  return first < last ? std::string(first, last) : std::string();
}

bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// The status code a client reads from "HTTP/<version> <code> ...": 0 when there is none.
long status_code_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

struct Model {
  std::vector<HeaderField> fields;
  long status = 0;
  bool done = false;

  void take(std::string_view line, long code) {
    if (line.substr(0, 5) == "HTTP/") {
      fields.clear();
      return;
    }
    const std::string value = trimmed(line);
    if (value.empty()) {
      if (code >= 200) {
        status = code;
        done = true;
      }
      return;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().value += " " + value;
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    fields.push_back({trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
  }
};

std::optional<std::string> expected_length_refusal(const std::vector<std::string_view>& values,
                                                   std::uint64_t manifest_bytes) {
  if (values.empty()) return std::nullopt;
  const std::string invalid = "服务器安装包大小无效";
  if (values.size() != 1) return invalid;
  std::string_view digits = values[0];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return invalid;
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const std::string_view value =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (value.size() > max.size() || (value.size() == max.size() && value > max)) return invalid;
  if (std::string(value.empty() ? "0" : value) != std::to_string(manifest_bytes))
    return "服务器安装包大小与清单不一致";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static constexpr std::uint64_t kSizes[] = {
      0, 1, 5, 1234, 2'147'483'648ULL, std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t manifest_bytes = kSizes[input.ConsumeIntegralInRange<std::size_t>(0, 5)];
  const std::string header = input.ConsumeRemainingBytesAsString();

  ResponseHeaders headers;
  Model model;
  long code = 0;
  for (std::size_t start = 0; start < header.size() && !model.done;) {
    const std::size_t end = std::min(header.find('\n', start), header.size() - 1) + 1;
    const std::string_view line = std::string_view(header).substr(start, end - start);
    if (line.starts_with("HTTP/")) code = status_code_of(line);
    headers.take_line(line, code);
    model.take(line, code);
    start = end;
  }

  fuzz::check(headers.done() == model.done, "the end of the header differs from the model");
  fuzz::check(headers.status() == model.status, "the status differs from the model");
  const auto fields = headers.fields();
  fuzz::check(fields.size() == model.fields.size(), "the field count differs from the model");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fuzz::check(fields[i].name == model.fields[i].name, "a field name differs", fields[i].name);
    fuzz::check(fields[i].value == model.fields[i].value, "a field value differs", fields[i].value);
  }

  const auto lengths = headers.values("Content-Length");
  std::size_t named = 0;
  for (const HeaderField& field : model.fields)
    named += same_name(field.name, "content-length") ? 1 : 0;
  fuzz::check(lengths.size() == named, "the Content-Length fields are not all found");
  const auto checked = check_content_length(lengths, manifest_bytes);
  const auto refusal = expected_length_refusal(lengths, manifest_bytes);
  fuzz::check(checked.has_value() == !refusal.has_value(), "the Content-Length rule differs");
  if (refusal) fuzz::check(checked.error() == *refusal, "another Content-Length refusal");
  return 0;
}
