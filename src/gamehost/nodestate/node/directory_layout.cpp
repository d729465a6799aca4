/*
 * Builds paths and folder handles below one storage root and refuses those that leave it. A path
 * is compared with the root as text first, then the platform confirms it on disk; work that opens,
 * makes or moves folders starts from the platform's root handle and goes down beneath it. A layout
 * needs a platform to do anything, so one comes from the two opening functions or is a copy of
 * their result. Calls that name or open an instance's folders let a bound resolver pick another
 * layout, which then works from its own root. The fallback copy has that resolver removed, so the
 * hand-over ends.
 */
#include "gamehost/nodestate/node/directory_layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/handed_folders.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/protected_folder.h"
#include "platform/tree_access.h"

namespace qb::gamehost {

namespace {

// The storage root, proven the folder recorded, is the service's own: the
// passages its accounts need through the folders it holds may be given.
Result<fs::Dir> adopted(Result<fs::Dir> root) {
  // Only a handle that was really opened is adopted; a failed open passes through with its error
  // untouched.
  if (root) ::qb::platform::AdoptServiceFolder(root->fd());
  return root;
}

// Adds a slash only where base does not already end in one, so "/" and "state" give "/state"
// rather than "//state". The name is appended as it is, so callers check it before or verify the
// result after.
std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The path below root (empty for root itself), or none when the path
// lexically leaves root or cannot be made relative to it.
std::optional<std::string> relativeTo(const std::string& root, std::string_view path) {
  // The empty test has to come first, since path[0] is read next. A relative path has no place to
  // be measured from and gives none.
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string clean = runtime::CleanPath(path);
  // An empty string and none mean different things: the first is the root itself, which is inside,
  // the second is a path outside. Callers must test the optional before its text.
  if (clean == root) return std::string();
  if (root == "/") return clean.substr(1);
  // The character after the prefix must be a slash, or a sibling with a longer name would pass.
  // With root "/srv/gh", "/srv/gh/state" gives "state", while "/srv/gh2/state" has '2' at that
  // place and gives none.
  if (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 && clean[root.size()] == '/') {
    return clean.substr(root.size() + 1);
  }
  return std::nullopt;
}

bool contentAddress(std::string_view v) { return encoding::IsSHA256Hex(v); }

// Expects a clean path holding at least one slash: "/a/b" gives "/a" and "b", and "/a" gives "/"
// and "a" through the special case for a slash at 0. A name without a slash comes back as both
// parent and leaf.
std::pair<std::string, std::string> splitParent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return {parent, path.substr(slash + 1)};
}

// The folders that lead to an instance's files, its root among them, are
// the service's: it makes them and gives the instance's game account a
// passage through them, and that account owns only what it writes inside
// the folders granted to it. A folder another account owns, or may write
// in (a tree put back by another user, a folder made in the service's
// place, an entry its access list gives), is refused: that account could
// rename what lies in it, and a game would start on its files.
//
// A refusal is the storage root's fault and, for the road that asked, the
// runtime failure of a path it may not act on (UNSAFE_MANAGED_PATH), so
// that every road's result names it alike; its text keeps the command that
// closes it.
Error refusedInstanceFolder(const Error& err) {
  // All three errors stay wrapped, so a caller can test the result for the runtime failure, for
  // the storage root's refusal or for the platform's own reason.
  return Errorf("%w: %w: %w", runtime::NewFailure(runtime::kUnsafeManagedPath, "judge_instance_folders"),
                ErrUnsafeStorageRoot, err);
}

// The check runs on the open handle; shown is only the path given for the message. The owner
// argument says which accounts may hold or write in this one folder.
Error judgeInstanceFolder(const fs::Dir& dir, const std::string& shown, const ::qb::platform::FolderOwner& owner) {
  if (Error err = ::qb::platform::CheckOwnFolderAt(dir.fd(), "the instance folder", shown, owner)) {
    return refusedInstanceFolder(err);
  }
  return {};
}

}  // namespace

// The other methods lean on these rules: relativeTo compares the root as a plain prefix, which
// works only when it is absolute and already clean. The emptiness test also guards the read of
// Path[0].
Error validateCanonicalRoot(const CanonicalRoot& root) {
  if (root.Identity.empty() || root.Identity.size() > 256) return ErrUnsafeStorageRoot;
  if (root.Path.empty() || root.Path[0] != '/') return ErrUnsafeStorageRoot;
  if (runtime::CleanPath(root.Path) != root.Path) return ErrUnsafeStorageRoot;
  if (root.Path == "/") return ErrUnsafeStorageRoot;  // the volume root itself
  return {};
}

