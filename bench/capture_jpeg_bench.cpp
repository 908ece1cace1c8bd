// Capture + JPEG pictures of a 1920x1080 X display at quality 75, beside ffmpeg's x11grab with
// its MJPEG encoder on the same display in the same run, and beside the library alone: the
// loop tjbench measures (one compressor, one destination of the worst-case size) over a frame
// captured the same way. Prints pictures per second and per CPU-second of each, and the ratios
// to ffmpeg and to the library. Every run is a process of its own, forked before this one has
// done any work, so no run sees the allocator state another left behind; ours also runs with
// the mmap threshold fixed as the host's HEVC stand-in fixes it.
//
//   capture_jpeg_bench [seconds per run, default 8] [bands | paced]

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_session.h"
#include "capture/jpeg_frame.h"
#include "cpu_time.h"
#include "desktop_pattern.h"
#include "platform/jpeg_encoder.h"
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

// Runs `work` in a child process of its own and hands back the Result(s) it measured there.
template <class Work>
auto in_fresh_process(Work work) -> decltype(work()) {
  using Measured = decltype(work());
  int report[2];
  if (pipe(report) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const Measured result = work();
    [[maybe_unused]] const ssize_t written = write(report[1], &result, sizeof result);
    _exit(0);
  }
  close(report[1]);
  Measured result;
  if (read(report[0], &result, sizeof result) != sizeof result) result = {};
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

orvo::capture::CaptureSettings picture_settings() {
  orvo::capture::CaptureSettings settings;
  settings.jpeg_width = 1920;
  settings.jpeg_quality = 75;
  settings.target_fps = 60;
  return settings;
}

orvo::capture::CaptureEnvironment display_environment(const std::string& display) {
  return {orvo::platform::capture::make_x11_capture_library({.display = display}),
          orvo::platform::system_apartment_runtime(), orvo::platform::system_clock()};
}

// Capture started and a frame stored.
bool warm_up(orvo::capture::CaptureLock& lock) {
  (*lock.lock())->streaming = true;
  for (int i = 0; i < 200; ++i) {
    const auto snapshot = orvo::capture::snapshot_newest_frame(lock);
    if (snapshot && snapshot->bgra && !snapshot->bgra->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void stop_capture(orvo::capture::CaptureLock& lock) {
  if (auto control = lock.lock(); control && (*control)->capture_thread) {
    (*control)->capture_thread->stop();
  }
}

// The mmap threshold as the host has it once the HEVC stand-in is loaded: every block from
// 256 KiB up is a mapping of its own, and a picture buffer made anew each time costs page faults.
constexpr int kHostMmapThreshold = 256 * 1024;

// Our pipeline: one picture request every 1/fps seconds (fps 0: back to back).
Result run_ours(const std::string& display, double seconds, int fps,
                std::optional<int> mmap_threshold = std::nullopt) {
  if (mmap_threshold) mallopt(M_MMAP_THRESHOLD, *mmap_threshold);
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display));
  if (!warm_up(lock)) return {};
  // Band workers shared by the pictures, as the desktop service has them.
  orvo::platform::JpegBandWorkers workers;
  Result result;
  double bytes = 0;
  const auto period = std::chrono::nanoseconds(fps > 0 ? 1'000'000'000 / fps : 0);
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  auto next = start;
  // Each picture is written into the memory of the one before, as the desktop service reuses
  // the memory of pictures its viewers let go.
  std::vector<std::uint8_t> previous;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto picture = orvo::capture::encode_frame_snapshot(
        workers, orvo::capture::snapshot_newest_frame(lock), std::move(previous));
    if (picture && !picture->empty()) {
      ++result.pictures;
      bytes += static_cast<double>(picture->size());
      previous = std::move(*picture);
    }
    next += period;
    if (fps > 0) std::this_thread::sleep_until(next);
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  result.bytes_per_picture = bytes / result.pictures;
  stop_capture(lock);
  return result;
}

// The library alone, as tjbench measures it: one compressor and one destination of the
// worst-case size made before the loop, the same frame encoded over and over at our settings.
Result run_library(const std::string& display, double seconds) {
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display));
  if (!warm_up(lock)) return {};
  const auto snapshot = orvo::capture::snapshot_newest_frame(lock);
  stop_capture(lock);
  if (!snapshot || !snapshot->bgra) return {};
  const std::vector<std::uint8_t> frame = *snapshot->bgra;
  const int width = static_cast<int>(snapshot->width);
  const int height = static_cast<int>(snapshot->height);
  const std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  const unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> destination(tjAlloc(capacity), &tjFree);
  Result result;
  double bytes = 0;
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    unsigned char* target = destination.get();
    unsigned long size = capacity;
    if (tjCompress2(handle.get(), frame.data(), width, width * 4, height, TJPF_BGRX, &target, &size,
                    TJSAMP_420, 75, TJFLAG_NOREALLOC) != 0) {
      return {};
    }
    ++result.pictures;
    bytes += static_cast<double>(size);
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  result.bytes_per_picture = bytes / result.pictures;
  return result;
}

double per_cpu_second(const Result& r) {
  return r.cpu_seconds > 0 ? r.pictures / r.cpu_seconds : 0;
}

double ratio(const Result& a, const Result& b) {
  return per_cpu_second(b) > 0 ? per_cpu_second(a) / per_cpu_second(b) : 0;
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

// The newest frame of the display, captured once.
std::optional<std::vector<std::uint8_t>> capture_frame(const std::string& display) {
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display));
  if (!warm_up(lock)) return std::nullopt;
  const auto snapshot = orvo::capture::snapshot_newest_frame(lock);
  stop_capture(lock);
  if (!snapshot || !snapshot->bgra || snapshot->width != 1920 || snapshot->height != 1080)
    return std::nullopt;
  return *snapshot->bgra;
}

