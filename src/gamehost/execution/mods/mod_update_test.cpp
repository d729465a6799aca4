// The mod update of UPDATE_INSTANCE through the dispatcher: the refusals
// that come before anything stops, each a terminal result.
#include "gamehost/execution/mods/mod_update.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/mods/modchannel/modchannel_test_util.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::gamehost::execution::mods {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using testutil::AssemblyFixture;
namespace mj = modmanager::journal;

class ModUpdateTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    ASSERT_NO_FATAL_FAILURE(saveStopped(5, 4));
    as_ = assembleWithDispatcher(options());
    ASSERT_TRUE(as_.assembly);
  }
  // The instance stopped in both snapshots, at these revisions.
  void saveStopped(std::uint64_t desired, std::uint64_t actual) {
    auto d = MakeDesired(std::string(kHost), desired);
    d.Instances.push_back({.InstanceID = inst, .Revision = desired, .State = DesiredStopped,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    auto a = MakeActual(std::string(kHost), actual);
    a.Instances.push_back({.InstanceID = inst, .Revision = actual, .State = ActualStopped});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }
  Command command(UpdateInstancePayload payload, std::uint64_t desired = 5, std::uint64_t actual = 4) {
    Command c = MakeCommand(CommandType::UpdateInstance, std::string(kHost), ++seq_, "", inst);
    c.DesiredRevision = desired;
    c.ExpectedActualRevision = actual;
    c.Payload = std::move(payload);
    return c;
  }
  CommandResult update(UpdateInstancePayload payload, std::uint64_t desired = 5, std::uint64_t actual = 4) {
    return dispatch(command(std::move(payload), desired, actual));
  }
  CommandResult dispatch(const Command& c) {
    auto got = as_.dispatcher->Dispatch(Background(), c);
    EXPECT_TRUE(got.Outcome.Result) << got.Err.Message();
    return got.Outcome.Result ? *got.Outcome.Result : CommandResult{};
  }
  static std::string code(const CommandResult& r) { return r.Failure ? r.Failure->Code : ""; }

  const std::string inst = mj::testutil::TestID(100).String();
  Assembled as_;
  std::uint64_t seq_ = 0;
};

TEST_F(ModUpdateTest, RefusalsBeforeAnythingStops) {
  // A pinned version is no mod update this node makes.
  CommandResult pinned = update({.Component = "MODS", .TargetVersion = "2.0", .SafetyBackupID = "b-1"});
  EXPECT_EQ(pinned.State, 3);
  EXPECT_EQ(code(pinned), "MOD_VERSION_PIN_UNAVAILABLE");
  ASSERT_TRUE(pinned.Failure);
  EXPECT_EQ(pinned.Failure->Category, 5);
  EXPECT_FALSE(pinned.Failure->Retryable);
  // Without a loadable adapter the update is refused with its cause.
  CommandResult adapterless = update({.Component = "MODS", .AllowStop = true, .SafetyBackupID = "b-1"});
  EXPECT_EQ(adapterless.State, 3);
  EXPECT_EQ(code(adapterless), "ADAPTER_UNAVAILABLE");

  // Once the mod manager owns the instance the older writer may not update
  // it at all, before any adapter is loaded.
  std::filesystem::create_directories(dir_.path() / "mods");
  auto opened = mj::Journal::Open(Background(), *qb::fs::Dir::Open((dir_.path() / "mods").string()));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto mods = std::make_shared<mj::Journal>(std::move(*opened));
  const auto rev = *modmanager::domain::NewDecimal(3);
  const auto id = mj::testutil::TestID(100), host = mj::testutil::TestID(1);
  ASSERT_FALSE(mj::BeginLocalProtection(*mods, Background(), id, host, rev, mj::testutil::TestDigest('d')));
  ASSERT_FALSE(mj::CompleteLocalProtection(*mods, Background(), id, host, rev, mj::testutil::TestDigest('d')));
  as_ = {};
  as_ = assembleWithDispatcher(withModManagement({.Journal = NewModLifecycleJournal(mods)}));
  ASSERT_TRUE(as_.assembly);
  CommandResult owned = update({.Component = "MODS", .AllowStop = true, .SafetyBackupID = "b-1"});
  EXPECT_EQ(owned.State, 3);
  EXPECT_EQ(code(owned), "MOD_MANAGER_OWNERSHIP_MISMATCH");
  EXPECT_EQ(owned.TerminalStateSHA256,
            crypto::Sha256Sum("cmd-" + std::to_string(seq_) + ":MOD_MANAGER_OWNERSHIP_MISMATCH"));
  // Nothing was journaled for any of them.
  for (std::uint64_t s = 1; s <= seq_; ++s) {
    auto batch = modchannel::ModUpdateRecoveryFor(*journal_, Background(), "cmd-" + std::to_string(s), inst);
    ASSERT_TRUE(batch) << batch.error().Message();
    EXPECT_FALSE(batch->Found);
  }
}

// What no later delivery of the command can cure ends it with a coded
// result; as an error it would end the control session on every delivery.
TEST_F(ModUpdateTest, IncurableFailuresEndAsCodedResults) {
  const UpdateInstancePayload payload{.Component = "MODS", .AllowStop = true, .SafetyBackupID = "b-1"};
  // The stored revisions leave no next actual revision for a command of
  // revision 6: desired 6, actual 6.
  ASSERT_NO_FATAL_FAILURE(saveStopped(6, 6));
  CommandResult stale = update(payload, 6, 6);
  EXPECT_EQ(stale.State, 3);
  ASSERT_TRUE(stale.Failure);
  EXPECT_EQ(stale.Failure->Code, "STALE_REVISION");
  EXPECT_EQ(stale.Failure->Category, 3);
  EXPECT_TRUE(stale.Failure->Retryable);
  EXPECT_EQ(stale.ActualRevision, 6u);
  EXPECT_EQ(stale.TerminalStateSHA256, crypto::Sha256Sum("cmd-" + std::to_string(seq_) + ":STALE_REVISION"));

  // A journaled batch of this command that names another instance.
  Command c = command(payload, 6, 6);
  modchannel::ModUpdateBatch batch{.CommandID = c.ID,
                                   .InstanceID = mj::testutil::TestID(101).String(),
                                   .Phase = std::string(modchannel::kBatchApplying),
                                   .Action = modchannel::modtest::ModActionOf("UPDATE", {"300"}),
                                   .Items = {},
                                   .Binding = "{}"};
  auto fingerprint = modchannel::modUpdateFingerprint(batch);
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  ASSERT_FALSE(modchannel::putModUpdateBatch(*journal_, Background(), batch, *fingerprint));
  CommandResult corrupt = dispatch(c);
  EXPECT_EQ(corrupt.State, 3);
  ASSERT_TRUE(corrupt.Failure);
  EXPECT_EQ(corrupt.Failure->Code, "JOURNAL_CORRUPT");
  EXPECT_FALSE(corrupt.Failure->Retryable);
  // The result is stored: the next delivery answers it again.
  CommandResult again = dispatch(c);
  EXPECT_EQ(again, corrupt);
}

}  // namespace
}  // namespace qb::gamehost::execution::mods
