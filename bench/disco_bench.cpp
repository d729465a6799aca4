// What a discovery frame costs the tunnel engine's receive thread, which
// carries all WireGuard traffic too: 10,000 frames sent on loopback to an
// engine whose map holds the sender, in batches of 50, each batch ended by
// a ping of another member whose pong says the batch was handled (the
// thread takes the socket's datagrams in order). A row's figure is the
// batch's wall time over its frames, the pong's round trip shared among
// them; CPU counts every thread of this process.
//   garbage against valid: a frame that names the member's discovery key
//     but does not open (its last byte changed) against a valid ping of the
//     member from its endpoint in the map (most over the member's limit:
//     opened, checked and counted, not answered). Above 1, the garbage costs
//     less than a valid ping: the key shared with the member is kept, so the
//     frame costs the cipher's check, not an X25519;
//   garbage against the floor: the same frame against one that names no
//     member's key (a lookup in the map, nothing more), the limit.
// What limits it now: the loopback send and wake-up of each batch's pong,
// shared by 50 frames, and the map's lookup under its lock.
//
//   disco_bench                        (bench/run disco_bench)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/metrics/metrics.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "harness.h"
#include "tunneltransport/disco/disco.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/wgengine/wg_engine.h"

namespace qb::bench {
namespace {

namespace engine = tunneltransport::engine;
namespace disco = tunneltransport::disco;
using engine::Key;

constexpr int kBatch = 50;

// A packet device that carries nothing: the bench sends only discovery
// frames, which never reach it.
class IdleDevice final : public engine::PacketDevice {
 public:
  std::string Name() const override { return "idle0"; }
  std::size_t MTU() const override { return 1420; }
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>>, std::span<std::size_t>) override {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_; });
    return Fail(Error::New("device closed"));
  }
  Error Write(std::span<const std::uint8_t>) override { return {}; }
  void Close() override {
    sync::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

struct KeyPair {
  Key priv{}, pub{};
  KeyPair() {
    auto k = crypto::X25519PrivateKey::Generate().value();
    std::memcpy(priv.data(), k.Bytes().data(), priv.size());
    pub = k.PublicKey();
  }
};

// A UDP socket on loopback: a member's endpoint.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Socket() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      Fatal("bind a loopback socket");
    }
    port = ntohs(at.sin_port);
  }
  ~Socket() { ::close(fd); }
  void Send(std::uint16_t to, const encoding::Bytes& d) const {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(to);
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) Fatal("send a frame");
  }
  void AwaitOne() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) Fatal("no pong within a minute");
    std::uint8_t buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
  }
};

int run() {
  const int frames = OneRound() ? 500 : 10000;
  ManualClock clock;
  const KeyPair self, selfDisco, member, memberDisco, syncer, syncerDisco, stranger;
  const Socket memberSocket, syncSocket;
  auto started = tunneltransport::wgengine::Start(
      clock, {.Device = std::make_shared<IdleDevice>(),
              .Bus = std::make_shared<engine::EventBus>(),
              .Metrics = std::make_shared<metrics::InMemory>(),
              .DiscoPrivateKey = engine::HoldPrivateKey(selfDisco.priv),
              .ListenPort = 0});
  if (!started) Fatal("start the engine: " + started.error().Message());
  std::unique_ptr<engine::Engine> eng = std::move(*started);
  const auto selfPrefix = netip::ParsePrefix("100.64.0.1/32").value();
  if (eng->Reconfig({.PrivateKey = engine::HoldPrivateKey(self.priv), .Addresses = {selfPrefix}},
                    {.LocalAddrs = {selfPrefix}}, {})) {
    Fatal("configure the engine");
  }
  const auto loopback = netip::ParseAddr("127.0.0.1").value();
  eng->Connection()->SetNetworkMap(
      {.Self = {.NodeKey = self.pub, .Addresses = {selfPrefix}},
       .Peers = {{.NodeKey = member.pub, .DiscoKey = memberDisco.pub,
                  .Addresses = {netip::ParsePrefix("100.64.0.2/32").value()},
                  .Endpoints = {netip::AddrPort(loopback, memberSocket.port)}},
                 {.NodeKey = syncer.pub, .DiscoKey = syncerDisco.pub,
                  .Addresses = {netip::ParsePrefix("100.64.0.3/32").value()},
                  .Endpoints = {netip::AddrPort(loopback, syncSocket.port)}}}});
  if (eng->TunnelWrapper()->Start()) Fatal("start the engine's packet flow");
  const std::uint16_t port = eng->Connection()->LocalPortIPv4();

  std::uint64_t next = 0;
  auto ping = [&](const KeyPair& from) {
    disco::Message m{.Type = disco::kPing};
    ++next;
    std::memcpy(m.TransactionID.data(), &next, sizeof next);
    return disco::Seal(m, from.priv, selfDisco.pub).value();
  };
  // The frames of each kind, made before the measured runs.
  std::vector<encoding::Bytes> garbage, valid, floor;
  for (int i = 0; i < frames; ++i) {
    garbage.push_back(ping(memberDisco));
    garbage.back().back() ^= 0x01;
    valid.push_back(ping(memberDisco));
    floor.push_back(ping(stranger));
  }
  std::vector<encoding::Bytes> sync;
  for (int i = 0; i < frames; i += kBatch) sync.push_back(ping(syncerDisco));
  // A tenth of a second of the engine's clock a batch: a pong for each
  // batch's last ping, and 20 s in all, within the time pings are
  // remembered.
  auto send = [&](const std::vector<encoding::Bytes>& kind) {
    for (int i = 0; i < frames; i += kBatch) {
      for (int j = i; j < i + kBatch && j < frames; ++j) memberSocket.Send(port, kind[static_cast<std::size_t>(j)]);
      syncSocket.Send(port, sync[static_cast<std::size_t>(i / kBatch)]);
      syncSocket.AwaitOne();
      clock.Advance(std::chrono::milliseconds(100));
    }
  };
  // Each run starts with the members' budgets full again.
  auto prepare = [&] { clock.Advance(std::chrono::seconds(60)); };
  const double per = frames / 1e6;
  const std::vector<Row> rows = CompareTogether({
      {.work = "discovery frame naming a member, not opening, on the receive thread", .unit = "us", .per = per,
       .ours = [&] { send(garbage); }, .peer = "a valid ping of the member", .theirs = [&] { send(valid); },
       .prepare = prepare},
      {.work = "discovery frame naming a member, not opening, on the receive thread", .unit = "us", .per = per,
       .ours = [&] { send(garbage); }, .peer = "a frame naming no member", .theirs = [&] { send(floor); },
       .limit = true, .prepare = prepare},
  });
  for (const Row& row : rows) Print(row);
  eng->Close();
  return 0;
}

}  // namespace
}  // namespace qb::bench

int main() { return qb::bench::run(); }