// Checks the candidate before the platform is asked anything, then accepts the platform's root
// only if it has a valid form and is confirmed on disk. The candidate's ID and revision are not
// kept in the layout; later calls use the canonical root alone.
Result<DirectoryLayout> OpenDirectoryLayout(const Context& ctx, const StorageRootCandidate& candidate,
                                            std::shared_ptr<DirectoryPlatform> platform) {
  if (!platform) return Fail(Error::New("game host directory layout requires a platform verifier"));
  QB_CHECK(validateIdentifier("storage root candidate ID", candidate.ID));
  if (candidate.Revision == 0) {
    return Fail(Errorf("%w: storage root candidate revision must be positive", ErrInvalidCommand));
  }
  Result<CanonicalRoot> root = platform->CanonicalizeStorageRoot(ctx, candidate);
  if (!root) return Fail(Errorf("canonicalize game host storage root: %w", root.error()));
  QB_CHECK(validateCanonicalRoot(*root));
  // The root is checked against itself, so a path that no longer leads to the recorded folder is
  // refused before a layout exists.
  if (Error err = platform->VerifyContained(ctx, *root, root->Path); err) {
    return Fail(Errorf("verify game host storage root identity: %w", err));
  }
  DirectoryLayout layout;
  layout.root_ = std::move(*root);
  layout.platform_ = std::move(platform);
  return layout;
}

// Takes no context because it makes no platform call. The candidate and the root's form are still
// checked, so a layout from here meets the same rules as one from OpenDirectoryLayout.
Result<DirectoryLayout> OpenDirectoryLayoutAt(const StorageRootCandidate& candidate, CanonicalRoot root,
                                              std::shared_ptr<DirectoryPlatform> platform) {
  if (!platform) return Fail(Error::New("game host directory layout requires a platform verifier"));
  QB_CHECK(validateIdentifier("storage root candidate ID", candidate.ID));
  if (candidate.Revision == 0) {
    return Fail(Errorf("%w: storage root candidate revision must be positive", ErrInvalidCommand));
  }
  QB_CHECK(validateCanonicalRoot(root));
  DirectoryLayout layout;
  layout.root_ = std::move(root);
  layout.platform_ = std::move(platform);
  return layout;
}

std::pair<std::string, std::string> DirectoryLayout::RootIdentity() const {
  if (!platform_) return {};
  return {root_.Path, root_.Identity};
}

// Run before root_ is used, since a default layout has neither a platform nor a root. Past this
// point platform_ may be dereferenced.
Error DirectoryLayout::check() const {
  if (!platform_) return ErrUnsafeStorageRoot;
  return validateCanonicalRoot(root_);
}

// The text check comes first, so a path outside the root gives ErrPathEscape without reaching the
// platform. The root itself passes, because relativeTo then returns an empty string and not none.
Error DirectoryLayout::verify(const Context& ctx, const std::string& path) const {
  QB_CHECK(check());
  if (!relativeTo(root_.Path, path)) return ErrPathEscape;
  if (Error err = platform_->VerifyContained(ctx, root_, path); err) {
    // The platform's reason is kept as text only: every refusal on disk is
    // the storage root's to answer for.
    return Errorf("%w: %v", ErrUnsafeStorageRoot, err);
  }
  return {};
}

Error DirectoryLayout::VerifyManagedPath(const Context& ctx, const std::string& path) const {
  return verify(ctx, path);
}

