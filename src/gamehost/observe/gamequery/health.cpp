/*
 * Answers one health query about a game server on this machine by talking to it over loopback, or
 * by asking whether its process lives. QueryHealth finds the profile's kind in a table of readers;
 * the reader calls a protocol routine and puts what it learned into a field map, which is then cut
 * down to the names the profile asks for. An unhealthy server is reported as an error, not as a
 * false value. The protocol routines check lengths before they use a reply's bytes and work
 * against deadlines on the system clock. The runtime's own clock goes to the RCON session alone.
 */
#include "gamehost/observe/gamequery/health.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/json/reader.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "gamehost/adapter/game_kinds.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKindTCP = "TCP_CONNECT";
constexpr std::string_view kKindProcessAlive = "PROCESS_ALIVE";
constexpr std::string_view kKindUDPQuery = "UDP_QUERY_PROFILE";

// Both ends are allowed: 100 and 10000 pass validateTarget, 99 and 10001 do not. RCON readiness
// does not use that check and bounds its time itself.
constexpr std::int64_t kMinTimeoutMS = 100;
constexpr std::int64_t kMaxTimeoutMS = 10000;
// Must stay within the two limits above, or QueryA2SPlayerCount would be refused by
// validateTarget. It holds for each attempt, so a server that asks for a challenge can take close
// to twice as long.
constexpr std::int64_t kA2SPlayerCountTimeoutMS = 3000;
// The one application whose A2S_INFO reply carries three more bytes (mode,
// witnesses, duration) before the version.
constexpr std::uint16_t kA2SExtendedAppID = 2400;
// Five groups of 7 bits make 35, enough for a 32-bit value; the fifth byte's surplus high bits are
// shifted out of the uint32_t.
constexpr int kMaxVarintBytes = 5;

// The loopback sockets wait with poll, in real time, against deadlines on the
// system clock; a query's own deadline is taken on the same clock.
const Clock& systemClock() { return SystemClockInstance(); }

// Runs before any socket is opened. It also makes the later cast of the port to 16 bits lossless.
// The error does not carry ErrHealthQueryFailed; the health readers add it.
Error validateTarget(int port, std::int64_t timeout_ms) {
  if (port < 1 || port > 65535 || timeout_ms < kMinTimeoutMS || timeout_ms > kMaxTimeoutMS) {
    return Error::New("leased port or timeout is outside the validated range");
  }
  return {};
}

// Only ErrHealthQueryFailed stays matchable with Is; the cause survives as text. A caller that
// must match the cause needs its own %w, as healthRconReadiness does.
Error failed(const Error& cause) { return Errorf("%w: %v", ErrHealthQueryFailed, cause); }
Error failed(std::string_view what) { return Errorf("%w: %s", ErrHealthQueryFailed, what); }

// The length 24 is given by hand: 4 bytes of 0xFF, the kind byte and 19 characters of text. With
// the terminator the request is 25 bytes, and 29 once a challenge is appended.
std::string a2sRequest(std::optional<std::array<std::uint8_t, 4>> challenge) {
  std::string req("\xFF\xFF\xFF\xFF\x54Source Engine Query", 24);
  req.push_back('\0');
  if (challenge) req.append(reinterpret_cast<const char*>(challenge->data()), challenge->size());
  return req;
}

// Takes fields off the front of a reply, so they must be read in wire order. It holds a view only:
// the payload has to outlive the cursor.
class replyCursor {
 public:
  explicit replyCursor(std::string_view data) : data_(data) {}

