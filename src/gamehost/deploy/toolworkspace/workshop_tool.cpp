/*
 * Prepares a private task directory, fills it with SteamCMD, runs SteamCMD there under a separate
 * tool account, and afterwards takes that account's access away and deletes the task.
 * WorkshopTool::open picks the workspace, takes the manager's lock, reserves space, fills the task
 * from a snapshot or the signed package, and hands lock, reservation and directory handles to a
 * workshopWorkspace. Its order of calls is grant, Run once, Seal, Close. During a run the guard
 * reads the output and cancels an attempt that does not connect in time. A process tree whose end
 * is unconfirmed leaves a mark that blocks later use of that workspace.
 */
#include "gamehost/deploy/toolworkspace/workshop_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <optional>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/steamcmd/connection_guard.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/steamcmd/evidence.h"
#include "gamehost/deploy/toolworkspace/native_seed.h"
#include "gamehost/deploy/toolworkspace/workshop_volume.h"
#include "gamehost/deploy/toolworkspace/workspace.h"
#include "gamehost/deploy/toolworkspace/workspace_snapshot.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_tools.h"
#include "modmanager/providers/steam/workshop_attempt.h"
#include "platform/directory_chain.h"
#include "platform/tool_process.h"

namespace qb::gamehost::toolworkspace {

namespace nativesync = modmanager::executor::families::nativesync;
using tools::ErrToolsUnavailable;
using namespace std::chrono_literals;

namespace {

// The folder below the node's tool workspaces that holds Workshop tasks.
constexpr std::string_view kWorkshopWorkspaceTool = "WORKSHOP";
// Bounds the memory a talkative direct attempt can take while its lines are held back. Reaching
// the bound gives up the fallback, not the lines.
constexpr std::size_t kMaxBufferedLines = 1024;

// Names the stage at which preparation or clean-up failed, so that errors joined later can still
// be told apart.
Error step(std::string_view name, const Error& err) { return steamcmd::steamPreparationError(name, err); }

// Makes different spellings of one directory share a mark: "/srv/A/../Work" and "/srv/work" both
// become "/srv/work". Directories that differ only in case share one too, which can refuse a
// workspace but not miss a mark. The path is only handled as text, so links are not resolved.
std::string markKey(const std::string& dir) {
  return encoding::ToLowerASCII(std::filesystem::path(dir).lexically_normal().generic_string());
}

// A string shorter than the prefix compares unequal, since substr clamps the length.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The Workshop workspace a tool works in, held from its anchor with the
// folder that holds it, whose passages the runs open and close.
struct heldWorkshopWorkspace {
  // Held beside dir because the tool account's passage has to be revoked on both folders.
  fs::Dir parent;
  // Tasks are created, opened and removed relative to this handle, so a later change of the path's
  // text or of a link on the way does not redirect them.
  fs::Dir dir;
  std::string path;  // for messages and the checks of the mod tool folders
};

namespace {
// The size test comes first: without it the subtraction would wrap around for a short string and
// substr would throw.
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// The folders on the tool account's way to its task that the service keeps
// private: the workspace and the folder that holds it. Reaching the task
// needs a passage through them, which the grant opens and must not outlive
// the run.
Error closeToolPassage(const Context& ctx, const ::qb::platform::ToolAccessManager& access,
                       const ::qb::platform::SystemAccount& account, const heldWorkshopWorkspace& workspace) {
  // Errors are collected rather than returned at once, so that a failure on the workspace still
  // lets the parent folder's passage be closed.
  std::vector<Error> errs;
  for (const fs::Dir* dir : {&workspace.dir, &workspace.parent}) {
    if (Error err = access.RevokeToolPassageAt(ctx, account, *dir)) errs.push_back(err);
  }
  return errs.empty() ? Error{} : Join(errs);
}

// Takes the tool account's access away from the task tree (every entry the
// tool left is given the service's private form) and from the way to it.
Error sealWorkshopTask(const Context& ctx, const ::qb::platform::ToolAccessManager& access,
                       const ::qb::platform::SystemAccount& account, const heldWorkshopWorkspace& workspace,
                       const fs::Dir& task, const Clock& clock) {
  // Both steps run whatever the first one returns: if the tree cannot be sealed, closing the
  // passage still cuts the way to it. The result is empty only when both succeeded.
  Error sealed = modmanager::executor::SealModToolDirectoryAt(ctx, task, account.UID, clock);
  Error passage = closeToolPassage(ctx, access, account, workspace);
  if (sealed && passage) return Join(sealed, passage);
  return sealed ? sealed : passage;
}

// Removes a task directory beneath the workspace held, never following a
// link out of it; a task already gone is removed.
Error removeWorkshopTask(const Context& ctx, const heldWorkshopWorkspace& workspace, const std::string& name,
                         const Clock& clock) {
  return modmanager::executor::RemoveModToolDirectoryAt(ctx, workspace.dir, name, clock);
}

// The output of one attempt as the tool's reader thread hands it over and
// the attempt's end reads it: held back while a direct connection may still
// fall back to the default one.
struct attemptLines {
  // Buffering needs a listener to hold lines back from, while canFallback depends on the direct
  // attempt alone. Run creates a new object for each attempt, so lines of an abandoned attempt
  // vanish with it.
  attemptLines(bool buffering, bool canFallback) : buffering(buffering), canFallback(canFallback) {}
  sync::Mutex mu;
  bool buffering GUARDED_BY(mu);
  bool canFallback GUARDED_BY(mu);
  std::vector<std::string> buffered GUARDED_BY(mu);
};

// One SteamCMD run in a populated task directory; see WorkshopTool.
class workshopWorkspace final : public nativesync::Workspace {
 public:
  workshopWorkspace(const ::qb::platform::ToolAccessManager& access, steamcmd::SteamCmdRunner& runner,
                    std::shared_ptr<WorkshopUnsettledMarks> unsettled, HandOverLock::Held lock,
                    std::function<void()> release, runtime::InstanceIdentity identity,
                    ::qb::platform::SystemAccount account, heldWorkshopWorkspace parent, fs::Dir task_dir,
                    std::string task, const Clock& clock)
      : access_(access),
        runner_(runner),
        unsettledMarks_(std::move(unsettled)),
        lock_(std::move(lock)),
        releaseSpace_(std::move(release)),
        identity_(std::move(identity)),
        account_(std::move(account)),
        parent_(std::move(parent)),
        taskDir_(std::move(task_dir)),
        task_(std::move(task)),
        clock_(clock) {}
  // Covers a caller that drops the workspace without closing it. Close does nothing the second
  // time, and its error is lost here, so a caller that needs the error calls Close itself.
  ~workshopWorkspace() override { (void)Close(); }

