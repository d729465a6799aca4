#include "cmd/service/exit_status.h"

#include "base/json/settings_file.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/storage/data_root.h"
#include "desktop/storage/store.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/trust/errors.h"
#include "platform/protected_folder.h"

namespace qb::cmd::service {

std::span<const ExitStatusCauses> ExitStatusTable() {
  static const std::vector<ExitStatusCauses> table = {
      {0, "stopped cleanly, or an option answered", {}},
      {1,
       "failed, where a later start may succeed",
       {"a full disk", "a data root another service holds", "a component that failed while running"}},
      {kExitUsage, "an argument refused", {}, true},
      {kExitDataRefused,
       "stored state refused",
       {"a corrupt game host journal", "a database or journal written by a newer build or with a changed migration",
        "game host trust state whose last change lies after the clock (the clock is behind) or that does not match "
        "the build's configuration",
        "a data root bound to another service environment or of another account",
        "contents of the data root of another account that the service does not take back (a file with several "
        "names, a link, device, socket or FIFO, a file it never makes there or larger than it makes or than the room "
        "left, more entries or copies than it keeps there or than the inodes left, a folder deeper than any it keeps, "
        "a file of its own another process writes or with a second name), named with the command that removes them, "
        "or a take-back stopped midway",
        "a folder of the service's own, or a folder above the data root or the socket folder, that another account "
        "may change, named with the command that closes it (or a symbolic link above them)",
        "a put-back game host journal that names folders outside the data root",
        "a game host storage root outside the data root that is not the folder it recorded"},
       true},
      {kExitConfigRefused,
       "a setting refused",
       {"a variable of the service's environment", "a settings file it reads, such as the mod runtime settings",
        "a log folder or log file of the data root that is a symbolic link",
        "a data root that QUILLBROOK_PROGRAMDATA places away from /var/lib that is missing or an empty folder (its "
        "disk likely not mounted)"},
       true},
  };
  return table;
}

std::string ExitStatusLine(const ExitStatusCauses& entry) {
  std::string line = std::to_string(entry.status) + " " + std::string(entry.meaning);
  for (std::size_t i = 0; i < entry.causes.size(); ++i) line += (i == 0 ? ": " : "; ") + std::string(entry.causes[i]);
  return line;
}

int startRefusalExitStatus(std::string_view phase, const Error& err) {
  // The settings are read from the environment the unit gives; the same
  // environment gives the same refusal.
  if (phase == "resolve_data_root" || phase == "read_service_settings") return kExitConfigRefused;
  // Data root contents of another account the service will not take back
  // (a file with several names, a link or a device, a file it never makes
  // there or larger than it makes or than the room left): they stay refused
  // until the operator runs the command the refusal names. A take-back that
  // stopped midway is judged again from what it left by the next start,
  // once the operator mended what stopped it.
  if (phase == "take_back_data_root" && (Is(err, platform::ErrForeignLinkedFile) ||
                                         Is(err, platform::ErrNotProtectable) || Is(err, platform::ErrNotTakenBack) ||
                                         Is(err, platform::ErrTakeBackStopped))) {
    return kExitDataRefused;
  }
  // A settings file the operator edited, or a link made in the log's place:
  // the same is refused again.
  if (Is(err, json::ErrSettingsFileRefused) || Is(err, ErrServiceLogLinked)) return kExitConfigRefused;
  // A data root elsewhere that is missing or empty: QUILLBROOK_PROGRAMDATA
  // names a place no data root was made in (a disk not mounted), which a
  // restart finds the same.
  if (Is(err, desktop::storage::ErrDataRootNotMade)) return kExitConfigRefused;
  for (const Error& stored : {gamehost::ErrJournalCorrupt, gamehost::trust::ErrRollback, gamehost::trust::ErrInvalid,
                              desktop::storage::ErrSchemaTooNew, desktop::storage::ErrMigrationChecksum,
                              desktop::storage::ErrEnvironmentRefused, desktop::storage::ErrDataRootForeign,
                              desktop::service::ErrStorageRootNotAsRecorded, platform::ErrNotOwnFolder,
                              platform::ErrUntrustedParent, desktop::service::ErrPutBackJournalUntrusted}) {
    if (Is(err, stored)) return kExitDataRefused;
  }
  return 1;
}

bool isServiceExitStatus(int status) {
  return status == 0 || status == 1 || status == kExitUsage || status == kExitDataRefused ||
         status == kExitConfigRefused;
}

}  // namespace qb::cmd::service
