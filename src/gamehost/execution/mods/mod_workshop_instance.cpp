// The instance facts of Workshop work, read step by step from the journal,
// the signed adapter and the supervisor; the first step that fails decides
// the outcome. Nothing here writes.
#include "gamehost/execution/mods/mod_workshop_instance.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "base/crypto/x25519.h"

#include <span>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/execution/process/start_internal.h"
#include "modmanager/domain/errors.h"

// The forms these records take in the digest below, and nowhere else: the
// digest is stored and compared with those of earlier readings, so these
// keys, their order and their values' forms stay as they are. The roots
// leave their Identities out.
namespace qb::gamehost::deployment {
QB_JSON_FIELDS(ModManagementRoots, field("Install", &ModManagementRoots::Install),
               field("Config", &ModManagementRoots::Config), field("Temporary", &ModManagementRoots::Temporary),
               field("Journal", &ModManagementRoots::Journal), field("Mutable", &ModManagementRoots::Mutable));
QB_JSON_FIELDS(GameInstallationFact, field("InstanceID", &GameInstallationFact::InstanceID),
               field("GameID", &GameInstallationFact::GameID),
               field("DesiredReleaseID", &GameInstallationFact::DesiredReleaseID),
               field("InstalledReleaseID", &GameInstallationFact::InstalledReleaseID),
               field("ProfileID", &GameInstallationFact::ProfileID), field("State", &GameInstallationFact::State),
               field("ReceiptRevision", &GameInstallationFact::ReceiptRevision),
               field("ContentProofSHA256", &GameInstallationFact::ContentProofSHA256),
               field("LastOperationID", &GameInstallationFact::LastOperationID),
               field("InstalledAt", &GameInstallationFact::InstalledAt),
               field("UpdatedAt", &GameInstallationFact::UpdatedAt));
}  // namespace qb::gamehost::deployment

namespace qb::gamehost::runtime {
QB_JSON_FIELDS(InstanceIdentity, field("InstanceID", &InstanceIdentity::InstanceID),
               field("Name", &InstanceIdentity::Name), field("OpaqueID", &InstanceIdentity::OpaqueID),
               field("Privileged", &InstanceIdentity::Privileged));
QB_JSON_FIELDS(ProcessSpec, field("IsolatedToolTree", &ProcessSpec::IsolatedToolTree),
               field("Executable", &ProcessSpec::Executable), field("Arguments", &ProcessSpec::Arguments),
               field("Environment", &ProcessSpec::Environment),
               field("StartupEnvironment", &ProcessSpec::StartupEnvironment),
               field("WorkingDirectory", &ProcessSpec::WorkingDirectory),
               field("GracefulStopTimeout", &ProcessSpec::GracefulStopTimeout),
               field("ManagedStdin", &ProcessSpec::ManagedStdin), field("LogRoots", &ProcessSpec::LogRoots));
QB_JSON_FIELDS(RuntimeState, field("InstanceID", &RuntimeState::InstanceID),
               field("CommittedMemoryBytes", &RuntimeState::CommittedMemoryBytes), field("Ports", &RuntimeState::Ports),
               field("Circuit", &RuntimeState::Circuit), field("Process", &RuntimeState::Process),
               field("Firewall", &RuntimeState::Firewall),
               field("DeletionFenceRevision", &RuntimeState::DeletionFenceRevision));
}  // namespace qb::gamehost::runtime

namespace qb::gamehost::execution::mods {

namespace mdomain = ::qb::modmanager::domain;

namespace {

// The coded error first, so that callers can test the code, then its cause.
Error coded(const mdomain::ErrorCode& code, const Error& cause = {}) {
  return cause ? Join(code.AsError(), cause) : code.AsError();
}

}  // namespace

Result<mdomain::Digest> modWorkshopInstanceDigest(const ModWorkshopInstance& facts,
                                                  const deployment::GameInstallationFact& fact,
                                                  const deployment::GameInstallReceipt& receipt,
                                                  const runtime::RuntimeState& state) {
  std::string desired = QB_TRY(MarshalDesiredInstance(facts.Desired));
  std::string decoded = QB_TRY(deployment::EncodeGameInstallReceipt(receipt));
  json::Writer w;
  w.BeginArray();
  w.Raw(desired);
  json::Encode(w, facts.Roots);
  json::Encode(w, facts.Identity);
  json::Encode(w, facts.Process);
  json::Encode(w, fact);
  w.Raw(decoded);
  json::Encode(w, state);
  w.Bool(facts.Running);
  w.EndArray();
  Result<std::string> text = w.Finish();
  // The encoding names paths, accounts and arguments: none of it outlives
  // the digest.
  auto wipe = [](std::string& s) { crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); };
  wipe(desired);
  wipe(decoded);
  if (!text) return Fail(text.error());
  const crypto::Sha256Digest sum = crypto::Sha256Sum(*text);
  wipe(*text);
  return mdomain::Digest(encoding::HexEncode(encoding::ByteView(sum)));
}

Result<mods::ModWorkshopInstance> ModsRoad::ModWorkshopInstance(const Context& ctx,
                                                                     const mdomain::ID& instance) {
  return ReadModWorkshopInstance(ctx, instance, "");
}

Result<mods::ModWorkshopInstance> ModsRoad::ModWorkshopCommitInstance(const Context& ctx,
                                                                           const mdomain::ID& instance,
                                                                           const mdomain::ID& operation) {
  if (operation.Validate()) return Fail(mdomain::CodeInvalidInput.AsError());
  return ReadModWorkshopInstance(ctx, instance, operation.String());
}

