// Captures the X display named by DISPLAY and writes JPEG pictures of it, printing the capture
// status as JSON: a look at the capture pipeline on its own.
//
//   orvo-capture-demo [--out snapshot.jpg] [--count 1] [--width 1920] [--quality 75]

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture_control.h"
#include "capture/capture_session.h"
#include "capture/jpeg_frame.h"
#include "json/json_writer.h"

namespace {

struct Options {
  std::string out = "snapshot.jpg";
  int count = 1;
  std::uint32_t width = 1920;
  int quality = 75;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--out")
      options.out = value;
    else if (name == "--count")
      options.count = std::stoi(value);
    else if (name == "--width")
      options.width = static_cast<std::uint32_t>(std::stoul(value));
    else if (name == "--quality")
      options.quality = std::stoi(value);
  }
  return options;
}

// The first request marks demand; the capture thread stores the next frame it delivers.
std::vector<std::uint8_t> wait_for_picture(orvo::capture::CaptureLock& lock) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto picture = orvo::capture::capture_jpeg_frame(lock);
    if (!picture) {
      std::cerr << picture.error() << "\n";
      return {};
    }
    if (!picture->empty()) return *picture;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  orvo::capture::CaptureSettings settings;
  settings.jpeg_width = options.width;
  settings.jpeg_quality = static_cast<std::uint8_t>(options.quality);
  orvo::capture::CaptureLock lock(settings, orvo::capture::system_capture_environment());
  {
    auto control = lock.lock();
    (*control)->streaming = true;
    if (auto started = orvo::capture::ensure_capture(**control, true); !started) {
      std::cerr << "capture failed: " << started.error() << "\n";
      return 1;
    }
    std::cout << "capturing " << (*control)->capture_width << "x" << (*control)->capture_height
              << "\n";
  }
  for (int i = 0; i < options.count; ++i) {
    const auto picture = wait_for_picture(lock);
    if (picture.empty()) {
      std::cerr << "no picture\n";
      return 1;
    }
    std::ofstream(options.out, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()),
               static_cast<std::streamsize>(picture.size()));
    std::cout << "wrote " << options.out << " (" << picture.size() << " bytes)\n";
    if (i + 1 < options.count) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  auto control = lock.lock();
  orvo::platform::with_lock(*(*control)->capture_status, [](const auto& status) {
    std::cout << orvo::json::write(orvo::capture::capture_status_json(status)) << "\n";
  });
  if ((*control)->capture_thread) (*control)->capture_thread->stop();
  return 0;
}
