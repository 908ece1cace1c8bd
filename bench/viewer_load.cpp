// N WebSocket viewers against a host process of its own (the console host quillet-windows), the way
// browsers load it: one login, N viewers with the login's cookie, each asking for "jpeg" or
// "hevc-fmp4" and then pulling with one "frame" in flight at a time. Every scenario gets a fresh
// host, so its CPU time and its memory peak are the scenario's alone, and runs its viewers in a
// child process of this driver forked before it has done any work, so that no scenario's
// figures depend on the allocator state an earlier one left; the host's CPU is read from /proc,
// apart from the viewers' and, when given, the X server's.
//
//   viewer_load --host <quillet-windows> [--seconds 30] [--warmup 3] [--backoff-ms 10]
//               [--xserver-pid <pid>] [--host-log <file>] [--perf-dir <dir>]
//               [--receipts <file>] [--repeat <n>] [scenario...]
//
// A scenario is <format>:<viewers>, e.g. jpeg:16 or hevc-fmp4:1; the default list is jpeg:1
// jpeg:4 jpeg:16 hevc-fmp4:1 hevc-fmp4:16. --repeat runs the whole list n times over, so that
// the scenarios take turns on the machine, and then prints each one's medians. The display is the
// one named by DISPLAY; keep its screen changing, since the host encodes only what changed
// (bench/run-viewer-load.sh does). With --perf-dir, `perf record -g` follows the host during each
// measured window; --receipts appends one line per picture received in the window: scenario,
// viewer, serve stamp, latency.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "host_banner.h"
#include "steal_time.h"
#include "support/websocket_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using orvo::testing::WebSocketClient;
using namespace std::chrono_literals;

constexpr const char* kPassword = "viewer-load-password";
constexpr auto kHostStartLimit = 30s;
constexpr auto kDeliveryLimit = 10s;

struct Scenario {
  std::string format;  // "jpeg" or "hevc-fmp4"
  int viewers = 1;

  std::string name() const { return format + ":" + std::to_string(viewers); }
};

struct DriverOptions {
  std::string host_program;
  double seconds = 30;
  double warmup = 3;
  // Pause after an empty pull before the next "frame", so that a viewer polling an idle stream
  // stays far below the session's media message limit.
  std::chrono::milliseconds empty_backoff{10};
  std::optional<pid_t> xserver_pid;
  std::string host_log = "/dev/null";
  std::string perf_dir;
  std::string receipts_path;
  int repeat = 1;
  std::vector<Scenario> scenarios;
};

// ---- processes ---------------------------------------------------------------------------

double clock_ticks_to_seconds(unsigned long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of every thread of a process so far, from /proc/<pid>/stat.
std::optional<double> process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it are plain.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return clock_ticks_to_seconds(utime + stime);
}

