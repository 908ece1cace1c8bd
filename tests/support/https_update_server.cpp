#include "support/https_update_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/crypto.h"
#include "support/transport_options.h"

#ifndef ORVO_HTTPS_UPDATE_SERVER_SCRIPT
#error "ORVO_HTTPS_UPDATE_SERVER_SCRIPT must name tests/support/https_update_server.py"
#endif

namespace orvo::testing {
namespace {

constexpr const char* kUpdateHost = "updates.orvo-remote.com";
constexpr const char* kOtherHost = "other-host.orvo-test.invalid";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramResult result = run_program(argv);
  if (result.status != 0) {
    ADD_FAILURE() << "openssl " << args.front() << " failed: " << result.err;
    return false;
  }
  return true;
}

// A self-signed CA: <name>.pem and <name>.key.
bool make_ca(const std::filesystem::path& dir, const std::string& name, const std::string& cn) {
  const auto config = dir / (name + ".cnf");
  write_text(config,
             "[req]\ndistinguished_name = dn\nx509_extensions = ca_ext\nprompt = no\n"
             "[dn]\nCN = " +
                 cn +
                 "\n"
                 "[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                 "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
  return run_openssl({"req", "-x509", "-config", config.string(), "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string(),
                      "-days", "2"});
}

// A server certificate for `host` signed by the CA `ca`: <name>.pem and <name>.key.
bool make_leaf(const std::filesystem::path& dir, const std::string& name, const std::string& host,
               const std::string& ca, int serial) {
  const auto extensions = dir / (name + ".ext");
  write_text(extensions, "subjectAltName=DNS:" + host +
                             "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                             "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n");
  const auto request = dir / (name + ".csr");
  return run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", (dir / (name + ".key")).string(), "-out",
                      request.string(), "-subj", "/CN=" + host}) &&
         run_openssl({"x509", "-req", "-in", request.string(), "-CA",
                      (dir / (ca + ".pem")).string(), "-CAkey", (dir / (ca + ".key")).string(),
                      "-set_serial", std::to_string(serial), "-out",
                      (dir / (name + ".pem")).string(), "-days", "2", "-extfile",
                      extensions.string()});
}

}  // namespace

std::unique_ptr<HttpsUpdateServer> HttpsUpdateServer::start(Certificate certificate) {
  std::unique_ptr<HttpsUpdateServer> server(new HttpsUpdateServer());
  server->dir_ = std::make_unique<TempDir>("orvo_update_server");
  const auto& dir = server->dir_->path();
  const std::string leaf = certificate == Certificate::update_host ? "leaf" : "other";
  const std::string host = certificate == Certificate::update_host ? kUpdateHost : kOtherHost;
  if (!make_ca(dir, "ca", "Orvo Test CA") || !make_ca(dir, "untrusted-ca", "Untrusted Test CA") ||
      !make_leaf(dir, leaf, host, "ca", 1001)) {
    return nullptr;
  }
  write_text(dir / "routes.json", "{}");
  server->process_ = ChildProcess::start(
      {"python3", ORVO_HTTPS_UPDATE_SERVER_SCRIPT, "--cert", (dir / (leaf + ".pem")).string(),
       "--key", (dir / (leaf + ".key")).string(), "--routes", (dir / "routes.json").string(),
       "--log", (dir / "requests.jsonl").string()});
  if (!server->process_) {
    ADD_FAILURE() << "python3 could not be started";
    return nullptr;
  }
  const auto line = server->process_->read_line(std::chrono::seconds(15));
  if (!line || !line->starts_with("PORT ")) {
    ADD_FAILURE() << "the HTTPS test server did not start: " << server->process_->error_text();
    return nullptr;
  }
  server->port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  return server;
}

HttpsUpdateServer::~HttpsUpdateServer() = default;

void HttpsUpdateServer::route(const std::string& path, const ScriptedResponse& response) {
  const auto& dir = dir_->path();
  const auto routes_file = dir / "routes.json";
  nlohmann::json routes = nlohmann::json::parse(read_file(routes_file));
  const auto body_file = dir / ("body-" + std::to_string(++body_count_) + ".bin");
  write_text(body_file, response.body);

  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : response.headers)
    headers.push_back({name, value});
  nlohmann::json entry = {
      {"status", response.status},
      {"reason", response.reason},
      {"headers", headers},
      {"chunked", response.chunked},
      {"body_file", body_file.string()},
      {"chunk_size", response.chunk_size},
      {"chunk_delay_ms", response.chunk_delay_ms},
  };
  switch (response.length) {
    case ScriptedResponse::Length::automatic:
      entry["content_length"] = "auto";
      break;
    case ScriptedResponse::Length::none:
      entry["content_length"] = nullptr;
      break;
    case ScriptedResponse::Length::raw:
      entry["content_length"] = response.raw_length;
      break;
  }
  if (response.cut_after) entry["cut_after"] = *response.cut_after;
  entry["head_delay_ms"] = response.head_delay_ms;
  if (response.stall_after) {
    entry["stall_after"] = *response.stall_after;
    entry["stall_ms"] = response.stall_ms;
  }
  routes[path] = entry;
  // Replaced whole, so the server never reads half a file.
  const auto staging = dir / "routes.json.new";
  write_text(staging, routes.dump());
  std::filesystem::rename(staging, routes_file);
}

std::vector<ReceivedRequest> HttpsUpdateServer::requests() const {
  std::vector<ReceivedRequest> out;
  const auto log = dir_->path() / "requests.jsonl";
  if (!std::filesystem::exists(log)) return out;
  std::istringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto entry = nlohmann::json::parse(line);
    ReceivedRequest request{entry["method"], entry["target"], {}};
    for (const auto& header : entry["headers"])
      request.headers.emplace_back(header[0], header[1]);
    out.push_back(std::move(request));
  }
  return out;
}

std::string HttpsUpdateServer::url(const std::string& path) {
  return std::string("https://") + kUpdateHost + path;
}

updater::UpdateTransport HttpsUpdateServer::transport(bool trusted) const {
  updater::UpdateTransport transport;
  transport.connect_to = updater::UpdateTransport::Endpoint{"127.0.0.1", port_};
  transport.ca_file = dir_->path() / (trusted ? "ca.pem" : "untrusted-ca.pem");
  return transport;
}

std::vector<std::string> HttpsUpdateServer::transport_arguments(bool trusted) const {
  return transport_options(transport(trusted));
}

std::string sha256_hex(const std::string& bytes) {
  return platform::hex_lower(platform::sha256(std::string_view(bytes)));
}

std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace orvo::testing
