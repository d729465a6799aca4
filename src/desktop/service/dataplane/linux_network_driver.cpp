/*
 * Runs the tunnel of a signed network snapshot on Linux: it creates the packet device, starts the
 * userspace engine on it and manages the device's address, routes and firewall rules. Start must
 * succeed before Apply, which replaces a running engine as a whole; a transport policy update
 * instead changes relays and peer nodes on the engine that is running. Callbacks, measurements and
 * telemetry reach the engine through a shared bundle and the remaining state through separate
 * small locks. Stopping withdraws the published endpoints first and then closes event sources,
 * engine and device.
 */
#include "desktop/service/dataplane/linux_network_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "desktop/service/dataplane/network_component.h"
#include "desktop/service/dataplane/system_icmp.h"
#include "desktop/service/network/endpoint_coordination.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/network/snapshot_progress.h"
#include "desktop/service/relay/relay_latency.h"

namespace qb::desktop::service {
namespace engine = tunneltransport::engine;
using tunneltransport::netlog::Fields;

namespace {

// The product's name and the engine's version, reported to relay servers.
constexpr std::string_view kApplicationName = "quillbrook/1";

// Accepts the tunnel's name itself, or that name, a dash and one or more ASCII digits. If the name
// were "tun", "tun-12" would pass while "tun-" and "tun-1a" would not. The size test is needed
// because all_of is true for an empty suffix.
bool ownedDeviceName(std::string_view name) {
  if (name == kTunnelDeviceName) return true;
  const std::string prefix = std::string(kTunnelDeviceName) + "-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Turns an inventory route into the row the host calls take. Destination and next hop must be
// IPv4, and an empty next hop leaves Gateway at its default. InterfaceLUID is narrowed to 32 bits,
// the width of the device index it is filled from.
Result<platform::IPv4Route> routeRow(const OwnedRoute& route) {
  auto prefix = netip::ParsePrefix(route.Destination);
  if (!prefix || !prefix->addr().Is4()) return Fail(Error::New("owned route destination is invalid"));
  platform::IPv4Route row{*prefix, {}, static_cast<std::uint32_t>(route.InterfaceLUID), route.Metric};
  if (!route.NextHop.empty()) {
    auto hop = netip::ParseAddr(route.NextHop);
    if (!hop || !hop->Is4()) return Fail(Error::New("owned route next hop is invalid"));
    row.Gateway = *hop;
  }
  return row;
}

tunneltransport::netlog::FieldValue portValue(int port) { return std::int64_t{port}; }

// The engine's node as the peer endpoint rules see it.
engineNodeRef engineNodeOf(const engine::Node& node) {
  // A new record is made on each call, so later changes to its endpoints or home relay do not
  // reach the configuration's own node.
  auto out = std::make_shared<engineNode>();
  out->ID = node.ID;
  out->Key.assign(node.NodeKey.begin(), node.NodeKey.end());
  out->Endpoints = node.Endpoints;
  out->HomeRelayRegion = node.HomeRelayRegion;
  return out;
}

// The network log's names of the relayed path and of the path telemetry's
// events: the log's format keeps the names its readers know.
std::string logPathValue(const std::string& path) { return path == kRelayedPath ? "DERP" : path; }
std::string_view logEventName(std::string_view event) {
  return event == "network.linkscan_observed" ? std::string_view("network.netcheck_observed") : event;
}
std::string logFieldName(const std::string& field) { return field == "hopx_peers" ? "derp_peers" : field; }

}  // namespace

Fields mappingObservedFields(const engine::PortMappingResult& mapping, Time now) {
  // The engine names NAT-PMP "natpmp".
  const std::string_view type = mapping.Type;
  const char* protocol = type == "pcp"                      ? "PCP"
                         : type == "pmp" || type == "natpmp" ? "PMP"
                         : type == "upnp"                    ? "UPNP"
                                                             : "UNKNOWN";
  // The cast drops fractions of a millisecond. A mapping that ends in 1.5 seconds logs 1500; one
  // already past its end gives a negative difference, which is logged as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(mapping.GoodUntil - now).count();
  return {{"protocol", std::string(protocol)}, {"lifetime_ms", std::int64_t{std::max<std::int64_t>(0, left)}}};
}

// ---- the packet-flow gate -----------------------------------------------------

Error tunnelDataPlaneLifecycle::Start() {
  // The writer lock is held while the wrapper starts, so Ready cannot return true before the start
  // is complete. A failed start leaves started_ false and may be repeated; after a successful one,
  // another start is refused.
  sync::WriterLock lock(mu_);
  if (started_) return Error::New("the engine's tunnel wrapper has already been started");
  QB_CHECK(wrapper_.Start());
  started_ = true;
  return {};
}

bool tunnelDataPlaneLifecycle::Ready() const {
  sync::ReaderLock lock(mu_);
  return started_;
}

LinuxNetworkDriver::engineBundle::~engineBundle() {
  // The engine closes before the device it was started on. This runs when the last holder lets go
  // of the bundle, which also makes it the cleanup for a start that fails part way. After a normal
  // stop the device was closed once already, so its Close has to bear a second call.
  if (engine) engine->Close();
  if (device) device->Close();
}

// ---- construction and setters ------------------------------------------------

LinuxNetworkDriver::LinuxNetworkDriver(LinuxNetworkDriverOptions options)
    : loadTunnelKey_(std::move(options.LoadTunnelKey)),
      newEngine_(std::move(options.NewEngine)),
      host_(options.Host ? std::move(options.Host) : newLinuxNetworkHost()),
      clock_(*options.clock),
      systemPing_(options.SystemPing ? std::move(options.SystemPing) : systemICMPEcho),
      relayResolver_(std::move(options.RelayResolver)),
      verifyComponent_(options.VerifyComponent ? std::move(options.VerifyComponent) : VerifyNetworkComponent),
      firewall_(*host_, clock_),
      networkLog_(std::move(options.NetworkLog)),
      engineLog_(std::move(options.EngineLog)),
      portMappingEnabled_(options.PortMappingEnabled),
      sweepLog_(std::move(options.SweepLog)) {}

LinuxNetworkDriver::~LinuxNetworkDriver() = default;

Result<std::unique_ptr<LinuxNetworkDriver>> NewLinuxNetworkDriver(LinuxNetworkDriverOptions options) {
  // The key loader and the clock have no default, and the constructor dereferences the clock, so
  // both are checked before it runs. A missing host, ping or component check is filled in there; a
  // missing engine factory is noticed when a tunnel is applied.
  if (!options.LoadTunnelKey) return Fail(Error::New("tunnel key loader is required"));
  if (options.clock == nullptr) return Fail(Error::New("network driver clock is required"));
  return std::unique_ptr<LinuxNetworkDriver>(new LinuxNetworkDriver(std::move(options)));
}

void LinuxNetworkDriver::SetLocalEndpointCallback(std::function<void(const LocalEndpointUpdate&)> callback) {
  sync::WriterLock lock(endpointCallbackMu_);
  localEndpointCallback_ = std::move(callback);
}

void LinuxNetworkDriver::SetNetworkChangeCallback(std::function<void()> callback) {
  sync::MutexLock lock(networkChangeMu_);
  networkChangeCallback_ = std::move(callback);
}

void LinuxNetworkDriver::publishNetworkChange() {
  std::function<void()> callback;
  {
    // The callback is copied under the lock and called after it is released, so it may set a new
    // callback or call back into the driver without blocking on this mutex.
    sync::MutexLock lock(networkChangeMu_);
    callback = networkChangeCallback_;
  }
  if (callback) callback();
}

void LinuxNetworkDriver::publishLocalEndpointUpdate(const LocalEndpointUpdate& update) {
  std::function<void(const LocalEndpointUpdate&)> callback;
  {
    sync::ReaderLock lock(endpointCallbackMu_);
    callback = localEndpointCallback_;
  }
  if (callback) callback(update);
}

void LinuxNetworkDriver::publishLocalEndpointSelection(const std::string& profileID, const std::string& roomID,
                                                       const NormalizedCandidates& selection) {
  bool changed = false;
  {
    sync::MutexLock lock(collectedMu_);
    // A change decides about the log entry alone; the endpoint callback receives the selection
    // either way. The last list is cleared for each new engine, so its first non-empty selection
    // is logged even if it equals the previous engine's. A different truncated count with the same
    // candidates is not logged.
    changed = lastCollectedCandidates_ != selection.Candidates;
    if (changed) lastCollectedCandidates_ = selection.Candidates;
  }
  if (changed && networkLog_) {
    const candidateCounts c = candidatesCollectedCounts(selection);
    emitNetworkLog("network.candidates_collected", {{"local_ipv4", c.localIPv4},
                                                    {"local_ipv6", c.localIPv6},
                                                    {"stun_ipv4", c.stunIPv4},
                                                    {"stun_ipv6", c.stunIPv6},
                                                    {"mapped_ipv4", c.mappedIPv4},
                                                    {"mapped_ipv6", c.mappedIPv6},
                                                    {"truncated_count", c.truncated}});
  }
  publishLocalEndpointUpdate({profileID, roomID, selection.Candidates});
}

void LinuxNetworkDriver::emitNetworkLog(std::string_view event, Fields fields) {
  if (networkLog_) (void)networkLog_->Log(event, fields);
}

std::vector<std::string> LinuxNetworkDriver::AdapterRecoverySummary() {
  const auto removed = staleDevicesRemoved_.load();
  const auto fallbacks = adapterNameFallbacks_.load();
  // Both counters are reported as soon as one is not zero: a single fallback without removals
  // gives stale_tunnel_devices_removed=0 and tunnel_name_fallbacks=1.
  if (removed == 0 && fallbacks == 0) return {};
  return {"stale_tunnel_devices_removed=" + std::to_string(removed),
          "tunnel_name_fallbacks=" + std::to_string(fallbacks)};
}

// The caller shares ownership, so the objects in the bundle stay allocated for it even after a
// stop has cleared engine_. Null means that no engine is installed. Take one copy per operation:
// two calls could return two different engines.
std::shared_ptr<const LinuxNetworkDriver::engineBundle> LinuxNetworkDriver::bundle() const {
  sync::MutexLock lock(bundleMu_);
  return engine_;
}

// The configuration is constant and gets replaced as a whole, so a caller can read one consistent
// version after the lock is released.
std::shared_ptr<const meshSnapshotConfig> LinuxNetworkDriver::activeTunnelConfig() const {
  sync::MutexLock lock(configMu_);
  return activeTunnelConfig_;
}

void LinuxNetworkDriver::recordPeerSessionState(const engine::Key& key, int state) {
  const std::uint8_t stored = storedPeerSessionState(state);
  sync::WriterLock lock(peerSessionMu_);
  // The map exists while an engine is being started or runs. A callback that arrives after the
  // stop finds none, and its state is dropped.
  if (peerSessionStates_) (*peerSessionStates_)[key] = stored;
}

// ---- tunnel devices, addresses and routes --------------------------------------

Result<std::uint32_t> LinuxNetworkDriver::removeStaleTunnelDevices() {
  // Goes through all links and deletes the tun devices that bear this service's alias and have no
  // holder. A failure at one device does not end the sweep; failures are collected and returned
  // together.
  auto links = host_->ListLinks();
  if (!links) return Fail(Wrap(links.error(), "enumerate network devices: %w"));
  std::uint32_t removed = 0;
  std::vector<Error> failures;
  for (const auto& link : *links) {
    if (link.Alias != kTunnelDeviceAlias || link.Kind != "tun") continue;
    // A device with the mark that a running process still holds is the live
    // tunnel of another service on this machine (another data root), never
    // one a killed run left: it stays.
    auto holders = host_->TunDeviceHolders(link.Name);
    if (!holders) {
      failures.push_back(Errorf("find the holder of QuillBrook device %s: %w", link.Name, holders.error()));
      // Without an answer about holders the device could be a live tunnel, so it is left in place
      // and the failure is reported.
      continue;
    }
    if (!holders->empty()) {
      sweepLog_.Info("tunnel device of another running service left in place",
                     {{"device", link.Name}, {"index", static_cast<std::int64_t>(link.Index)},
                      {"holder_pid", static_cast<std::int64_t>(holders->front())}});
      continue;
    }
    // "Not found" means the device disappeared between the listing and this call. The goal is
    // reached, so it is counted as removed.
    if (Error err = host_->DeleteLink(link.Index); err && !platform::IsNetlinkNotFound(err)) {
      failures.push_back(Errorf("remove stale QuillBrook device %d: %w", link.Index, err));
    } else {
      sweepLog_.Info("stale tunnel device removed: no running process holds it",
                     {{"device", link.Name}, {"index", static_cast<std::int64_t>(link.Index)}});
      ++removed;
    }
  }
  if (!failures.empty()) {
    // On failure the caller receives the error without a count, so the devices that did go are
    // added to the total here. On success each caller adds the returned number itself; adding it
    // here as well would count it twice.
    staleDevicesRemoved_ += removed;
    return Fail(Join(failures));
  }
  return removed;
}

// Tries the usual name, then the same name again after a sweep of stale devices, and last the
// fallback name. The recovery starts when the name is already taken; any other error of the first
// attempt is returned at once.
Result<std::shared_ptr<tunnelPacketDevice>> LinuxNetworkDriver::createPacketDevice() {
  auto first = host_->CreateTun(kTunnelDeviceName, kTunnelMTU, kTunnelDeviceAlias);
  if (first || !platform::IsNetlinkExists(first.error())) return first;
  Error removeErr;
  if (auto removed = removeStaleTunnelDevices()) {
    staleDevicesRemoved_ += *removed;
  } else {
    removeErr = removed.error();
  }
  Error retryErr;
  // A failed sweep skips the second attempt but not the fallback name. The second attempt can also
  // fail after a successful sweep, because a device held by another running process keeps the
  // name.
  if (!removeErr) {
    auto retry = host_->CreateTun(kTunnelDeviceName, kTunnelMTU, kTunnelDeviceAlias);
    if (retry) return retry;
    retryErr = retry.error();
  }
  auto fallback = host_->CreateTun(kTunnelFallbackDeviceName, kTunnelMTU, kTunnelDeviceAlias);
  if (fallback) {
    ++adapterNameFallbacks_;
    return fallback;
  }
  // Reports the steps together, since the last error alone would not show why the usual name could
  // not be had.
  return Fail(Join(first.error(), removeErr, retryErr, fallback.error()));
}

Result<std::vector<std::uint64_t>> LinuxNetworkDriver::ownedInterfaceIndexes() {
  // A set, because the active interface is normally in the link list too and must appear once.
  // Links need the alias and a fitting name here, which is stricter about names than the stale
  // device sweep.
  std::set<std::uint64_t> owned;
  if (interfaceIndex_ != 0) owned.insert(interfaceIndex_);
  auto links = host_->ListLinks();
  if (!links) {
    return Fail(Wrap(links.error(), "enumerate QuillBrook interfaces: %w"));
  }
  for (const auto& link : *links) {
    if (link.Index == 0 || link.Alias != kTunnelDeviceAlias || !ownedDeviceName(link.Name)) continue;
    // Another running service's device (another data root's) is its own.
    auto holders = host_->TunDeviceHolders(link.Name);
    // With this process as pid 400, a device held by pid 500 is skipped. The active interface is
    // exempt from the test and stays in the list.
    if (link.Index != interfaceIndex_ && holders &&
        std::any_of(holders->begin(), holders->end(), [](int pid) { return pid != ::getpid(); })) {
      continue;
    }
    owned.insert(link.Index);
  }
  return std::vector<std::uint64_t>(owned.begin(), owned.end());
}

Error LinuxNetworkDriver::deleteAllAddresses(std::uint64_t index) {
  // Index 0 stands for "no interface" and is a success with nothing to do. An address that
  // vanished after the listing counts as deleted, and the other deletions go on after a failure.
  if (index == 0) return {};
  auto addresses = host_->ListIPv4Addresses(static_cast<std::uint32_t>(index));
  if (!addresses) return Wrap(addresses.error(), "list tunnel addresses: %w");
  std::vector<Error> failures;
  for (const auto& a : *addresses) {
    if (Error err = host_->DeleteIPv4Address(a); err && !platform::IsNetlinkNotFound(err)) failures.push_back(err);
  }
  return Join(failures);
}

Error LinuxNetworkDriver::replaceOwnedInterfaceAddress(std::uint64_t previous, std::uint64_t current,
                                                       netip::Addr address) {
  if (current == 0) return Error::New("current tunnel interface index is required");
  if (!address.Is4()) return Error::New("current tunnel address must be IPv4");
  // The replaced interface is cleared first, so the tunnel address is not left on two interfaces.
  // When both indexes are equal, the one clearing below is enough.
  if (previous != 0 && previous != current) {
    if (Error err = deleteAllAddresses(previous)) return Errorf("clear replaced tunnel interface addresses: %w", err);
  }
  if (Error err = deleteAllAddresses(current)) return Errorf("clear current tunnel interface addresses: %w", err);
  // A /32 holds the device's own address and no subnet; peers are reached through the owned
  // routes. "Exists" means the wanted address is already there and counts as success.
  Error err = host_->AddIPv4Address({static_cast<std::uint32_t>(current), address, 32});
  if (err && !platform::IsNetlinkExists(err)) return Errorf("create tunnel address: %w", err);
  return {};
}

Error LinuxNetworkDriver::createRoute(const OwnedRoute& route) {
  auto row = QB_TRY(routeRow(route));
  return host_->AddIPv4Route(row);
}

Error LinuxNetworkDriver::deleteRoute(const OwnedRoute& route) {
  auto row = QB_TRY(routeRow(route));
  return host_->DeleteIPv4Route(row);
}

// ---- firewall --------------------------------------------------------------------

Result<std::vector<networkFirewallRule>> LinuxNetworkDriver::firewallRules(const SignedNetworkSnapshot& snapshot) {
  // The rules need the device name and the port the engine really bound, so this can succeed only
  // after applyTunnelConfig has set the index, the bundle and the port observation.
  if (interfaceIndex_ == 0) return Fail(Error::New("network firewall requires an active tunnel interface"));
  auto b = bundle();
  if (!b || !b->device) return Fail(Error::New("network firewall requires an active tunnel interface"));
  return buildNetworkFirewallRules(snapshot, b->device->Name(), static_cast<std::uint16_t>(engineObservation_.ActualPort));
}

Error LinuxNetworkDriver::reconcileFirewall(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                                            std::string_view operation) {
  auto rules = firewallRules(snapshot);
  if (!rules) {
    firewall_.invalidate();
    return rules.error();
  }
  return firewall_.reconcile(ctx, operation, *rules);
}

// ---- lifecycle ---------------------------------------------------------------------

Error LinuxNetworkDriver::Start(const Context&) {
  // A repeated call does nothing. started_ is set as the last step, so a failed check or sweep
  // leaves the driver unstarted and the call can be made again.
  if (started_) return {};
  // The tunnel driver is checked at its fixed path before it is opened.
  QB_CHECK(verifyComponent_(kTunnelComponentDirectory, kTunnelComponentPath));
  QB_CHECK(host_->TunAvailable());
  // A device of a run that was killed keeps its address and routes (they
  // lead nowhere): take it away before anything else.
  auto removed = removeStaleTunnelDevices();
  if (!removed) return removed.error();
  staleDevicesRemoved_ += *removed;
  started_ = true;
  return {};
}

// Steps 1 to 8 validate the snapshot and leave the running tunnel alone. Step 9 stops the old
// engine and starts the new one, and the steps after it move routes, address and firewall rules to
// the new interface. Success returns the complete list of owned routes. After a failure past step
// 9 the previous tunnel is no longer running, so going back takes a call to Restore.
Result<std::vector<OwnedRoute>> LinuxNetworkDriver::Apply(const Context& ctx, std::string_view profileID,
                                                          const SignedNetworkSnapshot& snapshot,
                                                          const std::vector<OwnedRoute>& previousOwned) {
  if (Error err = ctx.Err()) return Fail(err);                                         // 1
  if (!started_) return Fail(ErrDriverNotStarted);                                     // 2
  // Schema version 2 needs the time at which the policy was received; a time that is present but
  // zero counts as missing.
  if (snapshot.SchemaVersion == 2 && (!snapshot.policyReceivedAt || *snapshot.policyReceivedAt == Time{})) {  // 3
    return Fail(ErrSnapshotInvalid);
  }
  DevicePrivateKey key = loadTunnelKey_(ctx, profileID);                               // 4
  if (key.Err) return Fail(key.Err);
  // The key must belong to the device the snapshot was made for, or the tunnel would run under an
  // identity the snapshot does not name.
  if (key.Identity.DeviceID != snapshot.TargetDeviceID) return Fail(ErrIdentityAuthorization);  // 5
  auto built = buildMeshSnapshotConfig(snapshot, key.Key.view(), clock_.Now());        // 6
  if (!built) return Fail(built.error());
  auto config = std::make_shared<const meshSnapshotConfig>(std::move(*built));
  auto address = netip::ParseAddr(snapshot.VirtualIPv4);                               // 7
  if (!address || !address->Is4()) return Fail(ErrSnapshotInvalid);
  // Must be read before step 9, which overwrites interfaceIndex_. Step 11 needs the old value to
  // clear the addresses of the replaced interface.
  const std::uint64_t previousIndex = interfaceIndex_;                                 // 8
  if (Error err = applyTunnelConfig(profileID, snapshot, config)) return Fail(err);     // 9
  for (const auto& route : previousOwned) {                                            // 10
    // Step 9 has already closed the old device, and Linux drops a device's routes together with
    // it, so "not found" is a normal answer here.
    if (Error err = deleteRoute(route); err && !platform::IsNetlinkNotFound(err)) {
      return Fail(Errorf("delete owned route %s: %w", route.RouteID, err));
    }
  }
  if (Error err = replaceOwnedInterfaceAddress(previousIndex, interfaceIndex_, *address)) return Fail(err);  // 11
  auto routes = snapshotOwnedRoutes(snapshot.TargetDeviceID, interfaceIndex_, kOwnedRouteMetric, snapshot);  // 12
  if (!routes) return Fail(routes.error());
  // Filled as the loop goes, so that a failure at the third route takes the first two away again
  // before the error is returned.
  std::vector<OwnedRoute> created;                                                     // 13
  for (const auto& route : *routes) {
    Error err = createRoute(route);
    if (err && !platform::IsNetlinkExists(err)) {
      for (const auto& done : created) (void)deleteRoute(done);
      return Fail(Errorf("create owned route %s: %w", route.RouteID, err));
    }
    created.push_back(route);
  }
  if (Error err = reconcileFirewall(ctx, snapshot, "APPLY")) {                          // 14
    // A failed apply hands no routes back to its caller, so the routes of
    // this call would be nobody's: they go now.
    for (const auto& done : created) (void)deleteRoute(done);
    return Fail(Errorf("apply owned network firewall: %w", err));
  }
  return std::move(*routes);                                                           // 15
}

Result<std::vector<OwnedRoute>> LinuxNetworkDriver::Restore(const Context& ctx, std::string_view previousProfileID,
                                                            const SignedNetworkSnapshot* previous,
                                                            const std::vector<OwnedRoute>& previousOwned,
                                                            const std::vector<OwnedRoute>& failedOwned) {
  // Routes of the failed attempt go first, since they could collide with the ones Apply creates
  // next. With no previous snapshot there is no state to return to, so the tunnel is removed and
  // the owned list is empty.
  for (const auto& route : failedOwned) {
    if (Error err = deleteRoute(route); err && !platform::IsNetlinkNotFound(err)) return Fail(err);
  }
  if (previous != nullptr) return Apply(ctx, previousProfileID, *previous, previousOwned);
  if (Error err = Remove(ctx, {})) return Fail(err);
  return std::vector<OwnedRoute>{};
}

// Goes on after a failure and returns the errors joined, so one route that cannot be deleted does
// not keep addresses or firewall rules in place. A context that is already cancelled ends the call
// before the first step.
Error LinuxNetworkDriver::Remove(const Context& ctx, const std::vector<OwnedRoute>& owned) {
  if (Error err = ctx.Err()) return err;
  std::vector<Error> failures;
  failures.push_back(firewall_.remove(ctx));
  failures.push_back(stopTunnel("AUTHORIZATION_LOST"));
  for (const auto& route : owned) {
    if (Error err = deleteRoute(route); err && !platform::IsNetlinkNotFound(err)) failures.push_back(err);
  }
  auto indexes = ownedInterfaceIndexes();
  std::vector<std::uint64_t> list;
  if (indexes) {
    list = *indexes;
  } else {
    failures.push_back(indexes.error());
    // If the links cannot be listed, the interface this driver knows about is still cleared.
    if (interfaceIndex_ != 0) list.push_back(interfaceIndex_);
  }
  for (auto index : list) failures.push_back(deleteAllAddresses(index));
  // A device of this service that no engine holds (one a killed run left)
  // has no use; the running one was closed by the stop.
  if (auto stale = removeStaleTunnelDevices()) {
    staleDevicesRemoved_ += *stale;
  } else {
    failures.push_back(stale.error());
  }
  // Reset after the address cleanup, which reads it in both the normal and the fallback branch.
  interfaceIndex_ = 0;
  return Join(failures);
}

Error LinuxNetworkDriver::Close() {
  // The ten-second limit starts from the background context, so shutdown does not depend on
  // whether a caller's context is still alive.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10), clock_);
  std::vector<Error> failures;
  if (firewall_.health() != 3) failures.push_back(firewall_.remove(ctx));
  failures.push_back(stopTunnel("SHUTDOWN"));
  interfaceIndex_ = 0;
  // A later Apply is refused with ErrDriverNotStarted until Start has succeeded again.
  started_ = false;
  cancel();
  return Join(failures);
}

// ---- engine start and stop ----------------------------------------------------------

Error LinuxNetworkDriver::applyTunnelConfig(std::string_view profileIDView, const SignedNetworkSnapshot& snapshotIn,
                                            std::shared_ptr<const meshSnapshotConfig> config) {
  // Profile and snapshot are copied before the stop, so they stay valid even if the arguments
  // refer to state that stopTunnel clears.
  const std::string profileID(profileIDView);
  const SignedNetworkSnapshot snapshot = snapshotIn;
  // Read before the stop, which empties the bundle; read later, each start would be logged as a
  // first one.
  const bool restarted = bundle() != nullptr;
  QB_CHECK(stopTunnel("RESTARTED"));                                                    // 1
  auto address = netip::ParseAddr(snapshot.VirtualIPv4);                                // 2
  if (!address || !address->Is4()) return ErrSnapshotInvalid;
  if (!newEngine_) return ErrTunnelEngineUnavailable;
  // The local result is the bundle's owner until recordStartedTunnel stores it. An early return
  // before that point destroys it, which closes the engine and the device.
  startedEngine started = QB_TRY(startEngineBundle(*config));                           // 4-9, 15
  const std::shared_ptr<engineBundle>& bundleOwned = started.bundle;
  engine::Engine& e = *bundleOwned->engine;
  engine::Conn& conn = *bundleOwned->conn;
  const int port = conn.LocalPortIPv4();                                                // 11
  // The engine was asked for the default port, so any other result counts as a fallback, including
  // 0.
  const tunnelPortObservation observation{port, port != engine::kDefaultListenPort};
  engineObservation_ = observation;
  engineConfigVersion_ = snapshot.ConfigVersion;
  if (observation.Fallback) {
    emitNetworkLog("network.port_fallback",
                   {{"expected_port", portValue(engine::kDefaultListenPort)}, {"fallback", bool{true}}});
  }
  // The event clients subscribe before the engine is configured, so events raised by the steps
  // below already have a listener.
  tunnelEventClients clients = wireLocalEndpoints(profileID, snapshot, *address, *bundleOwned);  // 12
  installEngineCallbacks(e, conn);                                                      // 13-17
  {
    // The lookup callbacks installed just above answer from this configuration. It has to be set
    // before the engine receives its peers, or they would report each one as unknown.
    sync::MutexLock lock(configMu_);                                                    // 18
    activeTunnelConfig_ = config;
  }
  // Undoes what has been set up so far. The event clients are not stored in members yet, so a
  // later stopTunnel could not find them; they are closed here through the local copies.
  auto failStarted = [&](Error err) {
    clients.mapping->Close();
    clients.endpointEvents->Close();
    clients.endpoints->Close();
    {
      sync::MutexLock lock(configMu_);
      activeTunnelConfig_.reset();
    }
    sync::WriterLock lock(peerSessionMu_);
    peerSessionStates_.reset();
    return err;  // the bundle closes the engine and the device as it goes
  };
  e.SetSelfNode(config->Self);                                                          // 19
  e.SetPacketFilter(snapshotPacketFilter(*config));
  conn.SetRelayMap(config->RelayMap);                                                   // 20
  conn.SetNetworkMap({config->Self, config->Peers});
  auto home = std::make_shared<relayHomeState>();
  if (config->relayRegions.PreferredRegionID != 0) {                                    // 21
    (void)conn.SetPreferredHomeRegion(config->relayRegions.PreferredRegionID);
    // RelayRuntime ignores frames older than this time and reports it as the start of the
    // connection attempt.
    home->homeForcedAt = clock_.Now();
  }
  for (const auto& [key, prefixes] : config->allowedByKey) {                            // 22
    if (!prefixes.empty()) e.SyncDevicePeer(key);
  }
  // ErrNoChanges says that the engine already has this configuration, which is as good as applying
  // it.
  if (Error err = e.Reconfig(config->WireGuard, config->Router, config->DNS); err && !Is(err, engine::ErrNoChanges)) {  // 23
    return failStarted(Errorf("apply the userspace tunnel engine configuration: %w", err));
  }
  // Started after the packet filter, the peers and the engine configuration are in place, so no
  // traffic passes through a half-configured tunnel. HealthCheck takes its readiness from the same
  // object.
  if (Error err = bundleOwned->dataPlane->Start()) {                                    // 24
    return failStarted(Errorf("start the tunnel data plane: %w", err));
  }
  home->relayRegions = config->relayRegions;                                            // 25
  // Makes the bundle visible to readers. From here on stopTunnel takes the tunnel down, and the
  // failure helper above must no longer be used.
  recordStartedTunnel(profileID, snapshot, *config, started, home);                     // 25-26
  mappingEvents_ = clients.mapping;                                                     // 27
  localEndpoints_ = clients.endpoints;
  localEndpointEvents_ = clients.endpointEvents;
  // The callback shares ownership of the publisher but merely borrows the connection, which
  // belongs to the engine. stopTunnel removes the callback before it stops the engine.
  e.SetStatusCallback([endpoints = clients.endpoints, connection = &conn](const engine::Status& status,
                                                                          const Error& err) {
    if (!err) endpoints->observeEndpoints(status.LocalAddrs, connection->LastReport());
  });
  // The IPv4 port was already bound before the event client subscribed, so it is passed on by
  // hand. Zero means there is no port to publish.
  if (port != 0) clients.endpoints->observePort(static_cast<std::uint16_t>(port), "udp4");
  emitNetworkLog("network.engine_started",                                              // 28
                 {{"actual_port", portValue(observation.ActualPort)},
                  {"fallback", bool{observation.Fallback}},
                  {"config_version", std::uint64_t{snapshot.ConfigVersion}},
                  {"peer_count", std::uint64_t{activePeerCount_}},
                  {"reason", std::string(restarted ? "RESTARTED" : "STARTED")}});
  bool watchChanges = false;
  {
    sync::MutexLock lock(networkChangeMu_);
    // Decided once per engine: a callback set for the first time after this point takes effect
    // with the next start. Replacing an existing one works at once, because publishNetworkChange
    // reads the current callback each time.
    watchChanges = static_cast<bool>(networkChangeCallback_);
  }
  if (bundleOwned->monitor != nullptr && watchChanges) {                                // 29
    unregisterNetworkChange_ = bundleOwned->monitor->RegisterChangeCallback([this] { publishNetworkChange(); });
  }
  // The status callback is installed by now, so the answer can give the publisher its first local
  // addresses.
  e.RequestStatus();                                                                    // 30
  return {};
}

Result<LinuxNetworkDriver::startedEngine> LinuxNetworkDriver::startEngineBundle(
    const meshSnapshotConfig& config) {
  auto device = createPacketDevice();                                                   // 4
  if (!device) return Fail(Errorf("create verified tunnel packet device: %w", device.error()));
  const std::uint32_t index = (*device)->Index();                                       // 5
  // Index 0 is this driver's mark for "no interface", so a device that reports it could not be
  // told apart from a missing one.
  if (index == 0) {
    (*device)->Close();
    return Fail(Error::New("tunnel device returned an invalid interface index"));
  }
  auto bundleOwned = std::make_shared<engineBundle>();
  bundleOwned->device = *device;
  bundleOwned->bus = std::make_shared<engine::EventBus>();                              // 6
  bundleOwned->health = std::make_shared<engine::HealthTracker>();                      // 7
  bundleOwned->registry = std::make_shared<metrics::InMemory>();
  // The handshake floors and answered pings that stopTunnel saved from earlier engines are passed
  // in, so a restart does not begin without them.
  auto eng = newEngine_(engine::Options{.Device = *device,                              // 8
                                        .Bus = bundleOwned->bus,
                                        .Health = bundleOwned->health,
                                        .Metrics = bundleOwned->registry,
                                        .DiscoPrivateKey = config.DiscoPrivateKey,
                                        .ListenPort = engine::kDefaultListenPort,
                                        .ApplicationName = std::string(kApplicationName),
                                        .HandshakeFloors = handshakeFloors_,
                                        .AnsweredPings = answeredPings_,
                                        .Log = engineLog_});
  if (!eng) {
    (*device)->Close();
    return Fail(Errorf("start the userspace tunnel engine: %w", eng.error()));
  }
  bundleOwned->engine = std::move(*eng);
  engine::Engine& e = *bundleOwned->engine;
  bundleOwned->conn = e.Connection();                                                   // 9
  bundleOwned->monitor = e.NetworkMonitor();
  if (bundleOwned->conn == nullptr) return Fail(Error::New("the userspace tunnel engine exposed no connection layer"));
  engine::Wrapper* wrapper = e.TunnelWrapper();
  if (wrapper == nullptr) return Fail(Error::New("the userspace tunnel engine exposed no tunnel wrapper"));
  bundleOwned->dataPlane = std::make_shared<tunnelDataPlaneLifecycle>(*wrapper);        // 15
  return startedEngine{std::move(bundleOwned), index};
}

// Puts two clients on the engine's event bus. One writes port mappings to the network log; the
// other feeds listen ports and mappings to a publisher, whose selections go to
// publishLocalEndpointSelection. Profile and room are captured by value, so a selection carries
// the room of the engine that produced it, whatever the members hold by then.
LinuxNetworkDriver::tunnelEventClients LinuxNetworkDriver::wireLocalEndpoints(const std::string& profileID,
                                                                              const SignedNetworkSnapshot& snapshot,
                                                                              netip::Addr address,
                                                                              engineBundle& started) {
  tunnelEventClients out;
  out.mapping = started.bus->NewClient("quillbrook-service");
  out.mapping->OnPortMapping([this](const engine::PortMappingResult& r) {
    emitNetworkLog("network.mapping_observed", mappingObservedFields(r, clock_.Now()));
  });
  // The local endpoints of this engine, published as they change.
  auto endpoints = std::make_shared<localEndpointPublisher>(
      address,
      [this, profileID, room = snapshot.RoomID](tunnelListenPorts ports, const NormalizedCandidates& selection) {
        listenPortFixed_ = ports.IPv4 == engine::kDefaultListenPort;
        publishLocalEndpointSelection(profileID, room, selection);
      },
      clock_);
  out.endpoints = endpoints;
  out.endpointEvents = started.bus->NewClient("quillbrook-local-endpoints");
  out.endpointEvents->OnListenPorts([endpoints](const engine::ListenPorts& ports) {
    if (ports.IPv4 != 0) endpoints->observePort(ports.IPv4, "udp4");
    if (ports.IPv6 != 0) endpoints->observePort(ports.IPv6, "udp6");
  });
  out.endpointEvents->OnPortMapping([endpoints](const engine::PortMappingResult& r) { endpoints->observeMapping(r); });
  // The closure holds a plain pointer to the engine's connection. The publisher must therefore be
  // closed while the engine still exists, as stopTunnel and the failure path of applyTunnelConfig
  // do.
  endpoints->setRefresh([connection = started.conn] { connection->ReSTUN("quillbrook-listen-port-changed"); });
  {
    sync::MutexLock lock(collectedMu_);
    lastCollectedCandidates_.clear();
  }
  return out;
}

void LinuxNetworkDriver::installEngineCallbacks(engine::Engine& e, engine::Conn& conn) {
  conn.SetNetworkInfoCallback([this](const engine::NetworkInfo& info) {                 // 13
    sync::MutexLock lock(networkInfoMu_);
    lastNetworkInfo_ = info;
  });
  {
    sync::MutexLock lock(networkInfoMu_);
    lastNetworkInfo_.reset();
  }
  {
    sync::WriterLock lock(peerSessionMu_);                                              // 16
    // An empty map, unlike a missing one, lets recordPeerSessionState store values. It is created
    // before the callback is installed, so the first reported state is not lost.
    peerSessionStates_.emplace();
  }
  e.SetPeerSessionStateCallback([this](const engine::Key& k, int s) { recordPeerSessionState(k, s); });
  // The lookups fetch the active configuration on each call instead of capturing it, so a policy
  // update reaches them without installing them again. No configuration and an unknown key both
  // give nullopt.
  e.SetPeerConfigLookup([this](const engine::Key& k) -> std::optional<std::vector<netip::Prefix>> {  // 17
    auto cfg = activeTunnelConfig();
    if (!cfg) return std::nullopt;
    auto it = cfg->allowedByKey.find(k);
    if (it == cfg->allowedByKey.end()) return std::nullopt;
    return it->second;
  });
  e.SetPeerByIPPacketLookup([this](netip::Addr a) -> std::optional<engine::Key> {
    auto cfg = activeTunnelConfig();
    if (!cfg) return std::nullopt;
    auto route = cfg->peerForIP(a);
    // An address that leads to this device itself has no peer to send packets to. The lookup below
    // does return it, marked as self.
    if (!route || route->Node.NodeKey == cfg->Self.NodeKey) return std::nullopt;
    return route->Node.NodeKey;
  });
  e.SetPeerByIPLookup([this](netip::Addr a) -> std::optional<engine::PeerRoute> {
    auto cfg = activeTunnelConfig();
    if (!cfg) return std::nullopt;
    auto route = cfg->peerForIP(a);
    if (!route) return std::nullopt;
    return engine::PeerRoute{route->Node, route->Node.NodeKey == cfg->Self.NodeKey, route->Prefix};
  });
}

void LinuxNetworkDriver::recordStartedTunnel(const std::string& profileID, const SignedNetworkSnapshot& snapshot,
                                             const meshSnapshotConfig& config, const startedEngine& started,
                                             std::shared_ptr<relayHomeState> home) {
  interfaceIndex_ = started.index;
  {
    sync::MutexLock lock(bundleMu_);
    engine_ = started.bundle;
    relayHome_ = std::move(home);
  }
  // The stop before a restart raises the counter too, so a restart moves it by two, for example
  // from 4 to 6.
  generation_++;
  transportPolicy_.installed(profileID, snapshot);
  activeProfileID_ = profileID;
  activeRoomID_ = snapshot.RoomID;
  activePeerCount_ = config.peerByDeviceID.size();
  activeGameHostIDs_.clear();                                                           // 26
  for (const auto& peer : routingPeers(snapshot)) {
    // Stored under the runtime peer ID, the form in which UpdatePeerEndpoints and ObservePathState
    // look a game host up.
    if (peer.resourceKind == "GAME_HOST") activeGameHostIDs_.insert(runtimePeerID(snapshot, peer));
  }
  {
    sync::MutexLock lock(peerNodesMu_);
    activePeerNodes_.clear();
    for (const auto& [id, node] : config.peerByDeviceID) activePeerNodes_[id] = engineNodeOf(node);
    // This copy lies under the same lock as the nodes, so ObservePathState sees nodes and game
    // hosts of the same start.
    activePeerGameHosts_ = activeGameHostIDs_;
  }
  {
    sync::WriterLock lock(candidateSourcesMu_);
    // Present but empty: recordPeerCandidateSources stores something only while this map exists.
    peerCandidateSources_.emplace();
  }
}

// Ends the running tunnel, if there is one, and clears the state tied to it. With no engine, as on
// the first apply, it returns no error and logs no stop event. interfaceIndex_ is left alone on
// purpose of its callers: Apply still needs the old index afterwards, and Remove clears the
// addresses of that interface.
Error LinuxNetworkDriver::stopTunnel(std::string_view reason) {
  generation_++;                                                                        // 1
  transportPolicy_.stopped();
  firewall_.invalidate();                                                               // 2
  // Saved for the log event near the end, which describes the tunnel as it ran; activePeerCount_
  // is already zero by then.
  const std::size_t peers = activePeerCount_;                                           // 3
  const tunnelPortObservation observation = engineObservation_;
  const std::uint64_t version = engineConfigVersion_;
  if (!activeProfileID_.empty() && !activeRoomID_.empty()) {                            // 5
    // The empty candidate list withdraws what was published for this room. It has to go out before
    // the profile and room IDs are cleared below.
    publishLocalEndpointUpdate({activeProfileID_, activeRoomID_, {}});
  }
  if (unregisterNetworkChange_) {                                                       // 6
    unregisterNetworkChange_();
    unregisterNetworkChange_ = nullptr;
  }
  if (localEndpoints_) {
    localEndpoints_->Close();
    localEndpoints_.reset();
  }
  if (localEndpointEvents_) {
    localEndpointEvents_->Close();
    localEndpointEvents_.reset();
  }
  if (mappingEvents_) {
    mappingEvents_->Close();
    mappingEvents_.reset();
  }
  std::shared_ptr<const engineBundle> running;
  {
    sync::MutexLock lock(bundleMu_);
    // Once engine_ is empty, new calls to bundle() get null, while a measurement that already
    // holds the bundle keeps it allocated. The slow engine calls below run outside this lock.
    running = std::move(engine_);
    engine_.reset();
    relayHome_.reset();
  }
  Error result;
  if (running) {                                                                        // 7
    running->engine->SetStatusCallback(nullptr);
    for (const auto& [key, ts] : running->engine->CurrentHandshakeFloors()) {
      auto [it, added] = handshakeFloors_.try_emplace(key, ts);
      // The saved floor for a key never goes down: with 50 saved and 40 reported, 50 stays.
      if (!added) it->second = std::max(it->second, ts);
    }
    // Unlike the floors, which are merged over engines, this record is replaced by the last
    // engine's.
    answeredPings_ = running->engine->CurrentAnsweredPings();
    running->engine->Reset();
    // An error here is returned at the end and does not cut the cleanup short, so the members are
    // reset even if the engine fails to stop.
    result = running->engine->Stop();
    // The device goes now, even while a reader of the bundle still holds it.
    running->device->Close();
  }
  {
    sync::MutexLock lock(configMu_);
    activeTunnelConfig_.reset();
  }
  activeProfileID_.clear();
  activeRoomID_.clear();
  activePeerCount_ = 0;
  activeGameHostIDs_.clear();
  {
    sync::MutexLock lock(peerNodesMu_);
    activePeerNodes_.clear();
    activePeerGameHosts_.clear();
  }
  {
    sync::WriterLock lock(candidateSourcesMu_);
    peerCandidateSources_.reset();
  }
  listenPortFixed_ = false;
  if (running) {
    emitNetworkLog("network.engine_stopped", {{"actual_port", portValue(observation.ActualPort)},
                                              {"fallback", bool{observation.Fallback}},
                                              {"config_version", std::uint64_t{version}},
                                              {"peer_count", std::uint64_t{peers}},
                                              {"reason", std::string(reason)}});
  }
  engineObservation_ = {};                                                              // 8
  engineConfigVersion_ = 0;
  {
    sync::WriterLock lock(peerSessionMu_);                                              // 9
    peerSessionStates_.reset();
  }
  {
    sync::MutexLock lock(networkInfoMu_);
    lastNetworkInfo_.reset();
  }
  return result;                                                                        // 10
}

// ---- health and measurement ------------------------------------------------------------

Error LinuxNetworkDriver::HealthCheck(const Context& ctx, const SignedNetworkSnapshot& snapshot,
                                      const std::vector<OwnedRoute>& owned) {
  // Compares the snapshot with the given route inventory first and the inventory with the host
  // afterwards. The first mismatch is returned, so one error can hide others.
  if (Error err = ctx.Err()) return err;
  auto b = bundle();
  if (!b || !b->dataPlane || !b->dataPlane->Ready()) {
    return Error::New("the userspace tunnel engine's data plane is not active");
  }
  auto address = netip::ParseAddr(snapshot.VirtualIPv4);
  if (!address || !address->Is4()) return ErrSnapshotInvalid;
  auto expected = snapshotOwnedRoutes(snapshot.TargetDeviceID, interfaceIndex_, kOwnedRouteMetric, snapshot);
  if (!expected) return expected.error();
  std::map<std::string, const OwnedRoute*> byID;
  for (const auto& route : owned) byID.emplace(route.RouteID, &route);
  for (const auto& route : *expected) {
    auto given = byID.find(route.RouteID);
    // Each expected route must be in the inventory with equal fields. Extra inventory entries are
    // allowed at this point, but they too must exist on the host further down.
    if (given == byID.end() || !(*given->second == route)) {
      return Error::New("owned route inventory does not cover the measured network snapshot");
    }
  }
  auto addresses = host_->ListIPv4Addresses(static_cast<std::uint32_t>(interfaceIndex_));
  if (!addresses) return Wrap(addresses.error(), "read tunnel address health: %w");
  const bool present = std::any_of(addresses->begin(), addresses->end(), [&](const platform::IPv4Address& a) {
    // The prefix length matches what replaceOwnedInterfaceAddress writes; the same address with a
    // /24 counts as missing.
    return a.Addr == *address && a.PrefixLength == 32;
  });
  if (!present) return Error::New("tunnel address is missing");
  for (const auto& route : owned) {
    auto row = routeRow(route);
    if (!row) return row.error();
    auto exists = host_->IPv4RouteExists(*row);
    if (!exists) return Wrap(exists.error(), "read owned route health: %w");
    if (!*exists) return Errorf("owned route %s is missing", route.RouteID);
  }
  // The firewall goes through the same reconcile as in Apply, labelled CHECK, so this health check
  // needs an active tunnel interface as well.
  return reconcileFirewall(ctx, snapshot, "CHECK");
}

namespace {

// The engine of one bundle as the measurement's pinger.
class enginePinger final : public peerPinger {
 public:
  // Holds a plain reference, so the pinger must not outlive the bundle that the measuring call
  // keeps.
  explicit enginePinger(engine::Engine& e) : engine_(e) {}
  void Ping(netip::Addr peer, engine::PingKind kind, std::size_t payloadSize,
            std::function<void(const engine::PingResult&)> done) override {
    engine_.Ping(peer, kind, payloadSize, std::move(done));
  }

