/*
 * Measures relays with two probes that share one dialling path, and runs the telemetry built
 * around such measurements. A candidate is first turned into a checked TLS identity, then looked
 * up, connected and handshaken under a common deadline. The short probe times the whole
 * connection; the signed one goes on to the relay protocol and times a single ping. The directory
 * pass takes its probe as a function, while the telemetry thread knows just a reporter interface
 * and repeats its call on a ticker. Cancellation reaches a running probe through a jointly owned
 * stop object.
 */
#include "desktop/service/relay/relay_latency.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <utility>
#include <vector>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x509.h"
#include "base/crypto/x25519.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "base/netip/netip.h"
#include "base/sync/mutex.h"
#include "base/tls/client.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "tunneltransport/engine/engine.h"
#include "tunneltransport/relay/client.h"
#include "tunneltransport/relay/frame.h"
#include "tunneltransport/relay/stream.h"
#include "tunneltransport/relay/upgrade.h"

namespace qb::desktop::service {

// PublicTrust, TrustAnchorsFile and Resolver are not bound, so directory JSON cannot set them: a
// decoded candidate keeps PublicTrust false and has to pass the pin check.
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

// Must stay in ascending order: relayRTTBucket returns the first bound that fits and falls back to
// the last one.
constexpr std::array<std::int64_t, 7> kRTTBuckets = {25, 50, 100, 200, 500, 1000, 2000};

// Appends the oldest entry of OpenSSL's per-thread error queue, or returns the text alone when the
// queue is empty. Clearing the rest keeps leftovers from being blamed on a later call in this
// thread.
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

}  // namespace

