// The adapter package's failures. Every refusal wraps one of these with a
// short reason after a colon and a blank ("%w: manifest size is outside the
// allowed range"), so callers test the class with Is and log the whole text.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace qb::gamehost::adapter {

// The document is malformed or breaks a rule of its form.
inline const Error ErrManifestInvalid = Error::New("game adapter manifest is invalid");
// Its digest, signing key, signature or content address does not hold.
inline const Error ErrManifestIntegrity = Error::New("game adapter manifest integrity check failed");
// Its release or capability evidence is missing or disagrees.
inline const Error ErrManifestEvidence = Error::New("game adapter release evidence is not trusted");
// It, its key, its evidence or one of its capability declarations is revoked.
inline const Error ErrManifestRevoked = Error::New("game adapter manifest is revoked");
// This node cannot run it for the purpose of the load.
inline const Error ErrManifestCompatibility = Error::New("game adapter manifest is incompatible");
// None of its platforms is usable here; always wrapped together with
// ErrManifestCompatibility.
inline const Error ErrManifestPlatform = Error::New("game adapter platform is unsupported");
// Every refusal of configuration values by the adapter's schema.
inline const Error ErrConfigInvalid = Error::New("game adapter configuration is invalid");

// One manifest rule failure: ErrManifestInvalid with the detail after it.
inline Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrManifestInvalid, detail); }

}  // namespace qb::gamehost::adapter
