// Local mod management of the desktop's own game host: the options the
// opening hands over, the bundle assembled from them over the execution
// assembly (the mod command handler, its capability tokens), and the start
// guard the game host asks before every game start. The bundle is made by
// the assembly's mod management factory, which returns its parts to the
// assembly, and settles the native start-up once the assembly is complete.
//
//   auto opened = QB_TRY(OpenLocalModManagement(ctx, runtime.ServiceLayout(), runtime.clock()));
//   auto mods = QB_TRY(assembleLocalModManagement(ctx, host, assembly, opened.Options.front()));  // in the factory
//   gamehost::execution::ModManagementParts parts = mods->parts();  // what the factory returns
//   QB_CHECK(mods->settleNativeStartup(ctx, assembly));   // once execution::New has returned
//   QB_CHECK(mods->checkStart(ctx, instance_id));   // MOD_RECOVERY_REQUIRED
//
// This node carries no native mod runtime, and Workshop acquisition only
// with its content store, inbox and tool: nothing is defaulted to success
// in their place. A plan's directory
// packages are prepared by the release runtime, from their release source
// or a mirror the control server granted, through a downloader per
// instance over the instance's private cache folder; a plan that needs any
// other family is refused with MOD_CAPABILITY_UNAVAILABLE.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/sync/fill_once.h"
#include "base/time/clock.h"
#include "desktop/service/localmods/local_mod_native.h"
#include "desktop/service/localmods/local_mod_volume.h"
#include "desktop/service/workshop/workshop_contents.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "desktop/service/workshop/workshop_journal.h"
#include "desktop/service/localmods/local_mod_workshop.h"
#include "desktop/service/localmods/local_mod_workshop_release.h"
#include "gamehost/execution/core/workshop_values.h"
#include "gamehost/modexecution/mod_management_face.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/managed_takeover.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/ports/ports.h"
#include "modmanager/providers/http.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::hostplatform {
class InstanceJobInspector;
}

namespace qb::gamehost::execution {
class HostEnvironment;
struct WorkshopToolSettings;
}  // namespace qb::gamehost::execution

namespace qb::desktop::service {

// The four journal operations an install-root takeover runs, bound to one
// command's authority (see localModProtectionForCommand).
using localModProtectionJournal = modmanager::executor::TakeoverJournal;

// Takes an instance's install and configuration roots over for local play
// and returns its managed files; the journal records the takeover.
using localModProtect = std::function<Result<gamehost::execution::ModManagementFileSet>(
    const Context&, const gamehost::execution::ModManagementRoots&, const gamehost::runtime::InstanceIdentity&,
    const localModProtectionJournal&)>;

// The release runtime's authorisation of a download of the service's own
// cache, which opens before the runtime exists: every fetch is refused
// (MOD_CAPABILITY_UNAVAILABLE) until the assembly binds the runtime, which
// must outlive the cache's use.
class localModArtifactAuthority {
 public:
  // Refused while another runtime is bound: a second opening must not take
  // over the first one's downloads.
  Error Bind(const gamehost::modexecution::ReleaseRuntime& runtime) { return runtime_.Fill(&runtime); }
  // Refuses again, when runtime is still the one bound; the next opening's
  // runtime may then bind.
  void Unbind(const gamehost::modexecution::ReleaseRuntime& runtime) {
    runtime_.Release([&](const gamehost::modexecution::ReleaseRuntime* bound) { return bound == &runtime; },
                     [](const gamehost::modexecution::ReleaseRuntime*) { return nullptr; });
  }
  Result<modmanager::download::Grant> Authorize(const Context& ctx, const modmanager::download::Request& request) const;

