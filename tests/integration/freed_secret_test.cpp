// Blocks the heap gets back hold nothing of a secret. This program replaces the C++ heap's
// operator delete with one that searches every block for the pieces of the secret under watch
// before freeing it, so a copy let go of unwiped is found whatever happens to the block later:
// a search of the process's memory sees it only while the heap has not reused the block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "platform/diagnostics.h"
#include "support/login_routes.h"
#include "support/process_memory.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

namespace {

constexpr std::size_t kPiece = 8;
constexpr std::size_t kMaxSecrets = 2;
constexpr std::size_t kMaxSecret = 64;

// The secrets watched for. Set and cleared by the test while no block that could hold them is
// being freed; read by every thread's operator delete.
struct Watch {
  std::array<std::array<char, kMaxSecret>, kMaxSecrets> secrets{};
  std::array<std::size_t, kMaxSecrets> sizes{};
  std::atomic<bool> on{false};
  std::atomic<std::size_t> found{0};
};
Watch watch;

// The test's own thread builds and sends the requests, which hold the secrets by design.
thread_local bool not_watched = false;

bool holds_a_piece(const char* block, std::size_t size) {
  for (std::size_t s = 0; s < kMaxSecrets; ++s) {
    const char* secret = watch.secrets[s].data();
    for (std::size_t at = 0; at + kPiece <= watch.sizes[s]; ++at) {
      if (::memmem(block, size, secret + at, kPiece) != nullptr) return true;
    }
  }
  return false;
}

void inspect(void* block) {
  if (block == nullptr || not_watched || !watch.on.load(std::memory_order_acquire)) return;
  if (holds_a_piece(static_cast<const char*>(block), ::malloc_usable_size(block))) ++watch.found;
}

// Watches the secrets while it lives, and counts the freed blocks found holding a piece of one.
class FreedBlocksWatched {
 public:
  explicit FreedBlocksWatched(std::initializer_list<std::string_view> secrets) {
    std::size_t s = 0;
    for (const std::string_view secret : secrets) {
      secret.copy(watch.secrets[s].data(), std::min(secret.size(), kMaxSecret));
      watch.sizes[s++] = std::min(secret.size(), kMaxSecret);
    }
    watch.found = 0;
    watch.on.store(true, std::memory_order_release);
  }
  ~FreedBlocksWatched() {
    watch.on.store(false, std::memory_order_release);
    watch.secrets = {};
    watch.sizes = {};
  }
  std::size_t found() const { return watch.found.load(); }
};

}  // namespace

void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  inspect(block);
  std::free(block);
}

namespace orvo::testing {
namespace {

// The standard output goes to /dev/null while it lives.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStandardOutput() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(FreedSecrets, TheLineWithThePasswordLeavesNoneOfItsCopies) {
  const std::string password = random_secret(32);
  const std::string line = "Access password: " + password;
  not_watched = true;
  const QuietStandardOutput quiet;
  const FreedBlocksWatched watched({password});
  not_watched = false;
  platform::write_standard_output_line(line);
  EXPECT_EQ(watched.found(), 0u);
}

// The server's threads free every block of a login's bytes (the connection's buffer as it
// grows, the body as it grows, what the body reader makes, the answers) with nothing of the
// password in it, on every route; the test's own thread, which sends the logins, is not watched.
TEST(FreedSecrets, ASubmittedPasswordIsInNoBlockTheServerFrees) {
  not_watched = true;
  const std::string right = random_secret(32);
  const std::string wrong = random_secret(32);
  ServerConfig config = test_config();
  config.password = right;
  std::optional<Server> server(std::in_place, std::move(config));
  const FreedBlocksWatched watched({right, wrong});
  int client = 10;
  for (const LoginRoute& route : login_routes(server->port())) {
    for (const bool is_right : {true, false}) {
      auto connection = RawConnection::open(server->port(), "127.0.0." + std::to_string(client++));
      ASSERT_TRUE(connection);
      EXPECT_EQ(send_login(*connection, route, is_right ? right : wrong, is_right),
                route.answers(is_right))
          << route.name;
      connection.reset();
    }
  }
  // The server's stop ends every connection and frees what they held; the configured password's
  // copies wipe themselves.
  not_watched = false;
  server.reset();
  EXPECT_EQ(watched.found(), 0u);
}

}  // namespace
}  // namespace orvo::testing
