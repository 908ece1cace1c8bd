// The online updater's installer download against the tests' local HTTPS stand-in of the update
// service, beside the curl command line fetching the same URL over the same verified TLS
// (--cacert, --connect-to). Each round runs download_installer into a temp folder ("ours"),
// `curl -o file` ("curl"; "curl+fsync" adds an fsync of its file afterwards, since ours flushes
// to the disk before it returns and curl does not) and `curl -k -o /dev/null` ("ceiling": no
// disk, no verification, so about what the Python server delivers at all; ours close to it
// means the server is the bottleneck, not the client). Per run: MiB/s over the whole request,
// the wall time, the time to the response's first byte (curl's own figure; for ours "~",
// estimated from the first progress publication, which comes 150 ms after the headers), MiB/s
// past that first byte (the server reads the whole body file before it answers, which costs it
// most of a second at 256 MiB, so this is the fairer throughput), the CPU seconds of the client
// and of the server (a server near one CPU second per wall second is what limits the run), the
// progress publications that a thread polling UpdaterStatus every 10 ms saw (about one per
// 150 ms of body, plus the final one; "gap" is the longest time between two), and peak memory:
// for ours the growth of VmHWM over the run (the peak is reset before each run), which must stay
// at a few MiB whatever the installer's size, since it streams through one 64 KiB buffer; for
// curl its whole peak RSS. Medians close the table.
//
//   build/bench/update_download_bench [MiB=256] [runs=3]
//   taskset -c 2,3 build/bench/update_download_bench 256 3
//
// Needs curl, openssl and python3 on PATH.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_time.h"
#include "support/https_update_server.h"
#include "support/programs.h"
#include "updater/installer_download.h"
#include "updater/update_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvo::testing::HttpsUpdateServer;

const std::string kInstallerPath = "/files/orvo-setup.exe";
// What the Python server sends at once: few enough loop turns, and below malloc's mmap
// threshold, so that copying each slice out of the body reuses memory instead of faulting in
// fresh pages.
constexpr std::size_t kServerSliceBytes = 64 << 10;
// The stand-in server ends by itself after 300 s; no run is started this close to that.
constexpr auto kServerLifetimeLeft = std::chrono::seconds(270);

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  std::optional<double> server_cpu_seconds;  // the Python server's, over the same run
  std::optional<double> fsync_seconds;       // curl's file flushed afterwards
  // Until the response's first byte: curl's own figure; for ours estimated from the first
  // publication, which comes at the first chunk past 150 ms on a clock started once the
  // headers are in (the poller sees it up to 10 ms late).
  std::optional<double> first_byte_seconds;
  bool first_byte_estimated = false;
  std::optional<int> publications;
  // Ours: when the poller first saw a publication after the call began, and the longest time
  // between two that it saw.
  std::optional<double> first_publication_ms;
  std::optional<double> longest_gap_ms;
  double peak_mib = 0;  // ours: growth of the peak over the run; curl: its whole peak
};

// A "VmXxx:   123 kB" line of /proc/self/status in MiB.
double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024;
  }
  return 0;
}

