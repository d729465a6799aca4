// The native part of local mod management: the coordinator's ports on this
// node, the signed native recovery command and the native event replay.
#include "desktop/service/localmods/local_mod_native.h"

#include <chrono>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_native_factory.h"
#include "desktop/service/localmods/local_mod_volume.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/modexecution/mod_management_face.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/telemetry/telemetry.h"
#include "modmanager/wire/commands.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;
namespace native = ::qb::modmanager::executor::native;

// The client fills an out parameter, while the coordinator's port wants a Result. QB_CHECK leaves
// with the client's error before the response is returned, so a half-filled response never reaches
// the coordinator.
Result<mm::hostcontrol::NativeBeginResponse> localNativeControl::Begin(const Context& ctx,
                                                                      const mm::hostcontrol::NativeBeginRequest& request) {
  mm::hostcontrol::NativeBeginResponse response;
  QB_CHECK(control_.Begin(ctx, request, response));
  return response;
}

// Same adaptation as Begin: the acknowledgement is handed back only when the client's call
// succeeded, so a failed publish cannot look like an acknowledged event.
Result<mm::hostcontrol::NativeEventAck> localNativeControl::Publish(
    const Context& ctx, const mm::hostcontrol::NativeApplicationEvent& event) {
  mm::hostcontrol::NativeEventAck ack;
  QB_CHECK(control_.Publish(ctx, event, ack));
  return ack;
}

