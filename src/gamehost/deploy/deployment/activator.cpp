/*
 * Swaps a prepared game payload into an instance's install directory by journaled renames, then
 * completes the new install and records its receipt. Activate checks the operation and its guards,
 * moves the old install aside, places the payload, marks the operation activated and carries the
 * mutable roots over; finalizeAt then does the remaining preparation and verification. Each rename
 * is journaled as an intent with the source's identity first, and completed only once that same
 * object is found at the target. The swap's lookups and renames start from a held storage root
 * through swapSite. Activate adds ErrGameDeploymentActivated to failures that come after the
 * payload is in place, so callers can tell them from earlier ones.
 */
#include "gamehost/deploy/deployment/activator.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/activator_internal.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deployment {

namespace stdfs = std::filesystem;

namespace detail {

// Called with false when a step starts and true when it ends. A step that fails returns before its
// second call, so the last step still open is the one that failed. A plan without the callback
// reports nothing.
void reportStep(const GameSwapPlan& plan, std::string_view step, bool completed) {
  if (plan.OnStep) plan.OnStep(step, completed);
}

// The result points into the caller's vector and is valid only while that vector lives unchanged;
// null means no move of that kind and state.
const GameDeploymentMove* firstMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind,
                                    std::string_view state) {
  for (const auto& m : moves) {
    if (m.Kind == kind && m.State == state) return &m;
  }
  return nullptr;
}

bool anyMove(const std::vector<GameDeploymentMove>& moves, std::string_view kind, std::string_view state) {
  return firstMove(moves, kind, state) != nullptr;
}

// Only "no such file" is mapped to a sentinel that callers can test with Is; for other codes just
// the message text survives.
Error stdError(std::string_view op, const std::string& path, const std::error_code& ec) {
  Error failure = Errorf("%s %s: %s", op, path, ec.message());
  if (ec == std::errc::no_such_file_or_directory) return Errorf("%w: %v", fs::ErrNotFound, failure);
  return failure;
}

// An absent path counts as empty. A caller that must tell the two apart asks stateOf as well, as
// Activate does before it moves the install directory. Anything else in the directory's place, a
// link included, needs repair.
Result<bool> emptyDirectoryAt(const swapSite& site, const std::string& path) {
  swapSite::state st = QB_TRY(site.stateOf(path));
  if (!st.exists) return true;
  if (st.type != fs::FileType::Directory) return Fail(ErrGameDeploymentRepairRequired);
  fs::Dir dir = QB_TRY(site.open(path));
  auto entries = QB_TRY(dir.ReadDir());
  return entries.empty();
}

// A missing parent means there is nothing to remove and is a success; other failures to reach the
// parent are returned.
Error removeTreeAt(const swapSite& site, const std::string& path) {
  auto held = site.parentOf(path);
  if (!held) return Is(held.error(), fs::ErrNotFound) ? Error() : held.error();
  return held->parent.RemoveAll(fs::RelPath::MustParse(held->name));
}

}  // namespace detail

Result<fs::RelPath> swapSite::relative(const std::string& path) const {
  return belowHeldRoot(root_, path);
}

// Opens the folder above path and returns it with the last name, which itself need not exist. For
// "a/b" below the root that is the handle of "a" and the name "b". Later lookups and renames
// through the entry stay in that folder even if the path comes to name another one.
Result<swapSite::entry> swapSite::parentOf(const std::string& path) const {
  fs::RelPath rel = QB_TRY(relative(path));
  std::optional<fs::RelPath> parent = rel.Parent();
  // A name directly below the root has no parent part; the root's handle is cloned so that the
  // entry owns a handle in both cases.
  fs::Dir dir = parent ? QB_TRY(root_.OpenDir(*parent)) : QB_TRY(root_.Clone());
  return entry{std::move(dir), std::string(rel.Base())};
}

Result<fs::Dir> swapSite::open(const std::string& path) const { return root_.OpenDir(QB_TRY(relative(path))); }

// Reports a missing parent and a missing last name alike as a state that does not exist. Other
// errors stay errors, so an unreadable folder is not mistaken for an absent one.
Result<swapSite::state> swapSite::stateOf(const std::string& path) const {
  auto held = parentOf(path);
  if (!held) {
    if (Is(held.error(), fs::ErrNotFound)) return state{};
    return Fail(held.error());
  }
  // Lstat describes the entry itself, so a link yields its own type and identity rather than those
  // of its target.
  auto info = held->parent.Lstat(fs::RelPath::MustParse(held->name));
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return state{};
    return Fail(info.error());
  }
  return state{.exists = true, .type = info->type, .identity = objectIdentity(*info)};
}

