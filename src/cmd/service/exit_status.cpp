#include "cmd/service/exit_status.h"

#include "base/json/settings_file.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/storage/data_root.h"
#include "desktop/storage/store.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/trust/errors.h"
#include "platform/protected_folder.h"

namespace qb::cmd::service {

int startRefusalExitStatus(std::string_view phase, const Error& err) {
  // The settings are read from the environment the unit gives; the same
  // environment gives the same refusal.
  if (phase == "resolve_data_root" || phase == "read_service_settings") return kExitConfigRefused;
  // Data root contents of another account the service will not take back
  // (a file with several names, a link or a device, a file it never makes
  // there or larger than it makes or than the room left): they stay refused
  // until the operator runs the command the refusal names.
  if (phase == "take_back_data_root" && (Is(err, platform::ErrForeignLinkedFile) ||
                                         Is(err, platform::ErrNotProtectable) || Is(err, platform::ErrNotTakenBack))) {
    return kExitDataRefused;
  }
  // A settings file the operator edited, or a link made in the log's place:
  // the same is refused again.
  if (Is(err, json::ErrSettingsFileRefused) || Is(err, ErrServiceLogLinked)) return kExitConfigRefused;
  for (const Error& stored : {gamehost::ErrJournalCorrupt, gamehost::trust::ErrRollback, gamehost::trust::ErrInvalid,
                              desktop::storage::ErrSchemaTooNew, desktop::storage::ErrMigrationChecksum,
                              desktop::storage::ErrEnvironmentRefused, desktop::storage::ErrDataRootForeign,
                              desktop::service::ErrStorageRootNotAsRecorded, platform::ErrNotOwnFolder,
                              desktop::service::ErrPutBackJournalUntrusted}) {
    if (Is(err, stored)) return kExitDataRefused;
  }
  return 1;
}

bool isServiceExitStatus(int status) {
  return status == 0 || status == 1 || status == kExitUsage || status == kExitDataRefused ||
         status == kExitConfigRefused;
}

}  // namespace qb::cmd::service
