#include "base/dns/tls_lookup.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "support/dot_server.h"
#include "support/name_server.h"
#include "support/test_ca.h"

namespace qb::dns {
namespace {

constexpr const char* kResolverName = "dns.resolver.test";

class OverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = test::NameServer::Start("127.0.0.1", {{"both.example.test", "203.0.113.9"},
                                                    {"both.example.test", "198.51.100.7"},
                                                    {"both.example.test", "2001:db8::9"},
                                                    {"six.example.test", "2001:db8::6"}});
    if (!ns) GTEST_SKIP() << ns.error();
    names = std::move(*ns);
    dot = std::make_unique<test::DoTServer>(
        ca.IssueServer({.common_name = kResolverName, .dns_names = {kResolverName}, .ip_addresses = {}}),
        names->Address());
  }
  TLSResolver resolver() const {
    return {.Address = dot->Address(), .ServerName = kResolverName, .RootCAs = ca.cert_pem()};
  }

  test::TestCA ca;
  std::unique_ptr<test::NameServer> names;
  std::unique_ptr<test::DoTServer> dot;
};

TEST_F(OverTLS, AsksForIPv4OnlyOverAVerifiedConnection) {
  auto got = LookupIPv4OverTLS(Background(), resolver(), "both.example.test");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  for (const auto& a : *got) texts.push_back(a.String());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"198.51.100.7", "203.0.113.9"}));
  // A name written fully qualified already is the same name.
  EXPECT_TRUE(LookupIPv4OverTLS(Background(), resolver(), "both.example.test."));

  // A name with only an IPv6 address has no answer (dnsmasq without
  // upstreams refuses the A query rather than answering it empty).
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), resolver(), "six.example.test"));
  auto none = LookupIPv4OverTLS(Background(), resolver(), "absent.example.test");
  EXPECT_FALSE(none);
}

TEST_F(OverTLS, RefusesAResolverWhoseCertificateDoesNotNameIt) {
  TLSResolver wrongName = resolver();
  wrongName.ServerName = "other.resolver.test";
  auto named = LookupIPv4OverTLS(Background(), wrongName, "both.example.test");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Message().find("certificate"), std::string::npos) << named.error().Message();

  TLSResolver otherRoots = resolver();
  otherRoots.RootCAs = test::TestCA("Another Root").cert_pem();
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), otherRoots, "both.example.test"));
}

TEST_F(OverTLS, AResolverNamedByItsAddressIsCheckedByAddress) {
  // A resolver's certificate may carry only its address (as public ones
  // reached by address do); it is named by that address, sent as no server
  // name, and checked against the certificate's addresses.
  test::DoTServer byAddress(
      ca.IssueServer({.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {"127.0.0.1"}}), names->Address());
  TLSResolver r = resolver();
  r.Address = byAddress.Address();
  r.ServerName = "127.0.0.1";
  auto got = LookupIPv4OverTLS(Background(), r, "both.example.test");
  ASSERT_TRUE(got) << got.error().Message();
  r.ServerName = "127.0.0.2";
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), r, "both.example.test"));
  // Roots given but empty trust nothing, rather than the system's.
  r = resolver();
  r.RootCAs = "";
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), r, "both.example.test"));
}

TEST_F(OverTLS, AStalledResolverEndsWithTheContextOrItsOwnLimit) {
  dot->SetStalled(true);
  TLSResolver r = resolver();
  r.ExchangeTimeout = std::chrono::milliseconds(300);
  auto timedOut = LookupIPv4OverTLS(Background(), r, "both.example.test");
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().Message().find("timed out"), std::string::npos) << timedOut.error().Message();

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto canceled = LookupIPv4OverTLS(ctx, resolver(), "both.example.test");
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().Message();

  // A deadline is kept on the clock of its context, not on the wall clock.
  ManualClock clock;
  auto [limited, stop] = WithTimeout(Background(), std::chrono::seconds(1), clock);
  std::thread expirer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.Advance(std::chrono::seconds(1));
  });
  auto expired = LookupIPv4OverTLS(limited, resolver(), "both.example.test");
  expirer.join();
  stop();
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), ErrDeadlineExceeded)) << expired.error().Message();
}

TEST(OverTLSAddress, AClosedPortFailsTheConnection) {
  // Port 1 on loopback: nothing listens there.
  auto got = LookupIPv4OverTLS(Background(), {.Address = "127.0.0.1:1", .ServerName = kResolverName}, "a.test");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("connect to resolver"), std::string::npos) << got.error().Message();
  // A resolver is named by its IPv4 address, never by a name to look up.
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), {.Address = "dns.test:853", .ServerName = kResolverName}, "a.test"));
  EXPECT_FALSE(LookupIPv4OverTLS(Background(), {.Address = "[::1]:853", .ServerName = kResolverName}, "a.test"));
}

// Answers as a resolver may send them, read on their own: the addresses of
// the A records (a CNAME before them skipped), the two failures a caller
// tells apart, and a refusal of anything that does not answer the query.
TEST(IPv4Answer, ReadsAddressesAndTellsFailuresApart) {
  auto header = [](std::uint16_t id, std::uint16_t flags, std::uint16_t answers) {
    return std::vector<unsigned char>{static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                                      static_cast<unsigned char>(flags >> 8), static_cast<unsigned char>(flags),
                                      0, 1, 0, static_cast<unsigned char>(answers), 0, 0, 0, 0};
  };
  const std::vector<unsigned char> question = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1};
  auto record = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return std::vector<unsigned char>{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4, a, b, c, d};
  };
  auto message = [&](std::vector<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  auto two = ParseIPv4Answer(message({header(0x1234, 0x8180, 2), question, record(192, 0, 2, 1), record(192, 0, 2, 2)}),
                             0x1234);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].String(), "192.0.2.2");

  EXPECT_TRUE(Is(ParseIPv4Answer(message({header(7, 0x8183, 0), question}), 7).error(), ErrNameNotFound));
  EXPECT_TRUE(Is(ParseIPv4Answer(message({header(7, 0x8180, 0), question}), 7).error(), ErrNoAddress));
  const auto answer = message({header(7, 0x8180, 1), question, record(192, 0, 2, 1)});
  for (const auto& [name, bytes, id] : std::vector<std::tuple<std::string, std::vector<unsigned char>, int>>{
           {"another query's identifier", answer, 8},
           {"a query, not an answer", message({header(7, 0x0100, 1), question, record(192, 0, 2, 1)}), 7},
           {"shorter than a header", std::vector<unsigned char>(answer.begin(), answer.begin() + 11), 7},
           {"a record cut short", std::vector<unsigned char>(answer.begin(), answer.end() - 2), 7},
       }) {
    auto got = ParseIPv4Answer(bytes, static_cast<unsigned short>(id));
    ASSERT_FALSE(got) << name;
    EXPECT_FALSE(Is(got.error(), ErrNoAddress) || Is(got.error(), ErrNameNotFound)) << name;
  }
}

}  // namespace
}  // namespace qb::dns
