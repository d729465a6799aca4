/*
 * Checks modLoadStates by itself, on sets and console pages built in memory, with no process and
 * no journal. Small helpers make the committed set on one side and the marker lines on the other,
 * and each test compares the map that comes back. The cases cover the loader gate, the parsing of
 * single lines, lines that contradict each other and packages that cannot be told apart.
 */
#include "gamehost/modexecution/load_observation.h"

#include <gtest/gtest.h>

#include "base/encoding/base64.h"

namespace qb::gamehost::modexecution {
namespace {

namespace journal = ::qb::modmanager::journal;
namespace domain = ::qb::modmanager::domain;

const std::string kLoader = "018f3a4e-7b1c-7d2e-9f00-0000000000a1";
const std::string kA = "018f3a4e-7b1c-7d2e-9f00-0000000000a2";
const std::string kB = "018f3a4e-7b1c-7d2e-9f00-0000000000a3";
const std::string kC = "018f3a4e-7b1c-7d2e-9f00-0000000000a4";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Without a runtime identity the member can own no marker key, which is how the loader is built
// below.
journal::SetMember member(const std::string& ref, bool enabled, std::optional<std::string> runtime,
                          const std::string& digest) {
  journal::SetMember m;
  m.Package.Identity.PackageRef = domain::ID(ref);
  m.Package.Identity.RuntimeIdentity = std::move(runtime);
  m.Package.InstalledVersion = domain::InstalledVersion{.VersionID = "1", .ContentSHA256 = domain::Digest(digest)};
  m.Package.Enabled = enabled;
  return m;
}

// The loader, A and C have the same digest on purpose: only the identity tells their keys apart. C
// is disabled whatever the argument says, so it must stay NOT_CHECKED.
journal::ActualSet set(bool loader_enabled) {
  journal::ActualSet s;
  s.Items = {member(kLoader, loader_enabled, std::nullopt, kDigestA), member(kA, true, "Mods/A.dll", kDigestA),
             member(kB, true, "Mods/B.dll", kDigestB), member(kC, false, "Mods/C.dll", kDigestA)};
  s.Loader = journal::LoaderState{.PackageRef = domain::ID(kLoader)};
  s.Consistency = "CONSISTENT";
  return s;
}

// Spells the prefix out instead of using kModLoadMarker, so an accidental change of the constant
// makes the tests that expect LOADED fail.
std::string marker(const std::string& runtime, const std::string& digest, const std::string& state) {
  return "QB_MOD_LOAD_V1 " + encoding::RawURLEncoding.Encode(runtime) + " " + digest + " " + state;
}

console::Page page(std::vector<console::Entry> entries) {
  console::Page p;
  p.RunID = "run-1";
  p.Entries = std::move(entries);
  return p;
}

console::Entry out(std::string text, bool gap = false) { return {.Source = "STDOUT", .Text = std::move(text), .Gap = gap}; }

TEST(ModLoadStatesTest, ADisabledLoaderChecksNothing) {
  // The marker is valid and would make A LOADED under an enabled loader, so the result rests on
  // the loader alone.
  auto states = modLoadStates(set(false), page({out(marker("Mods/A.dll", kDigestA, "LOADED"))}));
  ASSERT_EQ(states.size(), 4u);
  for (const auto& [ref, state] : states) EXPECT_EQ(state, "NOT_CHECKED") << ref;
}

TEST(ModLoadStatesTest, MarkersOfTheRunDecideEachEnabledPackage) {
  struct tc {
    const char* name;
    std::vector<console::Entry> entries;
    // The states expected for A and B; C's is the same in every case.
    std::string a, b;
  };
  const std::vector<tc> cases = {
      {"no marker", {}, "UNKNOWN", "UNKNOWN"},
      {"loaded and failed", {out(marker("Mods/A.dll", kDigestA, "LOADED")), out(marker("Mods/B.dll", kDigestB, "FAILED"))},
       "LOADED", "FAILED"},
      {"disagreeing lines",
       {out(marker("Mods/A.dll", kDigestA, "LOADED")), out(marker("Mods/A.dll", kDigestA, "FAILED")),
        out(marker("Mods/A.dll", kDigestA, "LOADED"))},
       "UNKNOWN", "UNKNOWN"},
      {"two loaded lines",
       {out(marker("Mods/A.dll", kDigestA, "LOADED")), out(marker("Mods/A.dll", kDigestA, "LOADED"))}, "LOADED",
       "UNKNOWN"},
      {"trailing word, lower case, stderr and a gap are ignored",
       {out(marker("Mods/A.dll", kDigestA, "LOADED") + " now"), out(marker("Mods/A.dll", kDigestA, "loaded")),
        {.Source = "STDERR", .Text = marker("Mods/A.dll", kDigestA, "LOADED")},
        out(marker("Mods/B.dll", kDigestB, "LOADED"), true)},
       "UNKNOWN", "UNKNOWN"},
      {"another digest", {out(marker("Mods/A.dll", kDigestB, "LOADED"))}, "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    auto states = modLoadStates(set(true), page(c.entries));
    // The index operator adds an empty string for a reference that is missing from the map, so a
    // dropped package shows up as a failed comparison.
    EXPECT_EQ(states[kA], c.a) << c.name;
    EXPECT_EQ(states[kB], c.b) << c.name;
    EXPECT_EQ(states[kC], "NOT_CHECKED") << c.name;
  }
}

TEST(ModLoadStatesTest, TwoPackagesUnderOneKeyStayUnknown) {
  auto s = set(true);
  // Gives a fifth package A's identity and digest, hence the same key. One valid LOADED line then
  // fits both, and neither may claim it, not even A, which comes first in the set.
  s.Items.push_back(member("018f3a4e-7b1c-7d2e-9f00-0000000000a5", true, "Mods/A.dll", kDigestA));
  auto states = modLoadStates(s, page({out(marker("Mods/A.dll", kDigestA, "LOADED"))}));
  EXPECT_EQ(states[kA], "UNKNOWN");
  EXPECT_EQ(states["018f3a4e-7b1c-7d2e-9f00-0000000000a5"], "UNKNOWN");
}

}  // namespace
}  // namespace qb::gamehost::modexecution
