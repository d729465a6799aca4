// The host's ruleset as nft lists it, which every other owner of a table
// writes (a firewall tool, a container runtime, the host's owner): its JSON
// listing, and after a NUL byte the text listing the walk reads for what
// the JSON leaves out, walked for probes of each kind the preflight sends
// (over a link, through a bridge's port or a device that cannot be told,
// with the route back known or not). Each probe gets one verdict, and a
// verdict is open only without a table, dropped or untold only with a
// reason; the same listing gives the same verdicts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/nftables.h"
#include "platform/nftables_linux.h"

namespace {

using namespace qb;
using namespace qb::platform;

std::vector<NftInbound> probes() {
  const NftInbound base{.protocol = "udp",
                        .port = 27015,
                        .source = *netip::ParseAddr("10.77.0.2"),
                        .destination = *netip::ParseAddr("10.77.0.1"),
                        .link = "eth1",
                        .linkIndex = 7};
  std::vector<NftInbound> out;
  out.push_back(base);
  NftInbound tcp = base;
  tcp.protocol = "tcp";
  tcp.port = 27016;
  tcp.routeBack = tcp.routeBackAnyMark = true;
  out.push_back(tcp);
  NftInbound six = base;
  six.ipv6 = true;
  six.source = *netip::ParseAddr("2001:db8::2");
  six.destination = *netip::ParseAddr("2001:db8::1");
  six.routeBack = true;
  out.push_back(six);
  NftInbound bridged = base;
  bridged.linkIsBridge = true;
  bridged.ways = {{NftHop{.name = "eth0", .index = 3, .bridge = "eth1"}},
                  {NftHop{.name = "eth2", .index = 4, .bridge = "eth1", .tagged = true}},
                  {NftHop{.name = "eth3", .untold = true}, NftHop{.name = "mv0", .index = 5, .bridge = "eth1"}}};
  out.push_back(bridged);
  NftInbound unknownLink = base;
  unknownLink.link.clear();
  unknownLink.linkIndex = 0;
  unknownLink.port = 0;
  unknownLink.source = {};
  out.push_back(unknownLink);
  return out;
}

void check(const std::vector<NftInbound>& packets, const Result<std::vector<NftVerdict>>& verdicts) {
  if (!verdicts) return;
  if (verdicts->size() != packets.size()) std::abort();
  for (const NftVerdict& v : *verdicts) {
    if (v.kind == NftVerdict::Open && (!v.table.empty() || !v.chain.empty() || !v.reason.empty())) std::abort();
    if (v.kind != NftVerdict::Open && v.reason.empty()) std::abort();
    if (DescribeNftVerdict(v).empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view json = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  static const std::vector<NftInbound> packets = probes();
  const NftTable ours{NftFamily::Inet, "quillbrook_preflight_x"};
  const auto verdicts = detail::InboundNftVerdictsOf(json, text, {}, ours, packets);
  check(packets, verdicts);
  const auto again = detail::InboundNftVerdictsOf(json, text, {}, ours, packets);
  if (static_cast<bool>(verdicts) != static_cast<bool>(again)) std::abort();
  if (verdicts) {
    for (std::size_t i = 0; i < verdicts->size(); ++i) {
      const NftVerdict& a = (*verdicts)[i];
      const NftVerdict& b = (*again)[i];
      if (a.kind != b.kind || a.table != b.table || a.chain != b.chain || a.reason != b.reason) std::abort();
    }
  }
  return 0;
}