// Moving "/srv/gh/staging/j1" to "/srv/gh/instances/a" opens "staging" and "instances" and renames
// j1 to a between the two handles. Both parent folders must already exist. The root itself cannot
// be moved: verify accepts it, but its parent lies outside and OpenManagedDirectory answers
// ErrPathEscape.
Error DirectoryLayout::MoveManagedPath(const Context& ctx, const std::string& source, const std::string& target) const {
  QB_CHECK(verify(ctx, source));
  QB_CHECK(verify(ctx, target));
  auto [source_parent, source_leaf] = splitParent(runtime::CleanPath(source));
  auto [target_parent, target_leaf] = splitParent(runtime::CleanPath(target));
  // Both folders are reached from the platform's held root, never by their
  // names: the storage root may lie in a folder a user owns, who can put a
  // link in its place at any moment after the checks above.
  fs::Dir from = QB_TRY(OpenManagedDirectory(ctx, source_parent));
  fs::Dir to = QB_TRY(OpenManagedDirectory(ctx, target_parent));
  fs::RelPath from_name = QB_TRY(fs::RelPath::Parse(source_leaf));
  fs::RelPath to_name = QB_TRY(fs::RelPath::Parse(target_leaf));
  // NoReplace makes an existing target an error, so nothing is overwritten and neither folder is
  // flushed.
  QB_CHECK(from.Rename(from_name, to, to_name, fs::RenameMode::NoReplace));
  // The rename is durable once both folders are flushed.
  return Join(to.Sync(), from.Sync());
}

Result<std::string> DirectoryLayout::JournalLocation(const Context& ctx) const {
  QB_CHECK(check());
  std::string state = join(root_.Path, "state");
  // The folder is verified on its own before the file in it, so a refusal of "state" is reported
  // before the database path is tried.
  QB_CHECK(verify(ctx, state));
  std::string db = join(state, "gamehost.db");
  QB_CHECK(verify(ctx, db));
  return db;
}

// The layout returned is the one that does the instance's work. A resolver that answers with no
// layout falls through to the copy below, which keeps this layout's root and settings.
Result<std::shared_ptr<const DirectoryLayout>> DirectoryLayout::ForInstance(const Context& ctx,
                                                                            std::string_view instance_id) const {
  if (!platform_) return Fail(ErrUnsafeStorageRoot);
  if (resolve_instance_) {
    // Callers pass the instance on to this layout, so a resolver must not answer with one that
    // resolves back to itself; the calls would never end.
    std::shared_ptr<const DirectoryLayout> resolved = QB_TRY(resolve_instance_(ctx, instance_id));
    // The instance's own storage is judged as the layout that resolved it.
    if (resolved && handed_accounts_ && !resolved->handed_accounts_) {
      // Only the account resolver is carried over, and only when the resolved layout has none. Its
      // root, its direct setting and the group its instance root is open to remain its own.
      return std::shared_ptr<const DirectoryLayout>(
          std::make_shared<DirectoryLayout>(resolved->WithHandedFolderJudgement(handed_accounts_)));
    }
    if (resolved) return resolved;
  }
  auto copy = std::make_shared<DirectoryLayout>(*this);
  // Without this, Instance and the other forwarding methods would ask the same resolver again on
  // the copy and recurse without end.
  copy->resolve_instance_ = nullptr;
  return std::shared_ptr<const DirectoryLayout>(std::move(copy));
}

Result<InstanceDirectories> DirectoryLayout::Instance(const Context& ctx, std::string_view instance_id) const {
  if (resolve_instance_) {
    std::shared_ptr<const DirectoryLayout> layout = QB_TRY(ForInstance(ctx, instance_id));
    return layout->Instance(ctx, instance_id);
  }
  return instanceHere(ctx, instance_id);
}

// Gives the handle only after the judgements have passed: the folders down to the root, then, with
// accounts bound, those handed to the game. The accounts are looked up anew at each call, so a
// changed game account takes effect at the next open.
Result<fs::Dir> DirectoryLayout::OpenInstanceRoot(const Context& ctx, std::string_view instance_id) const {
  if (resolve_instance_) {
    std::shared_ptr<const DirectoryLayout> layout = QB_TRY(ForInstance(ctx, instance_id));
    return layout->OpenInstanceRoot(ctx, instance_id);
  }
  // With missing_ok false a missing folder is an error, so the optional holds a folder whenever
  // this line succeeds.
  std::optional<fs::Dir> root = QB_TRY(openInstanceRootHere(ctx, instance_id, false));
  if (handed_accounts_) {
    const HandedFolderAccounts accounts = QB_TRY(handed_accounts_(ctx, instance_id));
    QB_CHECK(judgeHandedHere(ctx, *root, instance_id, accounts));
  }
  return std::move(*root);
}

