/*
 * Keeps a slot per kind and identifier that one holder at a time can have. An identifier in use
 * has a map entry with a reference count, which includes waiters, and a channel whose single value
 * marks the slot as taken. lockSlot waits until it can send or its context ends; tryLockSlot never
 * waits. Both return a heldSlot, whose Release empties the channel and drops the reference, and
 * the last reference removes the entry. opMu_ guards maps and counts and is not held during the
 * wait.
 */
#include "modmanager/node/gates.h"

namespace qb::modmanager::node {

// The source is left with a null gates_, so its own Release does nothing and the slot is freed
// once.
heldSlot::heldSlot(heldSlot&& other) noexcept
    : gates_(std::exchange(other.gates_, nullptr)),
      kind_(other.kind_),
      id_(std::move(other.id_)),
      entry_(std::move(other.entry_)) {}

heldSlot& heldSlot::operator=(heldSlot&& other) noexcept {
  if (this != &other) {
    // Frees the slot held so far, which the assignments below would otherwise lose.
    Release();
    gates_ = std::exchange(other.gates_, nullptr);
    kind_ = other.kind_;
    id_ = std::move(other.id_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void heldSlot::Release() {
  operationGates* gates = std::exchange(gates_, nullptr);
  if (gates == nullptr) return;
  gates->unlock(kind_, id_, entry_);
  entry_.reset();
}

Result<heldSlot> operationGates::lockSlot(const Context& ctx, gateKind kind, const domain::ID& id) {
  if (Error err = ctx.Err()) return Fail(err);
  std::shared_ptr<operationLockEntry> entry;
  {
    sync::MutexLock lock(opMu_);
    std::shared_ptr<operationLockEntry>& slot = mapOf(kind)[id];
    if (!slot) slot = std::make_shared<operationLockEntry>();
    // Counted before the wait, so the holder's release lowers 2 to 1 and leaves the entry for the
    // waiter.
    ++slot->refs;
    entry = slot;
  }
  // The channel is never closed, so a send that happens always takes the
  // slot. When the context ends at the same moment either may win.
  bool taken = false;
  chan::Select(chan::SendCase(entry->gate, std::monostate{}, [&](bool sent) { taken = sent; }), DoneCase(ctx));
  if (!taken) {
    sync::MutexLock lock(opMu_);
    releaseLockEntryLocked(kind, id, entry);
    return Fail(ctx.Err());
  }
  return heldSlot(this, kind, id, std::move(entry));
}

std::optional<heldSlot> operationGates::tryLockSlot(gateKind kind, const domain::ID& id) {
  sync::MutexLock lock(opMu_);
  lockMap& map = mapOf(kind);
  // Presence alone means busy, even if the entry has only waiters at this moment.
  if (map.contains(id)) return std::nullopt;
  auto entry = std::make_shared<operationLockEntry>();
  entry->refs = 1;
  (void)entry->gate.Send(std::monostate{});  // an empty slot of capacity one: never blocks
  map.emplace(id, entry);
  return heldSlot(this, kind, id, std::move(entry));
}

bool operationGates::isExecutionBusy(const domain::ID& id) {
  sync::MutexLock lock(opMu_);
  return operations_.contains(id);
}

std::int64_t operationGates::refs(gateKind kind, const domain::ID& id) {
  sync::MutexLock lock(opMu_);
  const lockMap& map = mapOf(kind);
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second->refs;
}

void operationGates::unlock(gateKind kind, const domain::ID& id, const std::shared_ptr<operationLockEntry>& entry) {
  sync::MutexLock lock(opMu_);
  // Takes the held value out: the slot is free, and one waiter's send can
  // complete into it.
  (void)entry->gate.Recv();
  releaseLockEntryLocked(kind, id, entry);
}

void operationGates::releaseLockEntryLocked(gateKind kind, const domain::ID& id,
                                            const std::shared_ptr<operationLockEntry>& entry) {
  lockMap& map = mapOf(kind);
  // Compares the value before the decrement: at 1 this was the last user.
  if (entry->refs-- == 1) {
    auto it = map.find(id);
    if (it != map.end() && it->second == entry) map.erase(it);
  }
}

}  // namespace qb::modmanager::node
