// The replay of Workshop events over the real mod journal and the real game
// host journal: delivery in order with one authority query per command,
// receipts checked, terminal events closing their command once, retired
// commands settled without a preflight.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace tu = mm::signing::testutil;

// One delivery as the fake server received it. The vector of these keeps call order, and the raw
// bytes are kept so that a test can compare a closed command's result with exactly what was sent.
struct sentEvent {
  std::string command;
  std::string stage;
  bool retired = false;
  encoding::Bytes encoded;
};

// Joins two journals through one command ID: accept puts the command into the game host journal,
// while remember and seal put its events into the mod journal. The runtime then replays from one
// to the other, with the authority and the server played by callbacks that the tests steer through
// answers and read back through queries and sent.
class WorkshopReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    modJournal = std::move(*opened);
    events = journalWorkshopEvents(modJournal);
    commands = gamehost::fixtures::OpenTestJournal(tmp, nullptr, workshopEventDecoders());
    ASSERT_TRUE(commands);
    runtime.events = events.get();
    runtime.clock = &SystemClockInstance();
    runtime.commands = commands.get();
    runtime.host = [this] { return host; };
    runtime.authority = [this](const Context&, const gamehost::Command& c) -> Result<workshopAuthority> {
      // Counted before the answer is looked up, so a query that ends in an error counts too.
      ++queries[c.ID];
      // An entry in answers makes the authority fail for that one command; without an entry it
      // gives a default authority. Tests change the outcome between passes by editing the map,
      // without replacing the callback.
      if (answers.contains(c.ID)) return Fail(answers[c.ID]);
      return workshopAuthority{};
    };
  }

  // Operation n's binding and its command, accepted by the game host journal.
  mm::modwire::Binding accept(int n) {
    // Bindings differ only by n: accept(2) uses Id(502) and Id(602) and ends in 2, so several
    // operations can share the host and Id(10) without colliding.
    const mm::modwire::Binding b{host, tu::Id(10), tu::Id(500 + n), tu::Id(600 + n), 1, static_cast<std::uint64_t>(n)};
    // The command takes its ID from the binding. Both journals must name it alike, since the tests
    // look up the record to be closed by the event's command ID.
    const gamehost::Command c = gamehost::fixtures::MakeCommand(gamehost::CommandType::AcquireWorkshopContentV1,
                                                               host.String(), n, b.CommandID.String());
    auto accepted = gamehost::Accept(*commands, ctx, c);
    // A non-fatal check, because the fatal ASSERT macros need a function that returns void.
    EXPECT_TRUE(accepted) << accepted.error().Message();
    return b;
  }
  // The caller picks the sequence number, so a test can start an operation at 6 as well as at 1.
  // The item is the same "3000" that seal uses for its target.
  void remember(const mm::modwire::Binding& b, std::uint64_t seq, const std::string& stage,
                const std::string& reason = "") {
    auto stored = mm::journal::RememberWorkshopEvent(
        modJournal, ctx, {.Binding = b, .EventSeq = seq, .Stage = stage, .Reason = reason, .ItemID = "3000"});
    ASSERT_TRUE(stored) << stored.error().Message();
  }
  // A sealed content of b whose events take the next two numbers.
  mm::journal::WorkshopContent seal(const mm::modwire::Binding& b, char ref) {
    mm::journal::WorkshopContent c;
    c.Binding = b;
    c.AccountID = tu::Id(2);
    c.SessionRevision = tu::Dec(1);
    c.Target = mm::modwire::WorkshopTarget{tu::Id(80), tu::Dec(1), "1623730", "3000", tu::Dec(7), ""};
    // The character is repeated to 64 places to make a well-formed digest, so it has to be a hex
    // digit: 'a' gives 64 times a.
    c.Seal = mm::journal::WorkshopSeal{domain::Digest(std::string(64, ref)), "77", tu::Dec(7),
                                       domain::Digest(std::string(64, 'b')), 2, 21};
    auto stored = mm::journal::RememberWorkshopContent(modJournal, ctx, c, 0);
    EXPECT_TRUE(stored) << stored.error().Message();
    // The stored form is returned because later comparisons are made against what the journal
    // reads back. If storing failed, the input stands in so that the helper can still return after
    // recording the failure.
    return stored.value_or(c);
  }
  // The server's answer: it acknowledges what it was sent.
  Result<mm::modwire::ReceiptACK> acknowledge(const gamehost::WorkshopCheckpointEvent& e, bool retired) {
    // Recorded before parsing, so a delivery shows up in sent even when its bytes cannot be parsed
    // or its receipt is spoiled later.
    sent.push_back({e.CommandID, e.Stage, retired, e.Encoded});
    auto [event, err] = mm::modwire::ParseAcquisitionEvent(e.Encoded);
    if (err) return Fail(err);
    // The receipt's digest covers the encoded bytes just as they arrived, not a re-encoding of the
    // parsed event.
    const crypto::Sha256Digest sum = crypto::Sha256Sum(encoding::ByteView(e.Encoded));
    return mm::modwire::ReceiptACK{event.Binding, event.EventSeq,
                                domain::Digest(encoding::HexEncode(encoding::ByteView(sum.data(), sum.size())))};
  }
  gamehost::WorkshopEventTransport transport() {
    return [this](const Context&, const gamehost::WorkshopCheckpointEvent& e, bool retired) {
      return acknowledge(e, retired);
    };
  }
  // Reads the journal file from outside with the sqlite3 command line tool. The query stands
  // inside double quotes in the shell, so it may hold single quotes but no double ones. The tool
  // ends its output with a newline, which the expected strings include.
  std::string sqlite3(const std::string& query) {
    auto [rc, out] = test::RunCommand("sqlite3 -readonly '" + tmp.File("journal.sqlite3") + "' \"" + query + "\"");
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  Context ctx = Background();
  test::TempDir tmp;
  const domain::ID host = tu::Id(11);
  mm::journal::Journal modJournal;
  std::unique_ptr<workshopEventJournal> events;
  std::unique_ptr<gamehost::Journal> commands;
  // Holds raw pointers to events and commands. Members are destroyed in reverse order, so
  // declaring it after them makes it go first.
  localWorkshopRuntime runtime;
  std::map<std::string, int> queries;
  std::map<std::string, Error> answers;
  std::vector<sentEvent> sent;
};

