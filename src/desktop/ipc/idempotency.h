// The replay store of mutations: one mutation key (caller SID, operation,
// client operation ID) runs the handler at most once while its response is
// kept. The first request owns the key; concurrent ones wait for the owner;
// later ones get the stored response. Responses are kept 24 hours after they
// are completed. One store serves every session of the endpoint; nothing is
// persisted.
//
//   auto begun = QB_TRY(store.Begin(ctx, sid, op, client_operation_id));
//   if (begun.Response) return replay(*begun.Response);
//   ... run the handler, then store.Complete(...) or store.Abort(...)
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/ipc/envelope.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t defaultIdempotencyCapacity = 16384;
inline constexpr Duration IdempotencyRetention = std::chrono::hours(24);

class IdempotencyStore {
 public:
  // clock must outlive the store.
  explicit IdempotencyStore(const Clock& clock, std::size_t capacity = defaultIdempotencyCapacity)
      : clock_(clock), capacity_(capacity) {}
  IdempotencyStore(const IdempotencyStore&) = delete;
  IdempotencyStore& operator=(const IdempotencyStore&) = delete;

  // Exactly one of: the stored response (a copy) of a completed key; owner
  // true when this call now owns the key; an error (ErrIdempotencyCapacity,
  // or the cause of ctx when it ended first).
  struct Begun {
    std::optional<Envelope> Response;
    bool Owner = false;
  };
  Result<Begun> Begin(const Context& ctx, std::string_view callerSID, Operation op,
                      ByteView clientOperationID);

  // Stores a copy of response for an owned, pending key and wakes its
  // waiters; a missing or completed key is left as it is.
  void Complete(std::string_view callerSID, Operation op, ByteView clientOperationID,
                const Envelope& response);

  // Releases a pending key without storing anything; a completed key is left
  // as it is, so an Abort after Complete changes nothing.
  void Abort(std::string_view callerSID, Operation op, ByteView clientOperationID);

 private:
  struct Entry {
    Envelope response;
    Time expiresAt;
    sync::Signal ready;
    bool complete = false;
  };
  void pruneExpiredLocked() REQUIRES(mutex_);

  const Clock& clock_;
  const std::size_t capacity_;
  sync::Mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
};

// A store with the default capacity on clock, which must outlive it.
std::shared_ptr<IdempotencyStore> NewIdempotencyStore(const Clock& clock);

}  // namespace qb::desktop::ipc
