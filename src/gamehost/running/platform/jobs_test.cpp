/*
 * Checks the pure helpers of the job code on fixed values, then drives a real cgroup with forked
 * processes. An Error is true when it holds a failure, so EXPECT_FALSE on a call that returns one
 * means it succeeded. The last test depends on its order: open the group, assign the child, let it
 * fork, count, terminate, reap, remove.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/run_mark.h"

namespace qb::gamehost::hostplatform {
namespace {

TEST(JobNames, DependOnlyOnTheInstance) {
  const std::string id = "6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4d";
  // SHA-256 of "quillbrook-game-job" (or "-user"), a zero byte and the ID,
  // computed apart with Python's hashlib.
  EXPECT_EQ(instanceGroupName(id), "quillbrook-game-ec70b044af8d7ff3db730c42fd6376e4");
  EXPECT_EQ(instanceAccountName(id), "qbghd0a8bc73bdad");
  // The prefix "qbgh" and 12 hex digits make the 16.
  EXPECT_EQ(instanceAccountName(id).size(), 16U);
  // The two IDs differ in their last digit alone.
  EXPECT_NE(instanceGroupName("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4e"), instanceGroupName(id));
  EXPECT_EQ(resourceGroupKey(id), "cgroup:" + instanceGroupName(id));
}

TEST(JobLimits, CapMayNotExceedTheHost) {
  // One processor counts as 100: 8 allow up to 8 * 100 = 8000, the limit included, so 8100 is
  // refused.
  EXPECT_FALSE(checkCPUCap(8000, 8));
  EXPECT_FALSE(checkCPUCap(100, 1));
  EXPECT_TRUE(Is(checkCPUCap(8100, 8), ErrCPUCapExceedsHost));
  EXPECT_TRUE(Is(checkCPUCap(100, 0), ErrCPUCapExceedsHost));
}

TEST(ProcessOwnership, NeedsTheKeyOfPidAndMarker) {
  runtime::ProcessHandle good{"a", 42, "1700000000000000000", "linux-process:42:1700000000000000000"};
  EXPECT_FALSE(validateProcessOwnership(good));
  // Each entry breaks one rule. The second and third have a key that matches their fields, so PID
  // 0 and an empty marker must be refused for themselves; in the last the key says 43 for PID 42.
  runtime::ProcessHandle bad[] = {
      {"", 42, "1700000000000000000", "linux-process:42:1700000000000000000"},
      {"a", 0, "1700000000000000000", "linux-process:0:1700000000000000000"},
      {"a", 42, "", "linux-process:42:"},
      {"a", 42, "1700000000000000000", "linux-process:43:1700000000000000000"},
  };
  for (const auto& h : bad) EXPECT_TRUE(Is(validateProcessOwnership(h), ErrProcessOwnership)) << h.OpaqueID;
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
    EXPECT_TRUE(Is(err, cause));
  }
  // An errno outside the table gives back the cause itself, with no Failure around it.
  Error other = Error::New("out of memory");
  EXPECT_EQ(classifyStartErrno(ENOMEM, other), other);
}

// A job is the instance's cgroup: what is put in it, and all it starts,
// until the group is empty; found again by name by a later opener.
TEST(JobObject, CountsTerminatesAndIsFoundByName) {
  const std::string name = "qbtest-job-" + test::RunMark();
  auto opened = instanceGroup::Open(name, true);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<instanceGroup> job = *opened;
  // Runs when an ASSERT returns early too. Terminate comes first because Remove refuses a group
  // that still has members.
  struct Cleanup {
    std::shared_ptr<instanceGroup> job;
    ~Cleanup() {
      (void)job->Terminate(Background());
      (void)job->Remove();
    }
  } cleanup{job};

  // Holds the child back until it is in the group: a fork inherits its parent's cgroup, so a
  // second process started earlier would stay outside and the count would never reach 2.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char go;
    (void)::read(ready[0], &go, 1);
    if (::fork() == 0) {  // a second member
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ready[0]);
  ASSERT_FALSE(job->Assign(pid));
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  ::close(ready[1]);
  auto found = instanceGroup::Open(name, false);
  ASSERT_TRUE(found);
  // The second fork happens at its own pace: poll for up to 6000 * 10 ms = 60 s, taking a failed
  // read as 0.
  for (int i = 0; i < 6000 && (*found)->ActiveProcesses().value_or(0) < 2; ++i) ::usleep(10000);
  EXPECT_EQ((*found)->ActiveProcesses().value(), 2U);
  // The argument caps the list: one ID comes back though two processes are members.
  EXPECT_EQ(job->ProcessIDs(1).value().size(), 1U);
  EXPECT_TRUE(Is(job->Remove(), ErrJobStillRunning));

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  EXPECT_FALSE(job->Terminate(ctx));
  cancel();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by signal shows that Terminate ended the child, which otherwise waits in pause().
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(job->ActiveProcesses().value(), 0U);
  EXPECT_FALSE(job->Remove());
  // A group nobody made has nothing in it.
  EXPECT_EQ(instanceGroup::Open(name, false).value()->ActiveProcesses().value(), 0U);
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
