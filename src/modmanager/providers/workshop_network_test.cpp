/*
 * Tests the Workshop network at three levels: the choice between system and fallback answers with
 * scripted resolvers, the guarded HTTP client on top of it against a loopback Steam Web API, and
 * dotLookup against loopback DNS-over-TLS servers. Answers supplies the scripted resolvers and
 * counts their calls, which shows whether the fallback was asked. The client tests redirect ports
 * and admit loopback addresses, while the rest of the path is the one AsNetwork builds. Connection
 * and request counters then show how far each exchange got.
 */
#include "modmanager/providers/workshop_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/dns/tls_lookup.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_scope.h"
#include "support/dot_server.h"
#include "support/name_server.h"
#include "support/steam_web_api.h"
#include "support/test_ca.h"

namespace qb::modmanager::providers {
namespace {

constexpr const char* kMirror = "workshop-mirror.example.test";
// Stays outside the fallback in these tests, so it keeps its substitute answer, whereas kMirror
// can be added with WithHosts.
constexpr const char* kOther = "mods.example.test";
const std::string kDetails = std::string("https://") + test::kSteamWebAPIHost + "/IPublishedFileService/GetDetails/v1/";

netip::Addr addr(std::string_view text) { return *netip::ParseAddr(text); }
std::vector<std::string> texts(const std::vector<netip::Addr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}
// An error without a Failure yields its message, so a failed comparison still shows what went
// wrong.
std::string kindOf(const Error& err) {
  const Failure* f = FailureOf(err);
  return f != nullptr ? f->Kind : err.Message();
}

// Scripted resolvers that count what they are asked.
struct Answers {
  // The values are Results, so a script can hold a failure as well as addresses. A host missing
  // from the map fails too.
  std::map<std::string, Result<std::vector<netip::Addr>>> system;
  std::map<std::string, Result<std::vector<netip::Addr>>> fallback;
  // Shared pointers let the closures made by network() and the test see one count. Copying Answers
  // therefore shares the counters as well, unless they are replaced.
  std::shared_ptr<std::atomic<int>> systemCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> fallbackCalls = std::make_shared<std::atomic<int>>(0);

  WorkshopNetwork network() const {
    WorkshopNetwork w;
    // The map is copied when network() runs, so a script must be complete before that call. Later
    // changes to Answers do not reach the network.
    w.SystemLookup = [sys = system, n = systemCalls](const Context&, const std::string& network,
                                                     const std::string& host) -> Result<std::vector<netip::Addr>> {
      ++*n;
      EXPECT_EQ(network, "ip");
      auto it = sys.find(host);
      if (it == sys.end()) return Fail(Error::New("no such host"));
      return it->second;
    };
    // Setting DoTLookup also keeps these tests from contacting the built-in public resolvers.
    w.DoTLookup = [fb = fallback, n = fallbackCalls](const Context&,
                                                     const std::string& host) -> Result<std::vector<netip::Addr>> {
      ++*n;
      auto it = fb.find(host);
      if (it == fb.end()) return Fail(Error::New("fallback has no such host"));
      return it->second;
    };
    return w;
  }
};

TEST(WorkshopNetworkLookup, SubstituteAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"198.18.0.5", true}, {"198.19.255.255", true}, {"::ffff:198.18.0.5", true}, {"fd12::1", true},
      {"fc00::1", true},    {"198.20.0.1", false},    {"198.17.255.255", false},   {"8.8.8.8", false},
      {"2606:4700::1111", false}, {"fe80::1", false}};
  for (const auto& [text, fake] : cases) EXPECT_EQ(isFakeIPAddress(addr(text)), fake) << text;
}

