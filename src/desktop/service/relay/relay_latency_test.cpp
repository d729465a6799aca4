/*
 * Checks the telemetry pass, the two probes and the background task, each against a different
 * stand. The pass runs with a fake probe and a local device API server whose answers the tests
 * change between calls. The probes make real TLS connections to local servers, with local name
 * servers where a host name is involved. The background task gets a fake reporter and a manual
 * clock, so that five-minute periods pass at once. State shared with server or task threads is
 * guarded by a mutex, which a test has to release before it starts a pass.
 */
#include "desktop/service/relay/relay_latency.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/sync/mutex.h"
#include "support/device/device_api_server.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/name_server.h"
#include "support/relay/relay_server.h"
#include "support/test_ca.h"
#include "tunneltransport/relay/frame.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;

// Builds a directory of n relays named relay-0 to relay-(n-1). The "extra" key shows that unknown
// keys are accepted, and the missing certificate identity does no harm because the pass is given a
// fake probe that does not connect.
std::string directory(int n) {
  std::string out = R"({"candidates":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"relay_id":"relay-)" + std::to_string(i) + R"(","endpoint":"127.0.0.1","tcp_port":443,"extra":1})";
  }
  return out + "]}";
}

class RelayLatencyReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = api.NewClient();
    ASSERT_TRUE(client);
    // The handler reads status and body on each request, so a test can change them between two
    // passes without registering it again.
    api.server.Handle(std::string(kRelayDirectoryPath), [this](const HttpRequest&, HttpResponse& res) {
      sync::MutexLock lock(mu);
      res.status = directoryStatus;
      res.SetHeader("Content-Type", "application/json");
      res.body = directoryBody;
    });
    api.server.Handle(std::string(kRelaySamplesPath), [this](const HttpRequest& req, HttpResponse& res) {
      sync::MutexLock lock(mu);
      samples.push_back(req.body);
      // Looked up after the push, so the keys count from 1: key 2 sets the answer to the second
      // sample. A refused sample is recorded all the same.
      auto it = sampleStatus.find(samples.size());
      if (it != sampleStatus.end()) {
        res.status = it->second;
        res.body = R"({"error":{"code":"RATE_LIMITED"}})";
      }
    });
  }

  // Runs one pass with a probe that takes 30 ms on the manual clock and fails for relay-6 alone.
  // The lock is released when the probe returns, because the sample handler takes it next; a
  // caller holding mu would block the pass.
  Error pass() {
    return reportRelayLatency(*client, Context(), "token-1", "room-1",
                              [this](const Context&, const relayProbeCandidate& c) -> Result<Duration> {
                                sync::MutexLock lock(mu);
                                probed.push_back(c.RelayID);
                                // Moves the clock between the two readings around the probe, which
                                // puts the sample's window end 30 ms after its start.
                                api.clock.Advance(30ms);
                                if (c.RelayID == "relay-6") return Fail(Error::New("connection refused"));
                                return 30ms;
                              });
  }

  // 1500 s after the epoch: window start index 5.
  testutil::DeviceAPITestServer api{Time(1500s)};
  std::shared_ptr<DeviceAPIClient> client;
  sync::Mutex mu;
  int directoryStatus GUARDED_BY(mu) = 200;
  std::string directoryBody GUARDED_BY(mu) = directory(10);
  std::map<std::size_t, int> sampleStatus GUARDED_BY(mu);  // the n-th sample's answer
  std::vector<std::string> samples GUARDED_BY(mu);
  std::vector<std::string> probed GUARDED_BY(mu);
};

