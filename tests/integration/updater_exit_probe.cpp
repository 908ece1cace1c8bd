// Starts the real online updater, lets its worker get stuck inside the first check (the test
// points it at a server that never answers) and ends the program the way the desktop program
// does, with the worker still running.
#include <chrono>
#include <cstdio>
#include <thread>
#include <variant>

#include "updater/online_updater.h"

int main() {
  using namespace std::chrono_literals;
  orvo::updater::OnlineUpdater updater = orvo::updater::start_online_updater();
  std::this_thread::sleep_for(300ms);
  const bool checking = std::holds_alternative<orvo::updater::Checking>(updater.status().state);
  std::printf("%s\n", checking ? "leaving while checking" : "check already over");
  orvo::updater::exit_leaving_update_worker(0);
}