  Result<std::uint8_t> Byte() {
    if (data_.empty()) return Fail(Error::New("reply payload ended before a fixed field"));
    auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  // Low byte first: 0x60 then 0x09 gives 0x0960, which is 2400.
  Result<std::uint16_t> Uint16LE() {
    std::uint8_t lo = QB_TRY(Byte());
    std::uint8_t hi = QB_TRY(Byte());
    return static_cast<std::uint16_t>(lo | hi << 8);
  }
  // The limit leaves out the terminator: 256 characters pass, 257 fail. An empty string is valid
  // and uses up one byte. The result is a copy, so it may outlive the receive buffer.
  Result<std::string> String() {
    auto end = data_.find('\0');
    if (end == std::string_view::npos) return Fail(Error::New("reply string is missing its terminator"));
    if (end > a2sMaxStringBytes) return Fail(Error::New("reply string exceeds the bounded length"));
    std::string s(data_.substr(0, end));
    data_.remove_prefix(end + 1);
    return s;
  }
  bool Empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// A VarInt within bytes from pos: -1 when it runs past the end or 5 bytes.
std::int64_t decodeVarint(std::string_view bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= bytes.size()) return -1;
    auto b = static_cast<std::uint8_t>(bytes[pos++]);
    // The lowest 7 bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    // The bytes FF FF FF FF 0F decode to -1 here, the same as the failure value. Callers must
    // therefore refuse negative results, as readMinecraftStatusResponse does for the packet id and
    // the body length.
    if ((b & 0x80) == 0) return static_cast<std::int32_t>(value);
  }
  return -1;
}

// The value is unsigned so that the shift brings in zeros and the loop ends: -1 passed as uint32_t
// becomes FF FF FF FF 0F, and 300 becomes AC 02.
void appendVarint(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a single byte at a time, because the prefix's length is unknown until a byte without the
// high bit arrives; a larger read would swallow the start of the packet.
Result<std::int32_t> readMinecraftVarint(StreamConn& conn) {
  std::uint32_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    std::array<std::uint8_t, 1> b{};
    QB_CHECK(ReadFull(conn, b));
    value |= static_cast<std::uint32_t>(b[0] & 0x7F) << (7 * i);
    if ((b[0] & 0x80) == 0) return static_cast<std::int32_t>(value);
  }
  return Fail(Errorf("%w: minecraft varint exceeds the bounded length", ErrHealthQueryFailed));
}

}  // namespace

Result<std::string> readMinecraftStatusResponse(StreamConn& conn) {
  const std::int32_t length = QB_TRY(readMinecraftVarint(conn));
  // Checked before the buffer is allocated, since the server chooses this number. The test for
  // less than 1 comes first, so a negative length never reaches the cast to size_t.
  if (length < 1 || static_cast<std::size_t>(length) > minecraftStatusMaxBytes) {
    return Fail(Errorf("%w: minecraft status reply length %d exceeds the bounded limit",
                       ErrHealthQueryFailed, length));
  }
  std::string packet(static_cast<std::size_t>(length), '\0');
  QB_CHECK(ReadFull(conn, std::span(reinterpret_cast<std::uint8_t*>(packet.data()), packet.size())));
  std::size_t pos = 0;
  if (decodeVarint(packet, pos) != 0) {
    return Fail(Errorf("%w: minecraft status packet id is not a status reply", ErrHealthQueryFailed));
  }
  const std::int64_t body = decodeVarint(packet, pos);
  // pos never passes the packet's end, so the subtraction cannot wrap. In a 10-byte packet with
  // one byte each for id and length, pos is 2 and the longest body is 8. Bytes after the body are
  // ignored.
  if (body <= 0 || static_cast<std::uint64_t>(body) > packet.size() - pos) {
    return Fail(Errorf("%w: minecraft status body length is invalid", ErrHealthQueryFailed));
  }
  return packet.substr(pos, static_cast<std::size_t>(body));
}

namespace {

// A description of another shape gives an empty text instead of an error, unlike version and
// players; the rest of the status is still usable without it.
std::string minecraftStatusDescriptionText(const json::Value* description) {
  if (description == nullptr) return "";
  if (description->is_string()) return description->string_value();
  if (description->is_object()) {
    const json::Value* text = description->Find("text");
    if (text != nullptr && text->is_string()) return text->string_value();
  }
  return "";
}

}  // namespace

