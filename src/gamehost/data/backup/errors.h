// The sentinel errors of the backup package. Callers recognise them through
// any wrapping with Is; the upper-case ones double as the stable failure
// codes written into failed records.
#pragma once

#include "base/error/error.h"

namespace qb::gamehost::backup {

// Work on an instance's data asked for without a data reference to hold.
inline const Error ErrDataReferenceUnavailable = Error::New("instance data references are unavailable");
inline const Error ErrInvalidRequest = Error::New("game host backup request is invalid");
inline const Error ErrRepositoryAuthorization = Error::New("game host backup repository authorization is invalid");
inline const Error ErrDiskMeasurementUnavailable = Error::New("DISK_MEASUREMENT_UNAVAILABLE");
inline const Error ErrDiskReserve = Error::New("BACKUP_DISK_RESERVE_INSUFFICIENT");
inline const Error ErrUnsafeSaveSet = Error::New("UNSAFE_SAVE_SET");
inline const Error ErrBackupIntegrity = Error::New("BACKUP_INTEGRITY_FAILED");
inline const Error ErrConsistencyRequiresStop = Error::New("CONSISTENCY_REQUIRES_STOP");
inline const Error ErrRestoreTargetMismatch = Error::New("RESTORE_TARGET_MISMATCH");
inline const Error ErrInventoryScanIncomplete = Error::New("game host backup inventory scan is incomplete");

}  // namespace qb::gamehost::backup
