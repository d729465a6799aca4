#include "desktop/service/workshop/workshop_commit.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/run_command.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace tu = mm::signing::testutil;

// Builds the facts that agree with the grant in every respect the check compares, so that each
// case can spoil a single one. State 1 is the value that passes as desired stopped.
ModWorkshopInstance stoppedFact(const mm::domain::InstanceContext& grant) {
  ModWorkshopInstance fact;
  fact.Desired.InstanceID = grant.InstanceID.String();
  fact.Desired.State = 1;
  fact.Desired.ConfigRevision = *grant.ConfigRevision.Uint64();
  fact.Identity.InstanceID = grant.InstanceID.String();
  fact.Identity.OpaqueID = "1001";
  fact.Roots.Install = "/srv/instance/install";
  return fact;
}

TEST(WorkshopCommitInstance, OnlyTheStoppedGrantedInstanceReachesItsFiles) {
  const mm::domain::InstanceContext grant = tu::MutableContext();
  const mm::integration::Document material;
  int opened = 0;
  // The opener always fails with this particular error. Getting it back shows that the facts were
  // accepted and control reached the opener, without needing a real runtime to check.
  const Error filesRefusal = Error::New("no inspection files");
  auto files = [&](const Context&, const gamehost::deployment::ModManagementRoots& roots,
                   const gamehost::runtime::InstanceIdentity& identity) -> Result<workshopInspectionPort> {
    ++opened;
    EXPECT_EQ(roots.Install, "/srv/instance/install");
    EXPECT_EQ(identity.OpaqueID, "1001");
    return Fail(filesRefusal);
  };
  // Each change edits a fresh copy of the facts or of the grant, so cases do not affect one
  // another. The first three break the stopped state and the rest break the match with the grant,
  // which is why the expected codes differ.
  const struct {
    const char* name;
    void (*change)(ModWorkshopInstance&, mm::domain::InstanceContext&) = nullptr;
    domain::ErrorCode want;
  } cases[] = {
      {"still running", [](auto& f, auto&) { f.Running = true; }, domain::CodeInstanceNotStopped},
      {"desired running", [](auto& f, auto&) { f.Desired.State = 2; }, domain::CodeInstanceNotStopped},
      {"granted running", [](auto&, auto& g) { g.ProcessState = "RUNNING"; }, domain::CodeInstanceNotStopped},
      {"configuration moved on", [](auto& f, auto&) { f.Desired.ConfigRevision += 1; }, domain::CodePlanStale},
      {"privileged", [](auto& f, auto&) { f.Identity.Privileged = true; }, domain::CodePlanStale},
      {"no game account", [](auto& f, auto&) { f.Identity.OpaqueID.clear(); }, domain::CodePlanStale},
      {"another identity", [](auto& f, auto&) { f.Identity.InstanceID = tu::Id(77).String(); }, domain::CodePlanStale},
  };
  for (const auto& c : cases) {
    ModWorkshopInstance fact = stoppedFact(grant);
    mm::domain::InstanceContext g = grant;
    c.change(fact, g);
    auto lookup = [&](const Context&, const domain::ID&) -> Result<ModWorkshopInstance> { return fact; };
    EXPECT_TRUE(domain::HasCode(checkWorkshopCommitInstance(Background(), g, material, lookup, files), c.want))
        << c.name;
  }
  // None of the seven refusals may have opened files; the unchanged facts below then open them
  // exactly once.
  EXPECT_EQ(opened, 0);
  auto lookup = [&](const Context&, const domain::ID&) -> Result<ModWorkshopInstance> { return stoppedFact(grant); };
  EXPECT_TRUE(Is(checkWorkshopCommitInstance(Background(), grant, material, lookup, files), filesRefusal));
  EXPECT_EQ(opened, 1);
  // A port without files, or no opener at all, is no runtime to check.
  auto empty = [](const Context&, const gamehost::deployment::ModManagementRoots&,
                  const gamehost::runtime::InstanceIdentity&) -> Result<workshopInspectionPort> {
    return workshopInspectionPort{};
  };
  EXPECT_TRUE(domain::HasCode(checkWorkshopCommitInstance(Background(), grant, material, lookup, empty),
                              domain::CodeCapabilityUnavailable));
  EXPECT_TRUE(domain::HasCode(checkWorkshopCommitInstance(Background(), grant, material, lookup, nullptr),
                              domain::CodeCapabilityUnavailable));
  // A failing lookup must come back as its own error and not be turned into a stale plan.
  const Error gone = Error::New("no such instance");
  auto missing = [&](const Context&, const domain::ID&) -> Result<ModWorkshopInstance> { return Fail(gone); };
  EXPECT_TRUE(Is(checkWorkshopCommitInstance(Background(), grant, material, missing, files), gone));
}

