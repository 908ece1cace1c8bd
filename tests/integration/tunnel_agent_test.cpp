// The tunnel agent supervisor against a fake agent under the real Node runtime, and against a
// host program of the tests' own (tests/integration/agent_host_probe.cpp).
#include "agent_process/tunnel_agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/process_probe.h"
#include "support/programs.h"

namespace orvo::agent_process {
namespace {

using namespace std::chrono_literals;
using orvo::testing::TempDir;
namespace fs = std::filesystem;

const std::string kMissingComponent =
    "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）";

bool ended(pid_t pid) {
  const char state = orvo::testing::process_state(pid);
  return state == 'Z' || state == '?';
}

// Live (not zombie) processes whose process group is `group`.
std::vector<pid_t> live_members_of_group(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = orvo::testing::file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto fields = orvo::testing::split(stat.substr(close + 2), ' ');
    if (fields.size() < 3 || fields[0] == "Z") continue;
    if (std::stol(fields[2]) == group) members.push_back(std::stoi(name));
  }
  return members;
}

void chmod_tree(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
}

// A program tree with the fake agent at host-agent/agent.js and, for the tests that spawn from
// this process, the context a program in bin/ would have.
class AgentTree {
 public:
  AgentTree() {
    fs::create_directories(root() / "bin");
    fs::create_directories(root() / "host-agent");
    fs::copy_file(ORVO_FAKE_AGENT_SCRIPT, script());
    chmod_tree(root());
    fs::create_directories(report().parent_path());
  }
  fs::path root() const { return temp_.path() / "tree"; }
  fs::path script() const { return root() / "host-agent" / "agent.js"; }
  fs::path report() const { return temp_.path() / "reports" / "report.json"; }

  // Lets an agent of `user` read the tree and write its report.
  void open_to(uid_t user, gid_t group) const {
    ::chmod(temp_.path().c_str(), 0755);
    ASSERT_EQ(::chown(report().parent_path().c_str(), user, group), 0);
  }

  AgentContext context(const std::string& scenario, std::vector<std::string> extra = {}) const {
    AgentContext context;
    context.environment = platform::current_environment();
    std::erase_if(context.environment, [](const std::string& entry) {
      return entry.starts_with("ORVO_AGENT_PATH=") || entry.starts_with("ORVO_NODE=") ||
             entry.starts_with("ORVO_SIGNAL_URL=");
    });
    context.environment.push_back("FAKE_AGENT_SCENARIO=" + scenario);
    context.environment.push_back("FAKE_AGENT_REPORT=" + report().string());
    for (std::string& entry : extra)
      context.environment.push_back(std::move(entry));
    context.program_path = root() / "bin" / "orvo-gui";
    return context;
  }

  // The report the agent writes, once it is there.
  std::optional<nlohmann::json> wait_for_report() const {
    if (!orvo::testing::wait_until([&] { return fs::exists(report()); }, 20s)) return std::nullopt;
    return nlohmann::json::parse(orvo::testing::file_text(report()));
  }