namespace {

// The held parent of path, missing folders on the way made (0700) beneath
// the storage root.
Result<swapSite::entry> createParent(const swapSite& site, const std::string& path) {
  auto rel = site.relative(path);
  if (!rel) return Fail(filesystemError("create_target_parent", rel.error()));
  std::optional<fs::RelPath> parent = rel->Parent();
  // A path directly below the storage root has no folders above it to make.
  if (parent) {
    if (auto made = site.root().MkdirAll(*parent, 0700); !made) {
      return Fail(filesystemError("create_target_parent", made.error()));
    }
  }
  auto held = site.parentOf(path);
  if (!held) return Fail(filesystemError("create_target_parent", held.error()));
  return held;
}

// The install-relative path as a path of this platform ("/" already is).
std::string joinRelative(const std::string& dir, const std::string& relative) {
  return (stdfs::path(dir) / stdfs::path(relative)).string();
}

// Matches the two dots anywhere, not just as a whole component: "../x" is refused, and so is a
// harmless name such as "a..b".
bool containsDotDot(std::string_view p) { return p.find("..") != std::string_view::npos; }

// Recognizes Windows forms on every platform: a leading backslash, and any second character that
// is a colon, so "C:x" counts as absolute.
bool isAbsolute(std::string_view p) {
  return !p.empty() && (p.front() == '/' || p.front() == '\\' || (p.size() >= 2 && p[1] == ':'));
}

// The entrypoints looked up beneath the held install, no link followed on
// the way.
Error verifyEntrypointsAt(const fs::Dir& dir, const std::vector<std::string>& entrypoints) {
  // An empty list passes. The first entrypoint that fails ends the check.
  for (const auto& e : entrypoints) {
    // Tested on the text as given, before CleanPath gets to rewrite it.
    if (isAbsolute(e) || containsDotDot(e)) {
      return Errorf("%w: required entrypoint escapes the payload tree", ErrGameDeploymentIdentityMismatch);
    }
    auto rel = fs::RelPath::Parse(runtime::CleanPath(e));
    if (!rel) return Join(ErrGameDeploymentIdentityMismatch, filesystemError("stat_required_entrypoint", rel.error()));
    auto info = dir.Lstat(*rel);
    if (!info) return Join(ErrGameDeploymentIdentityMismatch, filesystemError("stat_required_entrypoint", info.error()));
    // Since Lstat does not follow a final link, an entrypoint that is a link is refused here even
    // when it leads to a regular file.
    if (info->type != fs::FileType::Regular) {
      return Errorf("%w: required entrypoint is not a regular file", ErrGameDeploymentIdentityMismatch);
    }
  }
  return {};
}

// Each component of the mutable root made or found beneath the held
// install, as a real directory.
Error ensureMutableDirectoryAt(const Context& ctx, const fs::Dir& install, const std::string& relative) {
  QB_CHECK(validateGameLayoutRelativePaths({relative}));
  auto rel = fs::RelPath::Parse(runtime::CleanPath(relative));
  if (!rel) return Join(ErrGameDeploymentRepairRequired, rel.error());
  std::optional<fs::RelPath> so_far;
  // Walks from the top: for "save/world" so_far is first "save", then "save/world". Checking each
  // level stops the walk at a link or file before anything is made beneath it.
  for (std::string_view part : rel->Segments()) {
    QB_CHECK(ctx.Err());
    so_far = so_far ? QB_TRY(so_far->Child(part)) : QB_TRY(fs::RelPath::Parse(part));
    auto info = install.Lstat(*so_far);
    if (!info && Is(info.error(), fs::ErrNotFound)) {
      // Something else may create the name between the lookup and Mkdir, so ErrExists is accepted;
      // the second lookup then decides whether what is there is a real directory.
      if (Error made = install.Mkdir(*so_far, 0755); made && !Is(made, fs::ErrExists)) return made;
      info = install.Lstat(*so_far);
    }
    if (!info) return Is(info.error(), fs::ErrIsLink) ? Join(ErrGameDeploymentRepairRequired, info.error())
                                                      : info.error();
    // Also catches a link at this level, because Lstat reports the link and not the directory
    // behind it.
    if (info->type != fs::FileType::Directory) return ErrGameDeploymentRepairRequired;
  }
  return {};
}

}  // namespace

Error validateGameLayoutRelativePaths(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    // Stays true while only empty and "." components are seen. "./." therefore names the install
    // itself and is refused, while "./save" has a real component and passes.
    bool only_dots = true;  // cleans to "."
    std::size_t start = 0;
    // The bound includes root.size() so that the part after a trailing slash is visited too; the
    // last part sets start to size + 1, which ends the loop.
    while (start <= root.size()) {
      std::size_t end = root.find('/', start);
      if (end == std::string::npos) end = root.size();
      std::string_view part(root.data() + start, end - start);
      if (!part.empty() && part != ".") only_dots = false;
      start = end + 1;
    }
    if (root.empty() || isAbsolute(root) || containsDotDot(root) || only_dots) {
      return Errorf("%w: mutable root %q is not a safe relative path", ErrGameDeploymentRepairRequired, root);
    }
  }
  return {};
}

