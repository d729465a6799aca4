// The temporary firewall rules of a public port check on Linux: one nftables
// table of the game host's own per check ("quillbrook_preflight_" and the
// check ID), whose input chain admits the check's listen ports from the
// check's source addresses only, ahead of the usual filter chains. An accept
// there does not override another table's drop at the same hook, so a check
// behind a host firewall that drops its ports is refused with the table and
// chain that drop (and its table goes again). Removing a check drops its
// table; a check that has none is no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gamehost/running/portpreflight/manager.h"

namespace qb::gamehost::hostplatform {

class PreflightFirewall final : public portpreflight::Firewall {
 public:
  Error Open(const Context& ctx, const portpreflight::Begin& begin) override;
  Error Remove(const Context& ctx, std::string_view check_id) override;
};

// The table of a check ID (a canonical UUID); none for any other text.
std::optional<std::string> preflightTableName(std::string_view check_id);
// The table's body for the check: its sources and ports checked and written
// in their canonical forms; an error for anything else.
Result<std::string> preflightRuleset(const portpreflight::Begin& begin);

}  // namespace qb::gamehost::hostplatform
