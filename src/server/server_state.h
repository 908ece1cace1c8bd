// What one running server shares between its handle, its thread, the route handlers and the
// viewer sessions, and the configuration it is built from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/poison_mutex.h"
#include "platform/random.h"
#include "platform/secure_wipe.h"
#include "server/asio.h"
#include "server/async_tools.h"
#include "sync/blocking_pool.h"
#include "sync/watch.h"
#include "viewer_hub/viewer_hub.h"

namespace orvo::server {

inline constexpr std::size_t kViewerSlots = 16;
inline constexpr std::size_t kMaxConcurrentRequests = 64;
inline constexpr std::chrono::seconds kRequestDeadline{10};
inline constexpr std::chrono::seconds kShutdownGrace{2};
inline constexpr std::chrono::seconds kShutdownDrain{2};
inline constexpr std::size_t kBlockingThreads = 8;
// Pictures can cost tens of megabytes each while they are converted, so only this many
// clipboard jobs run at once.
inline constexpr std::size_t kClipboardThreads = 2;

struct ServerConfig {
  platform::SecretString password;  // wipes itself, so create_server leaves no copy behind
  std::uint16_t port = 8787;
  bool allow_lan = false;
  std::uint8_t fps = 30;

  // Settings with the system's values as defaults; tests change them.
  std::string dev_password = "sandbox-trial-nocheck-mode";
  std::chrono::nanoseconds request_deadline = kRequestDeadline;
  std::shared_ptr<const platform::Clock> clock = platform::system_clock();
  std::shared_ptr<platform::RandomSource> random = platform::system_random();
  std::size_t blocking_threads = kBlockingThreads;
  // The host clipboard; none means the X clipboard of the display named by DISPLAY.
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
};

// The login state: a salt and the digest of salt and password (never the password), the
// recent attempts and the sessions handed out.
struct AuthState {
  using Instant = platform::MonotonicInstant;

  std::string salt;
  std::deque<Instant> attempts;
  std::unordered_map<std::string, Instant> sessions;
  std::map<asio::ip::address, std::deque<Instant>> ip_attempts;
  platform::Sha256Digest password_digest{};

  bool verify_password(std::string_view candidate) const;
  // Prunes expired sessions; the new token, or "登录会话过多，请退出旧会话或重启共享" /
  // "系统随机数不可用".
  std::expected<std::string, std::string> create_session(Instant now,
                                                         platform::RandomSource& random);
};

// The shutdown watch: true once the server is to stop. Its senders share one Watch, so that the
// receivers see "sender gone" only when the last sender has gone.
using ShutdownSender = std::shared_ptr<sync::Watch<bool>>;
using ShutdownReceiver = sync::Watch<bool>::Receiver;

// Sets the watch to true and wakes every receiver; does nothing when no receiver exists.
void signal_shutdown(const ShutdownSender& sender);

struct ServerState {
  std::string host_instance;
  std::chrono::nanoseconds frame_interval{};
  // Declared before the hub: the hub posts viewer releases to it, so it must go after the hub.
  std::shared_ptr<sync::BlockingPool> pool;
  std::shared_ptr<viewer_hub::ViewerHub> hub;
  // Before its pool, whose jobs use it: the pool goes first and joins them.
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
  std::shared_ptr<sync::BlockingPool> clipboard_pool;
  AsyncSemaphore viewer_slots{kViewerSlots};
  AsyncSemaphore request_slots{kMaxConcurrentRequests};
  ShutdownSender shutdown;
  platform::PoisonMutex<AuthState> auth;
  std::uint16_t port = 0;
  bool lan_allowed = false;
  bool dev_no_auth = false;
  std::atomic<bool> running = true;

  std::string dev_token;
  std::chrono::nanoseconds request_deadline = kRequestDeadline;
  std::shared_ptr<const platform::Clock> clock;
  std::shared_ptr<platform::RandomSource> random;
};

// 32 random bytes as 64 lowercase hexadecimal digits; the bytes are wiped after use.
std::expected<std::string, std::string> random_hex_token(platform::RandomSource& random);
// SHA-256 over the salt's bytes followed by the password's bytes.
platform::Sha256Digest salted_digest(std::string_view salt, std::string_view password);

}  // namespace orvo::server