 private:
  sync::FillOnce<const gamehost::modexecution::ReleaseRuntime*> runtime_{
      Error::New("the mod artifact authority is bound to another release runtime"),
      sync::FillOnce<const gamehost::modexecution::ReleaseRuntime*>::Again::AfterRelease};
};

// What the opening prepares for the assembly; the fields this node carries,
// in their order. The assembly copies it and keeps the copy.
struct LocalModManagementOptions {
  // Who takes sealed Workshop downloads in, by game ID; the service itself
  // registers none.
  std::map<std::string, WorkshopContentConsumer> WorkshopConsumers;
  // The trust scope of the host's mod management: "TEST" or "PRODUCTION".
  std::string Scope = "PRODUCTION";
  // The mod features this node negotiates; Management must be set.
  modmanager::modwire::Features Features;
  // The host can uninstall directory packages.
  bool DirectoryUninstall = false;
  // Handed to the handler.
  bool RecoveryEvidence = false;
  // Required: the mod journal (owned by the opening, which closes it).
  modmanager::journal::Journal* Journal = nullptr;
  // Required: the trust lookup of the signature verifiers.
  std::shared_ptr<const modmanager::ports::ModTrust> Trust;
  // The client of the host-control endpoints; none: the local host's own.
  gamehost::execution::AuthenticatedClientFactory AuthenticatedClient;
  // Required: the per-volume space reservations; a commit reserves on the
  // volume of its instance's root.
  std::shared_ptr<localModVolume> Volume;
  // The decoded runtime settings and their mod sources, when the host has
  // them ({root}/state/modmanager/runtime.json).
  std::shared_ptr<const modmanager::releases::MappingConfig> Settings;
  std::shared_ptr<const modmanager::releases::SourceTable> Sources;
  // The network and roots every mod source client uses; unset, the
  // Workshop network and the system roots. Only a service built with test
  // overrides sets them.
  modmanager::providers::HTTPOptions SourceHTTP;
  // Where the mod manager's instruments record: the mod source requests,
  // the download caches' lookups and transfers, the mirror downloads and
  // the commits' stages; none: nowhere.
  std::shared_ptr<metrics::Metrics> Meter;
  // Given the execution assembly before anything else is assembled, and let
  // go again when the assembly of mod management ends or fails; none:
  // nothing is bound.
  std::function<Error(const gamehost::execution::ModManagementFace&)> BindAssembly;
  std::function<void(const gamehost::execution::ModManagementFace&)> UnbindAssembly;
  // The plain instance file factory (game starts, game updates, commits
  // without takeover); none: localModFileFactory.
  gamehost::execution::ModManagementFileFactory Files;
  // The install-root takeover a commit runs before it touches an instance's
  // files; none: commits open Files as they are.
  localModProtect Protect;
  // The service's own artifact download cache ("cache" of the mod state
  // folder; the opening closes it), whose fetches the release runtime
  // authorises once the assembly has bound it.
  std::shared_ptr<modmanager::download::Downloader> ServiceDownloads;
  std::shared_ptr<localModArtifactAuthority> ArtifactAuthority;
  // The sealed Workshop content store and the desktop handoff inbox, with
  // the journal roles behind them; without them no Workshop acquisition.
  LocalModWorkshopParts Workshop;
  // Makes the factory of native runtimes over the execution assembly (its
  // failure fails the assembly); none: this node has no native mods, and a
  // blocked native application in the journal refuses the assembly. The
  // Workshop files it offers go to the Workshop preflight.
  std::function<Result<LocalNativeRuntimeFactory>(const gamehost::execution::ModManagementFace&)> NativeFactory;
  // Tests only: takes the file set of each mod commit and gives the one the
  // commit writes through, with which a crash test's service kills itself
  // (SIGKILL) at the test's point of the writes, as a power loss would end
  // it there. Only a service built with test overrides sets it.
  std::function<Result<gamehost::execution::ModManagementFileSet>(gamehost::execution::ModManagementFileSet)>
      TestCommitFiles;
};

// What the assembly reads of the local game host.
struct LocalModHost {
  gamehost::Journal* Journal = nullptr;        // required: the game host journal
  log::Logger Logger;                          // the discarding one by default
  const qb::Clock* Clock = nullptr;            // required: assembleLocalModManagement refuses none
  // The local host's own authenticated client, used when the options
  // carry none.
  gamehost::execution::AuthenticatedClientFactory AuthenticatedClient;
  // What the Workshop jobs and their replay read of the runtime: its run
  // context while started, its error channel and the node's host ID. Without
  // them the node carries no Workshop acquisition.
  std::function<std::optional<Context>()> RunContext;
  std::function<void(const Error&)> Fail;
  std::function<std::string()> HostID;
};

struct localModCommitGuard;

// The bundle, built once at start-up and read-only afterwards; it must
// outlive the execution assembly's handler table and the runtime's guard.
class localModManagement {
 public:
  ~localModManagement();
  std::shared_ptr<gamehost::modexecution::ModManagementHandler> Handler() const { return mods_->Handler(); }
  // The parts the execution assembly composes: the entry of the mod
  // commands, the lifecycle journal, the native lifecycle and recovery
  // handler (both or neither), the reader of instance accounts and what a
  // game update carries mods with. The caller sets their owner.
  const gamehost::execution::ModManagementParts& parts() const { return parts_; }
  // The start-up reconciliation of every blocked native application under
  // its instance's lease, once the assembly has composed the parts (the
  // native roots read the reader of instance accounts through it); one
  // still needing a signed recovery is logged, not returned. Nothing
  // without a native part.
  Error settleNativeStartup(const Context& ctx, gamehost::execution::Assembly& assembly);
  // The mod journal; the opening owns it.
  modmanager::journal::Journal& journal() const { return *journal_; }
  // The capability tokens appended to the node's list.
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // The native plan checks of the commit executor.
  const modmanager::commit::NativeChecks& nativeChecks() const { return mods_->Native(); }
  // The Workshop tool the release runtime holds for Workshop sync; null:
  // none.
  modmanager::executor::families::nativesync::Tool* workshopTool() const { return runtime_->WorkshopTool; }
  // The release runtime as assembled.
  const gamehost::modexecution::ReleaseRuntime& releaseRuntime() const { return *runtime_; }
  // The Workshop acquisition; null when the node carries none.
  localModWorkshop* workshop() const { return workshop_.get(); }
  // The native runtime factory's read-only files of an instance, for the
  // Workshop checks; empty without a native runtime factory.
  const localWorkshopPreflight::FilesFunc& workshopFiles() const { return options_.Workshop.Files; }

