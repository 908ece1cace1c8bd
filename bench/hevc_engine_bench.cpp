// HEVC encoding of a live X display through the host's pipeline (capture, frame source, encoder
// thread with the x265-backed stand-in, fragment writer, output queue) beside ffmpeg's x11grab
// with libx265 at the same size, rate and bit rate, on the same animated display in the same
// run.
//
//   hevc_engine_bench [seconds per run, default 8]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_session.h"
#include "capture/frame_source.h"
#include "cpu_time.h"
#include "desktop_pattern.h"
#include "hevc_engine/output_queue.h"
#include "hevc_engine/video_supervision.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "support/xvfb.h"

namespace {

namespace hevc = orvo::hevc_engine;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kFps = 30;
constexpr std::uint32_t kBitrate = 2'000'000;

using orvo::bench::cpu_seconds;
using orvo::bench::self_cpu_seconds;

struct Result {
  double frames = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;
};

void print(const std::string& name, const Result& r) {
  std::printf("%-36s %7.1f frames/s %8.2f CPU-ms/frame\n", name.c_str(), r.frames / r.wall_seconds,
              1000.0 * r.cpu_seconds / r.frames);
}

// The host's pipeline; the access units it produced are kept for the packetizer run.
Result run_ours(const std::string& display, std::uint32_t width, double seconds) {
  orvo::capture::CaptureSettings settings;
  settings.jpeg_width = width;
  settings.target_fps = kFps;
  orvo::capture::CaptureEnvironment environment{
      orvo::platform::capture::make_x11_capture_library({.display = display}),
      orvo::platform::system_apartment_runtime(),
      orvo::platform::system_clock(),
      {orvo::platform::media::make_standin_encoder_system(
           orvo::platform::media::catalogues::nvidia()),
       orvo::platform::system_clock(), std::make_shared<hevc::EncoderThreads>()}};
  orvo::capture::CaptureLock lock(settings, std::move(environment));
  {
    auto control = lock.lock();
    orvo::capture::CaptureControl& c = **control;
    c.streaming = true;
    c.stream_format = "hevc-fmp4";
    if (!orvo::capture::ensure_capture(c, true)) return {};
    auto source = orvo::capture::FrameSource::for_capture(c);
    c.frame_source = std::make_shared<hevc::FrameProvider>([source] { return (*source)(); });
    auto engine =
        hevc::start_stream_engine(c, c.frame_source, hevc::EncoderStartReason::stream_begin);
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
      return {};
    }
    c.engine.emplace(std::move(*engine));
  }
  // Warm-up: the first packet.
  for (int i = 0; i < 500; ++i) {
    auto packet = hevc::next_video_packet(lock);
    if (packet && !packet->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Result result;
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto packet = hevc::next_video_packet(lock);
    if (packet && !packet->empty()) {
      ++result.frames;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  return result;
}

Result run_ffmpeg(const std::string& display, std::uint32_t width, std::uint32_t height,
                  double seconds) {
  const std::string frames = std::to_string(static_cast<int>(seconds * kFps));
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   std::to_string(kFps),
                                   "-video_size",
                                   size,
                                   "-i",
                                   display,
                                   "-frames:v",
                                   frames,
                                   "-c:v",
                                   "libx265",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-b:v",
                                   std::to_string(kBitrate),
                                   "-x265-params",
                                   "log-level=error",
                                   "-f",
                                   "null",
                                   "-"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result result;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  result.frames = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::stod(frames) : 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  std::printf("%u fps, %u bit/s, %.0f s per run, %u cores; animated desktop\n", kFps, kBitrate,
              seconds, std::thread::hardware_concurrency());
  for (const auto& [width, height] : {std::pair{1280u, 720u}, std::pair{1920u, 1080u}}) {
    auto server = orvo::testing::XvfbServer::start({.width = width, .height = height});
    if (!server) {
      std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
      return 1;
    }
    const int painter =
        orvo::bench::animate_desktop_pattern(server->display(), width, height, kFps);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const Result ours = run_ours(server->display(), width, seconds);
    const Result ffmpeg = run_ffmpeg(server->display(), width, height, seconds);
    print("orvo pipeline " + size, ours);
    print("ffmpeg x11grab+libx265 " + size, ffmpeg);
    std::printf("%-36s %7.2f (fps), %.2f (CPU per frame, ffmpeg / orvo)\n", "ratio orvo / ffmpeg",
                (ours.frames / ours.wall_seconds) / (ffmpeg.frames / ffmpeg.wall_seconds),
                (ffmpeg.cpu_seconds / ffmpeg.frames) / (ours.cpu_seconds / ours.frames));
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
  }
  return 0;
}
