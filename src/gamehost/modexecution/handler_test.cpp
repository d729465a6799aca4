/*
 * Runs the mod command handler against a real host journal and a fake mod dispatcher, and checks
 * the stored results, terminal digests and log lines that come out. The fixture seeds the journal,
 * builds the handler over the fake and registers it with the host's dispatcher. Most tests set the
 * fake's answer and the authority's binding first, then send a command through run(). Others call
 * the handler directly, to reach refusals, receipt mapping or replay without the dispatcher. The
 * fake and the binding are shared mutable state, so they must be set before the command runs.
 */
#include "gamehost/modexecution/handler.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "modmanager/domain/errors.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/wire/events.h"
#include "modmanager/wire/features.h"
#include "support/gamehost/journal_fixture.h"
#include "support/log_capture.h"

namespace qb::gamehost::modexecution {
namespace {

using fixtures::JournalFixture;
using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::T0;
namespace domain = ::qb::modmanager::domain;
namespace journal = ::qb::modmanager::journal;

// The authority's default binding and the commands from command() share these ids, so they agree
// until a test changes one side.
const std::string kHost = "018f3a4e-7b1c-7d2e-9f00-000000000001";
const std::string kInstance = "018f3a4e-7b1c-7d2e-9f00-000000000002";
const std::string kCommand = "018f3a4e-7b1c-7d2e-9f00-000000000003";
const std::string kOperation = "018f3a4e-7b1c-7d2e-9f00-000000000004";
// Hex text of 64 digits, which decodes to the 32 bytes of a SHA-256 digest; the receipt mapping
// test compares the decoded form.
const std::string kDigest(64, 'c');

// The mod command dispatcher as the handler sees it: answers what the test
// put there and counts the attempts asked about.
class fakeCommands final : public ModCommands {
 public:
  // Returned together with err on each dispatch, so a test can hand over a receipt and the cause
  // of its failure at once.
  mm::node::Outcome outcome;
  Error err;
  // Whether the command was already admitted. It decides if a failed apply may be closed as not
  // executed or has to stay pending.
  Result<bool> attempt = false;
  // Lets a test show that a refusal came before the mod dispatcher was reached.
  int dispatches = 0;
  std::function<Result<mm::modwire::ReceiptACK>(const mm::journal::Receipt&)> ack;
  // Fed to both Recover and ReplayPending and never consumed, so the same receipt can be delivered
  // several times.
  std::vector<journal::Receipt> replay;

