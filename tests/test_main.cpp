// The main of every test program: GoogleTest's own, plus a short account of
// each failed assertion printed once every test has run, one line each. A
// failure's message may carry a whole service log, so it is printed in full
// where it happens and often scrolled far out of view; a CI log that keeps
// only the end of the output still shows where each failure was and what it
// said first.
//
// With QB_TEST_SKIP_DIR set, each program also writes there which of its
// tests skipped themselves and why (scripts/skipped-tests reads them), so
// that a run without root or network namespaces says what it left untested.
//
// A process a suite started and left running (a service, a server, a game)
// that still holds the program's output pipe keeps CTest waiting for the
// pipe's end long after the program has exited, and the run ends in a
// timeout that names no test. After each suite, such a process is named,
// killed and counted as a failure of the suite. A test still running after
// QB_TEST_TIME_LIMIT seconds (900 unless set; 0 for none) is taken for a
// hang: the program prints the test, its threads' stacks and the processes
// holding its output, kills those and fails (not under ThreadSanitizer).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync/mutex.h"

namespace {

class FailureSummary : public ::testing::EmptyTestEventListener {
 public:
  // The test's name is kept here: GoogleTest reports a part result while it
  // holds the lock its current_test_info() takes.
  void OnTestStart(const ::testing::TestInfo& test) override {
    current_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { current_ = "(outside a test)"; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string line = current_ + " (";
    line += result.file_name() != nullptr ? result.file_name() : "(unknown file)";
    line += ":" + std::to_string(result.line_number()) + "): ";
    line += oneLine(result.message());
    failures_.push_back(std::move(line));
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (failures_.empty()) return;
    std::printf("\nFailed assertions (%zu), each on one line:\n", failures_.size());
    for (const std::string& f : failures_) std::printf("  %s\n", f.c_str());
    std::fflush(stdout);
  }

 private:
  // The start of a message on one line, its line breaks shown as " | ", so
  // that a log which keeps only its last lines shows every failure whole
  // and an attached service log stays out.
  static std::string oneLine(const char* message) {
    constexpr std::size_t kBytes = 900;
    std::string out;
    for (const char* p = message != nullptr ? message : ""; *p != '\0'; ++p) {
      if (out.size() >= kBytes) {
        out += " ...";
        break;
      }
      if (*p == '\n') {
        if (p[1] != '\0') out += " | ";
        continue;
      }
      out += *p;
    }
    return out;
  }

  std::string current_ = "(outside a test)";
  std::vector<std::string> failures_;
};

// One file per process, "<program>.<pid>.tsv": a line "program", its path,
// the tests run and those skipped, then a line "skipped", the test and the
// reason for each skipped test. Tabs and line breaks of a reason become
// spaces.
class SkipRecord : public ::testing::EmptyTestEventListener {
 public:
  explicit SkipRecord(std::string dir) : dir_(std::move(dir)) {}

  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = ec ? std::string("(unknown)") : self.string();
    ::mkdir(dir_.c_str(), 0755);  // several programs may race to make it
    const std::string file = dir_ + "/" + (ec ? std::string("program") : self.filename().string()) + "." +
                             std::to_string(::getpid()) + ".tsv";
    // A program run as another user, who cannot write here, leaves no record.
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) return;
    std::fprintf(out, "program\t%s\t%d\t%d\n", program.c_str(), unit.test_to_run_count(),
                 unit.skipped_test_count());
    const std::string whole = skipReason(unit.ad_hoc_test_result());
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      const std::string suiteReason = skipReason(suite.ad_hoc_test_result());
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(j);
        if (!test.should_run() || !test.result()->Skipped()) continue;
        std::string reason = skipReason(*test.result());
        if (reason.empty()) reason = !suiteReason.empty() ? suiteReason : whole;
        if (reason.empty()) reason = "(no reason given)";
        std::fprintf(out, "skipped\t%s.%s\t%s\n", suite.name(), test.name(), reason.c_str());
      }
    }
    std::fclose(out);
  }

 private:
  // The message of the first skip among the results, on one line.
  static std::string skipReason(const ::testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (!part.skipped()) continue;
      std::string out;
      for (const char* p = part.message() != nullptr ? part.message() : ""; *p != '\0'; ++p) {
        out += (*p == '\n' || *p == '\t' || *p == '\r') ? ' ' : *p;
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out;
    }
    return {};
  }

  std::string dir_;
};

