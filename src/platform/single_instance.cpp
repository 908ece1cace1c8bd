#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.h"
#include "platform/wake_event.h"

namespace orvo::platform {
namespace {

constexpr std::string_view kOtherUserText = "单实例名称被其他用户的进程占用";
constexpr std::string_view kNoAnswerText = "单实例名称的持有者没有应答";
constexpr std::string_view kBadNameText = "单实例名称长度无效";

std::string system_text(int error) {
  return std::generic_category().message(error);
}

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Who holds the name, as far as its holder answers.
enum class HolderIs {
  same_user,
  other_user,
  not_listening,  // bound but deaf (connection refused), or gone since the bind failed
  unknown,        // its queue of questions is full
};

// Connects without waiting and reads the listener's credentials, which the kernel recorded when
// it started listening; nothing is sent or read.
HolderIs ask_holder(const SocketAddress& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HolderIs::unknown;
  HolderIs answer = HolderIs::unknown;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer)
      answer = peer.uid == ::geteuid() ? HolderIs::same_user : HolderIs::other_user;
  } else if (errno == ECONNREFUSED || errno == ENOENT) {
    answer = HolderIs::not_listening;
  }
  ::close(fd);
  return answer;
}

}  // namespace

// Accepts every connection to the bound name and closes it unread, so that the questions of
// later claims never fill the queue (a full queue would leave them unanswered). It owns the
// socket; the thread ends and is joined before the socket closes.
class SingleInstanceGuard::Holder {
 public:
  explicit Holder(int fd) : fd_(fd) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (answerer_.joinable()) {
      stop_.signal();
      answerer_.join();
    }
    ::close(fd_);
  }

  // Without the thread the name is still held; questions then wait in the queue, and once it
  // is full later claims cannot tell who holds the name and run unguarded.
  void start_answering() {
    if (!stop_.valid()) return;
    try {
      answerer_ = std::thread([this] { answer_until_stopped(); });
      set_thread_name(answerer_, "orvo-instance");
    } catch (const std::exception&) {
    }
  }

 private:
  void answer_until_stopped() const {
    pollfd watched[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) {
        ::close(connection);
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued and poll would report it at once again: wait a little
        // (or for the stop) instead of spinning.
        pollfd stop = {stop_.fd(), POLLIN, 0};
        if (::poll(&stop, 1, 100) > 0) return;
      }
    }
  }

  int fd_;
  WakeEvent stop_;
  std::thread answerer_;
};

SingleInstanceGuard SingleInstanceGuard::claim(std::string_view name) {
  SocketAddress address;
  address.address.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace; the name itself needs no NUL.
  if (name.empty() || name.size() > sizeof address.address.sun_path - 1)
    return {nullptr, InstanceClaim::unguarded, std::string(kBadNameText)};
  std::memcpy(address.address.sun_path + 1, name.data(), name.size());
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  // A holder that is bound but not yet listening looks deaf for a moment; one that went away
  // since our bind failed frees the name. Either way, trying again settles it.
  constexpr int kAttempts = 5;
  constexpr auto kPause = std::chrono::milliseconds(20);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    // Close-on-exec: a child that outlives this program (the update script) or one started
    // without the descriptor cleanup must never keep the name taken.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {nullptr, InstanceClaim::unguarded, system_text(errno)};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
      // Listening records our credentials for the claims that ask; a socket that cannot listen
      // still holds the name.
      (void)::listen(fd, SOMAXCONN);
      auto holder = std::make_unique<Holder>(fd);
      holder->start_answering();
      return {std::move(holder), InstanceClaim::held, {}};
    }
    const int error = errno;
    close_quietly(fd);
    if (error != EADDRINUSE) return {nullptr, InstanceClaim::unguarded, system_text(error)};
    switch (ask_holder(address)) {
      case HolderIs::same_user:
        return {nullptr, InstanceClaim::already_running, {}};
      case HolderIs::other_user:
        return {nullptr, InstanceClaim::unguarded, std::string(kOtherUserText)};
      case HolderIs::unknown:
        return {nullptr, InstanceClaim::unguarded, std::string(kNoAnswerText)};
      case HolderIs::not_listening:
        break;
    }
  }
  return {nullptr, InstanceClaim::unguarded, std::string(kNoAnswerText)};
}

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<Holder> holder, InstanceClaim state,
                                         std::string failure)
    : holder_(std::move(holder)), state_(state), failure_(std::move(failure)) {}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : holder_(std::move(other.holder_)),
      state_(std::exchange(other.state_, InstanceClaim::unguarded)),
      failure_(std::move(other.failure_)) {}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
  if (this != &other) {
    holder_ = std::move(other.holder_);
    state_ = std::exchange(other.state_, InstanceClaim::unguarded);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

}  // namespace orvo::platform
