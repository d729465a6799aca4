#include "tunneltransport/wireguard/tunnel.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync/worker_pool.h"
#include "tunneltransport/wireguard/io_linux.h"

namespace qb::tunneltransport::wireguard {
namespace {

constexpr std::size_t kTunBatch = 64;
// Room for the largest packet a TUN device hands over.
constexpr std::size_t kSlotSize = kHeadroom + 65535 + kTailroom;
constexpr auto kTimerTick = std::chrono::milliseconds(100);

// Set on the UDP reader's thread: its loops run on the receive pool.
thread_local bool tlsReceiveThread = false;

}  // namespace

struct Tunnel::Impl : DeviceIo {
  std::shared_ptr<Waker> waker;
  std::unique_ptr<UdpSocket> udp;
  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<Device> device;
  std::unique_ptr<sync::WorkerPool> tx_pool;
  std::unique_ptr<sync::WorkerPool> rx_pool;
  std::vector<std::uint8_t> slot_storage;
  std::vector<TunPacket> slots;

  std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  Error failure;
  std::vector<std::jthread> threads;
  bool closed = false;

  void Send(std::span<const Outgoing> datagrams) override { udp->Send(datagrams); }
  void Deliver(std::span<const ByteView> packets) override { tun->Write(packets); }

  void fail(Error err) {
    std::lock_guard lock(mu);
    if (!stopping && !failure) failure = std::move(err);
  }

  void tunLoop() {
    for (;;) {
      auto n = tun->Read(slots);
      if (!n) {
        if (!Is(n.error(), ErrTransportClosed)) fail(Wrap(n.error(), "tunnel tun reader: %w"));
        return;
      }
      device->HandleTunPackets(std::span<TunPacket>(slots.data(), *n));
    }
  }

  void udpLoop() {
    tlsReceiveThread = true;
    for (;;) {
      auto batch = udp->Receive();
      if (!batch) {
        if (!Is(batch.error(), ErrTransportClosed)) fail(Wrap(batch.error(), "tunnel udp reader: %w"));
        return;
      }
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
  impl->waker = QB_TRY(Waker::New());
  auto udp = UdpSocket::Bind(4, config.listen_port, impl->waker);
  if (!udp && config.port_fallback && config.listen_port != 0) udp = UdpSocket::Bind(4, 0, impl->waker);
  if (!udp) return Fail(Wrap(udp.error(), "start tunnel: %w"));
  impl->udp = std::move(*udp);
  impl->tun = QB_TRY(TunDevice::Open(config.tun_name, impl->waker));
  impl->device = QB_TRY(Device::New(clock, *impl, {.private_key = config.private_key,
                                                   .timing = config.timing,
                                                   .mtu = config.mtu}));
  std::size_t workers = config.workers;
  if (workers == 0) workers = std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
  // Each direction has its own pool, so a burst one way does not queue
  // behind the other.
  impl->tx_pool = std::make_unique<sync::WorkerPool>(workers);
  impl->rx_pool = std::make_unique<sync::WorkerPool>(workers);
  // The TUN reader encrypts on one pool and the UDP reader decrypts on
  // the other.
  Impl* raw = impl.get();
  impl->device->SetParallel([raw](std::size_t n, const std::function<void(std::size_t)>& body) {
    (tlsReceiveThread ? raw->rx_pool : raw->tx_pool)->ParallelFor(n, body);
  });
  impl->slot_storage.resize(kTunBatch * kSlotSize);
  for (std::size_t i = 0; i < kTunBatch; ++i) {
    impl->slots.push_back(
        TunPacket{std::span<std::uint8_t>(impl->slot_storage.data() + i * kSlotSize, kSlotSize), 0, {}});
  }
  impl->threads.emplace_back([raw] { raw->tunLoop(); });
  impl->threads.emplace_back([raw] { raw->udpLoop(); });
  impl->threads.emplace_back([raw] { raw->timerLoop(); });
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(impl)));
}

Device& Tunnel::device() { return *impl_->device; }
std::uint16_t Tunnel::ListenPort() const { return impl_->udp->LocalPort(); }
const std::string& Tunnel::TunName() const { return impl_->tun->Name(); }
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
  impl_->threads.clear();  // joins
  impl_->closed = true;
  Error err = impl_->failure;
  impl_->device.reset();
  impl_->tx_pool.reset();
  impl_->rx_pool.reset();
  impl_->tun.reset();
  impl_->udp.reset();
  return err;
}

}  // namespace qb::tunneltransport::wireguard
