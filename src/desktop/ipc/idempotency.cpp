/*
 * Decides, for each mutation key, whether a request runs the handler, waits or gets a kept
 * response. Begin looks the key up under the mutex and either inserts a pending entry, returns the
 * completed response, or waits on the entry's signal with the mutex released. An owner has to
 * finish with Complete or Abort: until then the entry keeps its place and waiters stay blocked
 * until their context ends.
 */
#include "desktop/ipc/idempotency.h"

#include <string>

#include "base/chan/chan.h"

namespace qb::desktop::ipc {

namespace {

// SID, NUL, operation in decimal, NUL, the raw identifier: no two distinct
// triples give the same key, since a SID holds no NUL.
std::string idempotencyKey(std::string_view sid, Operation op, ByteView id) {
  std::string key(sid);
  key.push_back('\0');
  key += std::to_string(op);
  key.push_back('\0');
  key.append(encoding::AsText(id));
  return key;
}

}  // namespace

std::shared_ptr<IdempotencyStore> NewIdempotencyStore(const Clock& clock) {
  return std::make_shared<IdempotencyStore>(clock);
}

// Pending entries stay whatever their age, as their owner may still be running. A completed one
// goes as soon as now equals expiresAt.
void IdempotencyStore::pruneExpiredLocked() {
  const Time now = clock_.Now();
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.complete && kv.second.expiresAt <= now;
  });
}

Result<IdempotencyStore::Begun> IdempotencyStore::Begin(const Context& ctx,
                                                        std::string_view callerSID, Operation op,
                                                        ByteView clientOperationID) {
  const std::string key = idempotencyKey(callerSID, op, clientOperationID);
  // Every wake-up looks again: after Complete the response is there, after Abort the key is free,
  // one waiter becomes owner and the rest wait on the new entry.
  while (true) {
    if (ctx.Err()) return Fail(Cause(ctx));
    sync::Signal ready;
    {
      sync::MutexLock lock(mutex_);
      pruneExpiredLocked();
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        // Pending entries count too, and a full store refuses a new key rather than dropping a
        // kept response.
        if (entries_.size() >= capacity_) return Fail(ErrIdempotencyCapacity);
        entries_.emplace(key, Entry{});
        return Begun{.Response = std::nullopt, .Owner = true};
      }
      if (it->second.complete) return Begun{.Response = it->second.response, .Owner = false};
      ready = it->second.ready;
    }
    bool ended = false;
    chan::Select(sync::SignalCase(ready), DoneCase(ctx, [&] { ended = true; }));
    if (ended) return Fail(Cause(ctx));
  }
}

void IdempotencyStore::Complete(std::string_view callerSID, Operation op,
                                ByteView clientOperationID, const Envelope& response) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(idempotencyKey(callerSID, op, clientOperationID));
  if (it == entries_.end() || it->second.complete) return;
  it->second.response = response;
  it->second.expiresAt = clock_.Now() + IdempotencyRetention;
  it->second.complete = true;
  it->second.ready.Close();
}

void IdempotencyStore::Abort(std::string_view callerSID, Operation op,
                             ByteView clientOperationID) {
  sync::MutexLock lock(mutex_);
  auto it = entries_.find(idempotencyKey(callerSID, op, clientOperationID));
  if (it == entries_.end() || it->second.complete) return;
  // Closed before the erase destroys the entry. Woken waiters need the mutex, so they cannot look
  // before the key is gone.
  it->second.ready.Close();
  entries_.erase(it);
}

}  // namespace qb::desktop::ipc
