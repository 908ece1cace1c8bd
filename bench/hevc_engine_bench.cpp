// HEVC encoding of a live X display through the host's pipeline (capture, frame source, encoder
// thread with the x265-backed stand-in, fragment writer, output queue) beside ffmpeg's x11grab
// with libx265 set up as the host sets it up (4:2:0 Main, ultrafast/zerolatency, its bit rate
// and rate control, keyframe interval, pool and frame threads, SAO), on the same display in the
// same run. Both sides' settings are printed, and both streams are checked after every run
// (ffprobe: Main, yuv420p, the size; in ffmpeg's the options libx265 wrote into it: the host's);
// a stream that differs ends the benchmark. ffmpeg writes one frame per grab (its progress counts
// of repeats and drops are read, and more than a few end the benchmark) and draws the pointer
// when the host's capture does. Both sides run as processes of their own for the same time and
// are measured whole, start-up and warm-up included: CPU time per encoded frame, encoded frames
// per second and the process's peak resident size; each side's stream is decoded afterwards for
// its bit rate beside the host's target and its share of frames that show new pixels. The
// screen (Xvfb and what changes it) runs on cores of its own (screen_cores.h), so neither side is
// charged for it, and libx265's pool threads, which put themselves on every core of their NUMA
// node, are moved back onto the measured cores while each side runs.
//
//   [BENCH_SCREEN_CPUS=list] hevc_engine_bench [seconds per run, default 8]
//       [animated|terminals|still] [pairs, default 1]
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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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
#include "host_pointer.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "screen_cores.h"
#include "spread.h"
#include "steal_time.h"
#include "stream_probe.h"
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
  // What ffprobe read in the side's stream.
  std::string probed;
  // The stream's packets in bits per second of the run, and the percentage of its decoded frames
  // that differ from the frame before; below 0 when unread.
  double bits_per_second = -1;
  double new_percent = -1;
  // ffmpeg's own count of its frames, repeats and drops (its side only).
  orvo::bench::PeerProgress counted;
  // Threads moved back onto the measured cores (see ScreenCores::keep_measured).
  int moved_threads = 0;
};

double mbit_per_second(const Result& r) {
  return r.bits_per_second > 0 ? r.bits_per_second / 1e6 : 0;
}