Error DirectoryLayout::judgeHandedHere(const Context& ctx, const fs::Dir& root, std::string_view instance_id,
                                       const HandedFolderAccounts& accounts) const {
  const InstanceDirectories dirs = QB_TRY(instanceHere(ctx, instance_id));
  if (Error err = runtime::JudgeHandedFolders(root, dirs, accounts.Game, accounts.Users)) {
    // Only a folder that is not the service's own becomes the UNSAFE_MANAGED_PATH failure. Other
    // errors, such as a folder that cannot be opened, are marked as the storage root's and keep
    // their cause.
    if (!Is(err, ::qb::platform::ErrNotOwnFolder)) return Errorf("%w: %w", ErrUnsafeStorageRoot, err);
    return refusedInstanceFolder(err);
  }
  return {};
}

// Walks down one folder at a time so that each is judged on its own handle before the next is
// opened beneath it. For root "/srv/gh" and instance "a" the steps are "instances" and then "a",
// shown as "/srv/gh/instances" and "/srv/gh/instances/a".
Result<std::optional<fs::Dir>> DirectoryLayout::openInstanceRootHere(const Context& ctx, std::string_view instance_id,
                                                                     bool missing_ok) const {
  const InstanceDirectories dirs = QB_TRY(instanceHere(ctx, instance_id));
  const std::optional<std::string> rel = relativeTo(root_.Path, dirs.Root);
  // An empty remainder would make the storage root pass for an instance's root, and the loop would
  // judge nothing.
  if (!rel || rel->empty()) return Fail(ErrPathEscape);
  fs::Dir root = QB_TRY(adopted(platform_->OpenRoot(ctx, root_)));
  // Each folder from the storage root down to the instance's root is
  // opened beneath the one before and judged by its owner.
  fs::Dir below = std::move(root);
  std::string shown = root_.Path;
  const fs::RelPath path = QB_TRY(fs::RelPath::Parse(*rel));
  const std::vector<std::string_view> names = path.Segments();
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown = join(shown, names[i]);
    auto next = below.OpenDir(QB_TRY(fs::RelPath::Parse(names[i])));
    // An empty optional means not made yet, which is a different answer from a failure. It may
    // come at any depth, after the folders above have already been judged.
    if (!next && missing_ok && fs::IsNotFound(next.error())) return std::optional<fs::Dir>();
    if (!next) return Fail(Errorf("%w: open instance root: %v", ErrUnsafeStorageRoot, next.error()));
    // Only the last folder may be open to the extra group. With "instances/a", step 0 has 1 of 2
    // names and gets no group, while step 1 has 2 of 2 and gets instance_root_open_to_.
    QB_CHECK(judgeInstanceFolder(*next, shown,
                                 ::qb::platform::FolderOwner::Service(
                                     i + 1 == names.size() ? instance_root_open_to_ : std::nullopt)));
    below = std::move(*next);
  }
  // Reached beneath the proven storage root, every folder on the way the
  // service's: the service's own.
  ::qb::platform::AdoptServiceFolder(below.fd());
  return std::optional<fs::Dir>(std::move(below));
}

Error DirectoryLayout::JudgeInstanceFolders(const Context& ctx, std::string_view instance_id,
                                            std::optional<std::uint32_t> game_account,
                                            std::optional<std::uint32_t> users) const {
  if (resolve_instance_) {
    std::shared_ptr<const DirectoryLayout> layout = QB_TRY(ForInstance(ctx, instance_id));
    return layout->JudgeInstanceFolders(ctx, instance_id, game_account, users);
  }
  std::optional<fs::Dir> root = QB_TRY(openInstanceRootHere(ctx, instance_id, true));
  // No root folder means nothing has been handed to a game, so the judgement succeeds.
  if (!root) return {};
  return judgeHandedHere(ctx, *root, instance_id, HandedFolderAccounts{game_account, users});
}

Error DirectoryLayout::JudgeInstanceFolders(const Context& ctx, std::string_view instance_id) const {
  if (resolve_instance_) {
    std::shared_ptr<const DirectoryLayout> layout = QB_TRY(ForInstance(ctx, instance_id));
    return layout->JudgeInstanceFolders(ctx, instance_id);
  }
  std::optional<fs::Dir> root = QB_TRY(openInstanceRootHere(ctx, instance_id, true));
  // Without bound accounts the walk just made is the whole judgement: the folders down to the root
  // have passed and those handed to the game are not looked at.
  if (!root || !handed_accounts_) return {};
  const HandedFolderAccounts accounts = QB_TRY(handed_accounts_(ctx, instance_id));
  return judgeHandedHere(ctx, *root, instance_id, accounts);
}

