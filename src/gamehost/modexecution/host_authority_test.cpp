/*
 * Runs ModHostAuthority against a local HTTP server that returns a configurable authority, with a
 * factory that counts the clients it makes and their releases. The tests change the served
 * authority, the server's availability, the pair's epoch or the manual clock, then read the
 * counters to tell a remembered answer from a new request and a shared client from a new one.
 * Tests that open a cache also close it, since its client is released only then unless it was
 * retired earlier.
 */
#include "gamehost/modexecution/host_authority.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/modexecution/modexecution_test_authority.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"

namespace qb::gamehost::modexecution {
namespace {

namespace hc = ::qb::modmanager::hostcontrol;
using mm::domain::HasCode;

constexpr std::uint64_t kSequence = 7;
constexpr std::uint64_t kEpoch = 3;

// Sets up a command, an authority that fits it and a negotiation that fits both, so each test
// needs to change only the one thing it examines.
class HostAuthorityTest : public hc::HostControlTest {
 protected:
  HostAuthorityTest() {
    command_.ID = std::string(hc::kCommand);
    command_.HostID = std::string(hc::kHost);
    command_.TargetID = std::string(hc::kInstance);
    command_.Sequence = kSequence;
    command_.Type = CommandType::SyncModStateV1;
    command_.CredentialEpoch = kEpoch;
    command_.PermissionEpoch = 5;
    command_.Payload = ModManagementPayload{.Encoded = {1, 2, 3}};
    authority_ = testModAuthority();
    // The digest must be taken from the command's own payload; otherwise every query would end as
    // a stale plan.
    authority_.BodySHA256 = crypto::Sha256Sum(command_.Payload ? std::get<ModManagementPayload>(*command_.Payload).Encoded
                                                               : Bytes{});
    negotiation_.Minor = 35;
    negotiation_.Features.Management = true;
    server_.Handle(lookupPath(), [this](const test::HttpRequest&, test::HttpResponse& out) {
      requests_++;
      if (unavailable_) {
        out.status = 503;
        return;
      }
      // The authority is serialized per request, so a change to authority_ shows in the next
      // answer that really comes from the server.
      out = json(json::Marshal(authority_).value());
    });
    hosts_.Client = [this](const Context&) -> Result<execution::AuthenticatedClient> {
      factoryCalls_++;
      execution::AuthenticatedClient c;
      c.Pair.HostID = std::string(hc::kHost);
      // Read at each call, so a test can make later clients carry another epoch.
      c.Pair.CredentialEpoch = pairEpoch_;
      c.Pair.ControlEndpoint = endpoint();
      c.Client = std::make_shared<http::Client>(client_);
      c.Release = [this] { releases_++; };
      return c;
    };
    hosts_.Scope = "TEST";
    hosts_.Clock = &clock_;
  }

  // Supplies the two things Current needs from its context: the negotiation and the running
  // command. The cache is left to the caller.
  Context commandContext(const Context& base) {
    return withModExecutionCommand(WithValue(base, modControlNegotiationKey, negotiation_), command_);
  }

