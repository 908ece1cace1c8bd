// HEVC encoding of a live X display through the host's pipeline (capture, frame source, encoder
// thread with the x265-backed stand-in, fragment writer, output queue) beside ffmpeg's x11grab
// with libx265 at the same size, rate, bit rate, preset, tune and keyframe interval, on the same
// display in the same run. Both sides run as processes of their own for the same time and are
// measured whole, start-up and warm-up included: CPU time per encoded frame, encoded frames per
// second and the process's peak resident size.
//
//   hevc_engine_bench [seconds per run, default 8] [animated|terminals|still] [pairs, default 1]
//
// "animated" (the default) scrolls a painted desktop at 1280x720 and 1920x1080; "terminals"
// fills a 1920x1080 screen with xterms busy scrolling text; "still" shows the same xterms with
// text that no longer changes. Runs alternate ours / ffmpeg so that
// both sides see the same load; with several pairs the medians are printed as well.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  double peak_resident_mib = 0;
};

void print(const std::string& name, const Result& r) {
  std::printf("%-36s %7.1f frames/s %8.2f CPU-ms/frame %7.1f MiB peak\n", name.c_str(),
              r.frames / r.wall_seconds, 1000.0 * r.cpu_seconds / r.frames, r.peak_resident_mib);
}

// The peak resident size that wait4 reports for a child (ru_maxrss, in KiB on Linux).
double peak_resident_mib(const rusage& usage) {
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// CPU seconds of this process's threads called `name` so far (from /proc).
double threads_cpu_seconds(const std::string& name) {
  double seconds = 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14 and stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) utime = std::stod(field);
      if (index == 15) {
        stime = std::stod(field);
        break;
      }
    }
    seconds += (utime + stime) / ticks;
  }
  return seconds;
}

// The host's pipeline in this process; the number of packets it produced.
double encode_with_our_pipeline(const std::string& display, std::uint32_t width, double seconds) {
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
    if (!orvo::capture::ensure_capture(c, true)) return 0;
    auto source = orvo::capture::FrameSource::for_capture(c);
    c.frame_source = std::make_shared<hevc::FrameProvider>([source] { return (*source)(); });
    auto engine =
        hevc::start_stream_engine(c, c.frame_source, hevc::EncoderStartReason::stream_begin);
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
      return 0;
    }
  }
  double frames = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto packet = hevc::next_video_packet(lock);
    if (packet && !packet->empty()) {
      ++frames;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (frames > 0) {
    std::printf("  of which the capture thread %.2f CPU-ms/frame\n",
                1000.0 * threads_cpu_seconds("x11-capture") / frames);
    std::fflush(stdout);
  }
  return frames;
}

// Runs `work` in a child process and measures that whole process; `work` returns the frames.
template <class Work>
Result measure_child(Work work) {
  int report[2];
  if (pipe(report) != 0) return {};
  // What this process has printed but not written yet must not be written by the child too.
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const double frames = work();
    [[maybe_unused]] const ssize_t written = write(report[1], &frames, sizeof frames);
    _exit(0);
  }
  close(report[1]);
  double frames = 0;
  if (read(report[0], &frames, sizeof frames) != sizeof frames) frames = 0;
  close(report[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result result;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  result.peak_resident_mib = peak_resident_mib(usage);
  result.frames = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames : 0;
  return result;
}

Result run_ours(const std::string& display, std::uint32_t width, double seconds) {
  return measure_child([&] { return encode_with_our_pipeline(display, width, seconds); });
}

// The last "frame=" count that ffmpeg wrote to its progress file.
double frames_in_progress_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return 0;
  double frames = 0;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "frame=", 6) == 0) frames = std::atof(line + 6);
  }
  std::fclose(file);
  return frames;
}

