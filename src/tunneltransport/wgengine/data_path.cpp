/*
 * Moves device packets into the tunnel in batches, sorts decrypted packets into ping replies,
 * accepted and refused ones, and sends ICMP echo requests of its own. A ping enters the pending
 * table under the mutex before its packet is injected, and leaves through its reply in Inbound,
 * its timeout in ExpirePings or the stop in FailPings. Whichever takes the entry out runs its
 * callback after releasing the lock. Filtering and pings both handle IPv4 only.
 */
#include "tunneltransport/wgengine/data_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tunneltransport/wgengine/peer_paths.h"
#include "tunneltransport/wgengine/wg_engine.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::wgengine {
namespace {

namespace wg = wireguard;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The Internet checksum: carries fold back into the low 16 bits, so words 0xffff and 0x0002 sum to
// 0x10001, fold to 0x0002 and give 0xfffd. The checksum field must still be zero when this runs.
std::uint16_t checksum(ByteView b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += be16(&b[i]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (b.size() % 2) sum += std::uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

netip::Addr v4(const std::uint8_t* p) { return netip::Addr::From4({p[0], p[1], p[2], p[3]}); }

bool portInRange(const engine::FilterRule& r, ByteView p, std::size_t ihl) {
  if (p[9] != 6 && p[9] != 17) return true;  // ICMP has no ports
  // The destination port is the second 16-bit field behind the IP header, so with a 20-byte header
  // the packet needs at least 24 bytes.
  if (p.size() < ihl + 4) return false;
  std::uint16_t port = be16(&p[ihl + 2]);
  return port >= r.FirstPort && port <= r.LastPort;
}

}  // namespace

// A packet passes on the first rule that matches protocol, destination, source and port together;
// malformed packets, and those no rule matches, are refused.
bool FilterAccepts(const engine::PacketFilter& filter, ByteView p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options.
  std::size_t ihl = (p[0] & 0xf) * 4u;
  if (ihl < 20 || p.size() < ihl) return false;
  int proto = p[9];
  netip::Addr src = v4(&p[12]), dst = v4(&p[16]);
  for (const auto& r : filter.Rules) {
    if (std::find(r.Protocols.begin(), r.Protocols.end(), proto) == r.Protocols.end()) continue;
    if (!r.Destination.Contains(dst)) continue;
    // A rule without sources matches nothing, just like one without protocols.
    bool from = false;
    for (const auto& s : r.Sources) from = from || s.Contains(src);
    if (!from) continue;
    if (portInRange(r, p, ihl)) return true;
  }
  return false;
}

// ---- the packet device

Result<std::size_t> DevicePort::Read(std::size_t queue, std::span<wg::TunPacket> slots) {
  if (slots.empty()) return std::size_t{0};
  if (queue >= queues_.size()) return Fail(Errorf("packet port has no queue %d", queue));
  std::vector<SlotViews>& sets = queues_[queue].sets;
  std::size_t& next = queues_[queue].next;
  // A slot set is recognised by its size and the address of its first packet area, so its buffers
  // must stay where they are between reads.
  const std::uint8_t* first = slots.front().buffer.data() + wg::kHeadroom;
  auto known = std::find_if(sets.begin(), sets.end(), [&](const SlotViews& v) {
    return v.views.size() == slots.size() && v.views.front().data() == first;
  });
  if (known == sets.end()) {
    // A set not seen before takes the place of the one read longest ago.
    known = sets.size() < kSets ? sets.emplace(sets.end()) : sets.begin() + (next % kSets);
    known->views.clear();
    for (const wg::TunPacket& slot : slots) {
      // The device writes behind the headroom and short of the tailroom, which leaves both free
      // around the packet.
      known->views.push_back(slot.buffer.subspan(wg::kHeadroom, slot.buffer.size() - wg::kHeadroom - wg::kTailroom));
    }
    known->sizes.assign(slots.size(), 0);
    ++next;
  }
  std::vector<std::size_t>& sizes = known->sizes;
  auto n = dev_->ReadQueue(queue, known->views, sizes);
  if (!n) {
    // Close sets the flag before it closes the device, so a read that this makes fail reports the
    // closed transport and not the device's own error.
    if (closed_.load()) return Fail(wg::ErrTransportClosed);
    return Fail(n.error());
  }
  const std::size_t count = std::min(*n, slots.size());
  for (std::size_t i = 0; i < count; ++i) {
    slots[i].length = sizes[i];
    slots[i].datagram = {};
  }
  return count;
}

// ---- the filter and the in-tunnel pings

DataPath::DataPath(wg::Tunnel& tunnel) : tunnel_(tunnel), ping_id_(static_cast<std::uint16_t>(::getpid())) {}

void DataPath::Inbound(std::span<const ByteView> packets, std::vector<ByteView>& passed) {
  // This reference keeps the filter alive for the whole batch even if SetFilter swaps in another
  // meanwhile.
  const std::shared_ptr<const engine::PacketFilter> f = filter_.load(std::memory_order_acquire);
  std::uint64_t refused = 0;
  for (ByteView p : packets) {
    // Replies are taken before the filter, so a ping needs no rule that admits its answer, and the
    // reply is not counted as refused.
    if (pingReply(p)) continue;
    if (f && FilterAccepts(*f, p)) {
      passed.push_back(p);
    } else {
      ++refused;
    }
  }
  if (refused > 0) filtered_.fetch_add(refused, std::memory_order_relaxed);
}

void DataPath::Ping(netip::Addr self, netip::Addr peer, std::size_t payloadSize,
                    std::function<void(const engine::PingResult&)> done) {
  if (!peer.Is4() || !self.Is4()) {
    done({.Err = "in-tunnel ping needs IPv4 addresses of this PC and the peer"});
    return;
  }
  std::uint16_t id = 0, seq = 0;
  {
    // The entry has to exist before Inject, or a fast reply would find nothing to complete.
    sync::MutexLock lock(mu_);
    id = ping_id_;
    seq = ++ping_seq_;
    pings_[seq] = {std::move(done), std::chrono::steady_clock::now()};
  }
  // 20 bytes of IP header and 8 of ICMP: a payload of 56 makes 84, and the cap of 1300 makes at
  // most 1328.
  std::size_t len = 28 + std::min<std::size_t>(payloadSize, 1300);
  // The zero fill matters: both checksums are computed while their own fields are still zero.
  std::vector<std::uint8_t> buf(wg::kHeadroom + len + wg::kTailroom, 0);
  std::uint8_t* ip = buf.data() + wg::kHeadroom;
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(len >> 8);
  ip[3] = static_cast<std::uint8_t>(len);
  ip[8] = 64;
  ip[9] = 1;
  auto s = self.As4(), d = peer.As4();
  std::memcpy(ip + 12, s.data(), 4);
  std::memcpy(ip + 16, d.data(), 4);
  std::uint16_t c = checksum(ByteView(ip, 20));
  ip[10] = static_cast<std::uint8_t>(c >> 8);
  ip[11] = static_cast<std::uint8_t>(c);
  std::uint8_t* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  // This sum covers the ICMP header and payload, so it comes after the identifier and sequence
  // number are set.
  c = checksum(ByteView(icmp, len - 20));
  icmp[2] = static_cast<std::uint8_t>(c >> 8);
  icmp[3] = static_cast<std::uint8_t>(c);
  wg::TunPacket pkt{buf, len, {}};
  tunnel_.Inject(std::span<wg::TunPacket>(&pkt, 1));
}

// Whether p is the echo reply to a ping of ours (which it completes).
bool DataPath::pingReply(ByteView p) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  std::size_t ihl = (p[0] & 0xf) * 4u;
  if (p.size() < ihl + 8 || p[ihl] != 0 || be16(&p[ihl + 4]) != ping_id_) return false;
  std::uint16_t seq = be16(&p[ihl + 6]);
  PendingPing pending;
  {
    sync::MutexLock lock(mu_);
    auto it = pings_.find(seq);
    // A reply with our identifier but no entry, such as one arriving after its timeout, is still
    // swallowed: neither passed on nor counted.
    if (it == pings_.end()) return true;
    pending = std::move(it->second);
    pings_.erase(it);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - pending.sent).count();
  // The path is looked up when the reply arrives, so it is the peer's endpoint at that moment, not
  // the one at sending.
  auto [endpoint, region] = pathOf(v4(&p[12]));
  pending.done({.LatencySeconds = s, .Endpoint = endpoint, .RelayRegionID = region});
  return true;
}

// The direct endpoint ("addr:port") or the relay region that carries the
// traffic of the peer behind an inner address.
std::pair<std::string, int> DataPath::pathOf(netip::Addr inner) {
  // The first peer that has an endpoint and a prefix containing the address decides; with none,
  // the result is an empty endpoint and region 0.
  for (const auto& p : tunnel_.device().Peers()) {
    for (const auto& a : p.allowed_ips) {
      if (!a.Contains(inner) || !p.endpoint) continue;
      if (auto relayed = RelayEndpointParts(*p.endpoint)) return {"", relayed->second};
      return {p.endpoint->String(), 0};
    }
  }
  return {"", 0};
}

void DataPath::ExpirePings(std::chrono::steady_clock::time_point now) {
  std::vector<PendingPing> late;
  {
    sync::MutexLock lock(mu_);
    late = TakeExpiredPings(pings_, now);
  }
  EndPings(late, "ping timed out");
}

void DataPath::FailPings(const std::string& why) {
  std::vector<PendingPing> pending;
  {
    sync::MutexLock lock(mu_);
    pending = TakeAllPings(pings_);
  }
  EndPings(pending, why);
}

}  // namespace qb::tunneltransport::wgengine
