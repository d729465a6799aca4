// The network state view for the desktop application, the network lines of
// a diagnostics job, and the repair of the owned network resources.
#include <algorithm>
#include <set>

#include "base/encoding/hex.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/owned_routes.h"
#include "desktop/service/network/snapshot_progress.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {
namespace {

using sqlite::Connection;

const Error errNetworkRepairScope = Error::New("network repair scope is invalid");
const Error errNoActiveNetworkResources = Error::New("no active QuillBrook network resources");

// The left join keeps the profile row when no ACTIVE snapshot matches; payload is then null.
// Several revisions can exist for one configuration version, and the ordering picks the newest.
constexpr std::string_view kCurrentNetworkStateQuery =
    "SELECT a.profile_id,a.room_id,a.config_version,a.phase,a.offline_deadline,s.payload FROM active_profile a "
    "LEFT JOIN network_snapshots s ON s.profile_id=a.profile_id AND s.room_id=a.room_id AND "
    "s.config_version=a.config_version AND s.apply_state='ACTIVE' WHERE a.singleton_id=1 "
    "ORDER BY s.snapshot_revision DESC LIMIT 1";

bool inScopes(std::string_view scope, std::initializer_list<std::string_view> scopes) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Callers cast sizes explicitly because an int would fit this overload and the bool one equally
// well, which doesn't compile. A string literal as value would silently choose the bool overload,
// so text lines are concatenated by hand.
std::string line(std::string_view key, std::uint64_t value) { return std::string(key) + "=" + std::to_string(value); }
std::string line(std::string_view key, bool value) { return std::string(key) + (value ? "=true" : "=false"); }

// The peer path lines of the measurements, narrowed to the targets when
// there are any.
void appendMeasurementLines(std::vector<std::string>& lines, const std::vector<PeerPathMeasurement>& measurements,
                            const std::vector<std::string>& targetIDs) {
  const std::set<std::string> targets(targetIDs.begin(), targetIDs.end());
  std::map<std::string, std::uint64_t> counts;
  for (const auto& m : measurements) {
    // An empty target list means no filter, not that nothing matches.
    if (!targets.empty() && !targets.contains(m.PeerID)) continue;
    // The prefixes keep equal words of different fields apart, such as AVAILABLE for the data
    // plane and for the system stack.
    ++counts["discovery:" + m.DiscoveryPath];
    ++counts["data_plane:" + m.DataPlaneState];
    ++counts["system_stack:" + m.SystemStackState];
    ++counts["handshake:" + m.HandshakeState];
    if (m.TxObserved) ++counts["tx"];
    if (m.RxObserved) ++counts["rx"];
  }
  // Looks before indexing, so a key that was never counted reads as 0 and adds no entry. The lines
  // below therefore appear even when nothing was measured.
  auto count = [&](const std::string& key) { return counts.contains(key) ? counts[key] : 0; };
  // The size of the list as given: targets a, a, b report 3, although the filter holds two.
  lines.push_back(line("requested_targets", static_cast<std::uint64_t>(targetIDs.size())));
  lines.push_back(line("paths_direct", count("discovery:DIRECT")));
  lines.push_back(line("paths_hopx", count("discovery:HOPX")));
  lines.push_back(line("paths_unreachable", count("discovery:UNREACHABLE")));
  lines.push_back(line("data_plane_available", count("data_plane:AVAILABLE")));
  lines.push_back(line("data_plane_unavailable", count("data_plane:UNAVAILABLE")));
  lines.push_back(line("system_stack_available", count("system_stack:AVAILABLE")));
  lines.push_back(line("system_stack_unavailable", count("system_stack:UNAVAILABLE")));
  lines.push_back(line("system_stack_not_verified", count("system_stack:NOT_VERIFIED")));
  lines.push_back(line("wireguard_established", count("handshake:ESTABLISHED")));
  lines.push_back(line("wireguard_handshaking", count("handshake:HANDSHAKING")));
  lines.push_back(line("wireguard_not_established", count("handshake:NOT_ESTABLISHED")));
  lines.push_back(line("wireguard_expired", count("handshake:EXPIRED")));
  lines.push_back(line("wireguard_peer_not_created", count("handshake:PEER_NOT_CREATED")));
  lines.push_back(line("wireguard_tx_observed", count("tx")));
  lines.push_back(line("wireguard_rx_observed", count("rx")));
}

}  // namespace

