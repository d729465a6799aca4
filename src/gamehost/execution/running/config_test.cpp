/*
 * Tests the helpers that APPLY_CONFIG and an instance start rely on: decoding value documents,
 * turning causes into refusal codes and planning port bundles. Most cases are tables of input and
 * expected error, and need neither a journal nor a running process. The StartPortPlan test goes
 * further and signs a fixture manifest for each exposure, because there the plan depends on the
 * loaded adapter as well as on the leases.
 */
#include <gtest/gtest.h>

#include "base/encoding/bytes.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/execution_test_util.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;

TEST(DecodeConfigValuesTest, Cases) {
  // No bytes at all decode to an empty map, not to an error.
  auto empty = DecodeConfigValues({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A complete object followed by anything more is a revision mismatch, be it a second object or
  // stray text as in the next case.
  EXPECT_TRUE(Is(DecodeConfigValues(encoding::ToBytes(R"({"a":1}{"b":2})")).error(), ErrConfigRevisionMismatch));
  EXPECT_TRUE(Is(DecodeConfigValues(encoding::ToBytes(R"({"a":1} x)")).error(), ErrConfigRevisionMismatch));
  // Truncated JSON must fail with a different error, so that callers can tell a broken document
  // from one with trailing content.
  EXPECT_FALSE(Is(DecodeConfigValues(encoding::ToBytes(R"({"a":)")).error(), ErrConfigRevisionMismatch));
  EXPECT_FALSE(DecodeConfigValues(encoding::ToBytes("[1]")));
  // The number exceeds the signed 64-bit range and a double could not hold it exactly, so the test
  // compares its text.
  auto big = DecodeConfigValues(encoding::ToBytes(R"({"n":12345678901234567890})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->at("n").number_text(), "12345678901234567890");  // every digit kept
}

TEST(ConfigDeniedResultTest, FirstMatchingCauseWins) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::ApplyConfig, "h", 1);
  struct Case {
    Error cause;
    std::string code;
    ErrorCategory category;
  } cases[] = {
      {Join(ErrConfigNotStopped, ErrAdapterUnavailable), "INSTANCE_RUNNING", 3},
      {Errorf("%w: x", ErrPortLeaseMismatch), "PORT_LEASE_MISMATCH", 3},
      {Join(ErrAdapterUnavailable, adapter::ErrManifestPlatform), "GAME_PLATFORM_UNSUPPORTED", 8},
      {Join(ErrSecretUnsealFailed, ErrInvalidCommand), "SECRET_UNSEAL_FAILED", 1},
      {adapter::ErrConfigInvalid, "CONFIG_VALIDATION_FAILED", 1},
      {ErrControlFenced, "CONFIG_APPLY_FAILED", 7},
  };
  // Priority follows the mapping, not the order of the join: ErrAdapterUnavailable is joined first
  // in the third row, yet the platform cause decides the code. ErrControlFenced ends as the
  // general CONFIG_APPLY_FAILED.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cause.Message());
    testutil::ExpectRefused(ConfigDeniedResult(clock, k.cause, c), k.code, k.category);
  }
}

TEST(PortBundlePlanTest, LeasesBecomeABundleFromTheLowestPort) {
  // The lowest port, 27015, is listed second, so taking the first lease's port as the base would
  // fail here.
  auto plan = PortBundlePlan({{"GAME", "UDP", 27016, 27016}, {"QUERY", "UDP", 27015, 27015}});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->BasePort, 27015);
  EXPECT_TRUE(Is(PortBundlePlan({}).error(), ErrPortLeaseMismatch));
  EXPECT_TRUE(Is(PortBundlePlan({{"GAME", "UDP", 80, 80}}).error(), ErrPortLeaseMismatch));
  // Two leases with the same purpose and protocol are refused even though their ports, 2000 and
  // 2001, do not collide.
  EXPECT_TRUE(Is(PortBundlePlan({{"GAME", "UDP", 2000, 2000}, {"GAME", "UDP", 2001, 2001}}).error(),
                 ErrPortLeaseMismatch));
}

// The fixture adapter declares one port, GAME on UDP 2456, kept to this
// host. A lease it does not name is refused, never taken and opened: the
// bundle carries only ports the manifest says how far to open.
TEST(StartPortPlanTest, OnlyTheManifestsPortsAreLeasedAtTheirExposure) {
  namespace tu = adapter::testutil;
  tu::FixtureAdapterLoader adapters;
  // The exposure and declarations are set before signing, since the signature has to cover the
  // changed body; each call therefore yields a separately signed manifest.
  auto loadWith = [&](std::string_view exposure) {
    const test::CliEd25519Key& key = test::SharedCliEd25519Key();
    json::Value body = tu::Parse(tu::kManifestBody);
    tu::Set(tu::At(body, "port_bundle/0"), "exposure", json::Value::String(std::string(exposure)));
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(tu::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key));
    tu::Set(body, "capability_declarations", std::move(declarations));
    return adapters.Load(tu::Sign(std::move(body), key).payload, key,
                         {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"});
  };
  // Matches the fixture's declared port in purpose, protocol and number, so the refusals below
  // come from what is added to it or put in its place.
  const DesiredControlPortLease game{"GAME", "UDP", 2456, 2456};
  for (std::string_view exposure : {"INSTANCE_LOCAL", "ROOM", "PUBLIC"}) {
    SCOPED_TRACE(exposure);
    auto loaded = loadWith(exposure);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    auto plan = StartPortPlan({game}, *loaded);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Assignments.at("game"), 2456);
    ASSERT_EQ(plan->Bundle.Leases.size(), 1u);
    // The lease itself carries no exposure, so the value can only come from the manifest; the
    // bundle and the requirements must both repeat it.
    EXPECT_EQ(plan->Bundle.Leases[0].Exposure, exposure);
    ASSERT_EQ(plan->Requirements.size(), 1u);
    EXPECT_EQ(plan->Requirements[0].Exposure, exposure);
  }
  auto loaded = loadWith("INSTANCE_LOCAL");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The first three rows keep the valid game lease, which shows that one extra lease spoils the
  // whole plan. The last has the right port and protocol under another purpose, so a matching
  // number is not enough.
  struct Case {
    const char* name;
    std::vector<DesiredControlPortLease> leases;
  } refused[] = {
      {"three leases for the one port",
       {game, {"GAME", "TCP", 2456, 2456}, {"DATABASE", "TCP", 5432, 5432}}},
      {"the port's purpose on the other protocol", {game, {"GAME", "TCP", 2456, 2456}}},
      {"a purpose the manifest has not", {game, {"DATABASE", "TCP", 5432, 5432}}},
      {"no lease of the required port", {{"DATABASE", "UDP", 2456, 2456}}},
  };
  for (const Case& c : refused) {
    auto plan = StartPortPlan(c.leases, *loaded);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_TRUE(Is(plan.error(), ErrPortLeaseMismatch)) << c.name << ": " << plan.error().Message();
  }
  // Without a manifest nothing is opened further than this host.
  auto bare = PortBundlePlan({game, {"DATABASE", "TCP", 5432, 5432}});
  // The same DATABASE lease that StartPortPlan refused is accepted here, because PortBundlePlan
  // has no manifest to compare it with.
  ASSERT_TRUE(bare) << bare.error().Message();
  for (const runtime::PortLease& lease : bare->Bundle.Leases) EXPECT_EQ(lease.Exposure, "INSTANCE_LOCAL");
}

}  // namespace
}  // namespace qb::gamehost::execution::running