  // The start guard: no error for an instance text that is not a valid ID;
  // MOD_RECOVERY_REQUIRED while a local protection of the instance is
  // pending or an operation holds its recovery gate; journal errors as they
  // are.
  Error checkStart(const Context& ctx, std::string_view instance_id) const;

  // The native part (coordinator, recovery command handler); null without a
  // native runtime factory.
  localModNative* native() const { return native_.get(); }
  // Re-sends the native application events still waiting for the control
  // server, within 5 s; nothing without a native part. Never fails.
  void replayNative(const Context& ctx) const {
    if (native_) native_->replay(ctx);
  }

 private:
  friend Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context&, LocalModHost,
                                                                               const gamehost::execution::ModManagementFace&,
                                                                               LocalModManagementOptions);
  friend Error assembleLocalModNative(const Context&, localModManagement&,
                                      gamehost::execution::AuthenticatedClientFactory,
                                      std::unique_ptr<modmanager::executor::native::RuntimeFactory>,
                                      const LocalModManagementOptions&, const qb::Clock*);
  localModManagement() = default;
  LocalModManagementOptions options_;
  gamehost::execution::ModManagementParts parts_;
  modmanager::journal::Journal* journal_ = nullptr;
  std::vector<std::string> capabilities_;
  log::Logger logger_;
  // The assembly bound through options_.BindAssembly, let go at the end.
  const gamehost::execution::ModManagementFace* assembly_ = nullptr;
  std::unique_ptr<gamehost::modexecution::ReleaseRuntime> runtime_;
  // The commit file factory's authority client and checks; they outlive
  // the handler that calls it.
  std::unique_ptr<gamehost::modexecution::ModHostAuthority> authority_;
  std::unique_ptr<localModCommitGuard> guard_;
  std::unique_ptr<gamehost::modexecution::ModManagement> mods_;
  std::shared_ptr<localModNative> native_;
  // Declared last: its jobs use the handler and stop before it goes.
  std::unique_ptr<localModWorkshop> workshop_;
};

