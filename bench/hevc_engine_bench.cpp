// HEVC encoding of a live X display through the host's pipeline (capture, frame source, encoder
// thread with the x265-backed stand-in, fragment writer, output queue) beside ffmpeg's x11grab
// with libx265 set up as the host sets it up (4:2:0 Main, ultrafast/zerolatency, its bit rate
// and rate control, keyframe interval, pool and frame threads, SAO), on the same display in the
// same run. Both sides' settings are printed, and ffmpeg's stream is checked after every run
// (ffprobe: Main, yuv420p, the size; the options libx265 wrote into it: the host's); a stream
// that differs ends the benchmark. Both sides run as processes of their own for the same time
// and are measured whole, start-up and warm-up included: CPU time per encoded frame, encoded
// frames per second and the process's peak resident size.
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
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "steal_time.h"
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
                                          std::uint32_t height, double seconds,
                                          const std::string& progress, const std::string& output) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return {"ffmpeg",       "-nostdin",
          "-loglevel",    "error",
          "-progress",    progress,
          "-f",           "x11grab",
          "-framerate",   std::to_string(kFps),
          "-video_size",  size,
          "-i",           display,
          "-t",           std::to_string(seconds),
          "-pix_fmt",     "yuv420p",
          "-c:v",         "libx265",
          "-preset",      "ultrafast",
          "-tune",        "zerolatency",
          "-profile:v",   "main",
          "-b:v",         std::to_string(kBitrate),
          "-g",           std::to_string(kFps),
          "-x265-params", ffmpeg_x265_params(width, height),
          "-f",           "hevc",
          "-y",           output};
}

// What a command printed on its standard output, or none when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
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

// Why ffmpeg's stream is not what the host's settings make (profile, chroma, size, and each of
// the host's libx265 options as the stream reports it); empty when it is.
std::vector<std::string> differences_from_host(const std::string& path, std::uint32_t width,
                                               std::uint32_t height) {
  std::vector<std::string> differences;
  const auto probed = output_of({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                 "-show_entries", "stream=codec_name,profile,pix_fmt,width,height",
                                 "-of", "default=noprint_wrappers=1", path});
  if (!probed) return {"ffprobe could not read ffmpeg's stream " + path};
  std::map<std::string, std::string> stream;
  std::istringstream lines(*probed);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) stream[line.substr(0, equals)] = line.substr(equals + 1);
  }
  const std::pair<const char*, std::string> expected[] = {{"codec_name", "hevc"},
                                                          {"profile", "Main"},
                                                          {"pix_fmt", "yuv420p"},
                                                          {"width", std::to_string(width)},
                                                          {"height", std::to_string(height)}};
  for (const auto& [key, value] : expected) {
    if (stream[key] != value)
      differences.push_back(std::string("ffprobe ") + key + "=" + stream[key] + ", the host's " +
                            value);
  }
  const std::vector<std::string> theirs = stream_x265_options(path);
  if (theirs.empty()) differences.push_back("no libx265 options in ffmpeg's stream");
  for (const std::string& ours : host_x265_options(width, height)) {
    const auto same_name = std::ranges::find(theirs, option_name(ours), option_name);
    const std::string their_value = same_name == theirs.end() ? "(missing)" : *same_name;
    if (their_value != ours)
      differences.push_back("libx265 " + their_value + " in ffmpeg's stream, the host's " + ours);
  }
  return differences;
}

// ffmpeg for the same wall time as our run (not a fixed frame count), so that under a varying
// load both sides of a pair see the same stretch of it; the frames it encoded come from its
// progress report. Its stream goes to a file that is checked against the host's settings after
// the run; a stream made with other settings ends the benchmark.
Result run_ffmpeg(const std::string& display, std::uint32_t width, std::uint32_t height,
                  double seconds) {
  char progress[] = "/tmp/hevc_engine_bench_progress_XXXXXX";
  const int progress_fd = mkstemp(progress);
  if (progress_fd < 0) return {};
  close(progress_fd);
  char output[] = "/tmp/hevc_engine_bench_stream_XXXXXX";
  const int output_fd = mkstemp(output);
  if (output_fd < 0) return {};
  close(output_fd);
  std::vector<std::string> args =
      ffmpeg_arguments(display, width, height, seconds, progress, output);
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
  const std::vector<std::string> differences = differences_from_host(output, width, height);
  unlink(output);
  if (result.frames > 0 && !differences.empty()) {
    std::fprintf(stderr,
                 "\nffmpeg did not encode as the host does, so the figures compare "
                 "unlike work:\n");
    for (const std::string& difference : differences)
      std::fprintf(stderr, "  %s\n", difference.c_str());
    std::exit(2);
  }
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
  const orvo::bench::StealMeter steal;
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
  std::printf("steal time on this process's CPUs during the runs: %.0f%%\n", steal.percent());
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
    const auto options = host_x265_options(width, height);
    if (options.empty()) {
      std::fprintf(stderr, "libx265 refuses the host's settings at %ux%u\n", width, height);
      return 1;
    }
    std::printf("host: BGRA to NV12 (BT.709), libx265 4:2:0 Main, ultrafast/zerolatency, %s\n",
                joined(options, " ").c_str());
    std::printf(
        "ffmpeg: %s\n(its stream is checked with ffprobe and against the host's libx265 "
        "options after each run)\n",
        joined(ffmpeg_arguments("<display>", width, height, seconds, "<progress>", "<stream.hevc>"),
               " ")
            .c_str());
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
