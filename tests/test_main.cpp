// The main of every test program: GoogleTest's own, plus a short account of
// each failed assertion printed once every test has run, one line each. A
// failure's message may carry a whole service log, so it is printed in full
// where it happens and often scrolled far out of view; a CI log that keeps
// only the end of the output still shows where each failure was and what it
// said first.
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Owned by GoogleTest once appended.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailureSummary);
  return RUN_ALL_TESTS();
}