// Doesn't take mutex_ itself, unlike the two methods below. The database row, the measurements and
// the observer views are read one after another, and records are matched to the row by their
// identifiers.
Result<ipc::NetworkStateResponse> SnapshotNetworkActor::CurrentNetworkState(const Context& ctx) {
  using row = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                         std::string, std::optional<std::int64_t>, std::optional<encoding::Bytes>>;
  auto read = database_.DB.With(ctx, [&](Connection& conn) -> Result<row> {
    return conn.QueryOne<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                         std::string, std::optional<std::int64_t>, std::optional<encoding::Bytes>>(
        kCurrentNetworkStateQuery);
  });
  if (!read) return Fail(Wrap(read.error(), "read current network state: %w"));
  auto& [profile, room, configVersion, phase, offlineDeadline, payload] = *read;

  ipc::NetworkStateResponse view;
  view.ServiceState = phase;
  // In any other phase the caller gets the phase alone, without an error.
  if (!profile || !room || (phase != kPhaseActive && phase != kPhaseRestored)) return view;

  // An active phase without a stored snapshot is reported as an error, not as an empty view.
  if (!payload || payload->empty()) return Fail(ErrNetworkNotActive);
  auto snapshot = unmarshalSignedNetworkSnapshot(*payload);
  if (!snapshot) return Fail(Wrap(snapshot.error(), "decode current network state snapshot: %w"));
  view.ActiveProfileID = *profile;
  view.ActiveRoomID = *room;
  view.VirtualIPv4 = snapshot->VirtualIPv4;
  // The database column is signed. A negative value would wrap in the cast, -1 becoming
  // 18446744073709551615, so anything not positive leaves the field at its default.
  if (configVersion && *configVersion > 0) view.ConfigurationVersion = static_cast<std::uint64_t>(*configVersion);
  if (offlineDeadline) view.OfflineDeadlineUnixMilliseconds = *offlineDeadline;

  for (const auto& m : sanitizeMeasurements(measurementResults().measurements, *snapshot)) {
    // One entry reads like "id|DIRECT|25".
    view.PeerPathSummaries.push_back(m.PeerID + "|" + m.Path + "|" + std::to_string(m.RTTBucketMilliseconds));
    view.PeerDataPlaneSummaries.push_back(ipc::PeerDataPlaneSummary{.PeerID = m.PeerID,
                                                                    .DiscoveryPath = m.DiscoveryPath,
                                                                    .DataPlaneState = m.DataPlaneState,
                                                                    .HandshakeState = m.HandshakeState,
                                                                    .DiagnosticCode = m.DiagnosticCode,
                                                                    .TxObserved = m.TxObserved,
                                                                    .RxObserved = m.RxObserved,
                                                                    .SystemStackState = m.SystemStackState,
                                                                    .SystemDiagnosticCode = m.SystemDiagnosticCode});
  }
  // Both lists are sorted so that the order of measuring doesn't show. This one compares whole
  // strings, so for the same peer and path 100 comes before 25; the other keeps the measured order
  // for equal peer IDs.
  std::sort(view.PeerPathSummaries.begin(), view.PeerPathSummaries.end());
  std::stable_sort(view.PeerDataPlaneSummaries.begin(), view.PeerDataPlaneSummaries.end(),
                   [](const auto& a, const auto& b) { return a.PeerID < b.PeerID; });
  // Records of another room or configuration are not this view's.
  if (RelayRuntimeSampling* sampling = observerViews_.runtime.load()) {
    if (auto record = sampling->Current(); record && record->profileID == *profile && record->roomID == *room) {
      view.RelayRuntime = record->runtime;
    }
  }
  if (RelayAdmissionRuntime* relay = observerViews_.relay.load()) {
    // The policy state must also match the configuration version: with snapshot version 8, a
    // projection made for 7 is left out.
    if (auto projection = relay->Projection(); projection && projection->profileID == *profile &&
                                               projection->state.RoomID == *room &&
                                               projection->configVersion == snapshot->ConfigVersion) {
      view.RelayPolicyState = projection->state;
    }
  }
  return view;
}