// Ten relays and start index 5 give relays 5 to 9 and then 0 to 2 after the wrap; relay-3 and
// relay-4 are left out of this pass.
TEST_F(RelayLatencyReportTest, ProbesAWindowOfEightAndPostsOneSampleEach) {
  ASSERT_FALSE(pass());
  sync::MutexLock lock(mu);
  EXPECT_EQ(probed, (std::vector<std::string>{"relay-5", "relay-6", "relay-7", "relay-8", "relay-9", "relay-0",
                                              "relay-1", "relay-2"}));
  ASSERT_EQ(samples.size(), 8u);
  // The whole text is compared, so key order and time format are fixed as well. 1500 s after the
  // epoch is 00:25:00, and 30 ms falls into the 50 ms bucket.
  EXPECT_EQ(samples[0], R"({"room_id":"room-1","relay_id":"relay-5","window_start":"1970-01-01T00:25:00Z",)"
                        R"("window_end":"1970-01-01T00:25:00.03Z","path_kind":"RELAY_TCP","rtt_bucket_ms":50,)"
                        R"("packet_loss_bucket_basis_points":0,"result":"SUCCESS","client_version":"0.1.0"})");
  // The second sample belongs to relay-6, the one the fake probe fails: no round trip, full loss.
  auto failed = json::Parse(samples[1]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("result")->string_value(), "CONNECTION_FAILED");
  EXPECT_EQ(failed->Find("rtt_bucket_ms")->number_text(), "0");
  EXPECT_EQ(failed->Find("packet_loss_bucket_basis_points")->number_text(), "10000");
  auto requests = api.server.Requests();
  EXPECT_EQ(requests[0].target, std::string(kRelayDirectoryPath) + "?room_id=room-1");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-1");
}

// With fewer relays than the eight of a pass, each is probed once and the window does not wrap
// round to repeat one.
TEST_F(RelayLatencyReportTest, ASmallDirectoryIsProbedWhole) {
  {
    sync::MutexLock lock(mu);
    directoryBody = directory(3);
  }
  ASSERT_FALSE(pass());
  sync::MutexLock lock(mu);
  // (1500 / 300) mod 3 = 2.
  EXPECT_EQ(probed, (std::vector<std::string>{"relay-2", "relay-0", "relay-1"}));
}

TEST_F(RelayLatencyReportTest, DirectoryLimits) {
  struct directoryCase {
    int status;
    std::string body;
    std::string want;  // empty: accepted
  };
  // Pads a valid document to exactly the limit: the opening has 24 characters and the closing
  // quote and brace 2, which leaves 131072 - 26 = 131046 for the filler. One space more is still
  // valid JSON, so the size alone decides the refusal.
  std::string exact = R"({"candidates":[],"pad":")";
  exact += std::string(kRelayDirectoryLimit - exact.size() - 2, 'x') + "\"}";
  const std::vector<directoryCase> cases = {
      {200, directory(64), ""},
      {200, directory(65), "relay directory candidate count exceeds the accepted limit"},
      {200, exact, ""},
      {200, exact + " ", "relay directory exceeds the accepted limit"},
      {204, "", "relay directory unavailable"},
      {200, "{\"candidates\":[]}", ""},
  };
  for (const auto& c : cases) {
    {
      sync::MutexLock lock(mu);
      directoryStatus = c.status;
      directoryBody = c.body;
      // Cleared for each case, so that the check for no probes below concerns this case and not
      // the accepted ones before it.
      probed.clear();
    }
    Error err = pass();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.body.size() << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.body.size();
      sync::MutexLock lock(mu);
      EXPECT_TRUE(probed.empty());
    }
  }
}

// The first pass shows that a 429 on sample 2 still lets all eight through to the server; the
// second shows that a 500 on sample 3 stops the rest.
TEST_F(RelayLatencyReportTest, A429SkipsTheSampleAnyOtherFailureEndsThePass) {
  {
    sync::MutexLock lock(mu);
    sampleStatus = {{2, 429}};
  }
  ASSERT_FALSE(pass());
  {
    sync::MutexLock lock(mu);
    EXPECT_EQ(samples.size(), 8u);
    // Emptying the list restarts the count that the handler uses as its key, so 3 means the third
    // sample of the second pass.
    samples.clear();
    sampleStatus = {{3, 500}};
  }
  Error err = pass();
  ASSERT_TRUE(err);
  // The response error has to come out of the pass with its type intact, since the status code is
  // read from it.
  const auto* failure = As<deviceAPIResponseError>(err);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->statusCode, 500);
  sync::MutexLock lock(mu);
  // The refused third sample is recorded before it is answered, and nothing is posted after it.
  EXPECT_EQ(samples.size(), 3u);
}