// ---- the start guard of commits and the takeover check

// The file options of local play over an instance's four roots for the
// identity's account: one file system for all roots, the install taken over
// (the local users read it), the roots' game-written paths left alone.
// MOD_CAPABILITY_UNAVAILABLE for a privileged identity or one without an
// account.
Result<modmanager::executor::ManagedFileOptions> localModFileOptions(const gamehost::execution::ModManagementRoots& roots,
                                                                     const gamehost::runtime::InstanceIdentity& identity);
// Makes the instance's private TEMPORARY and MOD_JOURNAL folders (kinds
// "staging" and "journal") where they are missing: every opening of the
// instance's four roots needs them, and only a commit would make them
// otherwise. MOD_PLAN_STALE for roots that are not the instance's own
// private paths; nothing is made then.
Error ensureLocalModPrivateRoots(const Context& ctx, const gamehost::execution::ModInstancePrivatePaths& paths,
                                 const gamehost::execution::ModManagementRoots& roots, std::string_view instance);
// The managed files over localModFileOptions (the install must already be
// taken over); the private roots are made when missing.
Result<gamehost::execution::ModManagementFileSet> localModFileFactory(
    const Context& ctx, const gamehost::execution::ModManagementRoots& roots,
    const gamehost::runtime::InstanceIdentity& identity);

// The face of the execution assembly the opening's per-instance functions
// reach an instance's private paths through; empty until the assembly binds
// it and again once it lets it go (the face stays as long as the assembly),
// and every call then fails with MOD_CAPABILITY_UNAVAILABLE.
class localModBoundAssembly {
 public:
  // Refused while another assembly is bound: its paths are another
  // assembly's.
  Error Bind(const gamehost::execution::ModManagementFace& face) { return face_.Fill(&face); }
  // Refuses again, when face is still the one bound.
  void Unbind(const gamehost::execution::ModManagementFace& face) {
    face_.Release([&](const gamehost::execution::ModManagementFace* bound) { return bound == &face; },
                  [](const gamehost::execution::ModManagementFace*) { return nullptr; });
  }
  Result<gamehost::execution::ModInstancePrivatePaths> Paths(const Context& ctx, std::string_view instance) const;

 private:
  sync::FillOnce<const gamehost::execution::ModManagementFace*> face_{
      Error::New("the mod management is bound to another assembly"),
      sync::FillOnce<const gamehost::execution::ModManagementFace*>::Again::AfterRelease};
};

// The install-root takeover of one instance: the roots must name the
// instance's own private staging and journal folders (else MOD_PLAN_STALE),
// which are made first; then INSTALL and CONFIG are taken over for the
// identity's account (MOD_CAPABILITY_UNAVAILABLE for a privileged one or
// one without an account) under the journal.
Result<gamehost::execution::ModManagementFileSet> takeoverLocalModRoots(
    const Context& ctx, const localModBoundAssembly& bound, const gamehost::execution::ModManagementRoots& roots,
    const gamehost::runtime::InstanceIdentity& identity, const localModProtectionJournal& journal,
    const qb::Clock& clock);

// Binds the takeover's journal operations to the command's authority
// current: the instance's protection record of its host and ownership
// revision; Begin and Recheck first check the command again
// (verifyLocalModTakeover). The references must outlive the result.
localModProtectionJournal localModProtectionForCommand(const gamehost::modexecution::ModHostAuthority& authority,
                                                       modmanager::journal::Journal& journal,
                                                       const modmanager::signing::Verifier& verifier,
                                                       const modmanager::hostcontrol::Authority& current);

