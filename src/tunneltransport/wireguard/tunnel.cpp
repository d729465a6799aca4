#include "tunneltransport/wireguard/tunnel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <thread>

#include "base/sync/mutex.h"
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
// A receive of more datagrams than this goes to the workers in runs of
// this many, each opened by one worker, all of them side by side: the
// reader goes back to its socket at once. A run is delivered whole, so
// that the TUN writes still merge a stream's segments. A receive of one
// run at most (a game's few datagrams, a run of acknowledgements, one
// stream's coalesced receive) is opened and delivered by the reader itself
// when nothing else is on its way in: a worker's wake-up would add tens of
// microseconds to its latency on a busy machine, and for one stream it
// cost more CPU a GiB and no rate (measured against the reader doing it).
constexpr std::size_t kRunDatagrams = 64;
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
  std::array<std::size_t, kSlotSets> sealed_by_reader GUARDED_BY(tx_mu) = {};
  bool tx_ended GUARDED_BY(tx_mu) = false;  // the reader stopped; the sender ends when done
  sync::Mutex tx_mu;
  sync::CondVar tx_cv;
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
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<ByteView> packets GUARDED_BY(mu);  // handed over, not yet taken
  std::vector<std::size_t> runs GUARDED_BY(mu);  // the buffer set of each hand-over
  bool busy GUARDED_BY(mu) = false;  // packets handed over and not yet written
  bool ended GUARDED_BY(mu) = false;
  // The writer's own, swapped with the two above.
  std::vector<ByteView> wpackets;
  std::vector<std::size_t> wruns;
  // The UDP reader's scratch: this batch's packets for the queue.
  std::vector<ByteView> batch;
  std::size_t batch_bytes = 0;
};

// The receive buffers that views handed on may lie in: the socket's sets,
// and the caller's of InjectDatagrams.
constexpr std::size_t kInjectedSet = UdpSocket::kBufferSets;
constexpr std::size_t kRxSets = UdpSocket::kBufferSets + 1;

// A run of received datagrams on its way in: opened by a worker (or by
// the thread that received it), then delivered in the order of receipt.
struct RxRun {
  std::vector<Datagram> datagrams;
  std::size_t set = 0;  // the receive buffers they lie in
  // Under the tunnel's rxq_mu (which the analysis cannot tie to a run).
  bool opened = false;
  Device::RxScratch scratch;
};

struct Tunnel::Impl : DeviceIo {
  std::shared_ptr<Waker> waker;
  std::unique_ptr<UdpSocket> udp;
  std::shared_ptr<PacketPort> port;
  std::string tun_name;
  std::unique_ptr<Device> device;
  DeviceCounters closedDevice;  // the device's counters when it was closed
  // Left uninitialised: a slot's pages become resident only where a read
  // writes, not all the room for the largest packets.
  std::unique_ptr<std::uint8_t[]> slot_storage;
  std::vector<std::unique_ptr<TxPipeline>> pipes;
  // Only with several queues.
  std::vector<std::unique_ptr<RxLane>> lanes;
  // How many runs still lie in each set of receive buffers, on their way
  // in or handed to the lanes: the set is received into again (or the
  // injecting call returns) only once all were delivered and written.
  sync::Mutex held_mu;
  sync::CondVar held_cv;
  std::array<std::size_t, kRxSets> held GUARDED_BY(held_mu) = {};
  bool held_ended GUARDED_BY(held_mu) = false;
  // The set of receive buffers the batch being delivered lies in; the
  // delivering thread's.
  std::size_t rx_set = 0;

  // The way in. Every run of received datagrams is queued in arrived in
  // the order received, and is delivered from there, in that order, by one
  // thread at a time (delivering): the replay windows see the counters in
  // the order of receipt and each flow's packets reach the packet port in
  // that order, while the runs behind are opened side by side. Whoever
  // finishes opening the run at the front takes up the delivery when no
  // thread holds it, and holds it while the front is opened.
  sync::Mutex rxq_mu;
  sync::CondVar rxq_cv;
  std::deque<RxRun*> arrived GUARDED_BY(rxq_mu);  // received, not yet delivered
  std::deque<RxRun*> to_open GUARDED_BY(rxq_mu);  // for the workers
  bool delivering GUARDED_BY(rxq_mu) = false;
  bool rx_ended GUARDED_BY(rxq_mu) = false;
  std::vector<std::unique_ptr<RxRun>> runs GUARDED_BY(rxq_mu);  // every run made, reused
  std::vector<RxRun*> spare GUARDED_BY(rxq_mu);
  sync::Mutex inject_rx_mu;  // one injection at a time: they share a set (guards no data)

