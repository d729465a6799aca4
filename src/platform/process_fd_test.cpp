// Signals through a process descriptor reach the process it was opened for
// and its group, never a later process that got the same number.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_fd.h"
#include "support/held_process.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

// A child that leads a process group of its own with one more member, which
// it reaps; the member's PID comes back through the pipe once both are in
// place.
struct group {
  pid_t leader = -1;
  pid_t member = -1;
};

group startGroup() {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  group g;
  g.leader = ::fork();
  if (g.leader == 0) {
    ::setpgid(0, 0);
    const pid_t member = ::fork();
    if (member == 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      ::pause();
      ::_exit(0);
    }
    (void)!::write(ready[1], &member, sizeof member);
    (void)::waitpid(member, nullptr, 0);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  if (g.leader < 0 || ::read(ready[0], &g.member, sizeof g.member) != sizeof g.member) g.member = -1;
  ::close(ready[0]);
  return g;
}

void endAndReap(pid_t child) {
  ::kill(child, SIGKILL);  // a child not yet reaped: its PID is still its own
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

class ProcessGroupSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    g = startGroup();
    ASSERT_GT(g.leader, 0);
    ASSERT_GT(g.member, 0);
    auto l = ProcessFD::Open(g.leader);
    ASSERT_TRUE(l) << l.error().Message();
    leader = std::move(*l);
    auto m = ProcessFD::Open(g.member);
    ASSERT_TRUE(m) << m.error().Message();
    member = std::move(*m);
  }
  void TearDown() override {
    (void)member.Signal(SIGKILL);
    if (leader.Valid() && !reaped) endAndReap(g.leader);
  }

  group g;
  ProcessFD leader, member;
  bool reaped = false;
};

// The group keeps its number while a member runs, though its leader was
// reaped: the signal reaches the member.
TEST_F(ProcessGroupSignal, ReachesTheMembersOfAGroupWhoseLeaderWasReaped) {
  endAndReap(g.leader);
  reaped = true;

  EXPECT_FALSE(leader.SignalGroup(SIGTERM));
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  EXPECT_FALSE(member.WaitExited(ctx)) << "the member ended";
}

// Once the group has gone its number may lead another process's group: the
// signal is refused rather than sent there.
TEST_F(ProcessGroupSignal, AGroupThatHasGoneIsNotTheOneNowOfItsNumber) {
  ASSERT_FALSE(member.Signal(SIGKILL));
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  ASSERT_FALSE(member.WaitExited(ctx));
  // Reaped by the leader: nothing holds the group's number after the leader.
  while (::kill(g.member, 0) == 0 && !ctx.Err()) std::this_thread::sleep_for(5ms);
  endAndReap(g.leader);
  reaped = true;

  pid_t reused = -1;
  for (int attempt = 0; attempt < 50 && reused != g.leader; ++attempt) {
    if (reused > 0) endAndReap(reused);
    reused = -1;
    if (!test::OfferNextPid(g.leader)) break;
    reused = ::fork();
    if (reused == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(reused, 0);
  }
  if (reused != g.leader) {
    if (reused > 0) endAndReap(reused);
    GTEST_SKIP() << "the leader's PID could not be given to a new process (setting the last PID needs the right)";
  }
  while (::getpgid(reused) != reused && !ctx.Err()) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::getpgid(reused), reused) << "the new process leads a group of the old number";

  EXPECT_TRUE(Is(leader.SignalGroup(SIGTERM), ErrProcessGone));
  EXPECT_TRUE(Is(leader.Signal(SIGTERM), ErrProcessGone));
  std::this_thread::sleep_for(100ms);
  int status = 0;
  EXPECT_EQ(::waitpid(reused, &status, WNOHANG), 0) << "the process now of that number runs on";
  endAndReap(reused);
}

}  // namespace
}  // namespace qb::platform
