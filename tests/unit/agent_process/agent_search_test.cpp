// The agent search, the runtime, the entry file and the agent's environment, over folder trees
// built by each test (with their modes set explicitly, whatever the umask).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_process/relay.h"
#include "agent_process/tunnel_agent.h"
#include "support/programs.h"

namespace orvo::agent_process {
namespace {

namespace fs = std::filesystem;
using orvo::testing::TempDir;

// Creates the folders of `file` that are missing with mode 0755, and the file with `mode`.
void plant(const fs::path& root, const fs::path& relative, mode_t mode = 0644) {
  fs::path folder = root;
  for (const fs::path& part : relative.parent_path()) {
    folder /= part;
    if (!fs::exists(folder)) {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0755);
    }
  }
  const fs::path file = root / relative;
  std::ofstream(file) << "// agent\n";
  ::chmod(file.c_str(), mode);
}

void make_folder(const fs::path& folder, mode_t mode = 0755) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), mode);
}

AgentContext context_of(std::optional<fs::path> program,
                        std::vector<std::string> environment = {}) {
  return AgentContext{std::move(environment), std::move(program)};
}

class AgentSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path() / "A";
    make_folder(root_);
    make_folder(root_ / "bin");
    program_ = root_ / "bin" / "orvo-gui";
    plant(root_, "bin/orvo-gui", 0755);
  }

  TempDir temp_{"orvo_agent_search"};
  fs::path root_;
  fs::path program_;
};

TEST_F(AgentSearch, FindsTheScriptBelowAnAncestorOfTheProgramsFolder) {
  plant(root_, "host-agent/agent.js");
  const auto script = locate_agent_script(context_of(program_));
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(*script, root_ / "host-agent" / "agent.js");
  // The runtime is looked for below the parent of the script's folder, else found on PATH.
  EXPECT_EQ(locate_node(*script, context_of(program_)), "node");
  plant(root_, "runtime/node.exe", 0755);
  EXPECT_EQ(locate_node(*script, context_of(program_)), (root_ / "runtime" / "node.exe").string());
}

TEST_F(AgentSearch, TakesTheFirstCandidateOfTheClosestFolder) {
  plant(root_, "host-agent/agent.js");
  plant(root_, "datachannel/host-agent/agent.js");
  EXPECT_EQ(locate_agent_script(context_of(program_)),
            root_ / "datachannel" / "host-agent" / "agent.js");
  plant(root_, "bin/host-agent/agent.js");
  EXPECT_EQ(locate_agent_script(context_of(program_)), root_ / "bin" / "host-agent" / "agent.js");
}

TEST_F(AgentSearch, WithoutAScriptOrAProgramPathThereIsNone) {
  EXPECT_EQ(locate_agent_script(context_of(program_)), std::nullopt);
  plant(root_, "host-agent/agent.js");
  EXPECT_EQ(locate_agent_script(context_of(std::nullopt)), std::nullopt);
}

