// The temporary firewall rules of a public port check on Linux: one nftables
// table of the game host's own per check ("quillbrook_preflight_" and the
// check ID), whose input chain admits the check's listen ports from the
// check's source addresses only, ahead of the usual filter chains. An accept
// there does not override another table's drop, so the probe of each
// source to each port is followed through the host's ruleset as it arrives
// (over every link it may come by: the one the host routes that source by,
// each one a route of any table leads to it by, every hop of a multipath
// route's, and an uplink of no route there where a strict reverse-path
// filter meets it), told only where every link ends alike: a check whose
// probe would be dropped is refused with the table and chain that drop, one
// whose probe's fate cannot be told with the rule that hides it, and its
// table goes again. Removing a check drops its table; a check that has none
// is no error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamehost/running/portpreflight/manager.h"
#include "platform/netlink/rtnetlink.h"
#include "platform/nftables.h"

namespace qb::gamehost::hostplatform {

// A probe of the check is dropped by the host's firewall.
inline const Error ErrPreflightProbeDropped = Error::New("the host's firewall drops a probe the check's rules admit");
// What the host's firewall does to a probe of the check cannot be told.
inline const Error ErrPreflightProbeUntold =
    Error::New("what the host's firewall does to a probe the check's rules admit cannot be told");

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
// Nothing when the host's ruleset, the check's own table aside, lets every
// probe of the check through; else ErrPreflightProbeDropped or
// ErrPreflightProbeUntold with the probe and the rule, or why the ruleset
// could not be read.
Error verdictOfHostFirewall(const Context& ctx, const portpreflight::Begin& begin);
// The ways a datagram comes up from the wire to `link`, one of `links`, as
// a probe's ways (none when it arrives on `link` itself).
std::vector<std::vector<qb::platform::NftHop>> waysUpTo(const std::vector<qb::platform::LinkInfo>& links,
                                                        const qb::platform::LinkInfo& link);

}  // namespace qb::gamehost::hostplatform