// The pipes of the program's standard output and error (CTest's), by device
// and inode; empty when neither is a pipe (a terminal is shared by design).
std::vector<std::pair<dev_t, ino_t>> outputPipes() {
  std::vector<std::pair<dev_t, ino_t>> out;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) out.emplace_back(st.st_dev, st.st_ino);
  }
  return out;
}

std::string procText(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (char& c : text) {
    if (c == '\0' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The parent of a process, 0 when unknown.
pid_t parentOf(pid_t pid) {
  const std::string stat = procText(pid, "stat");
  const std::size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + std::min(close + 4, stat.size())));
}

// Whether the descriptor is open for writing (a pipe's reader never keeps it
// from ending).
bool writes(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags:", 0) == 0) return (std::strtol(line.c_str() + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY;
  }
  return false;
}

// A process found by a scan of /proc, held by a pidfd opened before its
// files were looked at: a process that has not exited after the look is the
// one the look saw, and a signal through the descriptor reaches it and never
// a later process given the same number.
class heldProcess {
 public:
  static std::optional<heldProcess> open(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return heldProcess(pid, fd);
  }
  heldProcess(heldProcess&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
  heldProcess& operator=(heldProcess&&) = delete;
  ~heldProcess() {
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  bool exited() const {
    struct pollfd p {fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void kill() const { (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0); }

 private:
  heldProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

// Other processes holding one of the pipes open for writing: not this
// program, nor what started it (CTest, a shell, a timeout), which hold
// it by design.
std::vector<heldProcess> pipeHolders(const std::vector<std::pair<dev_t, ino_t>>& pipes) {
  std::vector<heldProcess> holders;
  if (pipes.empty()) return holders;
  std::vector<pid_t> lineage{::getpid()};
  for (pid_t p = ::getppid(); p > 1 && lineage.size() < 64; p = parentOf(p)) lineage.push_back(p);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 1) continue;
    if (std::find(lineage.begin(), lineage.end(), static_cast<pid_t>(pid)) != lineage.end()) continue;
    std::optional<heldProcess> held = heldProcess::open(static_cast<pid_t>(pid));
    if (!held) continue;  // gone
    const std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;  // gone, or not ours to read
    bool holds = false;
    while (const dirent* fd = ::readdir(dir)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fds + "/" + fd->d_name).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      for (const auto& [dev, ino] : pipes) holds = holds || (st.st_dev == dev && st.st_ino == ino);
      if (holds) holds = writes("/proc/" + std::string(entry->d_name) + "/fdinfo/" + fd->d_name);
      if (holds) break;
    }
    ::closedir(dir);
    if (holds && !held->exited()) holders.push_back(std::move(*held));
  }
  ::closedir(proc);
  return holders;
}

class LeftoverProcesses : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    const auto pipes = outputPipes();
    // A process the suite has just stopped may still be closing its files.
    std::vector<heldProcess> holders = pipeHolders(pipes);
    for (int i = 0; i < 40 && !holders.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holders = pipeHolders(pipes);
    }
    for (const heldProcess& holder : holders) {
      const std::string what = procText(holder.pid(), "cmdline");
      holder.kill();
      ADD_FAILURE() << "suite " << suite.name() << " left process " << holder.pid() << " (" << what
                    << ") running and holding the test program's output; killed";
    }
  }
};

