// Binding and reset of the local game host: the credential bundle the online
// service issued is verified against the build's trust roots and installed;
// a reset stops the control connection, makes sure no game of the node still
// runs, wipes the journal but its preserved tables and seeds a new unclaimed
// identity with new keys.
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::desktop::service {

// Tags an error with the reset stage at which it arose. An error that already has a stage is
// returned unchanged, so the innermost one wins: "process_running" survives the "host_maintenance"
// wrap in ResetLocalBinding.
Error LocalGameHostRuntime::ResetStageError(std::string_view stage, Error cause) {
  if (As<localBindingResetStageError>(cause) != nullptr) return cause;
  return Error::Typed("local game host reset failed at " + std::string(stage),
                      localBindingResetStageError{std::string(stage)}, std::move(cause));
}

// Gives the stage recorded by ResetStageError, or an empty string if the error carries none.
std::string localBindingResetStage(const Error& err) {
  const auto* stage = As<localBindingResetStageError>(err);
  return stage != nullptr ? stage->stage : std::string();
}

Result<gamehost::NodeIdentity> LocalGameHostRuntime::BindLocalHost(const Context& ctx, std::string_view account_id,
                                                                   std::string_view profile_id,
                                                                   std::string_view host_id,
                                                                   std::string_view credential_bundle,
                                                                   std::string_view host_key_fingerprint,
                                                                   std::uint64_t expected_unbound_revision) {
  sync::MutexLock lock(state_.Mutex);
  return BindLocked(ctx, account_id, profile_id, host_id, credential_bundle, host_key_fingerprint,
                    expected_unbound_revision);
}

// Expects state_.Mutex to be held, as BindLocalHost does. It checks the request against the local
// keys, verifies the bundle, writes the journal and only then changes the identity in memory, so a
// failure on the way leaves the node unclaimed.
Result<gamehost::NodeIdentity> LocalGameHostRuntime::BindLocked(const Context& ctx, std::string_view account_id,
                                                                std::string_view profile_id, std::string_view host_id,
                                                                std::string_view credential_bundle,
                                                                std::string_view host_key_fingerprint,
                                                                std::uint64_t expected_unbound_revision) {
  // The whole bind holds the runtime lock: two binds, or a bind and a
  // reset, never interleave.
  if (!verifier_ || !secrets_ || expected_unbound_revision != 1 || state_.Identity.BindingState != gamehost::NodeUnclaimed) {
    // A node that is already bound ends here too: it must be reset before it can be bound again.
    return Fail(gamehost::ErrCredentialEpoch);
  }
  // The public keys come from the local identity and its secrets, so the fingerprint below is
  // compared with what this installation really holds.
  auto materials = QB_TRY(localGameHostPublicMaterials(ctx, state_.Identity, *secrets_));
  const auto hostKeyDigest = crypto::Sha256Sum(materials.HostEd25519PublicKey);
  // The fingerprint is the raw 32-byte SHA-256 digest, not its 64 hex digits. The length is tested
  // first because std::equal reads as many bytes as the digest has, whatever the caller passed.
  if (host_key_fingerprint.size() != hostKeyDigest.size() ||
      !std::equal(hostKeyDigest.begin(), hostKeyDigest.end(),
                  reinterpret_cast<const std::uint8_t*>(host_key_fingerprint.data()))) {
    return Fail(gamehost::ErrCredentialEpoch);
  }
  gamehost::trust::CertificateOptions options;
  // The expected values come from the caller and the local identity, never from the bundle.
  // Otherwise a bundle would merely be compared with itself, and one issued for another account or
  // host could pass.
  options.Expected.Version = 1;
  options.Expected.OwnerAccountID = std::string(account_id);
  options.Expected.InstallationIdentityDigest =
      encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(state_.Identity.InstallationID)));
  options.Expected.HostID = std::string(host_id);
  // Host and node share one id here, so the same value is expected for both.
  options.Expected.NodeID = std::string(host_id);
  options.Expected.CredentialEpoch = 1;
  options.Expected.Purpose = std::string(gamehost::trust::PurposeLocalControl);
  // The bundle is verified for the node key, whereas the fingerprint above covers the host key;
  // the bind depends on both.
  options.NodePublicKey.assign(materials.NodeEd25519PublicKey.begin(), materials.NodeEd25519PublicKey.end());
  options.Now = clock_.Now();
  auto verified = verifier_->VerifyBundle(ctx, credential_bundle, options);
  if (!verified) {
    // Wrapping both errors lets callers match the general verification failure as well as its
    // particular cause.
    return Fail(Errorf("%w: %w", ErrLocalHostCredentialVerify, verified.error()));
  }
  gamehost::InstalledCredentialPair pair;
  // Ids, epoch and endpoints are taken from the bundle after verification; the owner's account and
  // profile are those of the request.
  pair.HostID = verified->Bundle.HostID;
  pair.NodeID = verified->Bundle.NodeID;
  pair.OwnerAccountID = std::string(account_id);
  pair.OwnerProfileID = std::string(profile_id);
  pair.CredentialEpoch = static_cast<std::uint64_t>(verified->Bundle.CredentialEpoch);
  pair.AuthenticationSecretRef = state_.Identity.AuthenticationSecretRef;
  pair.BundleJSON.assign(credential_bundle.begin(), credential_bundle.end());
  pair.ControlFingerprint = verified->Control.Fingerprint;
  pair.TransferFingerprint = verified->Transfer.Fingerprint;
  pair.ControlEndpoint = verified->Bundle.ControlEndpoint;
  pair.TransferEndpoint = verified->Bundle.TransferEndpoint;
  pair.ExpiresAt = verified->Control.Certificate.NotAfter();
  pair.InstalledAt = clock_.Now();
  auto bound = QB_TRY(gamehost::InstallLocalCredentialPair(*journal_, ctx, pair));
  // Changed only after the journal has accepted the pair, so memory never claims a binding that
  // was not stored.
  state_.Identity = bound;
  return bound;
}

