// What iptables-legacy-save prints of the legacy x_tables tables, whose
// rules and comments every other owner writes (ufw, a container runtime, the
// host's owner), translated as nft's listing would hold them and walked for
// a probe of each family, and the set matches of its rules read against
// sets of networks. A translation holds a chain or a rule item in each
// entry, every rule of a listed chain, numbered from 1 in its chain; a rule
// of set matches has one at least; the walk gives each probe one verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nftables.h"
#include "platform/nftables_linux.h"

namespace {

using namespace qb;
using namespace qb::platform;

void checkTranslation(const json::Value& doc) {
  const json::Value* items = doc.Find("nftables");
  if (items == nullptr || !items->is_array()) std::abort();
  std::map<std::string, std::uint64_t> rulesOf;  // "<table> <chain>": rules seen
  for (const json::Value& item : items->array()) {
    if (const json::Value* chain = item.Find("chain")) {
      const json::Value* table = chain->Find("table");
      const json::Value* name = chain->Find("name");
      if (table == nullptr || name == nullptr || !table->is_string() || !name->is_string()) std::abort();
      rulesOf.emplace(table->string_value() + " " + name->string_value(), 0);
      continue;
    }
    const json::Value* rule = item.Find("rule");
    if (rule == nullptr) continue;
    const json::Value* table = rule->Find("table");
    const json::Value* chain = rule->Find("chain");
    const json::Value* handle = rule->Find("handle");
    const json::Value* expr = rule->Find("expr");
    if (table == nullptr || chain == nullptr || handle == nullptr || expr == nullptr || !expr->is_array()) std::abort();
    auto seen = rulesOf.find(table->string_value() + " " + chain->string_value());
    if (seen == rulesOf.end()) std::abort();
    if (handle->Uint64().value_or(0) != ++seen->second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing(reinterpret_cast<const char*>(data), size);
  // Every set the listing names holds the same networks of both families.
  const detail::IpSetReader ipsets = [](const std::string& name) -> Result<IpSetListing> {
    if (name == "missing") return Fail(Error::New("no such set"));
    return IpSetListing{.Type = name == "ports" ? "hash:ip,port" : "hash:net",
                        .Family = static_cast<std::uint8_t>(name == "six" ? 10 : 2),
                        .Members = {{*netip::ParseAddr("10.77.0.0"), 24}, {*netip::ParseAddr("2001:db8::2"), 128}}};
  };
  for (bool ipv6 : {false, true}) {
    if (auto doc = detail::LegacyXtablesAsNft(listing, ipv6, ipsets)) checkTranslation(*doc);
    if (auto sets = detail::XtablesSetMatches(listing, ipv6, ipsets)) {
      for (const auto& [where, matches] : *sets) {
        if (matches.empty()) std::abort();
      }
    }
  }
  const NftInbound probe{.protocol = "udp",
                         .port = 27015,
                         .source = *netip::ParseAddr("10.77.0.2"),
                         .destination = *netip::ParseAddr("10.77.0.1"),
                         .link = "eth1",
                         .linkIndex = 7};
  NftInbound six = probe;
  six.ipv6 = true;
  six.protocol = "tcp";
  six.source = *netip::ParseAddr("2001:db8::2");
  six.destination = *netip::ParseAddr("2001:db8::1");
  const std::vector<NftInbound> packets{probe, six};
  const auto verdicts = detail::InboundNftVerdictsOf(R"({"nftables": []})", "", {listing, listing},
                                                     {NftFamily::Inet, "quillbrook_preflight_x"}, packets);
  if (!verdicts || verdicts->size() != packets.size()) std::abort();
  return 0;
}
