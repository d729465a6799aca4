// The public endpoint observation producer against a real HTTPS server: the
// instances taken in turn, the challenge checks, the signature.
#include "gamehost/protocol/control/public_observation.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::MakeActual;
using fixtures::MakeDesired;

// The prefix holds 35 characters, so one more letter completes the 36 of a UUID's text form. The
// tests pass 'a' to 'd', which are hex digits, and the identifiers then sort in the order of those
// letters.
std::string observationID(char c) { return "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5" + std::string(1, c); }

// Joins the journal of the base fixture to a local TLS server, a client that trusts the server's
// authority, and a host key. The instances saved by saveInstances and the JSON built by
// challengeJSON share one public port, 40000, so a challenge fits its instance unless a test
// alters one of them.
class PublicObservationTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // Static and never deleted: the tests of one process share the authority, while each gets a
    // server with its own certificate issued from it.
    static test::TestCA* ca = new test::TestCA("Public Observation CA");
    server_ = std::make_unique<test::HttpsServer>(ca->IssueServer());
    http::Options o;
    o.root_ca_pem = ca->cert_pem();
    client_ = *http::Client::New(o);
    // A fixed seed of 32 bytes replaces the random key the member starts with, so each run signs
    // with the same key.
    key_ = *crypto::Ed25519PrivateKey::FromSeed(crypto::ByteView(encoding::Bytes(32, 9)));
    // The endpoint has to carry the port the server is listening on, so it is built only after the
    // server exists. The source takes this control URL but sends its HTTPS requests to the same
    // host and port.
    endpoint_ = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/game-host-control/v1/connect";
  }

  // Writes the same instances, in the order given, to a desired and an actual snapshot. Only the
  // actual state differs between them. Each has a single lease with listen port 27015 behind
  // public port 40000.
  void saveInstances(const std::vector<std::pair<char, ActualProcessState>>& instances) {
    auto d = MakeDesired("host-a", 5);
    auto a = MakeActual("host-a", 3);
    for (auto [c, state] : instances) {
      d.Instances.push_back({.InstanceID = observationID(c), .Revision = 5, .State = DesiredRunning,
                             .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1,
                             .AccessMode = "PUBLIC_DIRECT",
                             .PortLeases = {{"GAME", "UDP", 27015, 40000}}});
      a.Instances.push_back({.InstanceID = observationID(c), .Revision = 3, .State = state});
    }
    // These calls give back an error, so false means saved. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    ASSERT_FALSE(SaveDesired(journal(), Background(), d));
    ASSERT_FALSE(SaveActual(journal(), Background(), a));
  }

  // Builds a body with exactly the eight keys the decoder takes. The text in extra lands just
  // before the closing brace, so it must start with its own comma.
  std::string challengeJSON(const std::string& instance, Duration life = 300s, std::string extra = "") {
    // Taken from the same system clock that source() hands to the producer. Ten seconds back with
    // a life of 300 s leaves the challenge 290 s to run, ample for the test.
    const Time observed = SystemClockInstance().Now() - 10s;
    return "{\"instance_id\":\"" + instance + "\",\"endpoint_revision\":4,\"ipv4\":\"8.8.8.8\"," +
           "\"ports\":[{\"purpose_key\":\"GAME\",\"protocol\":\"UDP\",\"port\":40000}]," + "\"observed_at\":\"" +
           FormatRFC3339Nano(observed) + "\",\"expires_at\":\"" + FormatRFC3339Nano(observed + life) +
           "\",\"observer_id\":\"obs-1\",\"nonce\":\"" + encoding::StdEncoding.Encode(encoding::Bytes(32, 7)) + "\"" +
           extra + "}";
  }

  // Installs one handler for each of the four identifiers, and the body function is told which
  // instance its path names. The handler runs later, during a request, so it captures by value. A
  // further call takes the place of the earlier answers, on which the test of loose bodies relies.
  void answer(int status, std::function<std::string(const std::string&)> body) {
    for (char c : {'a', 'b', 'c', 'd'}) {
      const std::string path = "/game-host/v1/instances/" + observationID(c) + "/public-endpoint-challenges";
      server_->Handle(path, [status, body, c](const test::HttpRequest&, test::HttpResponse& r) {
        r.status = status;
        r.body = body(observationID(c));
      });
    }
  }

  // The turn among the instances carries on from call to call of one source, so a test that looks
  // at the order must keep the one it got here.
  PublicObservationSource source() {
    auto s = NewPublicObservationSource(endpoint_, client_, &journal(), "host-a", key_.SeedAndPublic().view(),
                                        &SystemClockInstance());
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  std::unique_ptr<test::HttpsServer> server_;
  // This client and the key below are only initial values; SetUp puts in the client that trusts
  // the test authority and the key from the fixed seed.
  http::Client client_ = *http::Client::New({});
  crypto::Ed25519PrivateKey key_ = *crypto::Ed25519PrivateKey::Generate();
  std::string endpoint_;
};

