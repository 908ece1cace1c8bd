// A stand-in for the update service: a scriptable HTTPS server on loopback (a Python child
// process) with a test CA made at run time and a certificate for the update host. The updater
// reaches it through the UpdateTransport that transport() gives (connect to this port, trust
// the test CA), so TLS verification of the name and the chain runs as in production.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/programs.h"
#include "updater/update_fetch.h"

namespace orvo::testing {

// One scripted answer.
struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  enum class Length { automatic, none, raw };
  Length length = Length::automatic;
  std::string raw_length;  // written as the Content-Length value when `length` is raw
  bool chunked = false;    // Transfer-Encoding: chunked (and no automatic Content-Length)
  std::string body;
  std::size_t chunk_size = 16384;
  int chunk_delay_ms = 0;                  // between two pieces of the body
  std::optional<std::size_t> cut_after;    // body bytes sent before the connection is cut
  int head_delay_ms = 0;                   // silence between the request and the head
  std::optional<std::size_t> stall_after;  // body bytes sent before a silence of stall_ms
  int stall_ms = 0;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
};

class HttpsUpdateServer {
 public:
  // Whose name the server's certificate carries.
  enum class Certificate { update_host, other_host };

  // Starts the server (fails the current test when it cannot).
  static std::unique_ptr<HttpsUpdateServer> start(
      Certificate certificate = Certificate::update_host);
  ~HttpsUpdateServer();

  // Answers requests for `path` (without the query) with `response` from now on.
  void route(const std::string& path, const ScriptedResponse& response);
  // Every request received so far, in order.
  std::vector<ReceivedRequest> requests() const;

  std::uint16_t port() const { return port_; }
  // "https://updates.orvo-remote.com" + path.
  static std::string url(const std::string& path);
  // The transport that sends the updater here, trusting the test CA (or, with `trusted`
  // false, a CA that did not sign the server's certificate).
  updater::UpdateTransport transport(bool trusted = true) const;
  // The same as the options of the test programs that run the updater (transport_options.h).
  std::vector<std::string> transport_arguments(bool trusted = true) const;

 private:
  HttpsUpdateServer() = default;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  int body_count_ = 0;
};

// A test whose updater talks to its own server.
class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpsUpdateServer::start();
    ASSERT_TRUE(server_);
  }
  updater::UpdateTransport transport() const { return server_->transport(); }

  std::unique_ptr<HttpsUpdateServer> server_;
};

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

// Bytes of a given size that differ from chunk to chunk.
std::string patterned_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace orvo::testing