std::string relayAddress(std::string_view endpoint, std::uint32_t port) {
  std::string host(endpoint);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<pinnedRelayTLS> pinnedRelayTLSConfig(std::string_view relayID, std::string_view endpoint, std::int64_t port,
                                            std::string_view certificateIdentity) {
  // The decoded bytes serve the length check alone; the text is kept as given for the leaf check.
  // The port range matters because the cast below would wrap, turning 65536 into 0.
  auto digest = encoding::HexDecode(certificateIdentity);
  if (!digest || digest->size() != 32 || port < 1 || port > 65535) return Fail(ErrSnapshotInvalid);
  return pinnedRelayTLS{.relayID = std::string(relayID),
                        .endpoint = std::string(endpoint),
                        .port = static_cast<std::uint16_t>(port),
                        .certificateIdentity = std::string(certificateIdentity)};
}

Error checkPinnedRelayLeaf(std::string_view leafDER, std::string_view certificateIdentity, Time now) {
  if (crypto::CheckPinnedLeaf(encoding::AsBytes(leafDER), certificateIdentity, now) != crypto::PinnedLeaf::kMatches) {
    return ErrSnapshotInvalid;
  }
  return {};
}

namespace {

// The checked TLS identity of a candidate: its pin, or for a publicly
// trusted relay its fixed IPv4 address.
Result<pinnedRelayTLS> candidateTLS(const relayProbeCandidate& candidate) {
  if (candidate.PublicTrust) {
    auto ip = netip::ParseAddr(candidate.Endpoint);
    if (!ip || !ip->Is4() || candidate.TCPPort < 1 || candidate.TCPPort > 65535) return Fail(ErrSnapshotInvalid);
    return pinnedRelayTLS{.relayID = candidate.RelayID, .endpoint = candidate.Endpoint,
                          .port = static_cast<std::uint16_t>(candidate.TCPPort)};
  }
  return pinnedRelayTLSConfig(candidate.RelayID, candidate.Endpoint, candidate.TCPPort,
                              candidate.CertificateIdentity);
}

using steadyTime = std::chrono::steady_clock::time_point;

// TCP and TLS to the candidate by the deadline, dialled as the engine's relay
// client dials (a relay the engine reaches over IPv6 is measured over IPv6
// too), the leaf checked against the pin at the clock's time or the chain
// against the trust anchors for the fixed address. alpn: the application
// protocol to offer, none when empty.
Result<std::unique_ptr<tunneltransport::relay::FramedStream>> dialRelayProbe(
    const relayProbeCandidate& candidate, const pinnedRelayTLS& pin, std::string_view alpn, steadyTime deadline,
    const std::atomic<bool>& stopped, const Clock& clock) {
  // The chain and the host name are checked for a publicly trusted relay
  // only; otherwise the pin replaces them.
  auto context = QB_TRY(tls::NewClientContext(
      {.what = "relay probe TLS",
       .trust = candidate.PublicTrust ? tls::Trust::kRoots : tls::Trust::kPinnedByCaller,
       .roots_file = candidate.PublicTrust ? candidate.TrustAnchorsFile : std::string()}));
  tunneltransport::engine::RelayNode node{.HostName = pin.endpoint, .RelayPort = pin.port};
  // Lookup, connect and handshake get the same absolute deadline, so a slow lookup leaves less
  // time for the later steps instead of extending the total.
  auto addresses = QB_TRY(tunneltransport::relay::RelayAddresses(node, candidate.Resolver, deadline, stopped));
  const int fd = QB_TRY(tunneltransport::relay::ConnectTCP(addresses, deadline, stopped));
  auto setup = [&](SSL* ssl) -> Error {
    const auto nameCheck = candidate.PublicTrust ? tls::NameCheck::kVerify : tls::NameCheck::kSkip;
    QB_CHECK(tls::SetPeerName(ssl, pin.endpoint, nameCheck, "relay probe TLS"));
    if (!alpn.empty()) {
      // The wire form is one length byte followed by the name: "http/1.1" becomes the byte 8 and
      // its 8 characters, 9 bytes in all.
      std::string wire(1, static_cast<char>(alpn.size()));
      wire += alpn;
      // This call returns 0 on success, the reverse of most OpenSSL functions.
      if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
        return Error::New(opensslError("relay probe application protocol"));
      }
    }
    return {};
  };
  auto check = [&](SSL* ssl) -> Error {
    if (candidate.PublicTrust) return SSL_get_verify_result(ssl) == X509_V_OK ? Error{} : ErrSnapshotInvalid;
    // A borrowed pointer, so the leaf is not freed here. With no certificate, der stays empty and
    // the pin check refuses it.
    X509* leaf = SSL_get0_peer_certificate(ssl);
    std::string der;
    if (leaf != nullptr) {
      // Starting from null makes i2d_X509 allocate the buffer, which then has to go back through
      // OPENSSL_free. A negative length leaves der empty, and freeing null does nothing.
      unsigned char* out = nullptr;
      const int n = i2d_X509(leaf, &out);
      if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
      OPENSSL_free(out);
    }
    return checkPinnedRelayLeaf(der, pin.certificateIdentity, clock.Now());
  };
  return tunneltransport::relay::FramedStream::Handshake(fd, context.get(), true, setup, check, deadline, &stopped);
}

// What the end of a probe's context touches: owned jointly, since that end
// may come on the clock's thread while the probe is already returning.
struct probeStop {
  std::atomic<bool> stopped{false};
  sync::Mutex mu;
  std::shared_ptr<tunneltransport::relay::FramedStream> stream GUARDED_BY(mu);
  // The flag is set before the lock is taken, while hold() stores the stream and then reads the
  // flag under that lock. Whichever runs first, at least one of them sees both and closes the
  // stream; when they overlap, both may call Close.
  void stop() {
    stopped = true;
    sync::MutexLock lock(mu);
    if (stream) stream->Close();
  }
  void hold(std::shared_ptr<tunneltransport::relay::FramedStream> s) {
    sync::MutexLock lock(mu);
    stream = std::move(s);
    if (stopped) stream->Close();
  }
};

// Carries a time on the given clock over to the steady clock by the time left: 3 s ahead of
// clock.Now() becomes 3 s ahead of the steady now. From then on it runs in real time, even if the
// given clock is moved by hand.
steadyTime steadyDeadline(const Clock& clock, Time deadline) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - clock.Now());
}

}  // namespace