// Containment on disk is not asked of the platform here; it comes from opening beneath the root's
// handle, after the text check has turned the path into a relative one.
Result<fs::Dir> DirectoryLayout::OpenManagedDirectory(const Context& ctx, const std::string& path) const {
  QB_CHECK(check());
  const std::optional<std::string> rel = relativeTo(root_.Path, path);
  if (!rel) return Fail(ErrPathEscape);
  fs::Dir root = QB_TRY(adopted(platform_->OpenRoot(ctx, root_)));
  if (rel->empty()) return root;
  auto below = root.OpenDir(QB_TRY(fs::RelPath::Parse(*rel)));
  if (!below) {
    // Returned without a wrapper because MakeManagedDirectory tells a missing folder from a
    // refused one by this error.
    if (fs::IsNotFound(below.error())) return Fail(below.error());
    return Fail(Errorf("%w: open %s below the storage root: %v", ErrUnsafeStorageRoot, path, below.error()));
  }
  return std::move(*below);
}

Result<DirectoryLayout::MadeDirectory> DirectoryLayout::MakeManagedDirectory(const Context& ctx,
                                                                           const std::string& path,
                                                                           std::uint32_t mode) const {
  auto existing = OpenManagedDirectory(ctx, path);
  if (existing) return MadeDirectory{std::move(*existing), false};
  // Only a missing folder leads on to creation. A link or a non-directory on the way keeps its
  // refusal, so nothing is made around it.
  if (!fs::IsNotFound(existing.error())) return Fail(existing.error());
  const std::optional<std::string> rel = relativeTo(root_.Path, path);
  // The root itself is never created here, so an empty remainder is refused.
  if (!rel || rel->empty()) return Fail(ErrPathEscape);
  fs::Dir root = QB_TRY(adopted(platform_->OpenRoot(ctx, root_)));
  auto made = root.MkdirAll(QB_TRY(fs::RelPath::Parse(*rel)), mode);
  if (!made) return Fail(Errorf("%w: make %s below the storage root: %v", ErrUnsafeStorageRoot, path, made.error()));
  return MadeDirectory{std::move(*made), true};
}

// The instance ID serves only to select the layout. The handle is that layout's storage root, not
// the instance's folder, and no instance folder has been judged yet.
Result<fs::Dir> DirectoryLayout::OpenStorageRoot(const Context& ctx, std::string_view instance_id) const {
  if (resolve_instance_) {
    std::shared_ptr<const DirectoryLayout> layout = QB_TRY(ForInstance(ctx, instance_id));
    return layout->OpenStorageRoot(ctx, instance_id);
  }
  QB_CHECK(check());
  return adopted(platform_->OpenRoot(ctx, root_));
}

// The default for platforms that do not override it. A layout over such a platform can still name
// and verify paths, but whatever works through a handle fails, Tools and MoveManagedPath among
// them.
Result<fs::Dir> DirectoryPlatform::OpenRoot(const Context&, const CanonicalRoot& root) {
  return Fail(Errorf("%w: the platform of %q holds no root handle", ErrUnsafeStorageRoot, root.Path));
}

Result<InstanceDirectories> DirectoryLayout::instanceHere(const Context& ctx, std::string_view instance_id) const {
  QB_CHECK(check());
  // Checked even for a direct layout or a clean-up root, where the ID does not become part of the
  // path.
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  std::string root = direct_instance_ ? join(root_.Path, "instance") : join(join(root_.Path, "instances"), instance_id);
  // A clean-up root takes the place of both usual forms. For root "/srv/gh" and ID "a" the path is
  // "/srv/gh/instances/a", or "/srv/gh/instance" when direct, unless cleanup_root_ is set.
  if (!cleanup_root_.empty()) root = cleanup_root_;
  // The values fill the struct by position, so their order must follow its fields.
  InstanceDirectories d{root,
                        join(root, "install"),
                        join(root, "config"),
                        join(root, "save"),
                        join(root, "log"),
                        join(root, "tmp")};
  // Each of the six is verified because a subfolder can be a link of its own even when the root is
  // in place. One refusal fails the whole set.
  for (const std::string* p : {&d.Root, &d.Install, &d.Config, &d.Save, &d.Log, &d.Temporary}) {
    QB_CHECK(verify(ctx, *p));
  }
  return d;
}