  std::pair<mm::node::Outcome, Error> Dispatch(const Context&, const mm::node::Authority&, std::uint32_t,
                                               std::uint32_t, encoding::ByteView) override {
    ++dispatches;
    return {outcome, err};
  }
  Result<bool> HasCommandAttempt(const Context&, const domain::ID&, const domain::ID&, const domain::ID&,
                                 std::uint64_t) override {
    return attempt;
  }
  Error Recover(const Context& ctx, const mm::node::PersistFunc& persist) override {
    // The first receipt that fails to persist ends the recovery, and its error is what the caller
    // gets.
    for (const auto& r : replay) QB_CHECK(persist(ctx, r));
    return {};
  }
  Error ReplayPending(const Context& ctx, mm::commit::ReceiptSink* sink) override {
    for (const auto& r : replay) QB_CHECK(sink->Deliver(ctx, r));
    return {};
  }
  Error ReplayInFlightProgress(const Context&, mm::commit::ReceiptSink*) override { return {}; }
  Error Replay(const Context&, const domain::ID&, mm::commit::ReceiptSink*) override { return {}; }
};

// Attempt 1 is the original dispatch; the mapping test passes 2 to stand for a resume.
mm::modwire::Binding binding(std::uint64_t attempt = 1) {
  return {.HostID = kHost, .InstanceID = kInstance, .CommandID = kCommand, .OperationID = kOperation,
          .Attempt = attempt, .CommandSequence = 1};
}

// Builds a receipt whose other fields follow from its state, so that each case names only the
// state, an optional error code and the attempt.
journal::Receipt receipt(std::string state, std::optional<std::string> error_code = std::nullopt,
                         std::uint64_t attempt = 1) {
  journal::Receipt r;
  r.Body.Event.Binding = binding(attempt);
  r.Body.Event.EventSeq = 3;
  r.Body.Event.Status.State = state;
  if (state == "FAILED_ROLLED_BACK") r.Body.Event.Status.RollbackCause = domain::RollbackCause("FAILURE");
  if (error_code) {
    r.Body.Event.Error = domain::ModError{.Code = *error_code};
  }
  // Terminal states carry an observed set stamped five seconds after T0; the mapping test expects
  // that time as the result's finish time.
  if (domain::Terminal(domain::OperationState(state))) {
    r.Body.Actual = journal::ActualSet{};
    r.Body.Actual->ObservedAt = T0() + std::chrono::seconds(5);
  }
  // This block runs last, so a parked receipt has the MOD_WRITE_FAILED error whatever error_code
  // was passed. The handler's result still reports MOD_RECOVERY_REQUIRED, not this code.
  if (state == "RECOVERY_REQUIRED") {
    r.Body.Event.Stage = "ROLLING_BACK";
    r.Body.Event.Consistency = "RECOVERY_REQUIRED";
    r.Body.Event.RecoveryRevision = 1;
    r.Body.Event.Status.RollbackCause = domain::RollbackCause("FAILURE");
    r.Body.Event.Error = domain::NewModError("MOD_WRITE_FAILED", domain::ID(kOperation)).value();
  }
  r.Digest = kDigest;
  return r;
}

// The expected terminal digest of results that have no receipt: SHA-256 over the exact text, so a
// changed separator or space in that text changes it.
Digest codeDigest(const std::string& text) { return crypto::Sha256Sum(encoding::AsBytes(text)); }

// Gives each test a journal in which the instance exists, stopped, at revision 1 in both the
// desired and the actual state.
class ModHandlerTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    auto d = MakeDesired(kHost, 1);
    d.Instances.push_back({.InstanceID = kInstance, .Revision = 1, .State = DesiredStopped});
    ASSERT_FALSE(SaveDesired(journal(), Background(), d));
    auto a = MakeActual(kHost, 1);
    a.Instances.push_back({.InstanceID = kInstance, .Revision = 1, .State = ActualStopped});
    ASSERT_FALSE(SaveActual(journal(), Background(), a));
    commands_ = std::make_shared<fakeCommands>();
    auto handler = NewModManagementHandler(
        &journal(), commands_,
        [this](const Context&, const Command&) -> Result<mm::node::Authority> {
          // Counted before the error check, so a failed lookup counts too. The binding is read at
          // call time through the captured fixture, which is why a test can change it after SetUp.
          ++lookups_;
          if (authorityErr_) return Fail(authorityErr_);
          return mm::node::Authority{.Binding = authorityBinding_};
        },
        clock_);
    ASSERT_TRUE(handler);
    handler_ = *handler;
    handler_->Logger = log::Logger(logs_);
    handlers_.ModManagement = handler_;
    dispatcher_ = std::move(Dispatcher::New(&journal(), nullptr, handlers_, nullptr).value());
  }

  Command command(CommandType type) {
    Command c = MakeCommand(type, kHost, 1, kCommand, kInstance);
    // The fake dispatcher ignores the encoded bytes, so their content plays no part in the
    // outcomes.
    c.Payload = ModManagementPayload{.Encoded = {1, 2, 3}};
    return c;
  }

  // Dispatches through the game host's dispatcher: the stored result, or
  // the error when the command stays pending.
  Result<CommandResult> run(const Command& c) {
    Dispatched d = dispatcher_->Dispatch(Background(), c);
    if (d.Err) return Fail(d.Err);
    if (!d.Outcome.Result) return Fail(Error::New("no result"));
    return *d.Outcome.Result;
  }

  std::shared_ptr<fakeCommands> commands_;
  std::shared_ptr<ModManagementHandler> handler_;
  // Must name the same command id and sequence as the command being run; otherwise the handler
  // refuses it before dispatching.
  mm::modwire::Binding authorityBinding_ = binding();
  Error authorityErr_;
  int lookups_ = 0;
  std::shared_ptr<test::LogCapture> logs_ = std::make_shared<test::LogCapture>();
  HandlerSet handlers_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ModHandlerTest, ACommandWithoutAModPayloadNeverAsksTheServer) {
  // The helper attaches a mod payload here as well; what sets this command apart is its type,
  // which is not a mod command.
  Execution e(nullptr, command(CommandType::ApplyResourcePolicy), std::nullopt, ExecutionNormal);
  EXPECT_TRUE(Is(handler_->Execute(Background(), e, command(CommandType::ApplyResourcePolicy)).error(),
                 ErrInvalidCommand));
  Command other = command(CommandType::SyncModStateV1);
  Execution scope(nullptr, other, std::nullopt, ExecutionNormal);
  // Changed after the Execution took the command, so the command passed to Execute no longer
  // matches the one the Execution was made for.
  other.ExpectedActualRevision = 9;
  EXPECT_TRUE(Is(handler_->Execute(Background(), scope, other).error(), ErrInvalidCommand));
  // Both refusals happen before the authority callback, so an invalid command costs no lookup.
  EXPECT_EQ(lookups_, 0);
}

