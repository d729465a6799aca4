#include "desktop/service/relay/relay_latency.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <utility>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "base/netip/netip.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/relay/client.h"
#include "tunneltransport/relay/stream.h"

namespace qb::desktop::service {

QB_JSON_FIELDS(relayProbeCandidate, field("relay_id", &relayProbeCandidate::RelayID),
               field("endpoint", &relayProbeCandidate::Endpoint), field("tcp_port", &relayProbeCandidate::TCPPort),
               field("certificate_identity", &relayProbeCandidate::CertificateIdentity));

QB_JSON_FIELDS(relayLatencySample, field("room_id", &relayLatencySample::RoomID),
               field("relay_id", &relayLatencySample::RelayID),
               field("window_start", &relayLatencySample::WindowStart),
               field("window_end", &relayLatencySample::WindowEnd), field("path_kind", &relayLatencySample::PathKind),
               field("rtt_bucket_ms", &relayLatencySample::RTTBucketMS),
               field("packet_loss_bucket_basis_points", &relayLatencySample::PacketLossBucketBasisPoints),
               field("result", &relayLatencySample::Result),
               field("client_version", &relayLatencySample::ClientVersion));

namespace {

struct relayDirectory {
  std::vector<relayProbeCandidate> candidates;
};
QB_JSON_FIELDS(relayDirectory, field("candidates", &relayDirectory::candidates));

constexpr std::array<std::int64_t, 7> kRTTBuckets = {25, 50, 100, 200, 500, 1000, 2000};

struct sslDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(BIO* b) const { BIO_free_all(b); }
};

std::string opensslError(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return text;
}

// Waits for the socket to become readable or writable until the deadline
// or the context ends.
Error waitSocket(int fd, bool forWrite, const Context& ctx, Time deadline, const Clock& clock) {
  for (;;) {
    if (auto err = ctx.Err()) return err;
    const Duration left = deadline - clock.Now();
    if (left <= Duration::zero()) return Error::New("relay probe timed out");
    pollfd p{.fd = fd, .events = static_cast<short>(forWrite ? POLLOUT : POLLIN), .revents = 0};
    // Short slices so a cancelled context is noticed promptly.
    const int slice = static_cast<int>(std::min<std::int64_t>(
        50, std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    const int n = ::poll(&p, 1, slice);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::New("relay probe poll failed");
  }
}

}  // namespace

std::string relayAddress(std::string_view endpoint, std::uint32_t port) {
  std::string host(endpoint);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<pinnedRelayTLS> pinnedRelayTLSConfig(std::string_view relayID, std::string_view endpoint, std::int64_t port,
                                            std::string_view certificateIdentity) {
  auto digest = encoding::HexDecode(certificateIdentity);
  if (!digest || digest->size() != 32 || port < 1 || port > 65535) return Fail(ErrSnapshotInvalid);
  return pinnedRelayTLS{.relayID = std::string(relayID),
                        .endpoint = std::string(endpoint),
                        .port = static_cast<std::uint16_t>(port),
                        .certificateIdentity = std::string(certificateIdentity)};
}

Error checkPinnedRelayLeaf(std::string_view leafDER, std::string_view certificateIdentity, Time now) {
  if (leafDER.empty()) return ErrSnapshotInvalid;
  const auto* p = reinterpret_cast<const unsigned char*>(leafDER.data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leafDER.size()));
  if (leaf == nullptr) {
    ERR_clear_error();
    return ErrSnapshotInvalid;
  }
  time_t at = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  // Not before its start, and before its end.
  const bool started = X509_cmp_time(X509_get0_notBefore(leaf), &at) <= 0;
  const bool ended = X509_cmp_time(X509_get0_notAfter(leaf), &at) <= 0;
  X509_free(leaf);
  if (!started || ended) return ErrSnapshotInvalid;
  const std::string digest = encoding::HexEncode(crypto::Sha256Sum(leafDER));
  if (digest != certificateIdentity) return ErrSnapshotInvalid;
  return {};
}

Result<Duration> probeRelayTLS(const Context& parent, const relayProbeCandidate& candidate, const Clock& clock) {
  pinnedRelayTLS pin;
  if (candidate.PublicTrust) {
    auto ip = netip::ParseAddr(candidate.Endpoint);
    if (!ip || !ip->Is4() || candidate.TCPPort < 1 || candidate.TCPPort > 65535) return Fail(ErrSnapshotInvalid);
    pin = {.relayID = candidate.RelayID, .endpoint = candidate.Endpoint,
           .port = static_cast<std::uint16_t>(candidate.TCPPort)};
  } else {
    pin = QB_TRY(pinnedRelayTLSConfig(candidate.RelayID, candidate.Endpoint, candidate.TCPPort,
                                      candidate.CertificateIdentity));
  }
  auto [ctx, cancel] = WithTimeout(parent, kRelayTLSProbeLimit, clock);
  const Time start = clock.Now();
  const Time deadline = start + kRelayTLSProbeLimit;
  auto finish = [&](Error err) -> Result<Duration> {
    cancel();
    if (err) return Fail(std::move(err));
    return clock.Now() - start;
  };

  std::unique_ptr<SSL_CTX, sslDeleter> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return finish(Error::New(opensslError("relay probe TLS context")));
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  if (candidate.PublicTrust) {
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
    const int loaded = candidate.TrustAnchorsFile.empty()
                           ? SSL_CTX_set_default_verify_paths(tls.get())
                           : SSL_CTX_load_verify_locations(tls.get(), candidate.TrustAnchorsFile.c_str(), nullptr);
    if (loaded != 1) return finish(Error::New(opensslError("relay probe trust anchors")));
  } else {
    // The chain and the host name are not checked: the pin replaces them.
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  }

  // The engine's relay client's own dial rule, so that a relay the engine
  // reaches over IPv6 is measured over IPv6 too.
  std::atomic<bool> stopped{false};
  AfterFuncRegistration stopOnCancel = AfterFunc(ctx, [&] { stopped = true; });
  const auto steadyDeadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - clock.Now());
  tunneltransport::engine::RelayNode node{.HostName = pin.endpoint, .RelayPort = pin.port};
  auto addresses = tunneltransport::relay::RelayAddresses(node, candidate.Resolver, steadyDeadline, stopped);
  if (!addresses) return finish(ctx.Err() ? ctx.Err() : addresses.error());
  auto connected = tunneltransport::relay::ConnectTCP(*addresses, steadyDeadline, stopped);
  if (!connected) return finish(ctx.Err() ? ctx.Err() : connected.error());
  const int fd = *connected;
  // Non-blocking already; the session closes it.
  std::unique_ptr<BIO, sslDeleter> bio(BIO_new_socket(fd, BIO_CLOSE));
  if (!bio) {
    ::close(fd);
    return finish(Error::New(opensslError("relay probe connection")));
  }

  std::unique_ptr<SSL, sslDeleter> ssl(SSL_new(tls.get()));
  if (!ssl) return finish(Error::New(opensslError("relay probe TLS session")));
  // A host name goes out as the server name; an IP address does not.
  const bool literal = pin.endpoint.find(':') != std::string::npos ||
                       std::all_of(pin.endpoint.begin(), pin.endpoint.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), pin.endpoint.c_str());
  if (candidate.PublicTrust && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), pin.endpoint.c_str()) != 1) {
    return finish(Error::New(opensslError("relay probe address check")));
  }
  SSL_set_bio(ssl.get(), bio.get(), bio.get());
  BIO* raw = bio.release();
  (void)raw;  // owned by the session now
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int why = SSL_get_error(ssl.get(), r);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return finish(Error::New(opensslError("relay probe handshake")));
    }
    if (auto err = waitSocket(fd, why == SSL_ERROR_WANT_WRITE, ctx, deadline, clock)) return finish(std::move(err));
  }
  X509* leaf = SSL_get1_peer_certificate(ssl.get());
  std::string der;
  if (leaf != nullptr) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(leaf, &out);
    if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    X509_free(leaf);
  }
  if (candidate.PublicTrust) {
    if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return finish(ErrSnapshotInvalid);
  } else if (auto err = checkPinnedRelayLeaf(der, pin.certificateIdentity, clock.Now())) {
    return finish(err);
  }
  (void)SSL_shutdown(ssl.get());
  return finish({});
}