// Seeds four events for one operation, two remembered and two from its sealing, and one event for
// another, then checks the order of delivery, the closed command, the waiting preflight and a
// second pass with nothing to do.
TEST_F(WorkshopReplayTest, DeliversInOrderAndClosesASealedCommandOnce) {
  // The replay keeps the preflight worker running; the worker is held to
  // its first preflight, which it leaves pending.
  std::unique_ptr<workshopPreflightJournal> preflights = journalWorkshopPreflights(modJournal);
  runtime.preflights = preflights.get();
  std::promise<mm::journal::WorkshopContent> preflighted;
  std::atomic<bool> once{false};
  runtime.preflight = [&](const Context&, const mm::journal::WorkshopContent& c) -> Error {
    // A promise accepts one value only and throws on a second, so the exchange lets just the first
    // call set it, however often the worker retries.
    if (!once.exchange(true)) preflighted.set_value(c);
    return Error::New("not yet");
  };
  const mm::modwire::Binding first = accept(1), second = accept(2);
  // The numbers 6 and 7 are followed by 8 and 9 from seal, while the second operation starts at 1.
  remember(first, 6, "ACCEPTED");
  remember(first, 7, "ANONYMOUS_DOWNLOADING");
  const mm::journal::WorkshopContent content = seal(first, 'a');
  remember(second, 1, "ACCEPTED");
  ASSERT_FALSE(runtime.replay(ctx, transport()));

  std::vector<std::string> order;
  for (const sentEvent& e : sent) {
    order.push_back(e.stage + (e.command == first.CommandID.String() ? "@1" : "@2") + (e.retired ? "/retired" : ""));
  }
  // The second operation's event number 1 comes after the first one's 6 to 9: sequence numbers
  // order events within an operation, not across operations.
  EXPECT_EQ(order, (std::vector<std::string>{"ACCEPTED@1", "ANONYMOUS_DOWNLOADING@1", "SEALING@1", "SEALED@1",
                                             "ACCEPTED@2"}));
  // Four events of this command went out on a single query, so the answer is kept for the rest of
  // the command's events.
  EXPECT_EQ(queries[first.CommandID.String()], 1) << "one authority query per command and pass";
  // One digit per row: five events, each marked 1 as acknowledged.
  EXPECT_EQ(sqlite3("SELECT group_concat(acknowledged, '') FROM workshop_events"), "11111\n");

  // The sealed command is closed with the event's bytes as its result.
  auto record = gamehost::Record(*commands, ctx, first.CommandID.String());
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_TRUE(record->Result);
  EXPECT_EQ(record->Result->State, 1);
  EXPECT_FALSE(record->Result->Failure);
  // Index 3 is the SEALED delivery, the fourth in the order checked above.
  EXPECT_EQ(record->Result->WorkshopEvent, sent[3].encoded);
  EXPECT_EQ(record->Result->TerminalStateSHA256, crypto::Sha256Sum(encoding::ByteView(sent[3].encoded)));
  // ACCEPTED is no terminal stage, so the second command is acknowledged but stays open without a
  // result.
  EXPECT_FALSE(gamehost::Record(*commands, ctx, second.CommandID.String())->Result);
  // Its content now waits for the preflight, which was woken.
  EXPECT_EQ(*mm::journal::PendingWorkshopPreflights(modJournal, ctx,
                                                    host), std::vector<mm::journal::WorkshopContent>{content});
  // The worker may have set the value already; the promise's shared state keeps it until the
  // future is taken. The 60 seconds are real time and only bound a failing run.
  std::future<mm::journal::WorkshopContent> woken = preflighted.get_future();
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the worker never ran it";
  EXPECT_EQ(woken.get(), content);

  // Nothing is pending: the next pass sends nothing.
  ASSERT_FALSE(runtime.replay(ctx, transport()));
  EXPECT_EQ(sent.size(), 5u);
  // The worker uses preflights, preflighted and once, which are locals of this body, while the
  // runtime is a fixture member that outlives them. It has to be stopped before they go out of
  // scope.
  runtime.Stop();
}