TEST(WorkshopNetworkLookup, FallsBackOnlyForAllowedHostsAnsweredWithASubstitute) {
  Answers a;
  // objects.githubusercontent.com is left out on purpose, so that an allowed host has a failing
  // system lookup.
  a.system = {{test::kSteamWebAPIHost, std::vector{addr("198.18.0.5")}},
              {"github.com", std::vector{addr("140.82.112.3"), addr("fd12::1")}},
              {"api.github.com", std::vector{addr("140.82.112.6")}},
              {kOther, std::vector{addr("198.18.0.5")}},
              {"codeload.github.com", std::vector<netip::Addr>{}}};
  a.fallback = {{test::kSteamWebAPIHost, std::vector{addr("23.41.0.10")}},
                {"github.com", std::vector{addr("140.82.112.4")}}};
  const WorkshopNetwork w = a.network();
  struct Case {
    std::string host;
    std::vector<std::string> want;  // empty: a failure or an empty answer
    int fallbacks;
  };
  const std::vector<Case> cases = {
      {test::kSteamWebAPIHost, {"23.41.0.10"}, 1},
      // One substitute among public addresses: the fallback answer replaces both.
      {"github.com", {"140.82.112.4"}, 1},
      {"api.github.com", {"140.82.112.6"}, 0},
      // Neither built in nor added: unchanged, for the guarded client to refuse.
      {kOther, {"198.18.0.5"}, 0},
      {"codeload.github.com", {}, 0},
      {"objects.githubusercontent.com", {}, 0},  // the system lookup fails
  };
  for (const Case& c : cases) {
    // The counter runs on across the rows, so each row is judged by its own difference.
    const int before = *a.fallbackCalls;
    auto got = w.LookupNetIP(Background(), "ip", c.host);
    // codeload.github.com gives an empty list and objects.githubusercontent.com an error. Both are
    // allowed hosts, yet neither asks the fallback, since only a substitute address triggers it.
    if (c.want.empty()) {
      EXPECT_TRUE(!got || got->empty()) << c.host;
    } else {
      ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
      EXPECT_EQ(texts(*got), c.want) << c.host;
    }
    EXPECT_EQ(*a.fallbackCalls - before, c.fallbacks) << c.host;
  }
  // The loop accepts any failure for this host, so it is asked once more to check which error
  // comes back. "fallback has no such host" would mean that the fallback had been consulted.
  auto failed = w.LookupNetIP(Background(), "ip", "objects.githubusercontent.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such host") << "the system error passes unchanged";
}

TEST(WorkshopNetworkLookup, WithHostsAddsTrimmedLowerCaseNamesToACopy) {
  Answers a;
  a.system = {{kMirror, std::vector{addr("198.18.3.3")}}};
  a.fallback = {{kMirror, std::vector{addr("23.41.0.11")}}};
  const WorkshopNetwork base = a.network();
  // Of the three names only the first survives: the empty one and the blank one are dropped after
  // trimming.
  const WorkshopNetwork wider = base.WithHosts({"  Workshop-Mirror.Example.TEST \t", "", "   "});
  EXPECT_TRUE(base.ExtraHosts.empty());
  EXPECT_EQ(wider.ExtraHosts, std::vector<std::string>{kMirror});
  EXPECT_FALSE(base.allowsDoTFallback(kMirror));
  EXPECT_TRUE(wider.allowsDoTFallback(" WORKSHOP-mirror.example.test "));
  EXPECT_TRUE(base.allowsDoTFallback(" API.SteamPowered.com"));
  // The lookup functions come along.
  auto got = wider.LookupNetIP(Background(), "ip", kMirror);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"23.41.0.11"});
  // The same query on base still returns the substitute, so widening the copy left the original
  // untouched.
  EXPECT_EQ(texts(*base.LookupNetIP(Background(), "ip", kMirror)), std::vector<std::string>{"198.18.3.3"});

  // The same through the network the guarded client takes, as a granted
  // mirror widens it.
  const auto network = base.AsNetwork();
  // An unset std::function throws when called, so this is asserted before the call below.
  ASSERT_TRUE(network->WithHosts);
  EXPECT_EQ(texts(*network->Lookup(Background(), kMirror)), std::vector<std::string>{"198.18.3.3"});
  const auto widened = network->WithHosts({kMirror});
  EXPECT_EQ(texts(*widened->Lookup(Background(), kMirror)), std::vector<std::string>{"23.41.0.11"});
  EXPECT_EQ(widened->ConnectTimeout, std::chrono::milliseconds(8000));
}

