// The single-instance socket: one holder per name, the name free again when its holder goes,
// and a descriptor that no started program inherits. Each test takes a name of its own (with
// the process id), so these tests never meet the program's real name or each other.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace
}  // namespace orvo::platform