// Three commands take three ways through one pass: one the authority does not find, one whose
// authorization is stale, and one that already has a result before its terminal event is replayed.
TEST_F(WorkshopReplayTest, ARetiredCommandIsSettledWithoutAPreflightAndAnExpiryIsReportedAsSuch) {
  const mm::modwire::Binding gone = accept(1), expired = accept(2), closed = accept(3);
  seal(gone, 'a');
  remember(expired, 1, "REVOKED", "AUTHORIZATION_EXPIRED");
  remember(closed, 1, "FAILED", "DOWNLOAD_DISK_FULL");
  answers[gone.CommandID.String()] = domain::CodeNotFound.AsError();
  // The code sits below a wrapping message, so the replay has to search the error chain; comparing
  // the outer error would miss it.
  answers[expired.CommandID.String()] = Errorf("stale: %w", domain::CodePlanStale.AsError());
  // A command already closed keeps its result.
  const gamehost::CommandResult earlier = workshopNotExecutedResult(
      gamehost::Record(*commands, ctx, closed.CommandID.String())->Command, gamehost::fixtures::T0() + std::chrono::seconds(1));
  // Completing the command first sets up the conflict: the FAILED event remembered above would
  // otherwise close it. The comparison near the end shows that the first result stands.
  ASSERT_FALSE(gamehost::Complete(*commands, ctx, closed.CommandID.String(), earlier));

  ASSERT_FALSE(runtime.replay(ctx, transport()));
  // Two events from the sealing of the first command, then one each for the expired and the closed
  // one.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].retired && sent[1].retired) << "the server no longer knows it";
  EXPECT_FALSE(sent[2].retired) << "an expired authorization is reported as such";
  EXPECT_FALSE(sent[3].retired);
  // The rows are sorted in a subquery so that group_concat meets them by operation and sequence.
  // The two events of the retired command carry 2, the other two carry 1.
  EXPECT_EQ(sqlite3("SELECT group_concat(acknowledged, '') FROM (SELECT acknowledged FROM workshop_events"
                    " ORDER BY operation_id, event_seq)"),
            "2211\n");
  // The tool separates columns with a bar: the content is acknowledged with 1, and its preflight
  // is marked 2 although none ran.
  EXPECT_EQ(sqlite3("SELECT acknowledged, preflight_done FROM workshop_contents"), "1|2\n");
  // No wake-up is left for the worker, because this pass made no preflight due.
  EXPECT_FALSE(runtime.preflightNotify().TryRecv());
  EXPECT_TRUE(mm::journal::PendingWorkshopPreflights(modJournal, ctx, host)->empty());

  auto revoked = gamehost::Record(*commands, ctx, expired.CommandID.String());
  ASSERT_TRUE(revoked->Result);
  EXPECT_EQ(revoked->Result->State, 4);
  EXPECT_EQ(revoked->Result->Failure->Category, 5);
  // The reason stored with the REVOKED event comes back unchanged as the failure's code.
  EXPECT_EQ(revoked->Result->Failure->Code, "AUTHORIZATION_EXPIRED");
  EXPECT_EQ(*gamehost::Record(*commands, ctx, closed.CommandID.String())->Result, earlier);
  // Retirement changes how the events are delivered, not how the command closes: it ends in the
  // same state as the sealed command of the first test.
  EXPECT_EQ(gamehost::Record(*commands, ctx, gone.CommandID.String())->Result->State, 1);
}

