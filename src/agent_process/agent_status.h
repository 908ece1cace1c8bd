// What the tunnel agent reports about itself, and the rules that turn its output into that
// report: status lines on standard output, known failures on standard error. Everything here is
// plain functions over lines, so the reader threads stay thin and the rules can be tested (and
// fuzzed) without a process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/poison_mutex.h"

namespace orvo::agent_process {

inline constexpr std::size_t kAgentTextLimit = 240;
inline constexpr std::size_t kMaxDeviceCodeDigits = 8;
inline constexpr std::string_view kStatusPrefix = "ORVO_STATUS ";
inline constexpr std::string_view kRequestingDeviceCode = "正在申请唯一设备码…";
inline constexpr std::string_view kAgentExited = "隧道 agent 已退出";

struct AgentStatus {
  // The agent's last status line said "online" true.
  bool online = false;
  // 1 to 8 ASCII digits, only while online.
  std::optional<std::string> device;
  // At most 240 characters.
  std::string message{kRequestingDeviceCode};
  // The agent's error text, a hint from its standard error, or "隧道 agent 已退出".
  std::optional<std::string> error;
};

// Shared by the share controller and the agent's two reader threads; each takes it only to
// replace or copy fields.
using SharedAgentStatus = platform::PoisonMutex<AgentStatus>;

// What one status line says, read before the status is locked so that the update itself cannot
// fail half-way.
struct StatusUpdate {
  bool online = false;
  std::optional<std::string> device;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// The update a standard-output line carries: none for a line without the "ORVO_STATUS " prefix
// or whose rest is not JSON. `line` is one line without its line end, valid UTF-8.
std::optional<StatusUpdate> parse_status_line(std::string_view line);

// Puts an update into the status: online and device always, message and error when given, and a
// missing error clears the old one only when online. Moves strings only, so it never throws.
void apply_status_update(AgentStatus& status, StatusUpdate&& update) noexcept;

// The status once the agent's standard output has ended: offline, no device code, and
// "隧道 agent 已退出" unless an error stands already; the message stays.
void mark_agent_ended(AgentStatus& status) noexcept;

// The hint a standard-error line gives, the first rule of the table that matches; none when no
// rule does.
std::optional<std::string_view> stderr_hint(std::string_view line);

// Splits the agent's output into lines the way both readers need: at "\n", a "\r" before it
// removed with it, a last line without "\n" counted at the end. A line that is not valid UTF-8 is
// skipped, and so is a line longer than kMaxLineBytes, up to its line feed: a cut-off start is
// never taken for a whole line. Neither ends the reading; only the end of the stream does.
class AgentLineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;

  // Calls `on_line(std::string_view)` for each complete line in `bytes`.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!discarding_) {
        // Room for one "\r" beyond the limit, removed with the line feed.
        if (pending_.size() + piece.size() > kMaxLineBytes + 1) {
          pending_.clear();
          discarding_ = true;
        } else {
          pending_.append(piece);
        }
      }
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      if (!discarding_) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        if (accept(pending_)) on_line(std::string_view(pending_));
      }
      pending_.clear();
      discarding_ = false;
    }
  }

  // At the end of the stream: the last line when it had no line feed.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!discarding_ && !pending_.empty() && accept(pending_)) on_line(std::string_view(pending_));
    pending_.clear();
    discarding_ = false;
  }

 private:
  static bool accept(std::string_view line);

  std::string pending_;
  bool discarding_ = false;
};

}  // namespace orvo::agent_process
