#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvo::testing {
namespace {

sockaddr_in loopback_address(std::string_view text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(text).c_str(), &address.sin_addr);
  return address;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ParsedResponse {
  int status = 0;
  std::size_t length = 0;  // header and body
};

// The response at the start of `bytes` once it has come whole.
std::optional<ParsedResponse> whole_response(std::string_view bytes) {
  const std::size_t header_end = bytes.find("\r\n\r\n");
  if (header_end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) return std::nullopt;
  const std::string header = lower(bytes.substr(0, header_end));
  std::size_t body = 0;
  if (const std::size_t at = header.find("\r\ncontent-length:"); at != std::string::npos)
    body = std::stoul(header.substr(at + 17));
  const std::size_t length = header_end + 4 + body;
  if (bytes.size() < length) return std::nullopt;
  return ParsedResponse{std::stoi(std::string(bytes.substr(9, 3))), length};
}

}  // namespace

std::unique_ptr<RawConnection> RawConnection::open(std::uint16_t port, std::string_view source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  std::unique_ptr<RawConnection> connection(new RawConnection(fd));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const sockaddr_in from = loopback_address(source, 0);
  const sockaddr_in to = loopback_address("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return nullptr;
  }
  return connection;
}

RawConnection::~RawConnection() {
  ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawConnection::finish_sending() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::read_more(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd waiting{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  received_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::vector<int> RawConnection::read_responses(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<int> statuses;
  while (statuses.size() < count) {
    if (const auto response = whole_response(received_)) {
      statuses.push_back(response->status);
      received_.erase(0, response->length);
      continue;
    }
    if (!read_more(deadline)) break;
  }
  return statuses;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_more(deadline)) {
  }
  return ended_;
}

}  // namespace orvo::testing
