// The console's control events (Ctrl+C, Ctrl+Break, the console closing, logoff) as this system
// has them: SIGINT, SIGTERM, SIGHUP and SIGQUIT. Each event runs a callback on a thread of its
// own named "ctrl-c", never inside the signal handler, and the signal's default action (ending
// the process) does not happen.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace orvo::platform {

// Installs `callback` for every later event of the process; it runs once per event, also for
// events that arrive while it runs. The handler and its thread stay for the rest of the process.
// The failure text describes what could not be set up.
std::expected<void, std::string> install_console_control_handler(std::function<void()> callback);

// Makes the process aware of each monitor's scale. X servers do not scale windows per monitor,
// so there is nothing to change here; the call exists so that start-up reads the same.
bool set_per_monitor_dpi_awareness();

}  // namespace orvo::platform