// The check finalizeAt makes on the placed install, offered for any held payload directory.
Error verifyGamePayloadEntrypoints(const fs::Dir& payload, const std::vector<std::string>& entrypoints) {
  return verifyEntrypointsAt(payload, entrypoints);
}

// Refuses missing collaborators before construction, since the constructor already dereferences
// the clock. The journal and the guards come as bare pointers and stay the caller's, so they must
// outlive the activator.
Result<std::unique_ptr<GameDeploymentActivator>> NewGameDeploymentActivator(Journal* journal,
                                                                           GameActivationGuards* guards,
                                                                           GameDeploymentActivatorOptions options) {
  if (journal == nullptr) return Fail(ErrJournalCorrupt);
  if (guards == nullptr) return Fail(Errorf("%w: activation guards are required", ErrGameDeploymentGuards));
  if (!options.storageRoot) {
    return Fail(Errorf("%w: the held root of the instances' storage is required", ErrGameDeploymentGuards));
  }
  if (options.clock == nullptr) return Fail(Error::New("game deployment activator clock is required"));
  return std::unique_ptr<GameDeploymentActivator>(new GameDeploymentActivator(*journal, *guards, std::move(options)));
}

GameDeploymentActivator::GameDeploymentActivator(Journal& journal, GameActivationGuards& guards,
                                                 GameDeploymentActivatorOptions options)
    : journal_(journal),
      guards_(guards),
      clock_(options.clock),
      moves_(std::move(options.moves)),
      storage_root_(std::move(options.storageRoot)) {
  // Only a missing sleep hook gets the platform's default here; the other hooks are kept as they
  // were passed.
  if (!moves_.sleep) moves_.sleep = platformDirectoryMoveHooks(*clock_).sleep;
}

Result<swapSite> GameDeploymentActivator::openSite(const Context& ctx, std::string_view instance_id) {
  // The root is asked for anew on each call, so each Activate or finalizeAfterActivation works
  // beneath the root held for that run.
  auto root = storage_root_(ctx, instance_id);
  if (!root) return Fail(filesystemError("open_instance_storage", root.error()));
  return swapSite(std::move(*root));
}

Error GameDeploymentActivator::runGuards(const Context& ctx, const GameSwapPlan& plan) {
  struct guard {
    const char* name;
    std::function<Error()> check;
  };
  // Run in this order, and the first refusal ends the series. The stopped process is checked last,
  // which makes it the most recent answer when the swap goes on.
  const guard guards[] = {
      {"deletion fence", [&] { return guards_.VerifyDeletionFence(ctx, plan.InstanceID); }},
      {"permission epoch", [&] { return guards_.VerifyPermissionEpoch(ctx, plan.OperationID, plan.InstanceID); }},
      {"release authorization", [&] { return guards_.VerifyReleaseAuthorized(ctx, plan.InstanceID, plan.ReleaseID); }},
      {"space budget", [&] { return guards_.VerifySpaceBudget(ctx, plan.InstanceID); }},
      {"process stopped", [&] { return guards_.VerifyProcessStopped(ctx, plan.InstanceID); }},
  };
  for (const auto& g : guards) {
    QB_CHECK(ctx.Err());
    // Formatted, not wrapped: a guard's own sentinels must not leak through.
    if (Error err = g.check(); err) return Errorf("%w: %s: %v", ErrGameDeploymentGuards, g.name, err);
  }
  return {};
}

// Counts the recorded moves and adds one, which relies on the numbers running from 1 without gaps.
// With two moves recorded, the next is 3.
Result<std::int64_t> GameDeploymentActivator::nextMoveSeq(const Context& ctx, std::string_view operation_id) {
  auto moves = QB_TRY(GameDeploymentMoves(journal_, ctx, operation_id));
  return static_cast<std::int64_t>(moves.size()) + 1;
}

// Takes the next sequence number on each call, so build exactly one intent per move, in the order
// they are recorded. An update with no earlier moves numbers the staging 1, the placement 2 and
// the first carried root 3.
GameDeploymentMove gameMover::intent(std::string_view kind, std::string relative, std::string source,
                                     std::string target, std::string identity) {
  return GameDeploymentMove{.OperationID = plan_.OperationID,
                            .MoveSeq = next_seq_++,
                            .Kind = std::string(kind),
                            .RelativePath = std::move(relative),
                            .SourcePath = std::move(source),
                            .TargetPath = std::move(target),
                            .SourceIdentity = std::move(identity)};
}