void print(const std::string& name, const Result& r) {
  std::printf(
      "%-36s %7.1f frames/s %8.2f CPU-ms/frame %7.1f MiB peak, %d threads kept on the "
      "measured cores; %.2f Mbit/s (target %.2f), %.0f%% of frames with new pixels\n",
      name.c_str(), r.frames / r.wall_seconds, 1000.0 * r.cpu_seconds / r.frames,
      r.peak_resident_mib, r.moved_threads, mbit_per_second(r), kBitrate / 1e6, r.new_percent);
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

// The fragmented MP4 of a video packet (the initialization segment in the first one, then the
// picture's fragment) appended to `stream`, the packet's own header left out: the packets one
// after another are the stream a viewer plays.
void write_packet_media(const std::vector<std::uint8_t>& packet, std::ofstream& stream) {
  if (packet.size() < 4) return;
  const std::size_t header = 4 + ((std::size_t{packet[0]} << 24) | (std::size_t{packet[1]} << 16) |
                                  (std::size_t{packet[2]} << 8) | std::size_t{packet[3]});
  if (header > packet.size()) return;
  stream.write(reinterpret_cast<const char*>(packet.data() + header),
               static_cast<std::streamsize>(packet.size() - header));
}

// The host's pipeline in this process; the number of packets it produced. Their media go to
// `stream_path`, as ffmpeg writes its stream out, for ffprobe, the bit rate and the new frames.
double encode_with_our_pipeline(const std::string& display, std::uint32_t width, double seconds,
                                const std::string& stream_path) {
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
  std::ofstream stream(stream_path, std::ios::binary);
  double frames = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    auto packet = hevc::next_video_packet(lock);
    if (packet && !packet->empty()) {
      write_packet_media(*packet, stream);
      ++frames;
    } else {
      // As a viewer pulls: a pause after an empty pull (bench/viewer_load's default), not a
      // poll every millisecond that the host's own threads would be charged for.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (frames > 0) {
    std::printf("  of which the capture thread %.2f CPU-ms/frame\n",
                1000.0 * threads_cpu_seconds("x11-capture") / frames);
    std::fflush(stdout);
  }
  return frames;
}

// Waits for child `pid` to end, keeping its threads on the measured cores meanwhile; its status
// and resource use, and how many threads were moved back.
int wait_on_measured_cores(pid_t pid, const orvo::bench::ScreenCores& cores, int& status,
                           rusage& usage) {
  int moved = 0;
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    moved += cores.keep_measured(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return moved;
}

// Runs `work` in a child process and measures that whole process; `work` returns the frames.
template <class Work>
Result measure_child(const orvo::bench::ScreenCores& cores, Work work) {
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
  int status = 0;
  rusage usage{};
  const int moved = wait_on_measured_cores(pid, cores, status, usage);
  // The child wrote its count before it ended, so it is in the pipe now.
  double frames = 0;
  if (read(report[0], &frames, sizeof frames) != sizeof frames) frames = 0;
  close(report[0]);
  Result result;
  result.moved_threads = moved;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  result.peak_resident_mib = peak_resident_mib(usage);
  result.frames = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames : 0;
  return result;
}

// What ffprobe reads in a stream of the host's settings.
orvo::bench::ExpectedFields host_stream_fields(std::uint32_t width, std::uint32_t height) {
  return {{"codec_name", "hevc"},
          {"profile", "Main"},
          {"pix_fmt", "yuv420p"},
          {"width", std::to_string(width)},
          {"height", std::to_string(height)}};
}

// A side's stream read the same way whichever side made it: bits per second over the run and
// the frames that show new pixels.
void read_stream(const std::string& path, double seconds, Result& result) {
  if (const auto bytes = orvo::bench::video_packet_bytes(path))
    result.bits_per_second = 8 * *bytes / seconds;
  result.new_percent = orvo::bench::new_pixel_percent(path);
}

// Our pipeline's run; its stream is checked with ffprobe as ffmpeg's stream is, so that both
// sides are seen to encode the same format.
Result run_ours(const std::string& display, std::uint32_t width, std::uint32_t height,
                double seconds, const orvo::bench::ScreenCores& cores) {
  const orvo::bench::TemporaryFile stream("hevc_engine_bench_ours");
  if (stream.path().empty()) return {};
  Result result = measure_child(
      cores, [&] { return encode_with_our_pipeline(display, width, seconds, stream.path()); });
  const orvo::bench::StreamCheck check =
      orvo::bench::check_stream(stream.path(), host_stream_fields(width, height));
  if (result.frames > 0) {
    orvo::bench::refuse_unlike_work(
        "the host's pipeline did not make the stream ffmpeg is checked against", check.differences);
  }
  result.probed = check.seen;
  read_stream(stream.path(), seconds, result);
  return result;
}

// The libx265 settings of both sides: the host's, as its encoder stand-in sets libx265 up, and
// ffmpeg's from the same list (minus its log level). ffmpeg converts x11grab's bgr0 to 4:2:0
// itself, as the host converts to NV12 before encoding.
std::vector<std::string> host_x265_options(std::uint32_t width, std::uint32_t height) {
  return orvo::platform::media::x265_stream_options(width, height, kFps, kBitrate);
}

std::string joined(const std::vector<std::string>& options, const char* separator) {
  std::string text;
  for (const std::string& option : options)
    text += (text.empty() ? "" : separator) + option;
  return text;
}

std::string as_ffmpeg_x265_param(const std::string& option);

std::string ffmpeg_x265_params(std::uint32_t width, std::uint32_t height) {
  std::string params = "log-level=error";
  for (const std::string& option : host_x265_options(width, height))
    params += ":" + as_ffmpeg_x265_param(option);
  return params;
}

// The option as ffmpeg's -x265-params takes it: every option as name=value ("sao=1",
// "open-gop=0"), and no ':' inside a value, since that separates the options.
std::string as_ffmpeg_x265_param(const std::string& option) {
  if (option.find('=') == std::string::npos) {
    return option.starts_with("no-") ? option.substr(3) + "=0" : option + "=1";
  }
  std::string param = option;
  std::ranges::replace(param, ':', ',');
  return param;
}

std::vector<std::string> ffmpeg_arguments(const std::string& display, std::uint32_t width,
                                          std::uint32_t height, double seconds, bool draw_pointer,
                                          const std::string& progress, const std::string& output) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return orvo::bench::ffmpeg_grab_command({display, size, kFps, draw_pointer}, progress,
                                          {"-t",           std::to_string(seconds),
                                           "-pix_fmt",     "yuv420p",
                                           "-c:v",         "libx265",
                                           "-preset",      "ultrafast",
                                           "-tune",        "zerolatency",
                                           "-profile:v",   "main",
                                           "-b:v",         std::to_string(kBitrate),
                                           "-g",           std::to_string(kFps),
                                           "-x265-params", ffmpeg_x265_params(width, height),
                                           "-f",           "hevc",
                                           "-y",           output});
}

// The options libx265 wrote into the stream's information message ("... options: a=1 b ...").
std::vector<std::string> stream_x265_options(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t at = bytes.find("options: ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + 9;
  std::size_t end = start;
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] < 0x7f)
    ++end;
  std::vector<std::string> options;
  std::istringstream words(bytes.substr(start, end - start));
  for (std::string word; words >> word;)
    options.push_back(word);
  return options;
}

