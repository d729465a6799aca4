#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/peer_process.h"

namespace qb::platform {
namespace {

// A child that waits until it is killed.
pid_t spawnSleeper() {
  pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  return child;
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A child made with exactly this pid (clone3's set_tid), or -1 with errno set.
pid_t spawnSleeperWithPid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  std::uint64_t tid = static_cast<std::uint64_t>(pid);
  args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
  args.set_tid_size = 1;
  long r = ::syscall(SYS_clone3, &args, sizeof(args));
  if (r == 0) {
    for (;;) ::pause();
  }
  return static_cast<pid_t>(r);
}

TEST(PeerProcess, IdentifiesARunningProcess) {
  auto self = PeerProcess::Open(getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ((*self)->Pid(), getpid());
  EXPECT_EQ((*self)->UID(), geteuid());
  EXPECT_TRUE((*self)->Alive());
  std::string identity = (*self)->Identity();
  EXPECT_EQ(identity, std::to_string(getpid()) + ":" + std::to_string((*self)->StartTime()));
  EXPECT_GT((*self)->StartTime(), 0u);

  // A duplicate is independent: closing one leaves the other working.
  auto copy = (*self)->Duplicate();
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ((*copy)->Identity(), identity);
  ASSERT_FALSE((*self)->Close());
  EXPECT_FALSE((*self)->Close()) << "a second Close succeeds";
  EXPECT_FALSE((*self)->Alive()) << "a closed record is not alive";
  EXPECT_EQ((*self)->Identity(), identity) << "the identity outlives Close";
  auto again = (*self)->Duplicate();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrPeerProcessClosed));
  EXPECT_TRUE((*copy)->Alive());
}

TEST(PeerProcess, AnEndedProcessIsNotAliveWhileStillHeld) {
  pid_t child = spawnSleeper();
  ASSERT_GT(child, 0);
  auto peer = PeerProcess::Open(child);
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_TRUE((*peer)->Alive());
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Wait for the exit without reaping: the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE((*peer)->Alive());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE((*peer)->Alive());

  auto gone = PeerProcess::Open(child);
  EXPECT_FALSE(gone) << "a reaped process cannot be opened";
}

TEST(PeerProcess, AReusedPidIsNotTheOriginalProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
  pid_t first = spawnSleeper();
  ASSERT_GT(first, 0);
  auto original = PeerProcess::Open(first);
  ASSERT_TRUE(original) << original.error().Message();
  std::string originalIdentity = (*original)->Identity();
  killAndReap(first);

  // Start times count clock ticks (10 ms): let at least one pass so the two
  // processes could not share a start time even by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pid_t second = spawnSleeperWithPid(first);
  if (second < 0) {
    GTEST_SKIP() << "cannot create a process with a chosen pid: " << std::strerror(errno);
  }
  ASSERT_EQ(second, first);

  EXPECT_FALSE((*original)->Alive()) << "the held record still names the ended process";
  auto reused = PeerProcess::Open(second);
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_TRUE((*reused)->Alive());
  EXPECT_EQ((*reused)->Pid(), (*original)->Pid());
  EXPECT_NE((*reused)->Identity(), originalIdentity);
  killAndReap(second);
}

}  // namespace
}  // namespace qb::platform
