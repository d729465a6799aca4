// Start-up settlement, receipt replay and the refusals of a signed resume,
// over real journals and the real file port.
#include <gtest/gtest.h>

#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/persistence/journal/cancellation.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using journal::testutil::TestBinding;
using journal::testutil::TestDigest;
using journal::testutil::TestID;
using testutil::CommitRig;
using testutil::recordingSink;

class Settlement : public ::testing::Test, public CommitRig {
 protected:
  void SetUp() override { open(tree.path()); }
  ::qb::test::TempDir tree;
};

TEST_F(Settlement, AnInterruptedPreparationEndsUnchangedOrCancelled) {
  begin();
  // A second operation of another instance, interrupted while preparing
  // with a cancel request pending.
  transaction other = tx;
  other.binding = TestBinding(2, 101);
  ASSERT_TRUE(*journal::BeginApply(j_, Background(), other.binding, TestDigest('a'), TestDigest('b'), 0));
  ASSERT_TRUE(other.record(Background(), "PREPARING", std::nullopt));
  modwire::Binding cancel = other.binding;
  cancel.CommandID = TestID(4000);
  cancel.CommandSequence += 1;
  ASSERT_TRUE(*journal::RequestCancellation(j_, Background(), cancel, TestDigest('f')));

  ASSERT_FALSE(exec.SettleOnStartup(Background()));
  journal::Operation first = *journal::GetOperation(j_, Background(), binding.OperationID);
  EXPECT_EQ(first.Status.State, "FAILED_UNCHANGED");
  journal::Receipt last = *journal::GetReceipt(j_, Background(), binding.OperationID, first.EventSeq);
  ASSERT_TRUE(last.Body.Event.Error);
  EXPECT_EQ(last.Body.Event.Error->Code, domain::CodeWriteFailed);
  EXPECT_EQ(journal::GetOperation(j_, Background(), other.binding.OperationID)->Status.State, "CANCELED");
  // A second start finds nothing left to settle.
  ASSERT_FALSE(exec.SettleOnStartup(Background()));

  // Replay delivers every receipt in order, persists the outcome once, and
  // the gate opens once both are confirmed.
  recordingSink sink;
  ASSERT_FALSE(exec.ReplayReceipts(Background(), binding.OperationID, &sink));
  EXPECT_EQ(sink.delivered, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(sink.persisted, 1);
  ASSERT_FALSE(exec.ReplayReceipts(Background(), binding.OperationID, &sink));
  EXPECT_EQ(sink.persisted, 1) << "a confirmed completion is not persisted again";
  EXPECT_TRUE(j_.GateOwner(Background(), binding.InstanceID)->empty());
}

TEST_F(Settlement, ReplayStopsAtAFailedDeliveryAndGoesOnNextTime) {
  begin();
  recordingSink sink;
  sink.failAt = 2;
  EXPECT_TRUE(exec.ReplayReceipts(Background(), binding.OperationID, &sink));
  EXPECT_EQ(sink.delivered, (std::vector<std::uint64_t>{1}));
  sink.failAt = 0;
  ASSERT_FALSE(exec.ReplayProgressReceipts(Background(), binding.OperationID, &sink));
  EXPECT_EQ(sink.delivered, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(domain::HasCode(exec.ReplayReceipts(Background(), binding.OperationID, nullptr),
                              domain::CodeCapabilityUnavailable));
}

TEST_F(Settlement, TheWalkVisitsEveryGatedInstanceOncePastFullPages) {
  for (int n = 0; n < 205; ++n) {
    ASSERT_TRUE(*journal::BeginApply(j_, Background(), TestBinding(1000 + n, 2000 + n), TestDigest('a'),
                                     TestDigest('b'), 0));
  }
  std::set<std::string> seen;
  int visits = 0;
  Error err = exec.WalkPending(Background(), [&](const Context&, const journal::Operation& op) {
    ++visits;
    seen.insert(op.Binding.InstanceID.String());
    return op.Binding.InstanceID == TestID(2050) ? domain::CodeWriteFailed.AsError() : Error();
  });
  EXPECT_TRUE(domain::HasCode(err, domain::CodeWriteFailed)) << "one visit's failure is reported";
  EXPECT_EQ(visits, 205);
  EXPECT_EQ(seen.size(), 205u);
}

TEST_F(Settlement, ResumeRefusesWhatIsNotAwaitingIt) {
  Executor bare{.Journal = commitStore_};
  RecoveryRequest req;
  RecoveryAuthority authority;
  EXPECT_TRUE(domain::HasCode(bare.Resume(Background(), req, authority).second, domain::CodeCapabilityUnavailable));

  // Input checks come before any lease or lookup, which would fail.
  class noLocker final : public ports::MutationLocker {
   public:
    Result<std::unique_ptr<ports::MutationLease>> Acquire(const Context&, const ports::MutationRequest&) override {
      return Fail(domain::CodeNodeUnavailable.AsError());
    }
  } locker;
  class noAccess final : public ports::InstanceAccess {
   public:
    Result<ports::AccessGrant> Lookup(const Context&, const ports::Principal&, const ID&) override {
      return Fail(domain::CodeNodeUnavailable.AsError());
    }
  } access;
  exec.Locker = &locker;
  exec.Access = &access;
  exec.Storage = [](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return nullptr; };
  signing::Verifier verifier;
  exec.Verifier = &verifier;
  authority.OwnershipRevision = [](const Context&, const ID&) -> Result<Decimal> { return dec(1); };
  authority.TrustFloor = [](const Context&) -> Result<Decimal> { return dec(1); };
  authority.RememberTrust = [](const Context&, const signing::Evidence&) { return Error(); };
  req.Command.Binding = binding;
  req.Command.Payload = modwire::ResumeRecovery{};
  req.Principal = ports::Principal{TestID(700), dec(1)};
  req.Grant.Context.InstanceID = binding.InstanceID;
  req.Grant.Context.HostID = binding.HostID;
  req.Grant.AuthorizationRevision = dec(1);
  // Attempt 1 is always the apply itself.
  EXPECT_TRUE(domain::HasCode(exec.Resume(Background(), req, authority).second, domain::CodeInvalidInput));
  req.Command.Binding.Attempt = 2;
  req.Command.Payload = modwire::CancelOperation{};
  EXPECT_TRUE(domain::HasCode(exec.Resume(Background(), req, authority).second, domain::CodeInvalidInput));
}

TEST_F(Settlement, CancelRequestsAreCheckedAndStored) {
  class grantAccess final : public ports::InstanceAccess {
   public:
    ports::AccessGrant grant;
    Result<ports::AccessGrant> Lookup(const Context&, const ports::Principal&, const ID&) override { return grant; }
  } access;
  exec.Access = &access;
  begin();
  CancellationRequest req;
  req.Command.Binding = binding;
  req.Command.Binding.CommandID = TestID(4000);
  req.Command.Binding.CommandSequence += 1;
  req.Command.Payload = modwire::CancelOperation{1};
  req.Principal = ports::Principal{TestID(700), dec(1)};
  req.Grant.Context.InstanceID = binding.InstanceID;
  req.Grant.Context.HostID = binding.HostID;
  req.Grant.Context.GameID = "palworld";
  req.Grant.Context.RuntimeVariant = "steam";
  req.Grant.Context.OS = "linux";
  req.Grant.Context.Arch = "amd64";
  req.Grant.Context.BuildIdentity = "b1";
  req.Grant.Context.InstanceRevision = dec(1);
  req.Grant.Context.ConfigRevision = dec(1);
  req.Grant.Context.ModGeneration = dec(0);
  req.Grant.Context.OwnerMode = "NEW";
  req.Grant.Context.ProcessState = "STOPPED";
  req.Grant.Context.Permissions = {true, true};
  req.Grant.AuthorizationRevision = dec(2);
  req.ProtocolMinor = 32;
  req.Features.Management = true;
  access.grant = req.Grant;

  Result<bool> ok = exec.RequestCancel(Background(), req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(Is(journal::CheckCancellation(j_, Background(), binding), journal::ErrCancelRequested));

  access.grant.AuthorizationRevision = dec(3);
  EXPECT_TRUE(domain::HasCode(exec.RequestCancel(Background(), req).error(), domain::CodePlanStale));
  req.Command.Binding.Attempt = 2;
  EXPECT_TRUE(domain::HasCode(exec.RequestCancel(Background(), req).error(), domain::CodeInvalidInput));
}

}  // namespace
}  // namespace qb::modmanager::commit
