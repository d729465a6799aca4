/*
 * Checks the job code at two levels. The name, limit, ownership and error tests feed fixed values
 * to pure functions and compare exact results. The job tests use real processes: one forks a
 * two-member session, counts it, kills it and waits until it is empty, so it depends on /proc and
 * on the order of assigning, killing, reaping and waiting. The last one checks that a directory
 * shares a job only while somebody owns it.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gamehost/platform/adapter_internal.h"
#include "gamehost/runtime/failure.h"

namespace qb::gamehost::platform {
namespace {

TEST(JobNames, DependOnlyOnTheInstance) {
  std::string name = windowsObjectName("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4d");
  // SHA-256 of "quillbrook-game-job", a zero byte and the ID, computed apart.
  EXPECT_EQ(name, "Global\\QuillBrookGameHost-ec70b044af8d7ff3db730c42fd6376e4");
  // A prefix of 26 characters plus 32 hex digits.
  EXPECT_EQ(name.size(), 58U);
  EXPECT_EQ(windowsObjectName("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4d"), name);
  EXPECT_NE(windowsObjectName("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4e"), name);
  EXPECT_EQ(resourceGroupKey("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4d"), "windows-job:" + name);
}

TEST(JobLimits, MapCPUWeightAndCap) {
  // 13 and 14 sit on either side of a step: 12 * 8 = 96 is below 99 and adds nothing, 13 * 8 = 104
  // adds 1.
  std::pair<std::uint32_t, std::uint32_t> weights[] = {{1, 1}, {13, 1}, {14, 2}, {50, 4}, {100, 9}};
  for (auto [policy, rate] : weights) EXPECT_EQ(cpuRateWeight(policy), rate) << policy;

  EXPECT_EQ(cpuHardCapRate(1000, 8).value(), 1250U);
  // 10,000,000 / 3000 is 3333.3, so this case shows the rounding up.
  EXPECT_EQ(cpuHardCapRate(1000, 3).value(), 3334U);
  EXPECT_EQ(cpuHardCapRate(8000, 8).value(), 10000U);
  // Eight processors give a budget of 8000, which the case above uses up exactly.
  auto above = cpuHardCapRate(8100, 8);
  ASSERT_FALSE(above);
  EXPECT_TRUE(Is(above.error(), ErrCPUCapExceedsHost));
}

TEST(ProcessOwnership, NeedsTheKeyOfPidAndMarker) {
  runtime::ProcessHandle good{"a", 42, "1700000000000000000", "windows-process:42:1700000000000000000"};
  EXPECT_FALSE(validateWindowsProcessOwnership(good));
  // The first three keys match their own PID and marker, so only the empty or zero field can
  // refuse them; the last has valid fields but names another PID.
  runtime::ProcessHandle bad[] = {
      {"", 42, "1700000000000000000", "windows-process:42:1700000000000000000"},
      {"a", 0, "1700000000000000000", "windows-process:0:1700000000000000000"},
      {"a", 42, "", "windows-process:42:"},
      {"a", 42, "1700000000000000000", "windows-process:43:1700000000000000000"},
  };
  for (const auto& h : bad) EXPECT_TRUE(Is(validateWindowsProcessOwnership(h), ErrProcessOwnership)) << h.OpaqueID;
}

TEST(StartErrors, ClassifyExecFailures) {
  struct Case {
    int err;
    std::string_view code;
  } cases[] = {{ENOENT, runtime::kStartExecutableUnavailable},
               {EACCES, runtime::kStartPermissionDenied},
               {EPERM, runtime::kStartPermissionDenied},
               {ENOEXEC, runtime::kStartExecutableInvalid}};
  for (const Case& c : cases) {
    Error cause = Error::New("exec");
    Error err = classifyStartErrno(c.err, cause);
    const auto* failure = As<runtime::Failure>(err);
    ASSERT_NE(failure, nullptr) << c.err;
    EXPECT_EQ(failure->Code, c.code);
    EXPECT_EQ(failure->Operation, "create_game_process");
    // Wrapping must keep the cause reachable for callers that test for it.
    EXPECT_TRUE(Is(err, cause));
  }
  Error other = Error::New("out of memory");
  EXPECT_EQ(classifyStartErrno(ENOMEM, other), other);
}

// A job follows a session: its leader, and what the leader starts, until
// the leader has been reaped and the session is empty.
TEST(JobObject, CountsAndTerminatesItsSession) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    // The second child inherits the session made by setsid just before.
    if (::fork() == 0) {  // a second member of the session
      ::pause();
      ::_exit(0);
    }
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  jobObject job("test");
  auto stat = readProcStat(pid);
  ASSERT_TRUE(stat);
  job.Assign(pid, stat->starttime);
  char c;
  // The byte is sent after setsid and the second fork, so waiting for it makes the count of 2
  // below certain.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto active = job.ActiveProcesses();
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(*active, 2U);
  auto ids = job.ProcessIDs(1);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1U);

  EXPECT_FALSE(job.Terminate());
  int status = 0;
  // The leader must be reaped before LeaderReaped is called, since that call gives up the claim to
  // its PID.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  job.LeaderReaped(pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The second member is not this process's child and cannot be waited for here, so its end is
  // seen by polling, for 60 seconds at most.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  EXPECT_FALSE(waitWindowsJobEmpty(ctx, job));
  cancel();
}

TEST(JobDirectory, FindsAnOpenJobByNameAndForgetsAClosedOne) {
  jobDirectory jobs;
  auto first = jobs.Open("a");
  EXPECT_EQ(jobs.Open("a"), first);
  EXPECT_NE(jobs.Open("b"), first);
  // Gives the first job a live member, this process, so that a count of 0 later proves that a new
  // object was made.
  first->Assign(::getpid(), readProcStat(::getpid()).value().starttime);
  first.reset();
  // The new "a" is another, empty job.
  EXPECT_EQ(jobs.Open("a")->ActiveProcesses().value(), 0U);
}

}  // namespace
}  // namespace qb::gamehost::platform
