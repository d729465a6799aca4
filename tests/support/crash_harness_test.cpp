#include "support/crash_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::test {
namespace {

// Runs only as the child of the test below: reports the length of its path
// and two more values, then waits to be killed.
TEST(CrashHarnessChild, ReportsThenWaits) {
  auto setup = CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  if (!Report(setup->reports, static_cast<std::int64_t>(setup->path.size()))) _exit(3);
  if (!Report(setup->reports, 2) || !Report(setup->reports, 3)) _exit(4);
  for (;;) ::pause();
}

TEST(CrashHarness, ChildReportsAndIsKilled) {
  auto child = CrashChild::Start("CrashHarnessChild.ReportsThenWaits", "/state/x.db");
  ASSERT_TRUE(child.Started());
  std::int64_t v = 0;
  for (std::int64_t want : {11, 2, 3}) {
    ASSERT_TRUE(child.Read(v));
    EXPECT_EQ(v, want);
  }
  int status = child.Kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
  EXPECT_FALSE(child.Read(v)) << "the stream ends with the child";
}

}  // namespace
}  // namespace qb::test
