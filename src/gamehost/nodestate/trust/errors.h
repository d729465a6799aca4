// The trust package's failures. Every refusal wraps one of these with a
// short reason after a colon, so callers test the value (also inside joined
// errors) and log the whole text.
#pragma once

#include "base/error/error.h"

namespace qb::gamehost::trust {

// Malformed input, a bad argument, a damaged stored state.
inline const Error ErrInvalid = Error::New("game host trust input invalid");
// A signature, key, certificate, purpose or endpoint that does not verify.
inline const Error ErrUntrusted = Error::New("game host trust authorization failed");
// An older revision, another digest at the same revision, a break in root
// continuity, a rebinding, a state bound to another configuration, a clock
// behind the last change.
inline const Error ErrRollback = Error::New("game host trust rollback rejected");
inline const Error ErrCertificateNotYetValid = Error::New("game host certificate is not yet valid");
inline const Error ErrCertificateExpired = Error::New("game host certificate has expired");
// A credential bundle's endpoint that its policy refuses.
inline const Error ErrEndpointMismatch = Error::New("game host trust endpoint mismatch");

}  // namespace qb::gamehost::trust
