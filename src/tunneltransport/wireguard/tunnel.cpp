#include "tunneltransport/wireguard/tunnel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync/worker_pool.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::wireguard {
namespace {

constexpr std::size_t kTunBatch = 64;
// The TUN reader fills one set of slots while the packets read into the
// other are sealed and sent: a send runs the far side's receive path too
// (the veth pair delivers in the sender's context). The sealing is shared
// between the two threads (see tunLoop).
constexpr std::size_t kSlotSets = 2;
// A batch this small (a ping's answer, a run of acknowledgements, a game's
// few small datagrams bunched by a late wake-up) goes out on the reader
// itself when the sender has nothing queued: handing it over would add a
// wake-up to its latency and overlap nothing. Counted in bytes to seal, as
// sealing costs by the byte: eight full packets, or some fifty of a game's
// 200-byte ones, which seal in 30 us where the sender thread's wake-up
// alone takes tens on a busy machine.
constexpr std::size_t kInlineSendBytes = 8 * 1420;
// Room for the largest packet a TUN device hands over.
constexpr std::size_t kSlotSize = kHeadroom + 65535 + kTailroom;
constexpr auto kTimerTick = std::chrono::milliseconds(100);
// Packets the UDP reader opens before a worker is worth waking: one packet
// takes a microsecond or two, while a worker's wake-up, the wait for it and
// the context switches around them cost tens on a busy machine. Only a
// large recvmmsg spreads. (The way out shares its sealing between the TUN
// reader and its sender thread instead, neither waiting for the other.)
constexpr std::size_t kPacketsPerWorker = 64;
constexpr std::size_t kMaxQueues = 4;

// The queue a decrypted packet's flow is written by: its addresses, its
// protocol and (unless a fragment) its ports, so that a flow always takes
// the same one. A packet too short to tell takes the first.
std::size_t flowQueue(ByteView ip, std::size_t queues) {
  if (queues <= 1 || ip.empty()) return 0;
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  const int version = ip[0] >> 4;
  std::size_t l4 = 0;
  std::uint8_t proto = 0;
  bool fragment = false;
  if (version == 4 && ip.size() >= 20) {
    mix(ip.data() + 12, 8);
    proto = ip[9];
    l4 = (ip[0] & 0xfu) * 4u;
    fragment = ((std::size_t(ip[6]) << 8 | ip[7]) & 0x3fff) != 0;
  } else if (version == 6 && ip.size() >= 40) {
    mix(ip.data() + 8, 32);
    proto = ip[6];
    l4 = 40;
  } else {
    return 0;
  }
  mix(&proto, 1);
  if (!fragment && (proto == 6 || proto == 17 || proto == 132) && ip.size() >= l4 + 4) mix(ip.data() + l4, 4);
  h ^= h >> 29;
  return static_cast<std::size_t>(h % queues);
}

// Set on the UDP reader's thread: its loops run on the receive pool.
thread_local bool tlsReceiveThread = false;
// On the TUN reader's thread: where the packets readied in its slots go,
// for its sender thread to seal and send.
thread_local std::vector<UnsealedPacket>* tlsUnsealed = nullptr;

}  // namespace

std::size_t DefaultTunQueues() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxQueues);
}

// The tunnel's own TUN device as its packet port.
class TunPort : public PacketPort {
 public:
  explicit TunPort(std::unique_ptr<TunDevice> tun, std::shared_ptr<Waker> waker)
      : tun_(std::move(tun)), waker_(std::move(waker)) {}
  std::size_t Queues() const override { return tun_->Queues(); }
  Result<std::size_t> Read(std::size_t queue, std::span<TunPacket> slots) override { return tun_->Read(queue, slots); }
  void Write(std::size_t queue, std::span<const ByteView> packets) override { tun_->Write(queue, packets); }
  void Close() override { waker_->Wake(); }
  const std::string& Name() const { return tun_->Name(); }

 private:
  std::unique_ptr<TunDevice> tun_;
  std::shared_ptr<Waker> waker_;
};

