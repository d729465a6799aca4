// The platform adapter's question how far the local users may reach into an
// instance's files, answered from the game host journal's storage record of
// the instance. The adapter is made before the journal is opened, so it holds
// this lookup from the start and the core opening binds it to the journal;
// unbound, every question is refused, so that no instance is granted on a
// guess.
//
//   auto permissions = std::make_shared<localInstancePermissionLookup>();
//   options.LocalPermissions = permissions->Lookup();     // to the adapter
//   options.LocalStorageOwners = permissions->OwnerLookup();
//   core options.LocalPermissions = permissions;          // bound when the journal opens
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/running/platform/adapter.h"

namespace qb::desktop::service {

// The mode a storage record gives: none is Default; managed mod files are
// ManagedMods only for a "palworld" record whose user files are not
// unrestricted, and any other record with managed mod files is
// ErrJournalCorrupt; otherwise unrestricted user files are Unrestricted.
Result<gamehost::hostplatform::LocalInstanceFileMode> localInstanceFileModeOf(
    const std::optional<gamehost::InstanceStorageRecord>& record);

class localInstancePermissionLookup : public std::enable_shared_from_this<localInstancePermissionLookup> {
 public:
  // The journal must stay open until Unbind.
  void Bind(gamehost::Journal& journal) { journal_.store(&journal); }
  void Unbind() { journal_.store(nullptr); }
  Result<gamehost::hostplatform::LocalInstanceFileMode> operator()(const Context& ctx, std::string_view instance) const;
  // The adapter's callback over this lookup; it keeps the lookup alive.
  gamehost::hostplatform::LocalInstancePermissionLookup Lookup();
  // The uid of the desktop user who prepared the instance's storage (its
  // record's owner), whose folders the instance's account may pass
  // through; none without a record. An owner that names no local account
  // is ErrJournalCorrupt.
  Result<std::optional<std::uint32_t>> StorageOwner(const Context& ctx, std::string_view instance) const;
  gamehost::hostplatform::LocalStorageOwnerLookup OwnerLookup();

 private:
  std::atomic<gamehost::Journal*> journal_{nullptr};
};

}  // namespace qb::desktop::service
