/*
 * Gives the objects under the official roots the owner and list they must have, and names a set of
 * roots by a hash. takeoverManagedFiles opens four roots, then runs walkTakeoverTree twice over
 * the official ones: first only to judge, then to change, with journal.Begin between. The
 * fingerprint links this to the journal, so a takeover completed for the same roots skips both
 * passes. SealModCandidate runs the same routine, without a lasting journal, on a directory still
 * waiting to be renamed into place.
 */
#include "modmanager/executor/managed_takeover.h"

#include <algorithm>
#include <chrono>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/unicode/unicode.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/managedpaths/paths.h"
#include "platform/directory_chain.h"
#include "platform/file_handle.h"

namespace qb::modmanager::executor {

namespace {

// While objects are re-protected, the authority is asked again at most
// this often.
constexpr auto kRecheckInterval = std::chrono::seconds(2);
constexpr std::size_t kMaxTakeoverSlashes = 63;

Error invalid() { return domain::CodeInvalidInput.AsError(); }

const std::vector<std::string>& allRoots() {
  static const std::vector<std::string> order = {"TEMPORARY", "MOD_JOURNAL", "INSTALL", "CONFIG"};
  return order;
}

}  // namespace

// The hash covers the game account, the official roots with path, device and inode, and the game's
// own paths, but nothing inside the trees. Files added or re-owned below a root leave it
// unchanged; another directory at the same path has another inode and so another fingerprint.
std::string ManagedFiles::takeoverFingerprint() const {
  std::string text = std::to_string(acl_.game) + "\n";
  for (const char* name : {"INSTALL", "CONFIG"}) {
    auto it = roots_.find(name);
    if (it == roots_.end()) continue;
    text += unicode::Quote(name) + " " + unicode::Quote(it->second.path) + " " + std::to_string(it->second.device) +
            " " + std::to_string(it->second.inode) + "\n";
  }
  // The walk skips these paths, so a changed list must not match a takeover completed under the
  // old one. Sorting keeps their configured order out of the hash.
  std::vector<std::string> game;
  for (const ports::ManagedPath& m : mutable_) {
    game.push_back(unicode::Quote(m.Root.String()) + " " + unicode::Quote(m.Relative.String()));
  }
  std::sort(game.begin(), game.end());
  for (const std::string& line : game) text += line + "\n";
  auto sum = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(sum.data(), sum.size()));
}

Error ManagedFiles::walkTakeoverTree(const Context& ctx, const ports::RootName& rootName, int fd,
                                     const std::string& relative, bool directory, std::int64_t& budget,
                                     const takeoverVisitor& visit) const {
  QB_CHECK(ctx.Err());
  // The path is relative to the root: 63 slashes make 64 segments, which pass, and a 65th segment
  // is refused. The budget is a reference, so one count runs through the whole recursion.
  if (budget <= 0 || static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) > kMaxTakeoverSlashes) {
    return fileConflict("depth_or_entry_limit");
  }
  --budget;
  const managedRoot* recorded = root(rootName);
  if (recorded == nullptr) return invalid();
  managedObjectInfo info = managedObject(fd, directory);
  if (info.err) return modFileError(info.err);
  if (info.status.device != recorded->device) return fileConflict("volume_mismatch");
  QB_CHECK(visit(fd, directory));
  if (!directory) return {};
  Error listed = platform::ListNames(fd, [&](std::string_view name) -> Error {
    const std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (managedpaths::ValidatePath(ports::ManagedPath{rootName, child})) return fileConflict("invalid_path");
    // The game's own paths, in whatever spelling the disk holds them, are
    // neither opened nor changed.
    const std::string key = managedpaths::foldPath(child);
    // Stepping over the entry here means that nothing beneath it is reached and no budget is
    // spent. With Pal/Saved as a game path, Pal/saved on disk is skipped while Pal itself is still
    // visited.
    for (const ports::ManagedPath& m : mutable_) {
      if (m.Root == rootName && managedpaths::foldPath(m.Relative.String()) == key) return {};
    }
    auto entry = openManagedEntry(fd, name);
    if (!entry) return modFileError(entry.error());
    Error walked = walkTakeoverTree(ctx, rootName, entry->file.fd(), child, entry->directory, budget, visit);
    return Join(walked, modFileError(entry->file.close()));
  });
  // Errors from inside the listing are already in their final form.
  return listed;
}

