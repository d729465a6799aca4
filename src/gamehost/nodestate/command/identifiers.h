// The identifier rules of the game host: the stable opaque identifier, the
// stable key and the configuration field identifier. Each is a yes/no test;
// validateIdentifier turns the first into the command error every record of
// the game host reports.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace qb::gamehost {

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$": 1 to 128 characters, first a letter
// or digit.
bool StableIdentifier(std::string_view value);

// "^[A-Z][A-Z0-9_]{0,63}$": 1 to 64 characters, upper case.
bool StableKey(std::string_view value);

// Nothing when value is a stable opaque identifier, else
// "game host command is invalid: <name> is not a stable opaque identifier"
// wrapping ErrInvalidCommand.
Error validateIdentifier(std::string_view name, std::string_view value);

// A stable opaque identifier that is also a portable folder name: dot-
// separated segments of letters, digits, "_" and "-", and no Windows device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) before the first dot.
Error validateManagedPathIdentifier(std::string_view name, std::string_view value);

// A configuration field identifier: 1 to 128 code points of valid UTF-8,
// no white space at either end, only Unicode letters, Unicode decimal digits,
// "-", "." and "_".
bool validConfigField(std::string_view value);

}  // namespace qb::gamehost
