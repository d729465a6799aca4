#include "tunneltransport/wireguard/device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "base/crypto/chacha20poly1305.h"
#include "base/sync/mutex.h"
#include "tunneltransport/wireguard/allowed_ips.h"
#include "tunneltransport/wireguard/cookie.h"
#include "tunneltransport/wireguard/noise.h"
#include "tunneltransport/wireguard/replay.h"

namespace qb::tunneltransport::wireguard {
namespace {

// Packets held for a peer while its handshake runs; older ones make room.
constexpr std::size_t kMaxStaged = 128;
// A peer may start at most one handshake with us per 20 ms; more is a
// replay or a flood.
constexpr Duration kInitiationRate = std::chrono::milliseconds(20);
// Initiations held while the device cannot answer them yet (no private key,
// or a peer its owner adds a moment later); older ones make room. Anyone
// who knows this device's public key can make initiations of keys of their
// own: each key holds one slot, its newest, and each source address two
// (two peers behind one NAT), so that a flood from an address cannot push
// out the initiation of a peer that is about to be added.
constexpr std::size_t kMaxHeldInitiations = 16;
constexpr std::size_t kMaxHeldPerSource = 2;

std::int64_t unixNanos(Time t) { return t.time_since_epoch().count(); }

std::optional<netip::Addr> innerAddr(ByteView ip, bool source) {
  if (ip.empty()) return std::nullopt;
  int version = ip[0] >> 4;
  if (version == 4 && ip.size() >= 20) {
    const std::uint8_t* p = ip.data() + (source ? 12 : 16);
    return netip::Addr::From4({p[0], p[1], p[2], p[3]});
  }
  if (version == 6 && ip.size() >= 40) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), ip.data() + (source ? 8 : 24), 16);
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}

// The length an inner packet claims for itself, when it fits the plaintext.
std::optional<std::size_t> innerLength(ByteView ip) {
  int version = ip[0] >> 4;
  std::size_t n = 0;
  if (version == 4) {
    n = std::size_t(ip[2]) << 8 | ip[3];
    if (n < 20) return std::nullopt;
  } else {
    n = 40 + (std::size_t(ip[4]) << 8 | ip[5]);
  }
  if (n > ip.size()) return std::nullopt;
  return n;
}

std::array<std::uint8_t, 12> nonceFor(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  StoreLE64(n.data() + 4, counter);
  return n;
}

// The bytes a cookie is bound to: the sender's address and port.
std::array<std::uint8_t, 18> sourceBytes(const netip::AddrPort& ap) {
  std::array<std::uint8_t, 18> out{};
  auto a = ap.addr().As16();
  std::memcpy(out.data(), a.data(), 16);
  out[16] = static_cast<std::uint8_t>(ap.port() >> 8);
  out[17] = static_cast<std::uint8_t>(ap.port());
  return out;
}

crypto::ChaCha20Poly1305Context& aead() {
  thread_local crypto::ChaCha20Poly1305Context ctx;
  return ctx;
}

// Seals a readied packet's padded plaintext in its buffer under key, the tag
// after it; false when the cipher refuses.
bool sealInPlace(const SecretKey& key, std::uint64_t counter, TunPacket& packet, std::size_t padded) {
  std::uint8_t* body = packet.buffer.data() + kHeadroom;
  return !aead().SealInPlace(key.bytes, nonceFor(counter), std::span<std::uint8_t>(body, padded),
                             std::span<std::uint8_t, kTagSize>(body + padded, kTagSize), {});
}

struct PeerState;

struct Keypair {
  SecretKey send;
  SecretKey receive;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  Time created;
  PeerState* peer = nullptr;
  std::atomic<std::uint64_t> send_counter{0};
  // Of the delivering thread alone: batches are opened on several threads
  // at once but delivered one at a time, in the order they came, and the
  // counters are checked there.
  ReplayWindow replay;
};

// A peer of the device. Its endpoint and its staged packets have locks of
// their own, as the data path changes them with the state's lock held
// shared. The rest of it belongs to the device's state: a peer is reached
// only through the state's tables, and read with the state's lock held
// shared, written with it held whole. The analysis cannot tie a peer to
// the state it belongs to, so the state's functions that touch a peer say
// what they need of that lock instead.
struct PeerState {
  explicit PeerState(PeerKeys k) : keys(std::move(k)), cookies(keys) {}
  PeerKeys keys;
  CookieGenerator cookies;
  std::vector<netip::Prefix> allowed;
  Duration persistent_keepalive{0};

  sync::Mutex endpoint_mu;
  std::optional<netip::AddrPort> endpoint GUARDED_BY(endpoint_mu);

  // As initiator: the handshake in flight and its attempts.
  std::optional<InitiatorState> initiator;
  std::optional<Time> last_initiation_sent;
  int attempts = 0;
  // The random part added to rekey_timeout, drawn at each initiation; read
  // by the data path for the new-handshake timer.
  std::atomic<std::int64_t> jitter_ns{0};
  // As responder: when the last initiation was taken (its timestamp is the
  // device's floor for the peer's key).
  std::optional<Time> last_initiation_consumed;

  std::shared_ptr<Keypair> current, previous, next;
  std::optional<Time> last_handshake;

  sync::Mutex staged_mu;
  std::deque<crypto::Bytes> staged GUARDED_BY(staged_mu);

