// The desktop backup repository selection (which repository holds the game
// servers' backups, for which user, account and host) and the data
// references that backup work holds while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

struct DesktopRepositorySelection {
  std::string RepositoryID;
  std::string OwnerSID;
  std::string OwnerAccountID;
  std::string HostID;
  std::string State;  // "AUTHORIZED" or "NOT_CONFIGURED"
  std::uint64_t Revision = 0;
  std::string OperationID;
  Digest RequestSHA256{};
  friend bool operator==(const DesktopRepositorySelection&, const DesktopRepositorySelection&) = default;
};

// The stored authorization of a backup repository's folder.
struct RepositoryAuthorizationRecord {
  std::string RepositoryID;
  std::uint64_t Revision = 0;
  std::string CanonicalRoot;
  std::string OwnerIdentityDigest;
  std::string VolumeIdentity;
  std::string DirectoryIdentity;
  std::string ACLDigest;
  std::string Payload;  // the authorization document, 1 to 1 MiB
  Time UpdatedAt{};
};

// "game host command is invalid: repository authorization record is invalid"
// unless the record is well formed.
Error validateRepositoryAuthorizationRecord(const RepositoryAuthorizationRecord& r);

// Stores the authorization in the caller's transaction under its revision
// rules (lower or conflicting revision: ErrStaleRevision; identical: no write).
Error saveRepositoryAuthorization(RuntimeStatement& db, const RepositoryAuthorizationRecord& r);

// The selection; ErrRecordNotFound (unwrapped) when none was made.
Result<DesktopRepositorySelection> readDesktopRepository(RuntimeStatement& db);
Result<DesktopRepositorySelection> DesktopRepository(Journal& journal, const Context& ctx);

// Moves the selection to its next revision (expected + 1); authorization is
// given exactly for "AUTHORIZED". Refused while anything could still use the
// repository (ErrRepositoryBusy), an instance's mutation lease included: the
// journal's lease table stays locked for the whole change, so no lease is
// taken meanwhile. Repeating the last change succeeds.
Error ChangeDesktopRepository(Journal& journal, const Context& ctx, std::uint64_t expected_revision,
                              const RepositoryAuthorizationRecord* authorization,
                              const DesktopRepositorySelection& selection);

// Whether the instance's folder was deleted for good, by its directory
// deletion evidence; evidence that is malformed is ErrJournalCorrupt.
Result<bool> HasDeletedInstanceDirectory(Journal& journal, const Context& ctx, std::string_view instance_id);

using DataReferenceWork = std::function<Error(const Context&)>;
// The instance data reference of the deletion subsystem: takes the
// reference, runs the work, releases it.
using InstanceDataReference = std::function<Error(const Context&, std::string_view instance_id,
                                                  std::string_view reference_id, const DataReferenceWork& work)>;

// Runs backup work under a data reference: the instance's own while its
// folder exists, else a BACKUP row of resource_data_references that is
// removed afterwards, also when the work fails or the caller gives up.
Error WithBackupDataReference(Journal& journal, const Context& ctx, std::string_view instance_id,
                              std::string_view backup_id, std::string_view reference_id, const DataReferenceWork& work,
                              const InstanceDataReference& instance_reference);

}  // namespace qb::gamehost