// The guarded client over the Workshop network, to the loopback fake of the
// Steam Web API (and its mirror name), the fallback answering loopback.
class OverWorkshopNetwork : public ::testing::Test {
 protected:
  OverWorkshopNetwork() : steam(ca, {kMirror}) {
    // All three names get a substitute from the system, but only the Steam host and the mirror
    // have a fallback answer. The mirror's is used only once WithHosts has added it.
    answers.system = {{test::kSteamWebAPIHost, std::vector{addr("198.18.0.5")}},
                      {kMirror, std::vector{addr("198.18.0.6")}},
                      {kOther, std::vector{addr("198.18.0.7")}}};
    answers.fallback = {{test::kSteamWebAPIHost, std::vector{addr("127.0.0.1")}},
                        {kMirror, std::vector{addr("127.0.0.1")}}};
  }
  // Loopback stands in for the public addresses the fallback would give.
  std::shared_ptr<const Network> loopback(const WorkshopNetwork& w) {
    // AsNetwork returns a pointer to a const Network, so the test changes a copy and wraps that
    // again.
    Network n = *w.AsNetwork();
    EXPECT_EQ(n.ConnectTimeout, std::chrono::milliseconds(8000));
    n.AdmitLoopbackForTests = true;
    // The URLs carry no port and so mean 443, while the fake listens on a port of its own. Names
    // the fake does not serve keep the port they came with.
    n.ConnectPort = [hosts = steam.Hosts()](const std::string& host, uint16_t port) {
      auto it = hosts.find(host);
      return it != hosts.end() ? it->second : port;
    };
    return std::make_shared<const Network>(std::move(n));
  }
  std::shared_ptr<HTTP> client(const WorkshopNetwork& w, std::chrono::nanoseconds timeout = std::chrono::seconds(20),
                               std::int64_t cap = 0) {
    // All three names are policy hosts, so a refusal in these tests comes from the resolved
    // address and not from the host list.
    HTTPPolicy p{.Scope = testutil::TestScope(), .Hosts = {test::kSteamWebAPIHost, kMirror, kOther},
                 .Timeout = timeout, .MaxResponseBytes = cap};
    auto c = HTTP::New({.Network = loopback(w), .RootCAs = ca.cert_pem(), .Clock = &SystemClockInstance()}, p);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  Result<HTTPResponse> get(HTTP& c, std::string url = kDetails) {
    return c.Do(Background(), testutil::TestScope(),
                {.URL = std::move(url), .Accept = "application/json", .Use = ports::CredentialUse("METADATA")});
  }

  // Must stay before steam: members are constructed in declaration order, and steam is built from
  // ca.
  test::TestCA ca;
  test::SteamWebAPI steam;
  Answers answers;
};

TEST_F(OverWorkshopNetwork, ReachesASubstitutedSteamHostThroughTheFallback) {
  steam.SetResponse(R"({"result":1,"publishedfiledetails":[]})");
  auto c = client(answers.network());
  auto res = get(*c);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 200);
  // The fake puts the scripted text inside a "response" member, so the body differs from what
  // SetResponse was given.
  EXPECT_EQ(res->Body, R"({"response":{"result":1,"publishedfiledetails":[]}})");
  EXPECT_EQ(*answers.fallbackCalls, 1);
  EXPECT_EQ(steam.Requests(), 1u);
}

