/*
 * Sends relay admissions, latency samples, reachability reports and path sample batches to the
 * device API. The public methods share one path: deviceSession loads the profile's key, compares
 * the stored device ID with the requested one and authenticates, then the token it yields goes
 * into the call that follows. A failure in deviceSession returns through QB_TRY before that call
 * is made. The field lists tie C++ members to the JSON names of the two request bodies built here.
 */
#include "desktop/service/relay/device_relay_client.h"

#include <utility>

#include "base/json/bind.h"

namespace qb::desktop::service {

QB_JSON_FIELDS(relayReachabilityReport, field("room_id", &relayReachabilityReport::RoomID),
               field("relay_id", &relayReachabilityReport::RelayID),
               field("state", &relayReachabilityReport::State),
               field("observed_at", &relayReachabilityReport::ObservedAt));

// Lists every member of pathSampleSession. A member added to the struct needs an entry here too,
// or it stays out of the upload.
QB_JSON_FIELDS(pathSampleSession, field("room_id", &pathSampleSession::RoomID),
               field("peer_id", &pathSampleSession::PeerID), field("peer_kind", &pathSampleSession::PeerKind),
               field("session_started_at", &pathSampleSession::SessionStartedAt),
               field("outcome", &pathSampleSession::Outcome),
               field("time_to_direct_bucket_ms", &pathSampleSession::TimeToDirectBucketMS),
               field("direct_family", &pathSampleSession::DirectFamily),
               field("direct_source", &pathSampleSession::DirectSource),
               field("mapping_class", &pathSampleSession::MappingClass), field("udp", &pathSampleSession::UDP),
               field("port_mapping", &pathSampleSession::PortMapping),
               field("ipv6_global", &pathSampleSession::IPv6Global),
               field("listen_port_fixed", &pathSampleSession::ListenPortFixed),
               field("firewall_rule", &pathSampleSession::FirewallRule));

namespace {

// The body ReportPathSamples posts. SchemaVersion keeps its default of 1 because the method sets
// just the other two members.
struct pathSampleBatch {
  std::int64_t SchemaVersion = 1;
  std::string ClientVersion;
  std::vector<pathSampleSession> Sessions;
};
QB_JSON_FIELDS(pathSampleBatch, field("schema_version", &pathSampleBatch::SchemaVersion),
               field("client_version", &pathSampleBatch::ClientVersion),
               field("sessions", &pathSampleBatch::Sessions));

}  // namespace

DeviceRelayClient::DeviceRelayClient(std::shared_ptr<DeviceAPIClient> api,
                                     std::shared_ptr<DeviceIdentityManager> identities, relayTLSProbe probe)
    : api_(std::move(api)), identities_(std::move(identities)), probe_(std::move(probe)) {
  // An empty probe falls back to probeRelayTLS with the API client's clock. The lambda holds a raw
  // pointer, valid because api_ in the same object keeps the client alive, so probe_ must not be
  // handed to something that outlives that ownership.
  if (!probe_) {
    probe_ = [api = api_.get()](const Context& ctx, const relayProbeCandidate& candidate) {
      return probeRelayTLS(ctx, candidate, api->clock());
    };
  }
}

Result<SessionTokenRef> DeviceRelayClient::deviceSession(const Context& ctx, std::string_view profileID,
                                                     std::string_view deviceID) {
  // The key's bytes are wiped when `loaded` goes out of scope.
  DevicePrivateKey loaded = identities_->LoadAuthenticationPrivateKey(ctx, profileID);
  if (loaded.Err) return Fail(loaded.Err);
  // A profile can hold another device than the one the caller's data belongs to. Stopping before
  // authentication keeps the request from going out under the wrong device's session.
  if (loaded.Identity.DeviceID != deviceID) return Fail(ErrIdentityAuthorization);
  auto session = api_->AuthenticateDevice(ctx, loaded.Key.view(), loaded.Identity);
  if (!session) return Fail(session.error());
  return std::move(session->Token);
}

Result<relayAdmissionStatus> DeviceRelayClient::RelayAdmission(const Context& ctx, std::string_view profileID,
                                                               const relayAdmissionCommand& command) {
  // The expected device comes from the command's snapshot, so it needs no argument of its own.
  const SessionTokenRef token = QB_TRY(deviceSession(ctx, profileID, command.snapshot.TargetDeviceID));
  return relayAdmission(*api_, ctx, token->view(), command);
}

Error DeviceRelayClient::ReportRelayLatency(const Context& ctx, std::string_view profileID, std::string_view roomID,
                                            std::string_view deviceID) {
  const SessionTokenRef token = QB_TRY(deviceSession(ctx, profileID, deviceID));
  return reportRelayLatency(*api_, ctx, token->view(), roomID, probe_);
}

Error DeviceRelayClient::ReportRelayReachability(const Context& ctx, std::string_view profileID,
                                                 std::string_view deviceID, const relayReachabilityReport& report) {
  const SessionTokenRef token = QB_TRY(deviceSession(ctx, profileID, deviceID));
  return api_->postJSON(ctx, kRelayReachabilityPath, report, token->view());
}

Error DeviceRelayClient::ReportPathSamples(const Context& ctx, std::string_view profileID, std::string_view deviceID,
                                           const std::vector<pathSampleSession>& sessions) {
  // Checked before the key is loaded, so a bad batch costs no authentication. Sizes 1 and 200
  // pass, 0 and 201 fail; nothing is truncated, so the caller must split a larger set.
  if (sessions.empty() || sessions.size() > kPathSampleBatchLimit) {
    return Error::New("path sample batch size is out of range");
  }
  const SessionTokenRef token = QB_TRY(deviceSession(ctx, profileID, deviceID));
  pathSampleBatch batch{.ClientVersion = api_->AppVersion(), .Sessions = sessions};
  return api_->postJSON(ctx, kPathSamplesPath, batch, token->view());
}

Result<std::shared_ptr<DeviceRelayClient>> NewDeviceRelayClient(std::shared_ptr<DeviceAPIClient> api,
                                                                std::shared_ptr<DeviceIdentityManager> identities,
                                                                relayTLSProbe probe) {
  // Later calls dereference both pointers without a check, so null is refused here. An empty probe
  // is allowed because the constructor replaces it.
  if (!api || !identities) return Fail(Error::New("relay API and identity manager are required"));
  return std::make_shared<DeviceRelayClient>(std::move(api), std::move(identities), std::move(probe));
}

}  // namespace qb::desktop::service
