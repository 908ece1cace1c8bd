// The desktop program's start-up, in its fixed order: the build identity and the usage text
// (which need no window), the process defaults, the hidden encoder self-test, the one instance
// per machine, the saved settings and the launch options, and then the window.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bin/orvo-gui/launch_config.h"
#include "settings/program_arguments.h"

namespace orvo::gui {

// The named mutex of the program's Windows build; here the name of its single-instance socket.
inline constexpr std::string_view kSingleInstanceName = "Global\\Orvo.SingleInstance";
inline constexpr std::string_view kAlreadyRunningText = "Orvo 已在运行(请看屏幕右下角通知栏图标)。";

// The --version-json object, compact, keys in byte order, without a line feed.
std::string version_json_line();
// The --help text with its final line feed.
std::string_view usage_text();
// ORVO_GPU_PIPELINE becomes "gpu-nv12" when it is not set at all; any value, even an empty
// one, stays as it is.
void set_gpu_pipeline_default();

// What the start-up needs of the window toolkit; the program passes its own, tests fakes.
struct WindowToolkit {
  // A message window for the user; returns the exit status once it is closed.
  std::function<int(std::string_view text)> show_message;
  // The window and its loop; returns the exit status once it has closed.
  std::function<int(LaunchConfig config)> run_window;
};

// The process entry: `args` is the whole command line, the program path first, wiped once the
// launch options have been read. Returns the exit status.
int gui_main(settings::ProgramArguments& args, const WindowToolkit& toolkit);

}  // namespace orvo::gui