// A "Name:   123 kB" line of /proc/<pid>/status in KiB.
std::optional<long> process_status_kib(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Waits for a child up to `limit`, then kills it; its exit status or -1.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The console host in a child process that dies with this one; SIGINT stops it as Ctrl+C
// would. Its diagnostics go to the host log.
class HostProcess {
 public:
  HostProcess(const std::string& program, const std::string& log_path) {
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot open the host log " + log_path);
    FileDescriptor log_fd(log);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(input.read_end.get(), STDIN_FILENO);
      dup2(output.write_end.get(), STDOUT_FILENO);
      dup2(log_fd.get(), STDERR_FILENO);
      execl(program.c_str(), program.c_str(), "--port", "0", "--password", kPassword,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    stdin_ = std::move(input.write_end);
    output.write_end.reset();
    try {
      port_ = orvo::bench::read_banner_port(output.read_end.get(), kHostStartLimit);
    } catch (...) {
      kill(pid_, SIGKILL);
      reap(pid_, 5s);
      throw;
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    kill(pid_, SIGINT);
    stdin_.reset();
    if (reap(pid_, 15s) != 0) std::fprintf(stderr, "viewer_load: the host did not stop cleanly\n");
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FileDescriptor stdin_;
  std::uint16_t port_ = 0;
};

// `perf record -g` on the host for as long as this object lives.
class PerfRecording {
 public:
  PerfRecording(pid_t target, const std::string& output) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string target_text = std::to_string(target);
      execlp("perf", "perf", "record", "-g", "-q", "-p", target_text.c_str(), "-o", output.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;
  ~PerfRecording() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    reap(pid_, 30s);
  }

 private:
  pid_t pid_ = -1;
};

// The largest resident set of a process, sampled every 100 ms while this object lives.
class ResidentSampler {
 public:
  explicit ResidentSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (const auto rss = process_status_kib(pid, "VmRSS"))
              peak_kib_ = std::max<long>(peak_kib_, *rss);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  long peak_kib() {
    thread_.request_stop();
    thread_.join();
    return peak_kib_;
  }

 private:
  std::atomic<long> peak_kib_{0};
  std::jthread thread_;
};

// ---- login and viewers -------------------------------------------------------------------

std::string origin_of(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// POST /api/login as the page sends it; the "quillet_session=<token>" part of Set-Cookie.
std::string login_cookie(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> request(http::verb::post, "/api/login", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::origin, origin_of(port));
  request.set(http::field::content_type, "application/json");
  request.body() = std::string(R"({"password":")") + kPassword + R"("})";
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  const std::string cookie(response[http::field::set_cookie]);
  static const std::regex kToken("^(quillet_session=[0-9a-f]{64});");
  std::smatch match;
  if (response.result_int() != 200 || !std::regex_search(cookie, match, kToken)) {
    throw std::runtime_error("login failed with status " + std::to_string(response.result_int()) +
                             ": " + response.body());
  }
  return match[1];
}

double wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since_epoch).count();
}

// The serve time a picture carries right after SOI: FF FE 00 0E "KWOP" and Unix milliseconds,
// 64-bit big-endian.
std::optional<std::uint64_t> picture_served_ms(const std::string& picture) {
  static constexpr unsigned char kHead[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'K', 'W', 'O', 'P'};
  if (picture.size() < 18) return std::nullopt;
  for (std::size_t i = 0; i < sizeof kHead; ++i) {
    if (static_cast<unsigned char>(picture[i]) != kHead[i]) return std::nullopt;
  }
  std::uint64_t stamp = 0;
  for (std::size_t i = 10; i < 18; ++i)
    stamp = (stamp << 8) | static_cast<unsigned char>(picture[i]);
  return stamp;
}

struct Delivery {
  bool empty = true;
  std::size_t bytes = 0;
  Clock::time_point received_at;
  std::optional<std::uint64_t> served_ms;  // pictures only: the serve time they carry
  std::optional<double> latency_ms;        // pictures only: receipt minus serve time
};

struct Window {
  Clock::time_point start;
  Clock::time_point end;
  bool holds(Clock::time_point instant) const { return instant >= start && instant < end; }
};

struct ViewerFigures {
  long deliveries = 0;
  long empty_pulls = 0;
  std::uint64_t bytes = 0;
  std::vector<std::pair<std::uint64_t, double>> served_latencies;  // serve stamp, latency in ms
  std::string failure;
};

std::string message_type(const std::string& text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value.value("type", "") : "";
}

class Viewer {
 public:
  Viewer(std::uint16_t port, const std::string& cookie, const std::string& format)
      : format_(format) {
    auto opened = WebSocketClient::open(port, {{"Origin", origin_of(port)}, {"Cookie", cookie}});
    if (!opened) throw std::runtime_error("viewer upgrade: " + opened.error());
    client_ = std::move(*opened);
    client_->read_type("hello");
    const nlohmann::json stream = {{"type", "stream"}, {"format", format}};
    if (!client_->send_json(stream)) throw std::runtime_error("\"stream\" not sent");
    client_->read_type("stream");
  }

  // Pulls until the window ends, counting what arrives inside it.
  ViewerFigures pull(const Window& window, std::chrono::milliseconds empty_backoff) {
    ViewerFigures figures;
    try {
      while (Clock::now() < window.end) {
        const Delivery delivery = pull_once();
        if (window.holds(delivery.received_at)) count(delivery, figures);
        if (delivery.empty) std::this_thread::sleep_for(empty_backoff);
      }
    } catch (const std::exception& error) {
      figures.failure = error.what();
    }
    client_->close();
    return figures;
  }

 private:
  static void count(const Delivery& delivery, ViewerFigures& figures) {
    if (delivery.empty) {
      ++figures.empty_pulls;
      return;
    }
    ++figures.deliveries;
    figures.bytes += delivery.bytes;
    if (delivery.served_ms && delivery.latency_ms)
      figures.served_latencies.emplace_back(*delivery.served_ms, *delivery.latency_ms);
  }

  WebSocketClient::Message next_message() {
    auto message = client_->read(kDeliveryLimit);
    if (!message) throw std::runtime_error("session ended: " + message.error().reason);
    return std::move(*message);
  }

  // One "frame" and its answer: a picture, a "video" message and its fMP4 bytes, or a waiting
  // notice. Other messages on the way ("control" notices) are read past.
  Delivery pull_once() {
    if (!client_->send_text(R"({"type":"frame"})")) throw std::runtime_error("\"frame\" not sent");
    while (true) {
      WebSocketClient::Message message = next_message();
      if (!message.text) {
        if (format_ != "jpeg") throw std::runtime_error("fMP4 bytes without a \"video\" message");
        return picture(message.data);
      }
      const std::string type = message_type(message.data);
      if (type == "waiting" || type == "video_wait") return {true, 0, Clock::now(), {}, {}};
      if (type == "video") return packet();
      if (type == "error") throw std::runtime_error("host ended the session: " + message.data);
    }
  }

  static Delivery picture(const std::string& bytes) {
    const double received_ms = wall_clock_ms();
    Delivery delivery{false, bytes.size(), Clock::now(), {}, {}};
    delivery.served_ms = picture_served_ms(bytes);
    if (delivery.served_ms)
      delivery.latency_ms = received_ms - static_cast<double>(*delivery.served_ms);
    return delivery;
  }

  Delivery packet() {
    WebSocketClient::Message message = next_message();
    if (message.text) throw std::runtime_error("a text message where fMP4 bytes were expected");
    return {false, message.data.size(), Clock::now(), {}, {}};
  }

  std::string format_;
  std::unique_ptr<WebSocketClient> client_;
};

// ---- one scenario ------------------------------------------------------------------------

struct CpuSample {
  double host = 0;
  double self = 0;
  std::optional<double> xserver;
};

CpuSample sample_cpu(pid_t host, std::optional<pid_t> xserver) {
  CpuSample sample;
  sample.host = process_cpu_seconds(host).value_or(0);
  sample.self = orvo::bench::self_cpu_seconds();
  if (xserver) sample.xserver = process_cpu_seconds(*xserver);
  return sample;
}

struct RunFigures {
  std::vector<ViewerFigures> viewers;
  double seconds = 0;
  double host_cpu = 0;  // CPU-seconds per second
  double client_cpu = 0;
  std::optional<double> xserver_cpu;
  long host_hwm_kib = 0;
  long host_rss_peak_kib = 0;
};

std::vector<ViewerFigures> pull_together(std::vector<std::unique_ptr<Viewer>>& viewers,
                                         const Window& window,
                                         std::chrono::milliseconds empty_backoff) {
  std::vector<ViewerFigures> figures(viewers.size());
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    threads.emplace_back([&, i] { figures[i] = viewers[i]->pull(window, empty_backoff); });
  }
  threads.clear();
  return figures;
}

RunFigures run_scenario(const DriverOptions& options, const Scenario& scenario) {
  HostProcess host(options.host_program, options.host_log);
  ResidentSampler resident(host.pid());
  const std::string cookie = login_cookie(host.port());
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < scenario.viewers; ++i)
    viewers.push_back(std::make_unique<Viewer>(host.port(), cookie, scenario.format));

  const auto measure_start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(options.warmup));
  const Window window{measure_start,
                      measure_start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.seconds))};
  RunFigures run;
  std::jthread meter([&] {
    std::this_thread::sleep_until(window.start);
    const CpuSample before = sample_cpu(host.pid(), options.xserver_pid);
    {
      std::optional<PerfRecording> perf;
      if (!options.perf_dir.empty())
        perf.emplace(host.pid(), options.perf_dir + "/" + scenario.format + "-" +
                                     std::to_string(scenario.viewers) + ".data");
      std::this_thread::sleep_until(window.end);
    }
    const CpuSample after = sample_cpu(host.pid(), options.xserver_pid);
    const double span = std::chrono::duration<double>(window.end - window.start).count();
    run.seconds = span;
    run.host_cpu = (after.host - before.host) / span;
    run.client_cpu = (after.self - before.self) / span;
    if (before.xserver && after.xserver)
      run.xserver_cpu = (*after.xserver - *before.xserver) / span;
  });
  run.viewers = pull_together(viewers, window, options.empty_backoff);
  meter.join();
  run.host_hwm_kib = process_status_kib(host.pid(), "VmHWM").value_or(0);
  run.host_rss_peak_kib = resident.peak_kib();
  return run;
}

