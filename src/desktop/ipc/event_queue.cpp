/*
 * Passes events from publishers to a reader in push order, through one deque guarded by one mutex.
 * Push numbers an event, limits game host progress and then makes room; Pop sleeps on the
 * condition variable until Push or Close signals it. A refused push leaves the queued events as
 * they were.
 */
#include "desktop/ipc/event_queue.h"

#include <algorithm>
#include <utility>

namespace qb::desktop::ipc {

namespace {

bool coalescible(EventType t) { return t >= 1 && t <= 7; }

}  // namespace

Bytes MarshalStateChangeEvent(const StateChangeEvent& event) {
  Bytes out;
  appendVarint(out, 1, event.Type);
  appendBytes(out, 2, event.ResourceID);
  appendBytes(out, 3, event.State);
  return out;
}

Error EventQueue::Push(QueuedEvent event) {
  sync::MutexLock lock(mutex_);
  if (closed_) return ErrEventQueueClosed;
  // Tested before the number is taken, so a malformed event leaves no gap in the sequence.
  if (event.CorrelationID.size() != 16) return ErrMalformedEnvelope;
  event.Sequence = nextSequence_++;

  if (event.Type == EventGameHostProgress) {
    const auto queued = std::count_if(events_.begin(), events_.end(), [](const QueuedEvent& e) {
      return e.Type == EventGameHostProgress;
    });
    if (static_cast<std::size_t>(queued) >= maximumQueuedGameHostProgress) {
      // The client cannot follow progress this fast: drop the backlog and
      // tell it to read the whole state again.
      std::erase_if(events_, [](const QueuedEvent& e) { return e.Type == EventGameHostProgress; });
      // The new event itself becomes the request, keeping its correlation ID, resource and number;
      // type 14 is outside the droppable range, so a full queue cannot lose it.
      event.Type = EventGameHostResyncRequired;
      event.Payload = MarshalStateChangeEvent(
          {EventGameHostResyncRequired, event.ResourceID, "RESYNC_REQUIRED"});
    }
  }

  if (events_.size() >= capacity_) {
    auto oldest = std::find_if(events_.begin(), events_.end(),
                               [](const QueuedEvent& e) { return coalescible(e.Type); });
    if (oldest == events_.end()) return ErrEventBackpressure;
    events_.erase(oldest);
  }
  events_.push_back(std::move(event));
  changed_.NotifyOne();
  return {};
}

Result<QueuedEvent> EventQueue::Pop() {
  sync::UniqueLock lock(mutex_);
  changed_.Wait(lock, [&]() REQUIRES(mutex_) { return !events_.empty() || closed_; });
  if (events_.empty()) return Fail(ErrEventQueueClosed);
  QueuedEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void EventQueue::Close() {
  sync::MutexLock lock(mutex_);
  closed_ = true;
  changed_.NotifyAll();
}

}  // namespace qb::desktop::ipc