  // Written by the data path under the shared lock.
  std::atomic<std::int64_t> keepalive_due{0};
  std::atomic<std::int64_t> new_handshake_due{0};
  std::atomic<std::int64_t> last_sent{0};
  // Asked by the data path: a session for the packets it staged, and a
  // new handshake before the current session gets old.
  std::atomic<bool> want_session{false};
  std::atomic<bool> want_handshake{false};
  std::atomic<bool> sent_last_minute_handshake{false};
  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};

  std::optional<netip::AddrPort> Endpoint() EXCLUDES(endpoint_mu) {
    sync::MutexLock lock(endpoint_mu);
    return endpoint;
  }
  void SetEndpoint(const netip::AddrPort& ep) EXCLUDES(endpoint_mu) {
    sync::MutexLock lock(endpoint_mu);
    endpoint = ep;
  }
};

struct IndexEntry {
  PeerState* peer = nullptr;
  std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
};

struct OutboundJob {
  TunPacket* packet;
  Keypair* keypair;
  std::uint64_t counter;
  std::size_t padded;
  netip::AddrPort to;
  bool ok;
};

struct InboundJob {
  Datagram* datagram;
  Keypair* keypair;
  std::uint64_t counter;
  bool ok;
};

// Datagrams made on the slow path (handshakes, keepalives, staged packets),
// owned until they are sent.
struct OwnedOutgoing {
  netip::AddrPort to;
  crypto::Bytes data;
};

struct HeldInitiation {
  netip::AddrPort from;
  crypto::Bytes data;
  Time received;
  std::optional<Key> sender;  // none while the device had no key to open it with
};

}  // namespace

struct Device::State {
  State(const Clock& c, DeviceIo& i, DeviceConfig cfg, std::optional<Identity> id)
      : clock(c), io(i), config(std::move(cfg)) {
    rng = config.rng ? config.rng : &crypto::SystemRandom();
    if (id) setIdentity(std::move(*id));
  }

  void setIdentity(Identity id) REQUIRES(mu) {
    identity = std::move(id);
    checker.emplace(identity);
    keyed = true;
  }

  // Set at the start, then only read.
  const Clock& clock;
  DeviceIo& io;
  DeviceConfig config;
  crypto::RandomSource* rng;

  mutable sync::SharedMutex mu;
  Identity identity GUARDED_BY(mu);
  std::function<void(const Datagram&)> other_hook GUARDED_BY(mu);
  bool keyed GUARDED_BY(mu) = false;
  std::optional<CookieChecker> checker GUARDED_BY(mu);
  std::map<Key, std::unique_ptr<PeerState>> peers GUARDED_BY(mu);
  AllowedIps<PeerState*> allowed GUARDED_BY(mu);
  std::unordered_map<std::uint32_t, IndexEntry> index GUARDED_BY(mu);
  std::optional<Time> load_window GUARDED_BY(mu);
  std::size_t load_count GUARDED_BY(mu) = 0;
  // Initiations that came before the key or their peer did: a peer that
  // starts the handshake while the device is being set up is answered as
  // soon as it can be, instead of waiting out its retry.
  std::deque<HeldInitiation> held GUARDED_BY(mu);
  // The greatest initiation timestamp taken from each peer key. Kept when
  // the peer is removed, and handed to a device that replaces this one, so
  // that a captured initiation is answered once at most, not once more
  // after each rebuild or each removal and return of its peer.
  std::map<Key, Timestamp> floors GUARDED_BY(mu);

  std::atomic<std::uint64_t> handshakes_completed{0};
  std::atomic<std::uint64_t> cookie_replies_sent{0};
  std::atomic<std::uint64_t> dropped_replay{0};
  std::atomic<std::uint64_t> dropped_invalid{0};
  std::atomic<std::uint64_t> dropped_no_route{0};

  // Scratch of the data-path threads, reused batch after batch: the
  // outbound side's of the caller without one of its own, the inbound
  // side's of HandleDatagrams.
  TxScratch out;
  RxScratch in;

  bool usable(const Keypair& kp, Time now) const {
    return now - kp.created < config.timing.reject_after_time &&
           kp.send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
  }

  std::uint32_t newIndex() REQUIRES(mu) {
    for (;;) {
      std::array<std::uint8_t, 4> b{};
      if (rng->Fill(b)) continue;
      std::uint32_t v = LoadLE32(b.data());
      if (v != 0 && !index.contains(v)) return v;
    }
  }

  void dropKeypair(std::shared_ptr<Keypair>& kp) REQUIRES(mu) {
    if (!kp) return;
    auto it = index.find(kp->local_index);
    if (it != index.end() && it->second.keypair == kp) index.erase(it);
    kp.reset();
  }

  void dropHandshake(PeerState& p) REQUIRES(mu) {
    if (p.initiator) {
      auto it = index.find(p.initiator->local_index);
      if (it != index.end() && !it->second.keypair) index.erase(it);
      p.initiator.reset();
    }
  }

  std::shared_ptr<Keypair> makeKeypair(PeerState& p, SessionKeys&& keys, Time now) REQUIRES(mu) {
    auto kp = std::make_shared<Keypair>();
    kp->send = keys.send;
    kp->receive = keys.receive;
    kp->local_index = keys.local_index;
    kp->remote_index = keys.remote_index;
    kp->initiator = keys.initiator;
    kp->created = now;
    kp->peer = &p;
    index[kp->local_index] = IndexEntry{&p, kp};
    return kp;
  }

