// The per-call mover of the install swap, shared by the activator and its
// recovery: it journals each move before making it and completes it with
// the identity found at the target.
#pragma once

#include <string>
#include <vector>

#include "gamehost/deploy/deployment/activator.h"

namespace qb::gamehost::deployment {

// The folders of one instance's swap, reached from the held root of its
// storage. Every path of the plan and of the journal is named relative to
// that root, and each step opens what it works on beneath it, folder by
// folder, without following a link: a link planted anywhere on the way (the
// instance's account writes its temporary folder and the mutable roots, a
// local user may write custom storage) refuses the step instead of
// redirecting it. The paths themselves are kept for the journal and the
// messages only.
class swapSite {
 public:
  explicit swapSite(fs::Dir root) : root_(std::move(root)) {}

  const fs::Dir& root() const { return root_; }
  // The path relative to the root; fs::ErrUnsafePath for the root itself or
  // a path outside it.
  Result<fs::RelPath> relative(const std::string& path) const;
  // The folder holding the path's last element, and that element's name.
  struct entry {
    fs::Dir parent;
    std::string name;
  };
  Result<entry> parentOf(const std::string& path) const;
  // The directory the path names.
  Result<fs::Dir> open(const std::string& path) const;
  // What the path holds, a link reported as a link: nothing (exists false,
  // also when a folder on the way is missing) or the entry's type and
  // object identity. A link on the way fails (fs::ErrIsLink).
  struct state {
    bool exists = false;
    fs::FileType type = fs::FileType::Other;
    std::string identity;
  };
  Result<state> stateOf(const std::string& path) const;

 private:
  fs::Dir root_;
};

class gameMover {
 public:
  gameMover(GameDeploymentActivator& activator, const swapSite& site, GameSwapPlan plan, std::int64_t next_seq)
      : a_(activator), site_(site), plan_(std::move(plan)), next_seq_(next_seq) {}

  GameSwapPlan& plan() { return plan_; }
  const std::string& stagedOldInstall() const { return staged_old_install_; }
  // The identities of the staged old install and of the placed payload,
  // once known.
  const std::string& stagedIdentity() const { return staged_identity_; }
  const std::string& placedIdentity() const { return placed_identity_; }
  void setStagedOldInstall(std::string path, std::string identity) {
    staged_old_install_ = std::move(path);
    staged_identity_ = std::move(identity);
  }

  Error stageOldInstall(const Context& ctx);
  Error placePayload(const Context& ctx);
  // Carries the roots from the staged old install, which must still be the
  // object stage_identity names, into the install, which must be the object
  // install_identity names.
  Result<std::vector<std::string>> carryMutableRoots(const Context& ctx, const std::vector<std::string>& roots,
                                                     std::string_view stage_identity,
                                                     std::string_view install_identity);
  // Moves `from` in from_dir to `to` in to_dir and completes the journaled
  // move with the identity found at the target.
  Error renameWithFacts(const Context& ctx, const fs::Dir& from_dir, std::string_view from, const fs::Dir& to_dir,
                        std::string_view to, const GameDeploymentMove& move);

 private:
  GameDeploymentMove intent(std::string_view kind, std::string relative, std::string source, std::string target,
                            std::string identity);

  GameDeploymentActivator& a_;
  const swapSite& site_;
  GameSwapPlan plan_;
  std::int64_t next_seq_;
  std::string staged_old_install_;
  std::string staged_identity_;
  std::string placed_identity_;
};

namespace detail {

void reportStep(const GameSwapPlan& plan, std::string_view step, bool completed);
// The first move of the kind in the state, or null.
const GameDeploymentMove* firstMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind,
                                    std::string_view state);
bool anyMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind, std::string_view state);
// Whether the directory is empty; a missing entry counts as empty, a link
// or a non-directory fails with ErrGameDeploymentRepairRequired.
Result<bool> emptyDirectoryAt(const swapSite& site, const std::string& path);
// Removes the tree at path, links as links, through its held parent; a
// missing path is no error.
Error removeTreeAt(const swapSite& site, const std::string& path);

}  // namespace detail

}  // namespace qb::gamehost::deployment