std::int64_t relayRTTBucket(Duration rtt) {
  for (std::int64_t bound : kRTTBuckets) {
    if (rtt <= std::chrono::milliseconds(bound)) return bound;
  }
  return kRTTBuckets.back();
}

Error reportRelayLatency(DeviceAPIClient& api, const Context& ctx, std::string_view bearer, std::string_view roomID,
                         const relayTLSProbe& probe) {
  http::Request request{.method = "GET",
                        .url = api.BaseURL() + std::string(kRelayDirectoryPath) + "?" +
                               encodeDeviceQuery({{"room_id", std::string(roomID)}})};
  request.headers.Set("Authorization", "Bearer " + std::string(bearer));
  auto response = api.doDeviceRequest(ctx, request, kRelayDirectoryLimit + 1);
  if (!response) return response.error();
  if (response->status != 200) return Error::New("relay directory unavailable");
  if (response->readError || response->body.size() > kRelayDirectoryLimit) {
    return Error::New("relay directory exceeds the accepted limit");
  }
  auto directory = json::Unmarshal<relayDirectory>(response->body, json::DecodeOptions::Lenient());
  if (!directory) return directory.error();
  const auto& candidates = directory->candidates;
  if (candidates.size() > kRelayDirectoryCandidates) {
    return Error::New("relay directory candidate count exceeds the accepted limit");
  }
  if (candidates.empty()) return {};

  const Clock& clock = api.clock();
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  const std::size_t n = candidates.size();
  // The probed window moves by one relay every five minutes.
  const std::size_t start = static_cast<std::size_t>((unixSeconds / 300) % static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < std::min(n, kRelayProbesPerPass); ++i) {
    const relayProbeCandidate& candidate = candidates[(start + i) % n];
    relayLatencySample sample{.RoomID = std::string(roomID),
                              .RelayID = candidate.RelayID,
                              .WindowStart = clock.Now(),
                              .ClientVersion = api.AppVersion()};
    auto rtt = probe(ctx, candidate);
    sample.WindowEnd = clock.Now();
    if (rtt) {
      sample.Result = "SUCCESS";
      sample.RTTBucketMS = relayRTTBucket(*rtt);
    } else {
      sample.Result = "CONNECTION_FAILED";
      sample.PacketLossBucketBasisPoints = 10000;
    }
    if (auto err = ctx.Err()) return err;
    if (auto err = api.postJSON(ctx, kRelaySamplesPath, sample, bearer)) {
      const auto* failure = As<deviceAPIResponseError>(err);
      if (failure != nullptr && failure->statusCode == 429) continue;
      return err;
    }
  }
  return {};
}

