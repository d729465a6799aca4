// Test fixtures of the node state tests: a real journal in a temporary
// directory on a manual clock, and raw access to its rows for tests that
// damage them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time/clock.h"
#include "gamehost/journal/journal.h"
#include "gamehost/journal/ops_test_util.h"
#include "support/temp_dir.h"

namespace qb::gamehost::testing {

class NodeJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_NE(journal_, nullptr);
  }

  Journal& journal() { return *journal_; }

  // Runs a script on the journal's connection with CHECK constraints off,
  // so that a test can store rows the schema would refuse.
  void Tamper(const std::string& sql) {
    Error err = journal_->With(Background(), [&](RuntimeStatement& db) -> Error {
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = ON;"));
      Error e = db.ExecScript(sql);
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = OFF;"));
      return e;
    });
    ASSERT_FALSE(err) << err.Message();
  }

  template <typename T>
  T Scalar(const std::string& sql) {
    auto v = journal_->With(Background(), [&](RuntimeStatement& db) { return db.QueryOne<T>(sql); });
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().Message();
    return v ? *v : T{};
  }

  test::TempDir dir_;
  ManualClock clock_{T0()};
  std::unique_ptr<Journal> journal_;
};

}  // namespace qb::gamehost::testing
