// The distribution package's failures. Decoding and validation failures wrap
// ErrInvalid with a short detail ("%w: package URL is invalid"); signature,
// key and time failures are ErrUntrusted alone, so that a missing key, a
// malformed signature and a wrong one are not told apart. The refresh
// client adds its own values (refresh_client.h).
#pragma once

#include "base/error/error.h"

namespace qb::gamehost::distribution {

inline const Error ErrInvalid = Error::New("distribution signed object is invalid");
inline const Error ErrUntrusted = Error::New("distribution signed object is untrusted");

}  // namespace qb::gamehost::distribution
