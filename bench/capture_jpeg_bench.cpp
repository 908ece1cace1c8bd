// Capture + JPEG pictures of a 1920x1080 X display at quality 75 (4:2:0), beside ffmpeg's x11grab
// with its MJPEG encoder at the same chroma sampling (both sides' pictures checked with ffprobe
// after each pair) on the same display in the same run, and beside the library alone: the
// loop tjbench measures (one compressor, one destination of the worst-case size) over frames
// captured the same way. ffmpeg writes one picture per grab (no repeats to keep a constant rate:
// its progress counts are read and a run with more than a few repeats or drops ends the
// benchmark) and draws the pointer when the host's capture does. The screens change between
// grabs (xterms busy scrolling text, the desktop pattern scrolled 30 times a second); both
// sides' pictures of a pair are decoded, and each run says how many showed pixels the picture
// before had not. Against the library, ours takes each new frame as it comes (once more with
// every frame copied out of the X server's shared memory, as frames were before they were
// encoded where the server wrote them) and the library loop goes round frames captured from the
// same screen. Prints pictures per second and per CPU-second of each, and the
// ratios to ffmpeg and to the library, with their medians over pairs of runs taken by turns.
// Every run is a process of its own, forked before this one has done any work, so no run sees
// the allocator state another left behind. The screen (Xvfb and what changes it) runs on cores
// of its own (screen_cores.h), so neither side is charged for it.
//
//   [BENCH_SCREEN_CPUS=list] capture_jpeg_bench [seconds per run, default 8]
//       [changing | terminals | animated | still | bands | paced, default changing]
//       [pairs, default 1]
//
// "changing" compares on the busy terminals and then on the animated pattern; "still" on the
// painted pattern left as it is (after the first grab there is nothing new to capture, so it
// shows the encode alone); "bands" and "paced" compare whole and banded encoding only.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_session.h"
#include "capture/jpeg_frame.h"
#include "cpu_time.h"
#include "desktop_pattern.h"
#include "host_pointer.h"
#include "platform/jpeg_encoder.h"
#include "platform/x11_capture.h"
#include "screen_cores.h"
#include "spread.h"
#include "steal_time.h"
#include "stream_probe.h"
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
  // The percentage of its decoded pictures that differ from the picture before; below 0 when not
  // counted.
  double new_percent = -1;
};