// A candidate that fails the identity check returns before a connection is tried. No stream is
// handed to the stop object here, so the end of the context acts through the flag that the dial is
// given.
Result<Duration> probeRelayTLS(const Context& parent, const relayProbeCandidate& candidate, const Clock& clock) {
  const pinnedRelayTLS pin = QB_TRY(candidateTLS(candidate));
  auto [ctx, cancel] = WithTimeout(parent, kRelayTLSProbeLimit, clock);
  const Time start = clock.Now();
  auto end = std::make_shared<probeStop>();
  AfterFuncRegistration stopOnCancel = AfterFunc(ctx, [end] { end->stop(); });
  auto stream =
      dialRelayProbe(candidate, pin, "", steadyDeadline(clock, start + kRelayTLSProbeLimit), end->stopped, clock);
  if (!stream) {
    // The context's error wins over the dial's, so a cancelled or timed-out probe is reported as
    // such. It has to be read before cancel(), which would itself put an error into the context.
    Error err = ctx.Err() ? ctx.Err() : stream.error();
    cancel();
    return Fail(std::move(err));
  }
  stream->reset();  // the close is part of the measured time
  cancel();
  return clock.Now() - start;
}

// Bounds are inclusive: 25 ms gives 25, 25.001 ms gives 50. The smallest result is 25, so the 0 of
// a failed sample cannot be mistaken for a measured bucket.
std::int64_t relayRTTBucket(Duration rtt) {
  for (std::int64_t bound : kRTTBuckets) {
    if (rtt <= std::chrono::milliseconds(bound)) return bound;
  }
  return kRTTBuckets.back();
}

// A failed probe is a result to report, not an error of the pass. Relays are handled one after
// another, each sample posted before the next probe starts, so a pass that ends early has still
// handed over the earlier ones.
Error reportRelayLatency(DeviceAPIClient& api, const Context& ctx, std::string_view bearer, std::string_view roomID,
                         const relayTLSProbe& probe) {
  http::Request request{.method = "GET",
                        .url = api.BaseURL() + std::string(kRelayDirectoryPath) + "?" +
                               encodeDeviceQuery({{"room_id", std::string(roomID)}})};
  setDeviceBearer(request, bearer);
  // Asks for one byte beyond the limit, so that a body of 131073 bytes shows up as too long
  // instead of passing as one cut off at 131072.
  auto response = api.doDeviceRequest(ctx, request, kRelayDirectoryLimit + 1);
  // Done before the first return, so that a failed request is wiped as well.
  request.headers.Wipe();  // the bearer token goes with the request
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
  // Has to come before the window is computed, where a count of zero would be a division by zero.
  if (candidates.empty()) return {};

  const Clock& clock = api.clock();
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // At 1500 s with 10 relays the start is (1500 / 300) % 10 = 5, so a pass takes relays 5 to 9 and
  // wraps to 0, 1 and 2. Five minutes later it begins at 6.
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
      // 10000 basis points are 100 percent: a failed probe counts as total loss, and RTTBucketMS
      // stays 0.
      sample.PacketLossBucketBasisPoints = 10000;
    }
    // Checked between probe and post: a probe cut short by the end of the pass also lands in the
    // failure branch, and posting it would blame the relay.
    if (auto err = ctx.Err()) return err;
    if (auto err = api.postJSON(ctx, kRelaySamplesPath, sample, bearer)) {
      // On 429 the sample is dropped without another try and the loop goes on to the next relay.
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
  // Closed as the last step of run(). It lets Stop wait for the thread and a context together,
  // which a plain join cannot do.
  sync::Signal done;
  std::thread thread;
};

// Reporter and clock are kept by reference and used on the task's thread, so both have to outlive
// this object.
RelayLatencyTelemetry::RelayLatencyTelemetry(relayLatencyReporter& reporter, const Clock& clock, log::Logger logger)
    : reporter_(reporter), clock_(clock), logger_(std::move(logger)) {}

