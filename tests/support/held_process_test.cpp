// A held process is signalled only while it is the one held: not once its
// number runs something else.
#include "support/held_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qb::test {
namespace {

using namespace std::chrono_literals;

// A child running sleep: returned once it has exec'd (before, its command
// line is this program's).
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; pid > 0 && i < 1000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first == "sleep") break;
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

bool runs(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == 0;
}

void endAndReap(pid_t child) {
  ::kill(child, SIGKILL);  // not yet reaped: its number is still its own
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

TEST(HeldProcess, HeldByNameAndStopped) {
  const pid_t child = sleeper();
  ASSERT_GT(child, 0);
  EXPECT_FALSE(HeldProcess::Open(child, "wireguard-go").Held()) << "another program runs under that number";
  HeldProcess held = HeldProcess::Open(child, "sleep");
  ASSERT_TRUE(held.Held());
  held.Stop();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// Where this process may set the namespace's last PID, the held number is
// given to a new process once the held one has been reaped: the signal
// does not reach the new one.
TEST(HeldProcess, ANumberGivenToAnotherProcessIsNotSignalled) {
  const pid_t first = sleeper();
  ASSERT_GT(first, 0);
  HeldProcess held = HeldProcess::Open(first, "sleep");
  ASSERT_TRUE(held.Held());
  endAndReap(first);
  EXPECT_TRUE(held.Exited());

  pid_t reused = -1;
  for (int attempt = 0; attempt < 50 && reused != first; ++attempt) {
    if (reused > 0) endAndReap(reused);
    reused = -1;
    if (!OfferNextPid(first)) break;
    reused = sleeper();
    ASSERT_GT(reused, 0);
  }
  if (reused != first) {
    if (reused > 0) endAndReap(reused);
    GTEST_SKIP() << "the number could not be given to a new process (setting the last PID needs the right)";
  }
  held.Signal(SIGKILL);
  held.Stop(100ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(runs(reused)) << "the process now of that number was signalled";
  endAndReap(reused);
}

}  // namespace
}  // namespace qb::test