// One captured frame encoded over and over, whole (bands 1, JpegEncoder) or in about `bands`
// bands as BandedJpegEncoder cuts it.
Result run_banded(const std::string& display, double seconds, int quality, std::uint32_t bands) {
  const auto frame = capture_frame(display);
  if (!frame) return {};
  const orvo::platform::JpegRequest request{*frame, 1920, 1080, quality};
  const auto plan = orvo::platform::jpeg_bands::plan_bands(
      1920, 1080, orvo::platform::jpeg_mcu_size(quality), bands);
  orvo::platform::JpegEncoder whole;
  orvo::platform::BandedJpegEncoder banded;
  const auto encode = [&](std::vector<std::uint8_t> into) {
    return bands <= 1 ? whole.encode(request, 16, std::move(into))
                      : banded.encode_in_bands(request, plan.rows_per_band, 16, std::move(into));
  };
  std::vector<std::uint8_t> previous;
  for (int i = 0; i < 5; ++i)
    previous = encode(std::move(previous)).value_or(std::vector<std::uint8_t>{});
  Result result;
  double bytes = 0;
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto picture = encode(std::move(previous));
    if (!picture) return {};
    ++result.pictures;
    bytes += static_cast<double>(picture->size());
    previous = std::move(*picture);
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  result.bytes_per_picture = bytes / result.pictures;
  return result;
}

void print_banded(const char* frame, int quality, std::uint32_t bands, const Result& r,
                  const Result& whole) {
  const double ms = r.pictures > 0 ? 1000 * r.wall_seconds / r.pictures : 0;
  const double speedup = r.wall_seconds > 0 && whole.pictures > 0
                             ? (r.pictures / r.wall_seconds) / (whole.pictures / whole.wall_seconds)
                             : 0;
  std::printf("%-16s q%-3d %u band%s %7.2f ms/picture %7.1f pictures/CPU-s %8.0f bytes  x%.2f\n",
              frame, quality, bands, bands == 1 ? " " : "s", ms, per_cpu_second(r),
              r.bytes_per_picture, speedup);
  std::fflush(stdout);
}

void compare_bands(const std::string& display, const char* frame, double seconds) {
  for (const int quality : {75, 90}) {
    const Result whole = in_fresh_process([&] { return run_banded(display, seconds, quality, 1); });
    print_banded(frame, quality, 1, whole, whole);
    for (const std::uint32_t bands : {2u, 3u, 4u, 6u, 8u}) {
      const Result r =
          in_fresh_process([&] { return run_banded(display, seconds, quality, bands); });
      print_banded(frame, quality, bands, r, whole);
    }
  }
}

struct PacedResults {
  Result whole;
  Result banded;
};

