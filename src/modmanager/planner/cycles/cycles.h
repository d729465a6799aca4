// The work budget of the planner's checks and the dependency cycle check
// they run. A check may take a bounded number of steps before a wall-clock
// deadline, and stops at once when its caller gives up; the cycle check
// refuses a graph in which a required dependency leads back to a package
// already on the path.
//
//   planner::Budget budget = planner::Budget::ForWorkshopCheck(ctx, clock);
//   std::optional<planner::DependencyCycle> c = QB_TRY(planner::FindCycle(budget, links));
//   if (c) issues.push_back(planner::CycleIssue<Issue>(*c));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"

namespace qb::modmanager::planner {

// The budget ran out (steps or time).
inline const Error ErrLimit = Error::New("MOD_SOLVER_LIMIT");

inline constexpr std::int64_t kWorkshopCheckSteps = 1000000;
inline constexpr Duration kWorkshopCheckTime = std::chrono::seconds(2);

// Not thread-safe: one check, one thread.
class Budget {
 public:
  Budget(Context ctx, const Clock& clock, Time deadline, std::int64_t steps)
      : ctx_(std::move(ctx)), clock_(&clock), deadline_(deadline), left_(steps) {}
  // What the Workshop native check may spend: a million steps, two seconds.
  static Budget ForWorkshopCheck(Context ctx, const Clock& clock) {
    return Budget(std::move(ctx), clock, clock.Now() + kWorkshopCheckTime, kWorkshopCheckSteps);
  }

  // One step: the caller's cancellation or deadline error, ErrLimit once
  // steps or time are spent (and from then on), else nothing.
  Error Tick();

 private:
  Context ctx_;
  const Clock* clock_;
  Time deadline_;
  std::int64_t left_;
  bool spent_ = false;
};

// One dependency of a package on another; only required ones can close a
// cycle.
struct DependencyLink {
  std::string From;
  std::string To;
  bool Required = false;
};

struct DependencyCycle {
  std::string Repeated;           // the package met again
  std::vector<std::string> Path;  // from the start to the package whose dependency led back
};

// The first cycle met when starting packages are tried in ascending order
// and each package's dependencies in ascending order; the budget's error
// when it ends first. One budget step per package visit.
Result<std::optional<DependencyCycle>> FindCycle(Budget& budget, const std::vector<DependencyLink>& links);

inline constexpr std::string_view kCycleCode = "DEPENDENCY_CYCLE";
inline constexpr std::string_view kSeverityBlock = "BLOCK";
inline constexpr std::string_view kMessageKeyPrefix = "mod_management.planner.";

// The plan check's issue for a cycle, in the caller's issue record (Code,
// Severity, PackageRefs, EvidenceRefs, DependencyPath, MessageKey).
template <class Issue>
Issue CycleIssue(const DependencyCycle& cycle) {
  Issue issue;
  issue.Code = std::string(kCycleCode);
  issue.Severity = std::string(kSeverityBlock);
  issue.PackageRefs = {cycle.Repeated};
  issue.EvidenceRefs = {};
  issue.DependencyPath.assign(cycle.Path.begin(), cycle.Path.end());
  issue.MessageKey = std::string(kMessageKeyPrefix) + std::string(kCycleCode);
  return issue;
}

}  // namespace qb::modmanager::planner