// Holds mutex_ to the end, including the driver's health check, so the snapshot and the routes
// stay in step; a repair has to wait meanwhile.
Result<std::vector<std::string>> SnapshotNetworkActor::DiagnosticSummary(const Context& ctx, std::string_view scope,
                                                                          const std::vector<std::string>& targetIDs) {
  sync::MutexLock lock(mutex_);
  // Checked after the lock is taken, since the caller may have given up while waiting for it.
  if (Error cause = Cause(ctx)) return Fail(cause);
  activeSnapshot active = QB_TRY(readActiveSnapshot(ctx));
  // Read without a profile filter, whereas the repair asks for the routes of one profile.
  std::vector<OwnedRoute> routes = QB_TRY(queryOwnedRoutes(ctx, std::nullopt));

  std::vector<std::string> lines{"service=healthy", line("owned_routes", static_cast<std::uint64_t>(routes.size()))};
  // These roles are optional. Without one its lines are missing altogether.
  if (roles_.adapterRecovery != nullptr) {
    for (auto& l : roles_.adapterRecovery->AdapterRecoverySummary()) lines.push_back(std::move(l));
  }
  if (roles_.firewallStatus != nullptr) lines.push_back("network_firewall=" + roles_.firewallStatus->NetworkFirewallStatus());

  if (active.snapshot && !active.profileID.empty()) {
    const SignedNetworkSnapshot& snapshot = *active.snapshot;
    lines.push_back("network=active");
    lines.push_back(line("config_version", snapshot.ConfigVersion));
    lines.push_back(line("snapshot_revision", snapshot.SnapshotRevision));
    // The lease ends at its expiry instant: with an expiry of 1000 ms, a time of 999.9 ms is
    // floored to 999 and valid, and 1000 is not.
    lines.push_back(line("snapshot_valid", std::chrono::floor<std::chrono::milliseconds>(now_.Now()) < snapshot.ExpiresAt));
    // Eight bytes give 16 hex digits, enough to compare two reports. The size check comes first
    // because first(8) needs that many bytes.
    lines.push_back("network_config_hash=" +
                    (snapshot.NetworkConfigHash.size() < 8
                         ? std::string("invalid")
                         : encoding::HexEncode(encoding::ByteView(snapshot.NetworkConfigHash).first(8))));
    lines.push_back(line("peer_count", static_cast<std::uint64_t>(snapshot.Peers.size() + snapshot.GameHosts.size())));
    lines.push_back(line("relay_candidates", static_cast<std::uint64_t>(snapshot.Relays.size())));
    if (inScopes(scope, {"ALL", "ADAPTER", "ROUTES"})) {
      // Only the verdict is reported, not the driver's error.
      lines.push_back(driver_->HealthCheck(ctx, snapshot, routes) ? "owned_network=degraded" : "owned_network=healthy");
    }
  } else {
    lines.push_back("network=disconnected");
  }

  if (inScopes(scope, {"ALL", "PEERS", "RELAY"})) {
    std::vector<PeerPathMeasurement> measurements;
    {
      // Copied under the reader lock and formatted after it is released, so measuring isn't held
      // up by building text.
      sync::ReaderLock results(measurementResultMutex_);
      measurements = lastMeasurements_;
    }
    appendMeasurementLines(lines, measurements, targetIDs);
    const bool hopx = std::any_of(measurements.begin(), measurements.end(), [&](const PeerPathMeasurement& m) {
      // Applies the same target filter as appendMeasurementLines, so this line agrees with
      // paths_hopx.
      return m.DiscoveryPath == "HOPX" &&
             (targetIDs.empty() || std::find(targetIDs.begin(), targetIDs.end(), m.PeerID) != targetIDs.end());
    });
    lines.push_back("stun_udp_3478_observed=" + stunUDPEvidence(observerRoles_.pathTelemetry, now_));
    lines.push_back(line("hopx_tcp_443_observed", hopx));
  }
  // The final order is alphabetical, so the order of gathering above carries no meaning.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Rebuilds the adapter and routes by restoring the active snapshot over itself. Everything that
// could refuse the repair is checked before measurements stop and the driver is touched.
Error SnapshotNetworkActor::RepairOwnedResources(const Context& ctx, std::string_view scope) {
  if (scope != "ADAPTER" && scope != "ROUTES") return errNetworkRepairScope;
  sync::MutexLock lock(mutex_);
  if (Error cause = Cause(ctx)) return cause;
  auto active = readActiveSnapshot(ctx);
  if (!active) return active.error();
  if (!active->snapshot || active->profileID.empty()) return errNoActiveNetworkResources;
  // Set after the engine has refused an in-place policy update; the applied snapshot can't be
  // restored then.
  if (policyUncommitted_) return ErrTransportPolicyStale;
  const std::string profileID = active->profileID;
  SignedNetworkSnapshot snapshot = *active->snapshot;
  // The copy is used only if it is the same snapshot and has its receive time. Otherwise the
  // repair is refused before anything changes.
  if (snapshot.SchemaVersion == 2) {
    // The lease's copy carries the policy clock the stored one lacks.
    if (!policyLeaseSnapshot_ || policyLeaseSnapshot_->SnapshotID != snapshot.SnapshotID ||
        !policyLeaseSnapshot_->policyReceivedAt) {
      return ErrSnapshotInvalid;
    }
    snapshot = *policyLeaseSnapshot_;
  }
  auto routes = queryOwnedRoutes(ctx, std::string_view(profileID));
  if (!routes) return routes.error();

  // Measurements use the resources about to be replaced, so they end first. They start again only
  // after the health check has passed, with the rebuilt routes.
  if (Error err = cancelMeasurementsLocked(ctx)) return Wrap(err, "stop peer measurement before resource repair: %w");
  // The same routes are passed as the previous and as the failed ones, because what is to be
  // cleared is also what is to be put back.
  auto rebuilt = driver_->Restore(ctx, profileID, &snapshot, *routes, *routes);
  if (!rebuilt) return Wrap(rebuilt.error(), "rebuild owned network resources: %w");
  if (Error err = driver_->HealthCheck(ctx, snapshot, *rebuilt)) return Wrap(err, "recheck repaired network resources: %w");

  // Relay latency telemetry starts again with the next lease arming.
  rearmPolicyExpiryLocked(profileID, snapshot);
  startRelayRuntimeLocked(profileID, snapshot);
  startPathTelemetryLocked(profileID, snapshot);
  startMeasurementsLocked(snapshot, *rebuilt);
  return {};
}

}  // namespace qb::desktop::service
