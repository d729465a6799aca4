// The per-call mover of the install swap, shared by the activator and its
// recovery: it journals each move before making it and completes it with
// the identity found at the target.
#pragma once

#include <string>
#include <vector>

#include "gamehost/deploy/deployment/activator.h"

namespace qb::gamehost::deployment {

class gameMover {
 public:
  gameMover(GameDeploymentActivator& activator, GameSwapPlan plan, std::int64_t next_seq)
      : a_(activator), plan_(std::move(plan)), next_seq_(next_seq) {}

  GameSwapPlan& plan() { return plan_; }
  const std::string& stagedOldInstall() const { return staged_old_install_; }
  void setStagedOldInstall(std::string path) { staged_old_install_ = std::move(path); }

  Error stageOldInstall(const Context& ctx);
  Error placePayload(const Context& ctx);
  Result<std::vector<std::string>> carryMutableRoots(const Context& ctx, const std::vector<std::string>& roots);
  Error renameWithFacts(const Context& ctx, const std::string& source, const std::string& target,
                        const GameDeploymentMove& move);

 private:
  GameDeploymentMove intent(std::string_view kind, std::string relative, std::string source, std::string target,
                            std::string identity);

  GameDeploymentActivator& a_;
  GameSwapPlan plan_;
  std::int64_t next_seq_;
  std::string staged_old_install_;
};

namespace detail {

void reportStep(const GameSwapPlan& plan, std::string_view step, bool completed);
// The first move of the kind in the state, or null.
const GameDeploymentMove* firstMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind,
                                    std::string_view state);
bool anyMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind, std::string_view state);
Result<bool> pathExists(const std::string& path);
Error removeTree(const std::string& path);

}  // namespace detail

}  // namespace qb::gamehost::deployment
