// What the nftables sources of the layer share: the whole ruleset as
// libnftables prints it, read by the verdict of inbound packets.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qb::platform::detail {

// `list ruleset`: with json, nft's JSON output; else its text, with each
// rule's handle and without counters.
Result<std::string> ListNftRuleset(bool json);

}  // namespace qb::platform::detail
