// Native application events over a real mod journal: what each recorded
// event carries, its digest held to python's own canonical JSON, the
// in-order delivery and the replay with its back-off.
#include <gtest/gtest.h>

#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/native_store.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/run_command.h"

namespace qb::modmanager::executor::native {
namespace {

using journal::testutil::TestDigest;
using journal::testutil::TestID;

// Takes events from recording to acknowledgement over a real journal, with an in-memory control in
// place of the server. The fake logs each publish as sequence and kind before it decides whether
// to fail, so failed deliveries show in the log as well. The log is not cleared between calls, and
// the tests read the delivery order of several rounds from it. Each fixture test starts with one
// application, whose events recordKind writes and stored reads back. The back-off is tested
// without the fixture, as it needs no journal.
class fakeControl final : public Control {
 public:
  Result<hostcontrol::NativeBeginResponse> Begin(const Context&, const hostcontrol::NativeBeginRequest&) override {
    return Fail(domain::CodeNodeUnavailable.AsError());
  }
  Result<hostcontrol::NativeEventAck> Publish(const Context&, const hostcontrol::NativeApplicationEvent& e) override {
    published.push_back(e.EventSeq.String() + ":" + e.Kind);
    if (failAt && published.size() == *failAt) return Fail(domain::CodeNodeUnavailable.AsError());
    // Echoes the event's own ID, sequence, digest and state, so the acknowledgement fits exactly
    // the event just published.
    return hostcontrol::NativeEventAck{e.ApplicationID, e.EventSeq, e.EventSHA256, *domain::NewDecimal(3), e.State};
  }
  std::vector<std::string> published;
  // Counts from 1, because it is compared after the push, and matches a single call: with 2 the
  // second publish fails and a third would succeed. Unset, no publish fails.
  std::optional<std::size_t> failAt;
};

class NativeEventsTest : public journal::testutil::NativeJournalTest {
 protected:
  void SetUp() override {
    NativeJournalTest::SetUp();
    b = startApplication({201});
  }
  // Gives the event a time at_ms after created, with no run generation and no packages. An Error
  // is true on failure, so the tests assert false for success.
  Error recordKind(const std::string& kind, std::optional<journal::NativeInventory> inventory = std::nullopt,
                   int at_ms = 0) {
    return RecordEvent(ctx, store, b, EventInput{kind, std::nullopt, std::move(inventory), {}},
                       created + std::chrono::milliseconds(at_ms));
  }
  // Dereferences the result unchecked, so seq must be that of an event already recorded. It reads
  // through j_, the journal that store wraps, and thus sees what RecordEvent wrote.
  journal::NativeOutbox stored(std::uint64_t seq) { return *journal::NativeEvent(j_, ctx, b, seq); }