// ---- report ------------------------------------------------------------------------------

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::ranges::sort(values);
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct Summary {
  double min_rate = INFINITY;
  double mean_rate = 0;
  double empty_rate = 0;
  double kib_per_unit = 0;
  std::optional<double> encodes_per_second;  // distinct serve stamps among the pictures
  std::vector<double> latencies_ms;
  // Every receipt of a picture that its viewer had not had before: how old each new picture is
  // when it reaches a viewer, the time it waited in the host's cache for that viewer's pull
  // included. This is the latency a viewer sees.
  std::vector<double> new_latencies_ms;
  // The largest p95 of one viewer's new pictures.
  double worst_viewer_p95_ms = NAN;
  // Each picture's first receipt by any viewer: its encode and delivery without the time it
  // then waits in the host's cache for later pulls.
  std::vector<double> first_latencies_ms;
  std::vector<std::string> failures;
};

Summary summarise(const RunFigures& run) {
  Summary summary;
  double bytes = 0, units = 0;
  std::map<std::uint64_t, double> first_receipt;
  const double viewers = static_cast<double>(run.viewers.size());
  for (const ViewerFigures& viewer : run.viewers) {
    const double rate = static_cast<double>(viewer.deliveries) / run.seconds;
    summary.min_rate = std::min(summary.min_rate, rate);
    summary.mean_rate += rate / viewers;
    summary.empty_rate += static_cast<double>(viewer.empty_pulls) / run.seconds / viewers;
    bytes += static_cast<double>(viewer.bytes);
    units += static_cast<double>(viewer.deliveries);
    std::set<std::uint64_t> had;
    std::vector<double> new_to_viewer;
    for (const auto& [stamp, latency] : viewer.served_latencies) {
      summary.latencies_ms.push_back(latency);
      if (had.insert(stamp).second) new_to_viewer.push_back(latency);
      const auto [entry, added] = first_receipt.emplace(stamp, latency);
      if (!added) entry->second = std::min(entry->second, latency);
    }
    summary.new_latencies_ms.insert(summary.new_latencies_ms.end(), new_to_viewer.begin(),
                                    new_to_viewer.end());
    if (!new_to_viewer.empty()) {
      const double p95 = percentile(new_to_viewer, 0.95);
      if (!(summary.worst_viewer_p95_ms >= p95)) summary.worst_viewer_p95_ms = p95;
    }
    if (!viewer.failure.empty()) summary.failures.push_back(viewer.failure);
  }
  if (units > 0) summary.kib_per_unit = bytes / units / 1024;
  for (const auto& entry : first_receipt)
    summary.first_latencies_ms.push_back(entry.second);
  if (!first_receipt.empty())
    summary.encodes_per_second = static_cast<double>(first_receipt.size()) / run.seconds;
  return summary;
}