// Sets VmHWM back to the current RSS, so that a run's peak is its own.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The stand-in server: the python3 among this process's children.
std::optional<pid_t> find_server_pid() {
  const std::string children =
      orvo::testing::read_file("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::istringstream pids(children);
  pid_t pid = 0;
  while (pids >> pid) {
    if (orvo::testing::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("python"))
      return pid;
  }
  return std::nullopt;
}

// User and system time of a process so far (every thread of it), from /proc/<pid>/stat.
std::optional<double> process_cpu_seconds(std::optional<pid_t> pid) {
  if (!pid) return std::nullopt;
  const std::string stat = orvo::testing::read_file("/proc/" + std::to_string(*pid) + "/stat");
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<Figures> run_ours(const orvo::updater::PendingUpdate& update,
                                const orvo::updater::UpdateTransport& transport) {
  orvo::testing::TempDir dir("orvo_update_bench");
  const fs::path part = dir.path() / "installer.exe.part";
  orvo::updater::UpdaterStatus status{orvo::updater::Checking{},
                                      std::string(orvo::updater::kCurrentVersion), std::nullopt};

  // Filled by the poller, read after it has been joined.
  std::vector<Clock::time_point> seen;
  seen.reserve(4096);
  Clock::time_point start;
  std::jthread poller([&](std::stop_token stop) {
    std::optional<std::uint64_t> last;
    while (!stop.stop_requested()) {
      try {
        const auto snapshot = status.snapshot();
        if (const auto* downloading = std::get_if<orvo::updater::Downloading>(&snapshot.state)) {
          if (downloading->downloaded_bytes != last && seen.size() < seen.capacity()) {
            last = downloading->downloaded_bytes;
            seen.push_back(Clock::now());
          }
        }
      } catch (...) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  reset_peak_rss();
  const double rss_before = status_mib("VmRSS");
  const double cpu_before = orvo::bench::self_cpu_seconds();
  start = Clock::now();
  const auto result = orvo::updater::download_installer(status, update, part, transport);
  Figures figures;
  figures.seconds = seconds_since(start);
  figures.cpu_seconds = orvo::bench::self_cpu_seconds() - cpu_before;
  figures.peak_mib = status_mib("VmHWM") - rss_before;
  // The final publication may come just before the poller's last look.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  poller.request_stop();
  poller.join();
  figures.publications = static_cast<int>(seen.size());
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  if (!seen.empty()) figures.first_publication_ms = ms(seen.front() - start);
  if (seen.size() >= 2) {
    figures.first_byte_seconds = (*figures.first_publication_ms - 155) / 1000;
    figures.first_byte_estimated = true;
  }
  for (std::size_t i = 1; i < seen.size(); ++i)
    figures.longest_gap_ms =
        std::max(figures.longest_gap_ms.value_or(0), ms(seen[i] - seen[i - 1]));

  if (!result) {
    std::fprintf(stderr, "download_installer failed: %s\n", result.error().c_str());
    return std::nullopt;
  }
  std::error_code error;
  if (fs::file_size(part, error) != update.bytes) {
    std::fprintf(stderr, "the downloaded file has the wrong size\n");
    return std::nullopt;
  }
  return figures;
}

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

// Runs argv with its standard output into `out`, waits for it and gives its exit status and
// resource use.
std::optional<std::pair<int, rusage>> spawn_and_wait(const std::vector<std::string>& args,
                                                     const fs::path& out) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  FileActions files;
  if (posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644) != 0)
    return std::nullopt;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &files.actions, nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return std::pair{status, usage};
}

std::optional<Figures> run_curl(const HttpsUpdateServer& server, std::uint64_t bytes,
                                bool ceiling) {
  orvo::testing::TempDir dir("orvo_update_bench");
  const fs::path out = ceiling ? fs::path("/dev/null") : dir.path() / "installer.exe";
  std::vector<std::string> args{
      "curl", "-sS", "--fail", "--http1.1", "-w", "%{time_starttransfer}\n", "-o", out.string()};
  // The same route and trust as ours gets through its UpdateTransport.
  const orvo::updater::UpdateTransport transport = server.transport();
  args.insert(args.end(), {"--connect-to", "updates.orvo-remote.com:443:127.0.0.1:" +
                                               std::to_string(server.port())});
  if (!ceiling) args.insert(args.end(), {"--cacert", transport.ca_file->string()});
  if (ceiling) args.push_back("-k");
  args.push_back(HttpsUpdateServer::url(kInstallerPath));

  const auto start = Clock::now();
  const fs::path printed = dir.path() / "curl-out.txt";
  const auto ended = spawn_and_wait(args, printed);
  Figures figures;
  figures.seconds = seconds_since(start);
  if (!ended || !WIFEXITED(ended->first) || WEXITSTATUS(ended->first) != 0) {
    std::fprintf(stderr, "curl failed\n");
    return std::nullopt;
  }
  figures.cpu_seconds = orvo::bench::cpu_seconds(ended->second);
  figures.peak_mib = static_cast<double>(ended->second.ru_maxrss) / 1024;
  const std::string first_byte = orvo::testing::read_file(printed);
  if (!first_byte.empty()) figures.first_byte_seconds = std::strtod(first_byte.c_str(), nullptr);
  if (!ceiling) {
    std::error_code error;
    if (fs::file_size(out, error) != bytes) {
      std::fprintf(stderr, "curl's file has the wrong size\n");
      return std::nullopt;
    }
    const auto flush_start = Clock::now();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    figures.fsync_seconds = seconds_since(flush_start);
  }
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string optional_text(std::optional<double> value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", *value);
  return text;
}

// Past the first byte: what the client makes of the body once the server sends it.
std::optional<double> body_rate(const Figures& f, double mib) {
  if (!f.first_byte_seconds || f.seconds <= *f.first_byte_seconds) return std::nullopt;
  return mib / (f.seconds - *f.first_byte_seconds);
}

void print_header() {
  std::printf("%-10s %3s %7s %7s %8s %10s %6s %7s %6s %7s %7s %9s\n", "client", "run", "MiB/s",
              "wall s", "1st B s", "body MiB/s", "cpu s", "srv cpu", "publ.", "1st ms", "gap ms",
              "peak MiB");
}

void print_row(const char* name, int run, const Figures& f, double mib) {
  std::string first_byte = "-";
  if (f.first_byte_seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.2f", f.first_byte_estimated ? "~" : "",
                  *f.first_byte_seconds);
    first_byte = text;
  }
  const auto body = body_rate(f, mib);
  std::string server_cpu = "-";
  if (f.server_cpu_seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *f.server_cpu_seconds);
    server_cpu = text;
  }
  std::printf("%-10s %3d %7.1f %7.2f %8s %10s %6.2f %7s %6s %7s %7s %9.1f\n", name, run,
              mib / f.seconds, f.seconds, first_byte.c_str(),
              body ? optional_text(*body).c_str() : "-", f.cpu_seconds, server_cpu.c_str(),
              f.publications ? std::to_string(*f.publications).c_str() : "-",
              optional_text(f.first_publication_ms).c_str(),
              optional_text(f.longest_gap_ms).c_str(), f.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib_arg = argc > 1 ? std::atol(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib_arg <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: update_download_bench [MiB=256] [runs=3]\n");
    return 2;
  }
  const auto bytes = static_cast<std::uint64_t>(mib_arg) << 20;
  const double mib = static_cast<double>(mib_arg);

  const auto server_started = Clock::now();
  const auto server = HttpsUpdateServer::start();
  if (!server) {
    std::fprintf(stderr, "the HTTPS stand-in server did not start\n");
    return 1;
  }
  const auto server_pid = find_server_pid();
  const auto with_server_cpu = [&](auto run) {
    const auto before = process_cpu_seconds(server_pid);
    std::optional<Figures> figures = run();
    const auto after = process_cpu_seconds(server_pid);
    if (figures && before && after) figures->server_cpu_seconds = *after - *before;
    return figures;
  };

  orvo::updater::PendingUpdate update{.version = "0.2.0",
                                      .display_version = "Orvo 0.2",
                                      .notes = "",
                                      .installer_url = HttpsUpdateServer::url(kInstallerPath),
                                      .sha256 = "",
                                      .bytes = bytes};
  {
    // The body exists whole only here, to hand it to the server's file; the peak it leaves is
    // reset before each measured run.
    orvo::testing::ScriptedResponse response;
    response.body = orvo::testing::patterned_bytes(static_cast<std::size_t>(bytes));
    response.chunk_size = kServerSliceBytes;
    update.sha256 = orvo::testing::sha256_hex(response.body);
    server->route(kInstallerPath, response);
  }
  if (!reset_peak_rss())
    std::fprintf(stderr, "note: /proc/self/clear_refs refused; ours' peak growth is not exact\n");

  std::printf("installer %ld MiB, %d runs, server slices %zu KiB, RSS now %.1f MiB\n", mib_arg,
              runs, kServerSliceBytes / 1024, status_mib("VmRSS"));
  print_header();

  // Whole-request and past-the-first-byte rates of each client, for the medians.
  struct Series {
    const char* name;
    std::vector<double> whole, body;
    void add(const Figures& f, double mib) {
      whole.push_back(mib / f.seconds);
      if (const auto rate = body_rate(f, mib)) body.push_back(*rate);
    }
  };
  Series ours_series{"ours"}, curl_series{"curl"}, synced_series{"curl+fsync"},
      ceiling_series{"ceiling"};
  std::vector<double> ours_peak;
  for (int run = 1; run <= runs; ++run) {
    if (Clock::now() - server_started > kServerLifetimeLeft) {
      std::fprintf(stderr, "stopping: the stand-in server ends at 300 s\n");
      break;
    }
    const auto ours = with_server_cpu([&] { return run_ours(update, server->transport()); });
    if (!ours) return 1;
    print_row("ours", run, *ours, mib);
    ours_series.add(*ours, mib);
    ours_peak.push_back(ours->peak_mib);

    const auto curl = with_server_cpu([&] { return run_curl(*server, bytes, false); });
    if (!curl) return 1;
    print_row("curl", run, *curl, mib);
    curl_series.add(*curl, mib);
    Figures synced = *curl;
    synced.seconds += curl->fsync_seconds.value_or(0);
    print_row("curl+fsync", run, synced, mib);
    synced_series.add(synced, mib);

    const auto ceiling = with_server_cpu([&] { return run_curl(*server, bytes, true); });
    if (!ceiling) return 1;
    print_row("ceiling", run, *ceiling, mib);
    ceiling_series.add(*ceiling, mib);
  }

  std::printf("medians, MiB/s whole request / past the first byte:\n");
  for (const Series* series : {&ours_series, &curl_series, &synced_series, &ceiling_series})
    std::printf("  %-10s %7.1f / %.1f\n", series->name, median(series->whole),
                median(series->body));
  std::printf(
      "ours: %.0f%% of curl+fsync, %.0f%% of the ceiling (whole request); peak growth "
      "median %.1f MiB for a %ld MiB installer\n",
      100 * median(ours_series.whole) / median(synced_series.whole),
      100 * median(ours_series.whole) / median(ceiling_series.whole), median(ours_peak), mib_arg);
  return 0;
}