// The frame encoded 20 times a second, as viewers ask for pictures, whole and in the bands
// BandedJpegEncoder plans (on workers of its own) by turns, so both see the same machine. Each
// picture is charged the CPU time of every thread from its start to the next picture's start, so
// workers that spin or wake late after it show; wall_seconds is the time in the encodes alone.
PacedResults run_paced(const std::string& display, double seconds, int quality) {
  const auto frame = capture_frame(display);
  if (!frame) return {};
  const orvo::platform::JpegRequest request{*frame, 1920, 1080, quality};
  orvo::platform::JpegEncoder whole;
  orvo::platform::BandedJpegEncoder in_bands;
  const auto encode = [&](bool banded, std::vector<std::uint8_t> into) {
    return banded ? in_bands.encode(request, 16, std::move(into))
                  : whole.encode(request, 16, std::move(into));
  };
  std::vector<std::uint8_t> previous;
  for (int i = 0; i < 6; ++i)
    previous = encode(i % 2, std::move(previous)).value_or(std::vector<std::uint8_t>{});
  constexpr auto kPeriod = std::chrono::milliseconds(50);
  PacedResults results;
  const auto start = Clock::now();
  auto next = start;
  double slot_cpu = self_cpu_seconds();
  for (bool banded = false; Clock::now() - start < std::chrono::duration<double>(seconds);
       banded = !banded) {
    Result& result = banded ? results.banded : results.whole;
    const auto began = Clock::now();
    auto picture = encode(banded, std::move(previous));
    result.wall_seconds += std::chrono::duration<double>(Clock::now() - began).count();
    if (!picture) return {};
    ++result.pictures;
    result.bytes_per_picture += static_cast<double>(picture->size());
    previous = std::move(*picture);
    next += kPeriod;
    std::this_thread::sleep_until(next);
    const double now_cpu = self_cpu_seconds();
    result.cpu_seconds += now_cpu - slot_cpu;
    slot_cpu = now_cpu;
  }
  for (Result* result : {&results.whole, &results.banded})
    result->bytes_per_picture /= result->pictures;
  return results;
}

void compare_paced(const std::string& display, const char* frame, double seconds) {
  const PacedResults r = in_fresh_process([&] { return run_paced(display, seconds, 75); });
  const auto bands = orvo::platform::BandedJpegEncoder::plan({{}, 1920, 1080, 75}).bands;
  const auto ms = [](const Result& x) {
    return x.pictures > 0 ? 1000 * x.wall_seconds / x.pictures : 0;
  };
  std::printf(
      "%-16s q75 @20/s whole %6.2f ms %6.1f pictures/CPU-s, %u bands %6.2f ms %6.1f "
      "pictures/CPU-s; banded/whole: pictures/CPU-s %.2f, ms %.2f\n",
      frame, ms(r.whole), per_cpu_second(r.whole), bands, ms(r.banded), per_cpu_second(r.banded),
      ratio(r.banded, r.whole), ms(r.whole) > 0 ? ms(r.banded) / ms(r.whole) : 0);
  std::fflush(stdout);
}

void compare_bands_on_both_frames(const std::string& display, double seconds) {
  std::printf("1920x1080 picture whole and in bands, %.0f s per run; x: pictures/s over whole\n",
              seconds / 2);
  compare_paced(display, "desktop pattern", seconds);
  compare_bands(display, "desktop pattern", seconds / 2);
  const auto terminals = orvo::bench::BusyTerminals::still(display, 1920, 1080);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  compare_paced(display, "still terminals", seconds);
  compare_bands(display, "still terminals", seconds / 2);
}

// Only the paced comparison, `repeats` times on each frame, whole and banded in turn.
void compare_paced_on_both_frames(const std::string& display, double seconds, int repeats) {
  std::printf("1920x1080 picture whole and banded by turns at 20 pictures/s, %.0f s per run\n",
              seconds);
  for (int i = 0; i < repeats; ++i)
    compare_paced(display, "desktop pattern", seconds);
  const auto terminals = orvo::bench::BusyTerminals::still(display, 1920, 1080);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < repeats; ++i)
    compare_paced(display, "still terminals", seconds);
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
  const std::string display = server->display();
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "bands") {
    compare_bands_on_both_frames(display, seconds);
    return 0;
  }
  if (only == "paced") {
    compare_paced_on_both_frames(display, seconds, 3);
    return 0;
  }
  const Result ours_30 = in_fresh_process([&] { return run_ours(display, seconds, 30); });
  const Result ffmpeg_30 = run_ffmpeg(display, seconds, 30);
  const Result ours_max = in_fresh_process([&] { return run_ours(display, seconds, 0); });
  const Result ours_max_host_heap =
      in_fresh_process([&] { return run_ours(display, seconds, 0, kHostMmapThreshold); });
  const Result library = in_fresh_process([&] { return run_library(display, seconds); });
  print("orvo capture+JPEG @30/s", ours_30);
  print("ffmpeg x11grab+mjpeg @30/s", ffmpeg_30);
  print("orvo capture+JPEG back to back", ours_max);
  print("  the same, mmap threshold 256 KiB", ours_max_host_heap);
  print("libjpeg-turbo alone (tjbench loop)", library);
  std::printf("pictures per CPU-second, orvo / ffmpeg at 30/s: %.2f\n", ratio(ours_30, ffmpeg_30));
  std::printf(
      "pictures per CPU-second, orvo back to back / library: %.2f (%.2f with the host's "
      "mmap threshold)\n",
      ratio(ours_max, library), ratio(ours_max_host_heap, library));
  compare_bands_on_both_frames(display, seconds);
  return 0;
}