// Performs a move whose intent is already in the journal and confirms its outcome. The move counts
// as completed only if the entry now at the target has the identity read at the source.
Error gameMover::renameWithFacts(const Context& ctx, const fs::Dir& from_dir, std::string_view from,
                                 const fs::Dir& to_dir, std::string_view to, const GameDeploymentMove& move) {
  QB_CHECK(ctx.Err());
  directoryMove moved = moveDeploymentDirectoryAt(ctx, from_dir, from, to_dir, to, move.SourcePath, move.TargetPath,
                                                  move.SourceIdentity, a_.moves_);
  Error result;
  if (moved.err) {
    // Files held open by a process get a sentinel of their own, so that callers can tell an
    // occupied directory from other rename failures.
    result = isDeploymentFileInUse(moved.err) ? Join(ErrGameDeploymentOccupied, moved.err) : moved.err;
  } else {
    // Read in the held target folder: what the rename put there, whatever
    // the path names meanwhile.
    auto found = to_dir.Lstat(fs::RelPath::MustParse(to));
    if (!found) {
      result = filesystemError("read_target_identity", found.error());
    } else if (const std::string identity = objectIdentity(*found); identity == move.SourceIdentity) {
      // Without this record a later attempt does not find the move among the completed ones, even
      // though the directory has already changed place.
      if (Error err = CompleteGameDeploymentMove(a_.journal_, ctx, move.OperationID, move.MoveSeq, identity); err) {
        result = stepError("record_move_completion", err);
      }
    } else {
      result = filesystemError("verify_target_identity", ErrGameDeploymentIdentityMismatch);
    }
  }
  // The payload is in place although the journal may not say so yet.
  if (result && moved.moved && move.Kind == kMovePlacePayload) return Join(result, ErrGameDeploymentActivated);
  return result;
}

namespace {

// A whole directory the swap moves: its held parent, its name, its identity.
// A link in its place is refused, never moved or followed.
struct movedDirectory {
  swapSite::entry held;
  std::string identity;
};
// The identity read here goes into the intent and is what renameWithFacts compares after the
// rename, so it must be read before anything moves.
Result<movedDirectory> directoryToMove(const swapSite& site, const std::string& path) {
  auto held = site.parentOf(path);
  if (!held) return Fail(filesystemError("read_source_identity", held.error()));
  auto info = held->parent.Lstat(fs::RelPath::MustParse(held->name));
  if (!info) return Fail(filesystemError("read_source_identity", info.error()));
  if (info->type != fs::FileType::Directory) {
    return Fail(Errorf("%w: %s is not a directory", ErrGameDeploymentRepairRequired, path));
  }
  return movedDirectory{std::move(*held), objectIdentity(*info)};
}

}  // namespace

Error gameMover::stageOldInstall(const Context& ctx) {
  movedDirectory install = QB_TRY(directoryToMove(site_, plan_.InstallDir));
  swapSite::entry stage = QB_TRY(createParent(site_, plan_.OldStageDir));
  // Recording comes before renaming: an interruption between the two leaves an intent without
  // effect, whereas the other order could leave a moved install that the journal knows nothing of.
  GameDeploymentMove m = intent(kMoveStageOldInstall, "", plan_.InstallDir, plan_.OldStageDir, install.identity);
  QB_CHECK(RecordGameDeploymentMove(a_.journal_, ctx, m));
  QB_CHECK(renameWithFacts(ctx, install.held.parent, install.held.name, stage.parent, stage.name, m));
  // Set only after the rename is confirmed. An empty value tells Activate that no old install was
  // staged and there is nothing to carry roots from.
  staged_old_install_ = plan_.OldStageDir;
  staged_identity_ = install.identity;
  return {};
}

// Expects the install path to be free, either because stageOldInstall moved the old directory away
// or because none existed.
Error gameMover::placePayload(const Context& ctx) {
  swapSite::entry install = QB_TRY(createParent(site_, plan_.InstallDir));
  movedDirectory staging = QB_TRY(directoryToMove(site_, plan_.StagingDir));
  GameDeploymentMove m = intent(kMovePlacePayload, "", plan_.StagingDir, plan_.InstallDir, staging.identity);
  QB_CHECK(RecordGameDeploymentMove(a_.journal_, ctx, m));
  QB_CHECK(renameWithFacts(ctx, staging.held.parent, staging.held.name, install.parent, install.name, m));
  // Kept so that carryMutableRoots can confirm that it is writing into the payload just placed.
  placed_identity_ = staging.identity;
  return {};
}

