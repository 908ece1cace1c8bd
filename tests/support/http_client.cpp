#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "support/programs.h"

namespace orvo::testing {
namespace {

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one "HTTP/1.1 ..." block off the front of `text`; returns false when there is none.
bool read_response(std::string_view& text, HttpReply& reply) {
  if (!text.starts_with("HTTP/")) return false;
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = text.substr(0, end);
  text.remove_prefix(end + 4);
  const auto first_line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_line_end);
  reply.status = std::stoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)));
  reply.headers.clear();
  head.remove_prefix(first_line_end == std::string_view::npos ? head.size() : first_line_end + 2);
  while (!head.empty()) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      reply.headers.emplace_back(lower(std::string(line.substr(0, colon))), std::string(value));
    }
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  const auto key = lower(std::string(name));
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return std::nullopt;
}

std::size_t HttpReply::header_count(std::string_view name) const {
  const auto key = lower(std::string(name));
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& entry) { return entry.first == key; }));
}

HttpReply curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramResult result = run_program(argv);
  HttpReply reply;
  reply.curl_error = result.err;
  std::string_view text = result.out;
  // Interim replies (100 Continue) come first; the last block is the answer.
  while (read_response(text, reply)) {
    if (!text.starts_with("HTTP/")) break;
  }
  reply.body = std::string(text);
  return reply;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    (void)!::write(fd, bytes.data(), bytes.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

std::string login_token(std::uint16_t port, std::string_view password) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The body goes through a file of the test's own: on curl's command line every local user
  // would read the password, and tests look for it there.
  const TempDir dir("orvo_login");
  const std::string body = R"({"password":")" + std::string(password) + R"("})";
  write_file(dir.path() / "body.json",
             std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  const HttpReply reply =
      curl({"-X", "POST", "-H", "Origin: " + origin, "-H", "Content-Type: application/json",
            "--data-binary", "@" + (dir.path() / "body.json").string(), origin + "/api/login"});
  std::smatch match;
  const std::string cookie = reply.header("set-cookie").value_or("");
  if (!std::regex_search(cookie, match, std::regex("quillet_session=([0-9a-f]{64})"))) return {};
  return match[1];
}

}  // namespace orvo::testing
