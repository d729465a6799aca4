/*
 * Keeps one relay connection alive from a background thread: run() calls session() repeatedly, and
 * each session checks the node's identity settings, resolves addresses, connects, verifies the
 * certificate, upgrades the stream and then stays in FramedStream::Run until the connection ends.
 * Frames and ticks are handled by two lambdas whose greeting and ping state lives on the session's
 * stack. What other threads may read or use (the stream, the connected flag, the latency and the
 * last error) sits behind mu_. Send() and Close() copy the stream pointer under that lock and work
 * on the copy after releasing it.
 */
#include "tunneltransport/relay/client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/crypto/x509.h"
#include "base/encoding/hex.h"
#include "base/netip/netip.h"
#include "base/tls/client.h"
#include "tunneltransport/relay/stream.h"

namespace qb::tunneltransport::relay {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::string_view kPinPrefix = "sha256-raw:";
constexpr auto kGreetingLimit = std::chrono::seconds(10);

// The node's host without the trailing dot that marks a fixed address.
std::string bareHost(const engine::RelayNode& node) {
  std::string h = node.HostName;
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// The pin check: the leaf's SHA-256 and its validity now. The node's pin
// may be written in either case.
Error checkPin(SSL* ssl, std::string_view pin) {
  // The pin is lowercased before the comparison, so one written in capitals matches the same
  // certificate.
  std::string lowered(pin);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The get0 call lends the certificate, so it is not freed here. i2d_X509 given a null pointer
  // allocates the DER buffer itself, and that buffer must outlive CheckPinnedLeaf, which reads it
  // through a view.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return Error::New("relay server sent no certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(leaf, &der);
  if (n <= 0) return Error::New(TLSError("relay certificate"));
  const crypto::PinnedLeaf verdict = crypto::CheckPinnedLeaf(ByteView(der, static_cast<std::size_t>(n)), lowered);
  OPENSSL_free(der);
  // Only kMatches returns success. A verdict without its own return falls through to the mismatch
  // error, so a value added later would refuse the connection.
  switch (verdict) {
    case crypto::PinnedLeaf::kMatches: return {};
    case crypto::PinnedLeaf::kMalformed: return Error::New("relay certificate cannot be read");
    case crypto::PinnedLeaf::kOutsideValidity: return Error::New("relay certificate is outside its validity");
    case crypto::PinnedLeaf::kOtherCertificate: break;
  }
  return Error::New("relay certificate does not match its pinned SHA-256 fingerprint");
}

// One family's field of the node: its fixed address, "none", or "" for the
// host's.
struct FamilyField {
  // With both members at their defaults, the family's addresses come from the host name.
  bool never = false;
  std::optional<netip::Addr> fixed;
};

Result<FamilyField> familyField(const std::string& field, bool v4) {
  if (field == "none") return FamilyField{.never = true};
  if (field.empty()) return FamilyField{};
  auto a = netip::ParseAddr(field);
  // The two families treat IPv4-mapped IPv6 differently: the IPv4 field accepts the mapped form
  // and stores it as plain IPv4, while the IPv6 field refuses it, since it would lead to an IPv4
  // connection.
  if (!a || (v4 ? !a->Unmap().Is4() : !a->Is6() || a->Is4In6())) {
    return Fail(Error::New(std::string("relay node ") + (v4 ? "IPv4" : "IPv6") + " \"" + field + "\" is not an " +
                           (v4 ? "IPv4" : "IPv6") + " address"));
  }
  return FamilyField{.fixed = a->Unmap()};
}

}  // namespace

Result<std::vector<netip::AddrPort>> RelayAddresses(const engine::RelayNode& node, const resolve::Config& resolver,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::atomic<bool>& stop) {
  // The range is checked before the narrowing cast, which would otherwise wrap: 65536 would become
  // port 0.
  if (node.RelayPort <= 0 || node.RelayPort > 65535) return Fail(Error::New("relay node has no relay port"));
  const auto port = static_cast<std::uint16_t>(node.RelayPort);
  const FamilyField v4 = QB_TRY(familyField(node.IPv4, true));
  const FamilyField v6 = QB_TRY(familyField(node.IPv6, false));
  std::vector<netip::Addr> four, six;
  if (v4.fixed) four.push_back(*v4.fixed);
  if (v6.fixed) six.push_back(*v6.fixed);
  const bool fromHost4 = !v4.never && !v4.fixed;
  const bool fromHost6 = !v6.never && !v6.fixed;
  Error lookupErr;
  if (fromHost4 || fromHost6) {
    const std::string host = bareHost(node);
    // Only the families still missing are asked for, so a node with a fixed IPv4 address and an
    // empty IPv6 field causes an IPv6 lookup alone.
    const auto family = fromHost4 && fromHost6 ? resolve::Family::Any
                        : fromHost4            ? resolve::Family::IPv4
                                               : resolve::Family::IPv6;
    // This error stands when the host is empty, because then neither branch below replaces it.
    Result<std::vector<netip::Addr>> found = Fail(Error::New("relay node has no host name"));
    if (auto literal = netip::ParseAddr(host)) {
      // A literal gives its own family only.
      found = std::vector<netip::Addr>{};
      if (literal->Unmap().Is4() ? fromHost4 : fromHost6) found->push_back(literal->Unmap());
    } else if (!host.empty()) {
      found = resolve::Lookup(resolver, host, family, deadline, [&] { return stop.load(); });
    }
    if (found) {
      for (const auto& a : *found) (a.Is4() ? four : six).push_back(a);
    } else {
      // A cancelled lookup ends the call even if a fixed address is at hand, since the caller is
      // stopping. Other lookup errors are kept and reported only if the list ends up empty.
      if (Is(found.error(), resolve::ErrCanceled)) return Fail(ErrStreamClosed);
      lookupErr = found.error();
    }
  }
  std::vector<netip::AddrPort> out;
  // Takes one address per family in each round and carries on with the longer list: IPv6 A, B, C
  // and IPv4 X give A, X, B, C.
  for (std::size_t i = 0; i < std::max(four.size(), six.size()); ++i) {
    if (i < six.size()) out.emplace_back(six[i], port);
    if (i < four.size()) out.emplace_back(four[i], port);
  }
  if (out.empty()) {
    if (lookupErr) return Fail(lookupErr);
    return Fail(Error::New("relay node has no address to connect to"));
  }
  return out;
}

Error CheckNodeIdentity(const engine::RelayNode& node) {
  if (node.CertName.starts_with(kPinPrefix)) {
    auto hex = std::string_view(node.CertName).substr(kPinPrefix.size());
    auto raw = encoding::HexDecode(hex);
    if (hex.size() != 64 || !raw) return Error::New("relay certificate pin is not a SHA-256 fingerprint");
    return {};
  }
  if (!node.CertName.empty()) return Error::New("relay certificate name \"" + node.CertName + "\" is not supported");
  if (bareHost(node).empty()) return Error::New("relay node has no host name to verify");
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // The thread starts in the constructor's body, after every member is initialised, because run()
  // uses them at once.
  thread_ = std::thread([this] { run(); });
}

Client::~Client() { Close(); }

// The order matters: stop_ is set before the stream is read, so a session that has not yet
// published its stream sees the flag instead. The join means this must not be called from onPacket
// or onFrame, which run on the thread being joined.
void Client::Close() {
  stop_ = true;
  std::shared_ptr<FramedStream> s;
  {
    sync::MutexLock lock(mu_);
    s = stream_;
  }
  if (s) s->Close();
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

bool Client::Send(const Key& to, ByteView datagram) {
  // An empty datagram would make a 32-byte payload, which DecodeFrame refuses as malformed. The
  // upper bound keeps key and datagram within kMaximumPayload: 32 + 65535 = 65567.
  if (datagram.empty() || datagram.size() > kMaximumDatagram) return false;
  std::shared_ptr<FramedStream> s;
  {
    sync::MutexLock lock(mu_);
    if (!connected_) return false;
    // The copied pointer keeps the stream alive if run() resets stream_ before the enqueue, which
    // happens outside the lock.
    s = stream_;
  }
  return s && s->Enqueue(EncodePacketFrame(kFrameSend, to, datagram));
}

bool Client::Connected() const {
  sync::MutexLock lock(mu_);
  return connected_;
}

std::optional<Duration> Client::Latency() const {
  sync::MutexLock lock(mu_);
  return latency_;
}

std::string Client::LastError() const {
  sync::MutexLock lock(mu_);
  return lastError_;
}

void Client::run() {
  auto backoff = std::chrono::milliseconds(500);
  while (!stop_) {
    const auto started = SteadyClock::now();
    Error err = session();
    {
      // Clears the connection state before waiting, so Send() refuses datagrams between sessions.
      // latency_ is left alone and keeps the last measurement across reconnects.
      sync::MutexLock lock(mu_);
      stream_.reset();
      connected_ = false;
      if (err && !stop_) lastError_ = err.Message();
    }
    if (stop_) break;
    // A connection that held a while starts the backoff again.
    if (SteadyClock::now() - started > std::chrono::seconds(30)) backoff = std::chrono::milliseconds(500);
    sync::UniqueLock lock(mu_);
    cv_.WaitFor(lock, backoff, [&] { return stop_.load(); });
    // Repeated short sessions wait 0.5, 1, 2, 4 and 8 seconds, then 15 each time, as the doubled
    // 16 is capped.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaximumBackoff);
  }
}

Error Client::session() {
  const engine::RelayNode& node = options_.node;
  QB_CHECK(CheckNodeIdentity(node));
  const std::string host = bareHost(node);
  const auto addresses = QB_TRY(RelayAddresses(node, options_.resolver, SteadyClock::now() + kResolveLimit, stop_));

  const bool pinned = node.CertName.starts_with(kPinPrefix);
  // Relays speak TLS 1.3 only; a pin replaces the chain and the name.
  auto context = QB_TRY(tls::NewClientContext({.what = "relay TLS",
                                               .min_version = tls::MinVersion::k13,
                                               .trust = pinned ? tls::Trust::kPinnedByCaller : tls::Trust::kRoots,
                                               .roots_file = pinned ? std::string() : options_.trustAnchorsFile}));

  // One five-second budget covers the TCP connect, the TLS handshake and the upgrade together. The
  // name lookup above had its own.
  const auto deadline = SteadyClock::now() + kConnectLimit;
  int fd = QB_TRY(ConnectTCP(addresses, deadline, stop_));
  auto setup = [&](SSL* ssl) -> Error {
    return tls::SetPeerName(ssl, host, pinned ? tls::NameCheck::kSkip : tls::NameCheck::kVerify, "relay TLS");
  };
  // For a pinned node this is the check that decides, since the context and the name check were
  // told to leave the certificate to the caller.
  auto check = [&](SSL* ssl) -> Error {
    if (pinned) return checkPin(ssl, std::string_view(node.CertName).substr(kPinPrefix.size()));
    if (SSL_get_verify_result(ssl) != X509_V_OK) return Error::New("relay certificate is not trusted");
    return {};
  };
  std::shared_ptr<FramedStream> stream =
      QB_TRY(FramedStream::Handshake(fd, context.get(), true, setup, check, deadline, &stop_));
  {
    sync::MutexLock lock(mu_);
    // Tested under the same lock that Close() takes after setting stop_: either Close() finds the
    // stream and closes it, or this line sees the flag and the session ends.
    if (stop_) return {};
    stream_ = stream;
  }
  {
    // An IPv6 literal contains colons, so it is bracketed to keep the port apart.
    std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    hostPort += ":" + std::to_string(node.RelayPort);
    QB_CHECK(stream->ClientUpgrade(hostPort, deadline, &stop_));
  }

  bool registered = false;
  const auto greetingDeadline = SteadyClock::now() + kGreetingLimit;
  auto nextPing = SteadyClock::now();
  // The bytes and send time of the one ping in flight; empty when none is awaited. Only the
  // session's thread touches it, so it needs no lock.
  std::optional<std::pair<std::array<std::uint8_t, 8>, SteadyClock::time_point>> outstanding;
  std::uint64_t pingCounter = 0;

  auto onFrame = [&](const Frame& f) -> Error {
    if (!registered) {
      if (f.Type == kFrameChallenge) {
        if (!engine::HasKey(options_.nodePrivateKey)) return Error::New("relay client has no node key");
        auto hello = QB_TRY(AnswerChallenge(f.Payload, options_.nodePrivateKey->view(), options_.applicationName));
        stream->Enqueue(std::move(hello));
        return {};
      }
      if (f.Type == kFrameAccept) {
        registered = true;
        // connected_ is what opens Send(), so no datagram is queued before the server has accepted
        // the client.
        sync::MutexLock lock(mu_);
        connected_ = true;
        lastError_.clear();
        return {};
      }
      return Error::New("relay server sent a frame before the greeting ended");
    }
    // Runs before the type is examined, so pings and pongs count as signs of life as well as
    // datagrams. The accept frame itself does not reach it.
    if (options_.onFrame) options_.onFrame();
    switch (f.Type) {
      case kFrameReceive: {
        // The split needs more than 32 bytes of payload, which DecodeFrame demands for this type.
        auto p = SplitPacketPayload(f.Payload);
        if (options_.onPacket) {
          // The receiver decrypts in place.
          std::span<std::uint8_t> data(const_cast<std::uint8_t*>(p.datagram.data()), p.datagram.size());
          options_.onPacket(p.key, data);
        }
        return {};
      }
      case kFramePing:
        stream->Enqueue(EncodeFrame(kFramePong, f.Payload));
        return {};
      case kFramePong:
        // A pong that does not match the awaited bytes is ignored and leaves the ping outstanding,
        // so stray pongs cannot hold off the ping deadline.
        if (outstanding && std::equal(f.Payload.begin(), f.Payload.end(), outstanding->first.begin())) {
          const auto rtt = std::chrono::duration_cast<Duration>(SteadyClock::now() - outstanding->second);
          outstanding.reset();
          sync::MutexLock lock(mu_);
          latency_ = rtt;
        }
        return {};
      default:
        return Error::New("relay server sent an unexpected frame");
    }
  };
  auto onTick = [&]() -> Error {
    const auto now = SteadyClock::now();
    if (!registered) {
      if (now >= greetingDeadline) return Error::New("relay greeting timed out");
      return {};
    }
    if (outstanding && now - outstanding->second >= kPingDeadline) return Error::New("relay server stopped answering");
    // A new ping needs both the interval to have passed and the last one answered. If a pong takes
    // 7 seconds, the next ping goes out on the following tick; with no pong, the check above ends
    // the session after 15.
    if (!outstanding && now >= nextPing) {
      std::array<std::uint8_t, 8> data{};
      ++pingCounter;
      // The counter makes each ping of a connection distinct. Its byte order is irrelevant, as the
      // bytes are only compared with their own echo.
      std::memcpy(data.data(), &pingCounter, sizeof pingCounter);
      outstanding.emplace(data, now);
      nextPing = now + kPingInterval;
      stream->Enqueue(EncodeFrame(kFramePing, data));
    }
    return {};
  };
  Error err = stream->Run(onFrame, onTick, std::chrono::milliseconds(100));
  // A requested stop is not a failure, so whatever error the closing stream produced is dropped.
  if (stop_) return {};
  return err;
}

}  // namespace qb::tunneltransport::relay
