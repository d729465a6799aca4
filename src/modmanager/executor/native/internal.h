// The checks of native outputs shared by the coordinator and its sessions;
// not for other packages.
#pragma once

#include "modmanager/executor/native/native.h"
#include "modmanager/journalrecords/native.h"

namespace qb::modmanager::executor::native {

// Every check is MOD_FILE_CONFLICT for a mismatch unless said otherwise.
// The frozen steps fit the snapshot: one step per non-directory target,
// its output, backup and security those of the target's before-fact.
Error checkSnapshot(const Snapshot& snapshot);
// The observation's descriptions match the application's target and its
// observed files are exactly the inventory's present outputs.
Error checkObservation(const journal::NativeApplication& app, const Observation& observation);
// The inventory after a restore shows every target as its snapshot recorded
// it; MOD_RECOVERY_REQUIRED where the journal lacks a completed restore.
Error checkRestoredInventory(const Context& ctx, journal::NativeJournal& journal,
                             const modwire::NativeApplicationBinding& binding, const journal::NativeInventory& inventory);
// The inventory of the application's last APPLY_VERIFIED event within its
// last 1000 events.
Result<journal::NativeInventory> appliedInventory(const Context& ctx, journal::NativeJournal& journal,
                                                  const journal::NativeApplication& app);
// Nothing applied has gone or changed while the game ran, beyond what it
// may write itself.
Error checkStoppedInventory(const journal::NativeInventory& applied, const journal::NativeInventory& stopped);

}  // namespace qb::modmanager::executor::native