// The caller must hold lifecycle_.mutex as well as state_.Mutex, since cancelSet is read here. It
// changes nothing, which lets a reset run it twice.
Error LocalGameHostRuntime::ResetPreflightLocked(const ResetLocalBindingRequest& request, bool jobRunning) const {
  if (state_.Drained) return Error::New("local game host runtime has drained");
  if (state_.Identity.BindingState != gamehost::NodeBound || state_.Identity.OwnerAccountID != request.AccountID ||
      state_.Identity.OwnerProfileID != request.ProfileID || state_.Identity.HostID != request.HostID) {
    return gamehost::ErrSequenceConflict;
  }
  // The bound revision is one above the credential epoch: a node bound with epoch 1 must be reset
  // with revision 2. A request based on an older view of the binding is refused.
  if (request.ExpectedBoundRevision != state_.Identity.CredentialEpoch + 1) return gamehost::ErrCredentialEpoch;
  if (jobRunning || lifecycle_.cancelSet) return ErrLocalBindingBusy;
  return {};
}

Result<gamehost::NodeIdentity> LocalGameHostRuntime::ResetLocalBinding(const Context& ctx,
                                                                       const ResetLocalBindingRequest& request) {
  // Without a control part no job can run, and no command or desktop drain
  // holds the host.
  const auto noJob = [] { return false; };
  {
    // Both passes take the drain lock before the state lock. Reversing the order in one place
    // could deadlock the two.
    sync::MutexLock drainLock(lifecycle_.mutex);
    sync::MutexLock lock(state_.Mutex);
    if (Error err = ResetPreflightLocked(request, noJob()); err) return Fail(ResetStageError("preflight", err));
  }
  // Last check for a cancelled request before the part that touches processes and the journal.
  if (Error err = ctx.Err(); err) return Fail(ResetStageError("host_maintenance", err));
  auto fresh = ResetLocalBindingAfterControl(ctx, request, noJob);
  if (!fresh) return Fail(ResetStageError("host_maintenance", fresh.error()));
  return fresh;
}