TEST_F(ModHandlerTest, OutcomesBecomeTheirResults) {
  Command sync = command(CommandType::SyncModStateV1);
  journal::OperationSnapshot snapshot;
  snapshot.Operation.Generation = 4;
  commands_->outcome.Snapshot = snapshot;
  auto synced = run(sync);
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->State, 1);
  // The digest covers the snapshot's compact JSON, here the generation 4 set above, so it depends
  // on the exact encoding.
  EXPECT_EQ(synced->TerminalStateSHA256, codeDigest(R"({"generation":4})"));
  ASSERT_TRUE(synced->ModStateSnapshot);
  EXPECT_EQ(synced->ModStateSnapshot->Generation, 4u);

  Command cancel = command(CommandType::CancelModOperationV1);
  // The sync has already been stored under the default id and sequence 1, so the cancel takes its
  // own id and sequence 2, and the authority's binding follows.
  cancel.ID = "018f3a4e-7b1c-7d2e-9f00-000000000013";
  cancel.Sequence = 2;
  authorityBinding_.CommandID = cancel.ID;
  authorityBinding_.CommandSequence = 2;
  // Assigning the whole outcome also drops the sync's snapshot.
  commands_->outcome = {.CancelAccepted = true};
  auto cancelled = run(cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->State, 1);
  EXPECT_EQ(cancelled->TerminalStateSHA256, codeDigest(cancel.ID + ":MOD_CANCEL_ACCEPTED"));
}

TEST_F(ModHandlerTest, DispatchFailuresAreStableResultsOrStayPending) {
  struct tc {
    const char* name;
    CommandType type;
    Error cause;
    bool attempted;
    std::string code;  // empty: no result
  };
  // The last two cases share one cause and differ only in the attempt: a file conflict on an apply
  // never admitted becomes MOD_DISPATCH_NOT_EXECUTED, while on an admitted one it leaves no
  // result, since the work may have begun.
  const std::vector<tc> cases = {
      {"capability on a cancel", CommandType::CancelModOperationV1, mm::modwire::CapabilityUnavailable, false,
       "CAPABILITY_UNAVAILABLE"},
      {"untrusted sync", CommandType::SyncModStateV1, mm::signing::ErrUntrusted, false, "MOD_PLAN_STALE"},
      {"not found", CommandType::SyncModStateV1, domain::CodeNotFound.AsError(), false, "MOD_NOT_FOUND"},
      {"recovery required", CommandType::SyncModStateV1, domain::CodeRecoveryRequired.AsError(), false, ""},
      {"unknown error", CommandType::SyncModStateV1, Error::New("disk on fire"), false, ""},
      {"apply never admitted", CommandType::ApplyModPlanV1, domain::CodeFileConflict.AsError(), false,
       "MOD_DISPATCH_NOT_EXECUTED"},
      {"apply already admitted", CommandType::ApplyModPlanV1, domain::CodeFileConflict.AsError(), true, ""},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    Command cmd = command(c.type);
    cmd.Sequence = ++sequence;
    // One digit completes the last group of the id, so the first case ends in 101; a tenth case
    // would make the id too long.
    cmd.ID = "018f3a4e-7b1c-7d2e-9f00-00000000010" + std::to_string(sequence);
    authorityBinding_.CommandID = cmd.ID;
    authorityBinding_.CommandSequence = cmd.Sequence;
    commands_->outcome = {};
    commands_->err = c.cause;
    commands_->attempt = c.attempted;
    auto got = run(cmd);
    // A command left pending does not hold up later ones: the fourth and fifth cases store
    // nothing, yet the sixth gets its result.
    if (c.code.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->State, 3) << c.name;
    ASSERT_TRUE(got->Failure) << c.name;
    EXPECT_EQ(got->Failure->Code, c.code) << c.name;
    EXPECT_EQ(got->Failure->Category, 5) << c.name;
    EXPECT_EQ(got->TerminalStateSHA256, codeDigest(cmd.ID + ":" + c.code)) << c.name;
  }
}

