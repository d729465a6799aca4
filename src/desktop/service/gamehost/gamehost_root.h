// The game host root: the protected folder under the service's data root that
// holds every file of the local game host, and the directory identity that
// recognises a storage root again after it was named by another path text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "desktop/storage/data_root.h"

namespace qb::desktop::service {

// The game host root's folder name in the service's data root.
inline constexpr std::string_view kGameHostRootFolder = "gamehost";
// The root identifier of every storage root state and layout of the local host.
inline constexpr std::string_view kLocalGameHostRootID = "local-default";
// The console capture root, under the game host root.
inline constexpr std::string_view kInstanceConsoleFolder = "instance-console";

// A storage root the data root records outside itself (where a migration
// moved it) that is not there as recorded: missing, another folder in its
// place, or held by another service (the data root is a copy). The start
// stays refused until the operator puts it back or stops the other service.
inline const Error ErrStorageRootNotAsRecorded =
    Error::New("the game host storage root is not the folder this data root recorded");

// The game host root's folders as the service lays them out, for the
// take-back of a put-back data root (desktop::storage::TakeBackDataRoot):
// each by its path below the data root, with what the service makes in it;
// staged is the pattern of the names an atomic write stages a file under.
// The root holds no file of the service's and no folder of another account
// but those of the storage, whose instance trees hold the game accounts'
// files and are judged where the game host opens them; a backup, a staged
// job or a retained data set of another account is taken back whole, and a
// tool package that held anything of another account is emptied.
std::vector<storage::DataRootFolder> GameHostTakeBackLayout(const std::string& staged);

// What a put-back copy's game host journal is trusted for. Its records of
// what lies in the data root are checked where the game host uses them
// (each folder by the one judgement, each file by its owner); those that
// name folders outside it (a storage root moved out, an instance's own
// folder, the passages given above them), which the purge and an
// instance's deletion act on by the entries recorded, are not. A start
// that finds the journal another account's, or open to others, leaves this
// mark in the data root before it takes the journal back, and takes it
// away once the journal, the service's copy by then, names no folder
// outside the data root; while it stands nothing acts on those records.
inline constexpr std::string_view kPutBackJournalMark = "gamehost-journal.put-back";
// A put-back game host journal that names folders outside the data root.
inline const Error ErrPutBackJournalUntrusted =
    Error::New("the put-back game host journal names folders outside the data root");

// Before the take-back: the mark, made and flushed in the data root held,
// when the game host's state folder, its journal or the journal's
// write-ahead log belongs to another account or lets others write.
Error MarkPutBackGameHostJournal(const fs::Dir& data_root);
// After the take-back: with the mark, the journal is read in place; naming
// no folder outside the data root, the mark goes; otherwise
// ErrPutBackJournalUntrusted, naming the folders and the way out.
Error TrustPutBackGameHostJournal(const Context& ctx, const Clock& clock, const fs::Dir& data_root);
// Whether the mark stands in the data root held.
Result<bool> PutBackGameHostJournalMarked(const fs::Dir& data_root);

// Creates the game host root (and its missing parents) and protects it so that
// only the system and the service's own account have access: an owner-only
// folder of the service user with no extended ACL entries. Applied again on
// every call, so a loosened root is repaired. The root must be a canonical
// absolute path; nothing is created otherwise.
Error PrepareGameHostRoot(const std::string& root);

// The directory identity of `root`: "%08x-%08x%08x" of its device and the
// high and low 32 bits of its inode, in lower-case hexadecimal (a device
// number wider than 32 bits keeps all its digits). The directory
// itself is opened without following a link; a link, a missing path or a
// non-directory is the file system's error, returned unchanged.
Result<std::string> localGameHostRootIdentity(const std::string& root);

}  // namespace qb::desktop::service