 private:
  TempDir temp_{"orvo_agent"};
};

// Unique to this run, so that a scan of /proc finds the processes of this test's agent only.
const std::string& session_password() {
  static const std::string password = orvo::testing::unique_text("agent-password-");
  return password;
}

// The entry every process of the agent's tree holds in its environment.
std::string password_entry(const std::string& password = session_password()) {
  return "ACCESS_PASSWORD=" + password;
}

// Any free port, as the options may say; the agent is told the one the server is bound to.
native::ShareOptions session_options() {
  native::ShareOptions options;
  options.password = session_password();
  options.port = 0;
  return options;
}
constexpr std::uint16_t kBoundPort = 8899;

AgentStatus snapshot(const TunnelAgent& agent) {
  auto guard = agent.status()->lock();
  if (!guard) return {};
  return **guard;
}

bool wait_for_status(const TunnelAgent& agent,
                     const std::function<bool(const AgentStatus&)>& done) {
  return orvo::testing::wait_until([&] { return done(snapshot(agent)); }, 20s);
}

TEST(TunnelAgent, GetsTheSessionsEnvironmentAndNoDescriptorOfTheHost) {
  AgentTree tree;
  // A descriptor the host holds without close-on-exec, pointing at a file of its own.
  const fs::path marker = tree.root() / "marker";
  std::ofstream(marker) << "marker";
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto agent = spawn_agent(
      session_options(), kBoundPort,
      tree.context("report", {"ORVO_GUI=0", "NODE_OPTIONS=--require /nonexistent/preload.js",
                              "NODE_PATH=/nonexistent", "DEVICE_CODE=11", "DEVICE_ID=22",
                              "ACCESS_PASSWORD=old", "FAKE_AGENT_KEPT=kept",
                              "ORVO_SIGNAL_URL=wss://signal.example.test/s"}));
  ::close(leaked);
  ASSERT_TRUE(agent.has_value()) << agent.error();
  const auto report = tree.wait_for_report();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["env"], (nlohmann::json{{"ORVO_GUI", "1"},
                                              {"ACCESS_PASSWORD", session_password()},
                                              {"LOCAL_PORT", "8899"},
                                              {"LOCAL_HOST", "127.0.0.1"},
                                              {"RELAY_URL", "wss://signal.example.test/s"},
                                              {"FAKE_AGENT_KEPT", "kept"}}));
  EXPECT_EQ((*report)["argv"], nlohmann::json::array({tree.script().string()}));
  EXPECT_EQ((*report)["cwd"], tree.script().parent_path().string());
  EXPECT_EQ((*report)["pid"], agent->pid());
  EXPECT_EQ((*report)["pgid"], agent->pid());
  // Node opens descriptors of its own (event loop, pipes, eventfds); none of the host's reaches it.
  for (const auto& fd : (*report)["fds"]) {
    const int number = fd[0].get<int>();
    const std::string target = fd[1].get<std::string>();
    SCOPED_TRACE(std::to_string(number) + " " + target);
    if (number == 0) {
      EXPECT_EQ(target, "/dev/null");
    } else if (number <= 2) {
      EXPECT_TRUE(target.starts_with("pipe:"));
    } else {
      EXPECT_FALSE(target.starts_with("/"));
    }
  }
  EXPECT_TRUE(wait_for_status(*agent, [](const AgentStatus& status) {
    return status.online && status.device == "12345678" && status.message == "在线";
  }));
  stop_agent(*agent);
}

// The same check without Node's own descriptors in the way: a runtime that runs the "script" as
// a shell script, which replaces itself by sleep.
TEST(TunnelAgent, HoldsOnlyTheStandardStreams) {
  AgentTree tree;
  std::ofstream(tree.script(), std::ios::trunc) << "exec sleep 300\n";
  const int leaked = ::open(tree.script().c_str(), O_RDONLY);
  auto agent =
      spawn_agent(session_options(), kBoundPort, tree.context("none", {"ORVO_NODE=/bin/sh"}));
  ::close(leaked);
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(orvo::testing::settled_descriptors(agent->pid()), (std::vector<int>{0, 1, 2}));
  stop_agent(*agent);
}