TEST_F(ModHandlerTest, AnotherBindingIsInvalidInputAndAnUnadmittedApplyConvergesWithOneWarning) {
  // The command has sequence 1, so 5 alone makes the binding differ.
  authorityBinding_.CommandSequence = 5;
  auto sync = run(command(CommandType::SyncModStateV1));
  ASSERT_TRUE(sync) << sync.error().Message();
  EXPECT_EQ(sync->Failure->Code, "MOD_INVALID_INPUT");

  // The binding still has the default command id and sequence 5, so this apply mismatches on both.
  // With no attempt recorded it converges to not executed instead of reporting the invalid input.
  Command apply = command(CommandType::ApplyModPlanV1);
  apply.ID = "018f3a4e-7b1c-7d2e-9f00-000000000023";
  apply.Sequence = 2;
  auto converged = run(apply);
  ASSERT_TRUE(converged) << converged.error().Message();
  EXPECT_EQ(converged->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");
  // Neither command got past the binding check.
  EXPECT_EQ(commands_->dispatches, 0);
  // The sync's failure line, then the apply's one warning, which names no
  // cause text.
  auto records = logs_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "模组命令失败");
  EXPECT_EQ(records[1].message, "模组派发命令在落账前失败，已按未执行收敛");
  std::map<std::string, std::string> attrs(records[1].attrs.begin(), records[1].attrs.end());
  EXPECT_EQ(attrs["failure_stage"], "command_binding");
  EXPECT_EQ(attrs["original_code"], "MOD_INVALID_INPUT");
  EXPECT_EQ(attrs["command_type"], "APPLY_MOD_PLAN_V1");
  EXPECT_FALSE(attrs.contains("error"));
}

// A command that ends failed or refused leaves one line naming it, its
// instance, its code and why, with secrets masked; a success leaves none.
TEST_F(ModHandlerTest, AFailedOrRefusedCommandLeavesOneLineWithItsCodeAndCause) {
  struct tc {
    const char* name;
    CommandType type;
    std::optional<journal::Receipt> receipt;
    Error cause;
    bool attempted;
    std::string code;   // empty: no line
    std::string error;  // the line's error text
  };
  // The wrapped error keeps its code while its text gains the prefix, so the expected lines show
  // the whole text next to the code.
  const Error why = Wrap(domain::CodeCapabilityUnavailable.AsError(), "no ready Workshop tool for the instance: %w");
  const std::vector<tc> cases = {
      {"failed apply", CommandType::ApplyModPlanV1, receipt("FAILED_ROLLED_BACK", "MOD_CAPABILITY_UNAVAILABLE"), why,
       true, "MOD_CAPABILITY_UNAVAILABLE", "no ready Workshop tool for the instance: MOD_CAPABILITY_UNAVAILABLE"},
      {"succeeded apply", CommandType::ApplyModPlanV1, receipt("SUCCEEDED"), Error(), true, "", ""},
      {"refused cancel", CommandType::CancelModOperationV1, std::nullopt, why, false, "CAPABILITY_UNAVAILABLE",
       "no ready Workshop tool for the instance: MOD_CAPABILITY_UNAVAILABLE"},
      {"admitted apply without result", CommandType::ApplyModPlanV1, std::nullopt,
       Wrap(domain::CodeFileConflict.AsError(), "token=abc123 %w"), true, "MOD_FILE_CONFLICT",
       "token=[REDACTED] MOD_FILE_CONFLICT"},
      {"unknown error on a sync", CommandType::SyncModStateV1, std::nullopt, Error::New("disk on fire"), false,
       "UNKNOWN", "disk on fire"},
  };
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    Command cmd = command(c.type);
    cmd.Sequence = ++sequence;
    cmd.ID = "018f3a4e-7b1c-7d2e-9f00-00000000020" + std::to_string(sequence);
    authorityBinding_.CommandID = cmd.ID;
    authorityBinding_.CommandSequence = cmd.Sequence;
    commands_->outcome = {.Receipt = c.receipt};
    if (c.receipt) {
      // receipt() binds to the default command, so its copy is rebound to this case's id and
      // sequence.
      commands_->outcome.Receipt->Body.Event.Binding.CommandID = cmd.ID;
      commands_->outcome.Receipt->Body.Event.Binding.CommandSequence = cmd.Sequence;
    }
    commands_->err = c.cause;
    commands_->attempt = c.attempted;
    // The capture keeps the lines of earlier cases, so each case checks only the growth: none for
    // a success, exactly one otherwise, even when the command stays pending.
    const std::size_t before = logs_->Records().size();
    (void)run(cmd);
    auto records = logs_->Records();
    if (c.code.empty()) {
      EXPECT_EQ(records.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), before + 1) << c.name;
    EXPECT_EQ(records.back().message, "模组命令失败") << c.name;
    std::map<std::string, std::string> attrs(records.back().attrs.begin(), records.back().attrs.end());
    EXPECT_EQ(attrs["command_id"], cmd.ID) << c.name;
    EXPECT_EQ(attrs["instance_id"], kInstance) << c.name;
    EXPECT_EQ(attrs["command_type"], String(c.type)) << c.name;
    EXPECT_EQ(attrs["code"], c.code) << c.name;
    EXPECT_EQ(attrs["error"], c.error) << c.name;
  }
}

