// Arbitrary datagrams into a device that has a peer and a live session:
// the whole receive path (classification, index lookup, decryption, replay
// window, handshake and cookie handling) must refuse them without crashing.
// The first byte picks whether the input's index field is pointed at the
// live session, so the fuzzer reaches the decryption and not only the lookup.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/time/clock.h"
#include "tunneltransport/wireguard/device.h"

using namespace qb::tunneltransport::wireguard;
namespace netip = qb::netip;

namespace {

struct Sink : DeviceIo {
  std::vector<std::vector<std::uint8_t>> sent;
  void Send(std::span<const Outgoing> d) override {
    for (const auto& o : d) sent.emplace_back(o.data.begin(), o.data.end());
  }
  void Deliver(std::span<const ByteView>) override {}
};

Key fixedKey(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

struct World {
  qb::ManualClock clock;
  Sink ia, ib;
  std::unique_ptr<Device> a, b;
  std::uint32_t b_index = 0;
  World() {
    a = Device::New(clock, ia, {.private_key = fixedKey(1)}).value();
    b = Device::New(clock, ib, {.private_key = fixedKey(2)}).value();
    auto ep = netip::ParseAddrPort("192.0.2.2:51820").value();
    (void)a->SetPeer({.public_key = b->PublicKey(), .allowed_ips = {netip::ParsePrefix("10.0.0.2/32").value()},
                      .endpoint = ep});
    (void)b->SetPeer({.public_key = a->PublicKey(), .allowed_ips = {netip::ParsePrefix("10.0.0.1/32").value()}});
    a->Handshake(b->PublicKey());
    auto from = netip::ParseAddrPort("192.0.2.1:51820").value();
    for (auto& m : ia.sent) {
      Datagram d{from, m};
      b->HandleDatagrams(std::span<Datagram>(&d, 1));
    }
    if (!ib.sent.empty() && ib.sent[0].size() >= 8) b_index = LoadLE32(ib.sent[0].data() + 4);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  std::vector<std::uint8_t> buf(data + 1, data + size);
  if ((data[0] & 1) && buf.size() >= 8) StoreLE32(buf.data() + 4, w.b_index);
  Datagram d{netip::ParseAddrPort("198.51.100.1:9").value(), buf};
  w.b->HandleDatagrams(std::span<Datagram>(&d, 1));
  w.ib.sent.clear();
  return 0;
}