// One TUN queue's way out: its reader fills one set of slots while its
// sender thread seals and sends what was read into the other.
struct TxPipeline {
  std::size_t queue = 0;
  std::array<std::vector<TunPacket>, kSlotSets> slots;
  // The packets readied in each set of slots, and whether the sender
  // thread still has them to seal and send (the reader reads into a set
  // again only once they are sent); sealed is the datagrams made of them.
  std::array<std::vector<UnsealedPacket>, kSlotSets> unsealed;
  std::array<std::vector<Outgoing>, kSlotSets> sealed;
  // Changed under tx_mu; the reader also looks without it, between the
  // packets it seals itself.
  std::array<std::atomic<bool>, kSlotSets> sealed_queued{};
  // How many of a queued set's packets the reader sealed itself (they lead
  // its sealed datagrams); the sender seals the rest.
  std::array<std::size_t, kSlotSets> sealed_by_reader{};
  bool tx_ended = false;  // the reader stopped; the sender ends when done
  std::mutex tx_mu;
  std::condition_variable tx_cv;
  Device::TxScratch scratch;

  bool senderBusy() const {
    return std::any_of(sealed_queued.begin(), sealed_queued.end(),
                       [](const std::atomic<bool>& q) { return q.load(std::memory_order_acquire); });
  }
};

// One TUN queue's way in, beside the UDP reader: the decrypted packets of
// the flows written by this queue that the reader handed over, as views
// into the buffers they were received in, with the set of buffers of each
// batch handed over.
struct RxLane {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ByteView> packets;  // handed over, not yet taken
  std::vector<std::size_t> runs;  // the buffer set of each hand-over
  bool busy = false;  // packets handed over and not yet written
  bool ended = false;
  // The writer's own, swapped with the two above.
  std::vector<ByteView> wpackets;
  std::vector<std::size_t> wruns;
  // The UDP reader's scratch: this batch's packets for the queue.
  std::vector<ByteView> batch;
  std::size_t batch_bytes = 0;
};

// The receive buffers that views handed to the lanes may lie in: the
// socket's sets, and the caller's of InjectDatagrams.
constexpr std::size_t kInjectedSet = UdpSocket::kBufferSets;
constexpr std::size_t kRxSets = UdpSocket::kBufferSets + 1;

struct Tunnel::Impl : DeviceIo {
  std::shared_ptr<Waker> waker;
  std::unique_ptr<UdpSocket> udp;
  std::shared_ptr<PacketPort> port;
  std::string tun_name;
  std::unique_ptr<Device> device;
  DeviceCounters closedDevice;  // the device's counters when it was closed
  std::unique_ptr<sync::WorkerPool> rx_pool;
  // Left uninitialised: a slot's pages become resident only where a read
  // writes, not all the room for the largest packets.
  std::unique_ptr<std::uint8_t[]> slot_storage;
  std::vector<std::unique_ptr<TxPipeline>> pipes;
  // Only with several queues.
  std::vector<std::unique_ptr<RxLane>> lanes;
  // How many runs handed to the lanes still lie in each set of receive
  // buffers: the set is received into (or the injecting call returns)
  // only once its runs were written.
  std::mutex held_mu;
  std::condition_variable held_cv;
  std::array<std::size_t, kRxSets> held{};
  bool held_ended = false;
  // The set of receive buffers the batch being delivered lies in.
  std::size_t rx_set = 0;

  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  Error failure;
  std::vector<std::jthread> threads;
  bool closed = false;