// Does the reset proper, once the control connection no longer runs. The order matters: games are
// checked and reconciled first, then the journal is wiped, a new identity is seeded and the old
// keys are deleted. Until the wipe, a refusal leaves the binding in place.
Result<gamehost::NodeIdentity> LocalGameHostRuntime::ResetLocalBindingAfterControl(
    const Context& ctx, const ResetLocalBindingRequest& request, const std::function<bool()>& jobRunning) {
  gamehost::NodeIdentity former;
  {
    sync::MutexLock drainLock(lifecycle_.mutex);
    sync::MutexLock lock(state_.Mutex);
    // The locks were released after the first check, so the binding or a job may have changed
    // since. jobRunning is called with both locks held.
    if (Error err = ResetPreflightLocked(request, jobRunning()); err) return Fail(ResetStageError("revalidate", err));
    // Copied now because state_.Identity is replaced below, while the key references are still
    // needed at the end.
    former = state_.Identity;
    auto states = stateStore_->RuntimeStates(ctx);
    if (!states) return Fail(ResetStageError("read_runtime", Wrap(states.error(), "load local game host runtime states: %w")));
    for (const auto& state : *states) {
      if (!state.Process) continue;
      // Reconciling needs the process and its firewall record together, so a process without one
      // is treated as a corrupt journal and not skipped.
      if (!state.Firewall) return Fail(ResetStageError("runtime_integrity", gamehost::ErrJournalCorrupt));
      auto alive = supervisor_->CheckProcessAlive(ctx, state.InstanceID, *state.Process);
      if (!alive) {
        return Fail(ResetStageError("inspect_process", Wrap(alive.error(), "inspect local game process before reset: %w")));
      }
      // A single live game refuses the reset. The journal has not been wiped yet, so that game
      // keeps its records.
      if (*alive) return Fail(ResetStageError("process_running", ErrLocalBindingBusy));
      // The process has ended but its state is still recorded. It is reconciled before the wipe,
      // while the process and firewall records that this needs still exist.
      auto reconciled =
          supervisor_->ReconcileTerminated(ctx, gamehost::runtime::RunningProcess{*state.Process, *state.Firewall});
      if (reconciled.Err) {
        return Fail(
            ResetStageError("reconcile_process", Wrap(reconciled.Err, "reconcile local game process before reset: %w")));
      }
    }
  }
  if (Error err = gamehost::ResetLocalInstallation(*journal_, ctx); err) return Fail(ResetStageError("clear_journal", err));
  auto identity = ensureLocalGameHostIdentity(ctx, *journal_, *secrets_, random_);
  if (!identity) {
    sync::MutexLock lock(state_.Mutex);
    // The journal has already been wiped, so the former identity no longer matches anything
    // stored. Memory is emptied instead of going on showing the old binding.
    state_.Identity = gamehost::NodeIdentity{};
    return Fail(ResetStageError("seed_identity", identity.error()));
  }
  {
    sync::MutexLock lock(state_.Mutex);
    state_.Identity = *identity;
  }
  // The former identity's keys name a binding that no longer exists; once
  // the new identity stands they are deleted, so no private key of an
  // abandoned identity stays at rest. A failed delete does not undo the
  // reset; it is logged, and the key stays unusable because no row names it.
  for (const std::string* ref : {&former.AuthenticationSecretRef, &former.SigningSecretRef, &former.AgreementSecretRef}) {
    if (ref->empty()) continue;
    // Runs under Background() so that a request cancelled by now still gets the old keys deleted.
    // A key that is already gone is no failure.
    if (Error err = secrets_->Delete(Background(), *ref); err && !Is(err, fs::ErrNotFound)) {
      const log::Logger logger = Logger();
      logger.Warn("本机宿主机旧密钥删除失败",
                  {{"event_name", "local_host_reset"}, {"stage", "delete_former_keys"}, {"error", err}});
    }
  }
  return std::move(*identity);
}

}  // namespace qb::desktop::service
