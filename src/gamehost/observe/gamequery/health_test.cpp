/*
 * Runs the health query runtime against servers that live in the test process, and calls the A2S,
 * Minecraft and deadline helpers directly where a bound or a parse error is the point. A test
 * builds its request with profile() and action(), gets a composed runtime from runtime(), and
 * compares the returned field map or the exact error text. The scripted servers record what they
 * received under a mutex, and the tests read that back only after stopping the server. Expected
 * values are therefore wire bytes and messages, so changing a message or a packet layout in the
 * queries means changing it here too.
 */
#include "base/sync/mutex.h"
#include "gamehost/observe/gamequery/health.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gamehost/observe/gamequery/gamequery_test_servers.h"
#include "support/account_listener.h"
#include "support/log_capture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using gamequerytest::LoopbackTCPServer;
using gamequerytest::LoopbackUDPServer;

// Prefix of every well-formed A2S packet here, in both directions. The challenge test also sends a
// shortened and an altered prefix, and both must be refused.
const std::string kHeader("\xFF\xFF\xFF\xFF", 4);

// Appends a real zero byte: the char overload of + is used, whereas adding the literal "\0" would
// append nothing.
std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

// An A2S_INFO reply body after the kind byte.
std::string infoBody(std::string name, int players, int max, int bots, std::string version,
                     std::uint16_t app_id = 1234) {
  // The order of the pushes is the wire layout the parser walks through, so a field moved here
  // shifts all that follow it.
  std::string b;
  b.push_back(17);  // protocol
  b += cstr(name) + cstr("de_dust") + cstr("folder") + cstr("Game");
  // Low byte first: 1234 is 0x04D2 and goes out as D2 04.
  b.push_back(static_cast<char>(app_id & 0xFF));
  b.push_back(static_cast<char>(app_id >> 8));
  // Each count takes one byte, so values passed in must stay within 0 to 255 or they wrap.
  b.push_back(static_cast<char>(players));
  b.push_back(static_cast<char>(max));
  b.push_back(static_cast<char>(bots));
  b += std::string("dlo\x01", 4);  // server type, environment, visibility, VAC
  // Replies for app 2400 carry three more bytes before the version. A parser that did not skip
  // them would return them glued to the front of "9.9".
  if (app_id == 2400) b += std::string("\x01\x02\x03", 3);
  // An empty version leaves the string out entirely, terminator included, so the reply ends right
  // after the VAC byte.
  if (!version.empty()) b += cstr(version);
  return b;
}

// An A2S server that asks for a challenge first, as current servers do.
class A2SServer {
 public:
  // Tells the two steps apart by size: 4 header bytes, the 20 characters of "TSource Engine Query"
  // and a zero byte make 25, and the 4 challenge bytes echoed at the end make 29. Only the exact
  // challenge earns the info reply; any other datagram yields no value. Each request is recorded
  // before it is judged.
  explicit A2SServer(std::string info)
      : server_([this, info = std::move(info)](const std::string& d) -> std::optional<std::string> {
          sync::MutexLock lock(mu_);
          requests_.push_back(d);
          if (d.size() == 25) return kHeader + "A" + std::string("\x0A\x0B\x0C\x0D", 4);
          if (d.size() == 29 && d.substr(25) == std::string("\x0A\x0B\x0C\x0D", 4)) return kHeader + "I" + info;
          return std::nullopt;
        }) {}
  int Port() const { return server_.Port(); }
  // Stops the server before copying the list, so call it after the last query that needs an
  // answer.
  std::vector<std::string> Requests() {
    server_.Stop();
    sync::MutexLock lock(mu_);
    return requests_;
  }

 private:
  sync::Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  // Declared last so that it is built after, and destroyed before, the mutex and the list its
  // handler uses.
  LoopbackUDPServer server_;
};

// The fields are taken by value because each name is moved into the profile. The credential field
// is the same for every kind, and the RCON test checks that this name reaches the resolver.
HealthProfile profile(std::string kind, std::vector<std::string> fields, std::int64_t timeout_ms = 2000) {
  HealthProfile p;
  p.HealthProfileID = "health";
  p.Kind = std::move(kind);
  p.TimeoutMilliseconds = timeout_ms;
  p.CredentialField = "rcon_password";
  for (auto& f : fields) p.ResultFields.push_back({std::move(f), "ANY"});
  return p;
}

