// The journal's storage record of an instance on custom storage: the chosen
// parent folder, the instance root under it, the binding, the last signed
// proof and the record's state. Every write is a compare-and-set on the
// record's sequence, so two writers that read the same row cannot both win.
//
//   auto stored = QB_TRY(InstanceStorage(journal, ctx, instance_id));
//   record.Sequence = stored->Sequence + 1;
//   QB_CHECK(StoreInstanceStorage(journal, ctx, stored->Sequence, record));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "gamehost/nodestate/journal/journal.h"
#include "platform/tree_access.h"

namespace qb::platform {

// A passage as the storage record keeps it.
QB_JSON_FIELDS(GrantedPassage, field("Path", &GrantedPassage::Path), field("Device", &GrantedPassage::Device),
               field("Inode", &GrantedPassage::Inode), field("UID", &GrantedPassage::UID),
               field("MaskWidened", &GrantedPassage::MaskWidened), field("Before", &GrantedPassage::Before, omitempty));

}  // namespace qb::platform

namespace qb::gamehost {

inline constexpr std::string_view InstanceStoragePrepared = "PREPARED";
inline constexpr std::string_view InstanceStorageSubmitting = "SUBMITTING";
inline constexpr std::string_view InstanceStorageBound = "BOUND";

struct InstanceStorageRecord {
  // Read from the row's column, never from the JSON.
  bool InstanceRemoved = false;
  instancestorage::Binding Binding;
  std::string GameID;
  json::RawJSON CreateBody;  // empty: none
  std::string CreateOperation;
  json::Bytes LastProof;
  std::string HostID;
  std::string OwnerID;
  std::string OwnerSID;
  std::string Parent;
  std::string ParentIdentity;
  std::string Path;
  std::string RootIdentity;
  bool UserFilesUnrestricted = false;
  std::string StagingPath;
  std::string State;
  std::uint64_t Sequence = 0;
  Time ExpiresAt{};
  // The passages the service wrote for the instance's account on folders
  // above its root, each recorded before it was written: what the
  // instance's deletion takes back, from exactly these folders, wherever
  // the root lies by then. Left out of the JSON when empty, so a record
  // written before it existed reads as having none.
  std::vector<platform::GrantedPassage> GrantedFolders;

  friend bool operator==(const InstanceStorageRecord&, const InstanceStorageRecord&) = default;
};
QB_JSON_FIELDS(InstanceStorageRecord, field("instance_removed", &InstanceStorageRecord::InstanceRemoved, omitempty),
               field("Binding", &InstanceStorageRecord::Binding), field("GameID", &InstanceStorageRecord::GameID),
               field("CreateBody", &InstanceStorageRecord::CreateBody, omitempty),
               field("CreateOperation", &InstanceStorageRecord::CreateOperation),
               field("LastProof", &InstanceStorageRecord::LastProof, nullempty),
               field("HostID", &InstanceStorageRecord::HostID), field("OwnerID", &InstanceStorageRecord::OwnerID),
               field("OwnerSID", &InstanceStorageRecord::OwnerSID), field("Parent", &InstanceStorageRecord::Parent),
               field("ParentIdentity", &InstanceStorageRecord::ParentIdentity),
               field("Path", &InstanceStorageRecord::Path),
               field("RootIdentity", &InstanceStorageRecord::RootIdentity),
               field("UserFilesUnrestricted", &InstanceStorageRecord::UserFilesUnrestricted),
               field("StagingPath", &InstanceStorageRecord::StagingPath),
               field("State", &InstanceStorageRecord::State), field("Sequence", &InstanceStorageRecord::Sequence),
               field("ExpiresAt", &InstanceStorageRecord::ExpiresAt),
               field("GrantedFolders", &InstanceStorageRecord::GrantedFolders, omitempty));

// The instance root a record must name: parent joined with the instance ID.
std::string instanceStoragePath(std::string_view parent, std::string_view instance_id);

// The record of the instance; nullopt without a row. ErrJournalCorrupt when
// the JSON does not decode, names another instance, holds an invalid
// reference or a relative path.
Result<std::optional<InstanceStorageRecord>> InstanceStorage(Journal& journal, const Context& ctx,
                                                             std::string_view instance_id);

// Every record of the host, in no fixed order; ErrJournalCorrupt only for
// JSON that does not decode.
Result<std::vector<InstanceStorageRecord>> InstanceStorageRecords(Journal& journal, const Context& ctx,
                                                                  std::string_view host_id);
// Every record of every host the journal knows, in no fixed order (a purge
// takes back what any of them wrote); ErrJournalCorrupt as above.
Result<std::vector<InstanceStorageRecord>> EveryInstanceStorageRecord(Journal& journal, const Context& ctx);
// The ID of every instance the journal names: those with a storage record,
// and those of the default storage root, which have none, known by their
// runtime rows, their active configuration and the commands aimed at them
// (a command is journaled before it runs, so an instance started once is
// among them). Targets of other commands come too; the caller keeps what
// it can use as an instance ID. In no fixed order, each once.
Result<std::vector<std::string>> EveryInstanceIDNamed(Journal& journal, const Context& ctx);

// Inserts the record, or replaces the row only when it has the record's
// host, the expected sequence, and is PREPARED or holds the same candidate.
// ErrInvalidCommand (nothing written) for an invalid reference, a sequence
// other than expected + 1 or a path that is not parent joined with the
// instance ID; INSTANCE_STORAGE_SELECTION_STALE when no row changed.
Error StoreInstanceStorage(Journal& journal, const Context& ctx, std::uint64_t expected,
                           const InstanceStorageRecord& record);

// Deletes the instance's row of the host while it is PREPARED; deleting
// nothing is no error.
Error ReleaseInstanceStorage(Journal& journal, const Context& ctx, std::string_view host_id,
                             std::string_view instance_id);

}  // namespace qb::gamehost
