// A live viewer session past the message parse: its rate windows and format-switch limit, the
// dispatch, the control and delivery handlers and the tick, driven through a real WebSocket over
// an in-memory stream (a socket pair) against a server state as create_server builds it, with
// the hub over the scripted desktop service. The input is a script of steps: browser messages
// (well-formed ones of every type, bursts of them, stray text, binary, ping and close frames),
// the clock moving on, a second viewer taking or giving up control, and the server stopping.
//
// The clock is a manual one far ahead of the real one, so the session's own waits never end by
// themselves: after each step the target runs the session until nothing is left to do, and after
// moving the clock it wakes the session's wait by sending the controller watch its own value
// again (a take-over check that changes nothing). A "frame" always comes 60 ms after the step
// before it, past the pauses between pulls, which would otherwise be real waits.
//
// Checked: the session ends (quietly or with a text) once the browser is gone; every message it
// sends is a JSON object of a known type, the first one "hello"; only input of the controlling
// viewer reaches the desktop; and once the session and the second viewer are gone, nobody
// controls and a begun desktop session was ended.
//
// Only the first burst of an input sends its messages one by one (up to 300, each through the
// hub): one such run costs more than everything else in an input, and the rate limits need only
// one. A later burst step sends its message once.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "server/client_message.h"
#include "server/viewer_session.h"
#include "server/viewer_socket.h"
#include "support/fuzz_check.h"
#include "support/scripted_backend.h"
#include "support/server_fixture.h"

using namespace orvo;
using namespace orvo::server;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;

// The browser's end of the socket pair: masked frames out, the server's frames in.
class Browser {
 public:
  explicit Browser(int fd) : fd_(fd) {}
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() { close_stream(); }

  void send(std::uint8_t opcode, std::string_view payload) {
    if (fd_ < 0) return;
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((payload.size() >> 8) & 0xFF);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    constexpr std::array<char, 4> kMask = {0x12, 0x34, 0x56, 0x78};
    frame.append(kMask.data(), kMask.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
      frame += static_cast<char>(payload[i] ^ kMask[i % 4]);
    write_all(frame);
  }

  void write_raw(std::string_view bytes) { write_all(bytes); }

  // Takes what the server wrote so far; the handshake reply comes first.
  void receive() {
    if (fd_ < 0) return;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      incoming_.append(buffer, static_cast<std::size_t>(got));
    }
    if (upgraded_) return;
    const std::size_t end = incoming_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    fuzz::check(incoming_.starts_with("HTTP/1.1 101"), "the handshake was not accepted");
    incoming_.erase(0, end + 4);
    upgraded_ = true;
  }

  bool upgraded() const { return upgraded_; }

  // The next whole frame the server sent: opcode and payload.
  std::optional<std::pair<std::uint8_t, std::string>> next_frame() {
    if (!upgraded_ || incoming_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(incoming_[i]); };
    fuzz::check((byte(0) & 0x80) != 0, "the server sent a fragmented message",
                incoming_.substr(0, 64));
    fuzz::check((byte(1) & 0x80) == 0, "the server sent a masked frame");
    std::size_t length = byte(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (incoming_.size() < 4) return std::nullopt;
      length = (byte(2) << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (incoming_.size() < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i)
        length = (length << 8) | byte(i);
      header = 10;
    }
    if (incoming_.size() < header + length) return std::nullopt;
    std::pair<std::uint8_t, std::string> frame{byte(0) & 0x0F, incoming_.substr(header, length)};
    incoming_.erase(0, header + length);
    return frame;
  }

  void close_stream() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void write_all(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      const ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put <= 0) return;  // the server stopped reading; the rest is lost, as it would be
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  int fd_;
  std::string incoming_;
  bool upgraded_ = false;
};

bool is_input(const std::string& type) {
  return type == "pointer" || type == "button" || type == "scroll" || type == "key" ||
         type == "text";
}

const std::set<std::string> kServerTypes = {"hello", "status",     "control", "input_error",
                                            "video", "video_wait", "waiting", "stream"};

std::string number_text(FuzzedDataProvider& input) {
  static const char* const kNumbers[] = {
      "0",  "1",   "2",   "3",   "42",  "4294967295", "9007199254740991", "9007199254740992",
      "-1", "1.5", "0.5", "1e2", "null"};
  return kNumbers[input.ConsumeIntegralInRange<int>(0, 12)];
}

std::string browser_message(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return R"({"type":"frame"})";
    case 1:
      return R"({"type":"stream","format":"hevc-fmp4"})";
    case 2:
      return R"({"type":"stream","format":"jpeg"})";
    case 3:
      return R"({"type":"video_ready","generation":)" + number_text(input) + "}";
    case 4:
      return R"({"type":"ping","clientTime":)" + number_text(input) + "}";
    case 5:
      return std::string(R"({"type":"control","enabled":)") +
             (input.ConsumeBool() ? "true" : "false") + R"(,"requestId":)" + number_text(input) +
             R"(,"generation":)" + number_text(input) + "}";
    case 6:
      return R"({"type":"control","enabled":true})";
    case 7:
      return R"({"type":"release"})";
    case 8:
      return R"({"type":"pointer","x":)" + number_text(input) + R"(,"y":0.25})";
    case 9:
      return R"({"type":"button","x":0.5,"y":0.5,"button":)" + number_text(input) +
             R"(,"down":true,"clicks":1})";
    case 10:
      return R"({"type":"scroll","dx":120,"dy":-)" + number_text(input) + "}";
    case 11:
      return std::string(R"({"type":"key","code":"KeyA","down":)") +
             (input.ConsumeBool() ? "true" : "false") + R"(,"repeat":false})";
    case 12:
      return R"({"type":"text","text":)" +
             json::write(nlohmann::json(input.ConsumeRandomLengthString(16))) + "}";
    case 13:
      return R"(["ping"])";
    default:
      return input.ConsumeRandomLengthString(160);
  }
}

