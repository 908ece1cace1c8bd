#include "agent_process/tunnel_agent.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "agent_process/relay.h"
#include "platform/secure_wipe.h"
#include "platform/user_folders.h"

namespace orvo::agent_process {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBufferBytes = 8192;

// A folder or file whose content someone else could replace: group or world writable (the
// sticky bit of a shared folder such as /tmp only protects files from each other, anyone may
// still add one), or owned by another user than root and this one. What cannot be examined is
// not trusted either.
bool others_can_write(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return true;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  return info.st_uid != 0 && info.st_uid != ::geteuid();
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// `relative` below `base` names an existing file, and neither it nor a folder between `base`
// (already checked) and it can be written by others.
bool trusted_file_below(const fs::path& base, const fs::path& relative) {
  const fs::path file = base / relative;
  if (!is_file(file)) return false;
  fs::path folder = base;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    if (others_can_write(folder)) return false;
  }
  return !others_can_write(file);
}

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

void remove_variable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [&](const std::string& entry) { return entry_name(entry) == name; });
}

void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value) {
  remove_variable(environment, name);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  environment.push_back(std::move(entry));
}

// Reads `fd` until its end or until `stop` is signalled, handing each accepted line to
// `on_line`; `keep_going` is asked after every read. Returns true at the end of the stream
// (including the last line without a line feed), false when stopped or told to stop.
template <class OnLine, class KeepGoing>
bool read_lines(int fd, const platform::WakeEvent& stop, OnLine&& on_line, KeepGoing&& keep_going) {
  AgentLineSplitter splitter;
  char buffer[kReadBufferBytes];
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) return false;
    if (watched[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A pipe that cannot be read any more: nothing further will come from the agent.
      break;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line);
    if (!keep_going()) return false;
  }
  splitter.finish(on_line);
  return keep_going();
}

}  // namespace

AgentContext AgentContext::of_this_program() {
  AgentContext context;
  context.environment = platform::current_environment();
  if (auto path = platform::current_executable_path()) context.program_path = std::move(*path);
  if (auto chosen = context.variable("HOST_STANDIN_AGENT_BINDING"))
    context.bindings = agent_bindings(*chosen);
  return context;
}

std::vector<platform::TreeBinding> agent_bindings(std::string_view list) {
  std::vector<platform::TreeBinding> bindings;
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(',', begin);
    if (end == std::string_view::npos) end = list.size();
    if (auto binding = platform::tree_binding_named(list.substr(begin, end - begin)))
      bindings.push_back(*binding);
    begin = end + 1;
  }
  if (bindings.empty())
    bindings.assign(std::begin(platform::kTreeBindings), std::end(platform::kTreeBindings));
  return bindings;
}

std::optional<std::string> AgentContext::variable(std::string_view name) const {
  return platform::environment_value(environment, name);
}

