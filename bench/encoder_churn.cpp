// Stream-switch churn against the console host (quillet-windows) as a process: N logged-in
// clients that each connect, ask for "hevc-fmp4", "jpeg", "hevc-fmp4", "jpeg" (each followed by
// one "frame"), close and start over, for T seconds. Every switch to HEVC starts an encoder
// instance in the host and every switch away stops one, so this is what shows whether stopped
// instances are let go in time: the host's threads and resident size are sampled all along.
//
//   encoder_churn [--clients 16] [--seconds 30] [--host <quillet-windows>] [--display :N]
//                 [--reference-seconds 5] [--settle-seconds 10] [--host-log <file>]
//                 [--linger-seconds 0]
//
// Without --display the driver starts an Xvfb screen of 1920x1080 of its own. Before the churn
// one HEVC viewer pulls for the reference time, which gives the resident size of a host serving
// one HEVC viewer; after the churn the host is left alone until its threads are back to where
// they were before and its size has settled (and, with --linger-seconds, for that long more, to
// look at it from outside), and then one HEVC viewer pulls again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_banner.h"
#include "support/http_client.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvo::testing::WebSocketClient;
using namespace std::chrono_literals;

constexpr const char* kPassword = "encoder-churn-password";
constexpr auto kHostStartLimit = 30s;
constexpr auto kReplyLimit = 10s;
constexpr auto kSampleInterval = 10ms;
constexpr const char* kEncoderBuiltLine = "hevc: 硬件编码器 ";

struct Options {
  int clients = 16;
  double seconds = 30;
  double reference_seconds = 5;
  double settle_seconds = 10;
  double linger_seconds = 0;
  std::string host = ORVO_QUILLET_WINDOWS_PATH;
  std::string display;
  std::string host_log;
};

// ---- the host process ------------------------------------------------------------------

std::optional<long> status_kib(pid_t pid, const std::string& name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

// The host's threads by name.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

int total(const std::map<std::string, int>& names) {
  int sum = 0;
  for (const auto& [name, count] : names)
    sum += count;
  return sum;
}

// The console host in a child that dies with this process; its standard error is read by a
// thread of its own, which counts the encoders the host reports built and copies every line to
// the log when there is one.
class HostProcess {
 public:
  HostProcess(const Options& options) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      setenv("DISPLAY", options.display.c_str(), 1);
      execl(options.host.c_str(), options.host.c_str(), "--port", "0", "--password", kPassword,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    errors_ = std::jthread([this, log = options.host_log] { read_errors(log); });
    port_ = orvo::bench::read_banner_port(out_, kHostStartLimit);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() {
    kill(pid_, SIGINT);
    const auto deadline = Clock::now() + 15s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "encoder_churn: the host did not stop in 15 s\n");
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    errors_.join();
    close(out_);
    close(err_);
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  long encoders_built() const { return encoders_built_.load(); }

 private:
  void read_errors(const std::string& log_path) {
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path, std::ios::app);
    std::string pending;
    char chunk[4096];
    while (true) {
      const ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.starts_with(kEncoderBuiltLine)) encoders_built_.fetch_add(1);
        if (log) log << line << '\n';
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<long> encoders_built_{0};
  std::jthread errors_;
};

// Threads and resident size of the host, sampled every 10 ms while it is switched on.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        sample();
        std::this_thread::sleep_for(kSampleInterval);
      }
    });
  }
  ~Sampler() {
    thread_.request_stop();
    thread_.join();
  }

  struct Peak {
    int threads = 0;
    std::map<std::string, int> names;  // at the sample with the most threads
    long rss_kib = 0;
  };
  void restart() {
    std::lock_guard lock(mutex_);
    peak_ = {};
  }
  Peak peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  void sample() {
    auto names = thread_names(pid_);
    const long rss = status_kib(pid_, "VmRSS").value_or(0);
    std::lock_guard lock(mutex_);
    if (const int threads = total(names); threads > peak_.threads) {
      peak_.threads = threads;
      peak_.names = std::move(names);
    }
    peak_.rss_kib = std::max(peak_.rss_kib, rss);
  }

  pid_t pid_;
  std::mutex mutex_;
  Peak peak_;
  std::jthread thread_;
};

// ---- clients ---------------------------------------------------------------------------

