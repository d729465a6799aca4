// A native adapter for the runtime's tests that starts nothing, and the
// resource policy the tests that run a game give it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::runtime::testutil {

// An adapter that can do nothing but name an identity and a resource group:
// enough to build a supervisor, and a base for adapters that add a role.
class IdleAdapter : public NativeAdapter {
 public:
  Result<FirewallOwnership> ApplyFirewall(const Context&, const PortBundle&, const FirewallOwnership& o) override {
    return o;
  }
  Error AtomicPublish(const Context&, const PublishRequest&) override { return {}; }
  Result<runtime::Capabilities> Capabilities(const Context&) override { return runtime::Capabilities{}; }
  Result<bool> CheckProcessAlive(const Context&, const ProcessHandle&) override { return false; }
  Result<ResourceHandle> CreateResourceGroup(const Context&, const InstanceIdentity& identity,
                                             const ResourcePolicy& policy) override {
    return ResourceHandle{identity.InstanceID, "group", policy};
  }
  Error DestroyResourceGroup(const Context&, const ResourceHandle&) override { return {}; }
  Result<CapacityMeasurement> MeasureCapacity(const Context&, const InstancePaths&) override {
    return CapacityMeasurement{};
  }
  Result<InstanceIdentity> PrepareIdentity(const Context&, std::string_view id) override {
    return InstanceIdentity{std::string(id), "account", "sid", false};
  }
  Result<std::unique_ptr<PortGuard>> ProbePortBundle(const Context&, const PortBundle&) override {
    return Fail(Error::New("no ports here"));
  }
  Error RemoveFirewall(const Context&, const FirewallOwnership&) override { return {}; }
  Error SecureDirectories(const Context&, const InstanceIdentity&, const InstancePaths&) override { return {}; }
  Result<ProcessHandle> StartProcess(const Context&, const InstanceIdentity&, const ResourceHandle&,
                                     const ProcessSpec&) override {
    return Fail(Error::New("no processes here"));
  }
  Error StopProcess(const Context&, const ProcessHandle&, Duration, bool) override { return {}; }
  Result<ExitStatus> WaitProcess(const Context&, const ProcessHandle&) override { return ExitStatus{}; }
};

// Revision 1 of a policy of 1 GiB of memory, CPU weight 50 and a 5 % disk
// reserve.
inline ResourcePolicy GiBPolicy() {
  ResourcePolicy p;
  p.PolicyRevision = 1;
  p.MemoryBytes = 1ULL << 30;
  p.CPUWeight = 50;
  p.DiskReservePercent = 5;
  p.EstimateRevision = 1;
  return p;
}

}  // namespace qb::gamehost::runtime::testutil
