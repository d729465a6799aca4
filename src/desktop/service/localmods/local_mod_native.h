// The native part of the local host's mod management: the native session
// coordinator over the mod journal, its two ports on this node (the control
// server's native application endpoints through the host-control client,
// and the factory of native runtimes), the handler of the signed native
// recovery command and the re-sending of native application events when a
// control connection replays its receipts.
//
//   auto native = QB_TRY(localModNative::New(journal, factory, control, trust, "PRODUCTION", clock, logger));
//   assembly.SetModNativeLifecycle(&native->coordinator());
//   QB_CHECK(native->coordinator().ReconcileStartup(ctx, runner));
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
#include "desktop/service/workshop/workshop_runtime.h"
#include "gamehost/dispatch/dispatcher.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/mod_native_control.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/ports/ports.h"
#include "modmanager/signing/verifier.h"

namespace qb::desktop::service {

// The coordinator's Control over the host-control client: each call takes
// the node's own authenticated client and refuses answers bound to another
// host or credential epoch.
class localNativeControl final : public modmanager::executor::native::Control {
 public:
  explicit localNativeControl(gamehost::execution::ModNativeControl control) : control_(std::move(control)) {}
  Result<modmanager::hostcontrol::NativeBeginResponse> Begin(
      const Context& ctx, const modmanager::hostcontrol::NativeBeginRequest& request) override;
  Result<modmanager::hostcontrol::NativeEventAck> Publish(
      const Context& ctx, const modmanager::hostcontrol::NativeApplicationEvent& event) override;
  const gamehost::execution::ModNativeControl& control() const { return control_; }

 private:
  gamehost::execution::ModNativeControl control_;
};

// Opens the platform runtime of one native application. It is the role the
// process, observation and load-evidence parts of the native runtime fill;
// a node without it has no native runtime.
using NativeRuntimeOpener = std::function<Result<std::unique_ptr<modmanager::executor::native::Runtime>>(
    const Context&, const modmanager::wire::NativeApplicationBinding&)>;

// The factory of native runtimes on this node. Its preflight lets a start
// go on without a native application only for an instance whose native
// head is the verified empty set, whose game is stopped and whose native
// folders hold nothing (nativeStartPreflight); every other head is refused
// with MOD_CAPABILITY_UNAVAILABLE. Without an opener, Open gives no runtime
// and no error, which every caller reports as MOD_CAPABILITY_UNAVAILABLE.
class localNativeRuntimeFactory final : public modmanager::executor::native::RuntimeFactory {
 public:
  localNativeRuntimeFactory(NativePreflightHost host, NativeRuntimeOpener open)
      : host_(std::move(host)), open_(std::move(open)) {}
  Result<std::unique_ptr<modmanager::executor::native::Runtime>> Open(
      const Context& ctx, const modmanager::wire::NativeApplicationBinding& binding) override;
  Result<bool> Preflight(const Context& ctx, const modmanager::ports::NativeStartRequest& request,
                         const modmanager::journal::NativeHead& head,
                         const std::optional<modmanager::journal::NativePreparation>& preparation) override;

 private:
  NativePreflightHost host_;
  NativeRuntimeOpener open_;
};

// The factory this node's opening hands the assembly: the preflight over
// the execution assembly's mutation leases and recorded processes, and no
// runtime opener yet, so every native application is refused with
// MOD_CAPABILITY_UNAVAILABLE.
std::unique_ptr<modmanager::executor::native::RuntimeFactory> localNativeRuntimeFactoryFor(
    gamehost::execution::Assembly& assembly);

// The native part of the bundle: the coordinator, its control, the mod
// journal, a verifier of signed recovery commands and the trust scope.
// The handler of command type 26.
class localModNative final : public gamehost::CommandHandler {
 public:
  // MOD_INVALID_INPUT without a journal, a factory, a clock or a trust
  // lookup, or for a scope other than "TEST" and "PRODUCTION".
  static Result<std::unique_ptr<localModNative>> New(modmanager::journal::Journal* journal,
                                                     std::unique_ptr<modmanager::executor::native::RuntimeFactory> factory,
                                                     gamehost::execution::ModNativeControl control,
                                                     std::shared_ptr<const modmanager::ports::ModTrust> trust,
                                                     std::string scope, const Clock* clock,
                                                     std::shared_ptr<const log::Logger> logger);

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
  std::unique_ptr<modmanager::executor::native::RuntimeFactory> factory_;
  std::unique_ptr<localNativeControl> control_;
  std::unique_ptr<modmanager::executor::native::Coordinator> coordinator_;
  modmanager::signing::Verifier verifier_;
  std::string scope_;
  const Clock* clock_ = nullptr;
  std::shared_ptr<const log::Logger> logger_;
};

}  // namespace qb::desktop::service
