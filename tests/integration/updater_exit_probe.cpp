// Starts the real online updater, lets its worker get stuck inside the first check (the test
// points it at a server that never answers) and ends the program the way the desktop program
// does, with the worker still running.
//   updater_exit_probe [--connect-to ADDRESS:PORT] [--ca-file PEM]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/transport_options.h"
#include "updater/online_updater.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto transport = orvo::testing::take_transport_options(args);
  if (!transport || !args.empty()) {
    std::fputs("usage: updater_exit_probe [--connect-to ADDRESS:PORT] [--ca-file PEM]\n", stderr);
    return 2;
  }
  orvo::updater::OnlineUpdater updater =
      orvo::updater::start_online_updater(orvo::updater::production_worker_actions(*transport));
  std::this_thread::sleep_for(300ms);
  const bool checking = std::holds_alternative<orvo::updater::Checking>(updater.status().state);
  std::printf("%s\n", checking ? "leaving while checking" : "check already over");
  orvo::updater::exit_leaving_update_worker(0);
}
