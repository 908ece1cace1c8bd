// The single-instance socket: one holder per name, the name free again when its holder goes, a
// descriptor that no started program inherits, and a name that another user's process holds
// counted as no running instance. Each test takes a name of its own (with the process id), so
// these tests never meet the program's real name or each other.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/other_user.h"

namespace orvo::platform {
namespace {

std::string own_name(std::string_view test) {
  return "Orvo.Test." + std::string(test) + "." + std::to_string(::getpid());
}

TEST(SingleInstanceGuard, TheFirstClaimHoldsAndASecondFindsItTaken) {
  const std::string name = own_name("second");
  const SingleInstanceGuard first = SingleInstanceGuard::claim(name);
  ASSERT_EQ(first.state(), InstanceClaim::held) << first.failure();
  const SingleInstanceGuard second = SingleInstanceGuard::claim(name);
  EXPECT_EQ(second.state(), InstanceClaim::already_running);
  EXPECT_EQ(second.failure(), "");
  // Another name is another mutex.
  const SingleInstanceGuard other = SingleInstanceGuard::claim(name + ".other");
  EXPECT_EQ(other.state(), InstanceClaim::held);
}

TEST(SingleInstanceGuard, TheNameIsFreeAgainOnceTheGuardGoes) {
  const std::string name = own_name("free");
  {
    const SingleInstanceGuard first = SingleInstanceGuard::claim(name);
    ASSERT_EQ(first.state(), InstanceClaim::held);
  }
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::held);
  // A refused claim does not hold the name either.
  const SingleInstanceGuard holder = SingleInstanceGuard::claim(name);
  ASSERT_EQ(holder.state(), InstanceClaim::held);
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running);
}

TEST(SingleInstanceGuard, AMovedGuardKeepsHoldingUntilItsLastOwnerGoes) {
  const std::string name = own_name("moved");
  std::optional<SingleInstanceGuard> kept;
  {
    SingleInstanceGuard first = SingleInstanceGuard::claim(name);
    ASSERT_EQ(first.state(), InstanceClaim::held);
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running);
  SingleInstanceGuard replaced = SingleInstanceGuard::claim(name + ".b");
  replaced = std::move(*kept);  // gives ".b" up and takes the name over
  EXPECT_EQ(SingleInstanceGuard::claim(name + ".b").state(), InstanceClaim::held);
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running);
  kept.reset();
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running);
}

TEST(SingleInstanceGuard, NamesThatCannotBeBoundLeaveTheProgramUnguarded) {
  for (const std::string& name : {std::string(), std::string(108, 'x')}) {
    const SingleInstanceGuard guard = SingleInstanceGuard::claim(name);
    EXPECT_EQ(guard.state(), InstanceClaim::unguarded) << name.size();
    EXPECT_NE(guard.failure(), "");
  }
  // The longest abstract name there is still works.
  EXPECT_EQ(SingleInstanceGuard::claim(own_name("") + std::string(60, 'y')).state(),
            InstanceClaim::held);
}

// A program started while the name is held must not keep it taken once the holder gives it up:
// the socket is closed across exec, so the still running child holds nothing.
TEST(SingleInstanceGuard, AProgramStartedByTheHolderDoesNotKeepTheName) {
  const std::string name = own_name("exec");
  std::optional<SingleInstanceGuard> guard = SingleInstanceGuard::claim(name);
  ASSERT_EQ(guard->state(), InstanceClaim::held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the exec has happened the child's copy of the socket may still be open.
  for (int i = 0; i < 500; ++i) {
    char target[64] = {};
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with("sleep")) break;
    ::usleep(10'000);
  }
  guard.reset();
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::held);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child still runs";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Any local user may bind an abstract name; a Windows mutex of another user is refused by its
// access rights, and the program then runs without the guard. So does this one.
TEST(SingleInstanceGuard, ANameHeldByAnotherUsersProcessIsNoRunningInstance) {
  if (const std::string why = testing::cannot_run_as_other_user(); !why.empty())
    GTEST_SKIP() << why;
  struct Case {
    testing::Answering answering;
    std::string_view failure;
  };
  const Case cases[] = {
      {testing::Answering::listens, "单实例名称被其他用户的进程占用"},
      {testing::Answering::deaf, "单实例名称的持有者没有应答"},
  };
  for (const Case& c : cases) {
    const std::string name =
        own_name(c.answering == testing::Answering::listens ? "other" : "deaf");
    SCOPED_TRACE(name);
    auto holder = testing::other_user_holding(name, c.answering);
    ASSERT_TRUE(holder) << "the other user's process did not bind the name";
    const SingleInstanceGuard guard = SingleInstanceGuard::claim(name);
    EXPECT_EQ(guard.state(), InstanceClaim::unguarded);
    EXPECT_EQ(guard.failure(), c.failure);
    holder.reset();
    EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::held);
  }
}

int connected_to(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The holder accepts each question and closes it unread, so that no number of claims (nor a
// stranger that connects and talks) fills its queue and leaves later claims without an answer.
TEST(SingleInstanceGuard, TheHolderAnswersEveryClaimAndClosesEachConnectionUnread) {
  const std::string name = own_name("answers");
  const SingleInstanceGuard holder = SingleInstanceGuard::claim(name);
  ASSERT_EQ(holder.state(), InstanceClaim::held);
  int queue = 4096;
  std::ifstream("/proc/sys/net/core/somaxconn") >> queue;
  for (int i = 0; i < queue + 16; ++i)
    ASSERT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running) << i;

  const int stranger = connected_to(name);
  ASSERT_GE(stranger, 0);
  // The holder may have closed it already; then the words find nobody (EPIPE, no signal).
  (void)::send(stranger, "hello?", 6, MSG_NOSIGNAL);
  pollfd closed{stranger, POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 30'000), 1) << "the holder never closed the connection";
  // Closed without a word: the end of the stream, or a reset since what it sent was unread.
  char byte = 0;
  const ssize_t got = ::read(stranger, &byte, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got;
  ::close(stranger);
  EXPECT_EQ(SingleInstanceGuard::claim(name).state(), InstanceClaim::already_running);
}

}  // namespace
}  // namespace orvo::platform