bool is_frame(std::string_view text) {
  const auto message = parse_client_message(text);
  return message && std::holds_alternative<Frame>(*message);
}

class SessionRun {
 public:
  SessionRun(FuzzedDataProvider& input, std::shared_ptr<fuzz::ScriptedBackend> backend,
             std::shared_ptr<platform::ManualClock> clock, int server_fd, int browser_fd)
      : input_(input),
        backend_(backend),
        clock_(clock),
        state_(fuzz::fresh_server_state({.backend = backend, .clock = clock})),
        browser_(browser_fd) {
    tcp::socket server_side(io_);
    server_side.assign(tcp::v4(), server_fd);
    socket_ = std::make_shared<ViewerSocket>(beast::tcp_stream(std::move(server_side)));
    apply_viewer_socket_settings(*socket_);
    shutdown_.emplace(state_->shutdown->subscribe());
    // A login session for the token, as the WebSocket route requires.
    (*state_->auth.lock())->sessions.emplace(std::string(kToken), clock_->monotonic_now());
    backend_->on_request = [this](const std::string& type) {
      if (is_input(type) && lease_ && !second_sending_)
        fuzz::check(state_->hub->controller_watch().value() == lease_->connection_id(),
                    "input from a viewer without control reached the desktop");
    };
  }

  ~SessionRun() { backend_->on_request = nullptr; }

  void run() {
    if (!accept()) return;
    auto lease = state_->hub->register_viewer();
    fuzz::check(lease.has_value(), "the first viewer was not registered");
    lease_ = std::move(*lease);
    auto inbox = ViewerInbox::start(socket_);
    asio::co_spawn(
        io_,
        [this, inbox]() -> Task<void> {
          ended_.emplace(
              co_await viewer_session_loop(*socket_, inbox, *state_, lease_, *shutdown_, kToken));
          inbox->close();
          error_code ignored;
          beast::get_lowest_layer(*socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*socket_).socket().close(ignored);
          co_await inbox->finished();
          finished_ = true;
        },
        asio::detached);
    settle();
    for (int step = 0; step < 64 && input_.remaining_bytes() > 0 && !ended_; ++step) {
      take_step();
      settle();
    }
    browser_.close_stream();
    finish();
    check_after();
  }

 private:
  static constexpr std::string_view kToken = "fuzz-token";

  bool accept() {
    RequestMessage upgrade{http::verb::get, "/ws", 11};
    upgrade.set(http::field::host, "127.0.0.1:8787");
    upgrade.set(http::field::upgrade, "websocket");
    upgrade.set(http::field::connection, "Upgrade");
    upgrade.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set(http::field::sec_websocket_version, "13");
    bool accepted = false;
    socket_->async_accept(upgrade, [&](error_code ec) { accepted = !ec; });
    settle();
    fuzz::check(accepted && browser_.upgraded(), "the WebSocket was not accepted");
    return accepted;
  }

  // Runs the session, the blocking pool and the browser's reading until nothing is left to do.
  void settle() {
    while (true) {
      state_->pool->drain();
      io_.restart();
      const std::size_t ran = io_.poll();
      browser_.receive();
      read_server_messages();
      if (ran == 0) {
        state_->pool->drain();
        io_.restart();
        if (io_.poll() == 0) return;
      }
    }
  }