// Stays under this layout's own root: the instance resolver is not asked, so backups are named
// here even when the instance's files are stored elsewhere. Nothing is created.
Result<std::string> DirectoryLayout::Backup(const Context& ctx, std::string_view instance_id) const {
  QB_CHECK(check());
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  std::string path = join(join(root_.Path, "backups"), instance_id);
  QB_CHECK(verify(ctx, path));
  return path;
}

// Keyed by job and not by instance. The path is only named and verified; making the folder is left
// to the caller.
Result<std::string> DirectoryLayout::Staging(const Context& ctx, std::string_view job_id) const {
  QB_CHECK(check());
  QB_CHECK(validateManagedPathIdentifier("job ID", job_id));
  std::string path = join(join(root_.Path, "staging"), job_id);
  QB_CHECK(verify(ctx, path));
  return path;
}

// Creates the folders of rel below the platform's held root through handles
// that never follow a link: neither a link planted under the root nor one
// put in the root's own place (its parent may be a user's) redirects the
// creation.
Error DirectoryLayout::makeFolders(const Context& ctx, const std::string& rel) const {
  fs::Dir dir = QB_TRY(adopted(platform_->OpenRoot(ctx, root_)));
  fs::RelPath path = QB_TRY(fs::RelPath::Parse(rel));
  // Folders that already exist must be accepted, since Tools makes "tools" on each call and the
  // package and workspace paths pass through it again. The handle to the last folder is dropped,
  // as callers here need only success.
  QB_TRY(dir.MkdirAll(path, 0700));
  return {};
}

Result<std::string> DirectoryLayout::Tools(const Context& ctx) const {
  QB_CHECK(check());
  std::string path = join(root_.Path, "tools");
  QB_CHECK(verify(ctx, path));
  // The relative name must match the path verified above: one is checked and returned, the other
  // is what gets created.
  QB_CHECK(makeFolders(ctx, "tools"));
  return path;
}

Result<ToolPackagePaths> DirectoryLayout::ToolPackageCache(const Context& ctx, std::string_view package_id) const {
  QB_CHECK(check());
  // A SHA-256 in hex has no slash or dot, so it can be used as a single folder name without the
  // identifier check made elsewhere.
  if (!contentAddress(package_id)) return Fail(Errorf("%w: package id is not a content address", ErrInvalidCommand));
  std::string tools = QB_TRY(Tools(ctx));
  std::string package = join(join(tools, "packages"), package_id);
  ToolPackagePaths paths{join(package, "payload"), join(package, "unpack")};
  QB_CHECK(verify(ctx, paths.Payload));
  QB_CHECK(verify(ctx, paths.Unpack));
  // Only the package's own folder is made. The payload and unpack paths are verified names and may
  // not exist when the caller gets them.
  QB_CHECK(makeFolders(ctx, "tools/packages/" + std::string(package_id)));
  return paths;
}

Result<std::string> DirectoryLayout::ToolWorkspace(const Context& ctx, std::string_view tool) const {
  QB_CHECK(check());
  // The name is checked before it goes into both the full path and the relative one, so it stays a
  // single component in each.
  QB_CHECK(validateManagedPathIdentifier("tool", tool));
  std::string tools = QB_TRY(Tools(ctx));
  std::string path = join(join(tools, "workspace"), tool);
  QB_CHECK(verify(ctx, path));
  QB_CHECK(makeFolders(ctx, "tools/workspace/" + std::string(tool)));
  return path;
}

Result<std::shared_ptr<const DirectoryLayout>> DirectoryLayout::ForInstanceCleanup(const Context& ctx,
                                                                                   std::string_view instance_id) const {
  if (!platform_) return Fail(ErrUnsafeStorageRoot);
  if (Error err = validateManagedPathIdentifier("instance ID", instance_id); err) {
    // The identifier's error is kept as text, so clean-up callers see a bad name as
    // ErrUnsafeStorageRoot, like any other refusal of the storage.
    return Fail(Errorf("%w: %v", ErrUnsafeStorageRoot, err));
  }
  if (resolve_cleanup_) {
    // The answer is returned as it is; unlike ForInstance, no account resolver is passed on to it.
    std::shared_ptr<const DirectoryLayout> resolved = QB_TRY(resolve_cleanup_(ctx, instance_id));
    if (resolved) return resolved;
  }
  auto copy = std::make_shared<DirectoryLayout>(*this);
  // Both resolvers are cleared, so Instance on the copy names folders under this layout's own root
  // or its clean-up root and is not sent elsewhere.
  copy->resolve_instance_ = nullptr;
  copy->resolve_cleanup_ = nullptr;
  return std::shared_ptr<const DirectoryLayout>(std::move(copy));
}