// Keeps rows and their acknowledged flags in two parallel vectors, so both must be filled to the
// same length before use.
class memoryReplay final : public workshopContentReplayJournal {
 public:
  std::vector<WorkshopContent> rows;  // in operation and attempt order
  std::vector<bool> acknowledged;
  Result<std::vector<WorkshopContent>> PendingWorkshopContents(const Context&, const domain::ID&,
                                                               std::int64_t limit) override {
    std::vector<WorkshopContent> out;
    // The limit counts the rows returned, not the rows looked at. With rows 0 to 63 acknowledged,
    // a second call skips them and returns rows 64 to 69.
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(out.size()) < limit; ++i) {
      if (!acknowledged[i]) out.push_back(rows[i]);
    }
    return out;
  }
  Error AcknowledgeWorkshopContent(const Context&, const WorkshopContent& content) override {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Matches on the whole content, so a row that has changed since it was read is a conflict
      // and stays unacknowledged.
      if (rows[i] == content) {
        acknowledged[i] = true;
        return {};
      }
    }
    return domain::CodeOperationConflict.AsError();
  }
};

// Contents differ only in the two identifiers derived from n. The operation is 600 + n, so row 0
// is delivered as operation 600 and the order of delivery can be read from it.
WorkshopContent sealedContent(int n) {
  WorkshopContent c;
  c.Binding = mm::modwire::Binding{tu::Id(11), tu::Id(10), tu::Id(500 + n), tu::Id(600 + n), 1, 1};
  c.AccountID = tu::Id(2);
  c.SessionRevision = tu::Dec(1);
  c.Target = mm::modwire::WorkshopTarget{tu::Id(80), tu::Dec(1), "1623730", "3000", tu::Dec(7), ""};
  c.Seal = WorkshopSeal{domain::Digest(std::string(64, 'a')), "77", tu::Dec(7), domain::Digest(std::string(64, 'b')),
                        2, 21};
  c.EventSeq = 8;
  return c;
}

TEST(WorkshopContentReplay, DeliversTheFirst64InOrderAndStopsAtAFailure) {
  memoryReplay journal;
  for (int i = 0; i < 70; ++i) journal.rows.push_back(sealedContent(i));
  journal.acknowledged.assign(70, false);
  std::vector<std::string> delivered;
  int wakes = 0;
  auto deliver = [&](const Context&, const mm::modwire::AcquisitionEvent& e) -> Error {
    // The first pass delivers 64 and the second two more, so the delivery that fails is the 67th,
    // row 66.
    if (delivered.size() == 66) return Error::New("server gone");
    delivered.push_back(e.Binding.OperationID.String());
    EXPECT_EQ(e.Stage, "SEALED");
    EXPECT_EQ(e.SealedSHA256, encoding::Bytes(32, 0xbb));
    EXPECT_EQ(e.ObservationVersion, 7u);
    return {};
  };
  const domain::ID host = tu::Id(11);
  // Without a run context the replay refuses before it touches the journal, so the counts below
  // start from zero.
  EXPECT_TRUE(domain::HasCode(replayLocalWorkshopContents(Background(), std::nullopt, host, &journal, deliver, {}),
                              domain::CodeCapabilityUnavailable));
  ASSERT_FALSE(replayLocalWorkshopContents(Background(), Background(), host, &journal, deliver, [&] { ++wakes; }));
  EXPECT_EQ(delivered.size(), 64u);
  EXPECT_EQ(delivered.front(), tu::Id(600).String());
  EXPECT_EQ(wakes, 64);
  // The next pass fails at its third: that one and the later stay pending.
  const Error err = replayLocalWorkshopContents(Background(), Background(), host, &journal, deliver, {});
  EXPECT_EQ(err.Message(), "server gone");
  // Row 65 was the last one delivered, so it is acknowledged; row 66 failed in delivery and row 69
  // was never tried.
  EXPECT_TRUE(journal.acknowledged[65]);
  EXPECT_FALSE(journal.acknowledged[66]);
  EXPECT_FALSE(journal.acknowledged[69]);

  WorkshopContent unsent = sealedContent(1);
  // A content whose event sequence is zero yields no event, so a replay would stop there before
  // delivering it.
  unsent.EventSeq = 0;
  EXPECT_FALSE(unsent.Event());
}

}  // namespace
}  // namespace qb::desktop::service
