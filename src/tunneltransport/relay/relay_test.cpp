/*
 * Checks the relay code in layers: frames, upgrade heads and the greeting as bytes in memory, then
 * clients on loopback sockets against a test relay and test name servers, and last the choice of a
 * home region. Endpoint ties one Client to a fresh key and stores the datagrams its callback
 * delivers, under a mutex, for the test to wait on. The fixture starts a relay and pinned()
 * describes it as a node, from which tests derive their variants. Connecting goes on in the
 * background, so tests wait for a state with a time bound.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/x25519.h"
#include "base/sync/mutex.h"
#include "support/name_server.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"
#include "tunneltransport/relay/client.h"
#include "tunneltransport/relay/frame.h"
#include "tunneltransport/relay/home.h"
#include "tunneltransport/relay/upgrade.h"

namespace qb::tunneltransport::relay {
namespace {

using namespace std::chrono_literals;

// Builds a frame's five leading bytes alone: the type, then the payload length with its highest
// byte first, so 33 becomes 0, 0, 0, 33. No payload is added, which lets a case announce a length
// that does not follow.
Bytes header(std::uint8_t type, std::uint32_t n) {
  return {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// DecodeFrame has three outcomes, and the two flags select one: an error for input that cannot
// become a frame, a value holding nothing while bytes are still missing, and a frame together with
// the number of bytes it took.
TEST(RelayFrame, DecodesWholeFramesAndRefusesImpossibleOnes) {
  struct Case {
    std::string name;
    Bytes input;
    bool malformed;
    bool complete;
  };
  Bytes ping = header(kFramePing, 8);
  ping.resize(ping.size() + 8, 0xab);
  // 33 bytes are a 32-byte key and one datagram byte. The case with 32 below is refused, so this
  // is the shortest send that decodes.
  Bytes send = header(kFrameSend, 33);
  send.resize(send.size() + 33, 1);
  Bytes partial = send;
  partial.pop_back();
  // From type 0 on, the inputs are heads without payload, yet an error is expected and not a wait
  // for more. So the decoder has to judge type and length from the first five bytes: a length of
  // 0xffffffff must fail at once.
  const std::vector<Case> cases = {
      {"empty", {}, false, false},
      {"type alone", {kFramePing}, false, false},
      {"ping", ping, false, true},
      {"send", send, false, true},
      {"send missing its last byte", partial, false, false},
      {"type 0", header(0, 0), true, false},
      {"type 8", header(8, 0), true, false},
      {"accept with a payload", header(kFrameAccept, 1), true, false},
      {"ping of 7 bytes", header(kFramePing, 7), true, false},
      {"send with only a key", header(kFrameSend, 32), true, false},
      {"send beyond the largest datagram", header(kFrameSend, 32 + 65536), true, false},
      {"length of 4 GiB", header(kFrameReceive, 0xffffffff), true, false},
      {"challenge of the wrong size", header(kFrameChallenge, 64), true, false},
      {"hello with a 65-byte name", header(kFrameHello, 65 + 65), true, false},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.input);
    if (c.malformed) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->has_value(), c.complete) << c.name;
    if (c.complete) EXPECT_EQ((*f)->consumed, c.input.size()) << c.name;
  }
  // Two frames back to back come out one at a time.
  Bytes two = ping;
  // The ping takes 5 + 8 = 13 bytes and the send 5 + 33 = 38, so the second decode has to start at
  // offset 13, the send's type byte.
  two.insert(two.end(), send.begin(), send.end());
  auto first = DecodeFrame(two);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->frame.Type, kFramePing);
  auto second = DecodeFrame(ByteView(two).subspan((*first)->consumed));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->frame.Type, kFrameSend);
  auto p = SplitPacketPayload((*second)->frame.Payload);
  EXPECT_EQ(p.key[0], 1);
  EXPECT_EQ(p.datagram.size(), 1u);
}

TEST(RelayUpgrade, TheHeadsEachSideAccepts) {
  // The request the client writes is one the server accepts.
  EXPECT_FALSE(CheckUpgradeRequest(UpgradeRequest("127.0.0.1:443")));
  EXPECT_FALSE(CheckUpgradeResponse(UpgradeResponse()));
  EXPECT_EQ(UpgradeRequest("[::1]:443"),
            "GET /relay HTTP/1.1\r\nHost: [::1]:443\r\nUpgrade: quillbrook-relay\r\nConnection: Upgrade\r\n\r\n");
  // The status must be exactly 101, so 1010 fails although it begins with the same digits. A
  // readable HTTP head with the wrong answer counts as rejected; text that is no HTTP head, or a
  // header line without a colon, counts as malformed.
  const std::vector<std::pair<std::string, Error>> responses = {
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: QUILLBROOK-RELAY\r\n\r\n", Error{}},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade:   quillbrook-relay  \r\nConnection: Upgrade\r\n\r\n", Error{}},
      {"HTTP/1.1 200 OK\r\nUpgrade: quillbrook-relay\r\n\r\n", ErrUpgradeRejected},
      {"HTTP/1.1 1010 Odd\r\nUpgrade: quillbrook-relay\r\n\r\n", ErrUpgradeRejected},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", ErrUpgradeRejected},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", ErrUpgradeRejected},
      {"SSH-2.0-OpenSSH\r\n\r\n", ErrUpgradeMalformed},
      {"HTTP/1.1 101 Switching Protocols\r\nno colon here\r\n\r\n", ErrUpgradeMalformed},
  };
  for (const auto& [head, want] : responses) EXPECT_EQ(CheckUpgradeResponse(head), want) << head;
  const std::vector<std::pair<std::string, Error>> requests = {
      {"GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: Quillbrook-Relay\r\nConnection: keep-alive, Upgrade\r\n\r\n", Error{}},
      {"GET /other HTTP/1.1\r\nUpgrade: quillbrook-relay\r\nConnection: Upgrade\r\n\r\n", ErrUpgradeRejected},
      {"POST /relay HTTP/1.1\r\nUpgrade: quillbrook-relay\r\nConnection: Upgrade\r\n\r\n", ErrUpgradeRejected},
      {"GET /relay HTTP/1.1\r\nUpgrade: quillbrook-relay\r\n\r\n", ErrUpgradeRejected},
      {"GET /relay HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", ErrUpgradeRejected},
  };
  for (const auto& [head, want] : requests) EXPECT_EQ(CheckUpgradeRequest(head), want) << head;
}

TEST(RelayGreeting, TheProofHoldsOnlyForTheKeyAndTheChallenge) {
  auto key = crypto::X25519PrivateKey::Generate().value();
  auto other = crypto::X25519PrivateKey::Generate().value();
  auto challenge = NewServerChallenge().value();
  auto cf = DecodeFrame(challenge.frame).value().value();
  auto hello = AnswerChallenge(cf.frame.Payload, key.Bytes(), "quillbrook/test").value();
  auto hf = DecodeFrame(hello).value().value();
  auto ok = VerifyHello(challenge, hf.frame.Payload);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->nodeKey, key.PublicKey());
  EXPECT_EQ(ok->applicationName, "quillbrook/test");

  // Claiming another key with this key's proof.
  Bytes forged(hf.frame.Payload.begin(), hf.frame.Payload.end());
  // The public key fills bytes 1 to 32 of the payload, after one leading byte. Overwriting just
  // those leaves the proof made with the first key in place.
  std::copy(other.PublicKey().begin(), other.PublicKey().end(), forged.begin() + 1);
  EXPECT_TRUE(Is(VerifyHello(challenge, forged).error(), ErrProofRejected));
  // A proof made for another connection's challenge.
  auto second = NewServerChallenge().value();
  EXPECT_TRUE(Is(VerifyHello(second, hf.frame.Payload).error(), ErrProofRejected));
  // A low-order key (all zeros) proves nothing.
  Bytes zero(hf.frame.Payload.begin(), hf.frame.Payload.end());
  std::fill(zero.begin() + 1, zero.begin() + 33, 0);
  EXPECT_TRUE(Is(VerifyHello(challenge, zero).error(), ErrProofRejected));
  EXPECT_FALSE(AnswerChallenge(cf.frame.Payload, key.Bytes(), std::string(65, 'x')));
}

// A client of the test relay that keeps what arrives.
struct Endpoint {
  crypto::X25519PrivateKey key = crypto::X25519PrivateKey::Generate().value();
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::pair<Key, Bytes>> got GUARDED_BY(mu);
  // Declared last and so destroyed first: the callback holds this and uses mu, cv and got, which
  // have to outlive the client.
  std::unique_ptr<Client> client;

  void connect(engine::RelayNode node, std::string anchors = "", resolve::Config resolver = {}) {
    client = std::make_unique<Client>(ClientOptions{
        .node = std::move(node),
        .nodePrivateKey = std::make_shared<const engine::PrivateKey>(engine::PrivateKey::From(key.Bytes())),
        .applicationName = "quillbrook/test",
        .trustAnchorsFile = std::move(anchors),
        .onPacket =
            [this](const Key& from, std::span<std::uint8_t> d) {
              sync::MutexLock lock(mu);
              got.emplace_back(from, Bytes(d.begin(), d.end()));
              cv.NotifyAll();
            },
        .resolver = std::move(resolver),
    });
  }
  bool waitConnected() {
    // Up to 2400 steps of 25 ms, one minute in all. The state is read again for the result, so
    // running out of time yields false.
    for (int i = 0; i < 2400 && !client->Connected(); ++i) std::this_thread::sleep_for(25ms);
    return client->Connected();
  }
};

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::RelayServer::Start(ca, "127.0.0.1");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server
    // without checking it.
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }
  // A node that needs no lookup, as IPv4 is fixed and IPv6 is none. The certificate is recognized
  // by the hash of the running server's leaf, so the node must be made after SetUp.
  engine::RelayNode pinned() const {
    return {.Name = "qb-00000001-a", .RegionID = 1, .HostName = "127.0.0.1", .IPv4 = "127.0.0.1", .IPv6 = "none",
            .RelayPort = server->Port(), .CertName = "sha256-raw:" + server->LeafSHA256()};
  }
  test::TestCA ca;
  std::unique_ptr<test::RelayServer> server;
};

TEST_F(RelayClientTest, CarriesDatagramsBetweenRegisteredClientsAndMeasuresTheRoundTrip) {
  Endpoint a, b;
  a.connect(pinned());
  // The pin compares hex without regard to case.
  auto upper = pinned();
  // Upper-cases the prefix as well; the next line puts its 11 characters back, so just the hex
  // digits differ from a's pin. The inner cast matters because toupper is undefined for negative
  // char values.
  for (auto& c : upper.CertName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.CertName.replace(0, 11, "sha256-raw:");
  b.connect(upper);
  ASSERT_TRUE(a.waitConnected()) << a.client->LastError();
  ASSERT_TRUE(b.waitConnected()) << b.client->LastError();
  EXPECT_TRUE(server->HasClient(a.key.PublicKey()));

  Bytes big(1400);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(a.client->Send(b.key.PublicKey(), big));
  ASSERT_TRUE(b.client->Send(a.key.PublicKey(), Bytes{1, 2, 3}));
  {
    sync::UniqueLock lock(b.mu);
    // The condition is tested under the lock before sleeping, so a datagram that came before this
    // wait is seen too. REQUIRES tells the thread safety analysis that the mutex is held.
    ASSERT_TRUE(b.cv.WaitFor(lock, 60s, [&]() REQUIRES(b.mu) { return !b.got.empty(); }));
    EXPECT_EQ(b.got[0].first, a.key.PublicKey());
    EXPECT_EQ(b.got[0].second, big);
  }
  {
    sync::UniqueLock lock(a.mu);
    ASSERT_TRUE(a.cv.WaitFor(lock, 60s, [&]() REQUIRES(a.mu) { return !a.got.empty(); }));
    EXPECT_EQ(a.got[0].second, (Bytes{1, 2, 3}));
  }
  EXPECT_EQ(server->Forwarded(), 2u);
  for (int i = 0; i < 6000 && !a.client->Latency(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a.client->Latency().has_value());

  // The server going away ends the registration; the client says why.
  server->Stop();
  for (int i = 0; i < 2400 && a.client->Connected(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(a.client->Connected());
  EXPECT_FALSE(a.client->Send(b.key.PublicKey(), big));
}

// CertName picks how the server is checked: with the sha256-raw prefix its leaf is compared with
// the pin, while the byAddress variants check the chain against the trust file and the
// certificate's names against HostName. For a refusal, why must occur in LastError.
TEST_F(RelayClientTest, RefusesAServerItCannotVerify) {
  struct Case {
    std::string name;
    engine::RelayNode node;
    std::string anchors;
    bool connects;
    std::string why;
  };
  auto wrongPin = pinned();
  wrongPin.CertName = "sha256-raw:" + std::string(64, '0');
  auto shortPin = pinned();
  shortPin.CertName.pop_back();
  auto unknownMode = pinned();
  unknownMode.CertName = "relay.example";
  // A fixed address checked against the authorities: the test CA here.
  auto byAddress = pinned();
  byAddress.CertName = "";
  byAddress.HostName = "127.0.0.1.";
  auto otherAddress = byAddress;
  // The fixed IPv4 field still leads to the running server, so the connection is made and the
  // certificate's name is what fails.
  otherAddress.HostName = "127.0.0.2.";
  auto byName = byAddress;
  byName.HostName = "relay.test";
  // A pinned node known by its host name alone: the name is resolved first
  // (from the hosts file; this test sends nothing beyond loopback).
  auto resolved = pinned();
  resolved.HostName = "localhost";
  // Dropping the fixed address forces the lookup, while IPv6 stays at none from pinned(), so an
  // IPv4 address has to come back.
  resolved.IPv4 = "";
  const std::vector<Case> cases = {
      {"another leaf's pin", wrongPin, "", false, "does not match its pinned"},
      {"a pin of 63 digits", shortPin, "", false, "not a SHA-256 fingerprint"},
      {"an unknown certificate name", unknownMode, "", false, "is not supported"},
      {"the address, trusted", byAddress, ca.cert_path().string(), true, ""},
      {"the address, without the test CA", byAddress, "/dev/null", false, ""},
      {"an address the certificate does not name", otherAddress, ca.cert_path().string(), false, "handshake"},
      {"a DNS name the certificate names", byName, ca.cert_path().string(), true, ""},
      {"a host name that resolves", resolved, "", true, ""},
  };
  for (const auto& c : cases) {
    Endpoint e;
    e.connect(c.node, c.anchors);
    if (c.connects) {
      EXPECT_TRUE(e.waitConnected()) << c.name << ": " << e.client->LastError();
      continue;
    }
    // Waiting for an error comes first: Connected is also false before the attempt has got
    // anywhere, and checking it at once would prove nothing.
    for (int i = 0; i < 6000 && e.client->LastError().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(e.client->Connected()) << c.name;
    EXPECT_NE(e.client->LastError().find(c.why), std::string::npos) << c.name << ": " << e.client->LastError();
    // The refusal must come before the client registers. The key is new in each round, so an
    // earlier case cannot have registered it.
    EXPECT_FALSE(server->HasClient(e.key.PublicKey())) << c.name;
  }
}

// Which addresses of a node the client tries, and in which order: each
// family from its own field, both interleaved IPv6 first. The names come
// from dnsmasq on loopback; nothing is sent beyond it.
TEST(RelayAddresses, TakeEachFamilyFromItsFieldAndInterleaveThem) {
  auto dns = test::NameServer::Start("127.0.0.1", {{"relay.test", "192.0.2.10"}, {"relay.test", "2001:db8::10"},
                                                   {"relay.test", "2001:db8::11"}, {"six.test", "2001:db8::12"}});
  ASSERT_TRUE(dns) << dns.error();
  const resolve::Config resolver{.servers = {(*dns)->Address()}};
  struct Case {
    std::string name;
    std::string host, ipv4, ipv6;
    std::string want;  // the addresses joined by blanks, or the error's words
  };
  // A fixed address replaces the lookup for its family, none shuts the family out, and an empty
  // field falls back to HostName. With two IPv6 addresses and one IPv4 address the result goes
  // IPv6, IPv4, IPv6.
  const std::vector<Case> cases = {
      {"fixed IPv4, IPv6 never", "192.0.2.1", "192.0.2.1", "none", "192.0.2.1:443"},
      {"both fixed", "relay.test", "192.0.2.1", "2001:db8::1", "[2001:db8::1]:443 192.0.2.1:443"},
      {"an IPv6 literal host", "2001:db8::2", "", "", "[2001:db8::2]:443"},
      {"an IPv4 literal host, IPv6 never", "192.0.2.3.", "", "none", "192.0.2.3:443"},
      {"a name, both families", "relay.test", "", "", "[2001:db8::1*]:443 192.0.2.10:443 [2001:db8::1*]:443"},
      {"a name, IPv6 never", "relay.test", "", "none", "192.0.2.10:443"},
      {"a name, IPv4 never", "relay.test", "none", "", "[2001:db8::1*]:443 [2001:db8::1*]:443"},
      {"a name of IPv6 alone, fixed IPv4 kept", "six.test", "192.0.2.4", "", "[2001:db8::12]:443 192.0.2.4:443"},
      {"an IPv6 literal, IPv6 never", "2001:db8::2", "", "none", "no address to connect to"},
      {"both never", "relay.test", "none", "none", "no address to connect to"},
      {"an IPv6 address as IPv4", "relay.test", "2001:db8::1", "", "is not an IPv4 address"},
      {"an IPv4 address as IPv6", "relay.test", "", "192.0.2.1", "is not an IPv6 address"},
      {"a name that does not resolve", "missing.test", "", "", "missing.test"},
  };
  std::atomic<bool> stop{false};
  for (const auto& c : cases) {
    engine::RelayNode node{.RegionID = 1, .HostName = c.host, .IPv4 = c.ipv4, .IPv6 = c.ipv6, .RelayPort = 443};
    auto got = RelayAddresses(node, resolver, std::chrono::steady_clock::now() + 10s, stop);
    if (!got) {
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
      continue;
    }
    std::string text;
    for (const auto& a : *got) {
      // The prefixes compared below include the closing bracket, so ::12 and ::1 keep their own
      // text and are not folded.
      std::string t = a.String();
      // The resolver's own order between two IPv6 addresses is its business.
      if (t.starts_with("[2001:db8::10]") || t.starts_with("[2001:db8::11]")) t = "[2001:db8::1*]:443";
      text += (text.empty() ? "" : " ") + t;
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// A relay listening on IPv6 alone: the client reaches it by an IPv6 literal,
// and by a name whose IPv4 address refuses and whose IPv6 address answers.
TEST(RelayOverIPv6, TheClientConnectsOverIPv6) {
  test::TestCA ca;
  auto server = test::RelayServer::Start(ca, "::1");
  ASSERT_TRUE(server) << server.error().Message();
  auto dns = test::NameServer::Start("127.0.0.1", {{"relay.test", "127.0.0.1"}, {"relay.test", "::1"}});
  ASSERT_TRUE(dns) << dns.error();
  engine::RelayNode literal{.Name = "qb-00000001-a", .RegionID = 1, .HostName = "::1", .RelayPort = (*server)->Port(),
                            .CertName = "sha256-raw:" + (*server)->LeafSHA256()};
  engine::RelayNode byName = literal;
  byName.HostName = "relay.test";
  for (const auto& node : {literal, byName}) {
    Endpoint e;
    e.connect(node, "", {.servers = {(*dns)->Address()}});
    EXPECT_TRUE(e.waitConnected()) << node.HostName << ": " << e.client->LastError();
    EXPECT_TRUE((*server)->HasClient(e.key.PublicKey())) << node.HostName;
  }
}

// A name server that never answers holds the client in its lookup; Close
// ends the lookup and returns.
TEST(RelayClientLookup, CloseReturnsWhileTheNameServerIsSilent) {
  auto silent = test::SilentNameServer::Start("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error();
  Endpoint e;
  e.connect({.RegionID = 1, .HostName = "relay.test", .RelayPort = 443, .CertName = "sha256-raw:" + std::string(64, 'a')},
            "", {.servers = {(*silent)->Address()}});
  // Close must meet a lookup in progress; waiting for the query proves that the client has got
  // that far.
  ASSERT_TRUE((*silent)->WaitForQuery(30s)) << "the client asked no name server";
  e.client->Close();  // returns at all: the lookup was blocked
  EXPECT_FALSE(e.client->Connected());
}

}  // namespace
}  // namespace qb::tunneltransport::relay

namespace qb::tunneltransport::relay {
namespace {

engine::RelayMap homeMap() {
  engine::RelayMap m;
  auto add = [&](int id, double score, bool stunOnly, bool noHome = false) {
    m.Regions[id] = {.RegionID = id, .RegionCode = "r", .NoMeasureNoHome = noHome,
                     .Nodes = {{.RegionID = id, .HostName = "h", .RelayPort = 443, .STUNOnly = stunOnly}}};
    m.HomeScores[id] = score;
  };
  add(20, 10000, false);   // priority 2
  add(300, 1, false);      // priority 0
  add(4000, 100, false);   // priority 1
  // Region 7, like 9, has the best score and an ID below 300, so it would win the tie by lowest ID
  // if it were allowed. A result of 300 proves that it was left out.
  add(7, 1, true);         // STUN only
  add(9, 1, false, true);  // never home
  return m;
}

// The smallest product of round trip and score wins. Region 4000 at 1 ms gives 1 * 100 = 100
// against 90 * 1 = 90 for region 300, which wins; at 0.5 ms it gives 50 and wins itself.
// Unmeasured regions do not compete with a measured one, so 20 wins alone despite its score of
// 10000.
TEST(RelayHome, WeighsMeasuredRoundTripsByTheHomeScores) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::map<int, Duration> latency;
    int want;
  };
  // In the last case the two measured regions are ineligible, so the choice falls back to the
  // smallest score, as if nothing had been measured.
  const std::vector<Case> cases = {
      {"nothing measured: the smallest score", {}, 300},
      {"only one measured: that one", {{20, milliseconds(50)}}, 20},
      {"score 1 at 90 ms beats score 100 at 1 ms", {{300, milliseconds(90)}, {4000, milliseconds(1)}}, 300},
      {"score 100 at 0.5 ms beats score 1 at 90 ms", {{300, milliseconds(90)}, {4000, std::chrono::microseconds(500)}},
       4000},
      {"STUN-only and never-home regions never win", {{7, milliseconds(1)}, {9, milliseconds(1)}}, 300},
  };
  const auto m = homeMap();
  for (const auto& c : cases) EXPECT_EQ(ChooseHomeRegion(m, c.latency), c.want) << c.name;
  EXPECT_EQ(ChooseHomeRegion(engine::RelayMap{}, {}), 0);
  EXPECT_FALSE(CanBeHome(m, 7));
  EXPECT_TRUE(CanBeHome(m, 20));
}

}  // namespace
}  // namespace qb::tunneltransport::relay