std::optional<fs::path> locate_agent_script(const AgentContext& context) {
  std::error_code error;
  if (auto named = context.variable("ORVO_AGENT_PATH")) {
    const fs::path path(*named);
    if (!named->empty() && is_file(path)) {
      auto absolute = fs::absolute(path, error);
      if (!error) return absolute.lexically_normal();
    }
  }
  if (!context.program_path) return std::nullopt;
  fs::path folder = fs::absolute(*context.program_path, error).lexically_normal().parent_path();
  if (error || folder.empty()) return std::nullopt;
  const fs::path candidates[] = {fs::path("datachannel") / "host-agent" / "agent.js",
                                 fs::path("host-agent") / "agent.js"};
  for (;;) {
    if (!others_can_write(folder)) {
      for (const fs::path& candidate : candidates) {
        if (trusted_file_below(folder, candidate)) return folder / candidate;
      }
    }
    const fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  return std::nullopt;
}

std::string locate_node(const fs::path& script, const AgentContext& context) {
  if (auto node = context.variable("ORVO_NODE")) return *node;
  const fs::path folder = script.parent_path();
  const fs::path parent = folder.parent_path();
  if (folder.has_relative_path() && !parent.empty() && parent != folder) {
    if (trusted_file_below(parent, fs::path("runtime") / "node.exe"))
      return (parent / "runtime" / "node.exe").string();
  }
  return "node";
}

fs::path agent_entry_file(const fs::path& script) {
  if (script.filename() == "agent.js") {
    const fs::path launcher = script.parent_path() / "launch.js";
    if (is_file(launcher) && !others_can_write(launcher)) return launcher;
  }
  return script;
}

std::vector<std::string> agent_environment(std::span<const std::string> base,
                                           const native::ShareOptions& options,
                                           std::uint16_t local_port) {
  const std::optional<std::string> signal_url =
      platform::environment_value(base, "ORVO_SIGNAL_URL");
  std::vector<std::string> environment;
  environment.reserve(base.size() + 6);
  environment.assign(base.begin(), base.end());
  set_variable(environment, "ORVO_GUI", "1");
  for (std::string_view name : {"NODE_OPTIONS", "NODE_PATH", "DEVICE_CODE", "DEVICE_ID"})
    remove_variable(environment, name);
  set_variable(environment, "ACCESS_PASSWORD", options.password);
  set_variable(environment, "LOCAL_PORT", std::to_string(local_port));
  set_variable(environment, "LOCAL_HOST", "127.0.0.1");
  set_variable(environment, "RELAY_URL", signal_url ? *signal_url : default_signal_url());
  return environment;
}

std::string_view start_failure_text(platform::TiedStartFailure::Kind kind) {
  switch (kind) {
    case platform::TiedStartFailure::Kind::keeper_thread:
      return kAgentContainerFailed;
    case platform::TiedStartFailure::Kind::tie:
      return kAgentTieFailed;
    case platform::TiedStartFailure::Kind::launch:
      break;
  }
  return kAgentLaunchFailed;
}

TunnelAgent::TunnelAgent(platform::TiedProcess process, std::shared_ptr<SharedAgentStatus> status,
                         std::shared_ptr<platform::WakeEvent> stop_event)
    : process_(std::move(process)),
      status_(std::move(status)),
      stop_event_(std::move(stop_event)) {}

TunnelAgent& TunnelAgent::operator=(TunnelAgent&& other) noexcept {
  if (this != &other) {
    stop();
    process_ = std::move(other.process_);
    status_ = std::move(other.status_);
    stop_event_ = std::move(other.stop_event_);
    stdout_reader_ = std::move(other.stdout_reader_);
    stderr_reader_ = std::move(other.stderr_reader_);
  }
  return *this;
}

TunnelAgent::~TunnelAgent() {
  stop();
}

void TunnelAgent::stop() noexcept {
  process_.kill_and_wait();
  // Nothing of the agent's tree holds the pipes any more, but the readers are not left to
  // notice by themselves.
  if (stop_event_) stop_event_->signal();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  stop_event_.reset();
  status_.reset();
}

void stop_agent(TunnelAgent& agent) noexcept {
  agent.stop();
}

std::expected<TunnelAgent, std::string> spawn_agent(const native::ShareOptions& options,
                                                    std::uint16_t local_port,
                                                    const AgentContext& context) {
  try {
    const std::optional<fs::path> script = locate_agent_script(context);
    if (!script) return std::unexpected(std::string(kAgentNotFound));
    auto status = std::make_shared<SharedAgentStatus>();
    platform::TiedProcessSpec spec;
    spec.program = locate_node(*script, context);
    spec.arguments.push_back(agent_entry_file(*script).string());
    spec.working_directory = script->parent_path();
    spec.environment = agent_environment(context.environment, options, local_port);
    spec.bindings = context.bindings;
    auto process = platform::TiedProcess::start(spec);
    // The environment carries the access password.
    for (std::string& entry : spec.environment)
      platform::secure_wipe(entry);
    if (!process) return std::unexpected(std::string(start_failure_text(process.error().kind)));

    auto stop_event = std::make_shared<platform::WakeEvent>();
    platform::OwnedFd out = process->take_stdout();
    platform::OwnedFd err = process->take_stderr();
    TunnelAgent agent(std::move(*process), status, stop_event);
    if (!stop_event->valid()) return std::unexpected(std::string(kAgentReaderFailed));
    try {
      agent.stdout_reader_ = std::thread(read_agent_stdout, status, std::move(out), stop_event);
      agent.stderr_reader_ = std::thread(read_agent_stderr, status, std::move(err), stop_event);
    } catch (const std::system_error&) {
      // `agent` goes here: the child is killed and a started reader joined.
      return std::unexpected(std::string(kAgentReaderFailed));
    }
    return agent;
  } catch (const std::exception&) {
    return std::unexpected(std::string(kAgentLaunchFailed));
  }
}

void read_agent_stdout(std::shared_ptr<SharedAgentStatus> status, platform::OwnedFd pipe,
                       std::shared_ptr<platform::WakeEvent> stop) noexcept {
  try {
    bool poisoned = false;
    auto on_line = [&](std::string_view line) {
      if (poisoned) return;
      std::optional<StatusUpdate> update = parse_status_line(line);
      if (!update) return;
      auto guard = status->lock();
      if (!guard) {
        poisoned = true;
        return;
      }
      apply_status_update(**guard, std::move(*update));
    };
    if (!read_lines(pipe.get(), *stop, on_line, [&] { return !poisoned; })) return;
    if (auto guard = status->lock()) mark_agent_ended(**guard);
  } catch (...) {
    // A reader ends quietly; the status keeps what it had.
  }
}

void read_agent_stderr(std::shared_ptr<SharedAgentStatus> status, platform::OwnedFd pipe,
                       std::shared_ptr<platform::WakeEvent> stop) noexcept {
  try {
    auto on_line = [&](std::string_view line) {
      const std::optional<std::string_view> hint = stderr_hint(line);
      if (!hint) return;
      std::string text(*hint);
      if (auto guard = status->lock()) (*guard)->error = std::move(text);
    };
    read_lines(pipe.get(), *stop, on_line, [] { return true; });
  } catch (...) {
    // A reader ends quietly; the status keeps what it had.
  }
}

}  // namespace orvo::agent_process
