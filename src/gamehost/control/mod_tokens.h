// The capability tokens of a mod feature record, as the node advertises
// its mod management beside its other capabilities.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "modmanager/wire/features.h"

namespace qb::gamehost::modwire {

// The tokens that describe the record, flags first (management, Workshop
// acquisition, download diagnostics, check progress, native application,
// exact files, native first install, dynamic mirror, mutable data, each only
// when set), then "MOD_FAMILY_" and "MOD_DRIVER_" with each name in list
// order; CapabilityUnavailable when the record is not valid.
Result<std::vector<std::string>> Tokens(const modmanager::wire::Features& features);

}  // namespace qb::gamehost::modwire