std::string origin_of(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string type_of(const std::string& text) {
  const auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value.value("type", "") : "";
}

class SessionEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Session {
  std::unique_ptr<WebSocketClient> client;

  static std::optional<Session> open(std::uint16_t port, const std::string& cookie,
                                     std::string& refusal) {
    auto opened = WebSocketClient::open(port, {{"Origin", origin_of(port)}, {"Cookie", cookie}});
    if (!opened) {
      refusal = opened.error();
      return std::nullopt;
    }
    Session session{std::move(*opened)};
    session.client->read_type("hello", kReplyLimit);
    return session;
  }

  WebSocketClient::Message next() {
    auto message = client->read(kReplyLimit);
    if (!message) throw SessionEnded("session ended: " + message.error().reason);
    if (message->text && type_of(message->data) == "error")
      throw SessionEnded("host ended the session: " + message->data);
    return std::move(*message);
  }

  void stream(const std::string& format) {
    client->send_json({{"type", "stream"}, {"format", format}});
    while (true) {
      const auto message = next();
      if (message.text && type_of(message.data) == "stream") return;
    }
  }

  // One "frame" and its answer; true when it delivered a picture or a packet.
  bool frame() {
    client->send_text(R"({"type":"frame"})");
    while (true) {
      const auto message = next();
      if (!message.text) return true;
      const std::string type = type_of(message.data);
      if (type == "waiting" || type == "video_wait") return false;
    }
  }
};

struct ChurnFigures {
  std::atomic<long> cycles{0};
  std::atomic<long> hevc_requests{0};
  std::atomic<long> deliveries{0};
  std::atomic<long> refused_upgrades{0};
  std::atomic<long> ended_sessions{0};
  std::mutex mutex;
  std::map<std::string, long> end_reasons;
};

void churn(std::uint16_t port, const std::string& cookie, Clock::time_point until,
           ChurnFigures& figures) {
  static const char* const kFormats[] = {"hevc-fmp4", "jpeg", "hevc-fmp4", "jpeg"};
  while (Clock::now() < until) {
    std::string refusal;
    std::optional<Session> session;
    try {
      session = Session::open(port, cookie, refusal);
      if (!session) {
        // A viewer slot is still held by a session that is winding down.
        figures.refused_upgrades.fetch_add(1);
        std::this_thread::sleep_for(20ms);
        continue;
      }
      for (const char* format : kFormats) {
        if (std::string_view(format) == "hevc-fmp4") figures.hevc_requests.fetch_add(1);
        session->stream(format);
        if (session->frame()) figures.deliveries.fetch_add(1);
      }
      session->client->close();
      figures.cycles.fetch_add(1);
    } catch (const std::exception& error) {
      figures.ended_sessions.fetch_add(1);
      std::string reason = error.what();
      if (reason.size() > 120) reason.resize(120);
      std::lock_guard lock(figures.mutex);
      ++figures.end_reasons[reason];
    }
  }
}

// One HEVC viewer pulling packets for `seconds`; the packets it received.
long pull_hevc(std::uint16_t port, const std::string& cookie, double seconds) {
  std::string refusal;
  auto session = Session::open(port, cookie, refusal);
  if (!session) throw std::runtime_error("the HEVC viewer was refused: " + refusal);
  session->stream("hevc-fmp4");
  long packets = 0;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (session->frame()) {
      ++packets;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  session->client->close();
  return packets;
}

// ---- report ----------------------------------------------------------------------------

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

std::string top_names(const std::map<std::string, int>& names) {
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [name, count] : names)
    sorted.emplace_back(count, name);
  std::ranges::sort(sorted, std::greater<>());
  std::string text;
  for (std::size_t i = 0; i < sorted.size() && i < 6; ++i) {
    if (!text.empty()) text += ", ";
    text += std::to_string(sorted[i].first) + " " + sorted[i].second;
  }
  return text;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + name);
    const std::string value = argv[++i];
    if (name == "--clients") {
      options.clients = std::clamp(std::stoi(value), 1, 64);
    } else if (name == "--seconds") {
      options.seconds = std::stod(value);
    } else if (name == "--reference-seconds") {
      options.reference_seconds = std::stod(value);
    } else if (name == "--settle-seconds") {
      options.settle_seconds = std::stod(value);
    } else if (name == "--linger-seconds") {
      options.linger_seconds = std::stod(value);
    } else if (name == "--host") {
      options.host = value;
    } else if (name == "--display") {
      options.display = value;
    } else if (name == "--host-log") {
      options.host_log = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

int run(Options options) {
  std::optional<orvo::testing::XvfbServer> xvfb;
  if (options.display.empty()) {
    auto started = orvo::testing::XvfbServer::start({.width = 1920, .height = 1080});
    if (!started) throw std::runtime_error("no X server: " + started.error());
    xvfb.emplace(std::move(*started));
    options.display = xvfb->display();
  }
  HostProcess host(options);
  const std::string cookie =
      orvo::testing::session_cookie(orvo::testing::login_token(host.port(), kPassword));
  Sampler sampler(host.pid());
  std::this_thread::sleep_for(500ms);
  const int idle_threads = total(thread_names(host.pid()));
  const long idle_rss = status_kib(host.pid(), "VmRSS").value_or(0);

  // The reference: one HEVC viewer; its resident size is the largest seen in the last fifth of
  // its pull, once the encoder has settled.
  const auto viewer_resident = [&](double seconds) {
    long largest = 0;
    std::jthread measure([&](std::stop_token stop) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.8));
      while (!stop.stop_requested()) {
        largest = std::max(largest, status_kib(host.pid(), "VmRSS").value_or(0));
        std::this_thread::sleep_for(50ms);
      }
    });
    const long packets = pull_hevc(host.port(), cookie, seconds);
    measure.request_stop();
    measure.join();
    return std::pair{largest, packets};
  };
  std::map<std::string, int> reference_names;
  std::jthread names([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.reference_seconds * 0.8));
    reference_names = thread_names(host.pid());
  });
  const auto [reference_rss, reference_packets] = viewer_resident(options.reference_seconds);
  names.join();
  std::this_thread::sleep_for(1s);
  const long after_reference_rss = status_kib(host.pid(), "VmRSS").value_or(0);
  const long built_before = host.encoders_built();

  sampler.restart();
  ChurnFigures figures;
  {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.seconds));
    std::vector<std::jthread> clients;
    for (int i = 0; i < options.clients; ++i)
      clients.emplace_back([&] { churn(host.port(), cookie, until, figures); });
  }
  const Sampler::Peak churn_peak = sampler.peak();
  const long built_in_churn = host.encoders_built() - built_before;

  // Left alone: threads back to the idle count and the size steady for a second, or the
  // settle time is over.
  const auto settle_start = Clock::now();
  const auto settle_until =
      settle_start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.settle_seconds));
  long previous = -1;
  while (Clock::now() < settle_until) {
    std::this_thread::sleep_for(1s);
    const long rss = status_kib(host.pid(), "VmRSS").value_or(0);
    if (total(thread_names(host.pid())) <= idle_threads && previous >= 0 &&
        std::abs(rss - previous) < 1024)
      break;
    previous = rss;
  }
  const double settle_s = std::chrono::duration<double>(Clock::now() - settle_start).count();
  const int final_threads = total(thread_names(host.pid()));
  const long final_rss = status_kib(host.pid(), "VmRSS").value_or(0);
  if (options.linger_seconds > 0) {
    std::printf("host %d left alone for %.0f s\n", host.pid(), options.linger_seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.linger_seconds));
  }
  const auto [again_rss, again_packets] = viewer_resident(options.reference_seconds);
  const long hwm = status_kib(host.pid(), "VmHWM").value_or(0);

  std::printf("encoder churn: %d clients for %.0f s against %s on %s, %u CPUs\n", options.clients,
              options.seconds, options.host.c_str(), options.display.c_str(),
              std::thread::hardware_concurrency());
  std::printf("  cycles %ld, hevc stream requests %ld, deliveries %ld, encoders built %ld\n",
              figures.cycles.load(), figures.hevc_requests.load(), figures.deliveries.load(),
              built_in_churn);
  std::printf("  refused upgrades %ld, sessions ended by the host %ld\n",
              figures.refused_upgrades.load(), figures.ended_sessions.load());
  for (const auto& [reason, count] : figures.end_reasons)
    std::printf("    %ld x %s\n", count, reason.c_str());
  std::printf("  threads: idle %d, one HEVC viewer %d (%s)\n", idle_threads, total(reference_names),
              top_names(reference_names).c_str());
  std::printf("  threads: peak in churn %d (%s), after %d\n", churn_peak.threads,
              top_names(churn_peak.names).c_str(), final_threads);
  std::printf(
      "  resident: idle %.1f MiB, one HEVC viewer %.1f MiB (%ld packets; %.1f MiB once it "
      "left), peak in churn %.1f MiB (high-water mark %.1f MiB)\n",
      mib(idle_rss), mib(reference_rss), reference_packets, mib(after_reference_rss),
      mib(churn_peak.rss_kib), mib(hwm));
  std::printf(
      "  resident after the churn: %.1f MiB after %.1f s alone (%+.1f MiB beside one HEVC "
      "viewer), %.1f MiB with one HEVC viewer again (%ld packets)\n",
      mib(final_rss), settle_s, mib(final_rss - reference_rss), mib(again_rss), again_packets);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "encoder_churn: %s\n", error.what());
    return 1;
  }
}
