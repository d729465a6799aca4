// Shared fixtures of the journal's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/sqlite/sqlite.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/wire/binding.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal::testing {

// A distinct valid UUIDv7 text for each n.
inline domain::ID TestID(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012x", n);
  return domain::ID(buf);
}

inline domain::Digest TestDigest(char c) { return domain::Digest(std::string(64, c)); }

inline wire::Binding TestBinding(int op, int instance = 100, std::uint64_t seq = 10, int command = 0) {
  return wire::Binding{.HostID = TestID(1),
                       .InstanceID = TestID(instance),
                       .CommandID = TestID(command ? command : op + 1000),
                       .OperationID = TestID(op),
                       .Attempt = 1,
                       .CommandSequence = seq};
}

// Runs sql on the journal's connection, for setting up states that the
// operations of other areas would reach.
inline Error RawExec(Journal& j, const std::string& sql) {
  return j.DB().With([&](sqlite::Connection& c) { return c.ExecScript(sql); });
}

inline bool IsConflict(const Error& e) { return domain::HasCode(e, ErrConflict); }

// A journal opened afresh in a folder of its own for each test.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = Journal::Open(Background(), dir_.path().string());
    ASSERT_TRUE(j) << j.error().Message();
    j_ = std::move(*j);
  }
  ::qb::test::TempDir dir_;
  Journal j_;
};

}  // namespace qb::modmanager::journal::testing
