// The desktop program's launch options: the command line first, then the environment, then the
// saved settings, then the built-in defaults, resolved once at start into one LaunchConfig. A
// bad value never stops the program; it gives one warning line and its default.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/share_options.h"
#include "settings/option_rules.h"
#include "settings/user_settings.h"

namespace orvo::gui {

struct LaunchConfig {
  // Device id empty, internet allowed, automatic codec; the rest resolved from the options.
  native::ShareOptions options;
  // --device-id, else ORVO_DEVICE_ID.
  std::optional<std::string> device_id;
  // "--no-updates" anywhere on the whole command line, other options' values (the password's
  // too) included. The application needs only this answer of the command line, so the answer is
  // kept rather than the texts, which hold the password.
  bool no_updates = false;
  // Start sharing as soon as the window opens.
  bool autostart = false;
};

struct ResolvedLaunch {
  LaunchConfig config;
  // One line each for standard error, in the order the options are read.
  std::vector<std::string> warnings;
};

using settings::EnvironmentLookup;
using settings::process_environment;

// `args` starts with the program path; `saved` is the launch read of the settings file. The
// remembered password is moved out of `saved` when it is used and wiped when it is not.
ResolvedLaunch resolve_launch_config(std::span<const std::string> args,
                                     const EnvironmentLookup& environment,
                                     settings::UserSettings saved);

}  // namespace orvo::gui
