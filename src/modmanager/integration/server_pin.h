// The test pin of the Palworld server digest. A service built with test
// overrides pins there, once at start and before any document is validated,
// the digest of a test's stand-in server, which PalworldServerSHA256() then
// answers in place of the build's unknown one. Only a build with tests has
// the pin (testserverpin/); a build without tests refuses every pin
// (serverdigest/).
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace qb::modmanager::integration {

// A malformed digest, a build that pins its own verified server, a second,
// different pin, or a build without tests.
inline const Error ErrInvalidTestServerPin = Error::New("test server pin refused");

// Pins sha256 (64 lower-case hexadecimal digits) for the life of the
// process; the same digest again is accepted.
Error PinTestPalworldServerSHA256(std::string_view sha256);

}  // namespace qb::modmanager::integration