// Waits without a limit, unlike Stop: the thread uses this object and must have ended before the
// members go.
RelayLatencyTelemetry::~RelayLatencyTelemetry() {
  std::shared_ptr<task> t;
  {
    sync::MutexLock lock(mutex_);
    t = std::move(task_);
  }
  if (t) {
    t->cancel();
    if (t->thread.joinable()) t->thread.join();
  }
}

bool RelayLatencyTelemetry::Running() const {
  sync::MutexLock lock(mutex_);
  return task_ != nullptr;
}

// The lock is held until the thread is stored, so a concurrent Stop cannot find a task whose
// thread is still to be assigned.
void RelayLatencyTelemetry::Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  if (task_) return;
  auto t = std::make_shared<task>();
  t->profileID = std::string(profileID);
  t->snapshot = snapshot;
  std::tie(t->ctx, t->cancel) = WithCancel(Background());
  task_ = t;
  t->thread = std::thread([this, t] { run(t); });
}

void RelayLatencyTelemetry::run(const std::shared_ptr<task>& t) {
  // Made before the first pass, so the period is not stretched by the pass itself: one that uses
  // its full 20 s is followed by the next after another 280 s.
  Ticker ticker = clock_.NewTicker(kRelayLatencyPeriod);
  for (;;) {
    auto [passCtx, passCancel] = WithTimeout(t->ctx, kRelayLatencyPassLimit, clock_);
    Error err = reporter_.ReportRelayLatency(passCtx, t->profileID, t->snapshot.RoomID, t->snapshot.TargetDeviceID);
    passCancel();
    // A failed pass leads to no more than this log line, and the next tick tries again. Failures
    // after a cancel are the expected result of stopping and are not logged.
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
    sync::MutexLock lock(mutex_);
    // A copy, so that the wait below runs without the lock and the task stays alive if another
    // Stop collects it meanwhile.
    t = task_;
  }
  if (!t) return {};
  t->cancel();
  bool ended = false;
  chan::Select(sync::SignalCase(t->done, [&] { ended = true; }), DoneCase(ctx));
  // Both events can be ready at once and the select may have taken the context, so the signal is
  // looked at again before a finished task is reported as still running.
  if (!ended && !t->done.Closed()) return ctx.Err();
  // The task never takes this lock, so joining under it cannot block.
  sync::MutexLock lock(mutex_);
  // Another Stop may have joined and cleared this task during the wait; a task started since then
  // is left alone.
  if (task_ != t) return {};
  if (t->thread.joinable()) t->thread.join();
  task_.reset();
  return {};
}