TEST_F(PublicObservationTest, UnfitEndpointsAndKeysAreRefused) {
  // Each entry departs from the accepted form in one respect: scheme, query, fragment, user, path,
  // and a backslash within the host.
  for (std::string bad : {"ws://h/game-host-control/v1/connect", "wss://h/game-host-control/v1/connect?x=1",
                          "wss://h/game-host-control/v1/connect#f", "wss://u@h/game-host-control/v1/connect",
                          "wss://h/other", "wss://h\\x/game-host-control/v1/connect"}) {
    auto s = NewPublicObservationSource(bad, client_, &journal(), "host-a", key_.SeedAndPublic().view(),
                                        &SystemClockInstance());
    EXPECT_TRUE(!s && Is(s.error(), ErrInvalidControlFrame)) << bad;
  }
  // Seed() alone is 32 bytes, half of the seed and public key the source asks for.
  auto short_key =
      NewPublicObservationSource(endpoint_, client_, &journal(), "host-a", key_.Seed(), &SystemClockInstance());
  EXPECT_TRUE(!short_key && Is(short_key.error(), ErrInvalidControlFrame));
  auto unclocked = NewPublicObservationSource(endpoint_, client_, &journal(), "host-a", key_.SeedAndPublic().view(),
                                              nullptr);
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "public observation clock is required");
}

TEST_F(PublicObservationTest, TakesQualifyingInstancesInTurnAndSignsTheirChallenges) {
  // Saved as c, a, b but asked as a, b, c, so the turn goes by identifier and not by snapshot
  // order. Instance d is still starting and is passed over, and the fourth call wraps round to a.
  saveInstances({{'c', ActualRunning}, {'a', ActualRunning}, {'b', ActualRunning}, {'d', ActualStarting}});
  answer(200, [this](const std::string& instance) { return challengeJSON(instance); });
  PublicObservationSource s = source();
  std::vector<std::string> asked;
  for (int i = 0; i < 4; ++i) {
    auto payload = s(Background());
    ASSERT_TRUE(payload) << payload.error().Message();
    EXPECT_FALSE(payload->empty());
    // The newest request after each call shows which instance that call chose.
    asked.push_back(server_->Requests().back().path);
  }
  auto path = [](char c) { return "/game-host/v1/instances/" + observationID(c) + "/public-endpoint-challenges"; };
  EXPECT_EQ(asked, (std::vector<std::string>{path('a'), path('b'), path('c'), path('a')}));
  EXPECT_EQ(server_->Requests().back().method, "POST");
}