Result<std::shared_ptr<ManagedFiles>> takeoverManagedFiles(const Context& ctx, const TakeoverJournal& journal,
                                                           const std::vector<std::string>& officials,
                                                           const ManagedFileOptions& options,
                                                           std::uint32_t finishedTool, const Clock& clock) {
  if (!options.LocalTakeover || !options.RequireSameStagingVolume || !journal.CompleteFor || !journal.Begin ||
      !journal.Recheck || !journal.Complete || officials.empty()) {
    return Fail(invalid());
  }
  for (const std::string& o : officials) {
    if (o != "INSTALL" && o != "CONFIG") return Fail(invalid());
  }
  // Held for the whole takeover, closed (by their destructors) when it ends.
  std::map<std::string, managedParent> chains;
  std::shared_ptr<ManagedFiles> files = QB_TRY(ManagedFiles::openHeld(ctx, options, allRoots(), true, chains));
  managedACL& acl = files->acl_;
  if (finishedTool != 0 && (!gameAccount(finishedTool, acl.service) || finishedTool == acl.game)) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  // Whoever may write in the directory that holds a root can rename the
  // root away; no tool account is trusted for that.
  for (const std::string& o : officials) {
    const managedParent& chain = chains.at(o);
    if (auto r = acl.takeoverRights(chain.dirs.DescriptorAt(chain.rootIndex - 1), true); !r) {
      return Fail(modFileError(r.error()));
    }
    if (auto r = acl.takeoverRights(chain.directory(), false); !r) return Fail(modFileError(r.error()));
  }
  // Set only after the checks on the holder and the root above, which therefore run without trust
  // in the tool. The walks below accept its objects.
  acl.finishedTool = finishedTool;
  const std::string fingerprint = files->takeoverFingerprint();
  const bool completed = QB_TRY(journal.CompleteFor(ctx, fingerprint));
  if (!completed) {
    // The preflight changes nothing: an untrustworthy tree is refused
    // before a mark is left.
    std::int64_t budget = kTakeoverBudget;
    for (const std::string& o : officials) {
      const managedParent& chain = chains.at(o);
      if (Error err = chain.check(ctx)) return Fail(modFileError(err));
      QB_CHECK(files->walkTakeoverTree(ctx, o, chain.directory(), "", true, budget, [&](int fd, bool) -> Error {
        auto r = acl.takeoverRights(fd, false);
        return r ? Error() : modFileError(r.error());
      }));
    }
    // If the run breaks off after this, the next one repeats both passes, and objects already done
    // pass the inspection below.
    QB_CHECK(journal.Begin(ctx, fingerprint));
    // Each pass has its own budget, shared by its roots: 200000 objects under INSTALL leave 62144
    // for CONFIG.
    budget = kTakeoverBudget;
    for (const std::string& o : officials) {
      QB_CHECK(journal.Recheck(ctx));
      Time lastRecheck = clock.Now();
      const managedParent& chain = chains.at(o);
      if (Error err = chain.check(ctx)) return Fail(modFileError(err));
      QB_CHECK(files->walkTakeoverTree(ctx, o, chain.directory(), "", true, budget,
                                       [&](int fd, bool directory) -> Error {
                                         // An object that already passes is left alone without a
                                         // look at the clock. For one that must change, a Recheck
                                         // that is due comes before the change, so withdrawn
                                         // authority leaves it as it was.
                                         if (acl.inspect(fd, o, directory)) return {};
                                         if (clock.Since(lastRecheck) >= kRecheckInterval) {
                                           QB_CHECK(journal.Recheck(ctx));
                                           lastRecheck = clock.Now();
                                         }
                                         return modFileError(acl.protect(fd, o, directory));
                                       }));
    }
  }
  // Both root directories must pass, whatever officials names and even if the takeover was
  // completed earlier: a run for INSTALL alone still needs a CONFIG that passes.
  for (const char* name : {"INSTALL", "CONFIG"}) {
    if (Error err = acl.check(chains.at(name).directory(), name, true)) {
      return Fail(modFileError(err));
    }
  }
  // One flush through INSTALL covers CONFIG too, because the options had to ask for a single file
  // system. The last Recheck follows the flush, so withdrawn authority leaves the mark set.
  if (!completed) {
    // Every change is on disk before the mark is cleared.
    if (Error err = platform::SyncFileSystem(chains.at("INSTALL").directory())) return Fail(modFileError(err));
    QB_CHECK(journal.Recheck(ctx));
    QB_CHECK(journal.Complete(ctx, fingerprint));
  }
  return files;
}

Result<std::string> SealModCandidate(const Context& ctx, const fs::Dir& candidate, const std::string& expected,
                                     std::uint32_t finishedTool, const ManagedFileOptions& live, const Clock& clock) {
  std::shared_ptr<ManagedFiles> current = QB_TRY(ManagedFiles::Open(ctx, live));
  if (current->takeoverFingerprint() != expected) return Fail(domain::CodePlanStale.AsError());
  if (finishedTool != 0 && (!gameAccount(finishedTool, current->acl_.service) || finishedTool == current->acl_.game)) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  if (!candidate.valid()) return Fail(invalid());
  const platform::HandleStatus held = QB_TRY(platform::StatHandle(candidate.fd()));
  ManagedFileOptions options = live;
  options.Roots["INSTALL"] = candidate.name();
  // The path says where to open, the identity which directory must be found there. It was read
  // from the held descriptor, so another directory put at the path does not match.
  options.RootIdentities["INSTALL"] = {held.device, held.inode};
  TakeoverJournal unjournaled;
  // Answering false makes both passes run. The other callbacks only report a context that has
  // ended, so a seal that breaks off leaves no mark.
  unjournaled.CompleteFor = [](const Context&, const std::string&) -> Result<bool> { return false; };
  unjournaled.Begin = [](const Context& c, const std::string&) { return c.Err(); };
  unjournaled.Recheck = [](const Context& c) { return c.Err(); };
  unjournaled.Complete = [](const Context& c, const std::string&) { return c.Err(); };
  std::shared_ptr<ManagedFiles> sealed =
      QB_TRY(takeoverManagedFiles(ctx, unjournaled, {"INSTALL"}, options, finishedTool, clock));
  // A rename keeps the device and the inode: the candidate will be the
  // install under the live install's path.
  sealed->roots_.at("INSTALL").path = current->roots_.at("INSTALL").path;
  // For a live /srv/install with inode 100 and a candidate /srv/install.new with inode 200, the
  // hash is taken over /srv/install and 200.
  return sealed->takeoverFingerprint();
}

Result<std::string> ModRootFingerprint(const Context& ctx, const ManagedFileOptions& options) {
  std::shared_ptr<ManagedFiles> files = QB_TRY(ManagedFiles::Open(ctx, options));
  return files->takeoverFingerprint();
}

}  // namespace qb::modmanager::executor
