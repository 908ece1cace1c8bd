// GET /api/session under wrk: our viewer web server against a bare Boost.Beast server (two
// worker threads, coroutines, keep-alive) that answers every request with the very bytes ours
// answered. The gap between the two is the cost of our guard, routing and session lookup on
// top of Beast itself. Rounds alternate between the two servers so that drift in the machine's
// speed hits both alike; the table shows each round and the medians.
//
//   server_session_bench [rounds, default 3] [seconds per run, default 10] [connections, 64]
//
// Needs wrk on PATH (Debian: apt-get install wrk).

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

constexpr const char* kPassword = "bench-password";
constexpr double kGoalRatio = 0.8;

class StubBackend final : public orvo::desktop::DesktopBackend {
 public:
  std::expected<orvo::desktop::Bytes, std::string> handle_request(
      std::span<const std::uint8_t>) override {
    const std::string ok = R"({"ok":true})";
    return orvo::desktop::Bytes(ok.begin(), ok.end());
  }
  std::vector<std::string> stream_formats() override { return {"jpeg"}; }
};

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Sends one request on a fresh connection and returns the reply's exact bytes: the header and
// as many body bytes as its content-length announces.
std::string raw_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  std::string raw;
  const std::size_t header_size = asio::read_until(socket, asio::dynamic_buffer(raw), "\r\n\r\n");
  const std::string header = lower(raw.substr(0, header_size));
  std::size_t body_size = 0;
  if (const auto at = header.find("\r\ncontent-length:"); at != std::string::npos)
    body_size = std::stoul(header.substr(at + 17));
  if (raw.size() < header_size + body_size) {
    asio::read(socket, asio::dynamic_buffer(raw),
               asio::transfer_exactly(header_size + body_size - raw.size()));
  }
  raw.resize(header_size + body_size);
  return raw;
}

Response parse_response(const std::string& raw) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  beast::error_code ec;
  parser.put(asio::buffer(raw), ec);
  if (ec || !parser.is_done())
    throw std::runtime_error("unreadable reply: " + ec.message() + "\n" + raw);
  return parser.release();
}

