#include "bin/orvo-gui/gui_main.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "bin/orvo-gui/encoder_probe.h"
#include "bin/orvo-gui/launch_config.h"
#include "json/json_writer.h"
#include "platform/console_control.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/single_instance.h"
#include "server/build_label.h"
#include "settings/option_rules.h"
#include "settings/user_settings.h"
#include "updater/update_state.h"

namespace orvo::gui {
namespace {

// The help keeps the program's Windows name and its uneven columns, and describes options this
// build does not have (the FRP lines): it reads the same as the Windows build's help.
constexpr std::string_view kUsageText = R"usage(Orvo Windows GUI

Usage:
  orvo-gui.exe [--autostart] [--device-id <id>] [--port 8787] [--fps 30]
                  [--password <password>] [--lan] [--jpeg-width 1920]
                  [--jpeg-quality 75]

Options:
  --version-json      Print machine-readable release identity and exit
  --transport <mode>   frp-inprocess (compiled only) / datachannel
  --no-updates         Do not create an online-update worker for this launch
  --encoder <name>    auto (NVIDIA first), nvidia (strict), intel (strict)
  --autostart          Start sharing immediately (otherwise restore last sharing state)
  --no-autostart       Skip automatic sharing for this launch only
  --device-id <id>     Show the tunnel URL registered on the relay by the
                       external agent for this device ID
  --port <n>           HTTP/WS port on the loopback interface (default 8787)
  --fps <n>            HEVC frame pacing, 1..=60; JPEG capped at 20 (default 30; saved preference takes precedence)
  --password <value>   Access password; when autostarting without one a
                       random password is generated (shown in the window)
  --lan                Bind beyond loopback for LAN access (off by default)
  --jpeg-width <n>     JPEG encode width cap, 640..=3840 (default 1920)
  --jpeg-quality <n>   JPEG quality, 30..=95 (default 75)

Options can also be set with QUILLET_PORT / QUILLET_FPS / QUILLET_PASSWORD /
QUILLET_JPEG_WIDTH / QUILLET_JPEG_QUALITY / QUILLET_LAN and the tunnel URL
display with ORVO_DEVICE_ID / ORVO_RELAY_URL environment variables.
DataChannel/local mode serves http://127.0.0.1:<port>; FRP mode uses memory-only Orvo and exposes no local TCP listener.
FRP automatically requests memory-only leases over signed HTTPS; manual import is a debug path.
ORVO_FRP_CONTROL_URL overrides the trusted HTTPS control endpoint; no credentials go on the command line.
)usage";

}  // namespace

std::string version_json_line() {
  // A map, so the keys come out in byte order.
  const nlohmann::json identity = {
      {"architecture", "x86_64"},
      {"buildId", server::kBuildLabel},
      {"defaultVideoFps", 30},
      {"frpAutomaticProvisioningCompiled", false},
      {"frpControlProtocol", 1},
      {"frpInProcessCompiled", false},
      {"gpuPipelineDefault", true},
      {"jpegFallbackDisabled", true},
      {"product", "Orvo"},
      {"releaseVersion", updater::kCurrentVersion},
      {"updateChannel", updater::kUpdateChannel},
      {"updateVariant", updater::kUpdateVariant},
  };
  return json::write(identity);
}

std::string_view usage_text() {
  return kUsageText;
}

void set_gpu_pipeline_default() {
  // Without overwriting, setenv leaves any existing value alone, the empty one included.
  ::setenv("ORVO_GPU_PIPELINE", "gpu-nv12", 0);
}

int gui_main(settings::ProgramArguments& arguments, const WindowToolkit& toolkit) {
  const std::span<const std::string> args = arguments.list();
  // Under a file-size limit the settings write must fail with its text, not end the program
  // half-way with SIGXFSZ and leave its temporary file behind.
  platform::ignore_file_size_signal();

  if (settings::has_flag(args, "--version-json")) {
    platform::write_standard_output_line(version_json_line());
    return 0;
  }

  set_gpu_pipeline_default();
  platform::set_per_monitor_dpi_awareness();

  // A self-test runs beside a running instance: it touches neither the window nor the settings.
  if (const auto probe = settings::arg_value(args, "--probe-encoder"))
    return run_encoder_probe(*probe);

  // Held until the process ends; a name that cannot be tried leaves the program unguarded.
  const platform::SingleInstanceGuard instance =
      platform::SingleInstanceGuard::claim(kSingleInstanceName);
  if (instance.state() == platform::InstanceClaim::already_running) {
    return toolkit.show_message(kAlreadyRunningText);
  }

  if (settings::has_flag(args, "--help") || settings::has_flag(args, "-h")) {
    platform::write_standard_output(usage_text());
    return 0;
  }

  // The settings go straight into the resolver, which keeps or wipes the remembered password:
  // no copy of them stays here while the window runs.
  ResolvedLaunch launch = resolve_launch_config(
      args, process_environment, settings::read_launch_settings(settings::settings_path()));
  arguments.wipe();
  for (const std::string& warning : launch.warnings)
    platform::write_diagnostic_line(warning);

  return toolkit.run_window(std::move(launch.config));
}

}  // namespace orvo::gui
