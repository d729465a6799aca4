// The native event outbox: due listings that offer each application's
// oldest unacknowledged event, failed attempts counted once, the
// acknowledgements in sequence order, and the listing of blocked heads.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/native_run_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

class NativeOutboxTest : public testutil::NativeRunTest {
 protected:
  // Application a (the fixture's) has START_INTENT at +0 ms and
  // ABORT_UNCHANGED at +10 ms; application c, begun after it on the same
  // head, START_INTENT at +5 ms and RECOVERY_NEEDED at +15 ms.
  void SetUp() override {
    testutil::NativeRunTest::SetUp();
    a = b;
    ASSERT_TRUE(record(sealed(event(a, "START_INTENT", 1)), std::nullopt, 0));
    ASSERT_TRUE(record(sealed(event(a, "ABORT_UNCHANGED", 2)), std::nullopt, 10));
    const NativeBegin second = beginOf(*journal::GetNativeHead(j_, ctx, inst), 301, 401);
    ASSERT_TRUE(*journal::BeginNative(j_, ctx, second, created));
    c = second.Binding;
    ASSERT_TRUE(record(sealed(event(c, "START_INTENT", 1)), std::nullopt, 5));
    ASSERT_TRUE(record(sealed(event(c, "RECOVERY_NEEDED", 2)), std::nullopt, 15));
  }
  Time at(int ms) const { return created + std::chrono::milliseconds(ms); }
  // (application, sequence) of each listed entry.
  static std::vector<std::pair<domain::ID, std::string>> keys(const std::vector<NativeOutbox>& listed) {
    std::vector<std::pair<domain::ID, std::string>> out;
    for (const NativeOutbox& e : listed) out.emplace_back(e.Event.ApplicationID, e.Event.EventSeq.String());
    return out;
  }
  hostcontrol::NativeEventAck ackOf(const modwire::NativeApplicationBinding& on, std::uint64_t seq) {
    const NativeOutbox entry = *journal::NativeEvent(j_, ctx, on, seq);
    return hostcontrol::NativeEventAck{on.ApplicationID, entry.Event.EventSeq, entry.Event.EventSHA256,
                                       *domain::NewDecimal(7), entry.Event.State};
  }
  // Starts an application on a further instance, which leaves its head
  // blocked.
  void blockInstance(int n) {
    const domain::ID other = TestID(n);
    const std::string doc = R"({"instance_id":")" + other.String() +
                            R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":"2025-12-06T05:46:40.123Z"})";
    ASSERT_FALSE(journal::InitializeNative(j_, ctx, NativeSeed{other, host, account, "NEW", created,
                                                     *signing::NativeSetDigest(doc), TestDigest('a')}));
    ASSERT_FALSE(journal::PrepareNative(j_, ctx, other, host, account, 1, testutil::TestSet(other, 1, {201}),
                                        TestDigest('a')));
    const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, other);
    modwire::NativeApplicationBinding on{account,          host,          other, TestID(n + 1000), TestID(n + 2000),
                                      *domain::NewDecimal(1), head.SetSHA256, head.PolicySHA256,
                                      *domain::NewDecimal(1), *domain::NewDecimal(1)};
    ASSERT_TRUE(*journal::BeginNative(j_, ctx, NativeBegin{on, head.Revision}, created));
  }
  modwire::NativeApplicationBinding a, c;
};

TEST_F(NativeOutboxTest, EachApplicationOffersItsOldestEventOnceItIsDue) {
  EXPECT_TRUE(IsInvalid(journal::PendingNativeEvents(j_, ctx, at(100), 0).error()));
  EXPECT_TRUE(IsInvalid(journal::PendingNativeEvents(j_, ctx, at(100), 1001).error()));
  EXPECT_TRUE(IsInvalid(journal::PendingNativeEvents(j_, ctx, Time{}, 10).error()));
  using Keys = std::vector<std::pair<domain::ID, std::string>>;
  EXPECT_EQ(keys(*journal::PendingNativeEvents(j_, ctx, at(100),
                                               1000)), (Keys{{a.ApplicationID, "1"}, {c.ApplicationID, "1"}}));
  EXPECT_EQ(keys(*journal::PendingNativeEvents(j_, ctx, at(4), 1000)), (Keys{{a.ApplicationID, "1"}}));
  EXPECT_TRUE(journal::PendingNativeEvents(j_, ctx, created - std::chrono::milliseconds(1), 10)->empty());
  EXPECT_EQ(keys(*journal::PendingNativeApplicationEvents(j_, ctx, c,
                                                          10)), (Keys{{c.ApplicationID, "1"}, {c.ApplicationID, "2"}}));
  EXPECT_EQ(keys(*journal::PendingNativeApplicationEvents(j_, ctx, c, 1)), (Keys{{c.ApplicationID, "1"}}));
  EXPECT_TRUE(IsInvalid(journal::PendingNativeApplicationEvents(j_, ctx, c, 0).error()));

  // A failed delivery of a's first event puts it off: a offers nothing
  // while it waits, though its second event would be due.
  const NativeOutbox first = *journal::NativeEvent(j_, ctx, a, 1);
  EXPECT_TRUE(IsConflict(journal::ScheduleNativeRetry(j_, ctx, a, 1, first.Event.EventSHA256, 0,
                                                      at(-1)))) << "moved back";
  EXPECT_TRUE(IsConflict(journal::ScheduleNativeRetry(j_, ctx, a, 1, TestDigest('0'), 0, at(1000)))) << "another event";
  ASSERT_FALSE(journal::ScheduleNativeRetry(j_, ctx, a, 1, first.Event.EventSHA256, 0, at(1000)));
  EXPECT_TRUE(IsConflict(journal::ScheduleNativeRetry(j_, ctx, a, 1, first.Event.EventSHA256, 0,
                                                      at(1000)))) << "counted";
  EXPECT_TRUE(IsInvalid(journal::ScheduleNativeRetry(j_, ctx, a, 0, first.Event.EventSHA256, 1, at(1000))));
  EXPECT_EQ(sqlite3("SELECT attempt_count, next_attempt_at FROM native_event_outbox WHERE application_id = '" +
                    a.ApplicationID.String() + "' AND event_seq = 1"),
            "1|" + std::to_string((1765000000123 + 1000) * 1000));
  EXPECT_EQ(keys(*journal::PendingNativeEvents(j_, ctx, at(100), 10)), (Keys{{c.ApplicationID, "1"}}));
  const NativeOutbox retried = *journal::NativeEvent(j_, ctx, a, 1);
  EXPECT_EQ(retried.Attempts, 1u);
  EXPECT_EQ(retried.NextAttemptAt, at(1000));
  EXPECT_EQ(keys(*journal::PendingNativeEvents(j_, ctx, at(1000),
                                               10)), (Keys{{c.ApplicationID, "1"}, {a.ApplicationID, "1"}}));
}

