// The failures of SteamCMD work that the deployment's error codes tell
// apart: each a plain sentinel, raised by the SteamCMD provider, its runs and
// its workspaces, and matched through any wrapping with Is.
#pragma once

#include "base/error/error.h"

namespace qb::gamehost::steamcmd {

inline const Error ErrSteamToolMeasurementFailed = Error::New("steam tool measurement could not be recorded");
inline const Error ErrSteamStagingReleaseFailed = Error::New("steam staging access could not be released");
inline const Error ErrSteamRunFailed = Error::New("steamcmd tool execution failed");
inline const Error ErrSteamTargetDrifted = Error::New("downloaded steam content drifted from the frozen release");
inline const Error ErrSteamVerifyFailed = Error::New("steam install state cannot be verified");
inline const Error ErrSteamEntrypointMissing = Error::New("required entrypoint is missing from the steam install");
inline const Error ErrSteamStagingInvalid = Error::New("steam acquire requires an empty exclusive staging");
inline const Error ErrSteamPayloadInvalid = Error::New("release facts are not a consistent steam execution");

}  // namespace qb::gamehost::steamcmd