 private:
  engine::Engine& engine_;
};

}  // namespace

// Joins the engine's counters with the last session state its callback delivered. A key the engine
// does not know gives a default snapshot, and a peer without a recorded state keeps the default
// SessionState.
peerRuntimeSnapshot LinuxNetworkDriver::inspectWireGuardPeer(engine::Engine& e, const engine::Key& key) {
  const engine::WireGuardPeer wg = e.PeerForKey(key);
  if (!wg.Valid) return {};
  peerRuntimeSnapshot s{.Exists = true,
                        .LastHandshake = wg.LastHandshake,
                        .HandshakeAttempts = wg.HandshakeAttempts,
                        .TxBytes = wg.TxBytes,
                        .RxBytes = wg.RxBytes};
  sync::ReaderLock lock(peerSessionMu_);
  if (peerSessionStates_) {
    if (auto it = peerSessionStates_->find(key); it != peerSessionStates_->end()) s.SessionState = it->second;
  }
  return s;
}

Result<std::vector<PeerPathMeasurement>> LinuxNetworkDriver::MeasurePeers(const Context& ctx,
                                                                          const SignedNetworkSnapshot& snapshot,
                                                                          const std::vector<OwnedRoute>& owned) {
  return MeasurePeersWithProgress(ctx, snapshot, owned, nullptr);
}

Result<std::vector<PeerPathMeasurement>> LinuxNetworkDriver::MeasurePeersWithProgress(
    const Context& ctx, const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& owned,
    const std::function<void(const PeerPathMeasurement&)>& progress) {
  // The bundle is held for the whole measurement: a stop meanwhile closes
  // its device and stops its engine, which then answers nothing more.
  auto b = bundle();
  if (!b || !b->engine || !b->device) return Fail(Error::New("the userspace tunnel engine is not active"));
  // A failed health check does not end the measurement; it turns into localNetwork being false.
  // Cancellation is tested separately on the next line, because HealthCheck returns it as an
  // ordinary error and it would pass for a broken network.
  const bool localNetwork = !HealthCheck(ctx, snapshot, owned);
  if (Error err = ctx.Err()) return Fail(err);
  enginePinger delegate(*b->engine);
  // The admissions object is a member and not a local, so measurements that overlap share it.
  boundedPeerPinger pinger(ctx, &delegate, peerPingAdmissions_, clock_);
  const std::string device = b->device->Name();
  // The closures refer to the locals b and device, so nothing may keep these dependencies after
  // the measurement returns.
  peerMeasurementDeps deps{
      .pinger = &pinger,
      .inspect = [this, &b](const engine::Key& key) { return inspectWireGuardPeer(*b->engine, key); },
      .systemPing =
          [this, &device](const Context& c, netip::Addr source, netip::Addr destination, Duration timeout) {
            return systemPing_(c, source, destination, device, timeout);
          },
      .clock = &clock_};
  return measurePeerPathsWithProgress(ctx, deps, localNetwork, snapshot, progress);
}

// ---- peer endpoints and path observation -----------------------------------------------

Result<bool> LinuxNetworkDriver::UpdatePeerEndpoints(std::string_view profileID, const PeerEndpointUpdate& update) {
  // An update can arrive after the profile or room has changed. That is no failure: false says
  // that nothing was applied.
  if (profileID != activeProfileID_ || update.RoomID != activeRoomID_) return false;
  auto b = bundle();
  if (!b || b->conn == nullptr) return false;
  auto config = activeTunnelConfig();
  engine::Conn* conn = b->conn;
  peerEndpointOutcome result;
  {
    sync::MutexLock lock(peerNodesMu_);
    result = upsertAuthorizedPeerEndpoints(
        activePeerNodes_, update.PeerDeviceID, update.Candidates, [&](const engineNodeRef& node) {
          if (!config) return;
          auto known = config->peerByDeviceID.find(update.PeerDeviceID);
          if (known == config->peerByDeviceID.end()) return;
          // The live record lacks most of the engine's node fields, so the engine receives a copy
          // of the configured node with its endpoints replaced. This runs under peerNodesMu_,
          // which keeps concurrent updates in the same order for the record and the engine.
          engine::Node changed = known->second;
          changed.Endpoints = node->Endpoints;
          (void)conn->UpdatePeer(changed);
        });
  }
  if (result.err) return Fail(result.err);
  // Recorded for unchanged endpoints too, since a known address may now come with a different
  // source. An unauthorized peer leaves no record.
  if (result.outcome != kPeerEndpointsUnauthorized) recordPeerCandidateSources(update.PeerDeviceID, update.Candidates);
  if (result.outcome != kPeerEndpointsUnchanged && networkLog_) {
    const bool host = activeGameHostIDs_.contains(update.PeerDeviceID);
    if (auto ref = networkLog_->MakeReference(host ? "GAME_HOST" : "DEVICE", update.PeerDeviceID)) {
      emitNetworkLog("network.candidates_applied", {{"peer_ref", *ref},
                                                    {"candidate_count", std::uint64_t{update.Candidates.size()}},
                                                    {"result", std::string(result.outcome)}});
    }
  }
  // An unauthorized peer and an unchanged list both give false; an applied list and a withdrawal
  // give true.
  return result.outcome == kPeerEndpointsApplied || result.outcome == kPeerEndpointsWithdrawn;
}

void LinuxNetworkDriver::recordPeerCandidateSources(const std::string& peerDeviceID,
                                                    const std::vector<Candidate>& candidates) {
  auto normalized = NormalizeTypedCandidates(candidates);
  // A list the strict normaliser refuses leaves the sources recorded earlier as they are.
  if (!normalized) return;
  std::map<std::string, std::string> best;
  for (const auto& c : normalized->Candidates) {
    int rank = 0;
    std::string source;
    for (const auto& s : c.Sources) {
      const int r = s == CandidateSourcePortMapping ? 3 : s == CandidateSourceSTUN ? 2 : s == CandidateSourceLAN ? 1 : 0;
      // Keeps the strongest source of an address: with PORT_MAPPING and STUN, rank 3 beats rank 2.
      // An address known only as OTHER stays at rank 0 and is not stored, so directCandidateSource
      // returns an empty text for it.
      if (r > rank) {
        rank = r;
        source = s;
      }
    }
    if (rank > 0) best[c.Address.String()] = source;
  }
  sync::WriterLock lock(candidateSourcesMu_);
  // Tested under the lock, because the tunnel may have stopped while the list was being prepared.
  // An empty result removes the peer's entry, so old sources do not outlast the addresses they
  // belonged to.
  if (!peerCandidateSources_) return;
  if (best.empty()) {
    peerCandidateSources_->erase(peerDeviceID);
  } else {
    (*peerCandidateSources_)[peerDeviceID] = std::move(best);
  }
}

std::string LinuxNetworkDriver::directCandidateSource(const std::string& peerID, const netip::AddrPort& address) {
  sync::ReaderLock lock(candidateSourcesMu_);
  if (!peerCandidateSources_) return "";
  auto peer = peerCandidateSources_->find(peerID);
  if (peer == peerCandidateSources_->end()) return "";
  auto source = peer->second.find(address.String());
  return source == peer->second.end() ? "" : source->second;
}

// Fills in the environment first and then one observation per peer. Without an engine the result
// still carries the firewall, port mapping and log values, with no peers.
PathTelemetrySource::pathState LinuxNetworkDriver::ObservePathState(Time) {
  pathState out;
  PathEnvironment& env = out.environment;
  env.FirewallStatus = firewall_.status();
  env.PortMappingEnabled = portMappingEnabled_;
  env.ListenPortFixed = listenPortFixed_.load();
  {
    sync::MutexLock lock(networkInfoMu_);
    if (lastNetworkInfo_) env.NetInfo = PathNetInfo{.UDP = lastNetworkInfo_->UDP, .HavePortMap = lastNetworkInfo_->HavePortMap};
  }
  if (networkLog_) env.LogDroppedEvents = networkLog_->DroppedEvents();
  auto b = bundle();
  if (!b || b->conn == nullptr) return out;
  if (auto report = b->conn->LastReport()) {
    env.ConnectivityReport = PathConnectivityReport{.At = report->RunAt,
                                                    .UDP = report->UDP,
                                                    .IPv4 = report->GlobalV4.IsValid(),
                                                    .IPv6 = report->GlobalV6.IsValid(),
                                                    .MappingVariesByDestIP = report->MappingVariesByDestIP,
                                                    .IPv4RegionLatencies = report->RegionLatency.size(),
                                                    .GlobalIPv6 = report->GlobalV6.IsValid()};
  }
  const engine::Status status = b->engine->CurrentStatus();
  std::map<std::string, engineNodeRef> nodes;
  std::set<std::string> hosts;
  {
    sync::MutexLock lock(peerNodesMu_);
    // Nodes and game hosts are copied, so the engine queries for each peer run without holding the
    // lock.
    nodes = activePeerNodes_;
    hosts = activePeerGameHosts_;
  }
  for (const auto& [runtimeID, node] : nodes) {
    PathPeerObservation o;
    const bool host = hosts.contains(runtimeID);
    o.PeerKind = host ? "GAME_HOST" : "DEVICE";
    // "GAME_HOST/" has ten characters, so "GAME_HOST/abc" is reported as "abc"; an ID without the
    // prefix stays whole.
    o.PeerID = runtimeID.starts_with("GAME_HOST/") ? runtimeID.substr(10) : runtimeID;
    engine::Key key{};
    // The size test keeps the copy within the engine's fixed-size key.
    if (node->Key.size() == key.size()) std::memcpy(key.data(), node->Key.data(), key.size());
    const engine::WireGuardPeer wg = b->engine->PeerForKey(key);
    if (wg.Valid) {
      o.TxBytes = wg.TxBytes;
      o.RxBytes = wg.RxBytes;
    }
    for (const auto& p : status.Peers) {
      // A peer with no current address is skipped, so its direct address and candidate source keep
      // their defaults.
      if (p.NodeKey != key || p.CurAddr.empty()) continue;
      if (auto addr = netip::ParseAddrPort(p.CurAddr)) {
        o.DirectAddr = *addr;
        o.DirectCandidateSource = directCandidateSource(o.PeerID, *addr);
      }
    }
    out.observations.push_back(std::move(o));
  }
  return out;
}

void LinuxNetworkDriver::emitPathEvent(std::string_view event, const pathEventFields& fields) {
  if (!networkLog_) return;
  Fields out;
  for (const auto& [name, value] : fields) {
    const std::string field = logFieldName(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      // The value is translated in the two path fields alone: the relayed path becomes "DERP"
      // there, while the same text in another field is logged unchanged.
      out[field] = (field == "path" || field == "previous_path") ? logPathValue(*text) : *text;
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out[field] = *number;
    } else {
      // std::get throws if the variant holds another type, so a new value type in pathEventFields
      // needs its own branch above.
      out[field] = std::get<bool>(value);
    }
  }
  (void)networkLog_->Log(logEventName(event), out);
}

// ---- relay runtime ----------------------------------------------------------------------

ipc::RelayRuntime LinuxNetworkDriver::RelayRuntime(Time now) {
  relayHomeObservation observation;
  std::shared_ptr<const engineBundle> b;
  std::shared_ptr<const relayHomeState> h;
  {
    // One engine's bundle and home together, never a mixture of two.
    sync::MutexLock lock(bundleMu_);
    b = engine_;
    h = relayHome_;
  }
  if (b && h && b->conn != nullptr && b->health) {
    const engine::Status status = b->engine->CurrentStatus();
    // The pair holds the region number first, which the latency and frame queries take, and the
    // relay's ID second. Without a match the observation keeps its defaults.
    if (auto home = homeRelay(h->relayRegions, status.SelfRelayRegionCode)) {
      observation.RelayID = home->second;
      if (auto latency = b->conn->RelayLatency(home->first)) {
        observation.Latency = *latency;
        observation.LatencyMeasured = true;
      }
      observation.LastFrameAt = b->health->LastRelayFrame(home->first);
      // A frame from before the home relay was last forced says nothing about the present choice.
      // With the home forced at 100, a frame seen at 90 is dropped and one at 110 counts.
      if (observation.LastFrameAt < h->homeForcedAt) observation.LastFrameAt = Time{};
      observation.ConnectStartedAt = h->homeForcedAt;
    }
  }
  return deriveRelayRuntime(observation, now);
}

// ---- transport policy updates -------------------------------------------------------------

namespace {

// The transport policy runtime's model of an engine configuration: nodes by
// key with their endpoints and home relays, and the relay regions.
engineSnapshotConfig policyModelOf(const meshSnapshotConfig& c) {
  // Builds separate records, so the policy runtime can work on the model without changing c.
  // Regions keep just the name and the STUN-only flag of each node; fullRelayMap later finds the
  // complete region again by its number.
  engineSnapshotConfig m;
  m.PrivateKey = c.PrivateKey;
  m.DiscoPrivateKey = c.DiscoPrivateKey;
  m.Self = engineNodeOf(c.Self);
  for (const auto& [id, node] : c.peerByDeviceID) m.peerByDeviceID[id] = engineNodeOf(node);
  m.Peers = orderedPolicyPeers(m.peerByDeviceID);
  for (const auto& [id, region] : c.RelayMap.Regions) {
    engineRelayRegion r;
    for (const auto& n : region.Nodes) r.Nodes.push_back({n.Name, n.STUNOnly});
    m.RelayMap.Regions[id] = std::move(r);
  }
  m.RelayMap.HomeScores = c.RelayMap.HomeScores;
  m.relayRegions = c.relayRegions;
  return m;
}

// Policy may change a node's endpoints and home relay, and the other fields stay as configured. A
// null policy node leaves the node as it is.
void applyPolicyNode(engine::Node& node, const engineNodeRef& policy) {
  if (!policy) return;
  node.Endpoints = policy->Endpoints;
  node.HomeRelayRegion = policy->HomeRelayRegion;
}

// The full engine node of a policy node: the one of the same key in the
// first configuration that has it, with the policy's endpoints and home.
engine::Node fullNode(const engineNodeRef& policy, std::initializer_list<const meshSnapshotConfig*> configs) {
  for (const meshSnapshotConfig* c : configs) {
    auto same = [&](const engine::Node& n) {
      // Comparing with both end iterators includes the lengths, so a policy key of another size
      // does not match.
      return policy && std::equal(n.NodeKey.begin(), n.NodeKey.end(), policy->Key.begin(), policy->Key.end());
    };
    engine::Node found;
    bool hit = false;
    if (same(c->Self)) {
      found = c->Self;
      hit = true;
    }
    for (const auto& n : c->Peers) {
      if (!hit && same(n)) {
        found = n;
        hit = true;
      }
    }
    if (hit) {
      applyPolicyNode(found, policy);
      return found;
    }
  }
  // A node that none of the configurations knows becomes a default node instead of an error.
  return {};
}

// The regions of a policy relay map, each taken whole from the first
// configuration that has it.
engine::RelayMap fullRelayMap(const engineRelayMap& policy, std::initializer_list<const meshSnapshotConfig*> configs) {
  engine::RelayMap out;
  for (const auto& [id, region] : policy.Regions) {
    for (const meshSnapshotConfig* c : configs) {
      if (auto it = c->RelayMap.Regions.find(id); it != c->RelayMap.Regions.end()) {
        // The first configuration given wins, so a region that changed is taken from the newer
        // one. A region that none of them has is left out.
        out.Regions[id] = it->second;
        break;
      }
    }
  }
  // The scores come from the policy and not from a configuration, so they may change while the
  // regions stay the same.
  out.HomeScores = policy.HomeScores;
  return out;
}

// The configuration the policy runtime put in force, made whole from the
// candidate it started from.
meshSnapshotConfig materializePolicy(const engineSnapshotConfig& policy, const meshSnapshotConfig& base) {
  meshSnapshotConfig out = base;
  applyPolicyNode(out.Self, policy.Self);
  for (auto& [id, node] : out.peerByDeviceID) {
    if (auto it = policy.peerByDeviceID.find(id); it != policy.peerByDeviceID.end()) applyPolicyNode(node, it->second);
  }
  // Finds a node by key in the updated map. The pointer leads into out, so it is valid while
  // peerByDeviceID is not modified.
  auto byKey = [&](const engine::Key& key) -> const engine::Node* {
    for (const auto& [id, node] : out.peerByDeviceID) {
      if (node.NodeKey == key) return &node;
    }
    return nullptr;
  };
  // Peers and peerByRoute hold their own copies of the nodes. Unless the updated nodes are copied
  // over, address lookups would go on returning the old endpoints and home relay.
  for (auto& peer : out.Peers) {
    if (const engine::Node* n = byKey(peer.NodeKey)) peer = *n;
  }
  for (auto& route : out.peerByRoute) {
    if (const engine::Node* n = byKey(route.Node.NodeKey)) route.Node = *n;
  }
  out.RelayMap = fullRelayMap(policy.RelayMap, {&base});
  out.relayRegions = policy.relayRegions;
  return out;
}

// The engine's connection as the policy runtime drives it, home reset
// included: the engine offers both.
class connPolicySink final : public transportPolicySink, public homeRelayResetSink {
 public:
  // Keeps references to the connection and both configurations, which must outlive the sink;
  // UpdateTransportPolicy holds all of them for the whole update.
  connPolicySink(engine::Conn& conn, const meshSnapshotConfig& next, const meshSnapshotConfig& installed)
      : conn_(conn), next_(next), installed_(installed) {}
  void SetNetworkMap(const engineNodeRef& self, const std::vector<engineNodeRef>& peers) override {
    // The new configuration is searched first, so a node found in both takes its remaining fields
    // from there. The installed one serves nodes that only it contains.
    engine::NetworkMap m{fullNode(self, {&next_, &installed_}), {}};
    for (const auto& p : peers) m.Peers.push_back(fullNode(p, {&next_, &installed_}));
    conn_.SetNetworkMap(m);
  }
  void SetRelayMap(const engineRelayMap& relays) override {
    conn_.SetRelayMap(fullRelayMap(relays, {&next_, &installed_}));
  }
  // The engine answers yes or no, while the runtime expects a region number: an accepted region 7
  // returns 7, a refused one 0.
  int ForceSetNearestRelay(int regionID) override { return conn_.SetPreferredHomeRegion(regionID) ? regionID : 0; }
  homeRelayResetSink* homeRelayReset() override { return this; }
  void SetRelayMapWithoutReSTUN(const engineRelayMap& relays) override {
    conn_.SetRelayMapWithoutReSTUN(fullRelayMap(relays, {&next_, &installed_}));
  }
  void SetHomeless(bool homeless) override { conn_.SetHomeless(homeless); }

