// The memory budget's filter of failure details: which details of a memory
// decision may leave the node in a command result.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json/value.h"

namespace qb::gamehost::memorybudget {

using Details = std::map<std::string, json::Value>;

// A copy of details when it holds 1 to 16 entries and every one is a safe
// memory-budget detail (its key from the allowlist, its value of the kind and
// content that key permits; numbers become unsigned integers); otherwise none.
std::optional<Details> SafeDetails(const Details& details);

}  // namespace qb::gamehost::memorybudget
