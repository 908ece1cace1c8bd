#include "server/server.h"

#include <cstdlib>
#include <future>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/listen_socket.h"
#include "platform/thread_name.h"
#include "platform/x11_clipboard.h"
#include "server/login.h"
#include "server/router.h"
#include "settings/option_rules.h"

namespace orvo::server {
namespace {

constexpr int kListenBacklog = 128;
constexpr int kRuntimeWorkers = 2;

bool environment_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// The server's asynchronous runtime: one io_context driven by two worker threads.
struct Runtime {
  asio::io_context context{kRuntimeWorkers};
};

void run_workers(asio::io_context& context, std::vector<std::thread>& workers) {
  for (int i = 0; i < kRuntimeWorkers; ++i) {
    workers.emplace_back([&context] {
      platform::set_current_thread_name("quillet-worker");
      while (true) {
        try {
          context.run();
          return;
        } catch (const std::exception& error) {
          // A task that failed is gone; the runtime goes on for the others.
          platform::write_diagnostic_line(std::string("Orvo server: ") + error.what());
        }
      }
    });
  }
}

void run_server_thread(Runtime& runtime, std::shared_ptr<ServerState> state,
                       ShutdownReceiver shutdown, platform::ListeningSocket socket) {
  auto work = asio::make_work_guard(runtime.context);
  std::vector<std::thread> workers;
  struct JoinWorkers {
    Runtime& runtime;
    std::vector<std::thread>& workers;
    ~JoinWorkers() {
      runtime.context.stop();
      for (auto& worker : workers)
        worker.join();
    }
  } join_workers{runtime, workers};
  run_workers(runtime.context, workers);

  std::promise<void> served;
  asio::co_spawn(asio::make_strand(runtime.context),
                 serve_router(state, std::move(socket), std::move(shutdown)),
                 [&served](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       platform::write_diagnostic_line(std::string("Orvo server: ") + error.what());
                     }
                   }
                   served.set_value();
                 });
  served.get_future().wait();
}

// A blocking job still running when the serve loop ends notifies the runtime's executor when it
// returns, and drops its waiter's timer, so the runtime goes only once the pools have finished.
// Connections and sessions still pending are dropped with the runtime; their leases then post
// the viewers' releases to the blocking pool, which finishes them before the thread ends.
void server_thread_body(std::unique_ptr<Runtime> runtime, std::shared_ptr<ServerState> state,
                        ShutdownReceiver shutdown, platform::ListeningSocket socket,
                        std::shared_ptr<std::atomic<bool>> failed) {
  platform::set_current_thread_name("quillet-http");
  try {
    run_server_thread(*runtime, state, std::move(shutdown), std::move(socket));
  } catch (...) {
    failed->store(true);
  }
  state->running.store(false);
  state->pool->drain();
  state->clipboard_pool->drain();
  runtime.reset();
  state->pool->drain();
  state->clipboard_pool->drain();
}

std::expected<void, std::string> check_fps(std::uint8_t fps) {
  if (fps == 0 || fps > 60) return std::unexpected("画面速度需要在 1–60 FPS 之间");
  return {};
}

}  // namespace

void signal_shutdown(const ShutdownSender& sender) {
  if (sender->receiver_count() == 0) return;
  sender->send(true);
}

ServerHandle::ServerHandle(std::shared_ptr<ServerState> state, ShutdownSender shutdown,
                           std::thread thread, std::shared_ptr<std::atomic<bool>> thread_failed,
                           std::uint16_t port)
    : state_(std::move(state)),
      shutdown_(std::move(shutdown)),
      thread_(std::move(thread)),
      thread_failed_(std::move(thread_failed)),
      port_(port) {}

ServerHandle::~ServerHandle() {
  stop();
}

void ServerHandle::stop() {
  if (!shutdown_) return;  // moved from
  signal_shutdown(shutdown_);
  if (!thread_.joinable()) return;
  thread_.join();
  if (thread_failed_->load()) {
    platform::write_diagnostic_line("Orvo server thread stopped unexpectedly");
  }
}