// Covers both sides of a bound and the ends of the scale: 25 ms stays in its bucket, one
// microsecond more moves to 50, and 2500 ms is held at the last bound.
TEST(RelayLatency, RoundTripBuckets) {
  const std::vector<std::pair<Duration, std::int64_t>> cases = {
      {0ms, 25}, {25ms, 25}, {25001us, 50}, {100ms, 100}, {1999ms, 2000}, {2500ms, 2000}};
  for (const auto& [rtt, bucket] : cases) EXPECT_EQ(relayRTTBucket(rtt), bucket) << rtt.count();
}

TEST(RelayLatency, PinnedConfiguration) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(pinnedRelayTLSConfig("r", "relay.example", 443, digest));
  EXPECT_TRUE(pinnedRelayTLSConfig("r", "relay.example", 443, std::string(64, 'A')));  // passes, never matches
  EXPECT_EQ(pinnedRelayTLSConfig("r", "relay.example", 0, digest).error(), ErrSnapshotInvalid);
  // One above the largest port; cast to 16 bits without the range check it would become 0.
  EXPECT_EQ(pinnedRelayTLSConfig("r", "relay.example", 65536, digest).error(), ErrSnapshotInvalid);
  // 62 digits are valid hex but decode to 31 bytes; the next case has the right length but a
  // character that is not hex.
  EXPECT_EQ(pinnedRelayTLSConfig("r", "relay.example", 443, std::string(62, 'a')).error(), ErrSnapshotInvalid);
  EXPECT_EQ(pinnedRelayTLSConfig("r", "relay.example", 443, std::string(64, 'g')).error(), ErrSnapshotInvalid);
  EXPECT_EQ(relayAddress("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(relayAddress("relay.example", 8443), "relay.example:8443");
}

TEST(RelayLatency, TheProbePinsTheLeafCertificate) {
  test::TestCA ca;
  const auto leaf = ca.IssueServer();
  test::HttpsServer relay(leaf);
  // The digest is taken over the leaf's DER bytes, the same form the probe obtains from the
  // handshake.
  const std::string identity = encoding::HexEncode(crypto::Sha256Sum(leaf.cert_der));
  relayProbeCandidate candidate{.RelayID = "relay-1",
                                .Endpoint = "127.0.0.1",
                                .TCPPort = relay.port(),
                                .CertificateIdentity = identity};
  // Certificate verification is replaced by the pin: an unknown root passes.
  auto rtt = probeRelayTLS(Context(), candidate, SystemClockInstance());
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GT(*rtt, Duration::zero());

  candidate.CertificateIdentity = std::string(64, '0');
  EXPECT_TRUE(Is(probeRelayTLS(Context(), candidate, SystemClockInstance()).error(), ErrSnapshotInvalid));
  // The same digest in upper case decodes to the same 32 bytes and passes the configuration check,
  // so the refusal comes from the comparison of the text.
  std::string upper = identity;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  candidate.CertificateIdentity = upper;
  EXPECT_TRUE(Is(probeRelayTLS(Context(), candidate, SystemClockInstance()).error(), ErrSnapshotInvalid));

  // The leaf must be valid at the clock's time.
  EXPECT_FALSE(checkPinnedRelayLeaf(leaf.cert_der, identity, SystemClockInstance().Now()));
  // Leaf and pin still match here; the time alone changes, first to 31 days after now and then to
  // 2 hours before it, beyond either end of the leaf's validity.
  EXPECT_EQ(checkPinnedRelayLeaf(leaf.cert_der, identity, SystemClockInstance().Now() + 31 * 24h),
            ErrSnapshotInvalid);
  EXPECT_EQ(checkPinnedRelayLeaf(leaf.cert_der, identity, SystemClockInstance().Now() - 2h),
            ErrSnapshotInvalid);
  // An empty leaf is what the probe passes on when the peer presents no certificate.
  EXPECT_EQ(checkPinnedRelayLeaf("", identity, SystemClockInstance().Now()), ErrSnapshotInvalid);

  // Nothing listening: the connection error, not a pin failure.
  relay.Stop();
  // The right pin is put back, so that the failure can come from the connection alone.
  candidate.CertificateIdentity = identity;
  auto refused = probeRelayTLS(Context(), candidate, SystemClockInstance());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Is(refused.error(), ErrSnapshotInvalid));
}