namespace {

// A directory of the swap opened beneath the storage root and confirmed to
// be the object the journal recorded.
Result<fs::Dir> openRecorded(const swapSite& site, const std::string& path, std::string_view identity) {
  // An empty identity is refused outright, since there would be nothing to compare the directory
  // with.
  if (identity.empty()) return Fail(Errorf("%w: no identity recorded for %s", ErrGameDeploymentRepairRequired, path));
  fs::Dir dir = QB_TRY(site.open(path));
  // Read from the opened handle, not looked up by path again, so the directory that is checked is
  // the one returned.
  fs::FileInfo info = QB_TRY(dir.Info());
  if (objectIdentity(info) != identity) {
    return Fail(Errorf("%w: %s is not the directory recorded (%s)", ErrGameDeploymentIdentityMismatch, path, identity));
  }
  return dir;
}

// Why a root cannot be carried: a link in its place or on the way to it.
Error linkedRoot(std::string_view root, std::string_view where, const Error& cause) {
  return Errorf("%w: mutable root %q passes through a link in the %s: %v", ErrGameDeploymentRepairRequired, root,
                where, cause);
}

}  // namespace

// Moves the user-changeable directories from the staged old install into the new one and returns
// those that were moved. The two identities are those recorded when the trees were staged and
// placed.
Result<std::vector<std::string>> gameMover::carryMutableRoots(const Context& ctx,
                                                              const std::vector<std::string>& roots,
                                                              std::string_view stage_identity,
                                                              std::string_view install_identity) {
  std::vector<std::string> sorted = roots;
  // Puts a root before the roots nested in it. With "save" and "save/world", moving "save" takes
  // "world" along and the second root is then skipped as missing. In the other order "world" would
  // be moved first and then deleted when the target "save" is cleared.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> carried;
  if (sorted.empty()) return carried;
  // Both trees are held for the whole carry; each root is walked in them
  // component by component, so a link anywhere on a root's path (the
  // instance's account writes the mutable roots of the old install) refuses
  // the carry instead of moving what the link leads to.
  fs::Dir stage = QB_TRY(openRecorded(site_, plan_.OldStageDir, stage_identity));
  fs::Dir install = QB_TRY(openRecorded(site_, plan_.InstallDir, install_identity));
  for (const auto& root : sorted) {
    QB_CHECK(ctx.Err());
    // These full paths go into the journal and messages; the rename itself uses the held parents
    // and the name.
    const std::string source = joinRelative(plan_.OldStageDir, root);
    const std::string target = joinRelative(plan_.InstallDir, root);
    fs::RelPath rel = QB_TRY(fs::RelPath::Parse(runtime::CleanPath(root)));
    std::optional<fs::RelPath> parent = rel.Parent();
    const fs::RelPath name = fs::RelPath::MustParse(rel.Base());
    // A root of one component, such as "save", lies directly in the install, so the tree's own
    // handle is cloned as its parent.
    auto source_parent = parent ? stage.OpenDir(*parent) : stage.Clone();
    if (!source_parent) {
      // A root that the old install does not have is skipped, not refused; finalizeAt later
      // creates it as an empty directory.
      if (Is(source_parent.error(), fs::ErrNotFound)) continue;
      if (Is(source_parent.error(), fs::ErrIsLink)) return Fail(linkedRoot(root, "old install", source_parent.error()));
      return Fail(source_parent.error());
    }
    auto info = source_parent->Lstat(name);
    if (!info) {
      if (Is(info.error(), fs::ErrNotFound)) continue;
      return Fail(info.error());
    }
    // The last component needs its own check, as Lstat returns a link there as an ordinary result
    // instead of an error.
    if (info->type == fs::FileType::Symlink) {
      return Fail(linkedRoot(root, "old install", Errorf("%s is a link", source)));
    }
    // Reported at the first root that is really there, so a run with nothing to carry shows no
    // such step at all.
    if (carried.empty()) detail::reportStep(plan_, "CARRY_MUTABLE_ROOTS", false);
    const std::string identity = objectIdentity(*info);
    // The payload need not hold the folders above a nested root: they are
    // made in the new install (as its mutable directories are), beneath the
    // held install and never through a link.
    auto target_parent = parent ? install.MkdirAll(*parent, 0755) : install.Clone();
    if (!target_parent) {
      if (Is(target_parent.error(), fs::ErrIsLink)) return Fail(linkedRoot(root, "new install", target_parent.error()));
      return Fail(target_parent.error());
    }
    // The payload may ship its own version of this root. It is removed so that the name is free
    // for the rename, and the old install's content takes its place.
    QB_CHECK(target_parent->RemoveAll(name));
    GameDeploymentMove m = intent(kMoveCarryMutableRoot, root, source, target, identity);
    QB_CHECK(RecordGameDeploymentMove(a_.journal_, ctx, m));
    QB_CHECK(renameWithFacts(ctx, *source_parent, name.str(), *target_parent, name.str(), m));
    carried.push_back(root);
  }
  if (!carried.empty()) detail::reportStep(plan_, "CARRY_MUTABLE_ROOTS", true);
  return carried;
}