TEST_F(NativeOutboxTest, AcknowledgementsFollowTheSequence) {
  EXPECT_TRUE(IsConflict(journal::AcknowledgeNativeEvent(j_, ctx, a, ackOf(a, 2)))) << "event 1 is unacknowledged";
  hostcontrol::NativeEventAck wrong = ackOf(a, 1);
  wrong.State = "APPLIED";
  EXPECT_TRUE(IsConflict(journal::AcknowledgeNativeEvent(j_, ctx, a, wrong)));
  wrong = ackOf(a, 1);
  wrong.ApplicationID = c.ApplicationID;
  EXPECT_TRUE(IsConflict(journal::AcknowledgeNativeEvent(j_, ctx, a, wrong)));
  wrong = ackOf(a, 1);
  wrong.Revision = *domain::NewDecimal(0);
  EXPECT_TRUE(IsInvalid(journal::AcknowledgeNativeEvent(j_, ctx, a, wrong)));

  const hostcontrol::NativeEventAck one = ackOf(a, 1);
  ASSERT_FALSE(journal::AcknowledgeNativeEvent(j_, ctx, a, one));
  ASSERT_FALSE(journal::AcknowledgeNativeEvent(j_, ctx, a, one));
  hostcontrol::NativeEventAck other = one;
  other.Revision = *domain::NewDecimal(8);
  EXPECT_TRUE(IsConflict(journal::AcknowledgeNativeEvent(j_, ctx, a, other))) << "another acknowledgement";
  EXPECT_EQ(sqlite3("SELECT ack_seq, CAST(ack_body AS TEXT) FROM native_event_outbox WHERE application_id = '" +
                    a.ApplicationID.String() + "' AND event_seq = 1"),
            R"(1|{"application_id":")" + a.ApplicationID.String() + R"(","accepted_event_seq":"1","event_sha256":")" +
                one.EventSHA256.String() + R"(","revision":"7","state":"APPLYING"})");
  EXPECT_EQ(journal::NativeEvent(j_, ctx, a, 1)->AckSeq, 1u);
  EXPECT_TRUE(IsConflict(
      journal::ScheduleNativeRetry(j_, ctx, a, 1, one.EventSHA256, 0,
                                   at(1000)))) << "an acknowledged event is not retried";
  ASSERT_FALSE(journal::AcknowledgeNativeEvent(j_, ctx, a, ackOf(a, 2)));
  EXPECT_TRUE(journal::PendingNativeApplicationEvents(j_, ctx, a, 10)->empty());

  // The head cannot be prepared again while c's events wait.
  const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_TRUE(IsConflict(journal::PrepareNative(j_, ctx, inst, host, account, head.Revision,
                                                testutil::TestSet(inst, 2, {201}),
                                                TestDigest('a'))));
}

TEST_F(NativeOutboxTest, BlockedHeadsArePagedByInstance) {
  blockInstance(101);
  blockInstance(102);
  EXPECT_TRUE(IsInvalid(journal::BlockedNativeApplications(j_, ctx, domain::ID("x"), 10).error()));
  EXPECT_TRUE(IsInvalid(journal::BlockedNativeApplications(j_, ctx, domain::ID(), 0).error()));
  auto page = journal::BlockedNativeApplications(j_, ctx, domain::ID(), 2);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Begin.Binding.ApplicationID, c.ApplicationID);
  EXPECT_EQ((*page)[1].Begin.Binding.InstanceID, TestID(101));
  page = journal::BlockedNativeApplications(j_, ctx, TestID(101), 2);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Begin.Binding.ApplicationID, TestID(2102));
}

TEST_F(NativeOutboxTest, AnEntryThatNoLongerVerifiesIsRefused) {
  ASSERT_FALSE(testutil::RawExec(j_, "UPDATE native_event_outbox SET digest = '" + std::string(64, '0') +
                                        "' WHERE event_seq = 2 AND application_id = '" + c.ApplicationID.String() +
                                        "'"));
  EXPECT_TRUE(IsConflict(journal::NativeEvent(j_, ctx, c, 2).error()));
  EXPECT_TRUE(IsConflict(journal::PendingNativeApplicationEvents(j_, ctx, c, 10).error()));
  EXPECT_TRUE(IsConflict(record(sealed(event(c, "RECOVERY_NEEDED", 2))).error()));
  EXPECT_TRUE(Is(journal::NativeEvent(j_, ctx, c, 3).error(), sqlite::ErrNoRows));
}

}  // namespace
}  // namespace qb::modmanager::journal