// "sao" and "no-sao" are the same option; "deblock=0:0" and "no-deblock" too.
std::string option_name(const std::string& option) {
  std::string name = option.substr(0, option.find('='));
  return name.starts_with("no-") ? name.substr(3) : name;
}

// ffmpeg's stream against what the host's settings make: profile, chroma, size, and each of the
// host's libx265 options as the stream reports it.
orvo::bench::StreamCheck check_ffmpeg_stream(const std::string& path, std::uint32_t width,
                                             std::uint32_t height) {
  orvo::bench::StreamCheck check =
      orvo::bench::check_stream(path, host_stream_fields(width, height));
  const std::vector<std::string> theirs = stream_x265_options(path);
  if (theirs.empty()) check.differences.push_back("no libx265 options in ffmpeg's stream");
  for (const std::string& ours : host_x265_options(width, height)) {
    const auto same_name = std::ranges::find(theirs, option_name(ours), option_name);
    const std::string their_value = same_name == theirs.end() ? "(missing)" : *same_name;
    if (their_value != ours)
      check.differences.push_back("libx265 " + their_value + " in ffmpeg's stream, the host's " +
                                  ours);
  }
  return check;
}

// ffmpeg for the same wall time as our run (not a fixed frame count), so that under a varying
// load both sides of a pair see the same stretch of it; the frames it encoded come from its
// progress report. Its stream goes to a file that is checked against the host's settings after
// the run; a stream made with other settings ends the benchmark.
Result run_ffmpeg(const std::string& display, std::uint32_t width, std::uint32_t height,
                  double seconds, bool draw_pointer, const orvo::bench::ScreenCores& cores) {
  const orvo::bench::TemporaryFile progress("hevc_engine_bench_progress");
  const orvo::bench::TemporaryFile output("hevc_engine_bench_stream");
  if (progress.path().empty() || output.path().empty()) return {};
  std::vector<std::string> args = ffmpeg_arguments(display, width, height, seconds, draw_pointer,
                                                   progress.path(), output.path());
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
  const int moved = wait_on_measured_cores(pid, cores, status, usage);
  Result result;
  result.moved_threads = moved;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu_seconds = cpu_seconds(usage);
  result.peak_resident_mib = peak_resident_mib(usage);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    result.counted = orvo::bench::read_progress(progress.path());
  result.frames = result.counted.frames;
  const orvo::bench::StreamCheck check = check_ffmpeg_stream(output.path(), width, height);
  if (result.frames > 0)
    orvo::bench::refuse_unlike_work("ffmpeg did not encode as the host does", check.differences);
  result.probed = check.seen;
  read_stream(output.path(), seconds, result);
  return result;
}

double cpu_ms_per_frame(const Result& r) {
  return r.frames > 0 ? 1000.0 * r.cpu_seconds / r.frames : 0;
}
double fps(const Result& r) {
  return r.wall_seconds > 0 ? r.frames / r.wall_seconds : 0;
}