std::string figure(std::optional<double> value, int decimals = 3) {
  if (!value || !std::isfinite(*value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

std::string latency_figures(const std::vector<double>& latencies) {
  if (latencies.empty()) return "-";
  return figure(percentile(latencies, 0.50), 1) + "/" + figure(percentile(latencies, 0.95), 1);
}

void print_header() {
  std::printf("%-13s %7s %7s %7s %7s %6s %8s %6s %6s %7s %6s  %-11s %-11s %-6s %-11s\n", "scenario",
              "min/s", "mean/s", "empty/s", "KB/unit", "enc/s", "host cpu", "x1 cpu", "X cpu",
              "viewers", "HWM MB", "all p50/95", "new p50/95", "worst", "first p50/95");
}

// What a scenario's child process hands back for the medians over repeats.
struct RowFigures {
  double host_cpu = 0;
  double one_viewer_ratio = NAN;
  double new_p50 = NAN, new_p95 = NAN, worst_p95 = NAN, first_p50 = NAN, first_p95 = NAN;
};

RowFigures print_row(const Scenario& scenario, const RunFigures& run,
                     std::optional<double> one_viewer_cpu) {
  const Summary summary = summarise(run);
  std::optional<double> ratio;
  if (scenario.viewers > 1 && one_viewer_cpu && *one_viewer_cpu > 0)
    ratio = run.host_cpu / *one_viewer_cpu;
  const double peak_mib =
      static_cast<double>(std::max(run.host_hwm_kib, run.host_rss_peak_kib)) / 1024;
  std::printf(
      "%-13s %7.2f %7.2f %7.2f %7.1f %6s %8.3f %6s %6s %7.3f %6.1f  %-11s %-11s %-6s %-11s\n",
      scenario.name().c_str(), summary.min_rate, summary.mean_rate, summary.empty_rate,
      summary.kib_per_unit, figure(summary.encodes_per_second, 1).c_str(), run.host_cpu,
      figure(ratio, 2).c_str(), figure(run.xserver_cpu).c_str(), run.client_cpu, peak_mib,
      latency_figures(summary.latencies_ms).c_str(),
      latency_figures(summary.new_latencies_ms).c_str(),
      figure(summary.worst_viewer_p95_ms, 1).c_str(),
      latency_figures(summary.first_latencies_ms).c_str());
  for (const std::string& failure : summary.failures)
    std::printf("  %s: a viewer failed: %s\n", scenario.name().c_str(), failure.c_str());
  std::fflush(stdout);
  return {run.host_cpu,
          ratio.value_or(NAN),
          percentile(summary.new_latencies_ms, 0.50),
          percentile(summary.new_latencies_ms, 0.95),
          summary.worst_viewer_p95_ms,
          percentile(summary.first_latencies_ms, 0.50),
          percentile(summary.first_latencies_ms, 0.95)};
}

double median_of(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  return values.empty() ? NAN : percentile(std::move(values), 0.5);
}

void print_medians(const std::vector<Scenario>& scenarios,
                   const std::map<std::string, std::vector<RowFigures>>& rows) {
  std::printf("\nmedians over the repeats:\n%-13s %4s %8s %6s  %-11s %-6s %-11s\n", "scenario",
              "runs", "host cpu", "x1 cpu", "new p50/95", "worst", "first p50/95");
  std::set<std::string> printed;
  for (const Scenario& scenario : scenarios) {
    if (!printed.insert(scenario.name()).second) continue;
    const auto found = rows.find(scenario.name());
    if (found == rows.end()) continue;
    const auto column = [&](double RowFigures::*member) {
      std::vector<double> values;
      for (const RowFigures& row : found->second)
        values.push_back(row.*member);
      return median_of(values);
    };
    std::printf(
        "%-13s %4zu %8.3f %6s  %-11s %-6s %-11s\n", scenario.name().c_str(), found->second.size(),
        column(&RowFigures::host_cpu), figure(column(&RowFigures::one_viewer_ratio), 2).c_str(),
        (figure(column(&RowFigures::new_p50), 1) + "/" + figure(column(&RowFigures::new_p95), 1))
            .c_str(),
        figure(column(&RowFigures::worst_p95), 1).c_str(),
        (figure(column(&RowFigures::first_p50), 1) + "/" +
         figure(column(&RowFigures::first_p95), 1))
            .c_str());
  }
  std::fflush(stdout);
}

void print_legend(const DriverOptions& options) {
  std::printf(
      "%.0f s measured after %.0f s of warm-up per scenario, a fresh host for each; %lld ms\n"
      "pause after an empty pull.\n"
      "min/s, mean/s: deliveries (pictures or packets) per second per viewer; empty/s: waiting\n"
      "notices per viewer; KB/unit: bytes per delivery; enc/s: distinct pictures (serve stamps)\n"
      "received per second; host cpu: host CPU-seconds per second; x1 cpu: that over the\n"
      "1-viewer run of the same format; X cpu: the X server's; viewers: this driver's; HWM MB:\n"
      "the host's peak resident memory. Latency is a picture's serve-to-receipt time in ms (the\n"
      "stamp is whole ms; a picture from the host's cache keeps its first stamp), p50/p95 over:\n"
      "all: every receipt; new: every receipt of a picture its viewer had not had, the latency\n"
      "each viewer sees; worst: the largest p95 of one viewer's new pictures; first: each\n"
      "picture's earliest receipt by any viewer only (its encode and delivery, without its wait\n"
      "in the host's cache for the other viewers' pulls).\n\n",
      options.seconds, options.warmup, static_cast<long long>(options.empty_backoff.count()));
}

void append_receipts(const std::string& path, const Scenario& scenario, const RunFigures& run) {
  std::ofstream file(path, std::ios::app);
  for (std::size_t viewer = 0; viewer < run.viewers.size(); ++viewer) {
    for (const auto& [stamp, latency] : run.viewers[viewer].served_latencies)
      file << scenario.name() << ' ' << viewer << ' ' << stamp << ' ' << latency << '\n';
  }
}

// ---- arguments ---------------------------------------------------------------------------

Scenario parse_scenario(const std::string& text) {
  const auto colon = text.find(':');
  Scenario scenario;
  if (colon != std::string::npos) {
    scenario.format = text.substr(0, colon);
    scenario.viewers = std::atoi(text.c_str() + colon + 1);
  }
  if ((scenario.format != "jpeg" && scenario.format != "hevc-fmp4") || scenario.viewers < 1 ||
      scenario.viewers > 16)
    throw std::runtime_error("a scenario is jpeg:<1..16> or hevc-fmp4:<1..16>, not " + text);
  return scenario;
}

DriverOptions parse_arguments(int argc, char** argv) {
  DriverOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(argument + " needs a value");
      return argv[++i];
    };
    if (argument == "--host")
      options.host_program = value();
    else if (argument == "--seconds")
      options.seconds = std::stod(value());
    else if (argument == "--warmup")
      options.warmup = std::stod(value());
    else if (argument == "--backoff-ms")
      options.empty_backoff = std::chrono::milliseconds(std::stoi(value()));
    else if (argument == "--xserver-pid")
      options.xserver_pid = std::stoi(value());
    else if (argument == "--host-log")
      options.host_log = value();
    else if (argument == "--perf-dir")
      options.perf_dir = value();
    else if (argument == "--receipts")
      options.receipts_path = value();
    else if (argument == "--repeat")
      options.repeat = std::max(1, std::stoi(value()));
    else
      options.scenarios.push_back(parse_scenario(argument));
  }
  if (options.host_program.empty()) throw std::runtime_error("--host <quillet-windows> is needed");
  if (options.seconds <= 0) throw std::runtime_error("--seconds must be positive");
  if (options.scenarios.empty()) {
    for (const char* name : {"jpeg:1", "jpeg:4", "jpeg:16", "hevc-fmp4:1", "hevc-fmp4:16"})
      options.scenarios.push_back(parse_scenario(name));
  }
  return options;
}

}  // namespace

