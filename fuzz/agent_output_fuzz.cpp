// The tunnel agent's output as its readers take it: the stream cut into reads of a size the
// input chooses, split into lines, and every line read as a status line and as a standard-error
// line. The lines must be those a plain reference split gives, however the stream is cut, and
// the status must keep its rules whatever the lines say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process/agent_status.h"
#include "support/fuzz_check.h"
#include "text/utf8.h"

using namespace orvo;
using agent_process::AgentLineSplitter;

namespace {

// The lines the readers must see: "\n" ends a line, a "\r" before it goes with it, the rest at
// the end counts; lines over the limit or not valid UTF-8 are left out.
std::vector<std::string> reference_lines(std::string_view stream) {
  constexpr std::size_t limit = AgentLineSplitter::kMaxLineBytes;
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    const bool terminated = end != std::string_view::npos;
    stream = terminated ? stream.substr(end + 1) : std::string_view();
    if (line.size() > limit + 1) continue;
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > limit || !text::is_valid_utf8(line)) continue;
    if (!terminated && line.empty()) continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> split_in_reads(std::string_view stream, std::size_t read_size) {
  std::vector<std::string> lines;
  AgentLineSplitter splitter;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < stream.size(); at += read_size)
    splitter.feed(stream.substr(at, read_size), collect);
  splitter.finish(collect);
  return lines;
}

bool is_device_code(const std::string& text) {
  if (text.empty() || text.size() > agent_process::kMaxDeviceCodeDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t length = text::utf8_sequence_length(text);
    if (length == 0) return static_cast<std::size_t>(-1);
    text.remove_prefix(length);
    ++count;
  }
  return count;
}

void check_status(const agent_process::AgentStatus& status) {
  if (status.device) {
    fuzz::check(status.online, "a device code while offline");
    fuzz::check(is_device_code(*status.device), "a device code that is not 1 to 8 digits",
                *status.device);
  }
  fuzz::check(characters(status.message) <= agent_process::kAgentTextLimit,
              "a message over the limit or not UTF-8", status.message);
  if (status.error) {
    fuzz::check(characters(*status.error) <= agent_process::kAgentTextLimit,
                "an error over the limit or not UTF-8", *status.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the reads; the rest is the agent's output.
  const std::size_t read_size = 1 + data[0] % 97;
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);

  const std::vector<std::string> expected = reference_lines(stream);
  const std::vector<std::string> lines = split_in_reads(stream, read_size);
  fuzz::check(lines == expected, "the lines differ from the reference split");
  fuzz::check(split_in_reads(stream, stream.size() + 1) == expected,
              "one read gives other lines than many");

  agent_process::AgentStatus status;
  for (const std::string& line : lines) {
    fuzz::check(line.find('\n') == std::string::npos, "a line with a line feed in it", line);
    const auto update = agent_process::parse_status_line(line);
    if (update) {
      fuzz::check(line.starts_with(agent_process::kStatusPrefix), "a status line without prefix",
                  line);
      const bool had_error = status.error.has_value();
      auto copy = *update;
      agent_process::apply_status_update(status, std::move(copy));
      fuzz::check(status.online == update->online, "online not taken from the line");
      if (!update->online && !update->error)
        fuzz::check(status.error.has_value() == had_error, "an offline line changed the error");
      if (update->online && !update->error)
        fuzz::check(!status.error.has_value(), "an online line kept the error");
    }
    check_status(status);
    if (const auto hint = agent_process::stderr_hint(line)) {
      status.error = std::string(*hint);
      check_status(status);
    }
  }
  agent_process::mark_agent_ended(status);
  fuzz::check(!status.online && !status.device && status.error.has_value(),
              "the end of the stream did not mark the agent offline");
  check_status(status);
  return 0;
}