// Does the whole swap for an operation awaiting activation. An attempt interrupted after staging
// the old install can be run again and resumes from the journal; one already marked activated is
// refused here and is left to finalizeAfterActivation.
Result<GameActivationOutcome> GameDeploymentActivator::Activate(const Context& ctx, const GameSwapPlan& plan) {
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, plan.OperationID));
  const GameDeploymentRecord& row = loaded.record;
  if (!loaded.found || !row.Terminal.empty() || row.Activated || row.Phase != kPhaseActivating) {
    return Fail(Errorf("%w: operation %s is not awaiting activation", ErrGameDeploymentStale, plan.OperationID));
  }
  detail::reportStep(plan, "RUN_ACTIVATION_GUARDS", false);
  QB_CHECK(runGuards(ctx, plan));
  // Both pairs are checked before anything moves, because a rename cannot carry a directory to
  // another volume.
  QB_CHECK(verifySameVolume(plan.StagingDir, plan.InstallDir));
  QB_CHECK(verifySameVolume(plan.OldStageDir, plan.InstallDir));
  QB_CHECK(validateGameLayoutRelativePaths(plan.Layout.MutableRoots));
  // finalizeAt skips the ACL step when the callback is empty, so its absence has to be caught
  // here, before the swap.
  if (!plan.Layout.MutableRoots.empty() && !plan.ApplyLayoutACL) {
    return Fail(Errorf("%w: layout ACL application is required for mutable roots", ErrGameDeploymentGuards));
  }
  auto moves = QB_TRY(GameDeploymentMoves(journal_, ctx, plan.OperationID));
  auto fact = QB_TRY(LoadGameInstallationFact(journal_, ctx, plan.InstanceID));
  // Every step from here on is taken beneath the storage root held now.
  const swapSite site = QB_TRY(openSite(ctx, plan.InstanceID));
  detail::reportStep(plan, "RUN_ACTIVATION_GUARDS", true);
  // The last chance to refuse: an error from this hook ends the run before the mover has touched a
  // directory.
  if (plan.BeforeSwap) QB_CHECK(plan.BeforeSwap(ctx, row));

  // Numbering continues after the moves of earlier attempts: with one move already recorded, this
  // run starts at 2.
  gameMover mover(*this, site, plan, static_cast<std::int64_t>(moves.size()) + 1);
  bool first_install = false;
  // Only a completed staging is resumed. An intent that was never completed falls to the other
  // branch, which looks at the directories afresh.
  if (const GameDeploymentMove* staged = detail::firstMove(moves, kMoveStageOldInstall, kMoveCompleted)) {
    // A previous attempt staged the old install and was interrupted.
    swapSite::state current = QB_TRY(site.stateOf(staged->TargetPath));
    if (!current.exists) {
      return Fail(Errorf("%w: staged old install %s is gone", fs::ErrNotFound, staged->TargetPath));
    }
    // The name alone proves nothing; the directory must still be the object that was staged, since
    // roots are carried out of it later.
    if (current.identity != staged->TargetIdentity) {
      return Fail(Errorf("%w: staged old install identity %s does not match fact %s",
                         ErrGameDeploymentIdentityMismatch, current.identity, staged->TargetIdentity));
    }
    const bool empty = QB_TRY(detail::emptyDirectoryAt(site, staged->TargetPath));
    // Reaches the same answer as the interrupted attempt by examining the staged directory in
    // place of the install directory.
    first_install = !fact.found && empty;
    // The earlier attempt may have used the placeholder instead of the plan's stage path, so the
    // path comes from the journal.
    mover.plan().OldStageDir = staged->TargetPath;
    mover.setStagedOldInstall(staged->TargetPath, staged->TargetIdentity);
  } else {
    detail::reportStep(plan, "STAGE_OLD_INSTALL", false);
    auto install_empty = detail::emptyDirectoryAt(site, plan.InstallDir);
    if (!install_empty) return Fail(stepError("prepare_first_install_directories", install_empty.error()));
    // Needs both signs: no recorded installation and an empty or absent install directory. Files
    // without a recorded installation make it an update, so the mutable roots among them are
    // carried over.
    first_install = !fact.found && *install_empty;
    // An occupied stage path would block the rename, or hold an old install that this operation
    // did not put there. An empty one is tolerated on a first install, which moves to the
    // placeholder instead.
    if (QB_TRY(site.stateOf(plan.OldStageDir)).exists) {
      const bool stage_empty = QB_TRY(detail::emptyDirectoryAt(site, plan.OldStageDir));
      if (!(first_install && stage_empty)) {
        return Fail(Errorf("%w: staged old install %s already exists", ErrGameDeploymentStale, plan.OldStageDir));
      }
    }
    // With no install directory there is nothing to stage, and the payload can be placed straight
    // away.
    if (QB_TRY(site.stateOf(plan.InstallDir)).exists) {
      // The placeholder's name comes from a hash of the operation ID, so each attempt of one
      // operation computes the same name, in a form that suits a file name whatever the ID
      // contains.
      if (first_install) {
        // The empty install directory goes to a placeholder of its own, so
        // that the old-install stage stays free for what it is named for.
        const std::string placeholder =
            (stdfs::path(plan.OldStageDir).parent_path() /
             (".empty-install-" + encoding::HexEncode(crypto::Sha256Sum(plan.OperationID))))
                .string();
        // No completed staging is on record at this point, so a placeholder that already exists is
        // unaccounted for and stops the run.
        if (QB_TRY(site.stateOf(placeholder)).exists) return Fail(ErrGameDeploymentStale);
        mover.plan().OldStageDir = placeholder;
      }
      if (Error err = mover.stageOldInstall(ctx); err) return Fail(stepError("stage_old_install", err));
    }
    detail::reportStep(plan, "STAGE_OLD_INSTALL", true);
  }

  detail::reportStep(plan, "PLACE_PAYLOAD", false);
  if (Error err = mover.placePayload(ctx); err) return Fail(stepError("place_payload", err));
  detail::reportStep(plan, "PLACE_PAYLOAD", true);

  detail::reportStep(plan, "MARK_ACTIVATED", false);
  // Marked only after the placement is confirmed. The staged path is stored with it, empty when
  // nothing was staged.
  if (Error err = MarkGameDeploymentActivated(journal_, ctx, plan.OperationID, mover.stagedOldInstall()); err) {
    return Fail(Errorf("%w: %w", ErrGameDeploymentActivated, err));
  }
  detail::reportStep(plan, "MARK_ACTIVATED", true);

  GameActivationOutcome outcome;
  outcome.FirstInstall = first_install;
  // An update whose install directory was absent staged nothing: there is
  // no old install to carry roots from.
  if (!first_install && !mover.stagedOldInstall().empty()) {
    // Runs before finalizeAt, which creates the roots still missing; the carried data must already
    // be in its place by then.
    auto carried = mover.carryMutableRoots(ctx, plan.Layout.MutableRoots, mover.stagedIdentity(),
                                           mover.placedIdentity());
    if (!carried) return Fail(Errorf("%w: %w", ErrGameDeploymentActivated, carried.error()));
    outcome.CarriedRoots = std::move(*carried);
  }
  auto revision = finalizeAt(ctx, site, plan);
  if (!revision) return Fail(Errorf("%w: %w", ErrGameDeploymentActivated, revision.error()));
  outcome.ReceiptRevision = *revision;
  return outcome;
}