std::string host_of(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string login_cookie(std::uint16_t port) {
  const std::string body = std::string(R"({"password":")") + kPassword + R"("})";
  const std::string request =
      "POST /api/login HTTP/1.1\r\nHost: " + host_of(port) + "\r\nOrigin: http://" + host_of(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const Response reply = parse_response(raw_exchange(port, request));
  const std::string cookie(reply[http::field::set_cookie]);
  static const std::regex kToken("^(quillet_session=[0-9a-f]{64});");
  std::smatch match;
  if (reply.result_int() != 200 || !std::regex_search(cookie, match, kToken))
    throw std::runtime_error("login failed with status " + std::to_string(reply.result_int()) +
                             ": " + reply.body());
  return match[1];
}

std::string session_request(std::uint16_t port, const std::string& cookie) {
  return "GET /api/session HTTP/1.1\r\nHost: " + host_of(port) + "\r\nCookie: " + cookie +
         "\r\n\r\n";
}

// The reference: what a plain Beast server costs for the same reply. Each connection gets its
// own strand and builds its response per request, as ours does.
class BareServer {
 public:
  explicit BareServer(Response reply) : reply_(std::move(reply)) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(context_, accept_loop(), asio::detached);
    for (int i = 0; i < kWorkers; ++i)
      workers_.emplace_back([this] { context_.run(); });
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  ~BareServer() {
    context_.stop();
    for (auto& worker : workers_)
      worker.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static constexpr int kWorkers = 2;

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(context_),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      auto [read_error, read_size] =
          co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      Response response = reply_;
      response.keep_alive(request.keep_alive());
      auto [write_error, write_size] =
          co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  const Response reply_;
  asio::io_context context_{kWorkers};
  tcp::acceptor acceptor_{context_};
  std::vector<std::thread> workers_;
};

struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  long bad_responses = 0;         // non-2xx/3xx
  long socket_errors = 0;         // connect, read, write and timeout errors together
  double cpu_us_per_request = 0;  // this process's CPU (the server under test) per request
};

std::optional<std::string> run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  std::array<char, 4096> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
    output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

double milliseconds(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60'000;
  if (unit == "h") return value * 3'600'000;
  throw std::runtime_error("unknown wrk time unit " + unit);
}

WrkFigures parse_wrk(const std::string& output) {
  static const std::regex kRate(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex kP99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m|h))");
  static const std::regex kBad(R"(Non-2xx or 3xx responses:\s+([0-9]+))");
  static const std::regex kSocket(
      R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))");
  WrkFigures figures;
  std::smatch match;
  if (!std::regex_search(output, match, kRate))
    throw std::runtime_error("no Requests/sec line in wrk's output:\n" + output);
  figures.requests_per_second = std::stod(match[1]);
  if (!std::regex_search(output, match, kP99))
    throw std::runtime_error("no 99% latency line in wrk's output:\n" + output);
  figures.p99_ms = milliseconds(std::stod(match[1]), match[2]);
  if (std::regex_search(output, match, kBad)) figures.bad_responses = std::stol(match[1]);
  if (std::regex_search(output, match, kSocket)) {
    for (int i = 1; i <= 4; ++i)
      figures.socket_errors += std::stol(match[i]);
  }
  return figures;
}

struct WrkSettings {
  int seconds = 10;
  int connections = 64;
  int threads = 2;
};

WrkFigures run_wrk(const WrkSettings& settings, std::uint16_t port, const std::string& cookie) {
  const std::string command =
      "wrk -t" + std::to_string(settings.threads) + " -c" + std::to_string(settings.connections) +
      " -d" + std::to_string(settings.seconds) + "s --latency -H 'Cookie: " + cookie + "' http://" +
      host_of(port) + "/api/session 2>&1";
  const double cpu_before = orvo::bench::self_cpu_seconds();
  const auto output = run_capture(command);
  const double cpu_used = orvo::bench::self_cpu_seconds() - cpu_before;
  if (!output) throw std::runtime_error("wrk failed: " + command);
  WrkFigures figures = parse_wrk(*output);
  const double requests = figures.requests_per_second * settings.seconds;
  if (requests > 0) figures.cpu_us_per_request = cpu_used / requests * 1e6;
  return figures;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

int positive_argument(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  const int value = std::atoi(argv[index]);
  return value > 0 ? value : fallback;
}

void print_row(const std::string& label, const WrkFigures& ours, const WrkFigures& bare) {
  std::printf("%-8s %12.0f %9.2f %8.1f %12.0f %9.2f %8.1f %8.3f\n", label.c_str(),
              ours.requests_per_second, ours.p99_ms, ours.cpu_us_per_request,
              bare.requests_per_second, bare.p99_ms, bare.cpu_us_per_request,
              ours.requests_per_second / bare.requests_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = positive_argument(argc, argv, 1, 3);
  WrkSettings settings;
  settings.seconds = positive_argument(argc, argv, 2, 10);
  settings.connections = positive_argument(argc, argv, 3, 64);

  if (!run_capture("command -v wrk >/dev/null 2>&1")) {
    std::fprintf(stderr, "wrk is not on PATH. Install it first, on Debian: apt-get install wrk\n");
    return 2;
  }

  try {
    orvo::server::ServerConfig config;
    config.password = kPassword;
    config.port = 0;
    auto started = orvo::server::create_server(std::move(config), std::make_shared<StubBackend>());
    if (!started) {
      std::fprintf(stderr, "server did not start: %s\n", started.error().c_str());
      return 1;
    }
    orvo::server::ServerHandle ours = std::move(*started);

    const std::string cookie = login_cookie(ours.port());
    const std::string captured = raw_exchange(ours.port(), session_request(ours.port(), cookie));
    Response reply = parse_response(captured);
    if (reply.result_int() != 200) {
      std::fprintf(stderr, "GET /api/session answered %d:\n%s\n", reply.result_int(),
                   captured.c_str());
      return 1;
    }

    BareServer bare(reply);
    const std::string bare_reply = raw_exchange(bare.port(), session_request(bare.port(), cookie));
    if (bare_reply != captured) {
      std::fprintf(stderr,
                   "the bare server's reply differs from ours:\n--- ours\n%s\n--- bare\n%s\n",
                   captured.c_str(), bare_reply.c_str());
      return 1;
    }

    std::printf("GET /api/session: %zu reply bytes (%zu body), identical from both servers\n",
                captured.size(), reply.body().size());
    std::printf("wrk -t%d -c%d -d%ds --latency, %d rounds, ours then bare in each round\n\n",
                settings.threads, settings.connections, settings.seconds, rounds);
    std::printf("%-8s %12s %9s %8s %12s %9s %8s %8s\n", "round", "ours req/s", "p99 ms", "cpu us",
                "bare req/s", "p99 ms", "cpu us", "ours/bare");

    std::vector<WrkFigures> ours_runs;
    std::vector<WrkFigures> bare_runs;
    for (int round = 1; round <= rounds; ++round) {
      ours_runs.push_back(run_wrk(settings, ours.port(), cookie));
      bare_runs.push_back(run_wrk(settings, bare.port(), cookie));
      print_row(std::to_string(round), ours_runs.back(), bare_runs.back());
      std::fflush(stdout);
    }

    const auto median_of = [](const std::vector<WrkFigures>& runs, double WrkFigures::*field) {
      std::vector<double> values;
      for (const auto& run : runs)
        values.push_back(run.*field);
      return median(values);
    };
    const auto summary = [&](const std::vector<WrkFigures>& runs) {
      WrkFigures figures;
      figures.requests_per_second = median_of(runs, &WrkFigures::requests_per_second);
      figures.p99_ms = median_of(runs, &WrkFigures::p99_ms);
      figures.cpu_us_per_request = median_of(runs, &WrkFigures::cpu_us_per_request);
      return figures;
    };
    const WrkFigures ours_median = summary(ours_runs);
    const WrkFigures bare_median = summary(bare_runs);
    print_row("median", ours_median, bare_median);

    long failures = 0;
    for (const auto& run : ours_runs)
      failures += run.bad_responses + run.socket_errors;
    for (const auto& run : bare_runs)
      failures += run.bad_responses + run.socket_errors;
    if (failures > 0)
      std::printf("\nwarning: wrk counted %ld non-2xx responses or socket errors\n", failures);

    const double ratio = ours_median.requests_per_second / bare_median.requests_per_second;
    std::printf("\ngoal: ours >= %.2f x bare req/s; median ratio %.3f: %s\n", kGoalRatio, ratio,
                ratio >= kGoalRatio ? "met" : "NOT met");
    ours.stop();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server_session_bench: %s\n", error.what());
    return 1;
  }
}
