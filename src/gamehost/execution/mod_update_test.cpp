// The mod update of UPDATE_INSTANCE through the dispatcher: the refusals
// that come before anything stops, each a terminal result.
#include "gamehost/execution/mod_update.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/mod_lifecycle.h"
#include "gamehost/modchannel/mod_journal.h"
#include "modmanager/persistence/journal/test_util.h"

namespace qb::gamehost::execution {
namespace {

using namespace testing;
namespace mj = modmanager::journal;

class ModUpdateTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    auto d = MakeDesired(std::string(kHost), 5);
    d.Instances.push_back({.InstanceID = inst, .Revision = 5, .State = DesiredStopped,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    auto a = MakeActual(std::string(kHost), 4);
    a.Instances.push_back({.InstanceID = inst, .Revision = 4, .State = ActualStopped});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
    as_ = assembleWithDispatcher(options());
    ASSERT_TRUE(as_.assembly);
  }
  CommandResult update(UpdateInstancePayload payload) {
    Command c = MakeCommand(CommandType::UpdateInstance, std::string(kHost), ++seq_, "", inst);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.Payload = std::move(payload);
    auto got = as_.dispatcher->Dispatch(Background(), c);
    EXPECT_TRUE(got.Outcome.Result) << got.Err.Message();
    return got.Outcome.Result ? *got.Outcome.Result : CommandResult{};
  }
  static std::string code(const CommandResult& r) { return r.Failure ? r.Failure->Code : ""; }

  const std::string inst = mj::testing::TestID(100).String();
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
  auto opened = mj::Journal::Open(Background(), (dir_.path() / "mods").string());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto mods = std::make_shared<mj::Journal>(std::move(*opened));
  const auto rev = *modmanager::domain::NewDecimal(3);
  const auto id = mj::testing::TestID(100), host = mj::testing::TestID(1);
  ASSERT_FALSE(mods->BeginLocalProtection(Background(), id, host, rev, mj::testing::TestDigest('d')));
  ASSERT_FALSE(mods->CompleteLocalProtection(Background(), id, host, rev, mj::testing::TestDigest('d')));
  as_.assembly->SetModLifecycleJournal(NewModLifecycleJournal(mods));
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

}  // namespace
}  // namespace qb::gamehost::execution