 private:
  engine::Conn& conn_;
  const meshSnapshotConfig& next_;
  const meshSnapshotConfig& installed_;
};

}  // namespace

// Changes relays and peer nodes without restarting the engine. The snapshot is checked and built
// much as in Apply, and the policy runtime then drives the connection through the sink. The
// configuration it reports as in force is completed and published to the lookups, the peer records
// and the home relay state. Without a running engine the call returns ErrTransportPolicyStale.
Error LinuxNetworkDriver::UpdateTransportPolicy(const Context& ctx, std::string_view profileID,
                                                const SignedNetworkSnapshot& snapshot,
                                                std::uint64_t expectedGeneration) {
  if (snapshot.SchemaVersion == 2 && !snapshot.policyReceivedAt) return ErrSnapshotInvalid;  // 1
  auto b = bundle();
  auto installed = activeTunnelConfig();
  if (!b || b->conn == nullptr || !installed) return ErrTransportPolicyStale;             // 2
  DevicePrivateKey key = loadTunnelKey_(ctx, profileID);                                  // 3
  if (key.Err) return key.Err;
  if (key.Identity.DeviceID != snapshot.TargetDeviceID) return ErrIdentityAuthorization;  // 4
  auto built = buildMeshSnapshotConfig(snapshot, key.Key.view(), clock_.Now());           // 5
  if (!built) return built.error();
  meshSnapshotConfig next = std::move(*built);
  // The policy runtime refuses keys other than the installed ones; the same
  // keys keep their one owner rather than gaining a second.
  if (engine::SameKey(next.PrivateKey, installed->PrivateKey) &&
      engine::SameKey(next.DiscoPrivateKey, installed->DiscoPrivateKey)) {
    next.PrivateKey = installed->PrivateKey;
    next.DiscoPrivateKey = installed->DiscoPrivateKey;
    // The WireGuard part has its own reference to the private key and must follow the switch, or
    // it would stay the second owner.
    next.WireGuard.PrivateKey = installed->PrivateKey;
  }
  // Taken before the update, so a frame that arrives while the new home is being installed is not
  // older than the forced time and still counts.
  const Time now = clock_.Now();                                                          // 6
  connPolicySink sink(*b->conn, next, *installed);
  engineSnapshotConfig installedModel = policyModelOf(*installed);
  {
    // The live peer records carry the endpoints control handed over since
    // the apply; the update keeps them for peers whose key stays.
    sync::MutexLock lock(peerNodesMu_);
    installedModel.peerByDeviceID = activePeerNodes_;
  }
  // policyModelOf derived this list from the configuration's nodes. The live records have just
  // replaced them, so the list has to be derived again to agree with the map.
  installedModel.Peers = orderedPolicyPeers(installedModel.peerByDeviceID);
  engineSnapshotConfig nextModel = policyModelOf(next);
  auto result = transportPolicy_.update(ctx, profileID, expectedGeneration, &sink, snapshot,  // 7
                                        installedModel, nextModel);
  // A refusal leaves the installed configuration in force; a success or the
  // relay-less fallback replaces it.
  std::shared_ptr<const meshSnapshotConfig> inForce = installed;                          // 8
  if (!result.err || Is(result.err, ErrHomeRelayNotInstalled)) {
    inForce = std::make_shared<const meshSnapshotConfig>(materializePolicy(result.config, next));
  }
  // Comparing the pointers is enough: they are equal when the update was refused, and then there
  // is nothing to publish.
  if (inForce != installed) {
    {
      sync::MutexLock lock(configMu_);
      activeTunnelConfig_ = inForce;
    }
    sync::MutexLock lock(peerNodesMu_);
    // Built anew rather than merged, so peers that the new configuration lacks lose their live
    // record and later endpoint updates for them find none.
    activePeerNodes_.clear();
    for (const auto& [id, node] : inForce->peerByDeviceID) activePeerNodes_[id] = engineNodeOf(node);
    activePeerCount_ = inForce->peerByDeviceID.size();
  }
  {
    sync::MutexLock lock(bundleMu_);
    // The engine may have been stopped or replaced while the update ran; another engine's home
    // state must not be overwritten with this one's regions.
    if (relayHome_ && engine_ == b) {
      // RelayRuntime reads the home state after releasing the lock, so the old object stays
      // untouched and a changed copy takes its place.
      auto home = std::make_shared<relayHomeState>(*relayHome_);
      const int before = home->relayRegions.PreferredRegionID;
      home->relayRegions = inForce->relayRegions;
      // An update that keeps the preferred region keeps the old time, so frames already seen still
      // count. A change from region 3 to 5 sets the time to now, and a change from 3 to 0 clears
      // it.
      if (home->relayRegions.PreferredRegionID != before) {                                // 9
        home->homeForcedAt = home->relayRegions.PreferredRegionID != 0 ? now : Time{};
      }
      relayHome_ = std::move(home);
    }
  }
  // The version moves on full success alone; after the relay-less fallback the stop event still
  // reports the earlier version.
  if (!result.err) engineConfigVersion_ = snapshot.ConfigVersion;                          // 10
  // An error does not prove that nothing changed: the relay-less fallback returns one after its
  // configuration has been published.
  return result.err;                                                                       // 11
}

// Uses the given relay, the clock and the resolver and no engine state, so a relay can be probed
// while no tunnel is running.
Result<Duration> LinuxNetworkDriver::ProbeRelay(const Context& ctx, const SnapshotRelay& relay) {
  return probeSignedRelay(ctx, relay, clock_, "", relayResolver_);
}

}  // namespace qb::desktop::service
