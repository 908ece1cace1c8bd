// A host of the tests' own for the tunnel agent: run as a real program so that the search sees
// its own file and folder, and so that it can be killed outright.
//   agent_host_probe locate [folder]   stands in `folder`, prints what the search finds
//   agent_host_probe spawn             starts the agent with PROBE_PASSWORD's value (else
//                                      "probe-password") as the access password, prints
//                                      "agent <pid> <binding>", then waits
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "agent_process/tunnel_agent.h"

using namespace orvo;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "locate") == 0) {
    if (argc >= 3 && ::chdir(argv[2]) != 0) return 2;
    const auto context = agent_process::AgentContext::of_this_program();
    const auto script = agent_process::locate_agent_script(context);
    if (!script) {
      std::cout << "script none\n";
      return 0;
    }
    std::cout << "script " << script->string() << "\n"
              << "entry " << agent_process::agent_entry_file(*script).string() << "\n"
              << "node " << agent_process::locate_node(*script, context) << "\n";
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "spawn") == 0) {
    native::ShareOptions options;
    const char* password = std::getenv("PROBE_PASSWORD");
    options.password = password != nullptr ? password : "probe-password";
    auto agent =
        agent_process::spawn_agent(options, 8787, agent_process::AgentContext::of_this_program());
    if (!agent) {
      std::cout << "error " << agent.error() << std::endl;
      return 1;
    }
    std::cout << "agent " << agent->pid() << " " << platform::tree_binding_name(agent->binding())
              << std::endl;
    for (;;)
      ::pause();
  }
  std::cerr << "usage: agent_host_probe locate [folder] | spawn\n";
  return 2;
}
