// The service's data root (the QuillBrook folder of the machine data folder,
// /var/lib unless QUILLBROOK_PROGRAMDATA names another) and its
// binding to one service API origin, so that data made against one
// environment is never reused against another.
//
//   std::string db = QB_TRY(storage::DefaultServicePath());   // <root>/data/service.db
//   std::string root = storage::DataRootOf(db);
//   QB_CHECK(storage::BindAPIOrigin(root, "https://api.example.net"));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "platform/file_lock.h"
#include "platform/protected_folder.h"

namespace qb::desktop::storage {

// The owner kind of a store: who may reach its folders and files. The service
// kind is the service's own account (and the system): on this platform,
// owner-only folders (0700) and files (0600) of the user the service runs as.
enum class Kind {
  Service,
};
inline constexpr Kind ServiceKind = Kind::Service;

// The production service API origin, a setting of the build: legacy data
// without a binding counts as data of this origin.
std::string_view ProductionServiceAPIOrigin();

// The machine data folder joined with QuillBrook, data and service.db, as an
// absolute path. Fails with "resolve machine data folder: %w".
Result<std::string> DefaultServicePath();

// The data root of a database path: the parent of its parent.
std::string DataRootOf(const std::string& database_path);

// "https://" and the lower-cased host (with its port when given), for an
// origin that is a bare HTTPS origin (no user, query, fragment, or path but
// "/"); else fails with "API origin binding requires an HTTPS origin".
Result<std::string> NormalizeAPIOrigin(std::string_view origin);

// Matched (Is) by each refusal of BindAPIOrigin that the data root's own
// content makes, which the next start would meet again: data of another
// environment, old data not yet bound, a binding file that is none. The
// refusals keep their own texts.
inline const Error ErrEnvironmentRefused = Error::New("data root is bound to no environment this build may use");

// Binds root to origin through root/api-origin.json on the first start, or
// checks the binding on later ones. The texts of its failures are shown to
// operators as they stand.
Error BindAPIOrigin(const std::string& root, std::string_view origin);

// The package's own data root (QUILLBROOK_PROGRAMDATA unset): the one place
// a start makes a data root where none is. Anywhere else a data root is made
// only by a first step that asks for one (InitDataRoot, which the command
// "quillbrook-service --init-data-root" runs) or brought there by a move or
// a restore: a folder QUILLBROOK_PROGRAMDATA names that is missing or empty
// there is a disk not mounted far more often than a wish for a new node.
inline constexpr std::string_view kPackageDataRoot = "/var/lib/QuillBrook";

// Matched (Is) by a start's refusal of a data root elsewhere that is
// missing or an empty folder: the same environment meets it again until the
// disk is mounted or the data root is made.
inline const Error ErrDataRootNotMade = Error::New("no data root where QUILLBROOK_PROGRAMDATA places it");

// Who prepares the data root: a start, which makes it only at
// kPackageDataRoot, or the first step that makes one anywhere.
enum class DataRootMaking { Start, Init };

// Makes the data root when missing (0700) where making allows it, and
// checks that the service can keep its state there: a real folder (not a
// link or a file), on a writable file system, that the service's user may
// write and, unless it is root, owns. Each refusal names the folder and the
// reason.
Error PrepareDataRoot(const std::string& root, DataRootMaking making = DataRootMaking::Start);

// The first step of a data root: makes root (PrepareDataRoot for Init) and
// binds it to origin (BindAPIOrigin), under the data root's lock, so that a
// start finds it made. A root that already holds entries is left as it is:
// false then, true when this call made the data root.
Result<bool> InitDataRoot(const std::string& root, std::string_view origin);

// The lock that keeps a second service process off a data root: the data
// root folder itself, locked for as long as the returned lock lives, so that
// no file deleted in it (a "stale lock" clean-up) undoes it. A lock held
// elsewhere is refused at once with ErrDataRootInUse, naming the holder's
// pid, before anything is written. The holder also locks the file
// "service.lock" as builds before it did (which keeps them off) and writes
// its pid there for the operator.
// The data root folder belongs to another account: the service does not
// take over the folder everything else is reached through, and the refusal
// names the command that gives it back.
inline const Error ErrDataRootForeign = Error::New("data root belongs to another account");
inline const Error ErrDataRootInUse = Error::New("another QuillBrook service is already running on this data root");
struct DataRootLock {
  platform::FileLock folder;
  platform::FileLock file;
  // Releases both; the lock file stays.
  Error Close();
};
Result<DataRootLock> LockDataRoot(const std::string& root);

inline constexpr const char* kAPIOriginFileName = "api-origin.json";
// No environment binding the service writes is larger.
inline constexpr std::uint64_t kMaxBindingBytes = 4096;

// Takes off the passages (named users' entries of the access list, with the
// mask) that runs of older versions left for good on the data root held as
// root and on the folders below it that a diagnostic part or a Workshop
// hand-off let a desktop user through: temp, temp/diagnostics, gamehost,
// gamehost/state and gamehost/state/modmanager. Run once at start, before
// anything hands out a passage again. Each folder is opened beneath the
// held root without following a link; one missing, or a link or a
// non-folder in its place, is skipped (the part of the start that opens
// that folder makes or refuses it).
Error CloseLeftPassages(const fs::Dir& root);

// One folder of the service's own layout of the data root, for the
// take-back: its path below the root ("" for the root itself), whether what
// lies below its folders is taken back too, and what the service makes
// there (the names and bound of platform::TakeBack).
struct DataRootFolder {
  std::string path;
  bool recursive = false;
  platform::TakeBackRule rule;
};

// What a start takes back of the data root's contents that another account
// owns, or that admit other accounts (a data root put back by tar or rsync
// as another user), by the one rule of platform::TakeBack, for each folder
// of the layout in turn, the root first, all of them judged together
// before the first change (platform::TakeBackRun). A folder missing, or a
// link in its place, is left to the part of the start that opens it. What
// was taken back is in the result, a record for each folder taken back
// whole or holding what was taken; a refusal names the entry and the
// command that mends it.
Result<std::vector<platform::TakenBack>> TakeBackDataRoot(const fs::Dir& root, const std::vector<DataRootFolder>& layout);

}  // namespace qb::desktop::storage
