#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <utility>

namespace orvo::platform {
namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace

SingleInstanceGuard SingleInstanceGuard::claim(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace; the name itself needs no NUL.
  if (name.empty() || name.size() > sizeof address.sun_path - 1)
    return {-1, InstanceClaim::unguarded, "单实例名称长度无效"};
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  // Close-on-exec: a child that outlives this program (the update script) or one started
  // without the descriptor cleanup must never keep the name taken.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, InstanceClaim::unguarded, system_text(errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
    return {fd, InstanceClaim::held, {}};
  const int error = errno;
  ::close(fd);
  if (error == EADDRINUSE) return {-1, InstanceClaim::already_running, {}};
  return {-1, InstanceClaim::unguarded, system_text(error)};
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      state_(std::exchange(other.state_, InstanceClaim::unguarded)),
      failure_(std::move(other.failure_)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    close_socket();
    fd_ = std::exchange(other.fd_, -1);
    state_ = std::exchange(other.state_, InstanceClaim::unguarded);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  close_socket();
}

void SingleInstanceGuard::close_socket() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace orvo::platform