Result<Duration> probeSignedRelay(const Context& parent, const SnapshotRelay& relay, const Clock& clock,
                                  const std::string& trustAnchorsFile,
                                  const tunneltransport::resolve::Config& resolver) {
  namespace rl = tunneltransport::relay;
  relayProbeCandidate candidate{.RelayID = relay.RelayID,
                                .Endpoint = relay.Endpoint,
                                .TCPPort = relay.TCPPort,
                                .CertificateIdentity = relay.CertificateIdentity,
                                .Resolver = resolver};
  if (relay.TLSVerificationMode.empty() || relay.TLSVerificationMode == "LEAF_SHA256") {
    // The engine takes the fingerprint in either case; so does the probe.
    for (char& c : candidate.CertificateIdentity) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else if (relay.TLSVerificationMode == "WEBPKI_IP") {
    // The dial verifies the certificate against the endpoint, so a signed name that differs from
    // it is refused, as is a fingerprint this mode would not use.
    if (relay.EndpointKind != "IPV4" || relay.TLSServerNameOrIP != relay.Endpoint || !relay.CertificateIdentity.empty()) {
      return Fail(ErrSnapshotInvalid);
    }
    candidate.CertificateIdentity.clear();
    candidate.PublicTrust = true;
    candidate.TrustAnchorsFile = trustAnchorsFile;
  } else {
    return Fail(ErrRelayTLSModeUnsupported);
  }
  const pinnedRelayTLS pin = QB_TRY(candidateTLS(candidate));

  auto [ctx, cancel] = WithTimeout(parent, kSignedRelayProbeLimit, clock);
  const auto deadline = steadyDeadline(clock, clock.Now() + kSignedRelayProbeLimit);
  // The end of the 3 s closes the connection, so that every wait ends then.
  auto end = std::make_shared<probeStop>();
  AfterFuncRegistration closeOnEnd = AfterFunc(ctx, [end] { end->stop(); });
  const std::atomic<bool>& stopped = end->stopped;
  // Later failures go through here. Closing the stream at the limit makes the current step fail
  // with an error of its own, so the context's error replaces it; it is read before cancel() sets
  // one.
  auto fail = [&](Error err) -> Result<Duration> {
    if (auto ended = ctx.Err()) err = ended;
    cancel();
    return Fail(std::move(err));
  };
  auto dialled = dialRelayProbe(candidate, pin, "http/1.1", deadline, stopped, clock);
  if (!dialled) return fail(dialled.error());
  std::shared_ptr<rl::FramedStream> stream = std::move(*dialled);
  end->hold(stream);

  if (auto err = stream->ClientUpgrade(relayAddress(pin.endpoint, pin.port), deadline, &stopped)) {
    if (Is(err, rl::ErrUpgradeRejected)) return fail(Error::New("relay probe upgrade rejected"));
    return fail(std::move(err));
  }
  // A node key of its own for this probe alone.
  auto nodeKey = crypto::X25519PrivateKey::Generate();
  if (!nodeKey) return fail(nodeKey.error());

  enum class stage { greeting, serverInfo, pong };
  stage at = stage::greeting;
  std::array<std::uint8_t, 8> ping{};
  Time sentAt{};
  Duration rtt{};
  std::size_t received = 0;
  auto lastFrame = std::chrono::steady_clock::now();
  // A sentinel: the frame callback ends Run by returning an error, so success needs one too, told
  // apart by Is() afterwards.
  const Error done = Error::New("relay probe answered");
  auto onFrame = [&](const rl::Frame& f) -> Error {
    lastFrame = std::chrono::steady_clock::now();
    // Headers count too, and the sum is checked before the frame type, so a long run of ignored
    // frames also meets the limit.
    received += rl::kFrameHeaderSize + f.Payload.size();
    if (received > kSignedRelayProbeReadLimit) return Error::New("relay probe read limit exceeded");
    switch (at) {
      case stage::greeting: {
        if (f.Type != rl::kFrameChallenge) return Error::New("relay server sent a frame before the greeting ended");
        auto hello = QB_TRY(rl::AnswerChallenge(f.Payload, nodeKey->Bytes(), rl::kProberApplicationName));
        stream->Enqueue(std::move(hello));
        at = stage::serverInfo;
        return {};
      }
      case stage::serverInfo: {
        if (f.Type != rl::kFrameAccept) return Error::New("relay probe did not receive server info");
        auto data = QB_TRY(crypto::RandomBytes(ping.size()));
        std::copy(data.begin(), data.end(), ping.begin());
        // Taken before the frame is queued, so any wait before it is written counts towards the
        // round trip.
        sentAt = clock.Now();
        stream->Enqueue(rl::EncodeFrame(rl::kFramePing, ping));
        at = stage::pong;
        return {};
      }
      case stage::pong:
        // Comparing both ranges end to end also requires equal length, so a pong of 7 or 9 bytes
        // does not count. Other frames are passed over and the wait goes on.
        if (f.Type == rl::kFramePong && std::equal(f.Payload.begin(), f.Payload.end(), ping.begin(), ping.end())) {
          rtt = clock.Now() - sentAt;
          return done;
        }
        return {};
    }
    return {};
  };
  auto onTick = [&]() -> Error {
    if (auto err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() - lastFrame >= kSignedRelayProbeReceiveLimit) {
      return Error::New("relay probe receive timed out");
    }
    return {};
  };
  // Run is given no deadline: after the upgrade the time limit takes effect through the context,
  // by onTick or by the closed stream.
  Error err = stream->Run(onFrame, onTick, std::chrono::milliseconds(100));
  if (Is(err, done)) {
    cancel();
    return rtt;
  }
  return fail(std::move(err));
}

}  // namespace qb::desktop::service