// A relay listening on IPv6 alone is measured as the engine reaches it: by
// its IPv6 literal, and by a name whose IPv4 address refuses and whose IPv6
// address answers, looked up with the given name servers.
TEST(RelayLatency, TheProbeDialsBothFamiliesAsTheRelayClientDoes) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "::1");
  ASSERT_TRUE(relay) << relay.error().Message();
  // Two records under one name: the IPv4 address, where the relay does not listen, and the IPv6
  // address, where it does.
  auto dns = test::NameServer::Start("127.0.0.1", {{"relay.test", "127.0.0.1"}, {"relay.test", "::1"}});
  ASSERT_TRUE(dns) << dns.error();
  for (const std::string endpoint : {"::1", "relay.test"}) {
    relayProbeCandidate candidate{.RelayID = "relay-1",
                                  .Endpoint = endpoint,
                                  .TCPPort = (*relay)->Port(),
                                  .CertificateIdentity = (*relay)->LeafSHA256(),
                                  .Resolver = {.servers = {(*dns)->Address()}}};
    auto rtt = probeRelayTLS(Context(), candidate, SystemClockInstance());
    EXPECT_TRUE(rtt) << endpoint << ": " << rtt.error().Message();
  }

  // A snapshot relay by name goes the same way; by a fixed IPv4 address it
  // is reached over IPv4 alone, where nothing listens.
  SnapshotRelay byName{.RelayID = "relay-1", .EndpointKind = "DOMAIN", .Endpoint = "relay.test",
                       .TCPPort = (*relay)->Port(), .TLSServerNameOrIP = "relay.test",
                       .CertificateIdentity = (*relay)->LeafSHA256(), .TLSVerificationMode = "LEAF_SHA256"};
  auto named = probeSignedRelay(Context(), byName, SystemClockInstance(), "", {.servers = {(*dns)->Address()}});
  EXPECT_TRUE(named) << named.error().Message();
  SnapshotRelay byAddress = byName;
  byAddress.EndpointKind = "IPV4";
  byAddress.Endpoint = byAddress.TLSServerNameOrIP = "127.0.0.1";
  EXPECT_FALSE(probeSignedRelay(Context(), byAddress, SystemClockInstance()));

  // A cancelled pass ends a probe whose name server never answers.
  auto silent = test::SilentNameServer::Start("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error();
  relayProbeCandidate stuck{.RelayID = "relay-1", .Endpoint = "relay.test", .TCPPort = (*relay)->Port(),
                            .CertificateIdentity = (*relay)->LeafSHA256(),
                            .Resolver = {.servers = {(*silent)->Address()}}};
  auto [ctx, cancel] = WithCancel(Context());
  // Waits for the query before it cancels, so the cancel arrives while the probe is held up in its
  // lookup and not before it has begun.
  std::thread canceller([&] {
    (*silent)->WaitForQuery(std::chrono::milliseconds(60000));
    cancel();
  });
  auto ended = probeRelayTLS(ctx, stuck, SystemClockInstance());
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(ended);
  // The context's error is expected in place of the lookup's own, since the probe prefers it when
  // both are there.
  EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error().Message();
}

// The signed probe against a relay of the engine's own framing on loopback
// TLS: the upgrade, the greeting with a key of the probe's own marked as a
// prober, the server's information, and the round trip of one ping.
TEST(SignedRelayProbe, UpgradesGreetsAndTimesOnePing) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1");
  ASSERT_TRUE(relay) << relay.error().Message();
  SnapshotRelay pinned{.RelayID = "relay-1", .EndpointKind = "IPV4", .Endpoint = "127.0.0.1",
                       .TCPPort = (*relay)->Port(), .TLSServerNameOrIP = "127.0.0.1",
                       .CertificateIdentity = (*relay)->LeafSHA256(), .TLSVerificationMode = "LEAF_SHA256"};
  for (int i = 0; i < 2; ++i) {
    auto rtt = probeSignedRelay(Context(), pinned, SystemClockInstance());
    ASSERT_TRUE(rtt) << rtt.error().Message();
    EXPECT_GT(*rtt, Duration::zero());
    EXPECT_LT(*rtt, kSignedRelayProbeLimit);
  }
  // Each probe registered a key of its own as a prober.
  EXPECT_EQ((*relay)->ApplicationNames(), (std::vector<std::string>{"relay-prober", "relay-prober"}));

  auto wrongPin = pinned;
  wrongPin.CertificateIdentity = std::string(64, 'a');
  EXPECT_TRUE(Is(probeSignedRelay(Context(), wrongPin, SystemClockInstance()).error(), ErrSnapshotInvalid));
  // Still the two names of the successful probes: the wrong pin ended the third before it greeted
  // the relay.
  EXPECT_EQ((*relay)->ApplicationNames().size(), 2u);
}

