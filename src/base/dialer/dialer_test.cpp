/*
 * Tests the address classification and the pinning dialer without a network. Most tests replace
 * the lookup with a scripted one that counts its calls, so a test can show that a name was looked
 * up once, again after a failure, or not at all. The cases with the system resolver use IP
 * literals, which it returns without a query. The concurrency test holds a lookup open in one
 * thread while other callers ask for the same host.
 */
#include "base/dialer/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/dialer/errors.h"
#include "base/sync/mutex.h"

namespace qb::dialer {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it takes valid literals only.
netip::Addr ip(const char* text) { return *netip::ParseAddr(text); }

TEST(HTTPPublicAddressTest, RefusesEveryNonPublicClass) {
  struct Case {
    const char* addr;
    bool is_public;
    const char* scope;
  } cases[] = {
      {"127.0.0.1", false, "loopback"},     {"127.255.0.9", false, "loopback"}, {"::1", false, "loopback"},
      {"10.0.0.5", false, "private"},       {"172.16.0.1", false, "private"},   {"172.31.255.255", false, "private"},
      {"192.168.1.1", false, "private"},    {"fc00::1", false, "private"},      {"fd12::1", false, "private"},
      {"169.254.1.1", false, "private"},    {"fe80::1", false, "private"},      {"224.0.0.1", false, "private"},
      {"ff02::1", false, "private"},        {"0.0.0.0", false, "private"},      {"::", false, "private"},
      {"239.1.1.1", false, "private"},      {"ff0e::1", false, "private"},      {"::ffff:10.0.0.1", false, "private"},
      {"::ffff:127.0.0.1", false, "loopback"},
      {"203.0.113.7", false, "private"},    {"255.255.255.255", false, "private"},
      {"2001:db8::1", false, "private"},    {"64:ff9b::c0a8:101", false, "private"},
      {"2002:a01:203::1", false, "private"}, {"::ffff:198.18.0.1", false, "private"},
      // The one block this road admits beyond the public ones.
      {"100.64.0.1", true, "public"},       {"::ffff:100.64.0.1", true, "public"},
      {"8.8.8.8", true, "public"},          {"172.32.0.1", true, "public"},     {"::ffff:8.8.8.8", true, "public"},
      {"2606:4700::1111", true, "public"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPPublicAddress(ip(c.addr)), c.is_public) << c.addr;
    EXPECT_EQ(HTTPTargetScope(ip(c.addr)), c.scope) << c.addr;
  }
}

// The function from fn() keeps a pointer to this object, which must outlive the dialer. The tests
// declare it first for that reason.
struct ScriptedLookup {
  sync::Mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, Error> failures;
  std::atomic<int> calls{0};

  HTTPHostLookup fn() {
    return [this](const Context&, const std::string& host) -> Result<std::vector<netip::Addr>> {
      ++calls;
      sync::MutexLock lock(mu);
      if (auto it = failures.find(host); it != failures.end()) return Fail(it->second);
      std::vector<netip::Addr> out;
      // A host without a script gets an empty list and not an error, which the dialer reports as
      // having no public address.
      for (const auto& a : answers[host]) out.push_back(ip(a.c_str()));
      return out;
    };
  }
};

TEST(PinnedDialerTest, PinsTheFirstPublicAddressAndKeepsIt) {
  ScriptedLookup lookup;
  // Each list starts with a private address, the second in IPv4-mapped form, so the dialer has to
  // skip one to reach the address it pins.
  lookup.answers["cdn.example.com"] = {"10.0.0.5", "93.184.215.7"};
  lookup.answers["v6.example.com"] = {"::ffff:10.1.1.1", "2606:4700::7"};
  PinnedDialer dialer({.lookup = lookup.fn()});

  // Asked in mixed case here and in lower case below. One lookup for both shows that they share a
  // pin.
  auto pinned = dialer.Pin(Background(), "CDN.example.com");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(*pinned, "93.184.215.7");
  // A changed record (here: rebinding to a private address) does not move the pin.
  {
    sync::MutexLock lock(lookup.mu);
    lookup.answers["cdn.example.com"] = {"10.0.0.9"};
  }
  EXPECT_EQ(dialer.Pin(Background(), "cdn.example.com").value_or(""), "93.184.215.7");
  EXPECT_EQ(lookup.calls.load(), 1);
  EXPECT_EQ(dialer.Pin(Background(), "v6.example.com").value_or(""), "2606:4700::7");
}

TEST(PinnedDialerTest, RefusesHostsWithoutPublicAddressAndRetriesFailures) {
  ScriptedLookup lookup;
  lookup.answers["local.example.com"] = {"127.0.0.1"};
  // The sentinel is wrapped, as a real lookup would do it, and must still be recognised to give
  // the kind "dns_not_found".
  lookup.failures["gone.example.com"] = Errorf("%w: no such host", ErrHTTPNameNotFound);
  PinnedDialer dialer({.lookup = lookup.fn()});

  auto local = dialer.Pin(Background(), "local.example.com");
  ASSERT_FALSE(local);
  EXPECT_TRUE(Is(local.error(), ErrHTTPUnreachable));
  const auto* endpoint = As<HTTPEndpointError>(local.error());
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->diagnosis,
            (HTTPNetworkDiagnosis{.phase = "dns", .kind = "no_public_address", .timeout = false, .os_error_code = 0}));

