// A server stopped while a blocking job of a request is still running: the job ends after the
// serve loop has, and must find the runtime it reports to still there (else it posts to a
// destroyed io_context and destroys a timer of it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_server.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
namespace clip = platform::clipboard;

// A clipboard whose reads wait until the test lets them go.
class HeldClipboard final : public clip::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string) override { return {}; }
  std::expected<void, std::string> write_picture(clip::Bytes) override { return {}; }
  std::expected<std::string, clip::ReadError> read_text() override {
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::string("held text");
  }
  std::expected<clip::Bytes, clip::ReadError> read_picture() override { return clip::Bytes{}; }

  void wait_until_reading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reading_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool released_ = false;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(ServerStop, WaitsForARunningJobBeforeItsRuntimeGoes) {
  const testing::ScopedEnv dev_mode("QUILLET_DEV_NO_AUTH", "1");
  auto clipboard = std::make_shared<HeldClipboard>();
  ServerConfig config = testing::test_config();
  config.clipboard = clipboard;
  testing::Server server(std::move(config));
  const std::uint16_t port = server.port();

  const int request = connect_to(port);
  ASSERT_GE(request, 0);
  const std::string get =
      "GET /api/clipboard HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_EQ(::send(request, get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  clipboard->wait_until_reading();

  std::thread stopper([&] { server.stop(); });
  // The serve loop gives up on the request after its grace time; the request's connection goes
  // with the runtime, which must wait for the job (the grace and drain times are 2 s each).
  pollfd closed{request, POLLIN | POLLRDHUP, 0};
  const int seen = ::poll(
      &closed, 1,
      static_cast<int>(std::chrono::milliseconds(kShutdownGrace + kShutdownDrain + 1s).count()));
  EXPECT_EQ(seen, 0) << "the runtime went while a job of its request was still running";
  clipboard->release();
  stopper.join();
  ::close(request);
}

}  // namespace
}  // namespace orvo::server