TEST(SignedRelayProbe, RefusesARelayThatDoesNotSwitchOrSendsNoServerInfo) {
  test::TestCA ca;
  struct Case {
    std::string name;
    test::RelayServerBehaviour behaviour;
    std::string error;  // empty: the probe succeeds
  };
  // A well-formed pong, sent where the server info belongs, so the refusal is due to the frame's
  // type and not to its encoding.
  const auto pong = tunneltransport::relay::EncodeFrame(tunneltransport::relay::kFramePong,
                                                        tunneltransport::relay::Bytes(8, 7));
  // A 101 status alone is not enough: the answer must also name the relay protocol in its Upgrade
  // header, where letter case does not matter. The empty error marks the one case that succeeds.
  const std::vector<Case> cases = {
      {"status 200", {.upgradeAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "relay probe upgrade rejected"},
      {"another protocol",
       {.upgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
       "relay probe upgrade rejected"},
      {"no Upgrade header", {.upgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
       "relay probe upgrade rejected"},
      {"the token in another case",
       {.upgradeAnswer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: QuillBrook-Relay\r\nConnection: Upgrade\r\n\r\n"},
       ""},
      {"a pong in place of the server info", {.afterHello = pong}, "relay probe did not receive server info"},
  };
  for (const auto& c : cases) {
    auto relay = test::RelayServer::Start(ca, "127.0.0.1", 0, c.behaviour);
    ASSERT_TRUE(relay) << relay.error().Message();
    // The verification mode is left out, so these probes also take the path of a relay signed
    // without one, which checks the pinned leaf.
    SnapshotRelay r{.RelayID = "relay-1", .EndpointKind = "IPV4", .Endpoint = "127.0.0.1",
                    .TCPPort = (*relay)->Port(), .TLSServerNameOrIP = "127.0.0.1",
                    .CertificateIdentity = (*relay)->LeafSHA256()};
    auto rtt = probeSignedRelay(Context(), r, SystemClockInstance());
    if (c.error.empty()) {
      EXPECT_TRUE(rtt) << c.name << ": " << rtt.error().Message();
    } else {
      ASSERT_FALSE(rtt) << c.name;
      EXPECT_EQ(rtt.error().Message(), c.error) << c.name;
    }
  }
}

// A relay that greets and then answers no ping: the probe ends when its 3 s
// do, by its clock, with the deadline's error.
TEST(SignedRelayProbe, EndsAtItsTimeLimit) {
  test::TestCA ca;
  auto relay = test::RelayServer::Start(ca, "127.0.0.1", 0, {.silent = true});
  ASSERT_TRUE(relay) << relay.error().Message();
  // Begins at the real time because the probe checks the leaf's validity by this clock; one near
  // the epoch would fail the pin check before any greeting.
  ManualClock clock(SystemClockInstance().Now());
  SnapshotRelay r{.RelayID = "relay-1", .EndpointKind = "IPV4", .Endpoint = "127.0.0.1",
                  .TCPPort = (*relay)->Port(), .TLSServerNameOrIP = "127.0.0.1",
                  .CertificateIdentity = (*relay)->LeafSHA256()};
  // Stands in for the passing of time. It waits up to 60 s for the greeting, moves the clock to
  // 2.999 s, pauses, and then completes the 3 s.
  std::thread timer([&] {
    // Once the probe is greeted (its ping is on the way), its 3 s pass.
    for (int i = 0; i < 6000 && (*relay)->ApplicationNames().empty(); ++i) std::this_thread::sleep_for(10ms);
    clock.Advance(kSignedRelayProbeLimit - 1ms);
    std::this_thread::sleep_for(200ms);
    clock.Advance(1ms);
  });
  auto rtt = probeSignedRelay(Context(), r, clock);
  timer.join();
  ASSERT_FALSE(rtt);
  EXPECT_TRUE(Is(rtt.error(), ErrDeadlineExceeded)) << rtt.error().Message();
}

// Records each call and always returns an error, so that each pass can lead to a log line. While
// hang is set it blocks without regard to its context, like a pass that does not react to being
// cancelled.
class fakeLatencyReporter final : public relayLatencyReporter {
 public:
  Error ReportRelayLatency(const Context& ctx, std::string_view profileID, std::string_view roomID,
                           std::string_view) override {
    sync::UniqueLock lock(mu);
    calls.emplace_back(std::string(profileID) + "/" + std::string(roomID));
    deadlines.push_back(ctx.Deadline());
    cv.NotifyAll();
    // Waiting on the condition releases the mutex, so the test can read the calls and clear hang
    // while the pass is blocked.
    if (hang) cv.Wait(lock, [&]() REQUIRES(mu) { return !hang; });
    return Error::New("relay directory unavailable");
  }
  // The count is cumulative since construction. A missing call gives false after 10 s instead of
  // hanging the test.
  bool waitCalls(std::size_t n) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 10s, [&]() REQUIRES(mu) { return calls.size() >= n; });
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::optional<Time>> deadlines GUARDED_BY(mu);
  bool hang GUARDED_BY(mu) = false;
};

TEST(RelayLatencyTelemetry, RunsAtOnceThenEveryFiveMinutesAndKeepsItsFirstSnapshot) {
  ManualClock clock;
  // Clock and reporter are declared before the telemetry and so destroyed after it; its destructor
  // joins the thread that uses them.
  fakeLatencyReporter reporter;
  auto capture = std::make_shared<test::LogCapture>();
  RelayLatencyTelemetry telemetry(reporter, clock, log::Logger(capture));
  SignedNetworkSnapshot first;
  first.RoomID = "room-1";
  SignedNetworkSnapshot second;
  second.RoomID = "room-2";
  telemetry.Start("profile-1", first);
  // Ignored because a task is recorded already; the calls checked below all carry profile-1 and
  // room-1.
  telemetry.Start("profile-2", second);
  ASSERT_TRUE(reporter.waitCalls(1));
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(5min);
  ASSERT_TRUE(reporter.waitCalls(2));
  {
    sync::MutexLock lock(reporter.mu);
    EXPECT_EQ(reporter.calls, (std::vector<std::string>{"profile-1/room-1", "profile-1/room-1"}));
    // Equality holds exactly because the manual clock stands still between the tick and the pass
    // that sets its deadline 20 s ahead.
    EXPECT_EQ(reporter.deadlines[1], clock.Now() + 20s);
    // Set after the second call has returned, so the third pass is the one that blocks.
    reporter.hang = true;
  }
  clock.Advance(5min);
  ASSERT_TRUE(reporter.waitCalls(3));

  // A stop whose context has ended while the pass still runs: its error,
  // and the task stays recorded.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // This Stop has already cancelled the task; what it could not do is wait for the blocked pass to
  // end.
  EXPECT_TRUE(Is(telemetry.Stop(ended), ErrCanceled));
  EXPECT_TRUE(telemetry.Running());
  {
    sync::MutexLock lock(reporter.mu);
    reporter.hang = false;
  }
  reporter.cv.NotifyAll();
  // The pass can now return, so the second Stop waits for the thread, joins it and clears the
  // record.
  EXPECT_FALSE(telemetry.Stop(Context()));
  EXPECT_FALSE(telemetry.Running());
  std::size_t deferred = 0;
  for (const auto& r : capture->Records()) deferred += r.message == "relay latency collection deferred";
  EXPECT_EQ(deferred, 2u);  // the third ended after its task was told to stop
}

}  // namespace
}  // namespace qb::desktop::service