// ---- the telemetry task

struct RelayLatencyTelemetry::task {
  std::string profileID;
  SignedNetworkSnapshot snapshot;
  Context ctx;
  CancelFunc cancel;
  sync::Signal done;
  std::thread thread;
};

RelayLatencyTelemetry::RelayLatencyTelemetry(relayLatencyReporter& reporter, const Clock& clock, log::Logger logger)
    : reporter_(reporter), clock_(clock), logger_(std::move(logger)) {}

RelayLatencyTelemetry::~RelayLatencyTelemetry() {
  std::shared_ptr<task> t;
  {
    std::lock_guard lock(mutex_);
    t = std::move(task_);
  }
  if (t) {
    t->cancel();
    if (t->thread.joinable()) t->thread.join();
  }
}

bool RelayLatencyTelemetry::Running() const {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

void RelayLatencyTelemetry::Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (task_) return;
  auto t = std::make_shared<task>();
  t->profileID = std::string(profileID);
  t->snapshot = snapshot;
  std::tie(t->ctx, t->cancel) = WithCancel(Background());
  task_ = t;
  t->thread = std::thread([this, t] { run(t); });
}

void RelayLatencyTelemetry::run(const std::shared_ptr<task>& t) {
  Ticker ticker = clock_.NewTicker(kRelayLatencyPeriod);
  for (;;) {
    auto [passCtx, passCancel] = WithTimeout(t->ctx, kRelayLatencyPassLimit, clock_);
    Error err = reporter_.ReportRelayLatency(passCtx, t->profileID, t->snapshot.RoomID, t->snapshot.TargetDeviceID);
    passCancel();
    if (err && !t->ctx.Err()) logger_.Debug("relay latency collection deferred");
    bool stop = false;
    chan::Select(TimerCase(ticker), DoneCase(t->ctx, [&] { stop = true; }));
    if (stop) break;
  }
  ticker.Stop();
  t->done.Close();
}

Error RelayLatencyTelemetry::Stop(const Context& ctx) {
  std::shared_ptr<task> t;
  {
    std::lock_guard lock(mutex_);
    t = task_;
  }
  if (!t) return {};
  t->cancel();
  bool ended = false;
  chan::Select(sync::SignalCase(t->done, [&] { ended = true; }), DoneCase(ctx));
  if (!ended && !t->done.Closed()) return ctx.Err();
  // The task never takes this lock, so joining under it cannot block.
  std::lock_guard lock(mutex_);
  if (task_ != t) return {};
  if (t->thread.joinable()) t->thread.join();
  task_.reset();
  return {};
}

Result<Duration> probeSignedRelay(const Context& ctx, const SnapshotRelay& relay, const Clock& clock,
                                  const std::string& trustAnchorsFile,
                                  const tunneltransport::resolve::Config& resolver) {
  relayProbeCandidate candidate{.RelayID = relay.RelayID,
                                .Endpoint = relay.Endpoint,
                                .TCPPort = relay.TCPPort,
                                .CertificateIdentity = relay.CertificateIdentity,
                                .Resolver = resolver};
  if (relay.TLSVerificationMode.empty() || relay.TLSVerificationMode == "LEAF_SHA256") {
    // The engine takes the fingerprint in either case; so does the probe.
    for (char& c : candidate.CertificateIdentity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (relay.TLSVerificationMode == "WEBPKI_IP") {
    if (relay.EndpointKind != "IPV4" || relay.TLSServerNameOrIP != relay.Endpoint || !relay.CertificateIdentity.empty()) {
      return Fail(ErrSnapshotInvalid);
    }
    candidate.CertificateIdentity.clear();
    candidate.PublicTrust = true;
    candidate.TrustAnchorsFile = trustAnchorsFile;
  } else {
    return Fail(ErrRelayTLSModeUnsupported);
  }
  return probeRelayTLS(ctx, candidate, clock);
}

}  // namespace qb::desktop::service
