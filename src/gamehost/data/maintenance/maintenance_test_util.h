// A maintenance journal on a real journal file, a manual clock and
// occurrence makers for the record and executor tests.
#pragma once

#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "gamehost/data/maintenance/records.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::maintenance::testutil {

using gamehost::fixtures::T0;
using namespace std::chrono_literals;

inline Occurrence MakeOccurrence(std::string id, std::string instance = "inst-1", std::string action = "CREATE_BACKUP") {
  Occurrence o;
  o.OccurrenceID = std::move(id);
  o.ScheduleID = "sched-1";
  o.ScheduleRevision = 1;
  o.InstanceID = std::move(instance);
  o.ActionKey = std::move(action);
  o.ActionSHA256 = std::string(64, 'a');
  o.ScheduledAt = T0() + 1h;
  o.StartDeadline = T0() + 2h;
  return o;
}

class MaintenanceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = gamehost::fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(shared_);
    journal_ = Journal(shared_.get());
  }
  ManualClock clock_{T0()};
  test::TempDir dir_;
  std::unique_ptr<gamehost::Journal> shared_;
  Journal journal_;
};

}  // namespace qb::gamehost::maintenance::testutil