  // Set by open after construction, like the other public fields, and read by Run. It is a path
  // for the process specification; the program held below is passed along with it.
  std::string executable;
  // The task's entry point, held when the task was filled: what every run
  // executes.
  ::qb::platform::HeldProgram program;
  std::vector<std::string> env;
  // True only for a task filled from a verified snapshot whose SteamCMD supports the argument. It
  // makes the first attempt a direct one.
  bool directConnect = false;
  // The verified snapshot a sealed run may publish its SteamCMD tree as.
  struct snapshotState {
    // Called again at publication instead of keeping the layout from open, so an absent layout at
    // that moment simply means no publication.
    std::function<std::shared_ptr<const DirectoryLayout>()> layout;
    std::string packageID, entrypoint, payloadDir;
    bool enabled = false;
    // Where the task's files came from: the signed package, a verified snapshot, or the package
    // after a snapshot proved unusable. Publication and the direct connection both depend on it.
    std::string source = std::string(kSourceSignedPackage);
    crypto::Sha256Digest digest{};
    // Set before the attempt to publish, so a failed publication is not tried again by Close.
    bool published = false;
  } snapshot;

  const std::string& task() const { return task_; }
  const fs::Dir& taskDir() const { return taskDir_; }
  const fs::Dir& workspaceDir() const { return parent_.dir; }
  const fs::Dir& workspaceParent() const { return parent_.parent; }

  // The flag is set before the call, so that a grant that fails halfway is still sealed by Close.
  // It also unlocks Run, which refuses to start without it.
  Error grant(const Context& ctx) {
    granted_ = true;
    return access_.GrantToolWriteAt(ctx, account_, taskDir_);
  }

  Result<int> Run(const Context& ctx, const std::vector<std::string>& arguments,
                  const std::function<void(std::string_view)>& line) override;
  Result<int> Seal(const Context& ctx) override;
  Error Close() override;

 private:
  void maybePublishSnapshot(const Context& ctx);

