// The two one-slot gates per operation identifier of the node dispatcher:
// the execution gate, which every command but a cancel and every full
// receipt replay waits for, and the replay gate, which keeps receipt
// replays of one operation from overlapping. An entry lives only while some
// caller holds or waits for its slot, so the maps hold only identifiers in
// use. One mutex guards both maps and every entry's count; it is held only
// for that bookkeeping, never while waiting for a slot or calling out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::node {

enum class gateKind { execution, replay };

class operationGates;

// One slot and the number of callers that hold or wait for it. A value in
// the channel of capacity one means the slot is held.
struct operationLockEntry {
  chan::Channel<std::monostate> gate{1};
  std::int64_t refs = 0;
};

// A held slot. Releasing frees it once, however often it is asked; a held
// slot that goes out of scope is released, so every way out of the holder
// (failures and exceptions included) frees it. It must not outlive the
// gates it came from.
class heldSlot {
 public:
  heldSlot() = default;
  heldSlot(heldSlot&& other) noexcept;
  heldSlot& operator=(heldSlot&& other) noexcept;
  heldSlot(const heldSlot&) = delete;
  heldSlot& operator=(const heldSlot&) = delete;
  ~heldSlot() { Release(); }

  void Release();

 private:
  friend class operationGates;
  heldSlot(operationGates* gates, gateKind kind, domain::ID id, std::shared_ptr<operationLockEntry> entry)
      : gates_(gates), kind_(kind), id_(std::move(id)), entry_(std::move(entry)) {}

  operationGates* gates_ = nullptr;  // null once released
  gateKind kind_ = gateKind::execution;
  domain::ID id_;
  std::shared_ptr<operationLockEntry> entry_;
};

class operationGates {
 public:
  // Waits until the slot of id is free and takes it; the context's error,
  // holding nothing, when the context ends first.
  Result<heldSlot> lockSlot(const Context& ctx, gateKind kind, const domain::ID& id);
  // Takes the slot only when nobody holds or waits for it.
  std::optional<heldSlot> tryLockSlot(gateKind kind, const domain::ID& id);
  // Whether some caller holds or waits for the execution slot of id.
  bool isExecutionBusy(const domain::ID& id);
  // The callers holding or waiting for the slot of id; 0 when it has no
  // entry.
  std::int64_t refs(gateKind kind, const domain::ID& id);

 private:
  friend class heldSlot;
  using lockMap = std::map<domain::ID, std::shared_ptr<operationLockEntry>>;

  lockMap& mapOf(gateKind kind) REQUIRES(opMu_) { return kind == gateKind::execution ? operations_ : replays_; }
  // The body of a slot's release: frees the slot, then drops the holder's
  // reference.
  void unlock(gateKind kind, const domain::ID& id, const std::shared_ptr<operationLockEntry>& entry) EXCLUDES(opMu_);
  // Drops one reference; the last one removes the entry when the map still
  // holds this very entry.
  void releaseLockEntryLocked(gateKind kind, const domain::ID& id, const std::shared_ptr<operationLockEntry>& entry)
      REQUIRES(opMu_);

  sync::Mutex opMu_;
  lockMap operations_ GUARDED_BY(opMu_);
  lockMap replays_ GUARDED_BY(opMu_);
};

}  // namespace qb::modmanager::node