void print(const std::string& name, const Result& r) {
  std::printf("%-40s %8.1f pictures/s %8.1f pictures/CPU-s %8.0f bytes/picture", name.c_str(),
              r.pictures / r.wall_seconds, r.pictures / r.cpu_seconds, r.bytes_per_picture);
  if (r.new_percent >= 0) std::printf(" %5.1f%% with new pixels", r.new_percent);
  std::printf("\n");
  std::fflush(stdout);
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

constexpr int kQuality = 75;

orvo::capture::CaptureSettings picture_settings() {
  orvo::capture::CaptureSettings settings;
  settings.jpeg_width = 1920;
  settings.jpeg_quality = kQuality;
  settings.target_fps = 60;
  return settings;
}

namespace lib = orvo::platform::capture;

// The X capture library with read-backs that do not lend their memory, so that the frame
// handler copies every frame, as it does for libraries that reuse their memory: the copy's cost
// beside the same pipeline without it.
class CopyingLibrary final : public lib::Library {
 public:
  explicit CopyingLibrary(std::shared_ptr<lib::Library> inner) : inner_(std::move(inner)) {}
  std::expected<lib::Monitor, lib::LibraryError> primary_monitor() override {
    return inner_->primary_monitor();
  }
  std::optional<lib::DisplayMode> current_display_mode(const lib::Monitor& monitor) override {
    return inner_->current_display_mode(monitor);
  }
  std::expected<bool, lib::LibraryError> query_support(lib::SupportQuery query) override {
    return inner_->query_support(query);
  }
  std::expected<std::unique_ptr<lib::Session>, lib::StartError> start(
      const lib::SessionSettings& settings, lib::FrameHandlerFactory make_handler) override {
    return inner_->start(settings, [make_handler = std::move(make_handler)] {
      return std::unique_ptr<lib::FrameHandler>(new Handler(make_handler()));
    });
  }

 private:
  class Unlent final : public lib::ReadBack {
   public:
    explicit Unlent(std::unique_ptr<lib::ReadBack> inner) : inner_(std::move(inner)) {}
    const std::uint8_t* data() const override { return inner_->data(); }
    std::uint32_t row_pitch() const override { return inner_->row_pitch(); }

   private:
    std::unique_ptr<lib::ReadBack> inner_;
  };
  class Frame final : public lib::Frame {
   public:
    explicit Frame(lib::Frame& inner) : inner_(inner) {}
    std::uint32_t width() const override { return inner_.width(); }
    std::uint32_t height() const override { return inner_.height(); }
    orvo::platform::gpu::PixelFormat format() const override { return inner_.format(); }
    const std::shared_ptr<orvo::platform::gpu::Texture2D>& texture() override {
      return inner_.texture();
    }
    orvo::platform::gpu::Device& device() override { return inner_.device(); }
    orvo::platform::gpu::DeviceContext& immediate_context() override {
      return inner_.immediate_context();
    }
    std::expected<std::unique_ptr<lib::ReadBack>, std::string> read_back() override {
      auto read = inner_.read_back();
      if (!read) return std::unexpected(read.error());
      return std::make_unique<Unlent>(std::move(*read));
    }

   private:
    lib::Frame& inner_;
  };
  class Handler final : public lib::FrameHandler {
   public:
    explicit Handler(std::unique_ptr<lib::FrameHandler> inner) : inner_(std::move(inner)) {}
    void on_frame(lib::Frame& frame) override {
      Frame copying(frame);
      inner_->on_frame(copying);
    }

   private:
    std::unique_ptr<lib::FrameHandler> inner_;
  };
  std::shared_ptr<lib::Library> inner_;
};

orvo::capture::CaptureEnvironment display_environment(const std::string& display,
                                                      bool copying = false) {
  std::shared_ptr<lib::Library> library = lib::make_x11_capture_library({.display = display});
  if (copying) library = std::make_shared<CopyingLibrary>(std::move(library));
  return {std::move(library), orvo::platform::system_apartment_runtime(),
          orvo::platform::system_clock()};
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

// How our pictures are asked for: one every 1/fps seconds, one of each new frame as soon as
// capture has it, or back to back.
struct Pace {
  int fps = 0;           // 0: each new frame; below 0: back to back
  bool copying = false;  // every frame copied, see CopyingLibrary
};

// Waits until the newest frame is another than `shown` (held, so its buffer is not reused for
// a newer frame); none when capture gives nothing for 5 s.
std::optional<orvo::capture::FrameSnapshot> next_new_frame(
    orvo::capture::CaptureLock& lock, const orvo::capture::SharedBytes& shown) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < limit) {
    auto snapshot = orvo::capture::snapshot_newest_frame(lock);
    if (snapshot && snapshot->bgra && !snapshot->bgra->empty() && snapshot->bgra != shown)
      return snapshot;
    // A few looks per frame at 30 frames/s: a tighter poll would charge ours for wake-ups
    // that no viewer's request costs the host.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Our pipeline, as the desktop service serves a viewer's picture requests. Every picture goes to
// `pictures`, when named, as ffmpeg writes each of its own out, for ffprobe and the count of new
// pictures.
Result run_ours(const std::string& display, double seconds, Pace pace,
                const char* pictures = nullptr) {
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display, pace.copying));
  if (!warm_up(lock)) return {};
  // Band workers shared by the pictures, as the desktop service has them.
  orvo::platform::JpegBandWorkers workers;
  std::ofstream written;
  if (pictures != nullptr) written.open(pictures, std::ios::binary);
  Result result;
  double bytes = 0;
  const auto period = std::chrono::nanoseconds(pace.fps > 0 ? 1'000'000'000 / pace.fps : 0);
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  auto next = start;
  // Each picture is written into the memory of the one before, as the desktop service reuses
  // the memory of pictures its viewers let go.
  std::vector<std::uint8_t> previous;
  orvo::capture::SharedBytes shown;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto snapshot =
        pace.fps == 0 ? next_new_frame(lock, shown) : orvo::capture::snapshot_newest_frame(lock);
    if (!snapshot) break;
    shown = snapshot->bgra;
    auto picture = orvo::capture::encode_frame_snapshot(workers, snapshot, std::move(previous));
    if (picture && !picture->empty()) {
      ++result.pictures;
      bytes += static_cast<double>(picture->size());
      if (written.is_open()) {
        written.write(reinterpret_cast<const char*>(picture->data()),
                      static_cast<std::streamsize>(picture->size()));
      }
      previous = std::move(*picture);
    }
    next += period;
    if (pace.fps > 0) std::this_thread::sleep_until(next);
  }
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = self_cpu_seconds() - cpu_start;
  result.bytes_per_picture = bytes / result.pictures;
  stop_capture(lock);
  return result;
}