// The closures built here keep references or raw pointers to the environment, both journals and
// the inspector. These must outlive the returned factory and its functions, which run long after
// this call has ended.
Result<LocalNativeRuntimeFactory> localModNativeFactoryFor(const gamehost::execution::ModManagementFace& assembly,
                                                           mm::journal::Journal& mods,
                                                           gamehost::hostplatform::InstanceJobInspector* inspector) {
  const gamehost::execution::HostFace host = assembly.Shared;
  gamehost::execution::HostEnvironment& env = host.Environment;
  gamehost::Journal& journal = host.Journal;
  // The instance's four roots under the file options of local play. An
  // instance no commit has reached yet lacks its private stage and journal
  // folders, without which the file port cannot open its roots: they are
  // made here as the takeover makes them.
  auto roots = [&env, native = assembly.Mods.NativeRoots](
                   const Context& ctx, const mm::domain::ID& instance) -> Result<NativeInstanceRoots> {
    // Roots and account come from one lookup, and each call looks them up afresh. The order
    // matters: the private paths must be known before the folders can be made, and a failure to
    // make them ends the call before any file options are built.
    auto found = QB_TRY(native(ctx, instance));
    auto paths = QB_TRY(gamehost::execution::ModInstancePrivatePathsFor(ctx, env, instance.String()));
    QB_CHECK(ensureLocalModPrivateRoots(ctx, paths, found.Roots, instance.String()));
    NativeInstanceRoots out;
    out.Files = QB_TRY(localModFileOptions(found.Roots, found.Identity));
    // Taken from the same identity as the file options, so the account a runtime gets and the one
    // its files are set up for cannot come from two different reads.
    out.GameSID = found.Identity.OpaqueID;
    return out;
  };

  NativeFactoryParts parts;
  parts.Journal = &mods;
  parts.Roots = roots;
  // The process host gets a shared store over the node's journal. RuntimeOwned below builds its
  // own short-lived store over that same journal, so both work from the same records.
  parts.Process = NativeProcessHostFor(journal, std::make_shared<gamehost::runtime::JournalStateStore>(journal),
                                       env.Supervisor(), inspector, mods, host.Clock);
  gamehost::runtime::NativeAdapter* adapter = env.Native();
  // Two things may be absent: the adapter itself and its console role. In either case
  // ReadProcessConsole stays an empty function, so whoever uses it has to test it before calling.
  if (gamehost::runtime::ProcessConsoleReader* console =
          adapter != nullptr ? adapter->Roles().ProcessConsole : nullptr) {
    parts.ReadProcessConsole = [console](const Context& ctx, const gamehost::runtime::ProcessHandle& handle) {
      return console->ReadProcessConsole(ctx, handle);
    };
  }

  // This is a reference into parts, so every check has to be set before parts is moved into the
  // factory below.
  NativePreflightHost& preflight = parts.Preflight;
  preflight.MutationContextActive = [&journal](const Context& ctx, const mm::domain::ID& instance) {
    return gamehost::MutationContextActive(journal, ctx, instance.String());
  };
  // Answers from the journal's record of a process, not by looking at running processes. A read
  // error is passed on as an error and is not turned into "not owned".
  preflight.RuntimeOwned = [&journal](const Context& ctx, const mm::domain::ID& instance) -> Result<bool> {
    std::optional<gamehost::runtime::RunningProcess> running =
        QB_TRY(gamehost::runtime::JournalStateStore(journal).RecordedProcess(ctx, instance.String()));
    return running.has_value();
  };
  // Copies the function out of parts.Process, so this line must stay after the process host has
  // been made; earlier it would copy an empty one.
  preflight.ConfirmInstanceStopped = parts.Process.ConfirmInstanceStopped;
  preflight.Files = [roots](const Context& ctx,
                            const mm::domain::ID& instance) -> Result<std::shared_ptr<mm::executor::ManagedFiles>> {
    auto found = QB_TRY(roots(ctx, instance));
    return mm::executor::ManagedFiles::Open(ctx, found.Files);
  };
  preflight.Record = [&journal](const Context& ctx, const mm::domain::ID& command) {
    return gamehost::Record(journal, ctx, command.String());
  };
  // No install receipt is a valid answer, an empty optional, and differs from a receipt that could
  // not be loaded, which is an error. Callers must keep the two apart.
  preflight.InstalledBuild = [&journal](const Context& ctx,
                                        const mm::domain::ID& instance) -> Result<std::optional<std::string>> {
    auto loaded = QB_TRY(gamehost::deployment::LoadLatestInstallReceipt(journal, ctx, instance.String()));
    if (!loaded.found) return std::optional<std::string>();
    return std::optional<std::string>(loaded.receipt.UpstreamBuildIdentity);
  };
  // The install root comes first and the mod journal root second; both are strings, so swapping
  // them would still compile. The lookups rely on localModFileOptions having entered both roots.
  preflight.Paths = [roots](const Context& ctx,
                            const mm::domain::ID& instance) -> Result<std::pair<std::string, std::string>> {
    auto found = QB_TRY(roots(ctx, instance));
    return std::pair{found.Files.Roots.at(mm::ports::RootInstall.String()),
                     found.Files.Roots.at(mm::ports::RootModJournal.String())};
  };
  preflight.FreeBytes = modVolumeFreeBytes;
  parts.clock = &host.Clock;
  LocalNativeRuntimeFactory out;
  // parts is used up here. Anything set on it or on preflight after this line would not reach the
  // factory.
  out.Factory = QB_TRY(localModNativeFactory::New(std::move(parts)));
  // The instances' accounts are read, never made, through the platform's
  // inspector; without one the roots refuse.
  if (inspector != nullptr) {
    out.InstanceIdentities = [inspector](const Context& ctx, std::string_view instance) {
      return inspector->ReadInstanceIdentity(ctx, instance);
    };
  }
  // The caller supplies roots and identity here, so this path does not go through the roots
  // closure and its making of private folders.
  out.WorkshopFiles = [&mods](const Context& ctx, const gamehost::execution::ModManagementRoots& r,
                              const gamehost::runtime::InstanceIdentity& identity) -> Result<workshopInspectionPort> {
    return workshopInspectionPort::of(QB_TRY(localModWorkshopFiles(ctx, mods, r, identity)));
  };
  return out;
}