  const ::qb::platform::ToolAccessManager& access_;
  steamcmd::SteamCmdRunner& runner_;
  std::shared_ptr<WorkshopUnsettledMarks> unsettledMarks_;
  // Taken in open before the workspace is examined and kept for the life of the task, so that no
  // other holder of this lock reclaims the directory meanwhile.
  HandOverLock::Held lock_;  // the workspace lock, released by Close on any thread
  // Gives the reserved disk space back. It may be empty, when no reserve hook was set, and Close
  // calls it at most once.
  std::function<void()> releaseSpace_;
  runtime::InstanceIdentity identity_;
  ::qb::platform::SystemAccount account_;
  heldWorkshopWorkspace parent_;
  fs::Dir taskDir_;  // held from its creation in the private workspace
  std::string task_;
  const Clock& clock_;
  // The descriptor Seal handed out, or -1. This class owns it and closes it in Close.
  int sealed_ = -1;
  // True from the start of the grant until the task has been sealed. While it is set, Close must
  // still take the account's access away.
  bool granted_ = false;
  bool ran_ = false;
  bool closed_ = false;
  // True when the runner could not confirm that the whole process tree ended. The task may then
  // still be in use, so it is neither sealed nor removed.
  bool unsettled_ = false;
  bool selfUpdateReady_ = false;
  bool updateObserved_ = false;
};

// Makes one attempt, or two when the first is direct and fails without progress. For example, a
// direct attempt that has not connected 15 seconds after its connect line is cancelled, its held
// lines are dropped, and the loop starts over without the extra argument and with 30 seconds. The
// second attempt has canFallback false, so there is no third.
Result<int> workshopWorkspace::Run(const Context& ctx, const std::vector<std::string>& arguments,
                                   const std::function<void(std::string_view)>& line) {
  // A task serves a single Run, which must come after the grant and before Close.
  if (closed_ || ran_ || !granted_) return Fail(ErrToolsUnavailable);
  ran_ = true;
  bool direct = directConnect && !arguments.empty();
  for (;;) {
    if (ctx.Err()) return Fail(Cause(ctx));
    std::vector<std::string> args;
    if (direct) args = {std::string(steamcmd::kDirectConnectionArgument), "0"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Two different causes let the code after the run tell a direct timeout, which may be retried,
    // from the ordinary one, which is reported to the caller.
    Error connect_err = direct ? steamcmd::ErrSteamDirectConnectionTimeout
                               : modmanager::providers::steam::ErrWorkshopConnectTimeout;
    // A run without arguments gets no silence limit. If it has no listener either, no handler is
    // installed, the guard sees no output and so does not start its connect timer.
    Duration silent = arguments.empty() ? Duration{} : Duration(45s);
    auto [attempt_ctx, cancel] = WithCancelCause(ctx);
    // Made anew for each attempt, because the timers, the progress and the cancel function belong
    // to that attempt alone.
    workshopAnonymousRunGuard guard(cancel, direct ? Duration(15s) : Duration(30s), connect_err, silent, clock_);

    attemptLines lines(direct && static_cast<bool>(line), direct);
    steamcmd::SteamLineCallback handler;
    // The handler is needed even without a listener when there are arguments, since the guard
    // learns of progress only through it.
    if (line || !arguments.empty()) {
      handler = [&](std::string_view raw) {
        // Asked before lines.mu is taken, so the guard's own lock and this one are not nested.
        bool progressed = guard.observe(raw);
        if (!line) return;
        sync::MutexLock lock(lines.mu);
        if (lines.buffering) {
          if (!progressed && lines.buffered.size() < kMaxBufferedLines) {
            lines.buffered.emplace_back(raw);
            return;
          }
          // Once the listener has seen output of an attempt without progress, a second attempt
          // would mix two runs in one stream, so the fallback is given up.
          if (!progressed) lines.canFallback = false;
          // Held lines go out before the current one, which keeps the tool's order.
          for (const std::string& held : lines.buffered) line(held);
          lines.buffered.clear();
          lines.buffering = false;
        }
        line(raw);
      };
    }
    runtime::ProcessSpec spec;
    spec.IsolatedToolTree = true;
    spec.Executable = executable;
    spec.Arguments = std::move(args);
    spec.Environment = env;
    spec.WorkingDirectory = task_;
    // The held program and directory handle go along with the paths in the specification, tying
    // the run to what open prepared.
    auto ran = runner_.RunSteamCmd(attempt_ctx, handler, identity_, spec,
                                   {.Program = &program, .WorkingDirectory = &taskDir_});
    // Closed before the cause is read: afterwards no timer can cancel the attempt, so summary and
    // cause describe the same finished run.
    guard.close();
    auto summary = guard.summary();
    // Accumulated over both attempts, so an update seen in a direct attempt still counts after the
    // fallback.
    selfUpdateReady_ = selfUpdateReady_ || summary.selfUpdateReady;
    updateObserved_ = updateObserved_ || summary.updateObserved;
    // Read before cancel() is called, so the cause comes from the guard or the caller's context
    // and not from this clean-up.
    Error cause = Cause(attempt_ctx);
    cancel();
    Error run_err = ran ? Error{} : ran.error();
    int code = ran ? *ran : -1;
    unsettled_ = run_err && Is(run_err, ::qb::platform::ErrToolTreeUnconfirmed);

    sync::UniqueLock lock(lines.mu);
    // A fallback needs a direct attempt without progress, with its process tree gone and the
    // caller still waiting. It must also have timed out in the guard or ended by itself with a
    // nonzero code. A code 5 before any connection is tried again; a runner error without the
    // timeout is not.
    bool fallback = lines.canFallback && !summary.progressed && !unsettled_ && !ctx.Err() &&
                    ((cause && Is(cause, steamcmd::ErrSteamDirectConnectionTimeout)) || (!run_err && code != 0));
    if (fallback) {
      direct = false;
      continue;
    }
    // No fallback follows, so a short run that ended while its lines were held back still delivers
    // them to the listener.
    if (lines.buffering) {
      for (const std::string& held : lines.buffered) line(held);
      lines.buffering = false;
    }
    lock.Unlock();
    // The guard's timeout takes precedence over the runner's result, which would only show a
    // cancelled or failed process. An unconfirmed tree or a cancelled caller is reported through
    // the runner's error instead.
    if (!unsettled_ && !ctx.Err() && cause && Is(cause, modmanager::providers::steam::ErrWorkshopConnectTimeout)) {
      return Fail(modmanager::providers::steam::ErrWorkshopConnectTimeout);
    }
    if (run_err) return Fail(run_err);
    return code;
  }
}

// Ends the tool account's access after the run and returns a descriptor for reading the result. It
// works once, and not on an unsettled tree, whose processes could still be writing.
Result<int> workshopWorkspace::Seal(const Context& ctx) {
  if (closed_ || !ran_ || !granted_ || sealed_ >= 0 || unsettled_) return Fail(ErrToolsUnavailable);
  QB_CHECK(sealWorkshopTask(ctx, access_, account_, parent_, taskDir_, clock_));
  // Cleared before publishing, because maybePublishSnapshot refuses a task that is still granted.
  granted_ = false;
  maybePublishSnapshot(ctx);
  // A description of its own of the task held since its creation: the
  // reader's listing offset is not the workspace's.
  int fd = ::openat(taskDir_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open sealed workshop task: %s", std::strerror(errno)));
  // The workspace keeps ownership: the caller reads through the descriptor but must not close it,
  // as Close does so.
  sealed_ = fd;
  return fd;
}

// Undoes everything open set up, going on after a failed step and joining the errors. The first
// call settles the outcome; later ones return no error.
Error workshopWorkspace::Close() {
  if (closed_) return {};
  closed_ = true;
  // Runs on each way out, after the clean-up. Space is given back first and the lock last, so the
  // next holder finds the task removed or the mark already set.
  struct releaser {
    workshopWorkspace& w;
    ~releaser() {
      if (w.releaseSpace_) std::exchange(w.releaseSpace_, nullptr)();
      w.lock_.Release();
    }
  } release{*this};
  // Nothing in the tree is touched, as processes may still use it. The mark is set while the lock
  // is held, so an open waiting for the lock sees it when it checks.
  if (unsettled_) {
    if (unsettledMarks_) unsettledMarks_->Mark(parent_.path);
    return ::qb::platform::ErrToolTreeUnconfirmed;
  }
  // Based on Background, since the caller's context may already be cancelled, which must not
  // prevent sealing and removal. The 15 seconds cover the steps together.
  auto [cleanup, cancel] = WithTimeout(Background(), 15s, clock_);
  std::vector<Error> errs;
  if (sealed_ >= 0 && ::close(std::exchange(sealed_, -1)) != 0) {
    errs.push_back(Errorf("close sealed workshop task: %s", std::strerror(errno)));
  }
  // Reached when Seal was not called or did not succeed.
  if (granted_) {
    if (Error err = sealWorkshopTask(cleanup, access_, account_, parent_, taskDir_, clock_)) {
      errs.push_back(step("seal_workshop_task", err));
      // If the full seal fails, at least the write access on the task directory itself is
      // withdrawn.
      if (Error revoke = access_.RevokeToolWriteAt(cleanup, account_, taskDir_)) {
        errs.push_back(step("revoke_workshop_tool_write", revoke));
      }
    } else {
      granted_ = false;
      // A run whose download failed can thus still publish its SteamCMD tree, provided SteamCMD
      // got past its self-update.
      maybePublishSnapshot(cleanup);
    }
  }
  // Tried even after earlier errors, since a leftover task would have to be reclaimed by a later
  // open.
  if (Error err = removeWorkshopTask(cleanup, parent_, std::string(kWorkshopTaskName), clock_)) {
    errs.push_back(step("remove_workshop_task", err));
  }
  cancel();
  return errs.empty() ? Error{} : Join(errs);
}

// Only a sealed run whose SteamCMD got past its self-update publishes its
// tree, and one that started from a verified snapshot only when it saw
// SteamCMD update itself again. A failed publication changes nothing here.
void workshopWorkspace::maybePublishSnapshot(const Context& ctx) {
  if (!snapshot.enabled || !ran_ || unsettled_ || granted_ || !selfUpdateReady_ || snapshot.published) return;
  // With a signed package as the source, "Loading Steam API..." in the output is enough to
  // publish. With a verified snapshot, a line such as "Downloading update" is needed too, as
  // otherwise the snapshot would be replaced without a sign of change.
  if (snapshot.source == kSourceVerifiedSnapshot && !updateObserved_) return;
  auto layout = snapshot.layout ? snapshot.layout() : nullptr;
  if (!layout) return;
  // A tree without this client file is not published. The file is opened only to show that it can
  // be.
  auto client = steamcmd::openSteamEvidenceFile(taskDir_, "steamclient64.dll");
  if (!client) return;
  (void)client->Close();
  snapshot.published = true;
  crypto::Sha256Digest published{};
  // The task tree was the tool account's: it is read from the handle held
  // since its creation, no link in it followed.
  (void)publishSteamWorkspaceSnapshot(ctx, *layout, snapshot.payloadDir, taskDir_, snapshot.packageID,
                                      snapshot.entrypoint, snapshot.digest, published);
}

}  // namespace

// ---- unsettled marks

void WorkshopUnsettledMarks::Mark(const std::string& dir) {
  if (dir.empty()) return;
  sync::MutexLock lock(mu_);
  marks_[markKey(dir)] = true;
}

// Looks up with find, so asking about an unknown directory adds no entry. An empty path counts as
// unmarked.
bool WorkshopUnsettledMarks::Marked(const std::string& dir) const {
  if (dir.empty()) return false;
  sync::MutexLock lock(mu_);
  auto it = marks_.find(markKey(dir));
  return it != marks_.end() && it->second;
}

// ---- the tool

bool WorkshopTool::Offered(const Context& ctx) {
  // Without a dedicated volume, configuration alone decides and the disk is not touched. With one,
  // the volume must pass its check, here with no required download size.
  if (!Ready()) return false;
  if (!dedicatedVolume()) return true;
  return static_cast<bool>(checkVolume(ctx, 0));
}

// Opens the parent first and then the workspace beneath it. "/srv/ws/steam" gives parent "/srv/ws"
// and leaf "steam"; a path ending in a slash has an empty leaf and is refused.
Result<heldWorkshopWorkspace> WorkshopTool::openWorkspace(const Context& ctx, const std::string& dir,
                                                          bool storage_root) const {
  const std::filesystem::path lexical(dir);
  const std::string parent_path = lexical.parent_path().string();
  const std::string leaf = lexical.filename().string();
  if (!lexical.is_absolute() || leaf.empty() || parent_path.empty()) {
    return Fail(Errorf("%w: workshop workspace %q is not an absolute path", ErrToolsUnavailable, dir));
  }
  heldWorkshopWorkspace held{.path = dir};
  if (storage_root) {
    // The storage root's own workspace: through the root's held handle,
    // whose identity the layout checks, as the root may lie in a user's
    // folder.
    auto layout = o_.manager != nullptr && o_.manager->o_.layout ? o_.manager->o_.layout() : nullptr;
    if (!layout) return Fail(ErrToolsUnavailable);
    held.parent = QB_TRY(layout->OpenManagedDirectory(ctx, parent_path));
  } else {
    // An instance's workspace among its private folders, or the configured
    // volume's: the link-free walk from the file system root, which the
    // workspace check then proves the service's own.
    auto chain = QB_TRY(::qb::platform::OpenDirectoryChain(parent_path, ::qb::platform::ChainAccess::Readable));
    held.parent = QB_TRY(chain.OpenDir());
  }
  // The leaf is opened relative to the parent just held, so the two handles belong together.
  held.dir = QB_TRY(held.parent.OpenDir(QB_TRY(fs::RelPath::Parse(leaf))));
  return held;
}

// Proves the configured workspace fit for use and returns its path. A passage left by an earlier
// run is closed before the check, and the storage root is passed as null when it cannot be opened.
Result<std::string> WorkshopTool::checkVolume(const Context& ctx, std::uint64_t required) {
  auto layout = o_.manager != nullptr && o_.manager->o_.layout ? o_.manager->o_.layout() : nullptr;
  if (!layout) return Fail(ErrToolsUnavailable);
  const std::string& dir = o_.workspace;
  heldWorkshopWorkspace held = QB_TRY(openWorkspace(ctx, dir, false));
  if (auto account = toolAccount(ctx)) QB_CHECK(closeToolPassage(ctx, *o_.manager->o_.access, *account, held));
  auto root = layout->OpenManagedDirectory(ctx, layout->RootIdentity().first);
  QB_CHECK(checkWorkshopVolume(ctx, held.parent, held.dir, dir, root ? &*root : nullptr, o_.workspaceBytes, required));
  // The shared workspace is never reclaimed: it must be empty.
  auto entries = held.dir.ReadDir();
  if (!entries) return Fail(Join(ErrToolsUnavailable, Errorf("read workshop workspace: %w", entries.error())));
  if (!entries->empty()) return Fail(Errorf("%w: shared workshop workspace is not empty", ErrToolsUnavailable));
  return dir;
}

// Lists what open cannot do without. The reserve hook and resolveSigned are not in it: open skips
// an empty reserve, and WorkshopToolPackage tests resolveSigned itself.
bool WorkshopTool::Ready() const {
  return !o_.workshopTools.empty() && o_.manager != nullptr && o_.manager->o_.access != nullptr &&
         static_cast<bool>(o_.manager->o_.source) && static_cast<bool>(o_.manager->o_.layout) &&
         o_.runner != nullptr && static_cast<bool>(o_.identity) && static_cast<bool>(o_.resolvePackage) &&
         o_.unsettled != nullptr;
}

// Returns this tool, without passing ownership, only if the policy names a configured tool and
// exactly the package digest configured for it. Otherwise it returns null.
WorkshopTool* WorkshopTool::ForAcquisition(const modmanager::integration::WorkshopCheckPolicy& policy) {
  const auto& id = policy.SteamCMD;
  if (!Ready() || id.TrustedToolID.Validate() || id.PackageSHA256.Validate()) return nullptr;
  auto it = o_.workshopTools.find(id.TrustedToolID.String());
  if (it == o_.workshopTools.end() || it->second != id.PackageSHA256.String()) return nullptr;
  return this;
}

Result<WorkshopSignedPackage> WorkshopTool::WorkshopToolPackage(
    const Context& ctx, const modmanager::integration::WorkshopCheckPolicy& policy) {
  // Only the package the settings trust for this policy's tool, the one the
  // node itself would download with.
  if (ForAcquisition(policy) == nullptr || !o_.resolveSigned) {
    return Fail(modmanager::domain::CodeCapabilityUnavailable.AsError());
  }
  const std::string digest = policy.SteamCMD.PackageSHA256.String();
  WorkshopSignedPackage package = QB_TRY(o_.resolveSigned(ctx, digest));
  auto decoded = distribution::DecodeToolPackage(package.first);
  // The resolver's answer is not taken on its word: the decoded record must carry the requested
  // digest, the SteamCMD tool name and the desktop platform. A mismatch is reported as a stale
  // plan, a missing capability above as unavailable.
  if (!decoded || decoded->Record.PackageID != digest || decoded->Record.Tool != "STEAMCMD" ||
      decoded->Record.PlatformID != distribution::kDesktopWorkshopToolPlatform) {
    return Fail(modmanager::domain::CodePlanStale.AsError());
  }
  return package;
}

Result<std::unique_ptr<nativesync::Workspace>> WorkshopTool::Open(const Context& ctx, const modmanager::domain::ID& tool,
                                                                  std::int64_t maximumBytes) {
  return open(ctx, tool, maximumBytes);
}

// Builds the task in a fixed order: lock, package, workspace, reservation, identity, task,
// contents, entry point, grant. Up to the creation of the workspace object, local owners undo lock
// and reservation on failure; after it, Close does.
Result<std::unique_ptr<nativesync::Workspace>> WorkshopTool::open(const Context& ctx, const modmanager::domain::ID& tool,
                                                                  std::int64_t maximumBytes) {
  auto digest_it = o_.workshopTools.find(tool.String());
  // On a dedicated volume, a download limit above the configured workspace size is refused before
  // anything is locked or prepared.
  if (!Ready() || digest_it == o_.workshopTools.end() || maximumBytes <= 0 ||
      (dedicatedVolume() && o_.workspaceBytes < static_cast<std::uint64_t>(maximumBytes))) {
    return Fail(step("validate_workshop_tool", ErrToolsUnavailable));
  }
  const std::string& digest = digest_it->second;
  ToolsManager& manager = *o_.manager;
  auto locked = manager.lockWorkshopWorkspace(ctx);
  if (!locked) return Fail(step("lock_workshop_workspace", locked.error()));
  HandOverLock::Held lock = std::move(*locked);
  std::function<void()> release;
  // Gives the reservation back on any return before the workspace object takes it over. The
  // exchange at that point empties release, so it is not called twice.
  struct unwinder {
    std::function<void()>& release;
    ~unwinder() {
      if (release) std::exchange(release, nullptr)();
    }
  } unwind{release};
  if (ctx.Err()) return Fail(Cause(ctx));

  auto pack = o_.resolvePackage(ctx, digest);
  // The resolved package must have the digest that was asked for, so a resolver returning another
  // one stops here.
  if (!pack || pack->PackageID != digest || pack->Tool != "STEAMCMD") {
    return Fail(step("resolve_workshop_tool_package",
                     pack ? ErrToolsUnavailable : Join(ErrToolsUnavailable, pack.error())));
  }
  if (auto prepared = manager.PreparePackage(ctx, *pack); !prepared) {
    return Fail(step("prepare_workshop_tool_package", prepared.error()));
  }
  auto payload = manager.ToolPayloadDir(ctx, pack->PackageID);
  if (!payload) return Fail(step("resolve_workshop_tool_payload", payload.error()));

  // An instance's workspace is reserved on the volume of its private root;
  // the shared one on its own.
  Result<std::string> dir;
  std::string reserveAt;
  // A pointer, because an instance's workspace swaps in its own hook, with the private root as the
  // place to reserve.
  const WorkshopReservePath* reserve = &o_.reserve;
  if (instanceMode()) {
    auto resolved = o_.instanceWorkspace.ResolveDir(ctx, o_.instanceID);
    if (!resolved) return Fail(step("resolve_workshop_workspace", resolved.error()));
    dir = resolved->workspace;
    reserveAt = resolved->root;
    reserve = &o_.instanceWorkspace.ReservePath;
  } else if (dedicatedVolume()) {
    dir = checkVolume(ctx, static_cast<std::uint64_t>(maximumBytes));
    if (!dir) return Fail(step("check_workshop_volume", dir.error()));
    reserveAt = *dir;
  } else {
    auto layout = manager.o_.layout();
    if (!layout) return Fail(step("resolve_workshop_workspace", ErrToolsUnavailable));
    dir = layout->ToolWorkspace(ctx, kWorkshopWorkspaceTool);
    if (!dir) return Fail(step("resolve_workshop_workspace", dir.error()));
    reserveAt = *dir;
  }
  // Checked under the lock, because the previous holder may have set the mark while this call was
  // waiting.
  if (o_.unsettled->Marked(*dir)) return Fail(step("unsettled_workshop_workspace", ::qb::platform::ErrToolTreeUnconfirmed));
  // The last argument is true only for the storage root's own workspace, which is opened through
  // the layout's handle.
  auto held = openWorkspace(ctx, *dir, !instanceMode() && !dedicatedVolume());
  if (!held) return Fail(step("open_workshop_workspace", held.error()));
  if (instanceMode()) {
    if (Error err = verifyWorkspace(ctx, *held)) return Fail(step("verify_workshop_workspace", err));
  }
  // A task left behind by an interrupted run is removed here. A dedicated volume was already
  // required to be empty.
  if (!dedicatedVolume()) {
    if (Error err = reclaim(ctx, *held)) return Fail(step("reclaim_workshop_workspace", err));
  }
  // Done after the reclaim, so the space of an old task is free again when the reservation is
  // made. The hook may be absent, and then nothing is reserved.
  if (*reserve) {
    auto reserved = (*reserve)(ctx, reserveAt, static_cast<std::uint64_t>(maximumBytes) + kWorkshopReserveMargin);
    if (!reserved) return Fail(step("reserve_workshop_space", reserved.error()));
    release = std::move(*reserved);
  }

  auto identity = o_.identity(ctx);
  // A privileged identity is refused, since SteamCMD must run under an account confined to its
  // task.
  if (!identity || identity->Privileged) {
    return Fail(step("prepare_workshop_identity",
                     identity ? ErrToolsUnavailable : Join(ErrToolsUnavailable, identity.error())));
  }
  auto account = ::qb::platform::ResolveToolAccount(identity->OpaqueID);
  if (!account) return Fail(step("prepare_workshop_identity", Join(ErrToolsUnavailable, account.error())));

  // The task is private to the service; the tool account reaches it only
  // through the grant made last.
  std::string task = *dir + "/" + std::string(kWorkshopTaskName);
  // Made beneath the held workspace and held from its creation.
  auto task_dir = modmanager::executor::CreateModToolDirectoryAt(ctx, held->dir, kWorkshopTaskName);
  if (!task_dir) return Fail(step("create_workshop_task", task_dir.error()));
  // Lock, reservation, account and handles move into the object, so its Close is now the one place
  // that gives them back.
  auto ws = std::make_unique<workshopWorkspace>(*manager.o_.access, *o_.runner, o_.unsettled, std::move(lock),
                                                std::exchange(release, nullptr), std::move(*identity),
                                                std::move(*account), std::move(*held), std::move(*task_dir), task,
                                                *o_.clock);
  ws->executable = task + "/" + pack->Entrypoint;
  ws->env = environmentList(steamWorkspaceEnvironment(pack->PlatformID));
  // From here the workspace holds the lock and the reservation; a failure
  // closes it, which removes the task.
  auto fail = [&](std::string_view name, const Error& err) -> Error {
    Error failed = step(name, err);
    Error closed = ws->Close();
    return closed ? Join(failed, closed) : failed;
  };
  auto& snap = ws->snapshot;
  snap.layout = manager.o_.layout;
  snap.packageID = pack->PackageID;
  snap.entrypoint = pack->Entrypoint;
  snap.payloadDir = *payload;
  auto layout = manager.o_.layout();
  // The package's payload through the storage root's held handle.
  if (!layout) return Fail(fail("resolve_workshop_tool_payload", ErrToolsUnavailable));
  auto payload_dir = layout->OpenManagedDirectory(ctx, *payload);
  if (!payload_dir) return Fail(fail("resolve_workshop_tool_payload", payload_dir.error()));
  snap.enabled = steamSnapshotsApply(pack->PlatformID, pack->NativeSelfUpdatePolicy);
  std::optional<SteamWorkspaceSnapshot> loaded_snapshot;
  if (snap.enabled) {
    auto loaded = loadSteamWorkspaceSnapshot(ctx, *layout, *payload, pack->PackageID, pack->Entrypoint);
    // A missing snapshot is normal and leaves the source as the signed package. Another error
    // marks the source as a fallback from an invalid snapshot.
    if (loaded) {
      snap.digest = loaded->digest;
      snap.source = std::string(kSourceVerifiedSnapshot);
      loaded_snapshot = std::move(*loaded);
    } else if (!Is(loaded.error(), fs::ErrNotFound)) {
      snap.source = std::string(kSourceInvalidFallback);
    }
  }
  // Points into loaded_snapshot or payload_dir, both of which live until the function ends. The
  // pointer is used again below to prove the entry point.
  const fs::Dir* filled_from = loaded_snapshot ? &loaded_snapshot->payload : &*payload_dir;
  if (auto populated = populateWorkspaceFromCache(ctx, *filled_from, ws->taskDir(), *o_.clock); !populated) {
    if (!loaded_snapshot) return Fail(fail("measure_workshop_workspace", populated.error()));
    // A snapshot that cannot be copied gives way to the signed package.
    snap.source = std::string(kSourceInvalidFallback);
    // The digest has to go with the source, because publication later passes it on as that of the
    // snapshot the task started from.
    snap.digest = {};
    // Must follow the change of source, or the entry point would be compared with the snapshot
    // instead of the package.
    filled_from = &*payload_dir;
    if (auto again = populateWorkspaceFromCache(ctx, *filled_from, ws->taskDir(), *o_.clock); !again) {
      return Fail(fail("measure_workshop_workspace", again.error()));
    }
  }
  // Decided after the copy, when the source is final: a task that fell back to the package starts
  // with the default connection.
  ws->directConnect =
      snap.source == kSourceVerifiedSnapshot &&
      steamcmd::steamSupportsDirectConnection(ws->taskDir(), hostplatform::kTargetOSWindows);
  if (pack->PlatformID == hostplatform::kPlatformUbuntuAMD64) {
    if (Error err = prepareLinuxSteamWorkspaceAt(ws->taskDir(), pack->Entrypoint)) {
      return Fail(fail("prepare_linux_workshop_workspace", err));
    }
  }
  // The populated tool must still leave the download's space free.
  if (dedicatedVolume()) {
    auto root = layout->OpenManagedDirectory(ctx, layout->RootIdentity().first);
    if (Error err = checkWorkshopVolume(ctx, ws->workspaceParent(), ws->workspaceDir(), *dir, root ? &*root : nullptr,
                                        o_.workspaceBytes,
                                        static_cast<std::uint64_t>(maximumBytes))) {
      return Fail(fail("recheck_workshop_volume", err));
    }
  }
  // Held before the tool account gains write on the task, proven by the
  // bytes of the cache the task was filled from.
  auto program = holdWorkspaceEntrypoint(ctx, *filled_from, ws->taskDir(), pack->Entrypoint);
  if (!program) return Fail(fail("prepare_linux_workshop_workspace", program.error()));
  ws->program = std::move(*program);
  // The last step that can fail. Its failure goes through Close like the others, which seals the
  // task because granted_ is already set.
  if (Error err = ws->grant(ctx)) return Fail(fail("grant_workshop_tool_write", err));
  return std::unique_ptr<nativesync::Workspace>(std::move(ws));
}

// Empties a workspace that holds nothing but one old task; an empty one is fine as it is. With two
// entries, or one of another name, it returns an error and deletes nothing.
Error WorkshopTool::reclaim(const Context& ctx, const heldWorkshopWorkspace& workspace) {
  auto entries = workspace.dir.ReadDir();
  if (!entries) return Errorf("read workshop workspace %s: %w", workspace.path, entries.error());
  if (entries->empty()) return {};
  if (entries->size() != 1 || encoding::ToLowerASCII((*entries)[0].name) != kWorkshopTaskName) {
    return Errorf("%w: workshop workspace holds more than a task", ErrToolsUnavailable);
  }
  // The name as found on disk, which may differ in case from the constant it was compared with.
  const std::string& name = (*entries)[0].name;
  // Revoking first is an extra step whose failure is ignored. If the account cannot be resolved,
  // the removal still goes ahead.
  if (auto account = toolAccount(ctx)) {
    // The task the tool may have left linked is never followed: a link in
    // its place is only removed.
    if (auto task_dir = workspace.dir.OpenDir(QB_TRY(fs::RelPath::Parse(name)))) {
      (void)o_.manager->o_.access->RevokeToolWriteAt(ctx, *account, *task_dir);
    }
  }
  return removeWorkshopTask(ctx, workspace, name, *o_.clock);
}

// Failure to find an unprivileged account gives nullopt rather than an error. The callers then
// skip the revocation and continue with their own checks.
std::optional<::qb::platform::SystemAccount> WorkshopTool::toolAccount(const Context& ctx) const {
  auto identity = o_.identity(ctx);
  if (!identity || identity->Privileged || identity->OpaqueID.empty()) return std::nullopt;
  auto account = ::qb::platform::ResolveToolAccount(identity->OpaqueID);
  if (!account) return std::nullopt;
  return std::move(*account);
}

Error WorkshopTool::verifyWorkspace(const Context& ctx, const heldWorkshopWorkspace& workspace) const {
  // A passage a run cut short left on the way to its task is closed
  // first: the folders are the service's own again only without it.
  if (auto account = toolAccount(ctx)) QB_CHECK(closeToolPassage(ctx, *o_.manager->o_.access, *account, workspace));
  return modmanager::executor::VerifyModToolWorkspaceAt(ctx, workspace.parent, workspace.dir);
}

Error WorkshopTool::CleanupWorkspace(const Context& ctx) {
  // A tool without a manager, layout or marks has no workspace to clean, which counts as success.
  if (o_.manager == nullptr || !o_.manager->o_.layout || o_.unsettled == nullptr) return {};
  auto layout = o_.manager->o_.layout();
  if (!layout) return {};
  auto dir = QB_TRY(layout->ToolWorkspace(ctx, kWorkshopWorkspaceTool));
  if (o_.unsettled->Marked(dir)) return ::qb::platform::ErrToolTreeUnconfirmed;
  auto lock = QB_TRY(o_.manager->lockWorkshopWorkspace(ctx));
  // Asked again after waiting for the lock, since the run that held it may have ended unsettled.
  // The first check spares the wait when the mark already exists.
  if (o_.unsettled->Marked(dir)) return ::qb::platform::ErrToolTreeUnconfirmed;
  heldWorkshopWorkspace held = QB_TRY(openWorkspace(ctx, dir, true));
  return reclaim(ctx, held);
}

// Takes an instance's directory from the caller, so unlike CleanupWorkspace it verifies the
// folders before reclaiming. An empty path is success.
Error WorkshopTool::CleanupWorkspaceDir(const Context& ctx, const std::string& dir) {
  if (o_.manager == nullptr || o_.unsettled == nullptr || dir.empty()) return {};
  // A tree that may still run keeps its task until the service restarts.
  if (o_.unsettled->Marked(dir)) return ::qb::platform::ErrToolTreeUnconfirmed;
  auto lock = QB_TRY(o_.manager->lockWorkshopWorkspace(ctx));
  if (o_.unsettled->Marked(dir)) return ::qb::platform::ErrToolTreeUnconfirmed;
  // An instance's workspace, which may lie on its own storage.
  heldWorkshopWorkspace held = QB_TRY(openWorkspace(ctx, dir, false));
  QB_CHECK(verifyWorkspace(ctx, held));
  return reclaim(ctx, held);
}

// Makes a separate tool for one instance. It needs a valid instance ID and both hooks, as open
// calls ResolveDir without testing it.
Result<std::unique_ptr<WorkshopTool>> WorkshopTool::ForInstance(std::string_view instance,
                                                                WorkshopInstanceWorkspace hooks) const {
  if (modmanager::domain::ID(std::string(instance)).Validate() || !hooks.Installed()) {
    return Fail(Errorf("%w: no workspace of instance %s", ErrToolsUnavailable, instance));
  }
  // The copied options still refer to the same manager, runner and marks, so the new tool shares
  // the workspace lock and sees marks set by the others.
  WorkshopToolOptions o = o_;
  o.instanceID = std::string(instance);
  o.instanceWorkspace = std::move(hooks);
  return std::make_unique<WorkshopTool>(std::move(o));
}

// ---- the anonymous run guard

workshopAnonymousRunGuard::workshopAnonymousRunGuard(CancelCauseFunc cancel, Duration connect_budget,
                                                     Error connect_err, Duration silent_budget, const Clock& clock)
    : st_(std::make_shared<state>()), connectBudget_(connect_budget), silentBudget_(silent_budget), clock_(clock) {
  st_->cancel = std::move(cancel);
  st_->connectErr = std::move(connect_err);
  // The silence limit runs from construction, so a process that prints nothing at all is cancelled
  // too. A zero budget turns it off.
  if (silentBudget_ > Duration{}) silentTimer_ = clock_.AfterFunc(silentBudget_, firing());
}

// Captures the shared state and not the guard, so a timer firing late still finds valid memory.
// Both timers use this callback, hence silence and a slow connection end with the same cause.
std::function<void()> workshopAnonymousRunGuard::firing() const {
  return [st = st_] {
    sync::MutexLock lock(st->mu);
    // Tested under the lock: a timer that fires just as the connection succeeds, or after close(),
    // does nothing.
    if (st->finished || st->s.progressed) return;
    st->cancel(st->connectErr);
  };
}

// The caller must hold the state's mutex. Progress is final for the attempt: both timers stop, and
// observe returns early from then on.
void workshopAnonymousRunGuard::markProgressedLocked() {
  connecting_ = false;
  st_->s.progressed = true;
  connectTimer_.Stop();
  silentTimer_.Stop();
}

// Feeds one output line to the guard and tells whether the connection has been made. "Connecting
// anonymously to Steam Public..." starts the connect timer, and a following "OK" line stops it;
// "...OK" on the same line does both at once. Blank lines change nothing.
bool workshopAnonymousRunGuard::observe(std::string_view raw) {
  std::string_view line = encoding::TrimSpace(raw);
  sync::MutexLock lock(st_->mu);
  Summary& s = st_->s;
  if (line.empty()) return s.progressed;
  const std::string lower = encoding::ToLowerASCII(line);
  constexpr std::string_view kConnect = "Connecting anonymously to Steam Public...";
  // This and the update test below come before the early return, so the evidence for publishing is
  // still gathered after progress.
  if (startsWith(line, "Loading Steam API...") || startsWith(line, kConnect) ||
      startsWith(line, "Waiting for client config...") || startsWith(line, "Waiting for user info...")) {
    s.selfUpdateReady = true;
  }
  if (lower.find("downloading update") != std::string::npos || lower.find("installing update") != std::string::npos ||
      lower.find("update complete") != std::string::npos) {
    s.updateObserved = true;
  }
  if (st_->finished || s.progressed) return s.progressed;
  // Each non-blank line restarts the silence limit: with 45 seconds, a line at second 40 moves the
  // deadline to second 85.
  if (silentBudget_ > Duration{}) silentTimer_.Reset(silentBudget_);
  if (startsWith(line, kConnect)) {
    connecting_ = true;
    if (endsWith(lower, "...ok") || endsWith(lower, "... ok")) {
      markProgressedLocked();
      return true;
    }
    // The connect budget starts once. Repeated connect lines share it, so SteamCMD's own retries
    // cannot extend it.
    if (!connectStarted_ && connectBudget_ > Duration{}) {
      connectStarted_ = true;
      connectTimer_ = clock_.AfterFunc(connectBudget_, firing());
    }
  } else if (connecting_ && lower == "ok") {
    // A lone "ok" counts only while a connect line is pending, since other steps may print it as
    // well.
    markProgressedLocked();
  } else if (startsWith(line, "Waiting for client config...") || startsWith(line, "Waiting for user info...") ||
             startsWith(lower, "downloading item ") || startsWith(lower, "success. downloaded item ")) {
    // These lines show that the login is past even if its "OK" was not seen.
    markProgressedLocked();
  } else if (startsWith(lower, "error! download item ") && lower.find("(no connection)") == std::string::npos &&
             lower.find("(connection timeout)") == std::string::npos &&
             lower.find("(connection failed)") == std::string::npos) {
    // A failed download is progress too, as Steam had to answer to refuse it. The three connection
    // failures excluded above are not.
    markProgressedLocked();
  } else if (connecting_ && isWorkshopAnonymousConnectAborted(lower)) {
    // The attempt to connect was broken off, so a later lone "ok" must not be taken for its
    // success. The connect timer goes on running.
    connecting_ = false;
  }
  return s.progressed;
}

// Returns a copy made under the lock, as the reader thread may still be writing to the state.
workshopAnonymousRunGuard::Summary workshopAnonymousRunGuard::summary() const {
  sync::MutexLock lock(st_->mu);
  return st_->s;
}

// Waits for a timer callback already holding the lock. Afterwards neither timer cancels, even if
// Stop came too late to prevent one from firing.
void workshopAnonymousRunGuard::close() {
  sync::MutexLock lock(st_->mu);
  st_->finished = true;
  connectTimer_.Stop();
  silentTimer_.Stop();
}

// Expects text already in lower case. "failed (timeout)" and "steam>" count as a broken-off
// connect, a bare "failed" only as the whole line.
bool isWorkshopAnonymousConnectAborted(std::string_view lower) {
  for (std::string_view p : {"error!", "error (", "failed (", "failed to log on:", "login failure:", "steam>"}) {
    if (startsWith(lower, p)) return true;
  }
  if (lower == "error" || lower == "failed") return true;
  // Another step announcing itself, such as "logging off...", ends the pending connect, whereas
  // "retrying..." means it is still going on.
  return endsWith(lower, "...") && lower != "retrying...";
}

}  // namespace qb::gamehost::toolworkspace