// Passing {} for the port leaves a.Port unset, which is how the "carries no leased port" cases
// arise. A port of 0 is different: it is set, and fails the range check instead.
HealthQueryAction action(HealthProfile p, std::optional<int> port) {
  HealthQueryAction a;
  a.ID = "probe";
  a.Profile = std::move(p);
  if (port) a.Port = PortAssignment{*port, *port};
  return a;
}

// The game of these tests is this process: its test servers listen here.
ListenerOwnerLookup thisProcess() {
  // The owner consists of the effective uid and a member list holding just this pid, so a listener
  // opened by the test process can be proven to belong to the game.
  return [](const Context&) -> Result<platform::LoopbackOwner> {
    return platform::LoopbackOwner{.UID = ::geteuid(), .Members = [] {
                                     return Result<std::vector<pid_t>>(std::vector<pid_t>{::getpid()});
                                   }};
  };
}

// The defaults give a live process, no credentials and this process as owner; a test overrides
// only what it is about.
HealthQueryRuntime runtime(bool alive = true, HealthCredentialResolver credentials = nullptr,
                           ListenerOwnerLookup owner = thisProcess(), log::Logger logger = {}) {
  auto r = NewHealthQueryRuntime([alive](const Context&) -> Result<bool> { return alive; },
                                 std::move(credentials), &SystemClockInstance(),
                                 ProvenRCONDialer(std::move(owner), std::move(logger)));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failure the caller gets a default runtime, whose queries
  // fail with "health runtime is not composed".
  EXPECT_TRUE(r);
  return r ? *r : HealthQueryRuntime();
}

// Asking for everything shows which fields a kind can fill: those it has no value for are left out
// of the result rather than failing the query.
const std::vector<std::string> kAllFields = {"HEALTHY",     "PLAYER_COUNT", "MAX_PLAYERS",
                                             "SERVER_NAME", "MAP_NAME",     "GAME_VERSION"};

TEST(HealthQuery, RuntimeNeedsItsAliveProbe) {
  auto missing = NewHealthQueryRuntime(nullptr, nullptr, &SystemClockInstance());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "game host health query failed: process alive probe is required");
  // Here the probe is present and the clock is null, so the second requirement is tested by
  // itself.
  auto unclocked = NewHealthQueryRuntime([](const Context&) -> Result<bool> { return true; }, nullptr, nullptr);
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "health query clock is required");
  // A default-constructed runtime can be called and answers with an error instead of crashing.
  auto empty = HealthQueryRuntime().QueryHealth(Background(), action(profile("PROCESS_ALIVE", {}), {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "game host health query failed: health runtime is not composed");

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the query starts. The process counts as alive and the profile is valid, so
  // only the context can make this query fail.
  cancel();
  auto ended = runtime().QueryHealth(ctx, action(profile("PROCESS_ALIVE", {"HEALTHY"}), {}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "game host health query failed: context canceled");
}

TEST(HealthQuery, ProfilesThatCannotRunSayWhy) {
  struct Case {
    HealthQueryAction action;
    std::string message;
  };
  // The query profile is a separate choice within the UDP kind: this one has a valid port in the
  // table below and must still be refused by name.
  HealthProfile other_udp = profile("UDP_QUERY_PROFILE", {});
  other_udp.QueryProfile = "GAMESPY";
  HealthProfile a2s = profile("UDP_QUERY_PROFILE", {});
  a2s.QueryProfile = "SOURCE_A2S_INFO_V1";
  // Timeouts of 99 and 10001 ms and ports 0 and 65536 fall outside the range, while the default
  // 2000 ms passes. The last case is the only one with nothing wrong in its profile.
  const std::vector<Case> cases = {
      {action(profile("TCP_CONNECT", {}), {}), "TCP profile carries no leased port"},
      {action(a2s, {}), "UDP profile carries no leased port"},
      {action(other_udp, 27015), "query profile is not interpreted on this node"},
      {action(profile("MINECRAFT_STATUS_V1", {}), {}), "Minecraft status profile carries no leased port"},
      {action(profile("SOURCE_RCON_READINESS_V1", {}), {}), "RCON readiness profile carries no leased port"},
      {action(profile("SOURCE_RCON_READINESS_V1", {}), 25575), "credential resolver is unavailable"},
      {action(profile("HTTP_GET", {}), 80), "health profile kind is unknown"},
      {action(profile("TCP_CONNECT", {}, 99), 80), "leased port or timeout is outside the validated range"},
      {action(profile("TCP_CONNECT", {}, 10001), 80), "leased port or timeout is outside the validated range"},
      {action(profile("TCP_CONNECT", {}), 0), "leased port or timeout is outside the validated range"},
      {action(a2s, 65536), "leased port or timeout is outside the validated range"},
      {action(profile("PROCESS_ALIVE", {}), {}), "managed process is not running"},
  };
  // With a process that is not alive, every faulty profile must still report its own fault, so
  // profile errors take precedence over "managed process is not running". Only the valid
  // PROCESS_ALIVE profile gets that message.
  HealthQueryRuntime dead = runtime(false);
  for (const Case& c : cases) {
    auto r = dead.QueryHealth(Background(), c.action);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), "game host health query failed: " + c.message);
    // Callers can match the sentinel whatever the text says, so both are checked.
    EXPECT_TRUE(Is(r.error(), ErrHealthQueryFailed));
  }
}

