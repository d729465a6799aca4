// The base of the roads' handler layers while they are being taken apart
// into road objects: it owns the host and forwards what callers outside the
// execution read of it.
#pragma once

#include <memory>
#include <utility>

#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"

namespace qb::gamehost::execution {

// Every accessor calls into one Host, which holds the state the callers share. Constness does not
// pass through the reference member, so a const Core still hands out a mutable host and can run
// afterNativeStop on it. The constructor and the non-virtual destructor are protected, so the
// class serves only as a base and outside code cannot delete a derived object through a Core
// pointer.
class Core {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Host& host() const { return host_; }
  runtime::ProcessSupervisor* supervisor() const { return host_.supervisor(); }
  Result<crypto::X25519PrivateKey> hostAgreementPrivateKey(const Context& ctx) const {
    return host_.hostAgreementPrivateKey(ctx);
  }
  AdapterSource* adapters() const { return host_.adapters(); }
  DistributionSourceResolver* distribution() const { return host_.distribution(); }
  Journal& journal() const { return host_.journal(); }
  const Clock& clock() const { return host_.clock(); }
  HostEnvironment* environment() const { return host_.environment(); }
  Journal* journalOrNull() const { return host_.journalOrNull(); }
  ModLifecycleGuards modLifecycleGuards() const { return host_.modLifecycleGuards(); }
  void SetModNativeLifecycle(modmanager::ports::NativeLifecycle* lifecycle) { host_.setModNativeLifecycle(lifecycle); }
  modmanager::ports::NativeLifecycle* modNativeLifecycle() const { return host_.modNativeLifecycle(); }
  Error afterNativeStop(const Context& ctx, std::string_view instance_id) const {
    return host_.afterNativeStop(ctx, instance_id);
  }
  std::shared_ptr<const DirectoryLayout> layout() const { return host_.layout(); }
  using InstanceIdentityReader = Host::InstanceIdentityReader;
  using ConfigValidator = Host::ConfigValidator;

 protected:
  // The host must not be null, because it is dereferenced here to bind the reference.
  explicit Core(std::unique_ptr<Host> host) : ownedHost_(std::move(host)), host_(*ownedHost_) {}
  ~Core() = default;

  // Must stay declared before host_: members are initialised in declaration order, and host_ binds
  // to the object this pointer owns.
  std::unique_ptr<Host> ownedHost_;
  Host& host_;
};

}  // namespace qb::gamehost::execution