// Prints the threads' stacks of the program and of every process holding
// its output.
void printWhereItIs() {
  const std::string self = std::to_string(::getpid());
  const std::string gdb = "gdb -p " + self + " -batch -nx -ex 'thread apply all bt 30' </dev/null 1>&2 2>/dev/null";
  (void)std::system(gdb.c_str());
  for (const heldProcess& holder : pipeHolders(outputPipes())) {
    const pid_t pid = holder.pid();
    std::fprintf(stderr, "== process %d holds the output: %s (waiting in %s); its threads:\n", pid,
                 procText(pid, "cmdline").c_str(), procText(pid, "wchan").c_str());
    std::fflush(stderr);
    const std::string other =
        "gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt 30' </dev/null 1>&2 2>/dev/null";
    (void)std::system(other.c_str());
  }
  std::fflush(stderr);
}

// A test still running after its limit is taken for a hang: the program
// prints the test, its threads' stacks and the processes holding its output,
// kills those processes and ends with a failure, so that the run names the
// test long before CTest's own limit for the whole program ends it without a
// name. The thread is joined before the program exits, so that nothing but
// the main thread is left when the leak check runs.
class TestTimeLimit : public ::testing::EmptyTestEventListener {
 public:
  explicit TestTimeLimit(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) {}
  ~TestTimeLimit() override { stop(); }

  void OnTestStart(const ::testing::TestInfo& test) override EXCLUDES(mu_) {
    qb::sync::MutexLock lock(mu_);
    test_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    cv_.NotifyAll();
  }
  void OnTestEnd(const ::testing::TestInfo&) override EXCLUDES(mu_) {
    qb::sync::MutexLock lock(mu_);
    deadline_.reset();
    cv_.NotifyAll();
  }

  void stop() EXCLUDES(mu_) {
    {
      qb::sync::MutexLock lock(mu_);
      stopping_ = true;
      cv_.NotifyAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() EXCLUDES(mu_) {
    qb::sync::UniqueLock lock(mu_);
    while (!stopping_) {
      if (!deadline_) {
        cv_.Wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      if (cv_.WaitUntil(lock, deadline, [&]() REQUIRES(mu_) { return stopping_ || deadline_ != deadline; })) continue;
      std::fprintf(stderr, "\n== %s still running after %lld s, taken for a hang; the program's threads:\n",
                   test_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      printWhereItIs();
      for (const heldProcess& holder : pipeHolders(outputPipes())) holder.kill();
      std::fprintf(stderr, "== %s: ended after %lld s\n", test_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds limit_;
  qb::sync::Mutex mu_;
  qb::sync::CondVar cv_;
  std::string test_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> deadline_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the members it reads exist
};

// Whether this program runs under ThreadSanitizer, which ends a forked child
// that starts a thread in a multi-threaded program (the deletion test forks
// one into a mount namespace): there the time limit, whose thread makes the
// program multi-threaded, is left to CTest.
constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// A program run by hand, outside scripts/test, gets the same exception from
// the runtime's thread-local interception (scripts/test says why); an
// ASAN_OPTIONS of the environment still decides every flag it names.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Owned by GoogleTest once appended.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailureSummary);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverProcesses);
  if (const char* dir = std::getenv("QB_TEST_SKIP_DIR"); dir != nullptr && *dir != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecord(dir));
  }
  // QB_TEST_TIME_LIMIT: seconds one test may run (0: no limit). The default
  // is three quarters of the limit scripts/test gives CTest for a whole
  // program: the 20,000-file Workshop road alone took 600 s at load 38.
  long limit = 900;
  if (const char* value = std::getenv("QB_TEST_TIME_LIMIT"); value != nullptr && *value != '\0') {
    limit = std::atol(value);
  }
  TestTimeLimit* timeLimit = nullptr;
  if (!kThreadSanitizer && limit > 0) {
    timeLimit = new TestTimeLimit(std::chrono::seconds(limit));
    ::testing::UnitTest::GetInstance()->listeners().Append(timeLimit);
  }
  const int result = RUN_ALL_TESTS();
  if (timeLimit != nullptr) timeLimit->stop();
  return result;
}