TEST(HealthQuery, TCPConnectAndProcessAlive) {
  // The handler does nothing with the connection: for TCP_CONNECT, being accepted is enough.
  LoopbackTCPServer server([](int) {});
  auto r = runtime().QueryHealth(Background(), action(profile("TCP_CONNECT", kAllFields), server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  // Six fields were asked for and one comes back, since a bare connect learns nothing about
  // players, names or versions.
  EXPECT_EQ(r->Fields, (std::map<std::string, HealthValue>{{"HEALTHY", true}}));

  // A profile without result fields answers an empty map.
  auto alive = runtime().QueryHealth(Background(), action(profile("PROCESS_ALIVE", {}), {}));
  ASSERT_TRUE(alive);
  EXPECT_TRUE(alive->Fields.empty());

  const Error probe_failed = Error::New("process table unreadable");
  // A probe that fails differs from one that answers false: its own text is reported in place of
  // "managed process is not running".
  auto broken = NewHealthQueryRuntime([&](const Context&) -> Result<bool> { return Fail(probe_failed); }, nullptr,
                                       &SystemClockInstance());
  ASSERT_TRUE(broken);
  auto err = broken->QueryHealth(Background(), action(profile("PROCESS_ALIVE", {}), {}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "game host health query failed: process table unreadable");
  EXPECT_FALSE(Is(err.error(), probe_failed));  // the text only

  // Nothing listens on a port that was just given up.
  int closed_port = 0;
  {
    // The scope ends this server before the query below runs, leaving a port number that was valid
    // a moment ago.
    LoopbackTCPServer gone([](int) {});
    closed_port = gone.Port();
  }
  // A refused connection is an error, not a successful result with HEALTHY set to false.
  auto refused = runtime().QueryHealth(Background(), action(profile("TCP_CONNECT", {"HEALTHY"}), closed_port));
  EXPECT_FALSE(refused);
}

TEST(HealthQuery, A2SInfoAnswersAfterTheChallenge) {
  A2SServer server(infoBody("My Server", 3, 16, 5, "1.0.0.7"));
  HealthProfile p = profile("UDP_QUERY_PROFILE", {"PLAYER_COUNT"});
  p.QueryProfile = "SOURCE_A2S_INFO_V1";
  auto r = runtime().QueryHealth(Background(), action(p, server.Port()));
  ASSERT_TRUE(r) << r.error().Message();
  // More bots than players floors at 0; no HEALTHY unless asked for.
  EXPECT_EQ(r->Fields, (std::map<std::string, HealthValue>{{"PLAYER_COUNT", std::int64_t{0}}}));

  // The same reply with 3 players and 5 bots is an error here, although the runtime above turned
  // it into 0. The two entry points treat the surplus of bots differently on purpose of this test,
  // so keep both expectations.
  auto count = QueryA2SPlayerCount(Background(), server.Port());
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "A2S bot count exceeds player count");

  auto requests = server.Requests();
  // Two queries with two datagrams each: the bare request, then the same request with the
  // challenge appended. No challenge is carried over from the first query to the second.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], kHeader + "TSource Engine Query" + std::string(1, '\0'));
  EXPECT_EQ(requests[1], requests[0] + std::string("\x0A\x0B\x0C\x0D", 4));

  // 7 players less 2 bots gives the 5 expected from both entry points below.
  A2SServer full(infoBody("My Server", 7, 16, 2, "1.0.0.7"));
  p.ResultFields.clear();
  // The second member is empty here and "ANY" in profile(); the result is filled either way.
  for (const auto& f : kAllFields) p.ResultFields.push_back({f, ""});
  auto all = runtime().QueryHealth(Background(), action(p, full.Port()));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Fields, (std::map<std::string, HealthValue>{{"HEALTHY", true},
                                                             {"PLAYER_COUNT", std::int64_t{5}},
                                                             {"MAX_PLAYERS", std::int64_t{16}},
                                                             {"SERVER_NAME", std::string("My Server")},
                                                             {"MAP_NAME", std::string("de_dust")},
                                                             {"GAME_VERSION", std::string("1.0.0.7")}}));
  auto humans = QueryA2SPlayerCount(Background(), full.Port());
  ASSERT_TRUE(humans);
  EXPECT_EQ(humans->Players, 5);
  EXPECT_EQ(humans->MaxPlayers, 16);
}

TEST(HealthQuery, A2SChallengesMustBeWellFormedAndEnd) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // The first two challenges miss the 4-byte length by one on either side. The third is well
  // formed but comes back for every request, so the client has to give up instead of looping. The
  // rest break the header, by length and then by value, or use an unknown kind byte.
  const std::vector<Case> cases = {
      {kHeader + "A" + std::string(3, '\1'), "challenge reply length is invalid"},
      {kHeader + "A" + std::string(5, '\1'), "challenge reply length is invalid"},
      {kHeader + "A" + std::string(4, '\1'), "server kept answering with challenges"},
      {std::string("\xFF\xFF\xFF", 3), "reply header is not a single Source packet"},
      {std::string("\xFE\xFF\xFF\xFF", 4) + "I", "reply header is not a single Source packet"},
      {kHeader + "m", "reply kind \"m\" is not interpreted"},
  };
  for (const Case& c : cases) {
    LoopbackUDPServer server([&](const std::string&) { return std::optional<std::string>(c.reply); });
    // Called below the runtime, so the messages come without the "game host health query failed: "
    // prefix.
    auto r = querySourceA2SInfo(Background(), server.Port(), 2000);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(HealthQuery, A2SInfoRepliesAreParsedWithinBounds) {
  // No version is present, and that must parse: the version is optional, the fields up to VAC are
  // not.
  auto plain = parseA2SInfoReply(infoBody("name", 1, 2, 0, ""));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Version, "");  // the reply ended right after VAC
  EXPECT_EQ(plain->MaxPlayers, 2);

  auto extended = parseA2SInfoReply(infoBody("name", 1, 2, 0, "9.9", 2400));
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->Version, "9.9");

  // 256 characters is the longest name accepted; the first case below has 257 and fails.
  EXPECT_TRUE(parseA2SInfoReply(infoBody(std::string(256, 'n'), 1, 2, 0, "")));
  struct Case {
    std::string payload;
    std::string message;
  };
  // Ends exactly on the VAC byte. Cutting one byte therefore removes a fixed field, and adding
  // "1.0" starts a version string that never reaches its zero byte.
  const std::string good = infoBody("name", 1, 2, 0, "");
  const std::vector<Case> cases = {
      {infoBody(std::string(257, 'n'), 1, 2, 0, ""), "reply string exceeds the bounded length"},
      {"", "reply payload ended before a fixed field"},
      {good.substr(0, good.size() - 1), "reply payload ended before a fixed field"},
      {std::string(1, 17) + "no terminator", "reply string is missing its terminator"},
      {good + "1.0", "reply string is missing its terminator"},
  };
  for (const Case& c : cases) {
    auto r = parseA2SInfoReply(c.payload);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// A Minecraft server that checks the handshake and answers with raw bytes.
class MinecraftServer {
 public:
  // Waits for exactly 22 bytes, a 20-byte handshake packet and a 2-byte status request, before it
  // answers. A client that sends less gets no reply.
  explicit MinecraftServer(std::string reply)
      : server_([this, reply = std::move(reply)](int fd) {
          std::string got(22, '\0');
          std::size_t have = 0;
          // TCP may deliver the bytes in pieces, so one recv is not enough. If the stream ends or
          // fails first, nothing is recorded.
          while (have < got.size()) {
            ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
          }
          {
            // Stored before the reply is sent, so a client that has its answer can rely on the
            // request being recorded. The lock is released before the send.
            sync::MutexLock lock(mu_);
            request_ = got;
          }
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}
  int Port() const { return server_.Port(); }
  // As with the A2S server, this stops the server, so it comes after the query.
  std::string Request() {
    server_.Stop();
    sync::MutexLock lock(mu_);
    return request_;
  }

 private:
  sync::Mutex mu_;
  std::string request_ GUARDED_BY(mu_);
  // Last for the same reason as in A2SServer: its handler uses the two members above.
  LoopbackTCPServer server_;
};

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// Zero still produces one byte. The unsigned type makes the shift run down to zero for any input.
std::string varint(std::uint32_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string statusReply(std::string_view json) {
  // Two lengths are nested: the inner counts the JSON alone, the outer also counts the packet id
  // and the inner length. For "{}" the packet is 00 02 7B 7D and the outer length is 4.
  std::string packet = varint(0) + varint(static_cast<std::uint32_t>(json.size())) + std::string(json);
  return varint(static_cast<std::uint32_t>(packet.size())) + packet;
}

TEST(HealthQuery, MinecraftStatusReadsTheServerListReply) {
  struct Case {
    std::string json;
    std::map<std::string, HealthValue> want;
  };
  // Values that are absent or unusable drop out instead of failing the query: an empty version
  // name, a description without text, a maximum of -1. An online count of 0 is a real value and
  // stays. A description may be an object or a plain string, and the text in "extra" is not joined
  // on.
  const std::vector<Case> cases = {
      {R"({"version":{"name":"1.21.1","protocol":767},"players":{"max":20,"online":3,"sample":[]},
          "description":{"text":"A Minecraft Server","extra":[{"text":"!"}]},"favicon":"x"})",
       {{"HEALTHY", true},
        {"PLAYER_COUNT", std::int64_t{3}},
        {"MAX_PLAYERS", std::int64_t{20}},
        {"SERVER_NAME", std::string("A Minecraft Server")},
        {"GAME_VERSION", std::string("1.21.1")}}},
      {R"({"description":{},"version":{"name":""}})", {{"HEALTHY", true}}},
      {R"({"description":"plain motd","players":{"max":-1,"online":0}})",
       {{"HEALTHY", true}, {"PLAYER_COUNT", std::int64_t{0}}, {"SERVER_NAME", std::string("plain motd")}}},
  };
  for (const Case& c : cases) {
    // The extra bytes lie beyond the announced length, so the client must stop by the length
    // prefix and not read to the end of the stream.
    MinecraftServer server(statusReply(c.json) + "trailing bytes are ignored");
    auto r = runtime().QueryHealth(Background(), action(profile("MINECRAFT_STATUS_V1", kAllFields), server.Port()));
    ASSERT_TRUE(r) << c.json << r.error().Message();
    EXPECT_EQ(r->Fields, c.want) << c.json;
    const std::uint16_t port = static_cast<std::uint16_t>(server.Port());
    std::string handshake("\x13\x00\xFF\xFF\xFF\xFF\x0F\x09" "127.0.0.1", 17);
    handshake.push_back(static_cast<char>(port >> 8));
    // The port goes high byte first, unlike the A2S app id: 25565 would be 63 DD.
    handshake.push_back(static_cast<char>(port & 0xFF));
    // The first byte closes the handshake with the next state; the other two are the separate
    // status request, of length 1 and id 0.
    handshake += std::string("\x01\x01\x00", 3);
    EXPECT_EQ(server.Request(), handshake);
  }
  // The 19 bytes plus their length byte; the status request is not part of it.
  EXPECT_EQ(minecraftStatusHandshake(25565).size(), 20u);
}

TEST(HealthQuery, MalformedMinecraftRepliesFail) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // The table follows the order of decoding: a varint that never ends, packet lengths of 0 and
  // 65537, a wrong packet id, then body lengths. In the body cases one announces 0 bytes and the
  // other 5 where the packet has room for 1. A field of the wrong type, such as "three" for a
  // count, is reported like broken JSON.
  const std::vector<Case> cases = {
      {std::string("\x80\x80\x80\x80\x80", 5), "minecraft varint exceeds the bounded length"},
      {varint(0), "minecraft status reply length 0 exceeds the bounded limit"},
      {varint(65537), "minecraft status reply length 65537 exceeds the bounded limit"},
      {varint(3) + varint(1) + varint(1) + "{", "minecraft status packet id is not a status reply"},
      {varint(2) + varint(0) + varint(0), "minecraft status body length is invalid"},
      {varint(3) + varint(0) + varint(5) + "{", "minecraft status body length is invalid"},
      {statusReply("{not json"), "minecraft status body is not valid JSON"},
      {statusReply(R"({"players":{"online":"three"}})"), "minecraft status body is not valid JSON"},
  };
  for (const Case& c : cases) {
    MinecraftServer server(c.reply);
    auto r = QueryMinecraftStatus(Background(), server.Port(), 2000);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(Is(r.error(), ErrHealthQueryFailed)) << c.message;
    // Searches for the text instead of comparing it whole, since this call wraps the message in
    // more context.
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
  }
}

TEST(HealthQuery, QueriesAreBoundedEvenWithLongTimeouts) {
  // A fixed instant makes the results exact, and nothing waits.
  const Time now = Time(std::chrono::seconds(1704067200));
  // A 10000 ms Minecraft timeout still gives up after 3 s; an earlier context
  // deadline comes first.
  EXPECT_EQ(boundedDeadline(now, 10000ms, minecraftStatusDeadline, std::nullopt), now + 3s);
  // The profile's own timeout wins when it is the shortest: 1500 ms against the 3 s cap.
  EXPECT_EQ(boundedDeadline(now, 1500ms, minecraftStatusDeadline, std::nullopt), now + 1500ms);
  EXPECT_EQ(boundedDeadline(now, 10000ms, minecraftStatusDeadline, now + 1s), now + 1s);
  // RCON has its own cap of 5 s, which also limits the 30000 ms profile in the next test.
  EXPECT_EQ(boundedDeadline(now, 30000ms, rconDeadline, std::nullopt), now + 5s);
}

TEST(HealthQuery, RCONReadinessAuthenticatesWithTheResolvedPassword) {
  sync::Mutex mu;
  std::string received;
  // Accepts "letmein" and refuses anything else.
  LoopbackTCPServer server([&](int fd) {
    std::string packet(4096, '\0');
    ssize_t n = ::recv(fd, packet.data(), packet.size(), 0);
    // 12 bytes precede the body and 2 zero bytes follow it, so 14 is the smallest packet. Without
    // this check the subtraction below could go negative and become a huge size.
    if (n < 14) return;
    std::string body = packet.substr(12, static_cast<std::size_t>(n) - 14);
    {
      sync::MutexLock lock(mu);
      received = body;
    }
    // A refusal is signalled by the id -1; success repeats the id of the request.
    std::int32_t id = body == "letmein" ? rconRequestIDAuth : -1;
    std::string reply(14, '\0');
    // The length counts what follows it: 4 for the id, 4 for the type and 2 zero bytes make 10,
    // which with the length word itself fills the 14-byte reply.
    reply[0] = 10;
    std::memcpy(reply.data() + 4, &id, 4);
    reply[8] = static_cast<char>(rconServerdataAuthResponse);
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  std::vector<std::string> fields;
  auto resolver = [&](std::string text) {
    // The text is copied into the returned lambda because the parameter is gone by the time the
    // runtime calls it; the list is shared by reference to collect the field names from all
    // queries.
    return [&fields, text](const Context&, std::string_view field) -> Result<crypto::SecretBytes> {
      fields.emplace_back(field);
      return crypto::SecretBytes(encoding::AsBytes(text));
    };
  };
  // 30000 ms is accepted for this kind, although 10001 ms is out of range for TCP_CONNECT.
  HealthProfile p = profile("SOURCE_RCON_READINESS_V1", {"HEALTHY"}, 30000);
  auto ok = runtime(true, resolver("letmein")).QueryHealth(Background(), action(p, server.Port()));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Fields, (std::map<std::string, HealthValue>{{"HEALTHY", true}}));

  auto refused = runtime(true, resolver("wrong")).QueryHealth(Background(), action(p, server.Port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "game host health query failed: game host rcon AUTHENTICATE failed");
  // Stopped first because the line below reads the received password without taking the lock.
  server.Stop();
  EXPECT_EQ(received, "wrong");
  // One lookup per query, and the password is not kept from one runtime to the next.
  EXPECT_EQ(fields, (std::vector<std::string>{"rcon_password", "rcon_password"}));

  // The server has been stopped by now, yet the error expected is the resolver's own and not that
  // of a failed connection.
  auto unresolved = runtime(true, [](const Context&, std::string_view) -> Result<crypto::SecretBytes> {
                      return Fail(Error::New("secret not sealed"));
                    }).QueryHealth(Background(), action(p, server.Port()));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(), "game host health query failed: secret not sealed");
}

TEST(HealthQuery, RCONReadinessSendsNoPasswordToAnotherAccountsListenerAndLogsItOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to make";
  constexpr unsigned kOther = 64013;
  // Two connections are allowed for, one per poll in the loop below.
  test::AccountListener other(kOther, {.Connections = 2});
  ASSERT_NE(other.port(), 0);
  auto capture = std::make_shared<test::LogCapture>();
  int resolved = 0;
  auto resolver = [&](const Context&, std::string_view) -> Result<crypto::SecretBytes> {
    ++resolved;
    return crypto::SecretBytes(encoding::AsBytes(std::string("letmein")));
  };
  // One runtime polls twice, as the readiness wait does: not ready both
  // times, the listener logged once with its uid, no byte of the password
  // sent.
  HealthQueryRuntime polled = runtime(true, resolver, thisProcess(), log::Logger(capture));
  HealthProfile p = profile("SOURCE_RCON_READINESS_V1", {"HEALTHY"}, 3000);
  for (int i = 0; i < 2; ++i) {
    auto got = polled.QueryHealth(Background(), action(p, other.port()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), platform::ErrLoopbackPeerUnproven)) << got.error().Message();
    EXPECT_EQ(got.error().Message(),
              "game host health query failed: game host rcon CONNECT failed: loopback peer is not proven to be the "
              "intended program");
    // The connection did reach the listener but carried no bytes, so ownership is checked between
    // connecting and sending the password.
    EXPECT_EQ(other.NextConnectionBytes(), 0);
  }
  std::vector<test::CapturedRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "another account listens on the game's loopback port: nothing is sent to it");
  // Looks for the pair anywhere among the attributes, so their order is free to change.
  EXPECT_NE(std::find(records[0].attrs.begin(), records[0].attrs.end(),
                      std::pair<std::string, std::string>{"uid", std::to_string(kOther)}),
            records[0].attrs.end());

  // Without the game's identity nothing is dialled at all.
  auto unowned = NewHealthQueryRuntime([](const Context&) -> Result<bool> { return true; }, resolver,
                                       &SystemClockInstance());
  ASSERT_TRUE(unowned);
  auto refused = unowned->QueryHealth(Background(), action(p, other.port()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), platform::ErrLoopbackOwnerMissing)) << refused.error().Message();
  auto no_lookup = runtime(true, resolver, nullptr).QueryHealth(Background(), action(p, other.port()));
  ASSERT_FALSE(no_lookup);
  EXPECT_TRUE(Is(no_lookup.error(), platform::ErrLoopbackOwnerMissing)) << no_lookup.error().Message();
  // Still the two from the polls: neither of the last two queries opened a connection.
  EXPECT_EQ(other.Received().Connections, 2);
}

}  // namespace
}  // namespace qb::gamehost