// Lines that are not valid UTF-8 or too long are skipped, reading goes on; only the end of the
// stream tells that the agent ended.
TEST(TunnelAgent, ReadsStatusLinesPastInvalidAndOverlongLines) {
  AgentTree tree;
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("lines"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  ASSERT_TRUE(
      wait_for_status(*agent, [](const AgentStatus& status) { return status.error.has_value(); }));
  const AgentStatus status = snapshot(*agent);
  EXPECT_EQ(status.message, "third");
  EXPECT_EQ(status.error, "隧道 agent 已退出");
  EXPECT_FALSE(status.online);
  EXPECT_EQ(status.device, std::nullopt);
  ASSERT_TRUE(orvo::testing::wait_until([&] { return agent->exit_status().has_value(); }, 10s));
  EXPECT_EQ(agent->exit_status(), 0);
}

TEST(TunnelAgent, StandardErrorGivesAHintPastInvalidLines) {
  AgentTree tree;
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("hints"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_TRUE(wait_for_status(
      *agent, [](const AgentStatus& status) { return status.error == kMissingComponent; }));
  const AgentStatus status = snapshot(*agent);
  EXPECT_EQ(status.message, "正在申请唯一设备码…");
  EXPECT_FALSE(status.online);
  stop_agent(*agent);
}

TEST(TunnelAgent, AnAgentThatEndsIsReportedAsExited) {
  AgentTree tree;
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("exit-after-status"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  ASSERT_TRUE(
      wait_for_status(*agent, [](const AgentStatus& status) { return status.error.has_value(); }));
  const AgentStatus status = snapshot(*agent);
  EXPECT_EQ(status.error, "隧道 agent 已退出");
  EXPECT_EQ(status.message, "last");
  EXPECT_FALSE(status.online);
  EXPECT_EQ(status.device, std::nullopt);
  // The status lives on while the controller holds it, after the agent is stopped.
  const auto held = agent->status();
  stop_agent(*agent);
  EXPECT_EQ(agent->status(), nullptr);
  auto guard = held->lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->error, "隧道 agent 已退出");
}

// The process of the agent's tree other than the agent itself, once there is one.
std::optional<pid_t> wait_for_descendant(const TunnelAgent& agent) {
  std::optional<pid_t> found;
  orvo::testing::wait_until(
      [&] {
        for (const pid_t holder : orvo::testing::processes_with_environment_entry(password_entry()))
          if (holder != agent.pid()) found = holder;
        return found.has_value();
      },
      20s);
  return found;
}

TEST(TunnelAgent, StopLeavesNoProcessOfTheGroup) {
  AgentTree tree;
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("grandchild"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  ASSERT_TRUE(tree.wait_for_report().has_value());
  const pid_t pid = agent->pid();
  const std::optional<pid_t> grandchild = wait_for_descendant(*agent);
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_EQ(live_members_of_group(pid).size(), 2u);
  stop_agent(*agent);
  EXPECT_FALSE(orvo::testing::process_exists(pid));
  EXPECT_TRUE(orvo::testing::wait_until([&] { return live_members_of_group(pid).empty(); }, 10s));
  EXPECT_TRUE(ended(*grandchild));
}

// A descendant that left the agent's group and holds its standard output and error (as a
// daemonising helper would) ends with the agent; the readers are woken and joined, and let go
// of the status.
TEST(TunnelAgent, StopEndsADescendantThatLeftTheGroupAndJoinsTheReaders) {
  AgentTree tree;
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("escaped-grandchild"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  ASSERT_TRUE(tree.wait_for_report().has_value());
  const std::optional<pid_t> grandchild = wait_for_descendant(*agent);
  ASSERT_TRUE(grandchild.has_value());
  const auto held = agent->status();
  stop_agent(*agent);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(ended(*grandchild));
  if (!ended(*grandchild)) ::kill(*grandchild, SIGKILL);
}

// What a Job object gives on Windows: a stop ends every process the agent started, one in a
// process group of its own and one in a session of its own too, whichever binding stands in.
TEST(TunnelAgent, StopEndsEveryProcessTheAgentStarted) {
  for (const platform::TreeBinding binding : platform::kTreeBindings) {
    SCOPED_TRACE(platform::tree_binding_name(binding));
    AgentTree tree;
    AgentContext context = tree.context("tree");
    context.bindings = {binding};
    auto agent = spawn_agent(session_options(), kBoundPort, context);
    ASSERT_TRUE(agent.has_value()) << agent.error();
    EXPECT_EQ(agent->binding(), binding);
    ASSERT_TRUE(tree.wait_for_report().has_value());
    ASSERT_TRUE(orvo::testing::wait_until(
        [&] {
          return orvo::testing::holders_in_other_session_and_group(password_entry(), agent->pid());
        },
        20s));
    stop_agent(*agent);
    // Nothing of the tree is left, and so nothing holds the password, once the stop returns.
    EXPECT_EQ(orvo::testing::processes_with_environment_entry(password_entry()),
              std::vector<pid_t>{});
  }
}

// The user the unprivileged hosts run as.
struct Unprivileged {
  uid_t uid;
  gid_t gid;
};
std::optional<Unprivileged> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;  // only root can start a program as another user
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return Unprivileged{nobody->pw_uid, nobody->pw_gid};
}

// The program line that runs argv as that user.
std::vector<std::string> as_unprivileged(const Unprivileged& user, std::vector<std::string> argv) {
  std::vector<std::string> line{"setpriv", "--reuid=" + std::to_string(user.uid),
                                "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

// The binding an unprivileged host gets first: a user namespace, unless the system refuses
// unprivileged ones.
platform::TreeBinding unprivileged_first_binding(const Unprivileged& user) {
  const auto probe = orvo::testing::run_program(as_unprivileged(
      user, {"unshare", "--user", "--pid", "--fork", "--map-current-user", "true"}));
  return probe.status == 0 ? platform::TreeBinding::user_namespace
                           : platform::TreeBinding::subreaper;
}

// The program line that runs argv where the kernel refuses every new PID and user namespace: in
// a user namespace of its own whose limits for both are 0.
std::vector<std::string> refusing_namespaces(std::vector<std::string> argv) {
  std::vector<std::string> line{"unshare",
                                "--user",
                                "--map-root-user",
                                "sh",
                                "-c",
                                "echo 0 > /proc/sys/user/max_user_namespaces && "
                                "echo 0 > /proc/sys/user/max_pid_namespaces && exec \"$0\" \"$@\""};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}
bool can_refuse_namespaces() {
  return orvo::testing::run_program(refusing_namespaces({"true"})).status == 0;
}

// The program's end however it comes: a host killed outright takes the agent's whole tree with it,
// a descendant in a process group of its own and one in a session of its own too, and nothing is
// left holding the password. Run as root, as an unprivileged user and where the kernel refuses
// namespaces, through each binding.
TEST(TunnelAgent, TheWholeTreeDiesWhenItsHostIsKilled) {
  using platform::TreeBinding;
  const std::optional<Unprivileged> user = unprivileged_user();
  struct Case {
    std::string name;
    std::string bindings;  // HOST_STANDIN_AGENT_BINDING
    std::optional<Unprivileged> as;
    bool refusing = false;  // in a user namespace that may make no namespace
    TreeBinding expected = TreeBinding::pid_namespace;
  };
  std::vector<Case> cases = {
      {"pid namespace", "pid-namespace", std::nullopt, false, TreeBinding::pid_namespace},
      {"user namespace", "user-namespace", std::nullopt, false, TreeBinding::user_namespace},
      {"subreaper", "subreaper", std::nullopt, false, TreeBinding::subreaper},
  };
  if (user) {
    cases.push_back({"unprivileged, the first binding that can be made", "", user, false,
                     unprivileged_first_binding(*user)});
    cases.push_back({"unprivileged subreaper", "subreaper", user, false, TreeBinding::subreaper});
  }
  if (can_refuse_namespaces()) {
    cases.push_back({"namespaces refused, the first binding that can be made", "", std::nullopt,
                     true, TreeBinding::subreaper});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree tree;
    const std::string password = orvo::testing::unique_text("host-password-");
    std::vector<std::string> argv{ORVO_AGENT_HOST_PROBE, "spawn"};
    if (c.as) {
      tree.open_to(c.as->uid, c.as->gid);
      argv = as_unprivileged(*c.as, argv);
    }
    if (c.refusing) argv = refusing_namespaces(argv);
    auto host =
        orvo::testing::ChildProcess::start(argv, {{"ORVO_AGENT_PATH", tree.script().string()},
                                                  {"FAKE_AGENT_SCENARIO", "tree"},
                                                  {"FAKE_AGENT_REPORT", tree.report().string()},
                                                  {"PROBE_PASSWORD", password},
                                                  {"HOST_STANDIN_AGENT_BINDING", c.bindings}});
    ASSERT_NE(host, nullptr);
    const auto line = host->read_line(20s);
    ASSERT_TRUE(line.has_value()) << host->error_text();
    const auto words = orvo::testing::split(*line, ' ');
    ASSERT_EQ(words.size(), 3u) << *line;
    ASSERT_EQ(words[0], "agent") << *line;
    const pid_t agent = std::stoi(words[1]);
    EXPECT_EQ(words[2], platform::tree_binding_name(c.expected));
    const auto report = tree.wait_for_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["pid"], agent);
    if (c.as) {
      // The agent is the user it was started as, also for the files it makes.
      EXPECT_EQ((*report)["uid"], c.as->uid);
      EXPECT_EQ((*report)["gid"], c.as->gid);
      EXPECT_EQ((*report)["made"]["uid"], c.as->uid);
      struct stat made {};
      ASSERT_EQ(::stat((*report)["made"]["path"].get<std::string>().c_str(), &made), 0);
      EXPECT_EQ(made.st_uid, c.as->uid);
      EXPECT_EQ(made.st_gid, c.as->gid);
    }
    ASSERT_TRUE(orvo::testing::wait_until(
        [&] {
          return orvo::testing::holders_in_other_session_and_group(password_entry(password), agent);
        },
        20s));
    host->send_signal(SIGKILL);
    EXPECT_EQ(host->wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(orvo::testing::wait_until(
        [&] {
          return orvo::testing::processes_with_environment_entry(password_entry(password)).empty();
        },
        20s));
    for (const pid_t left :
         orvo::testing::processes_with_environment_entry(password_entry(password))) {
      ADD_FAILURE() << "left behind: " << left << " " << orvo::testing::process_name(left);
      ::kill(left, SIGKILL);
    }
  }
}

// A host that may make none of the bindings it is allowed starts no agent and says why: an
// unprivileged one allowed only a PID namespace without a user namespace, and one where the
// kernel refuses every namespace allowed no subreaper.
TEST(TunnelAgent, NoBindingAtAllGivesTheTieText) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string bindings;
    std::optional<Unprivileged> as;
  };
  std::vector<Case> cases;
  const std::vector<std::string> spawn{ORVO_AGENT_HOST_PROBE, "spawn"};
  if (const std::optional<Unprivileged> user = unprivileged_user())
    cases.push_back({"unprivileged", as_unprivileged(*user, spawn), "pid-namespace", user});
  if (can_refuse_namespaces()) {
    cases.push_back({"namespaces refused", refusing_namespaces(spawn),
                     "pid-namespace,user-namespace", std::nullopt});
  }
  if (cases.empty()) GTEST_SKIP() << "needs root or unprivileged user namespaces";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTree tree;
    if (c.as) tree.open_to(c.as->uid, c.as->gid);
    const std::string password = orvo::testing::unique_text("host-password-");
    auto host =
        orvo::testing::ChildProcess::start(c.argv, {{"ORVO_AGENT_PATH", tree.script().string()},
                                                    {"FAKE_AGENT_SCENARIO", "tree"},
                                                    {"PROBE_PASSWORD", password},
                                                    {"HOST_STANDIN_AGENT_BINDING", c.bindings}});
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->read_line(20s), "error " + std::string(kAgentTieFailed)) << host->error_text();
    EXPECT_EQ(host->wait(10s), 1);
    EXPECT_EQ(orvo::testing::processes_with_environment_entry(password_entry(password)),
              std::vector<pid_t>{});
  }
}

TEST(TunnelAgent, DiesWhenItsHostIsKilled) {
  AgentTree tree;
  auto host = orvo::testing::ChildProcess::start(
      {ORVO_AGENT_HOST_PROBE, "spawn"},
      {{"ORVO_AGENT_PATH", tree.script().string()}, {"FAKE_AGENT_SCENARIO", "idle"}});
  ASSERT_NE(host, nullptr);
  const auto line = host->read_line(20s);
  ASSERT_TRUE(line.has_value()) << host->error_text();
  ASSERT_TRUE(line->starts_with("agent ")) << *line;
  const pid_t agent = std::stoi(line->substr(6));
  EXPECT_FALSE(ended(agent));
  host->send_signal(SIGKILL);
  EXPECT_EQ(host->wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(orvo::testing::wait_until([&] { return ended(agent); }, 10s));
}

TEST(TunnelAgent, RunsLaunchJsBesideAgentJsInTheScriptsFolder) {
  AgentTree tree;
  const fs::path launcher = tree.script().parent_path() / "launch.js";
  std::ofstream(launcher) << "process.stdout.write('ORVO_STATUS ' + JSON.stringify({message: "
                             "'launch.js in ' + process.cwd()}) + '\\n');\n"
                             "setInterval(() => {}, 60000);\n";
  ::chmod(launcher.c_str(), 0644);
  auto agent = spawn_agent(session_options(), kBoundPort, tree.context("idle"));
  ASSERT_TRUE(agent.has_value()) << agent.error();
  const std::string expected = "launch.js in " + tree.script().parent_path().string();
  EXPECT_TRUE(wait_for_status(
      *agent, [&](const AgentStatus& status) { return status.message == expected; }));
  stop_agent(*agent);
}

TEST(TunnelAgent, StartFailuresGiveTheWarningTexts) {
  AgentTree tree;
  struct Case {
    const char* name;
    AgentContext context;
    std::string_view text;
  };
  AgentContext nowhere = tree.context("idle");
  nowhere.program_path = tree.root().parent_path() / "elsewhere" / "bin" / "orvo-gui";
  const Case cases[] = {
      {"missing ORVO_NODE program", tree.context("idle", {"ORVO_NODE=/nonexistent/node"}),
       kAgentLaunchFailed},
      {"empty ORVO_NODE", tree.context("idle", {"ORVO_NODE="}), kAgentLaunchFailed},
      {"ORVO_NODE not a program", tree.context("idle", {"ORVO_NODE=" + tree.script().string()}),
       kAgentLaunchFailed},
      {"no script", nowhere, kAgentNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = spawn_agent(session_options(), kBoundPort, c.context);
    ASSERT_FALSE(agent.has_value());
    EXPECT_EQ(agent.error(), c.text);
  }
}

// The search as a program sees it from its own file: a copy of the probe in a program tree.
class CopiedProgram : public ::testing::Test {
 protected:
  fs::path install(const fs::path& bin) {
    fs::create_directories(bin);
    const fs::path program = bin / "agent_host_probe";
    fs::copy_file(ORVO_AGENT_HOST_PROBE, program);
    ::chmod(program.c_str(), 0755);
    return program;
  }
  static void plant(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "// agent\n";
  }
  std::string locate(const fs::path& program, std::vector<std::pair<std::string, std::string>> env,
                     std::optional<fs::path> stand_in = std::nullopt) {
    std::vector<std::string> argv{program.string(), "locate"};
    if (stand_in) argv.push_back(stand_in->string());
    const auto result = orvo::testing::run_program(argv, env);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  TempDir temp_{"orvo_copied"};
};

TEST_F(CopiedProgram, FindsTheScriptBesideItsFolder) {
  const fs::path root = temp_.path() / "app";
  const fs::path program = install(root / "bin");
  plant(root / "host-agent" / "agent.js");
  chmod_tree(root);
  ::chmod(program.c_str(), 0755);
  const std::string script = (root / "host-agent" / "agent.js").string();
  EXPECT_EQ(locate(program, {{"ORVO_AGENT_PATH", ""}}),
            "script " + script + "\nentry " + script + "\nnode node\n");
  // A folder named by ORVO_AGENT_PATH is ignored.
  EXPECT_EQ(locate(program, {{"ORVO_AGENT_PATH", (root / "host-agent").string()}}),
            "script " + script + "\nentry " + script + "\nnode node\n");
  plant(root / "host-agent" / "launch.js");
  ::chmod((root / "host-agent" / "launch.js").c_str(), 0644);
  EXPECT_EQ(locate(program, {{"ORVO_AGENT_PATH", ""}}),
            "script " + script + "\nentry " + (root / "host-agent" / "launch.js").string() +
                "\nnode node\n");
}

TEST_F(CopiedProgram, IgnoresTheCurrentFolderAndAPlantedScriptInAWritableAncestor) {
  // The folder the user stands in holds a script: not searched.
  const fs::path standing = temp_.path() / "downloads";
  plant(standing / "host-agent" / "agent.js");
  const fs::path program = install(temp_.path() / "app" / "bin");
  chmod_tree(temp_.path());
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(locate(program, {{"ORVO_AGENT_PATH", ""}}, standing), "script none\n");

  // A shared folder above the program's tree, writable by everyone (sticky like /tmp or not).
  for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
    SCOPED_TRACE(mode);
    const fs::path shared = temp_.path() / ("shared" + std::to_string(mode));
    plant(shared / "host-agent" / "agent.js");
    const fs::path planted_program = install(shared / "build" / "bin");
    chmod_tree(shared);
    ::chmod(planted_program.c_str(), 0755);
    ::chmod(shared.c_str(), mode);
    EXPECT_EQ(locate(planted_program, {{"ORVO_AGENT_PATH", ""}}), "script none\n");
  }
}

}  // namespace
}  // namespace orvo::agent_process