  void Send(std::span<const Outgoing> datagrams) override {
    if (!divert) {
      udp->Send(datagrams);
      datagrams_sent.fetch_add(datagrams.size(), std::memory_order_relaxed);
      return;
    }
    // Runs of socket datagrams stay one batch each.
    std::size_t start = 0, diverted = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (!datagrams[i].to.addr().Is6()) continue;
      if (i > start) udp->Send(datagrams.subspan(start, i - start));
      divert(datagrams[i]);
      ++diverted;
      start = i + 1;
    }
    if (start < datagrams.size()) udp->Send(datagrams.subspan(start));
    datagrams_sent.fetch_add(datagrams.size() - diverted, std::memory_order_relaxed);
    if (diverted > 0) datagrams_diverted.fetch_add(diverted, std::memory_order_relaxed);
  }
  bool SealsLater() const override { return tlsUnsealed != nullptr; }
  void SendUnsealed(std::span<const UnsealedPacket> packets) override {
    tlsUnsealed->insert(tlsUnsealed->end(), packets.begin(), packets.end());
  }
  static std::size_t paddedBytes(std::span<const UnsealedPacket> packets) {
    std::size_t n = 0;
    for (const UnsealedPacket& u : packets) n += u.padded;
    return n;
  }
  // Seals the packets of a set from the first on, after those the reader
  // sealed, and sends the set's datagrams.
  void sealAndSend(TxPipeline& t, std::size_t set, std::size_t first) {
    SealPackets(std::span<const UnsealedPacket>(t.unsealed[set]).subspan(first), t.sealed[set]);
    t.unsealed[set].clear();  // wipes the keys' copies
    if (!t.sealed[set].empty()) Send(t.sealed[set]);
  }
  void Deliver(std::span<const ByteView> packets) override {
    if (!flowing.load(std::memory_order_acquire)) return;
    std::shared_ptr<const InboundHook> h;
    {
      std::lock_guard lock(hook_mu);
      h = hook;
    }
    if (!h) {
      write(packets);
      packets_written.fetch_add(packets.size(), std::memory_order_relaxed);
      return;
    }
    passed.clear();
    (*h)(packets, passed);
    if (!passed.empty()) write(passed);
    packets_written.fetch_add(passed.size(), std::memory_order_relaxed);
  }

  // Writes a decrypted batch, each flow by its queue. The queue with the
  // most bytes whose writer is idle is written here, at once (a lone flow,
  // a game's few packets: no hand-over, no wake-up); the others go to
  // their writers, behind what those hold already, so a flow stays in
  // order. On the receive side's one thread at a time.
  void write(std::span<const ByteView> packets) {
    if (lanes.empty()) {
      port->Write(0, packets);
      return;
    }
    for (auto& l : lanes) {
      l->batch.clear();
      l->batch_bytes = 0;
    }
    for (ByteView p : packets) {
      RxLane& l = *lanes[flowQueue(p, lanes.size())];
      l.batch.push_back(p);
      l.batch_bytes += p.size();
    }
    std::size_t own = lanes.size();
    for (std::size_t q = 0; q < lanes.size(); ++q) {
      RxLane& l = *lanes[q];
      if (l.batch.empty()) continue;
      bool idle;
      {
        std::lock_guard lock(l.mu);
        idle = !l.busy;
      }
      // Only this thread hands work over, so an idle writer stays idle.
      if (idle && (own == lanes.size() || l.batch_bytes > lanes[own]->batch_bytes)) own = q;
    }
    for (std::size_t q = 0; q < lanes.size(); ++q) {
      if (q != own && !lanes[q]->batch.empty()) handOver(*lanes[q]);
    }
    if (own < lanes.size()) port->Write(own, lanes[own]->batch);
  }

  void handOver(RxLane& l) {
    {
      std::lock_guard lock(held_mu);
      if (held_ended) return;
      ++held[rx_set];
    }
    {
      std::lock_guard lock(l.mu);
      l.packets.insert(l.packets.end(), l.batch.begin(), l.batch.end());
      l.runs.push_back(rx_set);
      l.busy = true;
    }
    l.cv.notify_all();
  }

  // Waits until no lane holds packets in the set of receive buffers; false
  // once the tunnel stops.
  bool waitReleased(std::size_t set) {
    std::unique_lock lock(held_mu);
    held_cv.wait(lock, [&] { return held_ended || held[set] == 0; });
    return !held_ended;
  }

  void laneLoop(std::size_t queue) {
    RxLane& l = *lanes[queue];
    for (;;) {
      {
        std::unique_lock lock(l.mu);
        l.cv.wait(lock, [&] { return l.ended || !l.runs.empty(); });
        if (l.ended) return;
        l.wpackets.swap(l.packets);
        l.wruns.swap(l.runs);
      }
      port->Write(queue, l.wpackets);
      {
        std::lock_guard lock(held_mu);
        for (std::size_t set : l.wruns) --held[set];
      }
      held_cv.notify_all();
      l.wpackets.clear();
      l.wruns.clear();
      {
        std::lock_guard lock(l.mu);
        if (l.runs.empty()) l.busy = false;
      }
    }
  }

  // Counted a batch at a time; read by Counters.
  std::atomic<std::uint64_t> packets_read{0}, packets_written{0};
  std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_diverted{0};
  std::atomic<std::uint64_t> datagrams_received{0}, datagrams_injected{0};

  std::function<void(const Outgoing&)> divert;
  // The device's receive side is one thread's at a time: the socket's
  // reader and injected datagrams take turns.
  std::mutex rx_mu;
  std::atomic<bool> flowing{false};
  std::mutex hook_mu;
  std::shared_ptr<const InboundHook> hook;
  std::vector<ByteView> passed;  // the UDP reader's scratch
  std::mutex inject_mu;

  void fail(Error err) {
    std::lock_guard lock(mu);
    if (!stopping && !failure) failure = std::move(err);
  }

  void tunLoop(TxPipeline& t) {
    std::size_t set = 0;
    for (;;) {
      {
        std::unique_lock lock(t.tx_mu);
        t.tx_cv.wait(lock, [&] { return !t.sealed_queued[set]; });
      }
      auto n = port->Read(t.queue, t.slots[set]);
      if (!n) {
        if (!Is(n.error(), ErrTransportClosed)) fail(Wrap(n.error(), "tunnel tun reader: %w"));
        std::lock_guard lock(t.tx_mu);
        t.tx_ended = true;
        t.tx_cv.notify_all();
        return;
      }
      packets_read.fetch_add(*n, std::memory_order_relaxed);
      t.unsealed[set].clear();
      tlsUnsealed = &t.unsealed[set];
      device->HandleTunPackets(std::span<TunPacket>(t.slots[set].data(), *n), t.scratch);
      tlsUnsealed = nullptr;
      // A batch that sends nothing (all staged or dropped) leaves its slots
      // free for the next read.
      if (t.unsealed[set].empty()) continue;
      // While the sender still has the set before, whose slots the next
      // read waits for, the reader seals this one itself, a packet at a
      // time, and hands over the rest once the sender is free: the two
      // share the sealing as their other work leaves room for it, where
      // either alone would be the one the other waits for.
      t.sealed[set].clear();
      std::size_t own = 0;
      const std::span<const UnsealedPacket> ready(t.unsealed[set]);
      while (own < ready.size() && t.senderBusy()) SealPackets(ready.subspan(own++, 1), t.sealed[set]);
      {
        std::unique_lock lock(t.tx_mu);
        if (!t.senderBusy() && paddedBytes(ready.subspan(own)) < kInlineSendBytes) {
          lock.unlock();
          sealAndSend(t, set, own);
          continue;
        }
        t.sealed_by_reader[set] = own;
        t.sealed_queued[set] = true;
      }
      t.tx_cv.notify_all();
      set = (set + 1) % kSlotSets;
    }
  }

  // Seals and sends the sets of readied packets in the order the reader
  // queued them.
  void sealedSendLoop(TxPipeline& t) {
    std::size_t set = 0;
    for (;;) {
      {
        std::unique_lock lock(t.tx_mu);
        t.tx_cv.wait(lock, [&] { return t.sealed_queued[set] || t.tx_ended; });
        if (!t.sealed_queued[set]) return;
      }
      sealAndSend(t, set, t.sealed_by_reader[set]);
      {
        std::lock_guard lock(t.tx_mu);
        t.sealed_queued[set] = false;
      }
      t.tx_cv.notify_all();
      set = (set + 1) % kSlotSets;
    }
  }

  void udpLoop() {
    tlsReceiveThread = true;
    for (;;) {
      // The set the next receive fills: the lanes may still write packets
      // of the one before last from it.
      if (!lanes.empty() && !waitReleased((udp->BufferSet() + 1) % UdpSocket::kBufferSets)) return;
      auto batch = udp->Receive();
      if (!batch) {
        if (!Is(batch.error(), ErrTransportClosed)) fail(Wrap(batch.error(), "tunnel udp reader: %w"));
        return;
      }
      datagrams_received.fetch_add(batch->size(), std::memory_order_relaxed);
      std::lock_guard lock(rx_mu);
      rx_set = udp->BufferSet();
      device->HandleDatagrams(*batch);
    }
  }

  void timerLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      stop_cv.wait_for(lock, kTimerTick);
      if (stopping) break;
      lock.unlock();
      device->RunTimers();
      lock.lock();
    }
  }
};

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tunnel::~Tunnel() { (void)Close(); }