  journal::NativeStore store{j_};
  modwire::NativeApplicationBinding b;
  fakeControl control;
};

TEST_F(NativeEventsTest, AnEventCarriesTheApplicationAsTheJournalHoldsIt) {
  ASSERT_FALSE(recordKind("START_INTENT"));
  ASSERT_FALSE(recordKind("RECOVERY_NEEDED", std::nullopt, 5));
  // A repeated kind is not merged with the one before: it takes sequence 3, the event examined
  // below.
  ASSERT_FALSE(recordKind("RECOVERY_NEEDED", std::nullopt, 6));
  const hostcontrol::NativeApplicationEvent first = stored(1).Event;
  EXPECT_EQ(first.State, "APPLYING");
  EXPECT_FALSE(first.Error);
  // START_INTENT was recorded with offset 0, so this is created itself.
  EXPECT_EQ(first.ObservedAt, "2025-12-06T05:46:40.123Z");
  const hostcontrol::NativeApplicationEvent third = stored(3).Event;
  EXPECT_EQ(third.Kind, "RECOVERY_NEEDED");
  EXPECT_EQ(third.State, "RECOVERY_REQUIRED");
  // The error follows from the state that RECOVERY_NEEDED sets; the first event, still in
  // APPLYING, has none.
  ASSERT_TRUE(third.Error);
  EXPECT_EQ(third.Error->Code, "MOD_WRITE_FAILED");
  EXPECT_EQ(third.Error->CorrelationID, b.StartCommandID);
  EXPECT_EQ(third.Error->Details.NativeReasonCode, domain::NativeReasonCode("NATIVE_APPLY_FAILED"));

  // The stored JSON: counts "0", packages an empty list, nulls explicit.
  const std::string body = *json::Marshal(third);
  // One search string spans three keys, so it holds their order in the stored JSON as well as
  // their values.
  EXPECT_NE(body.find(R"("file_count":"0","byte_count":"0","packages":[])"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("run_generation":null)"), std::string::npos) << body;

  // The digest is SHA-256 of the event without its own key, keys sorted
  // and no white space, as python writes it.
  const std::string file = (dir_.path() / "event.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // python opens it.
  std::ofstream(file) << body;
  // The digest key is removed first because a digest cannot cover itself. ensure_ascii=False
  // leaves non-ASCII text as UTF-8 instead of escapes, which would hash differently.
  auto [rc, out] = test::RunCommand(
      "python3 -c \"import json,hashlib,sys; d=json.load(open(sys.argv[1])); del d['event_sha256'];"
      " print(hashlib.sha256(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False)"
      ".encode()).hexdigest())\" '" + file + "'");
  ASSERT_EQ(rc, 0) << out;
  // print ends its output with a newline; the first 64 characters are the SHA-256 in hex.
  EXPECT_EQ(out.substr(0, 64), third.EventSHA256.String());
}

TEST_F(NativeEventsTest, AnInventoryGivesItsDigestAndCountsOnlyPresentFiles) {
  // Read once and given to BuildEvent directly. Nothing is stored in this test, so the sequence in
  // the journal does not move between the cases.
  const journal::NativeApplication app = *journal::GetNativeApplication(j_, ctx, b);
  // Has an expected digest but no observed one, which is what makes it absent to the counts.
  journal::NativeOutput absent{.Target = {"INSTALL", "game/Mods/NativeMods/UE4SS/Mods/P/a.dll"},
                               .Owners = {TestID(201)},
                               .Classification = "CODE",
                               .ExpectedSHA256 = TestDigest('e')};
  journal::NativeOutput present = absent;
  present.Target.Relative = "game/Mods/NativeMods/UE4SS/Mods/P/b.dll";
  present.ObservedSHA256 = TestDigest('e');
  present.SizeBytes = 7;
  present.Object = journal::NativeObject{"1", "2"};
  const journal::NativeInventory none{std::vector{absent}};
  auto e = BuildEvent(app, EventInput{"RESTORE_COMPLETED", std::nullopt, none, {}}, created);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->FileCount.String(), "0");
  EXPECT_EQ(e->ByteCount.String(), "0");
  // The digest is that of the whole inventory given, even when none of its files is present.
  EXPECT_EQ(e->InventorySHA256, *journal::NativeInventoryDigest(none));
  const journal::NativeInventory some{std::vector{absent, present}};
  e = BuildEvent(app, EventInput{"RESTORE_COMPLETED", std::nullopt, some, {}}, created);
  // Only the present file counts, giving one file of 7 bytes; the absent one adds to neither
  // number.
  EXPECT_EQ(e->FileCount.String(), "1");
  EXPECT_EQ(e->ByteCount.String(), "7");

  journal::NativeOutput huge = present;
  huge.SizeBytes = domain::kMaxDecimal;
  journal::NativeOutput more = present;
  more.Target.Relative = "game/Mods/NativeMods/UE4SS/Mods/P/c.dll";
  // The order shows the limit: huge fits exactly and leaves no room, then the 7 bytes of more
  // exceed the 0 left and the build fails.
  e = BuildEvent(app, EventInput{"RESTORE_COMPLETED", std::nullopt, journal::NativeInventory{std::vector{huge, more}}, {}},
                 created);
  EXPECT_TRUE(domain::HasCode(e.error(), domain::CodeFileConflict));
  // A copy with its sequence at the limit is refused before the kind is looked at.
  journal::NativeApplication exhausted = app;
  exhausted.EventSeq = domain::kMaxDecimal;
  EXPECT_TRUE(domain::HasCode(BuildEvent(exhausted, EventInput{"RECOVERY_NEEDED"}, created).error(),
                              domain::CodeOperationConflict));
}

TEST_F(NativeEventsTest, SynchronizeDeliversInOrderAndStopsAtTheFirstFailure) {
  ASSERT_FALSE(recordKind("START_INTENT"));
  ASSERT_FALSE(recordKind("RECOVERY_NEEDED"));
  ASSERT_FALSE(recordKind("RECOVERY_NEEDED"));
  control.failAt = 2;
  auto [pending, err] = Synchronize(ctx, store, control, b);
  EXPECT_TRUE(pending);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeNodeUnavailable));
  // Event 3 is missing: the failure at event 2 ends the call, so no later event overtakes an
  // undelivered one.
  EXPECT_EQ(control.published, (std::vector<std::string>{"1:START_INTENT", "2:RECOVERY_NEEDED"}));
  EXPECT_EQ(stored(1).AckSeq, 1u);
  // An AckSeq of 0 marks an event not yet acknowledged; an acknowledged one holds its own
  // sequence.
  EXPECT_EQ(stored(2).AckSeq, 0u);
  control.failAt.reset();
  // Event 1 is already acknowledged, so this call resumes at event 2. With event 3 acknowledged
  // too, the closing query finds nothing and pending turns false.
  std::tie(pending, err) = Synchronize(ctx, store, control, b);
  EXPECT_FALSE(err);
  EXPECT_FALSE(pending);
  EXPECT_EQ(stored(3).AckSeq, 3u);
}

TEST(NativeReplayBackoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  // Five doublings give 160 s; the sixth would give 320 s and is capped at 300 s. The case of 60
  // holds the cap for counts far beyond that.
  const std::vector<std::pair<std::uint64_t, int>> cases = {{0, 5},   {1, 10},  {2, 20},  {3, 40},
                                                             {4, 80}, {5, 160}, {6, 300}, {60, 300}};
  for (auto [attempts, seconds] : cases) {
    EXPECT_EQ(ReplayBackoff(attempts), std::chrono::seconds(seconds)) << attempts;
  }
}

TEST_F(NativeEventsTest, ReplaySchedulesBeforeItDelivers) {
  ASSERT_FALSE(recordKind("START_INTENT"));
  ASSERT_FALSE(recordKind("RECOVERY_NEEDED"));
  control.failAt = 1;
  const Time now = created + std::chrono::seconds(1);
  EXPECT_TRUE(domain::HasCode(ReplayEvents(ctx, store, control, now), domain::CodeNodeUnavailable));
  EXPECT_EQ(control.published, (std::vector<std::string>{"1:START_INTENT"})) << "only the oldest of the application";
  journal::NativeOutbox first = stored(1);
  // The attempt is counted by the scheduling, not by the outcome. The wait was computed from the 0
  // attempts read before it, hence 5 s.
  EXPECT_EQ(first.Attempts, 1u);
  EXPECT_EQ(first.NextAttemptAt, now + std::chrono::seconds(5));
  // Not due again before its back-off, and the later event waits with it.
  EXPECT_FALSE(ReplayEvents(ctx, store, control, now + std::chrono::seconds(4)));
  EXPECT_EQ(control.published.size(), 1u);
  control.failAt.reset();
  EXPECT_FALSE(ReplayEvents(ctx, store, control, now + std::chrono::seconds(5)));
  EXPECT_EQ(stored(1).AckSeq, 1u);
  // Event 1 now had one attempt, so its wait is 10 s from now + 5 s, which makes now + 15 s. The
  // acknowledgement leaves that time in place.
  EXPECT_EQ(stored(1).NextAttemptAt, now + std::chrono::seconds(15)) << "scheduled 10 s on after one attempt";
  // Run at the same moment as the round before: once event 1 is acknowledged, event 2 is the
  // oldest pending one and is due at once, despite the later retry time of event 1.
  EXPECT_FALSE(ReplayEvents(ctx, store, control, now + std::chrono::seconds(5)));
  EXPECT_EQ(stored(2).AckSeq, 2u);
  EXPECT_EQ(control.published, (std::vector<std::string>{"1:START_INTENT", "1:START_INTENT", "2:RECOVERY_NEEDED"}));
}

}  // namespace
}  // namespace qb::modmanager::executor::native
