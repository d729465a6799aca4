/*
 * Checks that the built-in registry finds the same Palworld spec by game and variant as by
 * ecosystem, and that concurrent callers all get one registry object.
 */
#include "modmanager/workshopgames/workshopgames.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qb::modmanager::workshopgames {
namespace {

TEST(DefaultRegistry, FindsPalworldBothWays) {
  const workshoprules::Registry& r = DefaultRegistry();
  const workshoprules::GameSpec* by_game = r.Lookup("palworld", "dedicated");
  ASSERT_NE(by_game, nullptr);
  EXPECT_EQ(by_game->EcosystemID, "palworld-official-workshop");
  EXPECT_EQ(r.LookupByEcosystem("palworld-official-workshop"), by_game);
  // The variant is part of the key, so a known game is not enough.
  EXPECT_EQ(r.Lookup("palworld", "client"), nullptr);
  EXPECT_NE(by_game->LookupRule("Lua"), nullptr);
}

TEST(DefaultRegistry, OneRegistryForEveryThread) {
  std::vector<const workshoprules::Registry*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer grows, so no lock is needed.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &DefaultRegistry(); });
  for (std::thread& t : threads) t.join();
  for (const workshoprules::Registry* r : seen) EXPECT_EQ(r, &DefaultRegistry());
}

}  // namespace
}  // namespace qb::modmanager::workshopgames