// The check a takeover runs before and while it changes anything: the
// command is an ApplyPlan (else MOD_RECOVERY_REQUIRED, before any server
// call), the server's authority is still the initial one and allows local
// mod files (else MOD_PLAN_STALE), and the command's signed plan (INSTALL or
// UPDATE) and its signed materials still verify; the scope's trust
// watermark is raised on the way.
Error verifyLocalModTakeover(const Context& ctx, const gamehost::modexecution::ModHostAuthority& authority,
                             modmanager::journal::Journal& journal, const modmanager::signing::Verifier& verifier,
                             const modmanager::hostcontrol::Authority& initial);

// What the commit file factory checks with.
struct localModCommitGuard {
  const gamehost::modexecution::ModHostAuthority* Authority = nullptr;  // required
  gamehost::Journal* HostJournal = nullptr;                            // required: the storage records
  modmanager::journal::Journal* Journal = nullptr;                     // required: the mod journal
  localModProtect Protect;                                             // none: Files as they are
  gamehost::execution::ModManagementFileFactory Files;                 // required without Protect
};

// The files a commit writes through: the command's current authority must
// name the identity's instance (else MOD_NOT_FOUND) and allow local mod
// files; managed mod files also need the instance's storage bound to this
// host with managed mod files and nothing moving or unrestricted (else
// MOD_CAPABILITY_UNAVAILABLE). Then the takeover, or the plain files.
Result<gamehost::execution::ModManagementFileSet> localModCommitFiles(
    const Context& ctx, const localModCommitGuard& guard, const gamehost::execution::ModManagementRoots& roots,
    const gamehost::runtime::InstanceIdentity& identity, const modmanager::signing::Verifier& verifier);

// The Workshop tool the execution assembly makes for mod management: the
// trusted tools of the runtime settings and their shared workspace, and
// with a volume each instance's own "workshop-work" folder below its
// private root (reached through env), its space reserved on that volume.
// None without trusted tools and without a volume.
std::shared_ptr<const gamehost::execution::WorkshopToolSettings> localWorkshopToolSettings(
    const LocalModManagementOptions& options, gamehost::execution::HostEnvironment* env);

// Builds the mod command handler over the execution assembly, for the
// assembly's mod management factory (parts() is what it returns); the
// handler's start-up settling of the mod operations an earlier run left
// open runs inside, under ctx. Refused with
// MOD_CAPABILITY_UNAVAILABLE when the features are invalid or lack
// management, or the journal is absent; the handler's own error otherwise.
Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx, LocalModHost host,
                                                                      const gamehost::execution::ModManagementFace& assembly,
                                                                      LocalModManagementOptions options);

// The native part of the bundle. With a factory: the coordinator over the
// mod journal and the host-control client, which become the parts' native
// lifecycle and recovery handler (settleNativeStartup reconciles what an
// earlier run left open). Without one: MOD_CAPABILITY_UNAVAILABLE while a
// blocked native application exists, else the parts carry no native part.
Error assembleLocalModNative(const Context& ctx, localModManagement& mods,
                             gamehost::execution::AuthenticatedClientFactory client,
                             std::unique_ptr<modmanager::executor::native::RuntimeFactory> factory,
                             const LocalModManagementOptions& options, const qb::Clock* clock);

// The clean-up after the start-up recovery, which stops at no failure and
// returns them all joined: the leftover stage folders of every instance in
// the mod state folder's "staging" whose operations have all ended; then,
// once the node has a host ID, for each instance bound to its storage or
// desired (each once), its download cache opened and closed again (which
// drops its partial downloads) and, for an instance on another volume, its
// own stage folder swept the same way.
// With the Workshop content journal, each such instance's unfinished
// sealed Workshop copies are swept too.
Error cleanupLocalModStages(const Context& ctx, const gamehost::execution::ModManagementFace& assembly,
                            modmanager::journal::Journal& journal,
                            const gamehost::modexecution::ReleaseRuntime& runtime,
                            workshopContentJournal* workshop = nullptr);

