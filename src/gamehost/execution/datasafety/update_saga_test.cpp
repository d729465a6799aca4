// The update saga over a real assembly: what it refuses at construction,
// that nothing changes without a ready safety backup, and the order of a
// rollback's steps up to a restore that fails.
#include "gamehost/execution/datasafety/update_saga.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamehost/execution/assembly.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/running/running_handlers.h"

namespace qb::gamehost::execution {
namespace {

using testutil::StoppedInstanceFixture;

class UpdateSagaTest : public StoppedInstanceFixture {
 protected:
  UpdateSagaCollaborators with() {
    return {AssemblyForTests::SharedHost(*assembly_), AssemblyForTests::Data(*assembly_),
            AssemblyForTests::Running(*assembly_)};
  }
  UpdateSagaTarget target() {
    auto repository = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
    EXPECT_TRUE(repository) << repository.error().Message();
    return {.What = "test update",
            .HostID = std::string(kHost),
            .InstanceID = "inst-1",
            .SafetyBackupID = "safety-never-made",
            .SafetyOperationID = "op-safety",
            .RestoreOperationID = "op-restore",
            .RecoveryBackupID = "op-recovery",
            .Subject = {.InstanceID = "inst-1", .Repository = repository ? *repository : backup::RepositoryAuthorization{}}};
  }
  // Steps that record their names in ran_.
  UpdateSagaSteps recording() {
    auto step = [this](std::string name) {
      return [this, name](const Context&) -> Error {
        ran_.push_back(name);
        return {};
      };
    };
    return {.Prepared = step("prepared"),
            .Ready = step("ready"),
            .Apply = step("apply"),
            .StartInputs = [this](const Context&) -> Result<StartInputs> {
              ran_.push_back("start inputs");
              return StartInputs{};
            },
            .RollingBack = step("rolling back"),
            .Undo = step("undo"),
            .AfterRestore = step("after restore")};
  }
  std::vector<std::string> ran_;
};

TEST_F(UpdateSagaTest, RefusesAMissingStepAtConstruction) {
  struct row {
    const char* name;
    void (*edit)(UpdateSagaSteps&, UpdateSagaTarget&);
  } rows[] = {
      {"prepared stage", [](UpdateSagaSteps& s, UpdateSagaTarget&) { s.Prepared = nullptr; }},
      {"start inputs", [](UpdateSagaSteps& s, UpdateSagaTarget&) { s.StartInputs = nullptr; }},
      {"instance or safety backup", [](UpdateSagaSteps&, UpdateSagaTarget& t) { t.SafetyBackupID.clear(); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    UpdateSagaSteps steps = recording();
    UpdateSagaTarget t = target();
    r.edit(steps, t);
    Result<UpdateSaga> saga = UpdateSaga::New(with(), t, steps);
    ASSERT_FALSE(saga);
    EXPECT_NE(saga.error().Message().find(r.name), std::string::npos) << saga.error().Message();
  }
  // A part without its own change and undo may use the phases, not Run.
  UpdateSagaSteps phases = recording();
  phases.Apply = nullptr;
  phases.Undo = nullptr;
  Result<UpdateSaga> saga = UpdateSaga::New(with(), target(), phases);
  ASSERT_TRUE(saga) << saga.error().Message();
  EXPECT_FALSE(saga->Run(Background()));
  EXPECT_TRUE(saga->Rollback(Background()));
  EXPECT_TRUE(ran_.empty());
}

TEST_F(UpdateSagaTest, NothingChangesWithoutAReadySafetyBackupAndARollbackRestoresLast) {
  Result<UpdateSaga> saga = UpdateSaga::New(with(), target(), recording());
  ASSERT_TRUE(saga) << saga.error().Message();
  Result<UpdateSagaEnd> end = saga->Run(Background());
  ASSERT_FALSE(end);
  EXPECT_EQ(ran_, std::vector<std::string>{"prepared"}) << end.error().Message();

  // A rollback stops the game (none runs), puts the files back, and only
  // then restores the saves: a backup that does not exist stops it there.
  ran_.clear();
  Error rolled = saga->Rollback(Background());
  EXPECT_TRUE(rolled);
  EXPECT_EQ(ran_, (std::vector<std::string>{"rolling back", "undo"})) << rolled.Message();
}

}  // namespace
}  // namespace qb::gamehost::execution
