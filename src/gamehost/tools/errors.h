// The failures of preparing a signed tool package (SteamCMD, a Java runtime)
// that the deployment's error codes tell apart. Plain sentinels, matched
// through any wrapping with Is.
#pragma once

#include "base/error/error.h"

namespace qb::gamehost::tools {

inline const Error ErrToolsUnavailable = Error::New("game host tools manager is unavailable");
inline const Error ErrToolDownloadIntercepted =
    Error::New("official tool archive download was intercepted on this host");
inline const Error ErrToolDownloadFailed = Error::New("official tool archive download failed");
inline const Error ErrToolArchiveInvalid = Error::New("tool package archive does not match its signed descriptor");
inline const Error ErrToolPlatformMismatch = Error::New("tool package platform does not match this node");

}  // namespace qb::gamehost::tools