  void sessionDerived(PeerState& p, Time now) REQUIRES(mu) {
    p.last_handshake = now;
    p.attempts = 0;
    p.sent_last_minute_handshake = false;
    p.new_handshake_due = 0;
    handshakes_completed.fetch_add(1, std::memory_order_relaxed);
  }

  // A transport datagram of plaintext under kp, owned (slow path).
  crypto::Bytes sealOwned(PeerState& p, Keypair& kp, ByteView plain, Time now) REQUIRES(mu) {
    std::size_t padded = plain.empty() ? 0 : std::min((plain.size() + 15) / 16 * 16, std::max(plain.size(), config.mtu));
    crypto::Bytes out(kTransportHeaderSize + padded + kTagSize, 0);
    std::uint64_t counter = kp.send_counter.fetch_add(1);
    EncodeTransportHeader({kp.remote_index, counter}, std::span<std::uint8_t, kTransportHeaderSize>(out.data(), kTransportHeaderSize));
    if (!plain.empty()) std::memcpy(out.data() + kTransportHeaderSize, plain.data(), plain.size());
    std::span<std::uint8_t> body(out.data() + kTransportHeaderSize, padded);
    auto nonce = nonceFor(counter);
    if (aead().SealInPlace(kp.send.bytes, nonce, body,
                           std::span<std::uint8_t, kTagSize>(out.data() + kTransportHeaderSize + padded, kTagSize), {})) {
      return {};
    }
    p.last_sent = unixNanos(now);
    p.keepalive_due = 0;
    p.tx_bytes.fetch_add(out.size(), std::memory_order_relaxed);
    return out;
  }

  // Sends what was staged for p, or a keepalive when nothing was, so that
  // a responder sees its new session confirmed.
  void flushStaged(PeerState& p, Time now, bool keepalive_if_empty, std::vector<OwnedOutgoing>& out) REQUIRES(mu) {
    auto ep = p.Endpoint();
    if (!p.current || !ep || !usable(*p.current, now)) return;
    std::deque<crypto::Bytes> staged;
    {
      sync::MutexLock lock(p.staged_mu);
      staged.swap(p.staged);
    }
    if (staged.empty() && keepalive_if_empty) staged.emplace_back();
    bool data = false;
    for (auto& pkt : staged) {
      auto d = sealOwned(p, *p.current, pkt, now);
      if (!d.empty()) out.push_back({*ep, std::move(d)});
      data = data || !pkt.empty();
    }
    if (data && p.new_handshake_due == 0) {
      p.new_handshake_due = unixNanos(now + config.timing.keepalive_timeout + config.timing.rekey_timeout) + p.jitter_ns.load();
    }
  }

  void initiate(PeerState& p, Time now, bool retry, std::vector<OwnedOutgoing>& out) REQUIRES(mu) {
    if (!keyed) return;
    if (!retry && p.last_initiation_sent && now - *p.last_initiation_sent < config.timing.rekey_timeout) return;
    auto ep = p.Endpoint();
    if (!ep) return;
    dropHandshake(p);
    InitiatorState st;
    std::uint32_t idx = newIndex();
    auto msg = CreateInitiation(identity, p.keys, st, idx, now, *rng);
    if (!msg) return;
    crypto::Bytes bytes(kInitiationSize);
    EncodeInitiation(*msg, std::span<std::uint8_t, kInitiationSize>(bytes.data(), kInitiationSize));
    p.cookies.AddMacs(bytes, now);
    index[idx] = IndexEntry{&p, nullptr};
    p.initiator = std::move(st);
    p.last_initiation_sent = now;
    p.jitter_ns = jitterNs();
    p.attempts = retry ? p.attempts + 1 : 1;
    p.last_sent = unixNanos(now);
    out.push_back({*ep, std::move(bytes)});
  }

  // A uniform draw below the configured jitter; none when the source fails.
  std::int64_t jitterNs() {
    const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(config.timing.rekey_timeout_jitter).count();
    if (max <= 0) return 0;
    std::array<std::uint8_t, 8> b{};
    if (rng->Fill(b)) return 0;
    std::uint64_t v = 0;
    for (auto x : b) v = v << 8 | x;
    return static_cast<std::int64_t>(v % static_cast<std::uint64_t>(max));
  }

  bool underLoad(Time now) REQUIRES(mu) {
    if (!load_window || now - *load_window >= std::chrono::seconds(1) || now < *load_window) {
      load_window = now;
      load_count = 0;
    }
    ++load_count;
    return load_count > config.under_load_threshold;
  }

  void sendCookie(ByteView msg, std::uint32_t receiver, const netip::AddrPort& from, Time now,
                  std::vector<OwnedOutgoing>& out) REQUIRES(mu) {
    auto src = sourceBytes(from);
    auto reply = checker->CreateReply(msg, receiver, src, now, *rng);
    if (!reply) return;
    crypto::Bytes bytes(kCookieReplySize);
    EncodeCookieReply(*reply, std::span<std::uint8_t, kCookieReplySize>(bytes.data(), kCookieReplySize));
    out.push_back({from, std::move(bytes)});
    cookie_replies_sent.fetch_add(1, std::memory_order_relaxed);
  }

