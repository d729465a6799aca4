// The sentinel errors of the game host, shared by the command model, the
// journal, the node state, the configuration and the control codecs. They are
// matched by identity (Is) and usually wrapped as the sentinel's text, a
// colon, a blank and the detail.
//
// They live in the lowest game host library so that every layer above names
// the same sentinel; no other folder defines a second copy.
#pragma once

#include "base/error/error.h"

namespace qb::gamehost {

inline const Error ErrInvalidCommand = Error::New("game host command is invalid");
inline const Error ErrJournalCorrupt = Error::New("game host journal is corrupt");
inline const Error ErrInvalidControlFrame = Error::New("game host control frame is invalid");
inline const Error ErrStaleRevision = Error::New("game host revision is stale");
inline const Error ErrSequenceConflict = Error::New("game host command sequence conflicts with journal");
inline const Error ErrCredentialEpoch = Error::New("game host credential epoch is stale");
inline const Error ErrUnsafeStorageRoot = Error::New("game host storage root is unsafe");
inline const Error ErrPathEscape = Error::New("game host managed path escapes storage root");
inline const Error ErrConfigRenderFailed = Error::New("game host config render failed");
inline const Error ErrConfigProjectionFailed = Error::New("game host config projection failed");

inline const Error ErrCommandTerminal = Error::New("game host command is already terminal");
inline const Error ErrCommandExpired = Error::New("game host command expired before receipt");
inline const Error ErrCheckpointRegression = Error::New("game host checkpoint would regress");
inline const Error ErrSnapshotHostMismatch = Error::New("game host snapshots belong to different hosts");
inline const Error ErrPermissionEpoch = Error::New("game host permission epoch is stale");
inline const Error ErrInvalidSnapshot = Error::New("game host snapshot is invalid");
inline const Error ErrDeletionBusy = Error::New("game host deletion data is busy");
// Every failure of adapter loading and distribution source resolution.
inline const Error ErrAdapterUnavailable = Error::New("game host adapter is unavailable");
inline const Error ErrRepositoryBusy = Error::New("backup repository is in use");

}  // namespace qb::gamehost