TEST_F(PublicObservationTest, TheSignatureCoversTheCanonicalObservation) {
  DesiredInstance instance{.InstanceID = observationID('a'), .PortLeases = {{"GAME", "UDP", 27015, 40000}}};
  publicendpoint::Challenge c;
  c.Observation.InstanceID = observationID('a');
  c.Observation.EndpointRevision = 4;
  c.Observation.IPv4 = *netip::ParseAddr("8.8.8.8");
  // The last value is the listen port, still 0 as in a challenge from the service; signing has to
  // fill it from the lease.
  c.Observation.Ports = {{"GAME", "UDP", 40000, 0}};
  const Time now = fixtures::T0();
  c.Observation.ObservedAt = now;
  c.ExpiresAt = now + 300s;
  c.Observation.ObserverID = "obs-1";
  c.Observation.Nonce = encoding::Bytes(32, 7);
  auto payload = signPublicChallenge(c, instance, key_.SeedAndPublic().view(), now + 1s);
  ASSERT_TRUE(payload) << payload.error().Message();
  publicendpoint::Observation expected = c.Observation;
  // The lease maps public port 40000 to 27015. The port is set before the canonical form is taken,
  // because the signature must cover the filled observation.
  expected.Ports[0].ListenPort = 27015;
  auto canonical = publicendpoint::Canonical(expected);
  ASSERT_TRUE(canonical);
  // Ed25519 signatures are deterministic, so signing the same bytes here gives the same signature
  // and the whole payload can be compared byte for byte.
  auto signature = key_.Sign(*canonical);
  expected.HostSignature.assign(signature->begin(), signature->end());
  EXPECT_TRUE(crypto::Ed25519Verify(key_.PublicKey(), *canonical, expected.HostSignature));
  EXPECT_EQ(*payload, *publicendpoint::Marshal(expected));

  // Every case is signed at now + 1 s. An observation at now + 32 s is therefore 31 s ahead and
  // refused, while now + 31 s is exactly 30 s ahead and accepted; both move the expiry too, to
  // keep the lifetime at 300 s.
  struct Case {
    std::string name;
    std::function<void(publicendpoint::Challenge&, DesiredInstance&)> change;
    bool ok;
  } cases[] = {
      {"lifetime 299 s", [](auto& ch, auto&) { ch.ExpiresAt -= 1s; }, false},
      {"lifetime 301 s", [](auto& ch, auto&) { ch.ExpiresAt += 1s; }, false},
      {"observed 31 s ahead", [&](auto& ch, auto&) { ch.Observation.ObservedAt = now + 32s; ch.ExpiresAt = now + 332s; }, false},
      {"observed 30 s ahead", [&](auto& ch, auto&) { ch.Observation.ObservedAt = now + 31s; ch.ExpiresAt = now + 331s; }, true},
      {"private address", [](auto& ch, auto&) { ch.Observation.IPv4 = *netip::ParseAddr("192.168.1.4"); }, false},
      {"another instance", [](auto& ch, auto&) { ch.Observation.InstanceID = observationID('b'); }, false},
      {"short nonce", [](auto& ch, auto&) { ch.Observation.Nonce.resize(16); }, false},
      {"another protocol", [](auto& ch, auto&) { ch.Observation.Ports[0].Protocol = "TCP"; }, false},
      {"repeated port", [](auto& ch, auto& in) {
         // The lease is repeated along with the port, so their numbers still agree and the
         // repetition itself is what must be refused.
         ch.Observation.Ports.push_back(ch.Observation.Ports[0]);
         in.PortLeases.push_back(in.PortLeases[0]);
       }, false},
  };
  for (const Case& tc : cases) {
    // Fresh copies keep one case's change from reaching the next.
    publicendpoint::Challenge ch = c;
    DesiredInstance in = instance;
    tc.change(ch, in);
    auto got = signPublicChallenge(ch, in, key_.SeedAndPublic().view(), now + 1s);
    EXPECT_EQ(got.has_value(), tc.ok) << tc.name;
    if (!got) EXPECT_TRUE(Is(got.error(), ErrInvalidControlFrame)) << tc.name;
  }
}

TEST_F(PublicObservationTest, RedirectsRefusalsAndLooseBodiesAreNotSigned) {
  saveInstances({{'a', ActualRunning}});
  PublicObservationSource s = source();
  server_->Handle("/game-host/v1/instances/" + observationID('a') + "/public-endpoint-challenges",
                  [](const test::HttpRequest&, test::HttpResponse& r) {
                    // The redirect must come back as a rejected challenge. Its target is on
                    // another port than the test server's.
                    r.status = 302;
                    r.SetHeader("Location", "https://127.0.0.1:1/elsewhere");
                  });
  auto redirected = s(Background());
  EXPECT_TRUE(!redirected && Is(redirected.error(), ErrPublicChallengeRejected));
  // A ninth key makes an otherwise fitting challenge invalid.
  answer(200, [this](const std::string& instance) { return challengeJSON(instance, 300s, ",\"extra\":1"); });
  auto extra = s(Background());
  EXPECT_TRUE(!extra && Is(extra.error(), ErrInvalidControlFrame));
  // The first object is complete and valid here; the second value after it is what spoils the
  // body.
  answer(200, [this](const std::string& instance) { return challengeJSON(instance) + " {}"; });
  auto trailing = s(Background());
  EXPECT_TRUE(!trailing && Is(trailing.error(), ErrInvalidControlFrame));
  // With the server gone there is no answer to judge, so the error is the unavailable one and not
  // the rejected one.
  server_->Stop();
  auto down = s(Background());
  EXPECT_TRUE(!down && Is(down.error(), ErrPublicChallengeUnavailable));
}

TEST_F(PublicObservationTest, NothingQualifiesNothingIsSent) {
  PublicObservationSource s = source();
  ASSERT_FALSE(SaveDesired(journal(), Background(), MakeDesired("host-a", 4)));
  auto none = s(Background());  // no actual snapshot yet
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Now an actual snapshot exists, but its only instance is starting, so the result is again empty
  // and not an error.
  saveInstances({{'a', ActualStarting}});
  auto starting = s(Background());
  ASSERT_TRUE(starting);
  EXPECT_TRUE(starting->empty());
  // Counts both calls: an empty result must be reached without asking the service.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace qb::gamehost
