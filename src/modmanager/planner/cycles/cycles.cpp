#include "modmanager/planner/cycles/cycles.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace qb::modmanager::planner {

Error Budget::Tick() {
  if (Error err = ctx_.Err(); err) return err;
  const Time now = clock_->Now();
  if (std::optional<Time> d = ctx_.Deadline(); d && now >= *d) return ErrDeadlineExceeded;
  if (!spent_ && left_ > 0 && now < deadline_) {
    --left_;
    return {};
  }
  spent_ = true;
  return ErrLimit;
}

Result<std::optional<DependencyCycle>> FindCycle(Budget& budget, const std::vector<DependencyLink>& links) {
  // Sorted by reference, so that starts and dependencies are tried in
  // ascending byte order.
  std::map<std::string, std::vector<std::string>> adjacency;
  for (const DependencyLink& l : links) {
    if (l.Required) adjacency[l.From].push_back(l.To);
  }
  for (auto& [from, to] : adjacency) {
    std::sort(to.begin(), to.end());
    to.erase(std::unique(to.begin(), to.end()), to.end());
  }
  static const std::vector<std::string> kNone;
  auto dependencies = [&](const std::string& ref) -> const std::vector<std::string>& {
    auto it = adjacency.find(ref);
    return it == adjacency.end() ? kNone : it->second;
  };

  enum Colour : std::uint8_t { kUnseen = 0, kOnPath = 1, kDone = 2 };
  std::unordered_map<std::string, Colour> colour;
  std::vector<std::string> path;
  struct Frame {
    const std::string* ref;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;  // explicit, so a long chain cannot exhaust the thread's stack

  // Visits ref: the cycle when it is on the path, nothing when it is done,
  // else it joins the path and the stack.
  auto enter = [&](const std::string& ref) -> Result<std::optional<DependencyCycle>> {
    QB_CHECK(budget.Tick());
    Colour& c = colour[ref];
    if (c == kOnPath) return DependencyCycle{ref, path};
    if (c == kDone) return std::nullopt;
    c = kOnPath;
    path.push_back(ref);
    stack.push_back({&ref, 0});
    return std::nullopt;
  };

  for (const auto& [start, unused] : adjacency) {
    std::optional<DependencyCycle> found = QB_TRY(enter(start));
    if (found) return found;
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::vector<std::string>& deps = dependencies(*top.ref);
      if (top.next < deps.size()) {
        const std::string& dep = deps[top.next++];
        found = QB_TRY(enter(dep));
        if (found) return found;
        continue;
      }
      colour[*top.ref] = kDone;
      path.pop_back();
      stack.pop_back();
    }
  }
  return std::nullopt;
}

}  // namespace qb::modmanager::planner
