/*
 * Runs FindCycle over small graphs with hand-worked answers, then ends its Budget by steps, by
 * time and by the caller's cancellation, and last turns a cycle into an issue record. Time comes
 * from a manual clock, so a deadline passes only when a test moves it. A budget points at its
 * clock, which must therefore outlive it.
 */
#include "modmanager/planner/cycles/cycles.h"

#include <gtest/gtest.h>

namespace qb::modmanager::planner {
namespace {

using Links = std::vector<DependencyLink>;

struct CountingClock {
  ManualClock clock;
  // The deadline is fixed from the clock's time at this call, two seconds ahead.
  Budget budget(std::int64_t steps = kWorkshopCheckSteps, Context ctx = {}) {
    return Budget(std::move(ctx), clock, clock.Now() + kWorkshopCheckTime, steps);
  }
};

TEST(DependencyCycles, Table) {
  struct Case {
    const char* name;
    Links links;
    std::optional<DependencyCycle> want;
  };
  // Starts are tried in byte order, not list order. With c0 -> a, a -> b, b -> a the search begins
  // at a, so the path is a, b without c0; of the disjoint cycles b is met before x. A path may
  // also hold a lead-in outside the cycle, as A does before B and C.
  const Case cases[] = {
      {"no edges", {}, std::nullopt},
      {"optional only", {{"a", "b", false}, {"b", "a", false}}, std::nullopt},
      {"acyclic", {{"a", "b", true}, {"b", "c", true}, {"a", "c", true}}, std::nullopt},
      {"self", {{"a", "a", true}}, DependencyCycle{"a", {"a"}}},
      {"reached from a start", {{"c0", "a", true}, {"a", "b", true}, {"b", "a", true}},
       DependencyCycle{"a", {"a", "b"}}},
      // The start sorts first: C requires A, A and B form the cycle.
      {"path from start", {{"A", "B", true}, {"B", "C", true}, {"C", "B", true}}, DependencyCycle{"B", {"A", "B", "C"}}},
      {"twice listed", {{"a", "b", true}, {"a", "b", true}, {"b", "a", true}}, DependencyCycle{"a", {"a", "b"}}},
      {"disjoint", {{"x", "y", true}, {"y", "x", true}, {"b", "c", true}, {"c", "b", true}},
       DependencyCycle{"b", {"b", "c"}}},
      {"optional edge does not close", {{"a", "b", true}, {"b", "a", false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    CountingClock t;
    Budget b = t.budget();
    Result<std::optional<DependencyCycle>> got = FindCycle(b, c.links);
    ASSERT_TRUE(got) << c.name;
    // Must stop the case on a mismatch, as the cycle is dereferenced below.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ((*got)->Repeated, c.want->Repeated) << c.name;
      EXPECT_EQ((*got)->Path, c.want->Path) << c.name;
    }
  }
}

TEST(DependencyCycles, BudgetSteps) {
  CountingClock t;
  // No required edge: no step is taken, so even a spent budget passes.
  Budget none = t.budget(0);
  EXPECT_TRUE(FindCycle(none, {{"a", "b", false}}));
  Result<std::optional<DependencyCycle>> spent = FindCycle(none, {{"a", "b", true}});
  ASSERT_FALSE(spent);
  EXPECT_TRUE(Is(spent.error(), ErrLimit));
  EXPECT_EQ(spent.error().Message(), "MOD_SOLVER_LIMIT");

  // a -> b: two visits.
  Budget two = t.budget(2);
  EXPECT_TRUE(FindCycle(two, {{"a", "b", true}}));
  // Entering a and b took both steps, so the third is refused.
  EXPECT_TRUE(Is(two.Tick(), ErrLimit));
  Budget one = t.budget(1);
  EXPECT_FALSE(FindCycle(one, {{"a", "b", true}}));

  Budget late = t.budget();
  t.clock.Advance(kWorkshopCheckTime);
  EXPECT_TRUE(Is(late.Tick(), ErrLimit));
  // Eight seconds before the deadline again, yet the budget remembers that it ran out.
  t.clock.Set(t.clock.Now() - std::chrono::seconds(10));
  EXPECT_TRUE(Is(late.Tick(), ErrLimit));  // once spent, always spent
}

TEST(DependencyCycles, CallerCancellation) {
  CountingClock t;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Steps and time are plentiful, so the error can come from the context alone.
  Budget b = t.budget(kWorkshopCheckSteps, ctx);
  Result<std::optional<DependencyCycle>> r = FindCycle(b, {{"a", "b", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(DependencyCycles, LongChainNeedsNoDeepStack) {
  Links links;
  for (int i = 0; i < 200000; ++i) links.push_back({"p" + std::to_string(i), "p" + std::to_string(i + 1), true});
  // Closes the chain. p0 sorts first, so the path holds all 200001 packages; the visits, 200002
  // with the return to p0, fit the million steps.
  links.push_back({"p200000", "p0", true});
  CountingClock t;
  Budget b = t.budget();
  Result<std::optional<DependencyCycle>> r = FindCycle(b, links);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Repeated, "p0");
  EXPECT_EQ((*r)->Path.size(), 200001u);
}

struct Issue {
  std::string Code;
  std::string Severity;
  std::vector<std::string> PackageRefs;
  // Filled beforehand, so the test notices if CycleIssue does not clear it.
  std::vector<std::string> EvidenceRefs{"x"};
  std::vector<std::string> DependencyPath;
  std::string MessageKey;
};

TEST(DependencyCycles, IssueRecord) {
  const Issue i = CycleIssue<Issue>({"a", {"c", "a", "b"}});
  EXPECT_EQ(i.Code, "DEPENDENCY_CYCLE");
  EXPECT_EQ(i.Severity, "BLOCK");
  EXPECT_EQ(i.PackageRefs, std::vector<std::string>{"a"});
  EXPECT_TRUE(i.EvidenceRefs.empty());
  EXPECT_EQ(i.DependencyPath, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(i.MessageKey, "mod_management.planner.DEPENDENCY_CYCLE");
}

}  // namespace
}  // namespace qb::modmanager::planner