TEST_F(ModHandlerTest, ReceiptsMapToTheirTerminalStates) {
  Command apply = command(CommandType::ApplyModPlanV1);
  Digest receiptDigest{};
  auto raw = encoding::HexDecode(kDigest).value();
  std::copy(raw.begin(), raw.end(), receiptDigest.begin());
  struct tc {
    const char* name;
    journal::Receipt receipt;
    int state;  // 0: refused
    std::string code;
  };
  // A cancellation without an error falls back to MOD_OPERATION_CONFLICT, but a failure without
  // one is refused. So is attempt 2, although its state is SUCCEEDED.
  const std::vector<tc> cases = {
      {"succeeded", receipt("SUCCEEDED"), 1, ""},
      {"rolled back", receipt("FAILED_ROLLED_BACK", "MOD_FILE_CONFLICT"), 5, "MOD_FILE_CONFLICT"},
      {"cancelled without an error", receipt("CANCELED"), 4, "MOD_OPERATION_CONFLICT"},
      {"failed without an error", receipt("FAILED_UNCHANGED"), 0, ""},
      {"recovery required", receipt("RECOVERY_REQUIRED"), 3, "MOD_RECOVERY_REQUIRED"},
      {"a resume attempt", receipt("SUCCEEDED", std::nullopt, 2), 0, ""},
  };
  for (const auto& c : cases) {
    auto got = handler_->modReceiptResult(apply, c.receipt);
    if (c.state == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->State, c.state) << c.name;
    EXPECT_EQ(got->TerminalStateSHA256, receiptDigest) << c.name;
    EXPECT_EQ(got->Failure ? got->Failure->Code : "", c.code) << c.name;
    // A receipt's time never lies before the command was issued; one that
    // needs recovery is stamped with the issue time itself.
    EXPECT_EQ(got->FinishedAt, c.state == 3 ? apply.IssuedAt : T0() + std::chrono::seconds(5)) << c.name;
  }
}

TEST_F(ModHandlerTest, TheSinkCompletesTheHostCommandAndChecksTheAcknowledgement) {
  Command apply = command(CommandType::ApplyModPlanV1);
  // Recovery completes a command the journal already holds, so the apply is accepted first and its
  // record read back afterwards.
  ASSERT_TRUE(Accept(journal(), Background(), apply));
  journal::Receipt parked = receipt("RECOVERY_REQUIRED");
  commands_->replay = {parked};
  Error recovered = handler_->Recover(Background());
  ASSERT_FALSE(recovered) << recovered.Message();
  auto record = Record(journal(), Background(), apply.ID);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_TRUE(record->Result);
  EXPECT_EQ(record->Result->Failure->Code, "MOD_RECOVERY_REQUIRED");

  // An acknowledgement of another body is refused; the receipt stays pending.
  Error delivered = handler_->ReplayPending(Background(), [](const Context&, const journal::Receipt& r,
                                                             encoding::ByteView) -> Result<mm::modwire::ReceiptACK> {
    // Binding and sequence match; only the digest differs, so the refusal rests on the digest
    // alone.
    return mm::modwire::ReceiptACK{.Binding = r.Body.Event.Binding, .EventSeq = r.Body.Event.EventSeq,
                                .Digest = std::string(64, 'd')};
  });
  EXPECT_TRUE(domain::HasCode(delivered, domain::CodeOperationConflict));
  Error acknowledged = handler_->ReplayPending(Background(), [](const Context&, const journal::Receipt& r,
                                                                encoding::ByteView) -> Result<mm::modwire::ReceiptACK> {
    return mm::modwire::ReceiptACK{.Binding = r.Body.Event.Binding, .EventSeq = r.Body.Event.EventSeq,
                                .Digest = r.Digest};
  });
  EXPECT_FALSE(acknowledged) << acknowledged.Message();
}

TEST_F(ModHandlerTest, OneWakeStaysPending) {
  // Two notifications before any read collapse into one wake: the first TryRecv takes it and the
  // second finds nothing.
  handler_->NotifyReceipt();
  handler_->NotifyReceipt();
  auto wake = handler_->ReceiptsNotify();
  EXPECT_TRUE(wake.TryRecv().has_value());
  EXPECT_FALSE(wake.TryRecv().has_value());
}

}  // namespace
}  // namespace qb::gamehost::modexecution
