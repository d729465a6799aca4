// The assembly of mod management for one game host: the ports, the
// signature verifier, the commit executor with its callbacks, the mod
// command dispatcher and the command handler, built once at start-up, the
// operations a previous run left unfinished settled before anything else.
//
//   options.ModManagement = [&](const execution::ModManagementFace& face) -> Result<execution::ModManagementParts> {
//     auto mods = QB_TRY(NewHandler(ctx, face, &journal, authority, handler));
//     return execution::ModManagementParts{.Handler = mods->Handler(), .Journal = mods->LifecycleJournal(),
//                                          .Start = mods->StartSteps(), .Owner = std::move(mods)};
//   };
//
// A collaborator this node does not carry yet (release preparation) is not a
// silent default: every commit that needs it refuses with
// MOD_CAPABILITY_UNAVAILABLE.
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/modstorage/deployment_mod_parts.h"
#include "gamehost/modexecution/handler.h"
#include "gamehost/modexecution/host_authority.h"
#include "gamehost/modexecution/ports.h"
#include "gamehost/modexecution/release_materials.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/node/commands.h"
#include "modmanager/persistence/journal/commit_store.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::modexecution {

struct HandlerOptions {
  log::Logger Logger;                       // the discarding one by default
  std::shared_ptr<metrics::Metrics> Meter;  // where the commits' stages are measured; optional
  std::function<void(const Context&, const mm::domain::ID&, const mm::domain::ID&)> OnTerminalOperation;  // optional
  mm::journal::Journal* Journal = nullptr;              // required: the mod journal
  std::shared_ptr<const mm::ports::ModTrust> Trust;     // required: the trust records
  bool RecoveryEvidence = false;
  // The executor's disk space reservation; required.
  mm::commit::ReserveFunc Reserve;
  // The family router of a verified plan; absent, every commit's
  // preparation refuses (MOD_CAPABILITY_UNAVAILABLE).
  std::function<Error(const Context&, const ModHostAuthority&, const std::vector<mm::signing::VerifiedMaterial>&,
                      const mm::commit::Preparation&, mm::commit::Batch&)>
      Prepare;
  // Opens an instance's managed files for the lease-bound per-instance
  // storage; required.
  execution::ModManagementFileFactory Files;
  // The commit file factory over the handler's own signature verifier, for
  // a host that checks a command's signed plan again before it touches the
  // instance's files; set, it takes the place of Files.
  std::function<Result<execution::ModManagementFileSet>(const Context&, const execution::ModManagementRoots&,
                                                        const runtime::InstanceIdentity&, const mm::signing::Verifier&)>
      CommitFiles;
  // The files a game update carries the committed mods through; absent, an
  // update of an instance with mods is refused.
  execution::ModManagementFileFactory StartupFiles;
  // The instance's install was taken over for local play: a game start then
  // also needs its settled local protection and its adapter's mutable roots.
  bool LocalTakeoverLayout = false;
  // The host's part of carrying mods across a game update; each member may
  // be absent, and what needs a missing one is refused.
  execution::ModGameUpdatePlatform GameUpdatePlatform;  // Removes what finished mod operations left staged, once after the
  // start-up recovery, under a 5 s limit; optional. Its failure is logged
  // and does not stop the assembly.
  std::function<Error(const Context&)> CleanupStage;
};

// Everything mod management owns; it must outlive the handler's users (the
// dispatcher and the control sessions).
class ModManagement {
 public:
  ~ModManagement();
  std::shared_ptr<ModManagementHandler> Handler() const { return handler_; }
  // The mod journal as the execution's lifecycle guards read it, for the
  // parts the caller's factory returns to the assembly
  // (execution::ModManagementParts).
  std::shared_ptr<execution::ModLifecycleJournal> LifecycleJournal() const { return lifecycleJournal_; }
  // What a game update carries the committed mods with, for the same
  // parts.
  std::shared_ptr<const execution::ModGameUpdateParts> GameUpdate() const { return gameUpdate_; }
  // What every start of the host adds (the loader's rewrite) and tells once
  // the game is ready (the load observation, none without a console), for
  // the same parts.
  const execution::ModStartSteps& StartSteps() const { return start_; }
  const ModHostAuthority& Authority() const { return *authority_; }
  // The signature verifier of the mod commands, which the Workshop
  // acquisition verifies its signed materials with too.
  const mm::signing::Verifier& Verifier() const { return *verifier_; }
  // The checks of native plans the commit executor holds.
  const mm::commit::NativeChecks& Native() const { return *native_; }

 private:
  friend Result<std::unique_ptr<ModManagement>> NewHandler(const Context&, const execution::ModManagementFace&,
                                                           Journal*, const ModHostAuthority&, HandlerOptions);
  ModManagement() = default;
  class recoveryGate;
  // The executor's meter, kept for as long as the commands that use it.
  std::shared_ptr<metrics::Metrics> meter_;
  std::unique_ptr<ModHostAuthority> authority_;
  std::unique_ptr<recoveryGate> gate_;
  std::shared_ptr<ModManagementPorts> ports_;
  std::unique_ptr<mm::signing::Verifier> verifier_;
  std::unique_ptr<const mm::commit::NativeChecks> native_;
  // The executor's journal port over the mod journal, kept for as long as
  // the commands whose executor holds it.
  std::unique_ptr<mm::journal::CommitStore> commitJournal_;
  std::unique_ptr<mm::node::Commands> commands_;
  std::shared_ptr<ModManagementHandler> handler_;
  std::shared_ptr<execution::ModLifecycleJournal> lifecycleJournal_;
  std::shared_ptr<const execution::ModGameUpdateParts> gameUpdate_;
  execution::ModStartSteps start_;
};

// MOD_CAPABILITY_UNAVAILABLE without the mod journal, trust, reservation,
// the file factory, the authority's client, or an execution face with
// journal, environment and the start-up extension; the
// dispatcher's own refusals and the start-up recovery's error otherwise.
Result<std::unique_ptr<ModManagement>> NewHandler(const Context& ctx, const execution::ModManagementFace& execution,
                                                  Journal* common, const ModHostAuthority& authority,
                                                  HandlerOptions options);

// The clock's time in UTC, truncated to whole microseconds.
Time Now(const qb::Clock& clock);

// The node dispatcher's view of the command's authority, asked afresh.
Result<mm::node::Authority> dispatchAuthority(const ModHostAuthority& authority, const Context& ctx,
                                              const Command& command);

}  // namespace qb::gamehost::modexecution