Result<std::vector<std::string>> ModsRoad::ModNativeStartupArguments(const Context& ctx, std::string_view instance) {
  if (host_.journalOrNull() == nullptr || host_.adapters() == nullptr)
    return Fail(coded(mdomain::CodeCapabilityUnavailable));
  const crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  AdapterSourceLoader loader(*host_.adapters());
  startInputs in = QB_TRY(resolveStartInputsWithDeployment(
      ctx, host_.journal(), loader, instances_.SecretOpenerWithKey(key, instance), instance, false, ""));
  return std::vector<std::string>(in.process.Argv);
}

Result<mods::ModWorkshopInstance> ModsRoad::ReadModWorkshopInstance(const Context& ctx, const mdomain::ID& instance,
                                                                    std::string_view operation) {
  if (instance.Validate() || host_.journalOrNull() == nullptr || host_.environment() == nullptr ||
      host_.adapters() == nullptr || host_.supervisor() == nullptr) {
    return Fail(coded(mdomain::CodeCapabilityUnavailable));
  }
  const std::string id = instance.String();
  QB_CHECK(host_.modLifecycleGuards().checkModLifecycleForOperation(ctx, id, operation));

  // Nothing may be judged while the instance's files are moving.
  Result<bool> migrating = storageRootMigrating(host_.journal(), ctx);
  if (!migrating) return Fail(coded(mdomain::CodeOperationConflict, migrating.error()));
  if (*migrating) return Fail(coded(mdomain::CodeOperationConflict));
  Result<deployment::LoadedGameDeployment> open = deployment::ActiveGameDeploymentForInstance(host_.journal(), ctx, id);
  if (!open) return Fail(coded(mdomain::CodeOperationConflict, open.error()));
  if (open->found) return Fail(coded(mdomain::CodeOperationConflict));

  // The start inputs as a start would resolve them, whatever the desired
  // process state, with the instance's journaled mod states.
  const crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  AdapterSourceLoader loader(*host_.adapters());
  startInputs in = QB_TRY(resolveStartInputsWithDeployment(ctx, host_.journal(), loader,
                                                           instances_.SecretOpenerWithKey(key, id), id, false, ""));

  mods::ModWorkshopInstance out;
  out.Desired = in.instance;
  ModNativeInstance native = QB_TRY(ModNativeRootsWithoutLease(ctx, instance));
  out.Roots = std::move(native.Roots);
  out.Roots.Mutable.clear();
  out.Identity = std::move(native.Identity);

  // The installation must be the one the adapter's selected platform
  // installs; its layout names what the game writes itself.
  const std::optional<adapter::InstallationProfile> profile = in.loaded.SelectedInstallationProfile();
  if (!profile || !in.instance.InstallationTarget || in.instance.InstallationTarget->ProfileID != profile->ProfileID) {
    return Fail(coded(mdomain::CodePlanStale));
  }
  out.Roots.Mutable = QB_TRY(modMutableRoots(profile->Layout));

  const std::shared_ptr<const DirectoryLayout> managed = host_.environment()->ManagedLayout();
  if (!managed) return Fail(coded(mdomain::CodeCapabilityUnavailable));
  const runtime::InstancePaths paths = QB_TRY(startInstancePaths(ctx, *managed, id));
  out.Process = QB_TRY(startProcessSpec(in, paths, startInstanceRoot(managed, id)));

  Result<deployment::LoadedInstallationFact> fact = deployment::LoadGameInstallationFact(host_.journal(), ctx, id);
  if (!fact) return Fail(coded(mdomain::CodeCapabilityUnavailable, fact.error()));
  if (!fact->found) return Fail(coded(mdomain::CodeCapabilityUnavailable));

  // The receipt of the operation that made the installed build, and only
  // when it vouches for exactly what the fact says is installed.
  Result<deployment::LoadedGameDeployment> made =
      deployment::LoadGameDeployment(host_.journal(), ctx, fact->fact.LastOperationID);
  if (!made) return Fail(coded(mdomain::CodeCapabilityUnavailable, made.error()));
  if (!made->found || !made->record.ReceiptRecorded) return Fail(coded(mdomain::CodeCapabilityUnavailable));
  Result<deployment::GameInstallReceipt> receipt = deployment::DecodeGameInstallReceipt(std::string_view(
      reinterpret_cast<const char*>(made->record.ReceiptJSON.data()), made->record.ReceiptJSON.size()));
  if (!receipt || receipt->InstanceID != id || receipt->OperationID != fact->fact.LastOperationID ||
      receipt->ReleaseID != fact->fact.InstalledReleaseID ||
      receipt->ContentProofSHA256 != fact->fact.ContentProofSHA256) {
    return Fail(coded(mdomain::CodeCapabilityUnavailable));
  }
  out.BuildIdentity = receipt->UpstreamBuildIdentity;

  // A process without its firewall record, or the reverse, is a runtime
  // row a crash left half written: recovery must settle it first.
  runtime::JournalStateStore store(host_.journal());
  Result<runtime::RuntimeState> state = store.RuntimeState(ctx, id);
  if (!state) return Fail(coded(mdomain::CodeRecoveryRequired, state.error()));
  if (state->Process.has_value() != state->Firewall.has_value()) return Fail(coded(mdomain::CodeRecoveryRequired));
  if (state->Process) out.Running = QB_TRY(host_.supervisor()->CheckProcessAlive(ctx, id, *state->Process));

  out.SHA256 = QB_TRY(modWorkshopInstanceDigest(out, fact->fact, *receipt, *state));
  if (Error err = ctx.Err(); err) return Fail(err);
  return out;
}

}  // namespace qb::gamehost::execution::mods
