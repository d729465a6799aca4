/*
 * Builds a source that, on each call, picks one running public instance, asks the control server
 * for an endpoint challenge and returns the host's signed observation. The reply goes through
 * decodePublicChallenge, which checks its form, and then signPublicChallenge, which holds it to
 * the desired instance and the clock before the key is used. Calls share the ID of the last
 * instance chosen, so successive calls go round the instances. An empty result without an error
 * means there is nothing to observe.
 */
#include "gamehost/protocol/control/public_observation.h"

#include <memory>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/trust/control_endpoint.h"

namespace qb::gamehost {

using namespace std::chrono_literals;

namespace {

// One limit for the whole call: reading the snapshots and the HTTP exchange share it.
constexpr Duration kCallLimit = 5s;
// One more than the longest accepted body. A body that reaches this size is refused, so 16384
// bytes still pass.
constexpr std::size_t kChallengeBodyLimit = 16385;

}  // namespace

Result<publicendpoint::Challenge> decodePublicChallenge(std::string_view body) {
  // One value: anything after it is refused by the reader.
  json::ReadOptions opts;
  // With a repeated key refused, a lookup by name cannot depend on which of two values is found.
  opts.allow_duplicate_keys = false;
  auto doc = json::Parse(body, opts);
  if (!doc || !doc->is_object()) return Fail(ErrInvalidControlFrame);
  static const std::set<std::string, std::less<>> keys = {"instance_id", "endpoint_revision", "ipv4",
                                                          "ports",       "observed_at",       "expires_at",
                                                          "observer_id", "nonce"};
  // Refuses unknown keys; missing ones are caught by the lookups below, so all eight must be
  // present.
  for (const json::Member& m : doc->object()) {
    if (!keys.contains(m.key)) return Fail(ErrInvalidControlFrame);
  }
  auto text = [&](std::string_view key) -> Result<std::string> {
    const json::Value* v = doc->Find(key);
    if (v == nullptr || !v->is_string()) return Fail(ErrInvalidControlFrame);
    return v->string_value();
  };
  publicendpoint::Challenge out;
  publicendpoint::Observation& o = out.Observation;
  o.InstanceID = QB_TRY(text("instance_id"));
  const json::Value* revision = doc->Find("endpoint_revision");
  if (revision == nullptr || !revision->is_number()) return Fail(ErrInvalidControlFrame);
  auto rev = revision->Int64();
  if (!rev) return Fail(ErrInvalidControlFrame);
  o.EndpointRevision = *rev;
  auto addr = netip::ParseAddr(QB_TRY(text("ipv4")));
  if (!addr) return Fail(ErrInvalidControlFrame);
  o.IPv4 = *addr;
  const json::Value* ports = doc->Find("ports");
  if (ports == nullptr || !ports->is_array()) return Fail(ErrInvalidControlFrame);
  for (const json::Value& p : ports->array()) {
    if (!p.is_object()) return Fail(ErrInvalidControlFrame);
    // A missing key is not refused here: the port keeps its default and must still match a lease
    // in signPublicChallenge.
    publicendpoint::Port port;
    for (const json::Member& m : p.object()) {
      const std::string& key = m.key;
      const json::Value& value = m.value;
      if (key == "purpose_key" && value.is_string()) {
        port.PurposeKey = value.string_value();
      } else if (key == "protocol" && value.is_string()) {
        port.Protocol = value.string_value();
      } else if (key == "port" && value.is_number()) {
        auto n = value.Int64();
        // The range is checked before narrowing to 16 bits, where 65537 would otherwise turn into
        // port 1.
        if (!n || *n < 1 || *n > 65535) return Fail(ErrInvalidControlFrame);
        port.Port = static_cast<std::uint16_t>(*n);
      } else {
        return Fail(ErrInvalidControlFrame);
      }
    }
    o.Ports.push_back(std::move(port));
  }
  auto observed = ParseRFC3339(QB_TRY(text("observed_at")));
  auto expires = ParseRFC3339(QB_TRY(text("expires_at")));
  if (!observed || !expires) return Fail(ErrInvalidControlFrame);
  o.ObservedAt = *observed;
  out.ExpiresAt = *expires;
  o.ObserverID = QB_TRY(text("observer_id"));
  // Decoding accepts any length; signPublicChallenge requires 32 bytes.
  auto nonce = encoding::StdEncoding.Decode(QB_TRY(text("nonce")));
  if (!nonce) return Fail(ErrInvalidControlFrame);
  o.Nonce = std::move(*nonce);
  return out;
}

Result<encoding::Bytes> signPublicChallenge(const publicendpoint::Challenge& challenge,
                                            const DesiredInstance& instance, crypto::ByteView host_signing_key,
                                            Time now) {
  // The lifetime must be exactly 300 s and not yet over, and the observation at most 30 s ahead of
  // the node's clock. With now at 12:00:00, ObservedAt may therefore lie after 11:55:00 and up to
  // 12:00:30.
  const publicendpoint::Observation& in = challenge.Observation;
  // The server's two instants may lie centuries apart (each within the
  // years a Time holds): their spans saturate rather than overflow.
  if (in.InstanceID != instance.InstanceID || !publicendpoint::IsPublicIPv4(in.IPv4) || in.Nonce.size() != 32 ||
      !(challenge.ExpiresAt > now) || SaturatingSub(challenge.ExpiresAt, in.ObservedAt) != Duration(300s) ||
      SaturatingSub(in.ObservedAt, now) > Duration(30s) || in.Ports.size() != instance.PortLeases.size()) {
    return Fail(ErrInvalidControlFrame);
  }
  publicendpoint::Observation signed_observation = in;
  std::set<std::string> identities;
  for (publicendpoint::Port& port : signed_observation.Ports) {
    // Zero stands for no lease found, so a lease whose own listen port is 0 is refused as well.
    port.ListenPort = 0;
    // Together with the equal counts checked above, distinct pairs ensure that every lease is
    // covered. Otherwise one lease could be matched twice and another left out.
    if (!identities.insert(port.PurposeKey + "/" + port.Protocol).second) return Fail(ErrInvalidControlFrame);
    for (const DesiredControlPortLease& lease : instance.PortLeases) {
      if (lease.PurposeKey == port.PurposeKey && lease.Protocol == port.Protocol && lease.JoinPort == port.Port) {
        port.ListenPort = lease.ListenPort;
        break;
      }
    }
    if (port.ListenPort == 0) return Fail(ErrInvalidControlFrame);
  }
  // The canonical bytes are taken once the listen ports are filled in and before HostSignature is
  // set.
  encoding::Bytes canonical = QB_TRY(publicendpoint::Canonical(signed_observation));
  crypto::Ed25519PrivateKey key = QB_TRY(crypto::Ed25519PrivateKey::FromSeedAndPublic(host_signing_key));
  crypto::Ed25519Signature signature = QB_TRY(key.Sign(canonical));
  signed_observation.HostSignature.assign(signature.begin(), signature.end());
  return publicendpoint::Marshal(signed_observation);
}

// The journal and the clock are kept as plain pointers and must outlive the returned source and
// its copies.
Result<PublicObservationSource> NewPublicObservationSource(std::string_view control_endpoint, http::Client client,
                                                           Journal* journal, std::string host_id,
                                                           crypto::ByteView host_signing_key, const Clock* clock) {
  if (clock == nullptr) return Fail(Error::New("public observation clock is required"));
  std::optional<std::string> origin = trust::ControlEndpointOrigin(control_endpoint);
  if (!origin || journal == nullptr || host_signing_key.size() != 64) return Fail(ErrInvalidControlFrame);
  // Held by shared pointer, so copies of the source continue the same round. last is written
  // without a lock, so calls must not overlap.
  struct state {
    std::string origin;
    http::Client client;
    Journal* journal;
    std::string host;
    crypto::SecretBytes key;
    std::string last;
  };
  // The base HTTP client never follows a redirect: a 3xx comes back as the
  // answer itself, and is refused below.
  auto s = std::make_shared<state>(
      state{std::move(*origin), std::move(client), journal, std::move(host_id), crypto::SecretBytes(host_signing_key), ""});
  return PublicObservationSource([s, clock](const Context& caller) -> Result<encoding::Bytes> {
    auto [ctx, cancel] = WithTimeout(caller, kCallLimit, *clock);
    // Cancels the context on every way out, including the early returns inside QB_TRY.
    struct release {
      CancelFunc& f;
      ~release() { f(); }
    } released{cancel};
    CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(*s->journal, ctx, s->host));
    if (!snapshots.second) return encoding::Bytes();
    std::set<std::string> running;
    for (const ActualInstance& a : snapshots.second->Instances) {
      if (a.State == ActualRunning) running.insert(a.InstanceID);
    }
    const DesiredInstance* first = nullptr;
    const DesiredInstance* next = nullptr;
    // An instance qualifies when it is both desired and actually running with public access. The
    // pointers refer into snapshots, which lives until the call ends.
    for (const DesiredInstance& d : snapshots.first.Instances) {
      if (d.AccessMode != "PUBLIC_DIRECT" || d.State != DesiredRunning || !running.contains(d.InstanceID)) continue;
      // One pass finds the lowest ID overall and the lowest above last. With a and c eligible,
      // last = a gives c; last = c leaves next null and the round restarts at a.
      if (first == nullptr || d.InstanceID < first->InstanceID) first = &d;
      if (d.InstanceID > s->last && (next == nullptr || d.InstanceID < next->InstanceID)) next = &d;
    }
    const DesiredInstance* chosen = next != nullptr ? next : first;
    if (chosen == nullptr) return encoding::Bytes();
    // Moved on before the request, so an instance whose challenge fails does not hold up the
    // others.
    s->last = chosen->InstanceID;
    http::Request request;
    request.method = "POST";
    request.url = s->origin + "/game-host/v1/instances/" + chosen->InstanceID + "/public-endpoint-challenges";
    request.max_body_bytes = kChallengeBodyLimit;
    Result<http::Response> response = s->client.Do(ctx, request);
    if (!response) return Fail(ErrPublicChallengeUnavailable);
    if (response->status != 200) return Fail(ErrPublicChallengeRejected);
    if (response->body.size() >= kChallengeBodyLimit) return Fail(ErrInvalidControlFrame);
    publicendpoint::Challenge challenge = QB_TRY(decodePublicChallenge(response->body));
    // The clock is read after the reply, so time spent waiting counts against the challenge's
    // expiry.
    return signPublicChallenge(challenge, *chosen, s->key.view(), clock->Now());
  });
}

}  // namespace qb::gamehost
