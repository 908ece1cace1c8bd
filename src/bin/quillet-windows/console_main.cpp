#include "bin/quillet-windows/console_main.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "bin/quillet-windows/console_options.h"
#include "platform/console_control.h"
#include "platform/diagnostics.h"
#include "server/server.h"

namespace orvo::console {
namespace {

constexpr std::chrono::milliseconds kAfterStopPause{100};

// An unbounded channel of empty messages: sending never blocks, so the console handler's thread
// cannot be held up by a main thread that is busy stopping.
class StopChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    arrived_.notify_one();
  }
  void receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return pending_ > 0; });
    --pending_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t pending_ = 0;
};

// Straight to the descriptor, in one write where the system allows: a program reading the pipe
// sees each line as soon as it is written.
void write_banner(const ConsoleOptions& options, std::uint16_t bound_port) {
  platform::write_standard_output_line("Orvo Windows host started.");
  platform::write_standard_output_line("Browser: http://127.0.0.1:" + std::to_string(bound_port));
  platform::SecretString password_line("Access password: ");
  password_line.append(options.password);
  platform::write_standard_output_line(password_line);
  platform::write_standard_output_line(std::string("LAN binding: ") +
                                       (options.lan ? "enabled" : "loopback only"));
  platform::write_standard_output_line(
      capture_banner_line(options.fps, options.jpeg_width, options.jpeg_quality));
  platform::write_standard_output_line("Press Ctrl+C to stop the process.");
}

std::string hex_code(unsigned value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", value);
  return digits;
}

}  // namespace

std::shared_ptr<desktop::DesktopService> build_desktop_service(std::uint32_t jpeg_width,
                                                               std::uint8_t jpeg_quality,
                                                               std::uint8_t fps) {
  desktop::DesktopServiceOptions options;
  options.jpeg_width = jpeg_width;
  options.jpeg_quality = jpeg_quality;
  options.fps = fps;
  options.format_label = "auto";
  options.preference = hevc_engine::EncoderPreference::automatic;
  return desktop::DesktopService::create(options);
}

std::string ctrl_c_install_error(std::string_view description) {
  return "无法安装 Ctrl+C 处理器：" + std::string(description);
}

std::string error_line(std::string_view text) {
  std::string line = "Error: \"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        line += '\\';
        line += c;
        break;
      case '\t':
        line += "\\t";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\0':
        line += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          line += "\\u{" + hex_code(byte) + "}";
        } else {
          line += c;
        }
    }
  }
  line += '"';
  return line;
}

std::string capture_banner_line(std::uint8_t fps, std::uint32_t jpeg_width,
                                std::uint8_t jpeg_quality) {
  const std::string pipeline = desktop::gpu_pipeline_from_environment()
                                   ? "GPU-NV12 experimental v1 · WGC + GPU BGRA→NV12 · CPU readback"
                                   : "WGC + CPU BGRA→NV12";
  return "Capture: " + pipeline + " (" + std::to_string(fps) + " fps); JPEG fallback <=20 fps, " +
         std::to_string(jpeg_width) + "px, quality " + std::to_string(jpeg_quality);
}

std::expected<void, std::string> console_main(settings::ProgramArguments& args) {
  platform::set_per_monitor_dpi_awareness();
  auto command = parse_console_options(args.list());
  args.wipe();
  if (!command) return std::unexpected(std::move(command.error()));
  if (std::holds_alternative<HelpRequest>(*command)) {
    platform::write_standard_output(usage_text());
    return {};
  }
  const ConsoleOptions& options = std::get<ConsoleOptions>(*command);

  std::shared_ptr<desktop::DesktopBackend> backend =
      build_desktop_service(options.jpeg_width, options.jpeg_quality, options.fps);
  server::ServerConfig config;
  config.password = options.password;
  config.port = options.port;
  config.allow_lan = options.lan;
  config.fps = options.fps;
  auto started = server::create_server(std::move(config), std::move(backend));
  if (!started) return std::unexpected(std::move(started.error()));
  std::optional<server::ServerHandle> server(std::move(*started));
  write_banner(options, server->port());

  auto stop = std::make_shared<StopChannel>();
  auto installed = platform::install_console_control_handler([stop] { stop->send(); });
  if (!installed) {
    server.reset();
    return std::unexpected(ctrl_c_install_error(installed.error()));
  }
  stop->receive();
  server.reset();
  std::this_thread::sleep_for(kAfterStopPause);
  return {};
}

}  // namespace orvo::console