// Completes an operation whose payload is already placed, beneath a storage root opened for this
// call. Unlike Activate, it returns errors without adding ErrGameDeploymentActivated.
Result<std::int64_t> GameDeploymentActivator::finalizeAfterActivation(const Context& ctx, const GameSwapPlan& plan) {
  const swapSite site = QB_TRY(openSite(ctx, plan.InstanceID));
  return finalizeAt(ctx, site, plan);
}

// Takes the operation from activating through configuring to verifying the install, then records
// it. It resumes by phase: a run interrupted while configuring repeats all of the preparation, one
// interrupted while verifying goes straight to the entrypoints. The ACL and config callbacks must
// therefore tolerate running more than once.
Result<std::int64_t> GameDeploymentActivator::finalizeAt(const Context& ctx, const swapSite& site,
                                                         const GameSwapPlan& plan) {
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, plan.OperationID));
  if (!loaded.found) return Fail(Errorf("%w: operation %s vanished", ErrGameDeploymentStale, plan.OperationID));
  // Holds the phase found on entry; the advance below does not change it, so a run that began in
  // activating still does the preparation.
  const std::string phase = loaded.record.Phase;
  if (phase == kPhaseActivating) {
    QB_CHECK(AdvanceGameDeploymentPhase(journal_, ctx, plan.OperationID, kPhaseActivating, kPhaseConfiguring));
  }
  // A failure to open is kept, not returned at once, so that the first step that needs the
  // directory reports it under its own name.
  auto install = site.open(plan.InstallDir);
  if (phase != kPhaseVerifyingInstall) {
    detail::reportStep(plan, "PREPARE_MUTABLE_ROOTS", false);
    for (const auto& root : plan.Layout.MutableRoots) {
      if (!install) return Fail(stepError("prepare_mutable_root", install.error()));
      if (Error err = ensureMutableDirectoryAt(ctx, *install, root); err) {
        return Fail(stepError("prepare_mutable_root", err));
      }
    }
    detail::reportStep(plan, "PREPARE_MUTABLE_ROOTS", true);
    // Follows the creation of the mutable roots, so that the callback finds all of them present.
    if (plan.ApplyLayoutACL) {
      detail::reportStep(plan, "APPLY_LAYOUT_ACL", false);
      if (Error err = plan.ApplyLayoutACL(ctx); err) return Fail(Wrap(err, "layout ACL application failed: %w"));
      detail::reportStep(plan, "APPLY_LAYOUT_ACL", true);
    }
    if (plan.ProjectConfig) {
      detail::reportStep(plan, "PROJECT_CONFIG", false);
      if (Error err = plan.ProjectConfig(ctx); err) return Fail(Wrap(err, "config reprojection failed: %w"));
      detail::reportStep(plan, "PROJECT_CONFIG", true);
    }
    // Advanced only when all preparation has succeeded; an interruption before this line makes the
    // next run do it again.
    QB_CHECK(AdvanceGameDeploymentPhase(journal_, ctx, plan.OperationID, kPhaseConfiguring, kPhaseVerifyingInstall));
  }
  detail::reportStep(plan, "VERIFY_INSTALL_ENTRYPOINTS", false);
  Error verified = install ? verifyEntrypointsAt(*install, plan.Layout.RequiredEntrypoints)
                           : Join(ErrGameDeploymentIdentityMismatch,
                                  filesystemError("stat_required_entrypoint", install.error()));
  // Missing entrypoints at this point mean that the placed install is incomplete, so the error
  // also asks for repair. No receipt is written.
  if (verified) return Fail(stepError("verify_install_entrypoints", Join(ErrGameDeploymentRepairRequired, verified)));
  detail::reportStep(plan, "VERIFY_INSTALL_ENTRYPOINTS", true);
  detail::reportStep(plan, "RECORD_INSTALL_RECEIPT", false);
  auto revision = recordReceipt(ctx, plan);
  if (!revision) return Fail(stepError("record_install_receipt", revision.error()));
  detail::reportStep(plan, "RECORD_INSTALL_RECEIPT", true);
  return *revision;
}

