// Starting and stopping the viewer web server. create_server checks the configuration, binds
// the port on the caller's thread, builds the shared state around a new viewer hub and starts
// the thread "quillet-http"; the handle stops and joins it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "desktop/desktop_service.h"
#include "server/server_state.h"

namespace orvo::server {

class ServerHandle {
 public:
  ServerHandle(std::shared_ptr<ServerState> state, ShutdownSender shutdown, std::thread thread,
               std::shared_ptr<std::atomic<bool>> thread_failed, std::uint16_t port);
  ServerHandle(ServerHandle&&) noexcept = default;
  ServerHandle& operator=(ServerHandle&&) = delete;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  // Stops, then lets go of the state.
  ~ServerHandle();

  // Signals shutdown and waits for the server thread (at most the grace and drain times plus
  // running blocking jobs). A second call only signals again. Never call it from the server's
  // own threads.
  void stop();

  const std::shared_ptr<ServerState>& state() const { return state_; }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<ServerState> state_;
  ShutdownSender shutdown_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_failed_;
  std::uint16_t port_ = 0;
};

// The blocking pools of a server: desktop requests and viewer releases, and clipboard jobs.
struct ServerPools {
  std::shared_ptr<sync::BlockingPool> blocking;
  std::shared_ptr<sync::BlockingPool> clipboard;
};
ServerPools make_server_pools(std::size_t blocking_threads);

// What create_server decides before it builds the state.
struct ServerStateParts {
  std::string host_instance;
  AuthState auth;
  ShutdownSender shutdown;
  std::uint16_t port = 0;
  bool lan_allowed = false;
  bool dev_no_auth = false;
};

// The state a running server shares with its thread, handlers and sessions, built around a new
// viewer hub on `pools`. The one way to build it, so that whatever else builds a state (the
// fuzz targets) has everything a running server has.
std::shared_ptr<ServerState> assemble_server_state(ServerConfig& config,
                                                   std::shared_ptr<desktop::DesktopBackend> backend,
                                                   const ServerPools& pools,
                                                   ServerStateParts parts);

// The password is wiped whatever the outcome; on failure the backend reference is let go and
// nothing stays open.
std::expected<ServerHandle, std::string> create_server(
    ServerConfig config, std::shared_ptr<desktop::DesktopBackend> backend);

}  // namespace orvo::server