Result<MinecraftStatus> parseMinecraftStatusJSON(std::string_view body) {
  auto invalid = [](const Error& cause) {
    return Errorf("%w: minecraft status body is not valid JSON: %v", ErrHealthQueryFailed, cause);
  };
  json::ReadOptions opts;
  // Duplicate keys and malformed UTF-8 do not fail the reply, so a server with an odd description
  // text can still be read.
  opts.allow_duplicate_keys = true;
  opts.utf8 = json::UTF8Mode::kReplace;
  auto doc = json::Parse(body, opts);
  if (!doc) return Fail(invalid(doc.error()));
  if (!doc->is_object()) return Fail(invalid(Error::New("the status is not an object")));
  MinecraftStatus status;
  // The typed fields must have their types; null leaves a field unset.
  if (const json::Value* version = doc->Find("version"); version && !version->is_null()) {
    if (!version->is_object()) return Fail(invalid(Error::New("version is not an object")));
    if (const json::Value* name = version->Find("name"); name && !name->is_null()) {
      if (!name->is_string()) return Fail(invalid(Error::New("version name is not a string")));
      status.VersionName = name->string_value();
    }
  }
  if (const json::Value* players = doc->Find("players"); players && !players->is_null()) {
    if (!players->is_object()) return Fail(invalid(Error::New("players is not an object")));
    // Each key is paired with the member it fills. A missing or null count leaves the -1 default,
    // which healthMinecraftStatus reads as absent.
    for (auto [key, out] : {std::pair{"max", &status.Max}, std::pair{"online", &status.Online}}) {
      const json::Value* v = players->Find(key);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_number()) return Fail(invalid(Errorf("players %s is not a number", key)));
      // A number that does not convert to a 64-bit integer fails the whole reply rather than being
      // left out.
      auto n = v->Int64();
      if (!n) return Fail(invalid(n.error()));
      *out = *n;
    }
  }
  status.Description = minecraftStatusDescriptionText(doc->Find("description"));
  return status;
}

