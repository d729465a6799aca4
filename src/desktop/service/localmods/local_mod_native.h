// The native part of the local host's mod management: the native session
// coordinator over the mod journal, its two ports on this node (the control
// server's native application endpoints through the host-control client,
// and the factory of native runtimes), the handler of the signed native
// recovery command and the re-sending of native application events when a
// control connection replays its receipts.
//
//   auto native = QB_TRY(localModNative::New(journal, factory, control, trust, "PRODUCTION", clock, logger));
//   parts.NativeLifecycle = &native->coordinator();  // the parts the assembly composes
//   parts.NativeRecovery = native;
//   QB_CHECK(native->coordinator().ReconcileStartup(ctx, runner));  // once the assembly is complete
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "desktop/service/localmods/local_mod_native_runtime.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/modexecution/mod_management_face.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/persistence/journal/native_store.h"
#include "modmanager/ports/ports.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost::hostplatform {
class InstanceJobInspector;
}

namespace qb::desktop::service {

// The coordinator's Control over the host-control client: each call takes
// the node's own authenticated client and refuses answers bound to another
// host or credential epoch.
class localNativeControl final : public modmanager::executor::native::Control {
 public:
  explicit localNativeControl(gamehost::execution::mods::ModNativeControl control) : control_(std::move(control)) {}
  Result<modmanager::hostcontrol::NativeBeginResponse> Begin(
      const Context& ctx, const modmanager::hostcontrol::NativeBeginRequest& request) override;
  Result<modmanager::hostcontrol::NativeEventAck> Publish(
      const Context& ctx, const modmanager::hostcontrol::NativeApplicationEvent& event) override;
  const gamehost::execution::mods::ModNativeControl& control() const { return control_; }

 private:
  gamehost::execution::mods::ModNativeControl control_;
};

// A node's factory of native runtimes with the roles it offers besides.
struct LocalNativeRuntimeFactory {
  std::unique_ptr<modmanager::executor::native::RuntimeFactory> Factory;  // required
  // Optional: an instance's read-only files for the Workshop checks (the
  // preflight's files and the commit's instance check); without it no
  // Workshop check can look at an instance.
  localWorkshopPreflight::FilesFunc WorkshopFiles;
  // Optional: the reader of instance accounts the native roots need, among
  // the parts of mod management the assembly composes; without it the roots
  // refuse.
  gamehost::runtime::InstanceIdentityReader InstanceIdentities;
};

// The native runtime factory this node's opening hands the assembly:
// localModNativeFactory over the mod journal and the execution assembly,
// which gives each instance's roots and account (only under the instance's
// mutation lease), its recorded processes, journal and supervisor, with the
// Workshop files over the same file options. The inspector of instance jobs
// and accounts is the platform's and handed over here; the console reader
// is the adapter's optional role. Whatever the node lacks leaves its role
// empty, and every start or runtime that needs it is refused with
// MOD_CAPABILITY_UNAVAILABLE.
Result<LocalNativeRuntimeFactory> localModNativeFactoryFor(const gamehost::execution::ModManagementFace& assembly,
                                                           modmanager::journal::Journal& mods,
                                                           gamehost::hostplatform::InstanceJobInspector* inspector);

// The native part of the bundle: the coordinator, its control, the mod
// journal, a verifier of signed recovery commands and the trust scope.
// The handler of command type 26.
class localModNative final : public gamehost::CommandHandler {
 public:
  // MOD_INVALID_INPUT without a journal, a factory, a clock or a trust
  // lookup, or for a scope other than "TEST" and "PRODUCTION".
  static Result<std::unique_ptr<localModNative>> New(
      modmanager::journal::Journal* journal, std::unique_ptr<modmanager::executor::native::RuntimeFactory> factory,
      gamehost::execution::mods::ModNativeControl control, std::shared_ptr<const modmanager::ports::ModTrust> trust,
      std::string scope, const Clock* clock, log::Logger logger);

  modmanager::executor::native::Coordinator& coordinator() const { return *coordinator_; }

  // The signed native recovery: ErrInvalidCommand (no result) for another
  // command than the execution's, a missing negotiation or payload; a
  // terminal result once the recovery was attempted or refused.
  qb::Result<gamehost::CommandResult> Execute(const Context& ctx, gamehost::Execution& execution,
                                              const gamehost::Command& command) override;

  // Re-sends the native events still waiting for their acknowledgement,
  // within 5 s; a failure is logged while ctx lives and never returned.
  void replay(const Context& ctx) const;

 private:
  localModNative() = default;

  modmanager::journal::Journal* journal_ = nullptr;
  // The journal as the coordinator's port; made before it, gone after it.
  std::unique_ptr<modmanager::journal::NativeStore> store_;
  std::unique_ptr<modmanager::executor::native::RuntimeFactory> factory_;
  std::unique_ptr<localNativeControl> control_;
  std::unique_ptr<modmanager::executor::native::Coordinator> coordinator_;
  modmanager::signing::Verifier verifier_;
  std::string scope_;
  const Clock* clock_ = nullptr;
  log::Logger logger_;
};

}  // namespace qb::desktop::service