// Runs one command through three passes: a bad receipt, an authority that fails, and a clean
// delivery that closes it. Each failed pass has to leave enough pending for the next one.
TEST_F(WorkshopReplayTest, AReceiptThatDoesNotMatchOrAnAuthorityFailureLeavesTheEventPending) {
  const mm::modwire::Binding b = accept(1);
  remember(b, 1, "ACCEPTED");
  remember(b, 2, "FAILED", "DOWNLOAD_DISK_FULL");
  auto wrongDigest = [this](const Context&, const gamehost::WorkshopCheckpointEvent& e,
                            bool retired) -> Result<mm::modwire::ReceiptACK> {
    mm::modwire::ReceiptACK ack = QB_TRY(acknowledge(e, retired));
    // Still 64 hex digits, so the refusal comes from the mismatch and not from a malformed digest.
    // The ACCEPTED event before it gets a correct receipt.
    if (e.Stage == "FAILED") ack.Digest = domain::Digest(std::string(64, 'e'));
    return ack;
  };
  EXPECT_TRUE(domain::HasCode(runtime.replay(ctx, wrongDigest), domain::CodeOperationConflict));
  // The receipt is checked before the command is closed, so a wrong one leaves no result behind.
  EXPECT_FALSE(gamehost::Record(*commands, ctx, b.CommandID.String())->Result);
  // The first event keeps its acknowledgement when the second fails, so the next pass resumes at
  // the second.
  EXPECT_EQ(sqlite3("SELECT group_concat(acknowledged, '') FROM (SELECT acknowledged FROM workshop_events"
                    " ORDER BY event_seq)"),
            "10\n");

  // An authority that cannot answer ends the pass before anything is sent.
  answers[b.CommandID.String()] = domain::CodeNodeUnavailable.AsError();
  sent.clear();
  // Unlike the not-found and stale answers, which still let events go out, this code says nothing
  // about the command, so the pass stops and returns it.
  EXPECT_TRUE(domain::HasCode(runtime.replay(ctx, transport()), domain::CodeNodeUnavailable));
  EXPECT_TRUE(sent.empty());

  answers.clear();
  // With the authority answering again, the event left pending is sent, its receipt matches, and
  // the command closes with the stored reason.
  ASSERT_FALSE(runtime.replay(ctx, transport()));
  EXPECT_EQ(gamehost::Record(*commands, ctx, b.CommandID.String())->Result->Failure->Code, "DOWNLOAD_DISK_FULL");

  // Without its collaborators the replay refuses.
  localWorkshopRuntime bare;
  // Only the clock is set here, so the refusal is due to the other collaborators.
  bare.clock = &SystemClockInstance();
  EXPECT_TRUE(domain::HasCode(bare.replay(ctx, transport()), domain::CodeCapabilityUnavailable));
}

}  // namespace
}  // namespace qb::desktop::service