  sync::Mutex mu;
  sync::CondVar stop_cv;
  bool stopping GUARDED_BY(mu) = false;
  Error failure GUARDED_BY(mu);
  std::vector<std::jthread> threads GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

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
      sync::MutexLock lock(hook_mu);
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
  // order. On the delivering thread.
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
        sync::MutexLock lock(l.mu);
        idle = !l.busy;
      }
      // Only the delivering thread hands work over, so an idle writer
      // stays idle.
      if (idle && (own == lanes.size() || l.batch_bytes > lanes[own]->batch_bytes)) own = q;
    }
    for (std::size_t q = 0; q < lanes.size(); ++q) {
      if (q != own && !lanes[q]->batch.empty()) handOver(*lanes[q]);
    }
    if (own < lanes.size()) port->Write(own, lanes[own]->batch);
  }

  void handOver(RxLane& l) {
    {
      sync::MutexLock lock(held_mu);
      if (held_ended) return;
      ++held[rx_set];
    }
    {
      sync::MutexLock lock(l.mu);
      l.packets.insert(l.packets.end(), l.batch.begin(), l.batch.end());
      l.runs.push_back(rx_set);
      l.busy = true;
    }
    l.cv.NotifyAll();
  }

  void release(std::span<const std::size_t> sets) {
    {
      sync::MutexLock lock(held_mu);
      for (std::size_t set : sets) --held[set];
    }
    held_cv.NotifyAll();
  }

  // Waits until nothing on its way in lies in the set of receive buffers;
  // false once the tunnel stops.
  bool waitReleased(std::size_t set) {
    sync::UniqueLock lock(held_mu);
    held_cv.Wait(lock, [&]() REQUIRES(held_mu) { return held_ended || held[set] == 0; });
    return !held_ended;
  }

  void laneLoop(std::size_t queue) {
    RxLane& l = *lanes[queue];
    for (;;) {
      {
        sync::UniqueLock lock(l.mu);
        l.cv.Wait(lock, [&]() REQUIRES(l.mu) { return l.ended || !l.runs.empty(); });
        if (l.ended) return;
        l.wpackets.swap(l.packets);
        l.wruns.swap(l.runs);
      }
      port->Write(queue, l.wpackets);
      release(l.wruns);
      l.wpackets.clear();
      l.wruns.clear();
      {
        sync::MutexLock lock(l.mu);
        if (l.runs.empty()) l.busy = false;
      }
    }
  }

  // Counted a batch at a time; read by Counters.
  std::atomic<std::uint64_t> packets_read{0}, packets_written{0};
  std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_diverted{0};
  std::atomic<std::uint64_t> datagrams_received{0}, datagrams_injected{0};

  std::function<void(const Outgoing&)> divert;
  std::atomic<bool> flowing{false};
  sync::Mutex hook_mu;
  std::shared_ptr<const InboundHook> hook GUARDED_BY(hook_mu);
  std::vector<ByteView> passed;  // the delivering thread's scratch
  // One injection at a time: they share the device's outbound scratch
  // (guards no data of the tunnel's).
  sync::Mutex inject_mu;

  void fail(Error err) EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    if (!stopping && !failure) failure = std::move(err);
  }

  void tunLoop(TxPipeline& t) {
    std::size_t set = 0;
    for (;;) {
      {
        sync::UniqueLock lock(t.tx_mu);
        t.tx_cv.Wait(lock, [&] { return !t.sealed_queued[set]; });
      }
      auto n = port->Read(t.queue, t.slots[set]);
      if (!n) {
        if (!Is(n.error(), ErrTransportClosed)) fail(Wrap(n.error(), "tunnel tun reader: %w"));
        sync::MutexLock lock(t.tx_mu);
        t.tx_ended = true;
        t.tx_cv.NotifyAll();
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
        sync::UniqueLock lock(t.tx_mu);
        if (!t.senderBusy() && paddedBytes(ready.subspan(own)) < kInlineSendBytes) {
          lock.Unlock();
          sealAndSend(t, set, own);
          continue;
        }
        t.sealed_by_reader[set] = own;
        t.sealed_queued[set] = true;
      }
      t.tx_cv.NotifyAll();
      set = (set + 1) % kSlotSets;
    }
  }

  // Seals and sends the sets of readied packets in the order the reader
  // queued them.
  void sealedSendLoop(TxPipeline& t) {
    std::size_t set = 0;
    for (;;) {
      std::size_t first = 0;
      {
        sync::UniqueLock lock(t.tx_mu);
        t.tx_cv.Wait(lock, [&]() REQUIRES(t.tx_mu) { return t.sealed_queued[set] || t.tx_ended; });
        if (!t.sealed_queued[set]) return;
        first = t.sealed_by_reader[set];
      }
      sealAndSend(t, set, first);
      {
        sync::MutexLock lock(t.tx_mu);
        t.sealed_queued[set] = false;
      }
      t.tx_cv.NotifyAll();
      set = (set + 1) % kSlotSets;
    }
  }

  // Queues the datagrams, lying in the set of buffers, as runs on their
  // way in, in the order of the calls. With take_inline, when nothing else
  // is on its way in, as one run that the caller opens and then delivers,
  // holding the delivery from now on (inline is set); else in runs of
  // kRunDatagrams, for the workers unless for_workers is false (the caller
  // opens them). The runs queued go to queued; false once the tunnel
  // stops.
  bool queueRuns(std::span<const Datagram> datagrams, std::size_t set, bool take_inline, bool for_workers,
                 std::vector<RxRun*>& queued, bool& inline_run) {
    queued.clear();
    sync::MutexLock lock(rxq_mu);
    inline_run = take_inline && arrived.empty() && !delivering;
    const std::size_t count = inline_run ? 1 : (datagrams.size() + kRunDatagrams - 1) / kRunDatagrams;
    {
      sync::MutexLock held_lock(held_mu);
      if (rx_ended || held_ended) return false;
      held[set] += count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      RxRun* r;
      if (spare.empty()) {
        runs.push_back(std::make_unique<RxRun>());
        r = runs.back().get();
      } else {
        r = spare.back();
        spare.pop_back();
      }
      const std::size_t first = inline_run ? 0 : i * kRunDatagrams;
      const std::size_t n = inline_run ? datagrams.size() : std::min(kRunDatagrams, datagrams.size() - first);
      r->datagrams.assign(datagrams.begin() + first, datagrams.begin() + first + n);
      r->set = set;
      r->opened = false;
      arrived.push_back(r);
      if (for_workers && !inline_run) to_open.push_back(r);
      queued.push_back(r);
    }
    if (inline_run) delivering = true;
    return true;
  }

  // Marks the run opened and delivers from the front when no thread does
  // (or when the caller holds the delivery already).
  void opened(RxRun* r, bool holds_delivery) {
    {
      sync::MutexLock lock(rxq_mu);
      r->opened = true;
      if (!holds_delivery) {
        if (delivering || arrived.empty() || !arrived.front()->opened) return;
        delivering = true;
      }
    }
    deliverOpened();
  }

  // Delivers the runs at the front while they are opened, then gives the
  // delivery up; the caller holds it.
  void deliverOpened() EXCLUDES(rxq_mu) {
    sync::UniqueLock lock(rxq_mu);
    for (;;) {
      if (rx_ended || arrived.empty() || !arrived.front()->opened) {
        delivering = false;
        return;
      }
      RxRun* r = arrived.front();
      arrived.pop_front();
      lock.Unlock();
      rx_set = r->set;
      device->DeliverDatagrams(r->datagrams, r->scratch);
      std::array<std::size_t, 1> set{r->set};
      release(set);
      lock.Lock();
      r->datagrams.clear();
      spare.push_back(r);
    }
  }

  void openLoop() {
    for (;;) {
      RxRun* r;
      {
        sync::UniqueLock lock(rxq_mu);
        rxq_cv.Wait(lock, [&]() REQUIRES(rxq_mu) { return rx_ended || !to_open.empty(); });
        if (rx_ended) return;
        r = to_open.front();
        to_open.pop_front();
      }
      device->OpenDatagrams(r->datagrams, r->scratch);
      opened(r, false);
    }
  }

  void udpLoop() {
    std::vector<RxRun*> queued;
    for (;;) {
      // The set the next receive fills: what came in it before may still
      // be on its way in.
      if (!waitReleased((udp->BufferSet() + 1) % UdpSocket::kBufferSets)) return;
      auto batch = udp->Receive();
      if (!batch) {
        if (!Is(batch.error(), ErrTransportClosed)) fail(Wrap(batch.error(), "tunnel udp reader: %w"));
        return;
      }
      datagrams_received.fetch_add(batch->size(), std::memory_order_relaxed);
      bool inline_run = false;
      if (!queueRuns(*batch, udp->BufferSet(), batch->size() <= kRunDatagrams, true, queued, inline_run)) return;
      if (inline_run) {
        device->OpenDatagrams(queued[0]->datagrams, queued[0]->scratch);
        opened(queued[0], true);
      } else {
        for (std::size_t i = 0; i < queued.size(); ++i) rxq_cv.NotifyOne();
      }
    }
  }

  void timerLoop() EXCLUDES(mu) {
    sync::UniqueLock lock(mu);
    while (!stopping) {
      stop_cv.WaitFor(lock, kTimerTick);
      if (stopping) break;
      lock.Unlock();
      device->RunTimers();
      lock.Lock();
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
  Impl* raw = impl.get();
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
  {
    // The list of threads is the mutex's: a thread started here that takes
    // it (the timer's, one that fails) waits until the last is started.
    sync::MutexLock lock(impl->mu);
    for (std::size_t q = 0; q < impl->lanes.size(); ++q) impl->threads.emplace_back([raw, q] { raw->laneLoop(q); });
    for (std::size_t w = 0; w < workers; ++w) impl->threads.emplace_back([raw] { raw->openLoop(); });
    impl->threads.emplace_back([raw] { raw->udpLoop(); });
    impl->threads.emplace_back([raw] { raw->timerLoop(); });
  }
  std::unique_ptr<Tunnel> tunnel(new Tunnel(std::move(impl)));
  if (!config.start_paused) QB_CHECK(tunnel->StartPacketFlow());
  return tunnel;
}

Error Tunnel::StartPacketFlow() {
  sync::MutexLock lock(impl_->mu);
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
  sync::MutexLock lock(impl_->hook_mu);
  impl_->hook = std::move(h);
}

void Tunnel::Inject(std::span<TunPacket> packets) {
  // The device's outbound scratch belongs to one thread at a time.
  sync::MutexLock lock(impl_->inject_mu);
  impl_->device->HandleTunPackets(packets);
}

Device& Tunnel::device() { return *impl_->device; }
void Tunnel::SendDatagram(const netip::AddrPort& to, ByteView data) {
  Outgoing o{to, data};
  impl_->Send(std::span<const Outgoing>(&o, 1));
}

void Tunnel::InjectDatagrams(std::span<Datagram> datagrams) {
  Impl& i = *impl_;
  i.datagrams_injected.fetch_add(datagrams.size(), std::memory_order_relaxed);
  sync::MutexLock lock(i.inject_rx_mu);
  // Behind what the socket's reader queued before, opened here, delivered
  // in turn.
  bool inline_run = false;
  std::vector<RxRun*> queued;
  if (!i.queueRuns(datagrams, kInjectedSet, false, false, queued, inline_run)) return;
  for (RxRun* r : queued) {
    i.device->OpenDatagrams(r->datagrams, r->scratch);
    i.opened(r, false);
  }
  // The datagrams are the caller's again once this returns.
  (void)i.waitReleased(kInjectedSet);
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
  if (!impl_) return {};
  // Once stopping is set no thread is added: they are joined below, with
  // the mutex let go, as the timer thread takes it to see the stop.
  std::vector<std::jthread> threads;
  {
    sync::MutexLock lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->stopping = true;
    threads.swap(impl_->threads);
  }
  impl_->stop_cv.NotifyAll();
  {
    sync::MutexLock lock(impl_->rxq_mu);
    impl_->rx_ended = true;
  }
  impl_->rxq_cv.NotifyAll();
  impl_->waker->Wake();
  impl_->port->Close();
  for (auto& l : impl_->lanes) {
    {
      sync::MutexLock lock(l->mu);
      l->ended = true;
    }
    l->cv.NotifyAll();
  }
  {
    sync::MutexLock lock(impl_->held_mu);
    impl_->held_ended = true;
  }
  impl_->held_cv.NotifyAll();
  threads.clear();  // joins
  Error err;
  {
    sync::MutexLock lock(impl_->mu);
    impl_->closed = true;
    err = impl_->failure;
  }
  impl_->closedDevice = impl_->device->Counters();
  impl_->device.reset();
  impl_->port.reset();
  impl_->udp.reset();
  return err;
}

}  // namespace qb::tunneltransport::wireguard