// Runs one scenario in a child process, which prints its row; the figures it measured, or none
// when the child failed.
std::optional<RowFigures> run_in_fresh_process(const DriverOptions& options,
                                               const Scenario& scenario,
                                               std::optional<double> one_viewer_cpu) {
  Pipe report = make_pipe();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    report.read_end.reset();
    int status = 0;
    try {
      const RunFigures run = run_scenario(options, scenario);
      const RowFigures row = print_row(scenario, run, one_viewer_cpu);
      if (!options.receipts_path.empty()) append_receipts(options.receipts_path, scenario, run);
      [[maybe_unused]] const ssize_t written = write(report.write_end.get(), &row, sizeof row);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "viewer_load: %s: %s\n", scenario.name().c_str(), error.what());
      status = 1;
    }
    std::fflush(stdout);
    _exit(status);
  }
  report.write_end.reset();
  RowFigures row;
  const bool reported = read(report.read_end.get(), &row, sizeof row) == sizeof row;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return row;
}

int main(int argc, char** argv) {
  try {
    const DriverOptions options = parse_arguments(argc, argv);
    if (!std::getenv("DISPLAY")) throw std::runtime_error("DISPLAY is not set");
    // A viewer whose session the host ends must not take this process with it.
    signal(SIGPIPE, SIG_IGN);
    print_legend(options);
    print_header();
    // The 1-viewer figure of each format from its latest run, so that with repeats each ratio
    // is taken against the run next to it.
    std::map<std::string, double> one_viewer_cpu;
    std::map<std::string, std::vector<RowFigures>> rows;
    bool all_ran = true;
    const orvo::bench::StealMeter steal;
    for (int round = 0; round < options.repeat; ++round) {
      for (const Scenario& scenario : options.scenarios) {
        std::optional<double> baseline;
        if (const auto found = one_viewer_cpu.find(scenario.format); found != one_viewer_cpu.end())
          baseline = found->second;
        const auto row = run_in_fresh_process(options, scenario, baseline);
        if (!row) all_ran = false;
        if (row) rows[scenario.name()].push_back(*row);
        if (row && scenario.viewers == 1) one_viewer_cpu[scenario.format] = row->host_cpu;
      }
    }
    if (options.repeat > 1) print_medians(options.scenarios, rows);
    std::printf("steal time on this process's CPUs during the runs: %.0f%%\n", steal.percent());
    return all_ran ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "viewer_load: %s\n", error.what());
    return 1;
  }
}