TEST_F(OverWorkshopNetwork, RefusesWhatTheFallbackDoesNotMakePublic) {
  struct Case {
    std::string name;
    // Edits the row's own copy of the answers. The lambdas capture nothing, which is what lets
    // them convert to a plain function pointer.
    void (*script)(Answers&) = nullptr;
    std::string url;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"a substitute for a host without the fallback", [](Answers&) {}, std::string("https://") + kOther + "/x",
       std::string(KindAccessDenied)},
      {"a fallback answer that is still a substitute",
       [](Answers& a) { a.fallback[test::kSteamWebAPIHost] = std::vector{addr("198.18.0.9")}; }, kDetails,
       std::string(KindAccessDenied)},
      {"a fallback answer with a private address",
       [](Answers& a) { a.fallback[test::kSteamWebAPIHost] = std::vector{addr("23.41.0.10"), addr("10.0.0.8")}; },
       kDetails, std::string(KindAccessDenied)},
      {"a failed system lookup",
       [](Answers& a) { a.system[test::kSteamWebAPIHost] = Fail(Error::New("local resolver down")); }, kDetails,
       std::string(KindSourceUnavailable)},
      {"a failed fallback",
       [](Answers& a) { a.fallback[test::kSteamWebAPIHost] = Fail(Error::New("every resolver down")); }, kDetails,
       std::string(KindSourceUnavailable)},
  };
  for (const Case& tc : cases) {
    Answers a = answers;
    // The copy above shares the fixture's counters, so it gets fresh ones to count separately.
    a.systemCalls = std::make_shared<std::atomic<int>>(0);
    a.fallbackCalls = std::make_shared<std::atomic<int>>(0);
    // Has to run before network(), which takes a snapshot of the maps.
    tc.script(a);
    auto c = client(a.network());
    auto res = get(*c, tc.url);
    ASSERT_FALSE(res) << tc.name;
    // The kinds differ by cause, while the domain code checked next is the same for every row.
    EXPECT_EQ(kindOf(res.error()), tc.kind) << tc.name;
    EXPECT_TRUE(domain::HasCode(res.error(), domain::CodeSourceUnavailable)) << tc.name;
  }
  EXPECT_EQ(steam.Requests(), 0u) << "no refused address was ever dialled";
}

TEST_F(OverWorkshopNetwork, RedirectsAreResolvedUnderTheSameRules) {
  steam.SetResponse(R"({"result":1})");
  // To the mirror: followed only once the mirror has joined the fallback.
  steam.SetRedirect(std::string("https://") + kMirror + "/IPublishedFileService/GetDetails/v1/?redirected=1");
  auto narrow = get(*client(answers.network()));
  ASSERT_FALSE(narrow);
  EXPECT_EQ(kindOf(narrow.error()), KindAccessDenied);
  auto wide = get(*client(answers.network().WithHosts({kMirror})));
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->Body, R"({"response":{"result":1}})");
  // To a policy host that keeps its substitute answer: refused.
  steam.SetRedirect(std::string("https://") + kOther + "/IPublishedFileService/GetDetails/v1/?redirected=1");
  // Adding the mirror does not help kOther: its answer stays 198.18.0.7.
  auto other = get(*client(answers.network().WithHosts({kMirror})));
  ASSERT_FALSE(other);
  EXPECT_EQ(kindOf(other.error()), KindAccessDenied);
}

TEST_F(OverWorkshopNetwork, AnOversizedOrStalledAnswerEndsTheExchange) {
  // One byte more than the cap of 1024 passed to the client below.
  steam.SetRaw(200, "application/json", std::string(1025, 'x'));
  auto big = get(*client(answers.network(), std::chrono::seconds(20), 1024));
  ASSERT_FALSE(big);
  EXPECT_EQ(kindOf(big.error()), KindInvalidResponse);

  steam.SetRaw(200, "application/json", "{}");
  steam.SetStalled(true);
  // The answer set above is small and valid, so only the stall can end this exchange. 800 ms
  // replaces the default of 20 s to keep the test short.
  auto stalled = get(*client(answers.network(), std::chrono::milliseconds(800)));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(Is(stalled.error(), ErrDeadlineExceeded)) << stalled.error().Message();
}

// The built-in fallback's transport, against loopback DNS-over-TLS
// resolvers in front of a real name server.
class DoTUpstreams : public ::testing::Test {
 protected:
  // The set-up is done here and not in a constructor because GTEST_SKIP returns from the function
  // it stands in. When the name server cannot start, the test bodies do not run and the pointers
  // below stay null.
  void SetUp() override {
    auto ns = test::NameServer::Start("127.0.0.1", {{test::kSteamWebAPIHost, "127.0.0.1"},
                                                    {"six.example.test", "2001:db8::6"}});
    if (!ns) GTEST_SKIP() << ns.error();
    names = std::move(*ns);
    // Both servers present this certificate, which names dns.test and no IP address. Verification
    // therefore depends on the serverName given with each upstream.
    auto cert = ca.IssueServer({.common_name = "dns.test", .dns_names = {"dns.test"}, .ip_addresses = {}});
    // Both servers stand in front of the same name server and give the same answers, so only their
    // connection counts tell which one was used.
    first = std::make_unique<test::DoTServer>(cert, names->Address());
    second = std::make_unique<test::DoTServer>(cert, names->Address());
  }
  std::vector<dotUpstream> upstreams() const {
    return {{first->Address(), "dns.test"}, {second->Address(), "dns.test"}};
  }

