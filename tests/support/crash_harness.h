// The harness of the crash tests: a child process writes durable state and
// reports each write it has seen succeed through a pipe; the parent kills it
// with SIGKILL at a point of its choosing, reads what was reported, and then
// checks the reopened state.
//
// The child is this test binary run again (fork, then exec) with only the
// child test selected, so it starts as a fresh single-threaded process:
//
//   TEST(WriterCrashChild, WritesUntilKilled) {
//     auto setup = test::CrashChildEnvironment();
//     if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
//     ... open setup->path, write, test::Report(setup->reports, k) ...
//   }
//   TEST(WriterCrash, ...) {
//     auto child = test::CrashChild::Start("WriterCrashChild.WritesUntilKilled", path);
//     ASSERT_TRUE(child.Started());
//     std::int64_t k;
//     while (want_more && child.Read(k)) ...;
//     int status = child.Kill();
//   }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::test {

class CrashChild {
 public:
  // Runs the test named child_test (its gtest filter) in a new process with
  // path in its environment. Started() is false when it could not start.
  static CrashChild Start(std::string_view child_test, const std::string& path);

  CrashChild(CrashChild&& other) noexcept;
  CrashChild& operator=(CrashChild&& other) noexcept;
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;
  // Kills a child still running and closes the pipe.
  ~CrashChild();

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads the next report; false at the end of the stream (the child has
  // gone and everything it wrote has been read).
  bool Read(std::int64_t& value);

  // Sends SIGKILL and waits for the child; returns its wait status. Reports
  // written before the kill can still be read afterwards.
  int Kill();

 private:
  CrashChild() = default;
  void reset();
  pid_t pid_ = -1;
  int reports_ = -1;
};

// What a crash child is given: the path of the state it writes and the
// descriptor its reports go to.
struct CrashChildSetup {
  std::string path;
  int reports = -1;
};

// The setup when this process runs as a crash child; nothing in a normal run.
std::optional<CrashChildSetup> CrashChildEnvironment();

// Writes one report for the parent; false when the pipe is gone.
bool Report(int reports, std::int64_t value);

// Busy work of a given length between reading the last report and killing,
// so that successive kills land at different places of a write.
void Spin(int iterations);

}  // namespace qb::test
