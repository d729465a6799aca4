#include "tunneltransport/portmapping/port_mapper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace qb::tunneltransport::portmapping {
namespace {

// Joins the workers a close stopped waiting for, each once it ends. It is
// never destroyed, so neither is the process's exit held by a library call.
class lingeringWorkers {
 public:
  static lingeringWorkers& Instance() {
    static auto* joiner = new lingeringWorkers();
    return *joiner;
  }

  void Hand(std::thread worker) {
    sync::MutexLock lock(mu_);
    waiting_.push_back(std::move(worker));
    if (!joiner_.joinable()) joiner_ = std::thread([this] { run(); });
    cv_.NotifyOne();
  }

 private:
  void run() {
    sync::UniqueLock lock(mu_);
    for (;;) {
      cv_.Wait(lock, [&]() REQUIRES(mu_) { return !waiting_.empty(); });
      std::thread next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.Unlock();
      next.join();
      lock.Lock();
    }
  }

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<std::thread> waiting_ GUARDED_BY(mu_);
  std::thread joiner_ GUARDED_BY(mu_);
};

// What a worker shares with its mapper: the worker uses the mapper (its
// monitor, clock, bus and state) only holding gate while closed is false, so
// once Close has set it the mapper may go whatever the worker still does.
struct workerGate {
  sync::Mutex gate;
  bool closed GUARDED_BY(gate) = false;
};

class gatewayPortMapper final : public engine::PortMapper {
 public:
  gatewayPortMapper(engine::EventBus& bus, engine::Monitor& monitor, const engine::PublicView* view, bool upnpDisabled,
                    bool disabled, const Clock& clock)
      : bus_(bus), monitor_(monitor), view_(view), upnpDisabled_(upnpDisabled), disabled_(disabled), clock_(clock) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~gatewayPortMapper() override { Close(); }

  void SetLocalPort(std::uint16_t port) override {
    sync::MutexLock lock(mu_);
    if (port == localPort_) return;
    localPort_ = port;
    current_.reset();
  }

  std::optional<netip::AddrPort> GetCachedMappingOrStartCreatingOne() override {
    sync::MutexLock lock(mu_);
    if (closed_ || disabled_ || localPort_ == 0) return std::nullopt;
    const Time now = clock_.Now();
    // A NAT-PMP mapping is published while the engine's public view agrees
    // with it, and no longer once it does not.
    if (current_ && !(now < goodUntil_ && heldToView(*current_))) current_.reset();
    if (current_) {
      // Between renewals the gateway is asked its epoch: one that went back
      // lost the mapping, which is made again.
      if (current_->Type == "natpmp" && now >= epochDue_ && !working_) {
        epochDue_ = now + kGatewayEpochCheck;
        startWorker(heldMapping{*current_, heldAt_});
      }
      return current_->External;
    }
    if (!working_) startWorker(std::nullopt);
    return std::nullopt;
  }

  void Close() override {
    std::thread worker;
    sync::Signal ended;
    {
      sync::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      worker = std::move(worker_);
      ended = workerEnded_;
    }
    cancel_();
    {
      // Waits for a look at the monitor or a publication in progress; the
      // worker uses the mapper no more after it.
      sync::MutexLock gate(shared_->gate);
      shared_->closed = true;
    }
    if (!worker.joinable()) return;
    auto [limit, stop] = WithTimeout(Background(), kPortMapperCloseWait);
    chan::Select(sync::SignalCase(ended), DoneCase(limit));
    stop();
    if (ended.Closed()) {
      worker.join();
    } else {
      lingeringWorkers::Instance().Hand(std::move(worker));
    }
  }

 private:
  // A mapping held, and when it was made (its epoch's time).
  struct heldMapping {
    Mapping mapping;
    Time at{};
  };

  // Whether m may be published now: a NAT-PMP mapping's external address
  // must be the one the engine's STUN probes saw. Without a view, or before
  // any STUN answer, no NAT-PMP answer can be checked, so none is published.
  bool heldToView(const Mapping& m) const {
    if (m.Type != "natpmp") return true;
    if (view_ == nullptr) return false;
    const auto seen = view_->IPv4();
    return seen && *seen == m.External.addr();
  }

  void startWorker(std::optional<heldMapping> held) REQUIRES(mu_) {
    if (worker_.joinable()) worker_.join();
    working_ = true;
    workerEnded_ = sync::Signal();
    worker_ = std::thread([this, shared = shared_, ended = workerEnded_, ctx = ctx_, upnpDisabled = upnpDisabled_,
                           port = localPort_, held = std::move(held)] {
      struct closer {
        sync::Signal ended;
        ~closer() { ended.Close(); }
      } atEnd{ended};
      create(this, *shared, ctx, upnpDisabled, port, held);
    });
  }

  // Whether the gateway answers, at now, an epoch that went back since the
  // held mapping was made (RFC 6886 section 3.6). An answer that does not
  // come, or a refusal, leaves the mapping to its renewal.
  static bool gatewayRestarted(const Context& ctx, netip::AddrPort at, const heldMapping& held, Time now) {
    auto answer = RequestNATPMPExternalAddress(ctx, at);
    return answer && epochWentBack(held.mapping.Epoch, now - held.at, answer->epoch);
  }