ServerPools make_server_pools(std::size_t blocking_threads) {
  return {std::make_shared<sync::BlockingPool>(blocking_threads, "quillet-blocking"),
          std::make_shared<sync::BlockingPool>(kClipboardThreads, "quillet-clip")};
}

std::shared_ptr<ServerState> assemble_server_state(ServerConfig& config,
                                                   std::shared_ptr<desktop::DesktopBackend> backend,
                                                   const ServerPools& pools,
                                                   ServerStateParts parts) {
  auto state = std::make_shared<ServerState>();
  state->host_instance = std::move(parts.host_instance);
  state->frame_interval = std::chrono::nanoseconds(
      static_cast<std::int64_t>(1.0 / static_cast<double>(config.fps) * 1e9));
  state->pool = pools.blocking;
  state->clipboard =
      config.clipboard ? std::move(config.clipboard) : platform::clipboard::make_x11_clipboard();
  state->clipboard_pool = pools.clipboard;
  state->hub =
      viewer_hub::ViewerHub::create(std::move(backend), state->pool->executor(), config.clock);
  state->shutdown = std::move(parts.shutdown);
  *(*state->auth.lock()) = std::move(parts.auth);
  state->port = parts.port;
  state->lan_allowed = parts.lan_allowed;
  state->dev_no_auth = parts.dev_no_auth;
  state->dev_token = config.dev_password;
  state->request_deadline = config.request_deadline;
  state->clock = config.clock;
  state->random = config.random;
  return state;
}

std::expected<ServerHandle, std::string> create_server(
    ServerConfig config, std::shared_ptr<desktop::DesktopBackend> backend) {
  const bool dev_no_auth = environment_is_one("QUILLET_DEV_NO_AUTH");
  if (!dev_no_auth) {
    if (auto valid = settings::validate_access_password(config.password); !valid)
      return std::unexpected(valid.error());
  }
  const std::string_view effective_password =
      dev_no_auth ? std::string_view(config.dev_password) : config.password.view();

  auto salt = random_hex_token(*config.random);
  if (!salt) return std::unexpected(salt.error());
  AuthState auth;
  auth.password_digest = salted_digest(*salt, effective_password);
  auth.salt = std::move(*salt);

  const bool lan_allowed =
      config.allow_lan && (!dev_no_auth || environment_is_one("QUILLET_DEV_NO_AUTH_LAN"));
  auto socket = platform::open_listening_socket(lan_allowed, config.port, kListenBacklog);
  if (!socket) return std::unexpected(socket.error());
  if (auto blocking = platform::set_non_blocking(*socket); !blocking)
    return std::unexpected(blocking.error());
  const auto port = platform::bound_port(*socket);
  if (!port) return std::unexpected(port.error());
  if (auto fps = check_fps(config.fps); !fps) return std::unexpected(fps.error());

  auto shutdown = std::make_shared<sync::Watch<bool>>(false);
  ShutdownReceiver server_receiver = shutdown->subscribe();
  auto host_instance = random_hex_token(*config.random);
  if (!host_instance) return std::unexpected(host_instance.error());

  auto state =
      assemble_server_state(config, std::move(backend), make_server_pools(config.blocking_threads),
                            {.host_instance = std::move(*host_instance),
                             .auth = std::move(auth),
                             .shutdown = shutdown,
                             .port = *port,
                             .lan_allowed = lan_allowed,
                             .dev_no_auth = dev_no_auth});

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
  auto thread_failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(server_thread_body, std::move(runtime), state, std::move(server_receiver),
                         std::move(*socket), thread_failed);
  } catch (const std::system_error& error) {
    return std::unexpected(error.what());
  }
  if (dev_no_auth) {
    platform::write_diagnostic_line(
        "Orvo server: development mode (QUILLET_DEV_NO_AUTH=1): login is off, every request "
        "counts as logged in");
  }
  return ServerHandle(std::move(state), std::move(shutdown), std::move(thread),
                      std::move(thread_failed), *port);
}

}  // namespace orvo::server