Result<std::int64_t> GameDeploymentActivator::recordReceipt(const Context& ctx, const GameSwapPlan& plan) {
  auto fact = QB_TRY(LoadGameInstallationFact(journal_, ctx, plan.InstanceID));
  // Counts up from the recorded installation: revision 4 is followed by 5, and an instance without
  // a record starts at 1. As the number comes from the fact and not from the receipts, a run that
  // stopped between the two writes below computes the same number again.
  const std::int64_t revision = fact.found ? fact.fact.ReceiptRevision + 1 : 1;
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, plan.OperationID));
  if (!loaded.found) return Fail(Errorf("%w: operation %s vanished", ErrGameDeploymentStale, plan.OperationID));
  const GameDeploymentRecord& row = loaded.record;
  GameInstallReceipt receipt{.OperationID = plan.OperationID,
                             .InstanceID = plan.InstanceID,
                             .GameID = row.GameID,
                             .ReleaseID = plan.ReleaseID,
                             .ProfileID = plan.Layout.ProfileID,
                             .ContentProofSHA256 = row.ContentProofSHA256,
                             .UpstreamVersion = plan.UpstreamVersion,
                             .UpstreamBuildIdentity = plan.UpstreamBuildIdentity,
                             .SourceRevision = row.SourceRevision,
                             .AdapterRevision = plan.AdapterRevision,
                             .RuntimePackageIDs = plan.RuntimePackageIDs,
                             .InstalledAt = now()};
  // Written before the installation fact, so that the fact does not announce a ready install whose
  // receipt failed to be recorded.
  QB_CHECK(RecordGameDeploymentReceipt(journal_, ctx, receipt));
  // Desired and installed release are both set to the one just placed, which declares the instance
  // up to date and ready.
  GameInstallationFact next{.InstanceID = plan.InstanceID,
                            .GameID = row.GameID,
                            .DesiredReleaseID = plan.ReleaseID,
                            .InstalledReleaseID = plan.ReleaseID,
                            .ProfileID = plan.Layout.ProfileID,
                            .State = std::string(kInstallationReady),
                            .ReceiptRevision = revision,
                            .ContentProofSHA256 = row.ContentProofSHA256,
                            .LastOperationID = plan.OperationID,
                            .InstalledAt = receipt.InstalledAt,
                            .UpdatedAt = now()};
  QB_CHECK(SaveGameInstallationFact(journal_, ctx, next));
  return revision;
}

}  // namespace qb::gamehost::deployment