Result<std::unique_ptr<Tunnel>> Tunnel::Start(const Clock& clock, TunnelConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->divert = std::move(config.divert);
  impl->waker = QB_TRY(Waker::New());
  auto udp = UdpSocket::Bind(4, config.listen_port, impl->waker);
  if (!udp && config.port_fallback && config.listen_port != 0) udp = UdpSocket::Bind(4, 0, impl->waker);
  if (!udp) return Fail(Wrap(udp.error(), "start tunnel: %w"));
  impl->udp = std::move(*udp);
  if (config.port) {
    impl->port = std::move(config.port);
  } else {
    auto tun = QB_TRY(TunDevice::Open(config.tun_name, impl->waker,
                                      config.queues ? config.queues : DefaultTunQueues()));
    impl->tun_name = tun->Name();
    impl->port = std::make_shared<TunPort>(std::move(tun), impl->waker);
  }
  auto device = Device::New(clock, *impl, {.private_key = config.private_key,
                                           .timing = config.timing,
                                           .mtu = config.mtu});
  // The device's identity holds the key; no copy stays in the settings.
  crypto::Wipe(std::span<std::uint8_t>(config.private_key));
  impl->device = QB_TRY(std::move(device));
  std::size_t workers = config.workers;
  if (workers == 0) workers = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
  impl->rx_pool = std::make_unique<sync::WorkerPool>(workers);
  // The UDP reader decrypts on the pool; what else seals in place (an
  // injected ping) is too little to spread.
  Impl* raw = impl.get();
  impl->device->SetParallel([raw](std::size_t n, const std::function<void(std::size_t)>& body) {
    if (!tlsReceiveThread) {
      for (std::size_t i = 0; i < n; ++i) body(i);
      return;
    }
    raw->rx_pool->ParallelFor(n, body, kPacketsPerWorker);
  });
  const std::size_t queues = std::max<std::size_t>(1, impl->port->Queues());
  impl->slot_storage = std::make_unique_for_overwrite<std::uint8_t[]>(queues * kSlotSets * kTunBatch * kSlotSize);
  for (std::size_t q = 0; q < queues; ++q) {
    auto t = std::make_unique<TxPipeline>();
    t->queue = q;
    for (std::size_t set = 0; set < kSlotSets; ++set) {
      for (std::size_t i = 0; i < kTunBatch; ++i) {
        std::uint8_t* slot = impl->slot_storage.get() + ((q * kSlotSets + set) * kTunBatch + i) * kSlotSize;
        t->slots[set].push_back(TunPacket{std::span<std::uint8_t>(slot, kSlotSize), 0, {}});
      }
      t->unsealed[set].reserve(kTunBatch);
      t->sealed[set].reserve(kTunBatch);
    }
    impl->pipes.push_back(std::move(t));
    if (queues > 1) impl->lanes.push_back(std::make_unique<RxLane>());
  }
  impl->passed.reserve(4096);
  for (std::size_t q = 0; q < impl->lanes.size(); ++q) impl->threads.emplace_back([raw, q] { raw->laneLoop(q); });
  impl->threads.emplace_back([raw] { raw->udpLoop(); });
  impl->threads.emplace_back([raw] { raw->timerLoop(); });
  std::unique_ptr<Tunnel> tunnel(new Tunnel(std::move(impl)));
  if (!config.start_paused) QB_CHECK(tunnel->StartPacketFlow());
  return tunnel;
}

