// A share controller in a program of the tests' own, so that a test can search all of its memory
// for the access password around one start. The password is read from a file straight into the
// options, so that nothing but the controller's start ever copies it.
//   share_secret_probe <case> <password file>
// Cases: "transport", "strict-probe", "password-rule", "frame-rate", "server" (its port is
// taken), "started", "remembered" (started with the password remembered in the settings under
// $LOCALAPPDATA, as the desktop program keeps them). Prints "started" or "refused <text>" after the
// start; on SIGUSR1 it tears the controller down, destroys it and prints "ended"; then it waits to
// be killed.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/share_controller.h"
#include "platform/apartment.h"
#include "platform/diagnostics.h"
#include "platform/input.h"
#include "platform/media_encoder_standin.h"
#include "platform/secure_wipe.h"
#include "platform/synthetic_capture.h"
#include "settings/user_settings.h"
#include "support/loopback.h"
#include "support/probe_io.h"

using namespace orvo;

namespace {

// The file's bytes into `password`'s own buffer, with no copy on the way.
bool read_password(const char* path, platform::SecretString& password) {
  return testing::read_file_in_place(path, [&](std::size_t size) {
    password.resize(size);
    return std::span(reinterpret_cast<std::uint8_t*>(password.data()), size);
  });
}

std::shared_ptr<desktop::DesktopService> synthetic_service(
    const desktop::DesktopServiceOptions& options) {
  auto library = std::make_shared<platform::capture::SyntheticCaptureLibrary>(
      platform::capture::SyntheticCaptureConfig{});
  auto encoders =
      platform::media::make_standin_encoder_system(platform::media::catalogues::nvidia());
  auto clock = platform::system_clock();
  capture::CaptureEnvironment capture{library, platform::system_apartment_runtime(), clock, {}};
  return desktop::DesktopService::create(
      options, {capture, std::make_shared<platform::input::RecordingInjector>(),
                std::make_shared<hevc_engine::HardwareProbe>(encoders, clock), false});
}

native::ShareMakers makers() {
  native::ShareMakers makers = native::ShareMakers::system();
  makers.service = synthetic_service;
  makers.agent = [](const native::ShareOptions&,
                    std::uint16_t) -> native::ShareMakers::AgentResult { return std::nullopt; };
  makers.probe = [](hevc_engine::EncoderPreference) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("no such encoder here"));
  };
  return makers;
}

// Writes the start's outcome without allocating anything: a freed block or a dead stack slot
// that still holds the password stays as the start left it.
void report_outcome(const std::expected<void, std::string>& started) {
  if (started) {
    platform::write_standard_output("started\n");
    return;
  }
  platform::write_standard_output("refused ");
  platform::write_standard_output(started.error());
  platform::write_standard_output("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const testing::WakeSignal wake;
  if (argc != 3) {
    std::fputs("usage: share_secret_probe <case> <password file>\n", stderr);
    return 2;
  }
  const std::string_view which = argv[1];
  testing::LoopbackListener taken;
  native::ShareOptions options;
  options.port = 0;
  options.allow_internet = false;
  std::optional<std::filesystem::path> settings_path;
  if (which == "remembered") {
    options.remember_password = true;
    settings_path = settings::settings_path();
  } else if (which == "transport") {
    options.transport = settings::RemoteTransport::FrpInProcess;
    options.allow_internet = true;
  } else if (which == "strict-probe") {
    options.encoder = hevc_engine::EncoderPreference::nvidia;
  } else if (which == "frame-rate") {
    options.fps = 0;
  } else if (which == "server") {
    options.port = taken.port();
  } else if (which != "password-rule" && which != "started") {
    std::fputs("unknown case\n", stderr);
    return 2;
  }
  if (!read_password(argv[2], options.password)) return 2;
  {
    native::ShareController controller(native::ShareOptions{}, std::nullopt, settings_path,
                                       makers());
    const auto started = controller.start(std::move(options));
    // This program's own copy, the caller's, left moved from.
    options.password.wipe();
    report_outcome(started);
    wake.wait();
    controller.shutdown();
  }
  platform::write_standard_output_line("ended");
  for (;;)
    wake.wait();
}