  // Handshake messages and cookie replies: the slow path, under the lock.
  void hold(const Datagram& d, Time now, std::optional<Key> sender) REQUIRES(mu) {
    if (sender) {
      std::erase_if(held, [&](const HeldInitiation& h) { return h.sender == sender; });
    }
    const netip::Addr source = d.from.addr();
    std::size_t fromSource = 0;
    for (const HeldInitiation& h : held) fromSource += h.from.addr() == source;
    if (fromSource >= kMaxHeldPerSource) {
      held.erase(std::find_if(held.begin(), held.end(), [&](const HeldInitiation& h) { return h.from.addr() == source; }));
    }
    if (held.size() >= kMaxHeldInitiations) held.pop_front();
    held.push_back({d.from, crypto::Bytes(d.data.begin(), d.data.end()), now, sender});
  }

  // Answers the held initiations the device can answer now; those still
  // waiting for their peer stay, until the initiator's own retry would
  // have replaced them.
  void answerHeld(Time now, std::vector<OwnedOutgoing>& out) REQUIRES(mu) {
    if (!keyed || held.empty()) return;
    std::deque<HeldInitiation> waiting;
    waiting.swap(held);
    for (HeldInitiation& h : waiting) {
      if (now - h.received >= config.timing.rekey_timeout || now < h.received) continue;
      handleControl({h.from, std::span<std::uint8_t>(h.data)}, now, out, h.received);
    }
  }