Result<std::shared_ptr<const DirectoryLayout>> DirectoryLayout::ForInstanceDirectoryCleanup(
    const Context& ctx, std::string_view instance_id) const {
  std::shared_ptr<const DirectoryLayout> selected = QB_TRY(ForInstanceCleanup(ctx, instance_id));
  // Equal paths mean the root already stands at its final place, and only its "instance" folder is
  // selected. With no clean-up root, or one that differs from the final path, the whole selection
  // is returned unchanged.
  if (selected->cleanup_root_.empty() || selected->cleanup_root_ != selected->cleanup_final_root_) return selected;
  auto copy = std::make_shared<DirectoryLayout>(*selected);
  copy->cleanup_root_ = join(selected->cleanup_root_, "instance");
  // Both paths move together, so "/data/x" becomes "/data/x/instance" in each and they remain
  // equal.
  copy->cleanup_final_root_ = copy->cleanup_root_;
  QB_CHECK(copy->verify(ctx, copy->cleanup_root_));
  return std::shared_ptr<const DirectoryLayout>(std::move(copy));
}

Result<DirectoryLayout> DirectoryLayout::WithCreationCleanupRoot(const Context& ctx, const std::string& root,
                                                                 const std::string& final_root) const {
  QB_CHECK(check());
  for (const std::string* p : {&root, &final_root}) {
    const std::string clean = runtime::CleanPath(*p);
    // Requires a direct child in clean form. Under "/srv/gh", "/srv/gh/new" passes, while
    // "/srv/gh/a/b" fails because its parent is "/srv/gh/a". A relative path fails too, as its
    // parent cannot equal an absolute root.
    if (clean != *p || clean == root_.Path || splitParent(clean).first != root_.Path) {
      return Fail(Errorf("%w: clean-up root %s is not a folder directly in %s", ErrUnsafeStorageRoot, *p, root_.Path));
    }
  }
  QB_CHECK(verify(ctx, root));
  QB_CHECK(verify(ctx, final_root));
  DirectoryLayout copy = *this;
  // A resolver left in place could send Instance to another layout, and the clean-up root set
  // below would then be ignored.
  copy.resolve_instance_ = nullptr;
  copy.resolve_cleanup_ = nullptr;
  copy.cleanup_root_ = root;
  copy.cleanup_final_root_ = final_root;
  return copy;
}

// An empty resolver unbinds the current one. The copy shares the platform with this layout, as the
// other With methods' copies do.
DirectoryLayout DirectoryLayout::WithInstanceResolver(InstanceLayoutResolver resolver) const {
  DirectoryLayout copy = *this;
  copy.resolve_instance_ = std::move(resolver);
  return copy;
}

DirectoryLayout DirectoryLayout::WithCleanupResolver(InstanceLayoutResolver resolver) const {
  DirectoryLayout copy = *this;
  copy.resolve_cleanup_ = std::move(resolver);
  return copy;
}

DirectoryLayout DirectoryLayout::WithDirectInstance(bool direct) const {
  DirectoryLayout copy = *this;
  copy.direct_instance_ = direct;
  return copy;
}

// Affects only the instance's root folder; the folders above it are still judged with no extra
// group.
DirectoryLayout DirectoryLayout::WithInstanceRootOpenTo(std::optional<std::uint32_t> group) const {
  DirectoryLayout copy = *this;
  copy.instance_root_open_to_ = group;
  return copy;
}

// With an empty resolver the handed folders are no longer judged by OpenInstanceRoot.
DirectoryLayout DirectoryLayout::WithHandedFolderJudgement(HandedFolderAccountsResolver accounts) const {
  DirectoryLayout copy = *this;
  copy.handed_accounts_ = std::move(accounts);
  return copy;
}

// Stores the paths without checking them; instanceHere verifies the root when it is used.
// Resolvers are kept, unlike in WithCreationCleanupRoot, so a bound instance resolver still
// answers first.
DirectoryLayout DirectoryLayout::WithCleanupRoot(std::string root, std::string final_root) const {
  DirectoryLayout copy = *this;
  copy.cleanup_root_ = std::move(root);
  copy.cleanup_final_root_ = std::move(final_root);
  return copy;
}

}  // namespace qb::gamehost
