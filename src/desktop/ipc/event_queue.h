// The bounded queue of events between the service's publishers and one
// session's event writer: numbered in order on push, with one noisy kind
// (game host progress) limited, the oldest droppable event making room when
// the queue is full, and backpressure when nothing may be dropped.
//
//   EventQueue queue(256);
//   if (Error err = queue.Push(event)) ...   // any thread
//   auto next = queue.Pop();                  // the writer; waits while empty
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

using EventType = std::uint32_t;
// Types 1 to 7 may be dropped when the queue is full.
inline constexpr EventType EventServiceStateChanged = 1;
inline constexpr EventType EventActiveProfileChanged = 2;
inline constexpr EventType EventRoomSwitchProgress = 3;
inline constexpr EventType EventPeerPathChanged = 4;
inline constexpr EventType EventRelaySelectionChanged = 5;
inline constexpr EventType EventDiagnosticProgress = 6;
inline constexpr EventType EventUpgradeProgress = 7;
inline constexpr EventType EventJobTerminal = 8;
inline constexpr EventType EventTakeoverRequired = 9;
inline constexpr EventType EventFatalError = 10;
inline constexpr EventType EventTakeoverCompleted = 11;
// At most 64 queued; one more replaces them all by a resync request (14).
inline constexpr EventType EventGameHostProgress = 12;
inline constexpr EventType EventGameHostStateChanged = 13;
inline constexpr EventType EventGameHostResyncRequired = 14;

inline constexpr std::size_t serviceEventQueueCapacity = 256;
inline constexpr std::size_t maximumQueuedGameHostProgress = 64;

struct QueuedEvent {
  EventType Type = 0;      // steers dropping and limiting; not sent
  std::string ResourceID;  // not sent except inside the payload
  Bytes CorrelationID;     // exactly 16 bytes
  std::uint64_t Sequence = 0;  // set by the queue on push
  Bytes Payload;           // the encoded event message (payload field 40)

  friend bool operator==(const QueuedEvent&, const QueuedEvent&) = default;
};

// The payload of the state-change events.
struct StateChangeEvent {
  std::uint32_t Type = 0;
  std::string ResourceID;
  std::string State;
};
Bytes MarshalStateChangeEvent(const StateChangeEvent& event);

class EventQueue {
 public:
  // The session refuses a capacity below 1 before making the queue.
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues a copy of event with the next sequence number. ErrEventQueueClosed
  // once closed; ErrMalformedEnvelope for a correlation ID that is not 16
  // bytes (nothing changes); ErrEventBackpressure when full of events that
  // may not be dropped (the number is used up all the same).
  Error Push(QueuedEvent event);

  // The oldest event, waiting while the queue is empty and open;
  // ErrEventQueueClosed once closed and empty.
  Result<QueuedEvent> Pop();

  // No more pushes; wakes every waiter. Events already queued can still be
  // popped. Idempotent.
  void Close();

 private:
  sync::Mutex mutex_;
  sync::CondVar changed_;
  const std::size_t capacity_;
  std::deque<QueuedEvent> events_ GUARDED_BY(mutex_);
  std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 1;
  bool closed_ = false;
};

}  // namespace qb::desktop::ipc