  // received: when the datagram came (a held initiation comes again later).
  void handleControl(const Datagram& d, Time now, std::vector<OwnedOutgoing>& out,
                     std::optional<Time> received = std::nullopt) REQUIRES(mu) {
    ByteView data = d.data;
    auto type = ClassifyMessage(data);
    if (!type) return;
    if (!keyed) {
      if (*type == MessageType::kInitiation) hold(d, received.value_or(now), std::nullopt);
      return;
    }
    if (*type == MessageType::kCookieReply) {
      auto reply = DecodeCookieReply(data);
      auto it = reply ? index.find(reply->receiver) : index.end();
      if (it == index.end() || !it->second.peer->cookies.ConsumeReply(*reply, now)) {
        dropped_invalid.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    if (!checker->CheckMac1(data)) {
      dropped_invalid.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (underLoad(now) && !checker->CheckMac2(data, sourceBytes(d.from), now)) {
      std::uint32_t sender = LoadLE32(data.data() + 4);
      sendCookie(data, sender, d.from, now, out);
      return;
    }
    if (*type == MessageType::kInitiation) {
      auto msg = DecodeInitiation(data);
      auto known = [this](const Key& k) REQUIRES(mu) -> const PeerKeys* {
        auto it = peers.find(k);
        return it == peers.end() ? nullptr : &it->second->keys;
      };
      auto in = msg ? ConsumeInitiation(identity, *msg, known) : Result<ConsumedInitiation>(Fail(ErrHandshakeRefused));
      auto pit = in ? peers.find(in->remote_public) : peers.end();
      if (in && pit == peers.end()) {
        hold(d, received.value_or(now), in->remote_public);
        return;
      }
      if (pit == peers.end()) {
        dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      PeerState& p = *pit->second;
      // A replayed initiation carries a timestamp we have seen; a flood
      // comes faster than any honest peer retries.
      auto floor = floors.find(in->remote_public);
      if ((floor != floors.end() && std::memcmp(in->timestamp.data(), floor->second.data(), kTimestampSize) <= 0) ||
          (p.last_initiation_consumed && now - *p.last_initiation_consumed < kInitiationRate)) {
        dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::uint32_t idx = newIndex();
      auto resp = CreateResponse(identity, p.keys, *in, idx, *rng);
      if (!resp) return;
      floors[in->remote_public] = in->timestamp;
      p.last_initiation_consumed = now;
      crypto::Bytes bytes(kResponseSize);
      EncodeResponse(resp->first, std::span<std::uint8_t, kResponseSize>(bytes.data(), kResponseSize));
      p.cookies.AddMacs(bytes, now);
      // The responder's session waits in `next` until the initiator's
      // first transport message confirms it.
      dropKeypair(p.next);
      dropKeypair(p.previous);
      p.next = makeKeypair(p, std::move(resp->second), now);
      p.SetEndpoint(d.from);
      p.new_handshake_due = 0;
      sessionDerived(p, now);
      p.last_sent = unixNanos(now);
      out.push_back({d.from, std::move(bytes)});
      return;
    }
    if (*type == MessageType::kResponse) {
      auto msg = DecodeResponse(data);
      auto it = msg ? index.find(msg->receiver) : index.end();
      if (it == index.end() || it->second.keypair || !it->second.peer->initiator) {
        dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      PeerState& p = *it->second.peer;
      auto keys = ConsumeResponse(identity, p.keys, *p.initiator, *msg);
      if (!keys) {
        dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      p.initiator.reset();
      index.erase(it);
      dropKeypair(p.previous);
      if (p.next) {
        p.previous = std::move(p.next);
        dropKeypair(p.current);
      } else {
        p.previous = std::move(p.current);
      }
      p.current = makeKeypair(p, std::move(*keys), now);
      p.SetEndpoint(d.from);
      sessionDerived(p, now);
      flushStaged(p, now, true, out);
    }
  }

  void stage(PeerState& p, ByteView packet) REQUIRES_SHARED(mu) {
    sync::MutexLock lock(p.staged_mu);
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    p.want_session = true;
  }

  void sendOwned(std::vector<OwnedOutgoing>& out) EXCLUDES(mu) {
    if (out.empty()) return;
    std::vector<Outgoing> sends;
    sends.reserve(out.size());
    for (auto& o : out) sends.push_back({o.to, o.data});
    io.Send(sends);
  }

  // What the data path asked of p.
  void serviceWant(PeerState& p, Time now, std::vector<OwnedOutgoing>& out) REQUIRES(mu) {
    const bool session = p.want_session.exchange(false);
    const bool rekey = p.want_handshake.exchange(false);
    if (!session && !rekey) return;
    // Packets staged while a handshake completed on the other thread go
    // out on its session; they need no handshake of their own.
    const bool keyed_now = p.current && usable(*p.current, now);
    if (session && keyed_now) flushStaged(p, now, false, out);
    if (!rekey && keyed_now) return;
    // A responder's fresh session is confirmed by the initiator's next
    // packet; starting a handshake of our own would only race it. One in
    // flight sends what was staged when its response comes.
    if (p.next && now - p.next->created < config.timing.rekey_timeout) return;
    if (!p.initiator) initiate(p, now, false, out);
  }

  // Starts the handshakes the data path asked for.
  void serviceWants() EXCLUDES(mu) {
    std::vector<OwnedOutgoing> out;
    {
      sync::WriterLock lock(mu);
      Time now = clock.Now();
      for (auto& [key, p] : peers) serviceWant(*p, now, out);
    }
    sendOwned(out);
  }

  PeerStatus statusOf(PeerState& p, Time now) const REQUIRES_SHARED(mu) {
    PeerStatus st;
    st.public_key = p.keys.remote_public;
    st.endpoint = p.Endpoint();
    st.allowed_ips = p.allowed;
    st.last_handshake = p.last_handshake;
    st.rx_bytes = p.rx_bytes.load();
    st.tx_bytes = p.tx_bytes.load();
    st.has_session = p.current && now - p.current->created < config.timing.reject_after_time;
    st.handshaking = p.initiator.has_value();
    st.handshake_attempts = p.attempts;
    return st;
  }
};

Result<std::unique_ptr<Device>> Device::New(const Clock& clock, DeviceIo& io, DeviceConfig config) {
  std::optional<Identity> identity;
  if (!encoding::AllZero(config.private_key)) identity = QB_TRY(Identity::FromPrivate(config.private_key));
  // The identity holds the key from here on; the device keeps no copy.
  crypto::Wipe(std::span<std::uint8_t>(config.private_key));
  auto state = std::make_unique<State>(clock, io, std::move(config), std::move(identity));
  return std::unique_ptr<Device>(new Device(std::move(state)));
}

Device::Device(std::unique_ptr<State> state) : s_(std::move(state)) {}
Device::~Device() = default;

Key Device::PublicKey() const {
  sync::ReaderLock lock(s_->mu);
  return s_->keyed ? s_->identity.public_key : Key{};
}

Error Device::SetPrivateKey(const Key& private_key) {
  auto id = Identity::FromPrivate(private_key);
  if (!id) return Wrap(id.error(), "set wireguard private key: %w");
  std::vector<OwnedOutgoing> out;
  {
    sync::WriterLock lock(s_->mu);
    if (s_->keyed && s_->identity.public_key == id->public_key) return {};
    if (s_->peers.contains(id->public_key)) return Error::New("wireguard private key belongs to a peer");
    for (auto& [k, p] : s_->peers) {
      s_->dropHandshake(*p);
      s_->dropKeypair(p->current);
      s_->dropKeypair(p->previous);
      s_->dropKeypair(p->next);
    }
    s_->setIdentity(std::move(*id));
    for (auto& [k, p] : s_->peers) p->keys = PeerKeys::For(k, p->keys.preshared.bytes, &s_->identity);
    s_->answerHeld(s_->clock.Now(), out);
  }
  s_->sendOwned(out);
  return {};
}

std::map<Key, Timestamp> Device::TimestampFloors() const {
  sync::ReaderLock lock(s_->mu);
  return s_->floors;
}

void Device::RaiseTimestampFloors(const std::map<Key, Timestamp>& floors) {
  sync::WriterLock lock(s_->mu);
  for (const auto& [key, ts] : floors) {
    auto [it, added] = s_->floors.try_emplace(key, ts);
    if (!added && std::memcmp(ts.data(), it->second.data(), kTimestampSize) > 0) it->second = ts;
  }
}

void Device::SetOtherDatagramHook(std::function<void(const Datagram&)> hook) {
  sync::WriterLock lock(s_->mu);
  s_->other_hook = std::move(hook);
}

Error Device::SetPeer(const PeerConfig& cfg) {
  for (const auto& pfx : cfg.allowed_ips) {
    if (!pfx.addr().IsValid() || pfx.bits() < 0 || pfx.bits() > (pfx.addr().Is4() ? 32 : 128)) {
      return Errorf("wireguard peer allowed IP is invalid: %s", pfx.addr().String());
    }
  }
  std::vector<OwnedOutgoing> out;
  {
    sync::WriterLock lock(s_->mu);
    if (s_->keyed && cfg.public_key == s_->identity.public_key) {
      return Error::New("wireguard peer key is this device's own key");
    }
    auto& slot = s_->peers[cfg.public_key];
    const Identity* self = s_->keyed ? &s_->identity : nullptr;
    if (!slot) {
      slot = std::make_unique<PeerState>(PeerKeys::For(cfg.public_key, cfg.preshared_key, self));
    } else if (slot->keys.preshared.bytes != cfg.preshared_key) {
      slot->keys = PeerKeys::For(cfg.public_key, cfg.preshared_key, self);
    }
    PeerState* p = slot.get();
    s_->allowed.RemoveValue(p);
    for (const auto& pfx : cfg.allowed_ips) s_->allowed.Insert(pfx, p);
    p->allowed = cfg.allowed_ips;
    if (cfg.endpoint) p->SetEndpoint(*cfg.endpoint);
    p->persistent_keepalive = cfg.persistent_keepalive;
    s_->answerHeld(s_->clock.Now(), out);
  }
  s_->sendOwned(out);
  return {};
}

void Device::RemovePeer(const Key& public_key) {
  sync::WriterLock lock(s_->mu);
  auto it = s_->peers.find(public_key);
  if (it == s_->peers.end()) return;
  PeerState& p = *it->second;
  s_->dropHandshake(p);
  s_->dropKeypair(p.current);
  s_->dropKeypair(p.previous);
  s_->dropKeypair(p.next);
  s_->allowed.RemoveValue(&p);
  s_->peers.erase(it);
}

std::vector<PeerStatus> Device::Peers() const {
  sync::ReaderLock lock(s_->mu);
  std::vector<PeerStatus> out;
  Time now = s_->clock.Now();
  for (auto& [k, p] : s_->peers) out.push_back(s_->statusOf(*p, now));
  return out;
}

std::optional<PeerStatus> Device::Peer(const Key& public_key) const {
  sync::ReaderLock lock(s_->mu);
  auto it = s_->peers.find(public_key);
  if (it == s_->peers.end()) return std::nullopt;
  return s_->statusOf(*it->second, s_->clock.Now());
}

DeviceCounters Device::Counters() const {
  return {s_->handshakes_completed.load(), s_->cookie_replies_sent.load(), s_->dropped_replay.load(),
          s_->dropped_invalid.load(), s_->dropped_no_route.load()};
}

struct Device::TxScratch::Impl {
  std::vector<OutboundJob> jobs;
  std::vector<Outgoing> sends;
  std::vector<UnsealedPacket> unsealed;
};

Device::TxScratch::TxScratch() : impl(std::make_unique<Impl>()) {}
Device::TxScratch::~TxScratch() = default;

void Device::HandleTunPackets(std::span<TunPacket> packets) { HandleTunPackets(packets, s_->out); }

void Device::HandleTunPackets(std::span<TunPacket> packets, TxScratch& scratch) {
  State& s = *s_;
  TxScratch::Impl& x = *scratch.impl;
  bool wants = false;
  const bool later = s.io.SealsLater();
  {
    sync::ReaderLock lock(s.mu);
    Time now = s.clock.Now();
    x.jobs.clear();
    x.sends.clear();
    // The endpoint of the batch's last peer: a batch is mostly one peer's,
    // so its endpoint is read once, not per packet.
    PeerState* ep_peer = nullptr;
    std::optional<netip::AddrPort> ep;
    for (TunPacket& pkt : packets) {
      pkt.datagram = {};
      if (pkt.buffer.size() < kHeadroom + pkt.length + kTailroom) {
        s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ByteView ip = ByteView(pkt.buffer).subspan(kHeadroom, pkt.length);
      auto dst = innerAddr(ip, false);
      PeerState* const* found = dst ? s.allowed.Lookup(*dst) : nullptr;
      if (!found) {
        s.dropped_no_route.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      PeerState& p = **found;
      Keypair* kp = p.current.get();
      if (!kp || !s.usable(*kp, now)) {
        s.stage(p, ip);
        wants = true;
        continue;
      }
      if (&p != ep_peer) {
        ep_peer = &p;
        ep = p.Endpoint();
      }
      if (!ep) {
        s.dropped_no_route.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::uint64_t counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
      if (counter >= kRejectAfterMessages) {
        s.stage(p, ip);
        wants = true;
        continue;
      }
      if (kp->initiator && (now - kp->created >= s.config.timing.rekey_after_time ||
                            counter >= s.config.timing.rekey_after_messages)) {
        p.want_handshake = true;
        wants = true;
      }
      std::size_t padded = std::min((pkt.length + 15) / 16 * 16, std::max(pkt.length, s.config.mtu));
      std::memset(pkt.buffer.data() + kHeadroom + pkt.length, 0, padded - pkt.length);
      EncodeTransportHeader({kp->remote_index, counter},
                            std::span<std::uint8_t, kTransportHeaderSize>(pkt.buffer.data(), kTransportHeaderSize));
      x.jobs.push_back({&pkt, kp, counter, padded, *ep, false});
    }
    if (later) {
      // The transport seals and sends them on another thread: what is
      // counted for a sent packet is counted now, as sealing cannot fail
      // with a session's key and a counter below the limit.
      for (OutboundJob& j : x.jobs) {
        j.ok = true;
        x.unsealed.push_back({j.packet, j.to, j.padded, j.counter, j.keypair->send});
      }
    } else {
      for (OutboundJob& j : x.jobs) j.ok = sealInPlace(j.keypair->send, j.counter, *j.packet, j.padded);
    }
    for (OutboundJob& j : x.jobs) {
      if (!j.ok) continue;
      j.packet->datagram = ByteView(j.packet->buffer).first(kHeadroom + j.padded + kTagSize);
      if (!later) x.sends.push_back({j.to, j.packet->datagram});
      PeerState& p = *j.keypair->peer;
      p.tx_bytes.fetch_add(j.packet->datagram.size(), std::memory_order_relaxed);
      p.last_sent.store(unixNanos(now), std::memory_order_relaxed);
      p.keepalive_due.store(0, std::memory_order_relaxed);
      std::int64_t zero = 0;
      p.new_handshake_due.compare_exchange_strong(
          zero, unixNanos(now + s.config.timing.keepalive_timeout + s.config.timing.rekey_timeout) + p.jitter_ns.load(std::memory_order_relaxed));
    }
  }
  if (!x.sends.empty()) s.io.SendSealed(x.sends);
  if (!x.unsealed.empty()) {
    s.io.SendUnsealed(x.unsealed);
    x.unsealed.clear();  // wipes the keys' copies
  }
  if (wants) s.serviceWants();
}

void SealPackets(std::span<const UnsealedPacket> packets, std::vector<Outgoing>& sends) {
  for (const UnsealedPacket& u : packets) {
    if (!sealInPlace(u.key, u.counter, *u.packet, u.padded)) continue;
    sends.push_back({u.to, ByteView(u.packet->buffer).first(kHeadroom + u.padded + kTagSize)});
  }
}

struct Device::RxScratch::Impl {
  std::vector<InboundJob> jobs;
  // The sessions the jobs were opened with, held from the opening to the
  // delivery (the device's lock is not held between the two): a run of one
  // session's datagrams holds it once.
  std::vector<std::shared_ptr<Keypair>> sessions;
  std::vector<std::size_t> control;
  std::vector<std::size_t> other;
  std::vector<ByteView> deliver;
  std::vector<PeerState*> confirm;
};

Device::RxScratch::RxScratch() : impl(std::make_unique<Impl>()) {}
Device::RxScratch::~RxScratch() = default;

void Device::HandleDatagrams(std::span<Datagram> datagrams) {
  OpenDatagrams(datagrams, s_->in);
  DeliverDatagrams(datagrams, s_->in);
}

void Device::OpenDatagrams(std::span<Datagram> datagrams, RxScratch& scratch) {
  State& s = *s_;
  RxScratch::Impl& x = *scratch.impl;
  x.jobs.clear();
  x.sessions.clear();
  x.control.clear();
  x.other.clear();
  {
    sync::ReaderLock lock(s.mu);
    Time now = s.clock.Now();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      Datagram& d = datagrams[i];
      auto type = ClassifyMessage(d.data);
      if (!type) {
        if (s.other_hook) {
          x.other.push_back(i);
        } else {
          s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        }
        continue;
      }
      if (*type != MessageType::kTransport) {
        x.control.push_back(i);
        continue;
      }
      auto hdr = DecodeTransportHeader(d.data);
      auto it = s.index.find(hdr->receiver);
      if (it == s.index.end() || !it->second.keypair ||
          now - it->second.keypair->created >= s.config.timing.reject_after_time) {
        s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (x.sessions.empty() || x.sessions.back() != it->second.keypair) x.sessions.push_back(it->second.keypair);
      x.jobs.push_back({&d, it->second.keypair.get(), hdr->counter, false});
    }
  }
  // The sessions are held, and their receive keys never change: the
  // opening needs no lock.
  for (InboundJob& j : x.jobs) {
    std::span<std::uint8_t> data = j.datagram->data;
    std::size_t n = data.size() - kTransportMinSize;
    auto nonce = nonceFor(j.counter);
    j.ok = !aead().OpenInPlace(j.keypair->receive.bytes, nonce, data.subspan(kTransportHeaderSize, n),
                               std::span<const std::uint8_t, kTagSize>(data.data() + kTransportHeaderSize + n, kTagSize),
                               {});
  }
}

void Device::DeliverDatagrams(std::span<Datagram> datagrams, RxScratch& scratch) {
  State& s = *s_;
  RxScratch::Impl& x = *scratch.impl;
  bool wants = false;
  x.deliver.clear();
  x.confirm.clear();
  {
    sync::ReaderLock lock(s.mu);
    Time now = s.clock.Now();
    PeerState* roamed = nullptr;
    netip::AddrPort roamed_from;
    // The session of the job before, found still in the index: a session
    // dropped since the batch was opened (its peer removed, its keys
    // expired) takes nothing more, and its peer may be gone.
    const Keypair* live = nullptr;
    for (InboundJob& j : x.jobs) {
      if (!j.ok) {
        s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Keypair& kp = *j.keypair;
      if (&kp != live) {
        auto it = s.index.find(kp.local_index);
        if (it == s.index.end() || it->second.keypair.get() != &kp) {
          s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        live = &kp;
      }
      if (!kp.replay.Accept(j.counter)) {
        s.dropped_replay.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      PeerState& p = *kp.peer;
      // Roaming: the peer is wherever its latest authentic packet came from
      // (looked at once per peer and source in a batch, not per packet).
      if (&p != roamed || j.datagram->from != roamed_from) {
        roamed = &p;
        roamed_from = j.datagram->from;
        sync::MutexLock el(p.endpoint_mu);
        if (!p.endpoint || *p.endpoint != roamed_from) p.endpoint = roamed_from;
      }
      if (p.next.get() == &kp) x.confirm.push_back(&p);
      p.new_handshake_due.store(0, std::memory_order_relaxed);
      p.rx_bytes.fetch_add(j.datagram->data.size(), std::memory_order_relaxed);
      if (kp.initiator && !p.sent_last_minute_handshake &&
          now - kp.created >= s.config.timing.reject_after_time - s.config.timing.keepalive_timeout -
                                  s.config.timing.rekey_timeout) {
        p.sent_last_minute_handshake = true;
        p.want_handshake = true;
        wants = true;
      }
      std::span<std::uint8_t> plain = j.datagram->data.subspan(kTransportHeaderSize, j.datagram->data.size() - kTransportMinSize);
      if (plain.empty()) continue;  // keepalive
      auto len = innerLength(plain);
      auto src = len ? innerAddr(ByteView(plain).first(*len), true) : std::nullopt;
      PeerState* const* owner = src ? s.allowed.Lookup(*src) : nullptr;
      if (!owner || *owner != &p) {
        s.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::int64_t zero = 0;
      p.keepalive_due.compare_exchange_strong(zero, unixNanos(now + s.config.timing.keepalive_timeout));
      x.deliver.push_back(ByteView(plain).first(*len));
    }
  }
  x.jobs.clear();
  x.sessions.clear();
  std::vector<OwnedOutgoing> out;
  if (!x.confirm.empty()) {
    // The peer's first packet on the session it answered confirms it: the
    // session becomes current before the packet is delivered, so that an
    // answer the packet draws at once (an echo reply) finds it keyed rather
    // than waiting behind the promotion.
    {
      sync::WriterLock lock(s.mu);
      Time now = s.clock.Now();
      for (PeerState* p : x.confirm) {
        bool alive = false;
        for (auto& [k, v] : s.peers) alive = alive || v.get() == p;
        if (!alive || !p->next) continue;
        s.dropKeypair(p->previous);
        p->previous = std::move(p->current);
        p->current = std::move(p->next);
        s.flushStaged(*p, now, false, out);
      }
    }
    s.sendOwned(out);
    out.clear();
  }
  if (!x.deliver.empty()) s.io.Deliver(x.deliver);
  if (!x.other.empty()) {
    std::function<void(const Datagram&)> hook;
    {
      sync::ReaderLock lock(s.mu);
      hook = s.other_hook;
    }
    if (hook) {
      for (std::size_t i : x.other) hook(datagrams[i]);
    }
  }

  if (!x.control.empty()) {
    {
      sync::WriterLock lock(s.mu);
      Time now = s.clock.Now();
      for (std::size_t i : x.control) s.handleControl(datagrams[i], now, out);
    }
    s.sendOwned(out);
  }
  if (wants) s.serviceWants();
}

void Device::Handshake(const Key& public_key) {
  std::vector<OwnedOutgoing> out;
  {
    sync::WriterLock lock(s_->mu);
    auto it = s_->peers.find(public_key);
    if (it == s_->peers.end()) return;
    s_->initiate(*it->second, s_->clock.Now(), false, out);
  }
  s_->sendOwned(out);
}

void Device::RunTimers() {
  State& s = *s_;
  std::vector<OwnedOutgoing> out;
  {
    sync::WriterLock lock(s.mu);
    Time now = s.clock.Now();
    const Timing& t = s.config.timing;
    const int max_attempts = static_cast<int>(t.rekey_attempt_time / t.rekey_timeout);
    for (auto& [key, pp] : s.peers) {
      PeerState& p = *pp;
      // Handshake retries, until the attempt time is used up; then what
      // was held for the peer is dropped.
      if (p.initiator && p.last_initiation_sent &&
          now - *p.last_initiation_sent >= t.rekey_timeout + std::chrono::nanoseconds(p.jitter_ns.load())) {
        if (p.attempts >= max_attempts) {
          s.dropHandshake(p);
          p.attempts = 0;
          p.new_handshake_due = 0;
          sync::MutexLock sl(p.staged_mu);
          p.staged.clear();
        } else {
          s.initiate(p, now, true, out);
        }
      }
      s.serviceWant(p, now, out);
      std::int64_t due = p.new_handshake_due.load();
      if (due != 0 && unixNanos(now) >= due) {
        // Data went out and nothing came back: the session may be dead.
        p.new_handshake_due = 0;
        if (!p.initiator) s.initiate(p, now, false, out);
      }
      due = p.keepalive_due.load();
      bool keepalive = due != 0 && unixNanos(now) >= due;
      if (p.persistent_keepalive.count() > 0 && unixNanos(now) - p.last_sent.load() >= p.persistent_keepalive.count()) {
        keepalive = true;
      }
      if (keepalive) {
        p.keepalive_due = 0;
        auto ep = p.Endpoint();
        if (p.current && ep && s.usable(*p.current, now)) {
          auto d = s.sealOwned(p, *p.current, {}, now);
          if (!d.empty()) out.push_back({*ep, std::move(d)});
        } else if (p.persistent_keepalive.count() > 0 && !p.initiator) {
          s.initiate(p, now, false, out);
        }
      }
      // Keys are erased three reject times after the last handshake, so a
      // quiet peer leaves no key material behind.
      if (p.last_handshake && now - *p.last_handshake >= 3 * t.reject_after_time) {
        s.dropKeypair(p.current);
        s.dropKeypair(p.previous);
        s.dropKeypair(p.next);
        s.dropHandshake(p);
        p.last_handshake.reset();
      }
    }
  }
  s.sendOwned(out);
}

}  // namespace qb::tunneltransport::wireguard