// ffmpeg for the same wall time as our run (not a fixed frame count), so that under a varying
// load both sides of a pair see the same stretch of it; the frames it encoded come from its
// progress report.
Result run_ffmpeg(const std::string& display, std::uint32_t width, std::uint32_t height,
                  double seconds) {
  char progress[] = "/tmp/hevc_engine_bench_progress_XXXXXX";
  const int progress_fd = mkstemp(progress);
  if (progress_fd < 0) return {};
  close(progress_fd);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> args = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-progress", progress, "-f", "x11grab",
      "-framerate", std::to_string(kFps), "-video_size", size, "-i", display, "-t",
      std::to_string(seconds), "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency",
      "-b:v", std::to_string(kBitrate), "-g", std::to_string(kFps), "-x265-params",
      // Our encoder's keyframes: an IDR picture every second.
      "log-level=error:keyint=" + std::to_string(kFps) + ":min-keyint=" + std::to_string(kFps) +
          ":open-gop=0",
      "-f", "null", "-"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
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
  result.peak_resident_mib = peak_resident_mib(usage);
  result.frames =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames_in_progress_file(progress) : 0;
  unlink(progress);
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double cpu_ms_per_frame(const Result& r) {
  return r.frames > 0 ? 1000.0 * r.cpu_seconds / r.frames : 0;
}
double fps(const Result& r) {
  return r.wall_seconds > 0 ? r.frames / r.wall_seconds : 0;
}

// Alternating pairs on one display; prints each run and, with several pairs, the medians.
void compare(const std::string& display, std::uint32_t width, std::uint32_t height, double seconds,
             int pairs, const std::string& label) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<Result> ours;
  std::vector<Result> theirs;
  for (int pair = 0; pair < pairs; ++pair) {
    ours.push_back(run_ours(display, width, seconds));
    theirs.push_back(run_ffmpeg(display, width, height, seconds));
    print("orvo pipeline " + size + " " + label, ours.back());
    print("ffmpeg x11grab+libx265 " + size + " " + label, theirs.back());
  }
  std::vector<double> ratios;
  std::vector<double> our_ms, their_ms, our_fps, their_fps, our_mib, their_mib;
  for (int pair = 0; pair < pairs; ++pair) {
    our_ms.push_back(cpu_ms_per_frame(ours[pair]));
    their_ms.push_back(cpu_ms_per_frame(theirs[pair]));
    our_fps.push_back(fps(ours[pair]));
    their_fps.push_back(fps(theirs[pair]));
    our_mib.push_back(ours[pair].peak_resident_mib);
    their_mib.push_back(theirs[pair].peak_resident_mib);
    ratios.push_back(their_ms.back() > 0 ? our_ms.back() / their_ms.back() : 0);
  }
  std::printf(
      "median of %d: orvo %.1f CPU-ms/frame %.1f fps %.1f MiB peak; ffmpeg %.1f CPU-ms/frame "
      "%.1f fps %.1f MiB peak; CPU per frame orvo / ffmpeg %.2f\n",
      pairs, median(our_ms), median(our_fps), median(our_mib), median(their_ms), median(their_fps),
      median(their_mib), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  const std::string screen = argc > 2 ? argv[2] : "animated";
  const int pairs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 1;
  std::printf("%u fps, %u bit/s, keyframe every %u frames, %.0f s per run, %u cores; %s screen\n",
              kFps, kBitrate, kFps, seconds, std::thread::hardware_concurrency(), screen.c_str());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{1920u, 1080u}};
  if (screen == "animated") sizes.insert(sizes.begin(), {1280u, 720u});
  for (const auto& [width, height] : sizes) {
    auto server = orvo::testing::XvfbServer::start({.width = width, .height = height});
    if (!server) {
      std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
      return 1;
    }
    if (screen == "terminals" || screen == "still") {
      const auto terminals =
          screen == "terminals"
              ? orvo::bench::BusyTerminals::start(server->display(), width, height)
              : orvo::bench::BusyTerminals::still(server->display(), width, height);
      // Let the terminals map and fill up before measuring.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      compare(server->display(), width, height, seconds, pairs, screen);
    } else {
      const int painter =
          orvo::bench::animate_desktop_pattern(server->display(), width, height, kFps);
      compare(server->display(), width, height, seconds, pairs, "animated");
      kill(painter, SIGKILL);
      waitpid(painter, nullptr, 0);
    }
  }
  return 0;
}