TEST_F(AgentSearch, AgentPathNamingAFileWinsAndAFolderOrMissingFileIsIgnored) {
  plant(root_, "host-agent/agent.js");
  plant(temp_.path(), "elsewhere/my-agent.js");
  const fs::path named = temp_.path() / "elsewhere" / "my-agent.js";
  const fs::path found = root_ / "host-agent" / "agent.js";
  struct Case {
    std::string value;
    fs::path expected;
  };
  const Case cases[] = {
      {named.string(), named},
      {(temp_.path() / "elsewhere").string(), found},
      {(root_ / "host-agent").string(), found},
      {(temp_.path() / "missing.js").string(), found},
      {"", found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(locate_agent_script(context_of(program_, {"ORVO_AGENT_PATH=" + c.value})),
              c.expected);
  }
}

// A folder others can write may hold a planted script: it is passed over, the search goes on
// above it.
TEST_F(AgentSearch, PassesOverFoldersOthersCanWrite) {
  for (const mode_t mode : {mode_t{0777}, mode_t{01777}, mode_t{0775}, mode_t{0757}}) {
    SCOPED_TRACE(mode);
    TempDir temp("orvo_agent_planted");
    const fs::path shared = temp.path() / "shared";
    make_folder(shared, 0755);
    plant(shared, "host-agent/agent.js");
    ::chmod(shared.c_str(), mode);
    make_folder(shared / "inner" / "bin");
    const fs::path program = shared / "inner" / "bin" / "orvo-gui";
    EXPECT_EQ(locate_agent_script(context_of(program)), std::nullopt);
    // A trusted ancestor above the shared folder is still searched.
    plant(temp.path(), "host-agent/agent.js");
    EXPECT_EQ(locate_agent_script(context_of(program)), temp.path() / "host-agent" / "agent.js");
  }
}

TEST_F(AgentSearch, PassesOverACandidateWhoseFolderOrFileOthersCanWrite) {
  plant(root_, "host-agent/agent.js");
  plant(root_, "bin/host-agent/agent.js", 0666);
  plant(root_, "bin/datachannel/host-agent/agent.js");
  ::chmod((root_ / "bin" / "datachannel").c_str(), 0777);
  EXPECT_EQ(locate_agent_script(context_of(program_)), root_ / "host-agent" / "agent.js");
  // The runtime likewise: a writable one is not taken.
  plant(root_, "runtime/node.exe", 0777);
  EXPECT_EQ(locate_node(root_ / "host-agent" / "agent.js", context_of(program_)), "node");
}

TEST_F(AgentSearch, OrvoNodeIsTakenUnchecked) {
  plant(root_, "runtime/node.exe", 0755);
  const fs::path script = root_ / "host-agent" / "agent.js";
  for (const std::string value : {"/opt/node/bin/node", "", "relative/node", "node"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(locate_node(script, context_of(program_, {"ORVO_NODE=" + value})), value);
  }
}

TEST_F(AgentSearch, LaunchJsBesideAgentJsIsRun) {
  plant(root_, "host-agent/agent.js");
  plant(root_, "host-agent/other.js");
  const fs::path folder = root_ / "host-agent";
  EXPECT_EQ(agent_entry_file(folder / "agent.js"), folder / "agent.js");
  plant(root_, "host-agent/launch.js");
  EXPECT_EQ(agent_entry_file(folder / "agent.js"), folder / "launch.js");
  EXPECT_EQ(agent_entry_file(folder / "launch.js"), folder / "launch.js");
  EXPECT_EQ(agent_entry_file(folder / "other.js"), folder / "other.js");
  ::chmod((folder / "launch.js").c_str(), 0666);
  EXPECT_EQ(agent_entry_file(folder / "agent.js"), folder / "agent.js");
}

std::optional<std::string> value_of(const std::vector<std::string>& environment,
                                    const std::string& name) {
  std::optional<std::string> value;
  int count = 0;
  for (const std::string& entry : environment) {
    if (entry.starts_with(name + "=")) {
      value = entry.substr(name.size() + 1);
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name;
  return value;
}

TEST(AgentEnvironment, IsTheProgramsOwnWithTheAgentsVariables) {
  native::ShareOptions options;
  options.password = "secret-password";
  // The options may ask for any free port; the agent is told the one the server is bound to.
  options.port = 0;
  const std::vector<std::string> base{
      "PATH=/usr/bin:/bin",   "ORVO_GUI=0",         "NODE_OPTIONS=--require=/tmp/evil.js",
      "NODE_PATH=/tmp",       "DEVICE_CODE=1234",   "DEVICE_ID=abc",
      "ACCESS_PASSWORD=old",  "LOCAL_HOST=0.0.0.0", "KEPT=a=b",
      "ACCESS_PASSWORD=older"};
  const auto environment = agent_environment(base, options, 9123);
  EXPECT_EQ(value_of(environment, "PATH"), "/usr/bin:/bin");
  EXPECT_EQ(value_of(environment, "KEPT"), "a=b");
  EXPECT_EQ(value_of(environment, "ORVO_GUI"), "1");
  for (const char* removed : {"NODE_OPTIONS", "NODE_PATH", "DEVICE_CODE", "DEVICE_ID"})
    EXPECT_EQ(value_of(environment, removed), std::nullopt) << removed;
  EXPECT_EQ(value_of(environment, "ACCESS_PASSWORD"), "secret-password");
  EXPECT_EQ(value_of(environment, "LOCAL_PORT"), "9123");
  EXPECT_EQ(value_of(environment, "LOCAL_HOST"), "127.0.0.1");
  EXPECT_EQ(value_of(environment, "RELAY_URL"), "wss://relay.orvo.invalid/p2p/signal");
  // The set variables come last, in their order.
  ASSERT_GE(environment.size(), 5u);
  const std::vector<std::string> tail(environment.end() - 5, environment.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ORVO_GUI=1", "ACCESS_PASSWORD=secret-password",
                                            "LOCAL_PORT=9123", "LOCAL_HOST=127.0.0.1",
                                            "RELAY_URL=wss://relay.orvo.invalid/p2p/signal"}));
}

TEST(AgentEnvironment, SignalUrlIsGivenUnchanged) {
  native::ShareOptions options;
  options.password = "secret-password";
  for (const std::string value : {"wss://example.test/signal/", ""}) {
    const auto environment = agent_environment({{"ORVO_SIGNAL_URL=" + value}}, options, 8787);
    EXPECT_EQ(value_of(environment, "RELAY_URL"), value);
    EXPECT_EQ(value_of(environment, "ORVO_SIGNAL_URL"), value);
  }
}

TEST(AgentBindings, NamedInTheirOrderElseAll) {
  using platform::TreeBinding;
  const std::vector<TreeBinding> all{TreeBinding::pid_namespace, TreeBinding::user_namespace,
                                     TreeBinding::subreaper};
  const struct {
    const char* list;
    std::vector<TreeBinding> bindings;
  } cases[] = {
      {"subreaper", {TreeBinding::subreaper}},
      {"user-namespace,subreaper", {TreeBinding::user_namespace, TreeBinding::subreaper}},
      {"subreaper,,pid-namespace", {TreeBinding::subreaper, TreeBinding::pid_namespace}},
      {"job-object,subreaper", {TreeBinding::subreaper}},
      {"", all},
      {"job-object", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_bindings(c.list), c.bindings) << c.list;
  }
}

TEST(AgentRelay, OneHostForTheSignalAndThePublicAddresses) {
  EXPECT_EQ(default_signal_url(), "wss://relay.orvo.invalid/p2p/signal");
  EXPECT_EQ(default_public_base(), "https://relay.orvo.invalid/p2p");
  EXPECT_TRUE(std::string(kRelayHost).ends_with(".invalid"));
}

TEST(AgentStartFailure, EachKindHasItsText) {
  using Kind = platform::TiedStartFailure::Kind;
  EXPECT_EQ(start_failure_text(Kind::launch),
            "无法启动隧道 agent：请重新安装含 Node 运行时的完整 Windows 安装包；开发环境可设置 "
            "ORVO_NODE");
  EXPECT_EQ(start_failure_text(Kind::keeper_thread), "无法创建 agent 进程生命周期容器");
  EXPECT_EQ(start_failure_text(Kind::tie),
            "无法绑定 agent 生命周期；已停止子进程以防密码状态失同步");
}

}  // namespace
}  // namespace orvo::agent_process
