#include "tunneltransport/portmapping/port_mapper.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/context/context.h"
#include "tunneltransport/portmapping/port_mapping.h"

namespace qb::tunneltransport::portmapping {
namespace {

class gatewayPortMapper final : public engine::PortMapper {
 public:
  gatewayPortMapper(engine::EventBus& bus, engine::Monitor& monitor, bool upnpDisabled, bool disabled,
                    const Clock& clock)
      : bus_(bus), monitor_(monitor), upnpDisabled_(upnpDisabled), disabled_(disabled), clock_(clock) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~gatewayPortMapper() override { Close(); }

  void SetLocalPort(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    if (port == localPort_) return;
    localPort_ = port;
    current_.reset();
  }

  std::optional<netip::AddrPort> GetCachedMappingOrStartCreatingOne() override {
    std::lock_guard lock(mu_);
    if (closed_ || disabled_ || localPort_ == 0) return std::nullopt;
    if (current_ && clock_.Now() < goodUntil_) return current_->External;
    if (!working_) {
      if (worker_.joinable()) worker_.join();
      working_ = true;
      worker_ = std::thread([this, port = localPort_] { create(port); });
    }
    return std::nullopt;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void create(std::uint16_t port) {
    std::optional<Mapping> made;
    if (auto gw = monitor_.GatewayAndSelfIP()) {
      const auto [gateway, self] = *gw;
      const netip::AddrPort at(gateway, kGatewayPort);
      if (auto m = RequestPCPMap(ctx_, at, self, port, port, kMappingLifetime)) {
        made = *m;
      } else if (auto n = RequestNATPMPMap(ctx_, at, port, port, kMappingLifetime)) {
        made = *n;
      } else if (!upnpDisabled_) {
        if (auto u = RequestUPnPMap(ctx_, gateway, self, port, port, kMappingLifetime)) made = *u;
      }
    }
    const Time now = clock_.Now();
    {
      std::lock_guard lock(mu_);
      working_ = false;
      if (!made || closed_ || port != localPort_) return;
      current_ = made;
      // Renewed at half its life.
      goodUntil_ = now + made->Lifetime / 2;
    }
    bus_.Publish(engine::PortMappingResult{made->External, made->Type, now + made->Lifetime});
  }

  engine::EventBus& bus_;
  engine::Monitor& monitor_;
  const bool upnpDisabled_;
  const bool disabled_;
  const Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  bool working_ = false;
  std::uint16_t localPort_ = 0;
  std::optional<Mapping> current_;
  Time goodUntil_{};
  std::thread worker_;
};

}  // namespace

std::unique_ptr<engine::PortMapper> newPortMapper(engine::EventBus& bus, engine::Monitor& monitor, bool upnpDisabled,
                                                  bool onlyTCP443, const Clock& clock) {
  return std::make_unique<gatewayPortMapper>(bus, monitor, upnpDisabled, onlyTCP443, clock);
}

}  // namespace qb::tunneltransport::portmapping