// Alternating pairs on one display; prints each run and, with several pairs, the medians.
void compare(const std::string& display, std::uint32_t width, std::uint32_t height, double seconds,
             bool draw_pointer, int pairs, const std::string& label,
             const orvo::bench::ScreenCores& cores) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<Result> ours;
  std::vector<Result> theirs;
  const orvo::bench::StealMeter steal;
  for (int pair = 0; pair < pairs; ++pair) {
    ours.push_back(run_ours(display, width, height, seconds, cores));
    theirs.push_back(run_ffmpeg(display, width, height, seconds, draw_pointer, cores));
    print("orvo pipeline " + size + " " + label, ours.back());
    print("ffmpeg x11grab+libx265 " + size + " " + label, theirs.back());
    std::printf("  ffmpeg's own count: %s\n", orvo::bench::describe(theirs.back().counted).c_str());
    orvo::bench::refuse_repeated_frames(theirs.back().counted);
    if (pair == 0) {
      std::printf("ffprobe of orvo's stream:   %s\nffprobe of ffmpeg's stream: %s\n",
                  ours.back().probed.c_str(), theirs.back().probed.c_str());
    }
  }
  std::vector<double> ratios;
  std::vector<double> our_ms, their_ms, our_fps, their_fps, our_mib, their_mib, our_mbit,
      their_mbit, our_new, their_new;
  for (int pair = 0; pair < pairs; ++pair) {
    our_mbit.push_back(mbit_per_second(ours[pair]));
    their_mbit.push_back(mbit_per_second(theirs[pair]));
    our_new.push_back(ours[pair].new_percent);
    their_new.push_back(theirs[pair].new_percent);
    our_ms.push_back(cpu_ms_per_frame(ours[pair]));
    their_ms.push_back(cpu_ms_per_frame(theirs[pair]));
    our_fps.push_back(fps(ours[pair]));
    their_fps.push_back(fps(theirs[pair]));
    our_mib.push_back(ours[pair].peak_resident_mib);
    their_mib.push_back(theirs[pair].peak_resident_mib);
    ratios.push_back(their_ms.back() > 0 ? our_ms.back() / their_ms.back() : 0);
  }
  using orvo::bench::median;
  std::printf(
      "median of %d: orvo %.1f CPU-ms/frame %.1f fps %.1f MiB peak %.2f Mbit/s %.0f%% new; "
      "ffmpeg %.1f CPU-ms/frame %.1f fps %.1f MiB peak %.2f Mbit/s %.0f%% new (target %.2f "
      "Mbit/s); CPU per frame orvo / ffmpeg %.2f\n",
      pairs, median(our_ms), median(our_fps), median(our_mib), median(our_mbit), median(our_new),
      median(their_ms), median(their_fps), median(their_mib), median(their_mbit), median(their_new),
      kBitrate / 1e6, median(ratios));
  std::printf("steal time on this process's CPUs during the runs: %.0f%%\n", steal.percent());
}

}  // namespace

int run(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
  const std::string screen = argc > 2 ? argv[2] : "animated";
  const int pairs = argc > 3 ? std::max(1, std::stoi(argv[3])) : 1;
  const auto cores = orvo::bench::ScreenCores::split_affinity();
  cores.run_measured();
  std::printf("%u fps, %u bit/s, keyframe every %u frames, %.0f s per run, %u cores; %s screen\n",
              kFps, kBitrate, kFps, seconds, std::thread::hardware_concurrency(), screen.c_str());
  std::printf("%s\n", cores.describe().c_str());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{1920u, 1080u}};
  if (screen == "animated") sizes.insert(sizes.begin(), {1280u, 720u});
  for (const auto& [width, height] : sizes) {
    const auto options = host_x265_options(width, height);
    if (options.empty()) {
      std::fprintf(stderr, "libx265 refuses the host's settings at %ux%u\n", width, height);
      return 1;
    }
    auto server = [&] {
      const auto on_screen = cores.on_screen();
      return orvo::testing::XvfbServer::start({.width = width, .height = height});
    }();
    if (!server) {
      std::fprintf(stderr, "no Xvfb: %s\n", server.error().c_str());
      return 1;
    }
    const bool draw_pointer = orvo::bench::host_draws_pointer(server->display());
    std::printf(
        "host: BGRA to NV12 (BT.709), libx265 4:2:0 Main, ultrafast/zerolatency, %s; its capture "
        "%s the pointer\n",
        joined(options, " ").c_str(), draw_pointer ? "draws" : "does not draw");
    std::printf(
        "ffmpeg: %s\n(both streams are checked with ffprobe, ffmpeg's against the host's libx265 "
        "options, and decoded after each run; ffmpeg's repeats and drops are read from its "
        "progress)\n",
        joined(ffmpeg_arguments("<display>", width, height, seconds, draw_pointer, "<progress>",
                                "<stream.hevc>"),
               " ")
            .c_str());
    if (screen == "terminals" || screen == "still") {
      const auto terminals = [&] {
        const auto on_screen = cores.on_screen();
        return screen == "terminals"
                   ? orvo::bench::BusyTerminals::start(server->display(), width, height)
                   : orvo::bench::BusyTerminals::still(server->display(), width, height);
      }();
      // Let the terminals map and fill up before measuring.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      compare(server->display(), width, height, seconds, draw_pointer, pairs, screen, cores);
    } else {
      const int painter = [&] {
        const auto on_screen = cores.on_screen();
        return orvo::bench::animate_desktop_pattern(server->display(), width, height, kFps);
      }();
      compare(server->display(), width, height, seconds, draw_pointer, pairs, "animated", cores);
      kill(painter, SIGKILL);
      waitpid(painter, nullptr, 0);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  return orvo::bench::run_refusing_unlike_work([&] { return run(argc, argv); });
}