  // On the worker: the owner, and anything it holds, is used only inside the
  // gate and before Close. held: a mapping whose gateway is asked whether
  // its epoch went back, made again only then.
  static void create(gatewayPortMapper* owner, workerGate& shared, const Context& ctx, bool upnpDisabled,
                     std::uint16_t port, const std::optional<heldMapping>& held) {
    std::optional<std::pair<netip::Addr, netip::Addr>> gw;
    {
      sync::MutexLock gate(shared.gate);
      if (shared.closed) return;
      if (auto found = owner->monitor_.GatewayAndSelfIP()) gw = *found;
    }
    if (held && gw) {
      Time now{};
      {
        sync::MutexLock gate(shared.gate);
        if (shared.closed) return;
        now = owner->clock_.Now();
      }
      if (!gatewayRestarted(ctx, netip::AddrPort(gw->first, kGatewayPort), *held, now)) {
        sync::MutexLock gate(shared.gate);
        if (shared.closed) return;
        sync::MutexLock lock(owner->mu_);
        owner->working_ = false;
        return;
      }
    }
    std::optional<Mapping> made;
    Time madeAt{};
    if (gw) {
      const auto [gateway, self] = *gw;
      const netip::AddrPort at(gateway, kGatewayPort);
      if (auto m = RequestPCPMap(ctx, at, self, port, port, kMappingLifetime)) {
        made = *m;
      } else if (auto n = RequestNATPMPMap(ctx, at, port, port, kMappingLifetime)) {
        bool agrees = false;
        {
          sync::MutexLock gate(shared.gate);
          if (!shared.closed) {
            agrees = owner->heldToView(*n);
            madeAt = owner->clock_.Now();
          }
        }
        if (agrees) {
          made = *n;
        } else {
          // Not published: perhaps a LAN host's answer, perhaps the
          // gateway's, which then maps for nobody.
          auto [undo, stop] = WithTimeout(Background(), kMappingDeleteWait);
          (void)DeleteMapping(undo, at, self, *n);
          stop();
        }
      }
      if (!made && !upnpDisabled && !ctx.Err()) {
        if (auto u = RequestUPnPMap(ctx, gateway, self, port, port, kMappingLifetime)) made = *u;
      }
    }
    sync::UniqueLock gate(shared.gate);
    if (shared.closed) {
      gate.Unlock();
      // Closed while the mapping was made: nobody publishes or renews it, so
      // the gateway is not left forwarding the port for its lease.
      if (made && gw) {
        auto [undo, stop] = WithTimeout(Background(), kMappingDeleteWait);
        (void)DeleteMapping(undo, netip::AddrPort(gw->first, kGatewayPort), gw->second, *made);
        stop();
      }
      return;
    }
    const Time now = owner->clock_.Now();
    bool taken = false;
    {
      sync::MutexLock lock(owner->mu_);
      if (made && port == owner->localPort_) {
        owner->current_ = made;
        owner->heldAt_ = made->Type == "natpmp" ? madeAt : now;
        // Renewed at half its life.
        owner->goodUntil_ = now + made->Lifetime / 2;
        owner->epochDue_ = now + kGatewayEpochCheck;
        taken = true;
      } else if (held && owner->current_ && owner->current_->External == held->mapping.External) {
        // The gateway restarted and lost the mapping, and none was made
        // again: it is offered no more.
        owner->current_.reset();
      }
    }
    if (taken) owner->bus_.Publish(engine::PortMappingResult{made->External, made->Type, now + made->Lifetime});
    // After the publication: a subscriber that asks for the mapping gets the
    // one published, not a new worker joining this one.
    sync::MutexLock lock(owner->mu_);
    owner->working_ = false;
  }

  engine::EventBus& bus_;
  engine::Monitor& monitor_;
  const engine::PublicView* const view_;
  const bool upnpDisabled_;
  const bool disabled_;
  const Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  const std::shared_ptr<workerGate> shared_ = std::make_shared<workerGate>();
  sync::Mutex mu_;
  bool closed_ = false;
  bool working_ GUARDED_BY(mu_) = false;
  std::uint16_t localPort_ GUARDED_BY(mu_) = 0;
  std::optional<Mapping> current_ GUARDED_BY(mu_);
  Time goodUntil_ GUARDED_BY(mu_){};
  Time heldAt_ GUARDED_BY(mu_){};
  Time epochDue_ GUARDED_BY(mu_){};
  std::thread worker_ GUARDED_BY(mu_);
  sync::Signal workerEnded_;
};

}  // namespace

std::unique_ptr<engine::PortMapper> newPortMapper(engine::EventBus& bus, engine::Monitor& monitor,
                                                  const engine::PublicView* view, bool upnpDisabled, bool onlyTCP443,
                                                  const Clock& clock) {
  return std::make_unique<gatewayPortMapper>(bus, monitor, view, upnpDisabled, onlyTCP443, clock);
}

}  // namespace qb::tunneltransport::portmapping