  test::TestCA ca;
  // Members are destroyed in reverse order, so both DoT servers go before the name server they
  // forward to.
  std::unique_ptr<test::NameServer> names;
  std::unique_ptr<test::DoTServer> first;
  std::unique_ptr<test::DoTServer> second;
};

TEST_F(DoTUpstreams, TriesTheNextUpstreamAndReturnsTheLastError) {
  // The test CA is passed as roots because the system's roots do not know it.
  auto got = dotLookup(Background(), test::kSteamWebAPIHost, upstreams(), ca.cert_pem());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"127.0.0.1"});
  // The first usable answer ends the loop, so the second upstream is not contacted.
  EXPECT_EQ(second->Connections(), 0u);

  // The first upstream's certificate does not verify: the second answers.
  std::vector<dotUpstream> ups = upstreams();
  // The server still presents a certificate for dns.test, so expecting other.test makes the
  // handshake fail.
  ups[0].serverName = "other.test";
  got = dotLookup(Background(), test::kSteamWebAPIHost, ups, ca.cert_pem());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(second->Connections(), 1u);

  // IPv4 only: a name with only an IPv6 address fails at every upstream.
  auto six = dotLookup(Background(), "six.example.test", upstreams(), ca.cert_pem());
  EXPECT_FALSE(six);
  // The count is cumulative: one connection from the certificate case and one from this lookup,
  // which shows that the failure at the first upstream did not stop the loop.
  EXPECT_EQ(second->Connections(), 2u);
}

TEST_F(DoTUpstreams, ACanceledContextStopsBeforeTheNextUpstream) {
  // Only the first upstream stalls. The second would answer, so a missing context check would show
  // up as a success.
  first->SetStalled(true);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, c = cancel] {
    // 300 ms is far below the 8 s limits in dotLookup, so the cancellation and not a time-out ends
    // the first exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto got = dotLookup(ctx, test::kSteamWebAPIHost, upstreams(), ca.cert_pem());
  // Joined before any assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_EQ(second->Connections(), 0u);
}

TEST_F(DoTUpstreams, ASubstitutedHostIsReachedEndToEnd) {
  test::SteamWebAPI steam(ca);
  steam.SetResponse(R"({"result":1})");
  WorkshopNetwork w;
  w.SystemLookup = [](const Context&, const std::string&, const std::string&) -> Result<std::vector<netip::Addr>> {
    return std::vector{addr("198.18.0.5")};
  };
  // Takes the path of the built-in fallback, with only the upstreams and the roots exchanged. Both
  // are captured by value, so the closure does not depend on temporaries.
  w.DoTLookup = [ups = upstreams(), roots = ca.cert_pem()](const Context& ctx, const std::string& host) {
    return dotLookup(ctx, host, ups, roots);
  };
  Network n = *w.AsNetwork();
  n.AdmitLoopbackForTests = true;
  // Every connection goes to the fake's port whatever the host, which is enough because the policy
  // lists a single host.
  n.ConnectPort = [port = steam.Hosts().at(test::kSteamWebAPIHost)](const std::string&, uint16_t) { return port; };
  auto c = HTTP::New({.Network = std::make_shared<const Network>(n), .RootCAs = ca.cert_pem(),
                      .Clock = &SystemClockInstance()},
                     {.Scope = testutil::TestScope(), .Hosts = {test::kSteamWebAPIHost}});
  ASSERT_TRUE(c) << c.error().Message();
  auto res = (*c)->Do(Background(), testutil::TestScope(),
                      {.URL = kDetails, .Accept = "application/json", .Use = ports::CredentialUse("METADATA")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, R"({"response":{"result":1}})");
  // Shows that the address really came over DNS-over-TLS, from one connection to the first
  // upstream.
  EXPECT_EQ(first->Connections(), 1u);
}

}  // namespace
}  // namespace qb::modmanager::providers