  Command command_;
  Authority authority_;
  ModControlNegotiation negotiation_;
  ModHostAuthority hosts_;
  ManualClock clock_;
  std::atomic<int> requests_{0};
  std::atomic<int> factoryCalls_{0};
  std::atomic<int> releases_{0};
  std::atomic<bool> unavailable_{false};
  std::uint64_t pairEpoch_ = kEpoch;
};

TEST_F(HostAuthorityTest, ACommandsQueriesShareOneClientAndReuseTheAuthorityForASecond) {
  auto [ctx, close] = withModExecutionClientSession(commandContext(Background()));
  ASSERT_TRUE(hosts_.Current(ctx, false));
  ASSERT_TRUE(hosts_.Current(ctx, false));
  EXPECT_EQ(requests_, 1);
  // A demand for the server's current word always asks it.
  ASSERT_TRUE(hosts_.Current(withFreshModAuthority(ctx), false));
  EXPECT_EQ(requests_, 2);
  // The clock has not moved since the fresh answer was stored, so its age is now exactly one
  // second, which is already too old.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(hosts_.Current(ctx, false));
  EXPECT_EQ(requests_, 3);
  // All three requests went through the one client, and the cache holds on to it between them.
  EXPECT_EQ(factoryCalls_, 1);
  EXPECT_EQ(releases_, 0);
  close();
  EXPECT_EQ(releases_, 1);
  // A closed cache hands out nothing.
  EXPECT_TRUE(HasCode(hosts_.Current(ctx, false).error(), mm::domain::CodeNodeUnavailable));
}

// Each case changes one field of a fitting authority. The command's sequence is 7, its permission
// epoch 5 and the negotiated minor 35, so the served 8, 6 and 34 must be refused.
TEST_F(HostAuthorityTest, AnAuthorityThatDoesNotFitTheCommandIsStale) {
  struct tc {
    const char* name;
    void (*change)(Authority&) = nullptr;
    bool matches;
  };
  const std::vector<tc> cases = {
      {"as served", [](Authority&) {}, true},
      {"another sequence", [](Authority& a) { a.Binding.CommandSequence = 8; }, false},
      {"another scope", [](Authority& a) { a.Scope = "PRODUCTION"; }, false},
      {"another permission epoch", [](Authority& a) { a.PermissionEpoch = 6; }, false},
      {"another body", [](Authority& a) { a.BodySHA256[0] ^= 1; }, false},
      {"another minor", [](Authority& a) { a.Minor = 34; }, false},
      {"native application is not compared", [](Authority& a) { a.Features.NativeApplication = true; }, true},
      {"another kind", [](Authority& a) { a.Kind = 22; }, false},
  };
  const Authority served = authority_;
  for (const auto& c : cases) {
    // Starts each case from the unchanged authority, so that earlier changes do not add up.
    authority_ = served;
    c.change(authority_);
    // The context carries no cache, so every case makes its own client and asks the server.
    auto got = hosts_.Fresh(WithValue(Background(), modControlNegotiationKey, negotiation_), command_);
    if (c.matches) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(HasCode(got.error(), mm::domain::CodePlanStale)) << c.name;
    }
  }
  // Without a cache each query's client is released at once.
  EXPECT_EQ(releases_, static_cast<int>(cases.size()));
}

TEST_F(HostAuthorityTest, AnUnreachableServerRetiresTheClientAndAnotherEpochIsNotFound) {
  auto [ctx, close] = withModExecutionClientSession(commandContext(Background()));
  unavailable_ = true;
  ASSERT_TRUE(HasCode(hosts_.Current(ctx, false).error(), mm::domain::CodeNodeUnavailable));
  // The 503 retired the client while the query was its only holder, so it was released before the
  // cache closed.
  EXPECT_EQ(releases_, 1);
  unavailable_ = false;
  ASSERT_TRUE(hosts_.Current(ctx, false));
  // The retired client could not be reused, so the second query had to make another.
  EXPECT_EQ(factoryCalls_, 2);
  close();

  // The factory now returns epoch 4 for a command of epoch 3.
  pairEpoch_ = kEpoch + 1;
  auto [other, closeOther] = withModExecutionClientSession(commandContext(Background()));
  const int before = releases_;
  EXPECT_TRUE(HasCode(hosts_.Current(other, false).error(), mm::domain::CodeNotFound));
  // The client with the wrong epoch is released before the query fails, so it never enters the
  // cache and closing it adds no release.
  EXPECT_EQ(releases_, before + 1);
  closeOther();
}

TEST_F(HostAuthorityTest, LookupNamesOnlyTheAuthoritysInstanceAndPrincipal) {
  auto [ctx, close] = withModExecutionClientSession(commandContext(Background()));
  auto grant = hosts_.Lookup(ctx, authority_.Principal, authority_.Binding.InstanceID);
  ASSERT_TRUE(grant) << grant.error().Message();
  EXPECT_EQ(*grant, authority_.Grant);
  // Nothing has advanced the clock, so this is answered from the authority the first lookup
  // stored.
  auto desired = hosts_.LookupDesired(ctx, authority_.Principal, authority_.Binding.InstanceID);
  ASSERT_TRUE(desired);
  EXPECT_EQ(desired->first, 4u);
  mm::ports::Principal other = authority_.Principal;
  // Only the session version differs, which is enough to make it another principal.
  other.SessionVersion = mm::domain::NewDecimal(5).value();
  EXPECT_TRUE(HasCode(hosts_.Lookup(ctx, other, authority_.Binding.InstanceID).error(), mm::domain::CodeNotFound));
  // Outside a command there is nothing to ask about.
  EXPECT_TRUE(HasCode(hosts_.Current(Background(), false).error(), mm::domain::CodeCapabilityUnavailable));
  close();
}

}  // namespace
}  // namespace qb::gamehost::modexecution
