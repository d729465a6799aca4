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
//   options.LocalPassages = permissions->PassageRecord();
//   core options.LocalPermissions = permissions;          // bound when the journal opens
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/fill_once.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/running/platform/adapter.h"

namespace qb::desktop::service {

// The mode a storage record gives: none is Default; managed mod files are
// ManagedMods only for a record of a game whose instance mod files the
// service manages (managesInstanceModFiles) and whose user files are not
// unrestricted, and any other record with managed mod files is
// ErrJournalCorrupt; otherwise unrestricted user files are Unrestricted.
Result<gamehost::hostplatform::LocalInstanceFileMode> localInstanceFileModeOf(
    const std::optional<gamehost::InstanceStorageRecord>& record);

class localInstancePermissionLookup : public std::enable_shared_from_this<localInstancePermissionLookup> {
 public:
  // The journal must stay open until Unbind; logger names the passages a
  // deletion had to leave alone. Refused while another journal is bound.
  Error Bind(gamehost::Journal& journal, const log::Logger& logger = log::Logger()) {
    return bound_.Fill({.journal = &journal, .logger = logger});
  }
  // Refuses again, when journal is still the one bound; the next opening's
  // journal may then bind.
  void Unbind(const gamehost::Journal& journal) {
    bound_.Release([&](const boundJournal& b) { return b.journal == &journal; },
                   [](const boundJournal&) { return boundJournal{}; });
  }
  Result<gamehost::hostplatform::LocalInstanceFileMode> operator()(const Context& ctx, std::string_view instance) const;
  // The adapter's callback over this lookup; it keeps the lookup alive.
  gamehost::hostplatform::LocalInstancePermissionLookup Lookup();
  // The uid of the desktop user who prepared the instance's storage (its
  // record's owner), whose folders the instance's account may pass
  // through; none without a record. An owner that names no local account
  // is ErrJournalCorrupt.
  Result<std::optional<std::uint32_t>> StorageOwner(const Context& ctx, std::string_view instance) const;
  gamehost::hostplatform::LocalStorageOwnerLookup OwnerLookup();

  // The passages of the instance's account kept in its storage record
  // (GrantedFolders): each write a compare-and-set on the record's sequence,
  // tried again when another writer advanced it meanwhile. Without a
  // record nothing is kept and none is recorded.
  Error RecordPassages(const Context& ctx, std::string_view instance,
                       const std::vector<platform::GrantedPassage>& passages) const;
  Result<std::vector<platform::GrantedPassage>> RecordedPassages(const Context& ctx, std::string_view instance) const;
  // Empties the record's list once its passages were taken back; each one
  // left (its folder gone or another folder) is logged with its path and
  // identity.
  Error ForgetPassages(const Context& ctx, std::string_view instance,
                       const std::vector<platform::GrantedPassage>& left) const;
  // The adapter's callbacks over these; they keep the lookup alive.
  gamehost::hostplatform::LocalPassageRecord PassageRecord();

 private:
  // Reads the record and writes what change made of it, until a write wins
  // or change answers that nothing is to be written.
  Error updateRecord(const Context& ctx, std::string_view instance,
                     const std::function<bool(gamehost::InstanceStorageRecord&)>& change) const;

  struct boundJournal {
    gamehost::Journal* journal = nullptr;
    log::Logger logger;
  };
  gamehost::Journal* journal() const { return bound_.Read().second.journal; }

  sync::FillOnce<boundJournal> bound_{Error::New("the local instance permission lookup is bound to another journal"),
                                      sync::FillOnce<boundJournal>::Again::AfterRelease};
};

}  // namespace qb::desktop::service