// What an operation that reached its end leaves behind: the Workshop copies
// its instance consumed (retired and removed; contents may be null), and,
// when the journal allows it for the instance (every operation ended,
// nothing pending), the terminal stages of its stage folder. Stops at no
// failure and returns them joined; a stage folder that does not exist or
// cannot be resolved is nothing to do.
Error localModTerminalCleanup(const Context& ctx, localWorkshopContents* contents,
                              modmanager::journal::Journal& journal,
                              const gamehost::modexecution::ReleaseRuntime& runtime,
                              const modmanager::domain::ID& instance);

// Ensures one of an instance's private mod directories as a private service
// directory and returns its path. kind is "cache", "workshop-content" or
// "workshop-work" (always in "modmanager" of the instance root), or
// "staging", "journal" or "game-updates" (there too for an instance on
// another volume than the game host root, else the instance's folder in
// "staging", "instances" or "game-updates" of the mod state folder).
// MOD_INVALID_INPUT for another kind or an instance that is no path
// segment; an existing directory that is not private is refused.
Result<std::string> ensureLocalModInstanceDir(const Context& ctx,
                                              const gamehost::execution::ModInstancePrivatePaths& paths,
                                              std::string_view instance, std::string_view kind);

// What the opening of local mod management gives the bootstrap: zero or one
// options record and the close of what it opened (the mod journal), to run
// once after every user of the options has gone.
struct OpenedLocalModManagement {
  std::vector<LocalModManagementOptions> Options;
  std::function<Error()> Close;
};

// Opens the mod manager's state below the game host root, the private
// directory "modmanager" in "state", whose runtime settings "runtime.json"
// give the scope, the recovery evidence setting, the host trust and the mod
// sources. A tree without settings is seeded from the release profile
// (profile; the build's by default) only while it is empty and "state"
// passes the layout's managed path check, else MOD_RECOVERY_REQUIRED. With
// neither the tree nor a profile the machine has no local mod management:
// no options, a close that does nothing. Settings that cannot be looked at
// or lie outside the managed tree are MOD_CAPABILITY_UNAVAILABLE. The
// options carry management as the one feature. The native runtime factory
// reads the instances' jobs and accounts through inspector, the
// platform's; without one every native start and runtime is refused as
// unavailable.
// A leftover Workshop disk image is retired on the way (below); when that
// fails, logger gets a warning and the opening goes on. meter
// becomes the options' Meter, the service download cache's among them.
Result<OpenedLocalModManagement> OpenLocalModManagement(
    const Context& ctx, const gamehost::DirectoryLayout& serviceLayout, const qb::Clock& clock,
    gamehost::hostplatform::InstanceJobInspector* inspector = nullptr,
    std::string_view profile = workshopReleaseProfile, const log::Logger& logger = log::Discard(),
    std::shared_ptr<metrics::Metrics> meter = nullptr);

// The folder of the mod state folder where older installations kept their
// Workshop work in a disk image, and that image.
inline constexpr std::string_view kLegacyWorkshopVolumeDir = "workshop-volume";
inline constexpr std::string_view kLegacyWorkshopImage = "steam-workshop.vhdx";
// In the held mod state folder root: detaches the image from every loop
// device it is attached to, deletes it and removes the folder once empty;
// nothing without the folder. A folder
// or image that is a link, not of its kind, or a mount root is
// MOD_FILE_CONFLICT and nothing is touched; an image still in use (mounted,
// held) stays, with its folder.
Error retireLegacyWorkshopVolume(const Context& ctx, const fs::Dir& root);
// The same, a failure logged as a warning with its domain codes and class.
void retireLegacyWorkshopVolumeLogged(const Context& ctx, const fs::Dir& root, const log::Logger& logger);

// The runtime settings "runtime.json" of the held mod state folder: nothing
// when the file does not exist; MOD_CAPABILITY_UNAVAILABLE for a name that
// is not a plain file, MOD_INVALID_INPUT above 4 MiB.
Result<std::optional<std::string>> readModRuntimeSettings(const fs::Dir& stateDir);

}  // namespace qb::desktop::service
