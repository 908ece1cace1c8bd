// Capture + JPEG pictures of a 1920x1080 X display at quality 75, beside ffmpeg's x11grab with
// its MJPEG encoder on the same display in the same run. Prints pictures per second and per
// CPU-second of each, and their ratio.
//
//   capture_jpeg_bench [seconds per run, default 8]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_session.h"
#include "capture/jpeg_frame.h"
#include "cpu_time.h"
#include "desktop_pattern.h"
#include "platform/x11_capture.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

using orvo::bench::cpu_seconds;
using orvo::bench::self_cpu_seconds;

struct Result {
  double pictures = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
  double bytes_per_picture = 0;
};

void print(const char* name, const Result& r) {
  std::printf("%-34s %8.1f pictures/s %8.1f pictures/CPU-s %8.0f bytes/picture\n", name,
              r.pictures / r.wall_seconds, r.pictures / r.cpu_seconds, r.bytes_per_picture);
}

// Our pipeline: one picture request every 1/fps seconds (fps 0: back to back).
Result run_ours(const std::string& display, double seconds, int fps) {
  orvo::capture::CaptureSettings settings;
  settings.jpeg_width = 1920;
  settings.jpeg_quality = 75;
  settings.target_fps = 60;
  orvo::capture::CaptureEnvironment environment{
      orvo::platform::capture::make_x11_capture_library({.display = display}),
      orvo::platform::system_apartment_runtime(), orvo::platform::system_clock()};
  orvo::capture::CaptureLock lock(settings, std::move(environment));
  (*lock.lock())->streaming = true;
  for (int i = 0; i < 200; ++i) {  // warm up: capture started and a frame stored
    auto picture = orvo::capture::capture_jpeg_frame(lock);
    if (picture && !picture->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result result;
  double bytes = 0;
  const auto period = std::chrono::nanoseconds(fps > 0 ? 1'000'000'000 / fps : 0);
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto picture = orvo::capture::capture_jpeg_frame(lock);
    if (picture && !picture->empty()) {
      ++result.pictures;
      bytes += static_cast<double>(picture->size());
    }
    next += period;
    if (fps > 0) std::this_thread::sleep_until(next);
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  result.bytes_per_picture = bytes / result.pictures;
  if (auto control = lock.lock(); control && (*control)->capture_thread) {
    (*control)->capture_thread->stop();
  }
  return result;
}

// ffmpeg grabbing the same display and encoding MJPEG, writing the pictures nowhere.
Result run_ffmpeg(const std::string& display, double seconds, int fps) {
  const std::string frames = std::to_string(static_cast<int>(seconds * fps));
  std::vector<std::string> args = {"ffmpeg",      "-nostdin",  "-loglevel",   "error",
                                   "-f",          "x11grab",   "-framerate",  std::to_string(fps),
                                   "-video_size", "1920x1080", "-draw_mouse", "1",
                                   "-i",          display,     "-frames:v",   frames,
                                   "-c:v",        "mjpeg",     "-q:v",        "5",
                                   "-f",          "mjpeg",     "pipe:1"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  double bytes = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    bytes += static_cast<double>(n);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result result;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  result.pictures = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::stod(frames) : 0;
  result.bytes_per_picture = result.pictures > 0 ? bytes / result.pictures : 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  auto server = orvo::testing::XvfbServer::start({.width = 1920, .height = 1080});
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
    return 1;
  }
  if (!orvo::bench::paint_desktop_pattern(server->display(), 1920, 1080)) return 1;
  std::printf("1920x1080 display, quality 75, %.0f s per run, %u cores\n", seconds,
              std::thread::hardware_concurrency());
  const Result ours_30 = run_ours(server->display(), seconds, 30);
  const Result ffmpeg_30 = run_ffmpeg(server->display(), seconds, 30);
  const Result ours_max = run_ours(server->display(), seconds, 0);
  print("orvo capture+JPEG @30/s", ours_30);
  print("ffmpeg x11grab+mjpeg @30/s", ffmpeg_30);
  print("orvo capture+JPEG back to back", ours_max);
  std::printf(
      "pictures per CPU-second, orvo / ffmpeg at 30/s: %.2f\n",
      (ours_30.pictures / ours_30.cpu_seconds) / (ffmpeg_30.pictures / ffmpeg_30.cpu_seconds));
  return 0;
}