Error Tunnel::StartPacketFlow() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || impl_->stopping) return Error::New("tunnel is closed");
  if (impl_->flowing.load()) return Error::New("tunnel packet flow has already been started");
  impl_->flowing.store(true, std::memory_order_release);
  Impl* raw = impl_.get();
  for (auto& t : impl_->pipes) {
    TxPipeline* pipe = t.get();
    impl_->threads.emplace_back([raw, pipe] { raw->sealedSendLoop(*pipe); });
    impl_->threads.emplace_back([raw, pipe] { raw->tunLoop(*pipe); });
  }
  return {};
}

bool Tunnel::PacketFlowStarted() const { return impl_->flowing.load(std::memory_order_acquire); }

void Tunnel::SetInboundHook(InboundHook hook) {
  auto h = hook ? std::make_shared<const InboundHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(impl_->hook_mu);
  impl_->hook = std::move(h);
}

void Tunnel::Inject(std::span<TunPacket> packets) {
  // The device's outbound scratch belongs to one thread at a time.
  std::lock_guard lock(impl_->inject_mu);
  impl_->device->HandleTunPackets(packets);
}

Device& Tunnel::device() { return *impl_->device; }
void Tunnel::SendDatagram(const netip::AddrPort& to, ByteView data) {
  Outgoing o{to, data};
  impl_->Send(std::span<const Outgoing>(&o, 1));
}