// Frames the screen showed one after another, as capture delivered them (each one new), copied.
std::vector<std::vector<std::uint8_t>> captured_frames(const std::string& display,
                                                       std::size_t count) {
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display));
  if (!warm_up(lock)) return {};
  std::vector<std::vector<std::uint8_t>> frames;
  orvo::capture::SharedBytes shown;
  while (frames.size() < count) {
    const auto snapshot = next_new_frame(lock, shown);
    if (!snapshot || snapshot->width != 1920 || snapshot->height != 1080) break;
    shown = snapshot->bgra;
    frames.emplace_back(snapshot->bgra->begin(), snapshot->bgra->end());
  }
  stop_capture(lock);
  return frames;
}

// The library alone, as tjbench measures it: one compressor and one destination of the
// worst-case size made before the loop, frames encoded over and over at our settings. On a
// still screen that is one frame; on a changing one the loop goes round `count` frames captured
// from it one after another, so that each encode sees other pixels than the one before.
Result run_library(const std::string& display, double seconds, std::size_t count, double rate = 0) {
  const auto frames = captured_frames(display, count);
  if (frames.size() != count) return {};
  const int width = 1920;
  const int height = 1080;
  const std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  const unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> destination(tjAlloc(capacity), &tjFree);
  Result result;
  double bytes = 0;
  const double cpu_start = self_cpu_seconds();
  const auto start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate > 0 ? 1 / rate : 0));
  auto next = start;
  for (std::size_t i = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++i) {
    if (rate > 0) std::this_thread::sleep_until(next += period);
    unsigned char* target = destination.get();
    unsigned long size = capacity;
    if (tjCompress2(handle.get(), frames[i % count].data(), width, width * 4, height, TJPF_BGRX,
                    &target, &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC) != 0) {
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

// The pix_fmt ffprobe reads in the host's pictures at `quality`: the chroma sampling its MCU
// size tells.
std::string host_pix_fmt(int quality) {
  const auto mcu = orvo::platform::jpeg_mcu_size(quality);
  if (mcu.width == 16 && mcu.height == 16) return "yuvj420p";
  if (mcu.width == 16) return "yuvj422p";
  return "yuvj444p";
}

// What ffprobe reads in a picture of the host's.
orvo::bench::ExpectedFields host_picture_fields() {
  return {{"codec_name", "mjpeg"},
          {"pix_fmt", host_pix_fmt(kQuality)},
          {"width", "1920"},
          {"height", "1080"}};
}

std::vector<std::string> ffmpeg_arguments(const std::string& display, const std::string& seconds,
                                          int fps, bool draw_pointer, const std::string& progress) {
  return orvo::bench::ffmpeg_grab_command({display, "1920x1080", fps, draw_pointer}, progress,
                                          {"-t", seconds, "-pix_fmt", host_pix_fmt(kQuality),
                                           "-c:v", "mjpeg", "-q:v", "5", "-f", "mjpeg", "pipe:1"});
}

struct PeerRun {
  Result result;
  orvo::bench::PeerProgress progress;
};

// ffmpeg grabbing the same display and encoding MJPEG at the host's chroma sampling for as long as
// our run (not a count of pictures: one picture per grab takes as long as ffmpeg's grabs take),
// writing its pictures to this process, which keeps them in `pictures` for ffprobe and the count
// of new ones. Its own counts of pictures, repeats and drops come from its progress report.
PeerRun run_ffmpeg(const std::string& display, double seconds, int fps, bool draw_pointer,
                   const std::string& pictures) {
  const orvo::bench::TemporaryFile progress("capture_jpeg_bench_progress");
  if (progress.path().empty()) return {};
  std::vector<std::string> args =
      ffmpeg_arguments(display, std::to_string(seconds), fps, draw_pointer, progress.path());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  std::fflush(stdout);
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
  std::ofstream kept(pictures, std::ios::binary);
  char buffer[1 << 16];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    bytes += static_cast<double>(n);
    kept.write(buffer, n);
  }
  kept.close();
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  PeerRun run;
  Result& result = run.result;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    run.progress = orvo::bench::read_progress(progress.path());
  result.pictures = run.progress.frames;
  result.bytes_per_picture = result.pictures > 0 ? bytes / result.pictures : 0;
  return run;
}

// A file of this run's own for one side's pictures.
struct PictureFile : orvo::bench::TemporaryFile {
  PictureFile() : TemporaryFile("capture_jpeg_bench") {}
};

// Both sides' pictures as ffprobe reads them, the same chroma sampling and size as the host's
// settings, or the benchmark ends: ffmpeg's MJPEG encodes 4:4:4 unless told otherwise, where the
// host encodes 4:2:0 below quality 90, and that alone moves the ratio by more than a tenth.
void check_same_pictures(const PictureFile& ours, const PictureFile& theirs, bool print) {
  const orvo::bench::StreamCheck our_check =
      orvo::bench::check_stream(ours.path(), host_picture_fields());
  const orvo::bench::StreamCheck their_check =
      orvo::bench::check_stream(theirs.path(), host_picture_fields());
  if (print) {
    std::printf("ffprobe of orvo's picture:   %s\nffprobe of ffmpeg's pictures: %s\n",
                our_check.seen.c_str(), their_check.seen.c_str());
  }
  orvo::bench::refuse_unlike_work("the host's pictures are not the ones ffmpeg is checked against",
                                  our_check.differences);
  orvo::bench::refuse_unlike_work("ffmpeg did not encode as the host does",
                                  their_check.differences);
}

// The newest frame of the display, captured once.
std::optional<std::vector<std::uint8_t>> capture_frame(const std::string& display) {
  orvo::capture::CaptureLock lock(picture_settings(), display_environment(display));
  if (!warm_up(lock)) return std::nullopt;
  const auto snapshot = orvo::capture::snapshot_newest_frame(lock);
  stop_capture(lock);
  if (!snapshot || !snapshot->bgra || snapshot->width != 1920 || snapshot->height != 1080)
    return std::nullopt;
  return std::vector<std::uint8_t>(snapshot->bgra->begin(), snapshot->bgra->end());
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

// Still terminals on the screen's cores.
orvo::bench::BusyTerminals still_terminals(const std::string& display,
                                           const orvo::bench::ScreenCores& cores) {
  const auto on_screen = cores.on_screen();
  return orvo::bench::BusyTerminals::still(display, 1920, 1080);
}

void compare_bands_on_both_frames(const std::string& display, double seconds,
                                  const orvo::bench::ScreenCores& cores) {
  std::printf("1920x1080 picture whole and in bands, %.0f s per run; x: pictures/s over whole\n",
              seconds / 2);
  compare_paced(display, "desktop pattern", seconds);
  compare_bands(display, "desktop pattern", seconds / 2);
  const auto terminals = still_terminals(display, cores);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  compare_paced(display, "still terminals", seconds);
  compare_bands(display, "still terminals", seconds / 2);
}

// Only the paced comparison, `repeats` times on each frame, whole and banded in turn.
void compare_paced_on_both_frames(const std::string& display, double seconds, int repeats,
                                  const orvo::bench::ScreenCores& cores) {
  std::printf("1920x1080 picture whole and banded by turns at 20 pictures/s, %.0f s per run\n",
              seconds);
  for (int i = 0; i < repeats; ++i)
    compare_paced(display, "desktop pattern", seconds);
  const auto terminals = still_terminals(display, cores);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int i = 0; i < repeats; ++i)
    compare_paced(display, "still terminals", seconds);
}

}  // namespace

