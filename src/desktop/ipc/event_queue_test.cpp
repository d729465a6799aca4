/*
 * Checks numbering, dropping, backpressure, the progress limit and closing by pushing made-up
 * events and comparing what comes out. Most tests fill a queue from one thread and then drain it,
 * which closes it for good, so pushes must come first. The last test adds a second thread to cover
 * a wait ended by Close.
 */
#include "desktop/ipc/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>


namespace qb::desktop::ipc {
namespace {

// The number 777 must not come out again, since Push overwrites it; tag fills both the correlation
// ID and the payload, so an event can be recognised later.
QueuedEvent ev(EventType type, std::string resource = "r", std::uint8_t tag = 0) {
  return QueuedEvent{.Type = type,
                     .ResourceID = std::move(resource),
                     .CorrelationID = Bytes(16, tag),
                     .Sequence = 777,
                     .Payload = Bytes{tag}};
}

std::vector<QueuedEvent> drain(EventQueue& q) {
  // Closing first makes Pop return an error once the queue is empty, which ends the loop; on an
  // open queue it would wait forever.
  q.Close();
  std::vector<QueuedEvent> out;
  while (auto e = q.Pop()) out.push_back(*e);
  return out;
}

TEST(EventQueue, NumbersInOrderWhateverPublishersSay) {
  EventQueue q(8);
  ASSERT_FALSE(q.Push(ev(EventJobTerminal)));
  ASSERT_FALSE(q.Push(ev(EventJobTerminal)));
  EXPECT_EQ(q.Push(QueuedEvent{.Type = 1, .CorrelationID = Bytes(15, 0)}), ErrMalformedEnvelope);
  ASSERT_FALSE(q.Push(ev(EventJobTerminal)));
  auto got = drain(q);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Sequence, 1u);
  EXPECT_EQ(got[1].Sequence, 2u);
  EXPECT_EQ(got[2].Sequence, 3u);  // a malformed push changes nothing
}

TEST(EventQueue, FullQueueDropsTheOldestDroppable) {
  EventQueue q(serviceEventQueueCapacity);
  for (int i = 0; i < 256; ++i) {
    // Two droppable events, at 9 and 20, show that position decides and not type: type 4 goes
    // before type 1 because it is older.
    EventType t = i == 9 ? EventPeerPathChanged : (i == 20 ? EventServiceStateChanged : EventJobTerminal);
    ASSERT_FALSE(q.Push(ev(t, "r" + std::to_string(i))));
  }
  ASSERT_FALSE(q.Push(ev(EventJobTerminal, "new")));
  auto got = drain(q);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got[8].ResourceID, "r8");
  EXPECT_EQ(got[9].ResourceID, "r10");  // the tenth went
  EXPECT_EQ(got[19].ResourceID, "r20");  // a later droppable one stays
  EXPECT_EQ(got.back().ResourceID, "new");
  EXPECT_EQ(got.back().Sequence, 257u);
}

TEST(EventQueue, BackpressureWhenNothingMayBeDropped) {
  EventQueue q(4);
  for (EventType t : {EventJobTerminal, EventGameHostProgress, EventGameHostStateChanged,
                      EventGameHostResyncRequired}) {
    ASSERT_FALSE(q.Push(ev(t)));
  }
  // A droppable newcomer gains nothing: room is made only from events already queued, here of
  // types 8, 12, 13 and 14.
  EXPECT_EQ(q.Push(ev(EventServiceStateChanged)), ErrEventBackpressure);
  EXPECT_EQ(q.Push(ev(EventJobTerminal)), ErrEventBackpressure);
  auto got = drain(q);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back().Sequence, 4u);  // refused pushes used up 5 and 6
  EventQueue next(1);
  ASSERT_FALSE(next.Push(ev(EventJobTerminal)));
  EXPECT_EQ(next.Push(ev(EventJobTerminal)), ErrEventBackpressure);
  next.Close();
  ASSERT_TRUE(next.Pop());
  EXPECT_EQ(next.Push(ev(EventJobTerminal)), ErrEventQueueClosed);
}

TEST(EventQueue, GameHostProgressIsCappedWithAResync) {
  EventQueue q(256);
  ASSERT_FALSE(q.Push(ev(EventJobTerminal, "job")));
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(q.Push(ev(EventGameHostProgress, "host")));
    // Placed among the progress events, so the purge must pick by type and keep this one.
    if (i == 10) {
      ASSERT_FALSE(q.Push(ev(EventServiceStateChanged, "state")));
    }
  }
  ASSERT_FALSE(q.Push(ev(EventGameHostProgress, "host-65", 0x65)));
  auto got = drain(q);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ResourceID, "job");
  EXPECT_EQ(got[1].ResourceID, "state");
  EXPECT_EQ(got[2].Type, EventGameHostResyncRequired);
  EXPECT_EQ(got[2].ResourceID, "host-65");
  EXPECT_EQ(got[2].CorrelationID, Bytes(16, 0x65));
  // One job, 64 progress events and one state change took 1 to 66.
  EXPECT_EQ(got[2].Sequence, 67u);
  EXPECT_EQ(got[2].Payload,
            MarshalStateChangeEvent({EventGameHostResyncRequired, "host-65", "RESYNC_REQUIRED"}));
  // field 1 varint 14, field 2 "host-65", field 3 "RESYNC_REQUIRED"
  Bytes want = {0x08, 14, 0x12, 7};
  for (char c : std::string("host-65")) want.push_back(static_cast<std::uint8_t>(c));
  // Field 3 with wire type 2 gives 3 * 8 + 2 = 0x1a; the text after it has 15 bytes.
  want.push_back(0x1a);
  want.push_back(15);
  for (char c : std::string("RESYNC_REQUIRED")) want.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(got[2].Payload, want);
}

TEST(EventQueue, CloseWakesAWaitingPopAndKeepsWhatIsQueued) {
  EventQueue q(4);
  Result<QueuedEvent> waited = Fail(Error::New("unset"));
  std::thread waiter([&] { waited = q.Pop(); });
  // Close may run before or after the thread starts waiting; Pop gives the same error either way,
  // as its condition also tests closed_.
  q.Close();
  waiter.join();
  EXPECT_EQ(waited.error(), ErrEventQueueClosed);

  EventQueue r(4);
  Bytes buffer = {1, 2, 3};
  QueuedEvent e = ev(EventJobTerminal);
  e.Payload = buffer;
  ASSERT_FALSE(r.Push(e));
  e.Payload[0] = 9;  // the queue holds its own copy
  ASSERT_FALSE(r.Push(ev(EventJobTerminal, "second")));
  r.Close();
  auto first = r.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Payload, buffer);
  EXPECT_EQ(r.Pop()->ResourceID, "second");
  EXPECT_EQ(r.Pop().error(), ErrEventQueueClosed);
}

}  // namespace
}  // namespace qb::desktop::ipc