void Tunnel::InjectDatagrams(std::span<Datagram> datagrams) {
  impl_->datagrams_injected.fetch_add(datagrams.size(), std::memory_order_relaxed);
  std::lock_guard lock(impl_->rx_mu);
  // Decrypted on the receive pool, as the socket reader's batches are.
  const bool was = tlsReceiveThread;
  tlsReceiveThread = true;
  impl_->rx_set = kInjectedSet;
  impl_->device->HandleDatagrams(datagrams);
  tlsReceiveThread = was;
  // The datagrams are the caller's again once this returns.
  if (!impl_->lanes.empty()) (void)impl_->waitReleased(kInjectedSet);
}

TunnelCounters Tunnel::Counters() const {
  const Impl& i = *impl_;
  return {.packets_read = i.packets_read.load(std::memory_order_relaxed),
          .packets_written = i.packets_written.load(std::memory_order_relaxed),
          .datagrams_sent = i.datagrams_sent.load(std::memory_order_relaxed),
          .datagrams_diverted = i.datagrams_diverted.load(std::memory_order_relaxed),
          .datagrams_received = i.datagrams_received.load(std::memory_order_relaxed),
          .datagrams_injected = i.datagrams_injected.load(std::memory_order_relaxed)};
}

DeviceCounters Tunnel::DeviceCounts() const {
  return impl_->device ? impl_->device->Counters() : impl_->closedDevice;
}

std::uint16_t Tunnel::ListenPort() const { return impl_->udp->LocalPort(); }
std::size_t Tunnel::Queues() const { return impl_->pipes.size(); }
const std::string& Tunnel::TunName() const { return impl_->tun_name; }
bool Tunnel::Gso() const { return impl_->udp->Gso(); }
bool Tunnel::Gro() const { return impl_->udp->Gro(); }

Error Tunnel::Close() {
  if (!impl_ || impl_->closed) return {};
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->waker->Wake();
  impl_->port->Close();
  for (auto& l : impl_->lanes) {
    {
      std::lock_guard lock(l->mu);
      l->ended = true;
    }
    l->cv.notify_all();
  }
  {
    std::lock_guard lock(impl_->held_mu);
    impl_->held_ended = true;
  }
  impl_->held_cv.notify_all();
  impl_->threads.clear();  // joins
  impl_->closed = true;
  Error err = impl_->failure;
  impl_->closedDevice = impl_->device->Counters();
  impl_->device.reset();
  impl_->rx_pool.reset();
  impl_->port.reset();
  impl_->udp.reset();
  return err;
}

}  // namespace qb::tunneltransport::wireguard
