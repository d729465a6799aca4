// Local mod management of the desktop's own game host: the options the
// opening hands over, the bundle assembled from them over the execution
// assembly (the mod command handler, its capability tokens), and the start
// guard the game host asks before every game start.
//
//   auto opened = QB_TRY(OpenLocalModManagement(ctx, runtime.ServiceLayout()));
//   auto mods = QB_TRY(assembleLocalModManagement(ctx, host, assembly, opened.Options.front()));
//   QB_CHECK(mods->checkStart(ctx, instance_id));   // MOD_RECOVERY_REQUIRED
//
// This node carries no Workshop acquisition and no native mod runtime:
// nothing is defaulted to success in their place. A plan's directory
// packages are prepared by the release runtime, from their release source
// or a mirror the control server granted, through a downloader per
// instance over the instance's private cache folder; a plan that needs any
// other family is refused with MOD_CAPABILITY_UNAVAILABLE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "desktop/service/localmods/local_mod_native.h"
#include "desktop/service/localmods/local_mod_volume.h"
#include "gamehost/execution/adapter_source.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/mod_instance_storage.h"
#include "gamehost/journal/journal.h"
#include "gamehost/modexecution/handler_assembly.h"
#include "gamehost/modexecution/release_runtime.h"
#include "gamehost/node/directory_layout.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/ports/ports.h"
#include "modmanager/providers/http.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/wire/features.h"

namespace qb::desktop::service {

// What the opening prepares for the assembly; the fields this node carries,
// in their order. The assembly copies it and keeps the copy.
struct LocalModManagementOptions {
  // The trust scope of the host's mod management: "TEST" or "PRODUCTION".
  std::string Scope = "PRODUCTION";
  // The mod features this node negotiates; Management must be set.
  modmanager::wire::Features Features;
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
  // system's. Only a service built with test overrides sets them.
  modmanager::providers::HTTPOptions SourceHTTP;
  // Makes the factory of native runtimes over the execution assembly; none:
  // this node has no native mods, and a blocked native application in the
  // journal refuses the assembly.
  std::function<std::unique_ptr<modmanager::executor::native::RuntimeFactory>(gamehost::execution::Assembly&)>
      NativeFactory;
};

// What the assembly reads of the local game host.
struct LocalModHost {
  gamehost::Journal* Journal = nullptr;        // required: the game host journal
  std::shared_ptr<const log::Logger> Logger;   // optional
  const qb::Clock* Clock = nullptr;            // the system clock when null
  // The local host's own authenticated client, used when the options
  // carry none.
  gamehost::execution::AuthenticatedClientFactory AuthenticatedClient;
};

// The bundle, built once at start-up and read-only afterwards; it must
// outlive the execution assembly's handler table and the runtime's guard.
class localModManagement {
 public:
  ~localModManagement();
  std::shared_ptr<gamehost::modexecution::ModManagementHandler> Handler() const { return mods_->Handler(); }
  // The mod journal; the opening owns it.
  modmanager::journal::Journal& journal() const { return *journal_; }
  // The capability tokens appended to the node's list.
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // The native plan checks of the commit executor.
  const modmanager::commit::NativeChecks& nativeChecks() const { return mods_->Native(); }
  // The Workshop tool the release runtime holds for Workshop sync; null:
  // none.
  modmanager::executor::families::nativesync::Tool* workshopTool() const { return runtime_->WorkshopTool; }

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
                                                                               gamehost::execution::Assembly&,
                                                                               LocalModManagementOptions);
  friend Error assembleLocalModNative(const Context&, localModManagement&, gamehost::execution::Assembly&,
                                      gamehost::execution::AuthenticatedClientFactory,
                                      std::unique_ptr<modmanager::executor::native::RuntimeFactory>,
                                      const LocalModManagementOptions&, const qb::Clock*);
  localModManagement() = default;
  LocalModManagementOptions options_;
  modmanager::journal::Journal* journal_ = nullptr;
  std::vector<std::string> capabilities_;
  std::shared_ptr<const log::Logger> logger_;
  std::unique_ptr<gamehost::modexecution::ReleaseRuntime> runtime_;
  std::unique_ptr<gamehost::modexecution::ModManagement> mods_;
  std::shared_ptr<localModNative> native_;
};

// Builds the mod command handler over the execution assembly and binds it
// into the assembly's table; the handler's start-up settling of the mod
// operations an earlier run left open runs inside, under ctx. Refused with
// MOD_CAPABILITY_UNAVAILABLE when the features are invalid or lack
// management, or the journal is absent; the handler's own error otherwise.
Result<std::unique_ptr<localModManagement>> assembleLocalModManagement(const Context& ctx, LocalModHost host,
                                                                      gamehost::execution::Assembly& assembly,
                                                                      LocalModManagementOptions options);

// The native part of the bundle. With a factory: the coordinator over the
// mod journal and the host-control client, installed as the execution
// assembly's native lifecycle and recovery handler, then the start-up
// reconciliation of every blocked native application under its instance's
// lease (one still needing a signed recovery is logged, not returned).
// Without one: MOD_CAPABILITY_UNAVAILABLE while a blocked native
// application exists.
Error assembleLocalModNative(const Context& ctx, localModManagement& mods, gamehost::execution::Assembly& assembly,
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
Error cleanupLocalModStages(const Context& ctx, gamehost::execution::Assembly& assembly,
                            modmanager::journal::Journal& journal,
                            const gamehost::modexecution::ReleaseRuntime& runtime);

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

// Opens the mod manager's state below the game host root: the private
// directory "modmanager" in "state" (which must pass the layout's managed
// path check), its "db" directory and the mod journal "journal.sqlite3" in
// it. The options carry scope "PRODUCTION", management as the one feature.
// The runtime settings "runtime.json" in "modmanager", when present, give
// the scope, the recovery evidence setting and the host trust; without
// them every signature is refused.
Result<OpenedLocalModManagement> OpenLocalModManagement(const Context& ctx,
                                                        const gamehost::DirectoryLayout& serviceLayout);

// The runtime settings "runtime.json" of the mod state folder: nothing when
// the folder or the file does not exist; MOD_CAPABILITY_UNAVAILABLE for a
// name that is not a plain file, MOD_INVALID_INPUT above 4 MiB.
Result<std::optional<std::string>> readModRuntimeSettings(const std::string& stateDir);

}  // namespace qb::desktop::service