// Pairs of runs by turns on the screen showing now: ours at 30 pictures/s beside ffmpeg at 30,
// and ours on each new frame beside the library loop; each run and the medians are printed.
void compare_on_screen(const std::string& display, bool draw_pointer, const std::string& screen,
                       double seconds, int pairs, bool changing) {
  // A still screen has one frame to show, again and again.
  const std::size_t library_frames = changing ? 16 : 1;
  const Pace against_library{changing ? 0 : -1};
  std::printf("\n%s screen\n", screen.c_str());
  std::vector<double> to_ffmpeg, to_library, ours_30, ffmpeg_30, ours_new, library, uncopied,
      to_paced_library, our_new_share, their_new_share;
  const orvo::bench::StealMeter steal;
  for (int pair = 0; pair < pairs; ++pair) {
    const PictureFile our_pictures;
    Result ours = in_fresh_process(
        [&] { return run_ours(display, seconds, {30}, our_pictures.path().c_str()); });
    const PictureFile their_pictures;
    const PeerRun peer = run_ffmpeg(display, seconds, 30, draw_pointer, their_pictures.path());
    Result theirs = peer.result;
    ours.new_percent = orvo::bench::new_pixel_percent(our_pictures.path());
    theirs.new_percent = orvo::bench::new_pixel_percent(their_pictures.path());
    print("orvo capture+JPEG @30/s", ours);
    print("ffmpeg x11grab+mjpeg @30/s", theirs);
    std::printf("  ffmpeg's own count: %s\n", orvo::bench::describe(peer.progress).c_str());
    orvo::bench::refuse_repeated_frames(peer.progress);
    if (ours.pictures > 0 && theirs.pictures > 0)
      check_same_pictures(our_pictures, their_pictures, pair == 0);
    our_new_share.push_back(ours.new_percent);
    their_new_share.push_back(theirs.new_percent);
    const Result fresh =
        in_fresh_process([&] { return run_ours(display, seconds, against_library); });
    print(changing ? "orvo capture+JPEG of each new frame" : "orvo capture+JPEG back to back",
          fresh);
    Pace copying = against_library;
    copying.copying = true;
    const Result copied = in_fresh_process([&] { return run_ours(display, seconds, copying); });
    print("  the same, each frame copied", copied);
    const Result alone =
        in_fresh_process([&] { return run_library(display, seconds, library_frames); });
    print("libjpeg-turbo alone (tjbench loop, " + std::to_string(library_frames) + " frame" +
              (library_frames == 1 ? ")" : "s)"),
          alone);
    // The loop at the rate ours ran at: how much of the difference is the idle time between
    // pictures (caches and CPU left to others), which the loop at full speed never has.
    const double our_rate = fresh.wall_seconds > 0 ? fresh.pictures / fresh.wall_seconds : 0;
    const Result paced =
        in_fresh_process([&] { return run_library(display, seconds, library_frames, our_rate); });
    print("  the same at ours' rate", paced);
    to_paced_library.push_back(ratio(fresh, paced));
    to_ffmpeg.push_back(ratio(ours, theirs));
    uncopied.push_back(ratio(fresh, copied));
    to_library.push_back(ratio(fresh, alone));
    ours_30.push_back(per_cpu_second(ours));
    ffmpeg_30.push_back(per_cpu_second(theirs));
    ours_new.push_back(per_cpu_second(fresh));
    library.push_back(per_cpu_second(alone));
  }
  std::printf(
      "%s, median of %d: pictures per CPU-second orvo @30/s %.1f, ffmpeg @30/s %.1f: orvo / "
      "ffmpeg %.2f (goal 4); pictures with new pixels orvo %.0f%%, ffmpeg %.0f%%; orvo against the "
      "library %.1f, library %.1f: orvo / library %.2f "
      "(goal 0.9), orvo / library at ours' rate %.2f; without the copy of each frame / with "
      "it %.2f\n",
      screen.c_str(), pairs, orvo::bench::median(ours_30), orvo::bench::median(ffmpeg_30),
      orvo::bench::median(to_ffmpeg), orvo::bench::median(our_new_share),
      orvo::bench::median(their_new_share), orvo::bench::median(ours_new),
      orvo::bench::median(library), orvo::bench::median(to_library),
      orvo::bench::median(to_paced_library), orvo::bench::median(uncopied));
  std::printf("steal time on this process's CPUs during the runs: %.0f%%\n", steal.percent());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  const auto cores = orvo::bench::ScreenCores::split_affinity();
  cores.run_measured();
  auto server = [&] {
    const auto on_screen = cores.on_screen();
    return orvo::testing::XvfbServer::start({.width = 1920, .height = 1080});
  }();
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
    return 1;
  }
  if (!orvo::bench::paint_desktop_pattern(server->display(), 1920, 1080)) return 1;
  std::printf("1920x1080 display, quality %d (%s), %.0f s per run, %u cores\n%s\n", kQuality,
              host_pix_fmt(kQuality).c_str(), seconds, std::thread::hardware_concurrency(),
              cores.describe().c_str());
  const std::string display = server->display();
  const std::string only = argc > 2 ? argv[2] : "";
  if (only == "bands") {
    compare_bands_on_both_frames(display, seconds, cores);
    return 0;
  }
  if (only == "paced") {
    compare_paced_on_both_frames(display, seconds, 3, cores);
    return 0;
  }
  const bool draw_pointer = orvo::bench::host_draws_pointer(display);
  std::string peer;
  for (const std::string& arg :
       ffmpeg_arguments("<display>", "<seconds>", 30, draw_pointer, "<progress>"))
    peer += (peer.empty() ? "" : " ") + arg;
  std::printf(
      "the host's capture %s the pointer\nffmpeg: %s\n(both sides' pictures are checked with "
      "ffprobe and decoded after each pair; ffmpeg's repeats and drops are read from its "
      "progress)\n",
      draw_pointer ? "draws" : "does not draw", peer.c_str());
  const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::string screens = only.empty() ? "changing" : only;
  if (screens == "changing" || screens == "terminals") {
    const auto terminals = [&] {
      const auto on_screen = cores.on_screen();
      return orvo::bench::BusyTerminals::start(display, 1920, 1080);
    }();
    // Let the terminals map and fill up before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    compare_on_screen(display, draw_pointer, "busy terminals", seconds, pairs, true);
  }
  if (screens == "changing" || screens == "animated") {
    const int painter = [&] {
      const auto on_screen = cores.on_screen();
      return orvo::bench::animate_desktop_pattern(display, 1920, 1080, 30);
    }();
    compare_on_screen(display, draw_pointer, "animated pattern (30/s)", seconds, pairs, true);
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    // The pattern as it was before the animation.
    if (!orvo::bench::paint_desktop_pattern(display, 1920, 1080)) return 1;
  }
  if (screens == "still")
    compare_on_screen(display, draw_pointer, "still pattern", seconds, pairs, false);
  if (only != "") return 0;
  std::printf("\n");
  compare_bands_on_both_frames(display, seconds, cores);
  return 0;
}

int main(int argc, char** argv) {
  return orvo::bench::run_refusing_unlike_work([&] { return run(argc, argv); });
}
