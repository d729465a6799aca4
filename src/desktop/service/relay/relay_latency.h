// Relay latency telemetry: one pass asks the device API for the room's relay
// directory, opens a TLS connection to up to eight of the listed relays with
// each relay's leaf certificate pinned, buckets every round trip and posts
// one sample per relay. The network actor runs a pass at once and then every
// five minutes while a snapshot lease is armed (RelayLatencyTelemetry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/networksnapshot/network_snapshot.h"
#include "tunneltransport/resolve/resolver.h"

namespace qb::desktop::service {

inline constexpr std::string_view kRelayDirectoryPath = "/device/v1/relay-directory";
inline constexpr std::string_view kRelaySamplesPath = "/device/v1/relay-samples";
inline constexpr std::size_t kRelayDirectoryLimit = 131072;
inline constexpr std::size_t kRelayDirectoryCandidates = 64;
inline constexpr std::size_t kRelayProbesPerPass = 8;
inline constexpr Duration kRelayLatencyPeriod = std::chrono::minutes(5);
inline constexpr Duration kRelayLatencyPassLimit = std::chrono::seconds(20);
inline constexpr Duration kRelayTLSProbeLimit = std::chrono::milliseconds(1500);
inline constexpr Duration kSignedRelayProbeLimit = std::chrono::seconds(3);
// Each wait for a frame of the signed probe (the 3 s end it first).
inline constexpr auto kSignedRelayProbeReceiveLimit = std::chrono::seconds(120);
// What the signed probe reads after the upgrade.
inline constexpr std::size_t kSignedRelayProbeReadLimit = 131072;

// One relay of the directory; missing keys stay zero.
struct relayProbeCandidate {
  std::string RelayID;
  std::string Endpoint;
  std::int64_t TCPPort = 0;
  std::string CertificateIdentity;  // 64 lower-case hex digits of the leaf's SHA-256
  // Not in the directory: checked against the certificate authorities for
  // the fixed IPv4 Endpoint instead of a pin (a signed relay's "WEBPKI_IP"),
  // with these trust anchors (a PEM file; empty: the system's).
  bool PublicTrust = false;
  std::string TrustAnchorsFile;
  // Not in the directory: the name servers a host name is looked up with,
  // as the engine's relay client looks it up (empty: the system's).
  tunneltransport::resolve::Config Resolver;
};

struct relayLatencySample {
  std::string RoomID;
  std::string RelayID;
  Time WindowStart{};
  Time WindowEnd{};
  std::string PathKind = "RELAY_TCP";
  std::int64_t RTTBucketMS = 0;
  std::int64_t PacketLossBucketBasisPoints = 0;
  std::string Result;  // "SUCCESS" or "CONNECTION_FAILED"
  std::string ClientVersion;
};

// The role the network actor needs of its fetcher for latency telemetry.
class relayLatencyReporter {
 public:
  virtual ~relayLatencyReporter() = default;
  virtual Error ReportRelayLatency(const Context& ctx, std::string_view profileID, std::string_view roomID,
                                   std::string_view deviceID) = 0;
};

// Measures one candidate: the time of TCP connect, pinned TLS handshake and
// close.
using relayTLSProbe = std::function<Result<Duration>(const Context& ctx, const relayProbeCandidate& candidate)>;

// A checked pin: the leaf digest to match and where to connect.
struct pinnedRelayTLS {
  std::string relayID;  // carried along only
  std::string endpoint;
  std::uint16_t port = 0;
  std::string certificateIdentity;
};

// ErrSnapshotInvalid unless the identity is 32 bytes of hex and the port
// 1 to 65535. Upper-case hex passes here but never matches a leaf.
Result<pinnedRelayTLS> pinnedRelayTLSConfig(std::string_view relayID, std::string_view endpoint, std::int64_t port,
                                            std::string_view certificateIdentity);

// The pin check of a handshake: the leaf (DER) is valid at now and the
// lower-case hex of its SHA-256 equals the identity; else ErrSnapshotInvalid.
Error checkPinnedRelayLeaf(std::string_view leafDER, std::string_view certificateIdentity, Time now);

// "host:port", an IPv6 literal in brackets.
std::string relayAddress(std::string_view endpoint, std::uint32_t port);

// The pinned TLS probe of one candidate, 1.5 s at most. It dials as the
// engine's relay client does: a host name is looked up for both families
// and the addresses are tried IPv6 first, each with its head start; an
// address literal is its own family alone.
Result<Duration> probeRelayTLS(const Context& ctx, const relayProbeCandidate& candidate, const Clock& clock);

// The probe of a snapshot's relay over its signed TLS identity: the pinned
// leaf (mode "LEAF_SHA256", or none in a schema-1 snapshot; the fingerprint
// in either case) or the certificate authorities for its fixed IPv4 address
// ("WEBPKI_IP"); ErrRelayTLSModeUnsupported for any other mode. Within 3 s
// it upgrades the connection to the relay protocol (offering "http/1.1"),
// greets the relay with a node key made for this probe and marked as a
// prober, takes the relay's accept as its server information, and returns
// the round trip of one ping of 8 random bytes. "relay probe upgrade
// rejected" when the relay does not switch, "relay probe did not receive
// server info" when the greeting ends otherwise.
Result<Duration> probeSignedRelay(const Context& ctx, const SnapshotRelay& relay, const Clock& clock,
                                  const std::string& trustAnchorsFile = "",
                                  const tunneltransport::resolve::Config& resolver = {});

// The first of 25, 50, 100, 200, 500, 1000, 2000 ms that the duration does
// not exceed; 2000 above.
std::int64_t relayRTTBucket(Duration rtt);

// One pass for the room with a session token: directory, probes, samples.
Error reportRelayLatency(DeviceAPIClient& api, const Context& ctx, std::string_view bearer,
                         std::string_view roomID, const relayTLSProbe& probe);

// The latency telemetry task of the network actor: Start runs a pass at once
// and every five minutes on a thread of its own, each bounded by 20 s;
// Stop cancels and waits, bounded by the caller's context. Thread-safe, but
// the actor calls both under its lock.
class RelayLatencyTelemetry {
 public:
  RelayLatencyTelemetry(relayLatencyReporter& reporter, const Clock& clock, log::Logger logger = {});
  ~RelayLatencyTelemetry();
  RelayLatencyTelemetry(const RelayLatencyTelemetry&) = delete;
  RelayLatencyTelemetry& operator=(const RelayLatencyTelemetry&) = delete;

  // Does nothing while a task runs (also one told to stop and not yet
  // collected): the running task keeps its snapshot.
  void Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) EXCLUDES(mutex_);
  // The caller's context error when it ended before the task; the task is
  // then still recorded and a later Stop waits again.
  Error Stop(const Context& ctx) EXCLUDES(mutex_);
  bool Running() const EXCLUDES(mutex_);

 private:
  struct task;
  void run(const std::shared_ptr<task>& t);

  relayLatencyReporter& reporter_;
  const Clock& clock_;
  const log::Logger logger_;
  mutable sync::Mutex mutex_;
  std::shared_ptr<task> task_ GUARDED_BY(mutex_);
};

}  // namespace qb::desktop::service
