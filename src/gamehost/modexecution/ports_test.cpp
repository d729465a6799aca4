/*
 * Runs the mod management ports over a real journal and an assembled execution, with fakes only
 * for the server's grant, the recovery gate, the trust records and the file factory. The fixture
 * stores one stopped instance whose revisions agree with the grant, so an unchanged request
 * passes. Each test then moves one thing, in a fake or in the stored snapshots, and checks the
 * error code that comes back. Where it matters, a test also probes whether the instance's lease is
 * free, or reads a fake's call count to see that a refusal came before the call.
 */
#include "gamehost/modexecution/ports.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/domain/errors.h"

namespace qb::gamehost::modexecution {
namespace {

using execution::testutil::AssemblyFixture;
using fixtures::MakeActual;
using fixtures::MakeDesired;
namespace domain = ::qb::modmanager::domain;
namespace ports = ::qb::modmanager::ports;
using domain::HasCode;

// The tests also use an id ending in 9, for an operation or an instance that is well formed but
// not the one the lease was taken for.
const std::string kModHost = "018f3a4e-7b1c-7d2e-9f00-000000000001";
const std::string kInstance = "018f3a4e-7b1c-7d2e-9f00-000000000002";
const std::string kOperation = "018f3a4e-7b1c-7d2e-9f00-000000000004";
const std::string kAccount = "018f3a4e-7b1c-7d2e-9f00-000000000005";

domain::Decimal dec(std::uint64_t v) { return domain::NewDecimal(v).value(); }

// Both the request and the fake server's answer are built from this, so they compare equal until a
// case changes one of them. Instance revision 2 and config revision 1 are also what state()
// stores, and confirm checks the config revision against the stored snapshot.
ports::AccessGrant grant() {
  ports::AccessGrant g;
  auto& c = g.Context;
  c.InstanceID = kInstance;
  c.HostID = kModHost;
  c.GameID = "palworld";
  c.RuntimeVariant = "steam";
  c.OS = "linux";
  c.Arch = "amd64";
  c.BuildIdentity = "build 1";
  c.InstanceRevision = dec(2);
  c.ConfigRevision = dec(1);
  c.ModGeneration = dec(0);
  c.OwnerMode = "NEW";
  c.ProcessState = "STOPPED";
  c.Permissions.View = true;
  c.Permissions.Manage = true;
  g.AuthorizationRevision = dec(9);
  return g;
}

// The server's word, as the test sets it.
class fakeAccess final : public DesiredInstanceAccess {
 public:
  Result<std::pair<std::uint64_t, ports::AccessGrant>> LookupDesired(const Context&, const ports::Principal&,
                                                                     const domain::ID&) const override {
    ++calls;
    return std::pair{desired, current};
  }
  // This equals the Revision that state() gives the desired instance. Set to 3, the grant still
  // matches but the stored instance does not, and the plan is stale.
  std::uint64_t desired = 2;
  ports::AccessGrant current = grant();
  mutable int calls = 0;
};

// The count shows whether a call got past the lease's own checks to the gate.
class fakeGate final : public ports::RecoveryGate {
 public:
  Error Hold(const Context&, const domain::ID&, const domain::ID&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

class fakeTrust final : public ports::ModTrust {
 public:
  Result<ports::ModTrustRecord> LookupModTrust(const Context&, const ports::ModTrustQuery& q) const override {
    ++calls;
    ports::ModTrustRecord r;
    r.Query = q;
    // While answerKey is empty the record repeats the query. A value here makes the record answer
    // for a different key, which the ports must refuse.
    r.Query.KeyID = answerKey.empty() ? q.KeyID : answerKey;
    // Only the length of the key matters to the ports' check, so the bytes are all the same.
    r.PublicKey.assign(keyBytes, 7);
    r.MinimumRevision = dec(1);
    r.TrustRevision = dec(3);
    return r;
  }
  std::string answerKey;
  std::size_t keyBytes = 32;
  mutable int calls = 0;
};

class ModPortsTest : public AssemblyFixture {
 protected:
  // The stopped state is stored before the ports are made, so each test starts from an instance
  // that Acquire accepts. Error values are true on failure, which is why success is written as
  // ASSERT_FALSE on them and as ASSERT_TRUE on results.
  void SetUp() override {
    AssemblyFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(installPair(kModHost));
    ASSERT_NO_FATAL_FAILURE(state(DesiredStopped, ActualStopped));
    runtime::JournalStateStore store(*journal_);
    auto bundle = runtime::BuildPortBundle(27015, {{"GAME", "UDP", 0}});
    ASSERT_TRUE(bundle) << bundle.error().Message();
    ASSERT_FALSE(store.ReservePortBundle(Background(), kInstance, *bundle, 4096));
    auto assembled = New(options());
    ASSERT_TRUE(assembled) << assembled.error().Message();
    assembly_ = std::move(*assembled);
    auto made = NewModManagementPorts(
        assembly_->DesktopModManagement(),
        {.Access = &access_,
         .Recovery = &gate_,
         .Trust = &trust_,
         .Files = [this](const Context&, const auto&, const auto&) -> Result<execution::ModManagementFileSet> {
           // The factory counts its calls and then fails. No test here needs a file opened, and
           // the count shows whether one was attempted.
           ++filesOpened_;
           return Fail(domain::CodeWriteFailed.AsError());
         }});
    ASSERT_TRUE(made) << made.error().Message();
    ports_ = std::move(*made);
  }

  // This stores a desired and an actual snapshot under the same new revision. The snapshot
  // revision grows with each call, 1 in SetUp and 2 on the next, while the desired instance keeps
  // Revision 2 so that it goes on matching the grant. Passing nullopt leaves the instance out of
  // the actual snapshot altogether.
  void state(DesiredProcessState desired, std::optional<ActualProcessState> actual) {
    auto d = MakeDesired(kModHost, ++revision_);
    d.Instances.push_back({.InstanceID = kInstance, .Revision = 2, .State = desired,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    auto a = MakeActual(kModHost, revision_);
    if (actual) a.Instances.push_back({.InstanceID = kInstance, .Revision = revision_, .State = *actual});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  ports::MutationRequest request() const {
    return {.Principal = {.AccountID = kAccount, .SessionVersion = dec(1)}, .OperationID = kOperation,
            .Expected = grant()};
  }

  // Whether another operation can take the instance's lease: a free one is
  // taken as soon as the journal answers (given a minute on a loaded
  // machine), a held one is still held after 200 ms.
  bool instanceFree() { return probeLease(std::chrono::minutes(1)); }
  bool instanceHeld() { return !probeLease(std::chrono::milliseconds(200)); }
  // The probe asks for the same instance under another operation name and without the holder's
  // context, so it cannot nest in a held lease. Its own lease goes when the function returns,
  // which leaves the instance as it was found.
  bool probeLease(std::chrono::milliseconds wait) {
    auto [ctx, cancel] = WithTimeout(Background(), wait);
    auto lease = AcquireMutation(*journal_, ctx, kInstance, "PROBE");
    cancel();
    return lease.has_value();
  }

  std::uint64_t revision_ = 0;
  fakeAccess access_;
  fakeGate gate_;
  fakeTrust trust_;
  int filesOpened_ = 0;
  std::unique_ptr<execution::Assembly> assembly_;
  std::unique_ptr<ModManagementPorts> ports_;
};

TEST_F(ModPortsTest, TheLeaseHoldsTheInstanceUntilReleasedAndIsReentrant) {
  auto lease = ports_->Acquire(Background(), request());
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(instanceHeld());
  EXPECT_FALSE((*lease)->ConfirmStopped(Background()));
  // The gate belongs to this operation only, and is not asked otherwise.
  EXPECT_TRUE(HasCode((*lease)->HoldRecoveryGate(Background(), "018f3a4e-7b1c-7d2e-9f00-000000000009"),
                      domain::CodeOperationConflict));
  // The operation is compared before the gate is asked, so the refused call above leaves the count
  // at zero.
  EXPECT_EQ(gate_.calls, 0);
  EXPECT_FALSE((*lease)->HoldRecoveryGate(Background(), kOperation));
  EXPECT_EQ(gate_.calls, 1);
  ASSERT_FALSE((*lease)->Release());
  EXPECT_TRUE(instanceFree());
  // After Release the object still exists but refuses to confirm, while a second Release below
  // succeeds and does nothing.
  EXPECT_TRUE(HasCode((*lease)->ConfirmStopped(Background()), domain::CodeOperationConflict));
  EXPECT_FALSE((*lease)->Release());

  // Inside work that already holds the instance's lease the lease nests.
  auto outer = AcquireMutation(*journal_, Background(), kInstance, "COMMAND");
  ASSERT_TRUE(outer);
  // This context carries the outer lease. Acquire with it joins the work already under way, where
  // a plain context would have to wait for the outer lease to go.
  Context inside = (*outer)->MutationContext(Background());
  auto nested = ports_->Acquire(inside, request());
  ASSERT_TRUE(nested) << nested.error().Message();
  // Giving back the nested lease must not free the instance, which the probe on the next line
  // checks.
  ASSERT_FALSE((*nested)->Release());
  EXPECT_TRUE(instanceHeld()) << "the outer lease is still held";
}

TEST_F(ModPortsTest, AnInstanceThatIsNotTheGrantedStoppedOneIsRefusedAndLeftFree) {
  struct tc {
    const char* name;
    std::function<void()> change;
    domain::ErrorCode code;
  };
  // Each case breaks one check of confirm. The first two make the grant differ from the request,
  // the third makes the stored revision 2 differ from the server's 3, and the last two leave one
  // side of the stopped state missing.
  const std::vector<tc> cases = {
      {"authorisation revision moved", [this] { access_.current.AuthorizationRevision = dec(10); },
       domain::CodePlanStale},
      {"build identity changed", [this] { access_.current.Context.BuildIdentity = "build 2"; }, domain::CodePlanStale},
      {"desired revision moved", [this] { access_.desired = 3; }, domain::CodePlanStale},
      {"desired running", [this] { state(DesiredRunning, ActualStopped); }, domain::CodeInstanceNotStopped},
      {"missing from the actual state", [this] { state(DesiredStopped, std::nullopt); },
       domain::CodeInstanceNotStopped},
  };
  for (const auto& c : cases) {
    // Both the fake and the journal are put back before each case, so no change carries over into
    // the next one.
    access_ = fakeAccess{};
    state(DesiredStopped, ActualStopped);
    c.change();
    auto lease = ports_->Acquire(Background(), request());
    ASSERT_FALSE(lease) << c.name;
    EXPECT_TRUE(HasCode(lease.error(), c.code)) << c.name << ": " << lease.error().Message();
    // Acquire had already taken the journal's lease when confirm failed, so this shows that the
    // refusal gave it back.
    EXPECT_TRUE(instanceFree()) << c.name;
  }
}

// A held lease keeps what it read from the journal only while the journal is
// unchanged: every later change of the grant or of the stored state is seen
// by the next confirmation, and a change undone passes again.
TEST_F(ModPortsTest, AHeldLeaseSeesEveryChangeAfterItConfirmed) {
  auto lease = ports_->Acquire(Background(), request());
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_FALSE((*lease)->ConfirmStopped(Background()));
  // Nothing was written since the confirmation above, so this one can pass on the kept journal
  // answers.
  ASSERT_FALSE((*lease)->ConfirmStopped(Background()));
  struct tc {
    const char* name;
    std::function<void()> change;
    domain::ErrorCode code;
  };
  // The first two cases leave the journal alone, so its stamp still matches. The moved revision
  // must be caught because the kept answers were checked against 2 and not 3, and the moved
  // authorisation because the grant is asked for each time. The other cases write to the journal
  // and make it be read again.
  const std::vector<tc> cases = {
      {"desired revision moved", [this] { access_.desired = 3; }, domain::CodePlanStale},
      {"authorisation revision moved", [this] { access_.current.AuthorizationRevision = dec(10); },
       domain::CodePlanStale},
      {"desired running", [this] { state(DesiredRunning, ActualStopped); }, domain::CodeInstanceNotStopped},
      {"observed running", [this] { state(DesiredStopped, ActualRunning); }, domain::CodeInstanceNotStopped},
      {"missing from the actual state", [this] { state(DesiredStopped, std::nullopt); },
       domain::CodeInstanceNotStopped},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_TRUE(HasCode((*lease)->ConfirmStopped(Background()), c.code)) << c.name;
    access_ = fakeAccess{};
    // Storing the state again is a journal write too, so the passing confirmation after it rests
    // on fresh reads.
    state(DesiredStopped, ActualStopped);
    EXPECT_FALSE((*lease)->ConfirmStopped(Background())) << c.name;
  }
  ASSERT_FALSE((*lease)->Release());
}

// A lease the executor stores nothing of: the storage check must refuse it.
class foreignLease final : public ports::MutationLease {
 public:
  Error ConfirmStopped(const Context&) override { return {}; }
  Error HoldRecoveryGate(const Context&, const domain::ID&) override { return {}; }
  Error Release() override { return {}; }
};

TEST_F(ModPortsTest, PortsRefuseOptionsOrAFaceWithoutWhatTheyUse) {
  // The set is complete, so each case below fails only for the one thing it takes away.
  const ModManagementOptions complete{.Access = &access_, .Recovery = &gate_, .Trust = &trust_,
                                      .Files = [](const Context&, const auto&, const auto&)
                                          -> Result<execution::ModManagementFileSet> {
                                        return Fail(domain::CodeWriteFailed.AsError());
                                      }};
  struct refusal {
    const char* name;
    std::function<void(execution::ModManagementFace&, ModManagementOptions&)> remove;
  };
  const std::vector<refusal> refusals = {
      {"process liveness", [](auto& face, auto&) { face.ProcessAlive = nullptr; }},
      {"supervisor identity", [](auto& face, auto&) { face.IsHostSupervisor = nullptr; }},
      {"grants", [](auto&, auto& options) { options.Access = nullptr; }},
      {"recovery gate", [](auto&, auto& options) { options.Recovery = nullptr; }},
      {"trust records", [](auto&, auto& options) { options.Trust = nullptr; }},
      {"file factory", [](auto&, auto& options) { options.Files = nullptr; }},
      {"takeover roots under the local takeover layout",
       [](auto& face, auto& options) {
         // Missing roots are refused only with the local takeover layout, so this case has to
         // change both.
         face.TakeoverRoots = nullptr;
         options.LocalTakeoverLayout = true;
       }},
  };
  for (const refusal& r : refusals) {
    // Each case gets its own face and its own copy of the options, since remove alters them and
    // the call then moves them away.
    execution::ModManagementFace face = assembly_->DesktopModManagement();
    ModManagementOptions options = complete;
    r.remove(face, options);
    auto made = NewModManagementPorts(std::move(face), std::move(options));
    ASSERT_FALSE(made) << r.name;
    EXPECT_TRUE(HasCode(made.error(), domain::CodeCapabilityUnavailable)) << r.name;
  }
  // The assembly's own face carries the takeover roots.
  ModManagementOptions takeover = complete;
  takeover.LocalTakeoverLayout = true;
  EXPECT_TRUE(NewModManagementPorts(assembly_->DesktopModManagement(), std::move(takeover)));
}

TEST_F(ModPortsTest, StorageIsBoundOnlyToAHeldLeaseOfTheseVeryPorts) {
  foreignLease foreign;
  // This lease answers success to everything, so only the ports' own list of leases can turn it
  // away.
  EXPECT_TRUE(HasCode(ports_->StorageForLease(foreign).error(), domain::CodeOperationConflict));

  auto lease = ports_->Acquire(Background(), request());
  ASSERT_TRUE(lease) << lease.error().Message();
  auto storage = ports_->StorageForLease(**lease);
  ASSERT_TRUE(storage) << storage.error().Message();
  auto again = ports_->StorageForLease(**lease);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *storage) << "one storage per lease";
  // The storage serves only the instance its lease was taken for, and any other id is not found.
  EXPECT_TRUE(HasCode((*storage)->ForInstance(Background(), "018f3a4e-7b1c-7d2e-9f00-000000000009").error(),
                      domain::CodeNotFound));

  // A lease that was released no longer reaches the instance's files.
  ASSERT_FALSE((*lease)->Release());
  // The pointer is still good because the lease object, which owns the storage, is alive. The
  // storage itself asks the lease and refuses once it is released.
  EXPECT_TRUE(HasCode((*storage)->ForInstance(Background(), kInstance).error(), domain::CodeOperationConflict));
  EXPECT_TRUE(HasCode(ports_->StorageForLease(**lease).error(), domain::CodeOperationConflict));
  // Both lookups were refused before they came to the file factory.
  EXPECT_EQ(filesOpened_, 0);
}

TEST_F(ModPortsTest, TrustRecordsAreCheckedAndTheirKeysCopied) {
  ports::ModTrustQuery query{.Purpose = "MOD_PLAN_V1", .KeyID = "plan-1", .ObjectID = kOperation};
  auto record = ports_->LookupModTrust(Background(), query);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->PublicKey.size(), 32u);

  // The count is kept here so that the check after the two bad queries can show that neither
  // reached the trust port.
  const int asked = trust_.calls;
  EXPECT_TRUE(HasCode(ports_->LookupModTrust(Background(), {.Purpose = "MOD_PLAN_V2", .KeyID = "plan-1",
                                                            .ObjectID = kOperation})
                          .error(),
                      domain::CodeInvalidInput));
  EXPECT_TRUE(HasCode(ports_->LookupModTrust(Background(), {.Purpose = "MOD_PLAN_V1",
                                                            .KeyID = std::string(129, 'k'),
                                                            .ObjectID = kOperation})
                          .error(),
                      domain::CodeInvalidInput));
  EXPECT_EQ(trust_.calls, asked);
  // A key one byte short spoils a record that is otherwise right. The fault lies in the answer, so
  // the code is capability unavailable and not invalid input.
  trust_.keyBytes = 31;
  EXPECT_TRUE(HasCode(ports_->LookupModTrust(Background(), query).error(), domain::CodeCapabilityUnavailable));
  // The length is put back first, so the last refusal can come only from the key id: the record
  // answers for plan-2 while the query asked for plan-1.
  trust_.keyBytes = 32;
  trust_.answerKey = "plan-2";
  EXPECT_TRUE(HasCode(ports_->LookupModTrust(Background(), query).error(), domain::CodeCapabilityUnavailable));
}

}  // namespace
}  // namespace qb::gamehost::modexecution