Result<std::unique_ptr<localModNative>> localModNative::New(mm::journal::Journal* journal,
                                                            std::unique_ptr<native::RuntimeFactory> factory,
                                                            gamehost::execution::mods::ModNativeControl control,
                                                            std::shared_ptr<const mm::ports::ModTrust> trust,
                                                            std::string scope, const Clock* clock, log::Logger logger) {
  // Checked before anything is moved or built. The scope is compared exactly, so "test" is refused
  // just like an empty string.
  if (journal == nullptr || factory == nullptr || clock == nullptr || !trust ||
      (scope != "TEST" && scope != "PRODUCTION")) {
    return Fail(mm::domain::CodeInvalidInput.AsError());
  }
  std::unique_ptr<localModNative> out(new localModNative());
  out->journal_ = journal;
  // The coordinator receives plain pointers to the store, control and factory, so these are made
  // first. They live behind unique_ptr, which keeps their addresses fixed, and the member order in
  // the class destroys the coordinator before them.
  out->store_ = std::make_unique<mm::journal::NativeStore>(*journal);
  out->factory_ = std::move(factory);
  out->control_ = std::make_unique<localNativeControl>(std::move(control));
  out->coordinator_ = QB_TRY(native::Coordinator::New(*out->store_, out->control_.get(), out->factory_.get(), *clock,
                                                      native::Coordinator::kCleanupTimeout));
  // The verifier asks the clock at each call instead of keeping the time of construction, so the
  // clock must live as long as this object.
  out->verifier_ = mm::signing::NewVerifier(std::move(trust), [clock] { return clock->Now(); });
  out->scope_ = std::move(scope);
  out->clock_ = clock;
  out->logger_ = std::move(logger);
  return out;
}

namespace {

// The server's authority must name exactly this command, on this host and
// connection, for this scope and body.
bool authorityFits(const mm::hostcontrol::NativeRecoveryAuthority& a, const std::string& scope,
                   const crypto::Sha256Digest& body, const gamehost::ModControlNegotiation& negotiation,
                   const gamehost::Command& command) {
  const mm::signing::NativeRecoveryBinding& e = a.Binding;
  // A decimal that does not parse as an unsigned 64-bit number counts as a mismatch, not as zero.
  // With a sequence of 7, "7" fits, while "8" or unreadable text does not.
  auto equals = [](const mm::domain::Decimal& d, std::uint64_t v) {
    Result<std::uint64_t> value = d.Uint64();
    return value && *value == v;
  };
  // The command's permission epoch is held against the authority's authorization revision.
  // Application, start command and attempt are not compared here; they go into the wire binding
  // that the decoder receives in Execute.
  return a.Scope == scope && a.BodySHA256 == body && a.Minor == negotiation.Minor &&
         e.CommandID.String() == command.ID && e.RecoveryJobID.String() == command.JobID &&
         e.HostID.String() == command.HostID && e.InstanceID.String() == command.TargetID &&
         equals(e.CommandSequence, command.Sequence) && equals(e.CredentialEpoch, command.CredentialEpoch) &&
         equals(e.AuthorizationRevision, command.PermissionEpoch);
}

}  // namespace

