#include "tunneltransport/resolve/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/name_server.h"
#include "support/netns.h"

namespace qb::tunneltransport::resolve {
namespace {

using namespace std::chrono_literals;

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
netip::Addr A(std::string_view s) { return netip::ParseAddr(s).value(); }

// Every lookup here stays inside a namespace of the test's own: nothing
// reaches a name server of the machine.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = test::EnterNewNetworkNamespace(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  static inline std::string skip_;
};

TEST_F(ResolverTest, AnswersFromANameServerByFamily) {
  auto dns = test::NameServer::Start("127.0.0.1", {{"relay.test", "127.0.0.9"}, {"relay.test", "fd00::9"},
                                                   {"v6only.test", "fd00::10"}});
  ASSERT_TRUE(dns) << dns.error();
  const Config config{.servers = {(*dns)->Address()}};
  struct Case {
    std::string host;
    Family family;
    std::vector<std::string> want;  // empty: the lookup fails
  };
  const std::vector<Case> cases = {
      {"relay.test", Family::IPv4, {"127.0.0.9"}},
      {"relay.test", Family::IPv6, {"fd00::9"}},
      {"v6only.test", Family::IPv4, {}},
      {"v6only.test", Family::Any, {"fd00::10"}},
      {"missing.test", Family::Any, {}},
      // Address literals answer themselves, in their family only.
      {"192.0.2.1", Family::Any, {"192.0.2.1"}},
      {"2001:db8::1", Family::IPv6, {"2001:db8::1"}},
      {"2001:db8::1", Family::IPv4, {}},
  };
  for (const auto& c : cases) {
    auto got = Lookup(config, c.host, c.family, In(10s), nullptr);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.host;
      continue;
    }
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& a : *got) texts.push_back(a.String());
    EXPECT_EQ(texts, c.want) << c.host;
  }
  // Both families of one name, whatever order the resolver prefers.
  auto both = Lookup(config, "relay.test", Family::Any, In(10s), nullptr);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->size(), 2u);
  EXPECT_NE(std::find(both->begin(), both->end(), A("fd00::9")), both->end());
}

// A name server that never answers: the lookup ends when its caller stops
// it, and also at its deadline, without waiting out the resolver.
TEST_F(ResolverTest, ALookupAgainstASilentServerEndsWhenStopped) {
  auto silent = test::SilentNameServer::Start("127.0.0.1");
  ASSERT_TRUE(silent) << silent.error();
  const Config config{.servers = {(*silent)->Address()}};
  std::atomic<bool> stop{false};
  auto lookup = std::async(std::launch::async, [&] {
    return Lookup(config, "relay.test", Family::Any, In(std::chrono::hours(1)), [&] { return stop.load(); });
  });
  ASSERT_TRUE((*silent)->WaitForQuery(30s)) << "no query reached the server";
  stop = true;
  auto got = lookup.get();  // returns at all: the lookup was blocked on the silent server
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();

  auto late = Lookup(config, "relay.test", Family::Any, In(300ms), nullptr);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Message().find("timed out"), std::string::npos) << late.error().Message();
}

TEST_F(ResolverTest, RefusesAServerListItCannotRead) {
  auto got = Lookup({.servers = {"not an address"}}, "relay.test", Family::Any, In(1s), nullptr);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("name servers"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace qb::tunneltransport::resolve