  void read_server_messages() {
    while (auto frame = browser_.next_frame()) {
      const auto& [opcode, payload] = *frame;
      if (opcode != kText) continue;
      const auto message = nlohmann::json::parse(payload, nullptr, false);
      fuzz::check(message.is_object() && message.contains("type") && message["type"].is_string(),
                  "the session sent a message that is no typed object", payload);
      const std::string type = message["type"];
      fuzz::check(kServerTypes.contains(type), "the session sent an unknown message", payload);
      fuzz::check(saw_hello_ || type == "hello", "the first message was no hello", payload);
      saw_hello_ = true;
    }
  }

  void advance(std::chrono::milliseconds step) {
    clock_->advance(step);
    auto& watch = state_->hub->controller_watch();
    watch.send(watch.value());
  }

  void send_text(const std::string& text) {
    if (is_frame(text)) advance(60ms);
    browser_.send(kText, text);
  }

  void take_step() {
    switch (input_.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        send_text(browser_message(input_));
        break;
      case 6: {
        static constexpr int kSteps[] = {1,    4,    40,   60,   500,   999,
                                         1000, 1001, 3000, 3001, 10000, 15001};
        advance(std::chrono::milliseconds(kSteps[input_.ConsumeIntegralInRange<int>(0, 11)]));
        break;
      }
      case 7: {
        // A burst within one window: the rate limits.
        const std::string message = browser_message(input_);
        const int count = burst_sent_ ? 1 : input_.ConsumeIntegralInRange<int>(1, 300);
        burst_sent_ = true;
        for (int i = 0; i < count && !ended_; ++i) {
          send_text(message);
          settle();
        }
        break;
      }
      case 8:
        browser_.send(kBinary, input_.ConsumeRandomLengthString(16));
        break;
      case 9:
        browser_.send(kPing, "p");
        break;
      case 10:
        browser_.send(kClose, "");
        break;
      case 11:
      case 12:
        second_viewer_asks(input_.ConsumeBool());
        break;
      case 13:
        second_.reset();
        break;
      case 14:
        if (input_.ConsumeIntegralInRange<int>(0, 3) == 0) signal_shutdown(state_->shutdown);
        break;
      default:
        send_text(R"({"type":"frame"})");
    }
  }

  // Another viewer of the same hub asks for control or gives it up, as its own session would.
  void second_viewer_asks(bool enabled) {
    if (!second_) {
      auto lease = state_->hub->register_viewer();
      if (!lease) return;
      second_ = std::move(*lease);
    }
    const std::string request =
        std::string(R"({"type":"control","enabled":)") + (enabled ? "true}" : "false}");
    second_sending_ = true;
    (void)state_->hub->handle_hub_request(second_, fuzz::as_bytes(request));
    second_sending_ = false;
  }

  void finish() {
    for (int round = 0; round < 1000 && !finished_; ++round) {
      settle();
      if (!finished_) io_.run_one_for(10ms);
    }
    fuzz::check(finished_, "the session did not end once the browser was gone");
    if (ended_->has_value())
      fuzz::check(!(*ended_)->empty(), "the session ended with an empty text");
    lease_.reset();
    second_.reset();
    state_->pool->drain();
  }

  void check_after() {
    fuzz::check(state_->hub->viewer_count() == 0, "viewers left after every release");
    fuzz::check(state_->hub->controller_watch().value() == 0, "control left after every release");
    const auto& types = backend_->types();
    for (auto it = types.rbegin(); it != types.rend(); ++it) {
      if (*it == "end") break;
      fuzz::check(*it != "begin", "the desktop session was begun and never ended");
    }
  }

  FuzzedDataProvider& input_;
  std::shared_ptr<fuzz::ScriptedBackend> backend_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<ServerState> state_;
  asio::io_context io_;
  Browser browser_;
  std::shared_ptr<ViewerSocket> socket_;
  std::optional<ShutdownReceiver> shutdown_;
  std::shared_ptr<viewer_hub::ViewerLease> lease_;
  std::shared_ptr<viewer_hub::ViewerLease> second_;
  bool second_sending_ = false;
  bool burst_sent_ = false;
  std::optional<std::optional<std::string>> ended_;
  bool finished_ = false;
  bool saw_hello_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    fuzz::fail("no socket pair", std::strerror(errno));
  auto backend = std::make_shared<fuzz::ScriptedBackend>(input, false);
  auto clock = std::make_shared<platform::ManualClock>();
  try {
    SessionRun run(input, backend, clock, fds[0], fds[1]);
    run.run();
  } catch (const std::exception& error) {
    fuzz::fail("the session threw", error.what());
  }
  return 0;
}