// Failures up to the snapshot check come back as errors without a result. After that the outcome
// is read from the journal, and an error is returned only if the journal cannot be read or the
// failure cannot be recorded.
qb::Result<gamehost::CommandResult> localModNative::Execute(const Context& ctx, gamehost::Execution& execution,
                                                            const gamehost::Command& command) {
  const auto* payload =
      command.Payload ? std::get_if<gamehost::ModManagementPayload>(&*command.Payload) : nullptr;
  const gamehost::ModControlNegotiation* negotiation = ctx.Value(gamehost::modControlNegotiationKey);
  // The scope check ties the command to this execution by ID, target and expected revision. It
  // runs before any journal read, so a mismatched command learns nothing about the instance.
  if (payload == nullptr || negotiation == nullptr ||
      command.Type != gamehost::CommandType::RecoverModNativeApplication ||
      !execution.MatchesCommandScope(command.ID, command.TargetID, command.ExpectedActualRevision)) {
    return Fail(gamehost::ErrInvalidCommand);
  }
  QB_CHECK(execution.RequireCurrentAuthority(ctx));
  const mm::domain::ID instance{command.TargetID};
  // The binding is copied so that the later read asks for this same application, even if another
  // has become the current one by then.
  const mm::journal::NativeApplication app = QB_TRY(mm::journal::CurrentNativeApplication(*journal_, ctx, instance));
  const mm::modwire::NativeApplicationBinding binding = app.Begin.Binding;
  // One hash of the encoded payload serves twice: the raw bytes are compared with the server's
  // authority, and the hex form identifies this command's claim in the journal.
  const crypto::Sha256Digest body = crypto::Sha256Sum(payload->Encoded);
  const mm::domain::Digest digest{encoding::HexEncode(body)};
  // Without a frozen snapshot and journal there is nothing a command could
  // restore the install to.
  if (!app.SnapshotSHA256 || !app.JournalSHA256) return Fail(mm::domain::CodeRecoveryRequired.AsError());

  // The lambda keeps early exits local: a failing step ends only the attempt, and the journal is
  // still read afterwards. Its error does not choose the result; it is only joined to a later
  // journal error.
  const Error recovery = [&]() -> Error {
    const mm::hostcontrol::NativeRecoveryAuthority authority =
        QB_TRY(control_->control().Recovery(ctx, mm::domain::ID(command.ID)));
    if (!authorityFits(authority, scope_, body, *negotiation, command)) return mm::domain::CodePlanStale.AsError();
    const mm::signing::NativeRecoveryBinding& expected = authority.Binding;
    const std::uint64_t attempt = QB_TRY(expected.Attempt.Uint64());
    const std::uint64_t sequence = QB_TRY(expected.CommandSequence.Uint64());
    const mm::modwire::NativeRecoveryBinding wire{.HostID = expected.HostID,
                                               .InstanceID = expected.InstanceID,
                                               .CommandID = expected.CommandID,
                                               .ApplicationID = expected.ApplicationID,
                                               .StartCommandID = expected.StartCommandID,
                                               .RecoveryJobID = expected.RecoveryJobID,
                                               .Attempt = attempt,
                                               .CommandSequence = sequence};
    // The decoder is given two type numbers, the command's own and that plus 8: for type 26 these
    // are 26 and 34.
    const auto type = static_cast<std::uint32_t>(command.Type);
    const mm::modwire::NativeRecoveryCommand decoded = QB_TRY(mm::modwire::DecodeNativeRecoveryCommand(
        type, type + 8, payload->Encoded, negotiation->Minor, wire, negotiation->Features));
    // The authority check is passed along so it can be repeated during the recovery, since the one
    // at the top may be outdated by then. It holds execution by reference and is meant for the
    // duration of this call.
    return coordinator_->RecoverAuthorized(ctx, decoded, expected, digest, &verifier_, scope_, authority.TrustRevision,
                                           [&execution](const Context& c) { return execution.RequireCurrentAuthority(c); });
  }();

  Result<mm::journal::NativeApplication> current = mm::journal::GetNativeApplication(*journal_, ctx, binding);
  if (!current) return Fail(Join(recovery, current.error()));
  // A claim needs a revision above zero and this command's digest. At revision 2 with another
  // command's digest, this command is not claimed, so its failure is not recorded against the
  // other's recovery.
  const bool claimed = current->RecoveryRevision > 0 && current->RecoveryCommandSHA256 &&
                       *current->RecoveryCommandSHA256 == digest;
  // Nothing was claimed: the install was not touched by this command.
  if (!claimed) return nativeCommandResult(command, "MOD_DISPATCH_NOT_EXECUTED", clock_->Now());
  // Both are required: the state must be restored and the application stopped. The journal has the
  // last word, so an error from the attempt does not undo a restore that is already recorded.
  if (current->Stopped && current->Status.State == "FAILED_RESTORED") {
    return nativeCommandResult(command, "", clock_->Now());
  }
  // Recorded under the revision and digest just read, so the failure is tied to this claim. If
  // recording fails, no result is given and both errors are returned.
  if (Error recorded = coordinator_->RecordRecoveryFailure(ctx, binding, current->RecoveryRevision, digest); recorded) {
    return Fail(Join(recovery, recorded));
  }
  return nativeCommandResult(command, "MOD_RECOVERY_REQUIRED", clock_->Now());
}

void localModNative::replay(const Context& ctx) const {
  // The limit is derived from ctx, so the replay ends at five seconds or when the caller's context
  // ends, whichever comes first.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(5), *clock_);
  const Error err = native::ReplayEvents(bounded, *store_, *control_, clock_->Now());
  cancel();
  // This tests ctx and not bounded: running into the five seconds is logged, while a caller that
  // has already gone away causes no warning.
  if (!err || ctx.Err()) return;
  logger_.Warn("原生应用事件仍待确认", {log::Attr("code", mm::telemetry::ErrorCode(err))});
}

}  // namespace qb::desktop::service
