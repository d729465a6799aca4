// The failures of preparing a signed tool package (SteamCMD, a Java runtime)
// that the deployment's error codes tell apart. Plain sentinels, matched
// through any wrapping with Is.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qb::gamehost::tools {

inline const Error ErrToolsUnavailable = Error::New("game host tools manager is unavailable");
inline const Error ErrToolDownloadIntercepted =
    Error::New("official tool archive download was intercepted on this host");
inline const Error ErrToolDownloadFailed = Error::New("official tool archive download failed");
inline const Error ErrToolArchiveInvalid = Error::New("tool package archive does not match its signed descriptor");
inline const Error ErrToolPlatformMismatch = Error::New("tool package platform does not match this node");

// The payload of a failed tool archive request: its network diagnosis and
// HTTP status, read by the deployment's error log. The error matches
// ErrToolDownloadFailed, ErrToolDownloadIntercepted when it looks
// intercepted, and the transport error.
struct toolDownloadFailure {
  std::string phase;
  std::string kind;
  bool timeout = false;
  std::string targetScope;    // "loopback", "public" or "private"
  std::string addressFamily;  // "ipv4" or "ipv6"; empty when no address was reached
  int statusCode = 0;
  bool intercepted = false;
};

}  // namespace qb::gamehost::tools
