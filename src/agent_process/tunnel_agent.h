// The tunnel agent supervisor: finds the agent script and a Node.js runtime, starts the agent as
// a child that dies with this program, reads its status lines and failure hints on two threads
// into a shared AgentStatus, and ends it on teardown. The agent is never restarted here: after
// it ends, the next start of sharing starts a new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_process/agent_status.h"
#include "native/share_options.h"
#include "platform/process.h"
#include "platform/wake_event.h"

namespace orvo::agent_process {

inline constexpr std::string_view kAgentNotFound = "未找到隧道 agent，请设置 ORVO_AGENT_PATH";
inline constexpr std::string_view kAgentLaunchFailed =
    "无法启动隧道 agent：请重新安装含 Node 运行时的完整 Windows 安装包；开发环境可设置 ORVO_NODE";
inline constexpr std::string_view kAgentContainerFailed = "无法创建 agent 进程生命周期容器";
inline constexpr std::string_view kAgentTieFailed =
    "无法绑定 agent 生命周期；已停止子进程以防密码状态失同步";
// Without its readers nobody would take the agent's output, and its status would never change.
inline constexpr std::string_view kAgentReaderFailed = "无法读取隧道 agent 输出；已停止子进程";

// What the search and the start read of this program: its environment, where its file is, and
// how the agent's descendants are bound to it.
struct AgentContext {
  // "NAME=value" entries; the agent's environment is made from them.
  std::vector<std::string> environment;
  // The running program's file; none when it cannot be read.
  std::optional<std::filesystem::path> program_path;
  // The bindings the start tries, in order (see platform::TreeBinding).
  std::vector<platform::TreeBinding> bindings{std::begin(platform::kTreeBindings),
                                              std::end(platform::kTreeBindings)};

  // This program's; HOST_STANDIN_AGENT_BINDING (binding names separated by commas, see
  // agent_bindings) narrows the bindings, so that each stand-in for the Job object can be tried.
  static AgentContext of_this_program();
  // The value of a variable that is set (an empty value counts as set); none when unset.
  std::optional<std::string> variable(std::string_view name) const;
};

// The script named by ORVO_AGENT_PATH when that is an existing file, else the first
// "datachannel/host-agent/agent.js" or "host-agent/agent.js" below the program's folder or one
// of its ancestors. The current folder is not searched: a folder the user happens to stand in
// must not supply code that runs with the access password in its environment. For the same
// reason a folder on the way that others can write (group or world write bit, a sticky shared
// folder like /tmp too, or owned by another user than root and this one) is passed over, and so
// is a candidate whose folders or file others can write.
std::optional<std::filesystem::path> locate_agent_script(const AgentContext& context);

// The runtime to run the script with: ORVO_NODE's value when set (unchecked), else
// "runtime/node.exe" below the parent of the script's folder when that is a file others cannot
// write, else the bare name "node" (looked up on PATH).
std::string locate_node(const std::filesystem::path& script, const AgentContext& context);

// The file the runtime is given: "launch.js" beside a script named "agent.js" when it exists,
// else the script itself.
std::filesystem::path agent_entry_file(const std::filesystem::path& script);

// The bindings named in `list` ("pid-namespace", "user-namespace", "subreaper", separated by
// commas) in its order; all of them in their usual order when it names none.
std::vector<platform::TreeBinding> agent_bindings(std::string_view list);

// The agent's environment: the program's own with ORVO_GUI set to "1"; NODE_OPTIONS, NODE_PATH,
// DEVICE_CODE and DEVICE_ID removed; ACCESS_PASSWORD (the options' password), LOCAL_PORT
// (`local_port`, the port the server is bound to, which differs from the options' port when that
// is 0), LOCAL_HOST ("127.0.0.1") and RELAY_URL (ORVO_SIGNAL_URL unchanged when set, else the
// default relay) set, in this order. Setting a variable replaces every entry of that name and
// appends it.
std::vector<std::string> agent_environment(std::span<const std::string> base,
                                           const native::ShareOptions& options,
                                           std::uint16_t local_port);

// A running agent: the tied child, its status, and the two reader threads. Ending it (stop_agent
// or destruction) kills the agent and every process it started, in any process group or
// session, waits until none is left and joins both readers.
class TunnelAgent {
 public:
  TunnelAgent(TunnelAgent&&) noexcept = default;
  TunnelAgent& operator=(TunnelAgent&& other) noexcept;
  TunnelAgent(const TunnelAgent&) = delete;
  TunnelAgent& operator=(const TunnelAgent&) = delete;
  ~TunnelAgent();

  // The status the share controller copies; it outlives the agent as long as someone holds it.
  const std::shared_ptr<SharedAgentStatus>& status() const { return status_; }
  pid_t pid() const { return process_.pid(); }
  platform::TreeBinding binding() const { return process_.binding(); }
  // The agent's exit status once it has ended by itself or been stopped; never waits.
  std::optional<int> exit_status() const { return process_.exit_status(); }

  // Ends the agent, see stop_agent. Nothing to do the second time.
  void stop() noexcept;

 private:
  friend std::expected<TunnelAgent, std::string> spawn_agent(const native::ShareOptions&,
                                                             std::uint16_t, const AgentContext&);
  TunnelAgent(platform::TiedProcess process, std::shared_ptr<SharedAgentStatus> status,
              std::shared_ptr<platform::WakeEvent> stop_event);

  platform::TiedProcess process_;
  std::shared_ptr<SharedAgentStatus> status_;
  std::shared_ptr<platform::WakeEvent> stop_event_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// The warning text for a start that failed, by what failed.
std::string_view start_failure_text(platform::TiedStartFailure::Kind kind);

// Starts the agent for a session whose server is bound to `local_port`: the search, the
// runtime, the entry file, the working folder (the script's), the environment; then the two
// readers. The error is the controller's warning text; the session runs without the agent.
std::expected<TunnelAgent, std::string> spawn_agent(const native::ShareOptions& options,
                                                    std::uint16_t local_port,
                                                    const AgentContext& context);

// The reader threads' bodies. Each reads the pipe in 8192-byte reads until its end, or until
// `stop` is signalled; a stop does not change the status. Neither throws.
void read_agent_stdout(std::shared_ptr<SharedAgentStatus> status, platform::OwnedFd pipe,
                       std::shared_ptr<platform::WakeEvent> stop) noexcept;
void read_agent_stderr(std::shared_ptr<SharedAgentStatus> status, platform::OwnedFd pipe,
                       std::shared_ptr<platform::WakeEvent> stop) noexcept;

// Kills the agent and everything it started, waits until none of it is left, wakes and joins
// both readers.
void stop_agent(TunnelAgent& agent) noexcept;

}  // namespace orvo::agent_process