// With a timeout of 5000 ms, a cap of 3000 ms and a context ending in 2 s, the result is now + 2
// s; without the context deadline it is now + 3 s. A context deadline already past is returned as
// it is.
Time boundedDeadline(Time now, Duration timeout, Duration cap, std::optional<Time> ctx_deadline) {
  Time deadline = now + std::min(timeout, cap);
  if (ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;
  return deadline;
}

// Also the address of the plain TCP probe and of the Minecraft query, not of RCON alone.
std::string loopbackRCONAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

RCONDialer ProvenRCONDialer(ListenerOwnerLookup owner, log::Logger logger) {
  // Held by a shared_ptr, so copies of the returned dialer share one set and one lock, and a
  // listener is logged once among them all.
  struct foreignSeen {
    sync::Mutex mu;
    std::set<std::string, std::less<>> logged GUARDED_BY(mu);  // "<address> <uid>"
  };
  return [owner = std::move(owner), logger = std::move(logger), seen = std::make_shared<foreignSeen>()](
             const Context& ctx, std::string_view address) -> Result<std::shared_ptr<StreamConn>> {
    if (!owner) return Fail(Errorf("dial tcp %s: %w", address, platform::ErrLoopbackOwnerMissing));
    // Asked before connecting: when the lookup fails, its error is returned and no connection is
    // attempted.
    platform::LoopbackOwner listener = QB_TRY(owner(ctx));
    auto conn = DialProvenTCP(ctx, address, listener);
    if (conn) return conn;
    if (const auto* foreign = As<platform::LoopbackPeerForeign>(conn.error())) {
      // The uid is part of the key, so a listener of yet another account on the same port is
      // logged again.
      std::string key = std::string(address) + " " + std::to_string(foreign->UID);
      bool first = false;
      {
        sync::MutexLock lock(seen->mu);
        // insert reports true to just one of several concurrent dials. The lock covers the set
        // only and is released before logging.
        first = seen->logged.insert(std::move(key)).second;
      }
      if (first) {
        logger.Warn("another account listens on the game's loopback port: nothing is sent to it",
                    {{"code", "LOOPBACK_LISTENER_FOREIGN"},
                     {"address", std::string(address)},
                     {"uid", static_cast<std::int64_t>(foreign->UID)}});
      }
    }
    // Logging changes nothing for the caller, who still gets the dial error.
    return conn;
  };
}

// Builds the handshake frame alone; QueryMinecraftStatus appends the status request. The body is 1
// + 5 + 1 + 9 + 2 + 1 = 19 bytes, so the frame starts with 0x13 and is 20 bytes long.
std::string minecraftStatusHandshake(int port) {
  std::string body;
  body.push_back('\x00');  // packet ID
  appendVarint(body, static_cast<std::uint32_t>(minecraftStatusProtocolInvalid));
  // The length of the address text on the next line; the two must change together.
  appendVarint(body, 9);
  body += "127.0.0.1";
  // High byte first, unlike the little-endian A2S fields: port 25565 is sent as 0x63 0xDD.
  body.push_back(static_cast<char>((port >> 8) & 0xFF));
  body.push_back(static_cast<char>(port & 0xFF));
  body.push_back('\x01');  // next state: status
  std::string frame;
  appendVarint(frame, static_cast<std::uint32_t>(body.size()));
  return frame + body;
}

// The accepted connection is the whole answer and nothing is sent. An error from Close counts as a
// failed probe too.
Error probeLoopbackTCP(const Context& ctx, int port, std::int64_t timeout_ms) {
  QB_CHECK(validateTarget(port, timeout_ms));
  // On the system clock: the loopback socket's poll reads the deadline in real time.
  auto [dial_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  auto conn = DialTCP(dial_ctx, loopbackRCONAddress(port));
  cancel();
  if (!conn) return conn.error();
  return (*conn)->Close();
}

Result<A2SInfo> parseA2SInfoReply(std::string_view payload) {
  replyCursor r(payload);
  A2SInfo info;
  (void)QB_TRY(r.Byte());  // protocol
  info.Name = QB_TRY(r.String());
  info.Map = QB_TRY(r.String());
  (void)QB_TRY(r.String());  // folder
  (void)QB_TRY(r.String());  // game
  // Read only to decide whether three extra bytes must be skipped below; without that skip they
  // would be taken for the start of the version.
  const std::uint16_t app_id = QB_TRY(r.Uint16LE());
  info.Players = QB_TRY(r.Byte());
  info.MaxPlayers = QB_TRY(r.Byte());
  info.Bots = QB_TRY(r.Byte());
  for (int i = 0; i < 4; ++i) (void)QB_TRY(r.Byte());  // server type, environment, visibility, VAC
  if (app_id == kA2SExtendedAppID) {
    for (int i = 0; i < 3; ++i) (void)QB_TRY(r.Byte());
  }
  // A reply that ends after the fixed fields is complete and leaves Version empty. Anything after
  // the version is ignored.
  if (!r.Empty()) info.Version = QB_TRY(r.String());
  return info;
}

Result<A2SInfo> querySourceA2SInfo(const Context& ctx, int port, std::int64_t timeout_ms) {
  QB_CHECK(validateTarget(port, timeout_ms));
  auto sock = QB_TRY(LoopbackUDP::Open(static_cast<std::uint16_t>(port)));
  std::optional<std::array<std::uint8_t, 4>> challenge;
  std::array<std::uint8_t, a2sMaxResponseBytes> buffer{};
  // Two passes at most: the first request has no challenge, the second repeats it with the one the
  // server sent. A server that answers the first directly ends the loop there.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each pass gets a fresh deadline, still limited by the context's. Timeout and cap are the
    // same value here, so the cap has no effect.
    QB_CHECK(sock->SetDeadline(boundedDeadline(systemClock().Now(), std::chrono::milliseconds(timeout_ms),
                                               std::chrono::milliseconds(timeout_ms), ctx.Deadline())));
    const std::string request = a2sRequest(challenge);
    QB_CHECK(sock->Send(encoding::AsBytes(request)));
    const std::size_t n = QB_TRY(sock->Receive(buffer, ctx));
    const std::string_view reply(reinterpret_cast<const char*>(buffer.data()), n);
    // The length test comes first because reply[4] is read below.
    if (n < 5 || reply.substr(0, 4) != std::string_view("\xFF\xFF\xFF\xFF", 4)) {
      return Fail(Error::New("reply header is not a single Source packet"));
    }
    const char kind = reply[4];
    if (kind == 0x41) {
      // Four header bytes, the kind byte and a challenge of four: 9 in all, which is what the copy
      // from offsets 5 to 8 relies on.
      if (n != 9) return Fail(Error::New("challenge reply length is invalid"));
      if (attempt == 1) return Fail(Error::New("server kept answering with challenges"));
      challenge.emplace();
      std::copy(buffer.begin() + 5, buffer.begin() + 9, challenge->begin());
      continue;
    }
    if (kind == 0x49) return parseA2SInfoReply(reply.substr(5));
    return Fail(Errorf("reply kind %q is not interpreted", std::string(1, kind)));
  }
  return Fail(Error::New("server kept answering with challenges"));
}

Result<MinecraftStatus> QueryMinecraftStatus(const Context& ctx, int port, std::int64_t timeout_ms) {
  QB_CHECK(validateTarget(port, timeout_ms));
  // One deadline for dial, write and read together, so a slow dial leaves less time for the reply.
  const Time deadline = boundedDeadline(systemClock().Now(), std::chrono::milliseconds(timeout_ms),
                                        minecraftStatusDeadline, ctx.Deadline());
  // On the system clock: the loopback socket's poll reads the deadline in real time.
  auto [dial_ctx, cancel] = WithDeadline(ctx, deadline);
  auto dialed = DialTCP(dial_ctx, loopbackRCONAddress(port));
  if (!dialed) {
    cancel();
    return Fail(dialed.error());
  }
  // Shared with the watchdog's callback, which may run on its own and must not outlive the
  // connection object.
  std::shared_ptr<StreamConn> conn = std::move(*dialed);
  // The context may end before the deadline: the connection goes with it.
  auto watchdog = AfterFunc(dial_ctx, [conn] { (void)conn->Close(); });
  // Every exit after the dial goes through here. The watchdog is stopped before cancel, since
  // ending dial_ctx would otherwise set it off.
  auto finish = [&](Result<MinecraftStatus> result) {
    (void)watchdog.Stop();
    (void)conn->Close();
    cancel();
    return result;
  };
  if (Error err = conn->SetDeadline(deadline); err) return finish(Fail(err));
  // The second frame is length 1 and packet id 0. Its size is given explicitly because a plain
  // literal would end at the zero byte.
  const std::string request = minecraftStatusHandshake(port) + std::string("\x01\x00", 2);
  if (auto w = conn->Write(encoding::AsBytes(request)); !w) return finish(Fail(w.error()));
  auto body = readMinecraftStatusResponse(*conn);
  if (!body) return finish(Fail(body.error()));
  return finish(parseMinecraftStatusJSON(*body));
}

// 12 players with 5 bots count as 7. Where this fails on more bots than players, healthUDPQuery
// reports 0 instead.
Result<A2SPlayerCount> QueryA2SPlayerCount(const Context& ctx, int port) {
  A2SInfo info = QB_TRY(querySourceA2SInfo(ctx, port, kA2SPlayerCountTimeoutMS));
  if (info.Bots > info.Players) return Fail(Error::New("A2S bot count exceeds player count"));
  return A2SPlayerCount{info.Players - info.Bots, info.MaxPlayers};
}

// A missing resolver or RCON dialer is accepted here and shows up only when an RCON readiness
// query runs.
Result<HealthQueryRuntime> NewHealthQueryRuntime(ProcessAliveProbe alive, HealthCredentialResolver credentials,
                                                 const Clock* clock, RCONDialer rcon) {
  if (!alive) return Fail(Errorf("%w: process alive probe is required", ErrHealthQueryFailed));
  if (clock == nullptr) return Fail(Error::New("health query clock is required"));
  HealthQueryRuntime runtime;
  runtime.alive_ = std::move(alive);
  runtime.credentials_ = std::move(credentials);
  runtime.rcon_ = std::move(rcon);
  runtime.clock_ = clock;
  return runtime;
}

namespace {

using healthFields = std::map<std::string, HealthValue>;

// One health query, as the reader of its profile's kind takes it.
struct healthAsk {
  const Context& ctx;
  const HealthQueryAction& action;
  const ProcessAliveProbe& alive;
  const HealthCredentialResolver& credentials;  // may be absent
  const RCONDialer& rcon;                       // may be absent
  const Clock& clock;
};

// Adds no fields of its own; a healthy answer carries at most HEALTHY.
Error healthTCP(const healthAsk& ask, healthFields&) {
  const HealthProfile& profile = ask.action.Profile;
  if (!ask.action.Port) return failed("TCP profile carries no leased port");
  if (Error err = probeLoopbackTCP(ask.ctx, static_cast<int>(ask.action.Port->ListenPort), profile.TimeoutMilliseconds);
      err) {
    return failed(err);
  }
  return {};
}

// A probe that fails and a process that is not running are both errors, told apart by their text.
Error healthProcessAlive(const healthAsk& ask, healthFields&) {
  auto alive = ask.alive(ask.ctx);
  if (!alive) return failed(alive.error());
  if (!*alive) return failed("managed process is not running");
  return {};
}

Error healthUDPQuery(const healthAsk& ask, healthFields& fields) {
  const HealthProfile& profile = ask.action.Profile;
  if (!ask.action.Port) return failed("UDP profile carries no leased port");
  // Checked before any traffic, so a server of an unknown query profile is sent nothing.
  if (profile.QueryProfile != adapter::gameprotocol::kSourceA2SInfo) {
    return failed("query profile is not interpreted on this node");
  }
  auto info = querySourceA2SInfo(ask.ctx, static_cast<int>(ask.action.Port->ListenPort), profile.TimeoutMilliseconds);
  if (!info) return failed(info.error());
  // 2 players with 3 bots would give -1; the count is held at 0 so the other fields can still be
  // returned.
  fields["PLAYER_COUNT"] = std::max<std::int64_t>(info->Players - info->Bots, 0);
  fields["MAX_PLAYERS"] = info->MaxPlayers;
  fields["SERVER_NAME"] = info->Name;
  fields["MAP_NAME"] = info->Map;
  if (!info->Version.empty()) fields["GAME_VERSION"] = info->Version;
  return {};
}

Error healthMinecraftStatus(const healthAsk& ask, healthFields& fields) {
  const HealthProfile& profile = ask.action.Profile;
  if (!ask.action.Port) return failed("Minecraft status profile carries no leased port");
  auto status = QueryMinecraftStatus(ask.ctx, static_cast<int>(ask.action.Port->ListenPort), profile.TimeoutMilliseconds);
  if (!status) return failed(status.error());
  // Values the server did not give are left out of the map, so a caller sees a missing field and
  // never a -1 or an empty text.
  if (status->Online >= 0) fields["PLAYER_COUNT"] = status->Online;
  if (status->Max >= 0) fields["MAX_PLAYERS"] = status->Max;
  if (!status->Description.empty()) fields["SERVER_NAME"] = status->Description;
  if (!status->VersionName.empty()) fields["GAME_VERSION"] = status->VersionName;
  return {};
}

Error healthRconReadiness(const healthAsk& ask, healthFields&) {
  const HealthProfile& profile = ask.action.Profile;
  if (!ask.action.Port) return failed("RCON readiness profile carries no leased port");
  if (!ask.credentials) return failed("credential resolver is unavailable");
  // Nothing is resolved for a listener that cannot be proven.
  if (!ask.rcon) return Errorf("%w: %w", ErrHealthQueryFailed, platform::ErrLoopbackOwnerMissing);
  auto password = ask.credentials(ask.ctx, profile.CredentialField);
  if (!password) return failed(password.error());
  // A profile timeout can only shorten the RCON limit; zero or a negative value means the full
  // rconDeadline.
  Duration bound = rconDeadline;
  if (profile.TimeoutMilliseconds > 0) {
    bound = std::min<Duration>(std::chrono::milliseconds(profile.TimeoutMilliseconds), rconDeadline);
  }
  // On the system clock: the loopback sockets' polls read this deadline in real time.
  auto [rcon_ctx, cancel] = WithTimeout(ask.ctx, bound);
  Error err = ExecuteRCONAuth(rcon_ctx, ask.rcon, loopbackRCONAddress(static_cast<int>(ask.action.Port->ListenPort)),
                              password->span(), ask.clock);
  cancel();
  if (err) {
    // A listener not proven to be the game's is said as such, and stays
    // matchable for the start that reports it.
    for (const Error& why : {platform::ErrLoopbackPeerUnproven, platform::ErrLoopbackOwnerMissing}) {
      // Here err is wrapped with %w, while failed() would keep only its text and the start could
      // no longer match it.
      if (Is(err, why)) return Errorf("%w: %w: %v", ErrHealthQueryFailed, err, why);
    }
    return failed(err);
  }
  return {};
}

// How the node reads one health profile kind: its reader, which adds the
// fields it learns to those of a healthy answer.
struct healthRow {
  std::string_view Kind;
  Error (*Read)(const healthAsk&, healthFields&);
};

// One row a health kind; a kind without a row is refused.
constexpr healthRow kHealthRows[] = {
    {kKindTCP, healthTCP},
    {kKindProcessAlive, healthProcessAlive},
    {kKindUDPQuery, healthUDPQuery},
    {adapter::gameprotocol::kMinecraftStatus, healthMinecraftStatus},
    {adapter::gameprotocol::kSourceRconReadiness, healthRconReadiness},
};

// Kinds are compared exactly. The pointer leads into the constant table, so it stays valid; null
// means the kind is unknown.
const healthRow* healthRowOf(std::string_view kind) {
  for (const healthRow& row : kHealthRows) {
    if (row.Kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

Result<HealthQueryResult> HealthQueryRuntime::QueryHealth(const Context& ctx,
                                                          const HealthQueryAction& action) const {
  // This one test covers the clock as well: NewHealthQueryRuntime refuses a null clock, so a
  // runtime with a probe has one and *clock_ below is valid.
  if (!alive_) return Fail(Errorf("%w: health runtime is not composed", ErrHealthQueryFailed));
  if (Error err = ctx.Err(); err) return Fail(failed(err));
  const HealthProfile& profile = action.Profile;
  std::set<std::string, std::less<>> wanted;
  for (const HealthResultField& f : profile.ResultFields) wanted.insert(f.Field);

  const healthRow* row = healthRowOf(profile.Kind);
  if (row == nullptr) return Fail(failed("health profile kind is unknown"));
  healthFields fields;
  // Set before the reader runs, but it gets out only if the reader succeeds, because an error
  // drops the whole map.
  fields["HEALTHY"] = true;
  const healthAsk ask{.ctx = ctx, .action = action, .alive = alive_, .credentials = credentials_, .rcon = rcon_,
                      .clock = *clock_};
  if (Error err = row->Read(ask, fields); err) return Fail(err);

  HealthQueryResult result;
  for (auto& [name, value] : fields) {
    // HEALTHY is filtered like the rest and is missing unless the profile names it. A wanted field
    // the reader did not supply is simply absent, without an error.
    if (wanted.contains(name)) result.Fields.emplace(name, std::move(value));
  }
  return result;
}

}  // namespace qb::gamehost
