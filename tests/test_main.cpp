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
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Owned by GoogleTest once appended.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailureSummary);
  if (const char* dir = std::getenv("QB_TEST_SKIP_DIR"); dir != nullptr && *dir != '\0') {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipRecord(dir));
  }
  return RUN_ALL_TESTS();
}