  auto gone = dialer.Pin(Background(), "gone.example.com");
  ASSERT_FALSE(gone);
  ASSERT_NE(As<HTTPEndpointError>(gone.error()), nullptr);
  EXPECT_EQ(As<HTTPEndpointError>(gone.error())->diagnosis.kind, "dns_not_found");
  EXPECT_EQ(As<HTTPEndpointError>(gone.error())->diagnosis.phase, "dns");

  // A failure is not remembered: the next dial looks the name up again.
  {
    sync::MutexLock lock(lookup.mu);
    lookup.failures.clear();
    lookup.answers["gone.example.com"] = {"93.184.215.4"};
  }
  // Counted from here, exactly one more lookup proves that the failure was not served from memory.
  const int before = lookup.calls.load();
  EXPECT_EQ(dialer.Pin(Background(), "gone.example.com").value_or(""), "93.184.215.4");
  EXPECT_EQ(lookup.calls.load(), before + 1);

  // The system resolver path: an IP literal resolves to itself.
  PinnedDialer system;
  EXPECT_EQ(system.Pin(Background(), "93.184.215.9").value_or(""), "93.184.215.9");
  // A literal skips the resolver but not the address test.
  auto loopback = system.Pin(Background(), "127.0.0.1");
  ASSERT_FALSE(loopback);
  EXPECT_EQ(As<HTTPEndpointError>(loopback.error())->diagnosis.kind, "no_public_address");
  // Only the explicit test option admits a loopback test server.
  PinnedDialer for_tests({.admit_loopback_for_tests = true});
  EXPECT_EQ(for_tests.Pin(Background(), "127.0.0.1").value_or(""), "127.0.0.1");
  // The option opens loopback only; other private addresses stay refused.
  EXPECT_FALSE(for_tests.Pin(Background(), "10.0.0.1"));
}

TEST(PinnedDialerTest, ConcurrentCallersShareOneResolution) {
  // The fake lookup says when it has been entered and then holds the first
  // resolution until the test releases it, so the later callers find it in
  // progress however the threads are scheduled.
  sync::Mutex mu;
  sync::CondVar cv;
  bool entered = false;
  bool release = false;
  std::atomic<int> calls{0};
  PinnedDialer dialer({.lookup = [&](const Context&, const std::string&) -> Result<std::vector<netip::Addr>> {
    ++calls;
    sync::UniqueLock lock(mu);
    entered = true;
    cv.NotifyAll();
    // Waiting gives up mu, which lets the test thread see entered and later set release.
    cv.Wait(lock, [&]() REQUIRES(mu) { return release; });
    return std::vector<netip::Addr>{ip("93.184.215.7")};
  }});
  auto releaseLookup = [&] {
    {
      sync::MutexLock lock(mu);
      // The flag changes under mu, so the waiting lookup cannot miss it between testing its
      // condition and going to sleep.
      release = true;
    }
    cv.NotifyAll();
  };

  std::string first, second;
  std::thread a([&] { first = dialer.Pin(Background(), "cdn.example.com").value_or("fail"); });
  bool inProgress = false;
  {
    sync::UniqueLock lock(mu);
    // The limit turns a dialer that never calls the lookup into a failure instead of a hang.
    inProgress = cv.WaitFor(lock, 60s, [&] { return entered; });
  }
  if (!inProgress) {
    // The thread must be joined before the test returns, since destroying a joinable std::thread
    // ends the process. Releasing first keeps the join from blocking on the lookup.
    releaseLookup();
    a.join();
    FAIL() << "the first caller never reached the lookup";
  }
  // Whether this thread arrives before or after the release, it must not start a second lookup: it
  // either waits for the pending one or reads the stored pin.
  std::thread b([&] { second = dialer.Pin(Background(), "cdn.example.com").value_or("fail"); });

  // A waiter whose context ends leaves at once with its cause.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, while the first lookup is still held, so the context is the only
  // way out of the wait.
  cancel();
  auto left = dialer.Pin(ctx, "cdn.example.com");
  EXPECT_FALSE(left);
  if (!left) EXPECT_TRUE(Is(left.error(), ErrCanceled));

  releaseLookup();
  a.join();
  b.join();
  EXPECT_EQ(first, "93.184.215.7");
  EXPECT_EQ(second, "93.184.215.7");
  // Read after both joins, so no caller can still add to the count.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qb::dialer
