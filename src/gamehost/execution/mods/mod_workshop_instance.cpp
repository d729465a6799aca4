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
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_paths.h"
#include "modmanager/domain/errors.h"

namespace qb::gamehost::execution::mods {

namespace mdomain = ::qb::modmanager::domain;

namespace {

// The coded error first, so that callers can test the code, then its cause.
Error coded(const mdomain::ErrorCode& code, const Error& cause = {}) {
  return cause ? Join(code.AsError(), cause) : code.AsError();
}

// Writes v as an object of the given fields, in their order, each value in
// its own typed form. The digest is stored and compared with those of
// earlier readings, so the forms of the shared records below are the
// digest's own: they are no binding of the records (a binding declared for
// another use elsewhere could neither meet them nor change these bytes).
template <class T, class... M>
void encodeDigestForm(json::Writer& w, const T& v, const json::FieldSpec<T, M>&... fields) {
  w.BeginObject();
  ((w.Key(fields.key), json::Encode(w, v.*(fields.member))), ...);
  w.EndObject();
}

// The roots leave their Identities out.
void encodeRoots(json::Writer& w, const deployment::ModManagementRoots& v) {
  using R = deployment::ModManagementRoots;
  encodeDigestForm(w, v, json::field("Install", &R::Install), json::field("Config", &R::Config),
                   json::field("Temporary", &R::Temporary), json::field("Journal", &R::Journal),
                   json::field("Mutable", &R::Mutable));
}

void encodeIdentity(json::Writer& w, const runtime::InstanceIdentity& v) {
  using I = runtime::InstanceIdentity;
  encodeDigestForm(w, v, json::field("InstanceID", &I::InstanceID), json::field("Name", &I::Name),
                   json::field("OpaqueID", &I::OpaqueID), json::field("Privileged", &I::Privileged));
}

void encodeProcess(json::Writer& w, const runtime::ProcessSpec& v) {
  using P = runtime::ProcessSpec;
  encodeDigestForm(w, v, json::field("IsolatedToolTree", &P::IsolatedToolTree),
                   json::field("Executable", &P::Executable), json::field("Arguments", &P::Arguments),
                   json::field("Environment", &P::Environment),
                   json::field("StartupEnvironment", &P::StartupEnvironment),
                   json::field("WorkingDirectory", &P::WorkingDirectory),
                   json::field("GracefulStopTimeout", &P::GracefulStopTimeout),
                   json::field("ManagedStdin", &P::ManagedStdin), json::field("LogRoots", &P::LogRoots));
}

void encodeFact(json::Writer& w, const deployment::GameInstallationFact& v) {
  using F = deployment::GameInstallationFact;
  encodeDigestForm(w, v, json::field("InstanceID", &F::InstanceID), json::field("GameID", &F::GameID),
                   json::field("DesiredReleaseID", &F::DesiredReleaseID),
                   json::field("InstalledReleaseID", &F::InstalledReleaseID),
                   json::field("ProfileID", &F::ProfileID), json::field("State", &F::State),
                   json::field("ReceiptRevision", &F::ReceiptRevision),
                   json::field("ContentProofSHA256", &F::ContentProofSHA256),
                   json::field("LastOperationID", &F::LastOperationID),
                   json::field("InstalledAt", &F::InstalledAt), json::field("UpdatedAt", &F::UpdatedAt));
}

void encodeState(json::Writer& w, const runtime::RuntimeState& v) {
  using S = runtime::RuntimeState;
  encodeDigestForm(w, v, json::field("InstanceID", &S::InstanceID),
                   json::field("CommittedMemoryBytes", &S::CommittedMemoryBytes), json::field("Ports", &S::Ports),
                   json::field("Circuit", &S::Circuit), json::field("Process", &S::Process),
                   json::field("Firewall", &S::Firewall),
                   json::field("DeletionFenceRevision", &S::DeletionFenceRevision));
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
  encodeRoots(w, facts.Roots);
  encodeIdentity(w, facts.Identity);
  encodeProcess(w, facts.Process);
  encodeFact(w, fact);
  w.Raw(decoded);
  encodeState(w, state);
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
  const crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  AdapterSourceLoader loader(host_.adapters());
  StartInputs in = QB_TRY(ResolveStartInputsWithDeployment(
      ctx, host_.journal(), loader, instances_.SecretOpenerWithKey(key, instance), instance, false, ""));
  return std::vector<std::string>(in.process.Argv);
}

Result<mods::ModWorkshopInstance> ModsRoad::ReadModWorkshopInstance(const Context& ctx, const mdomain::ID& instance,
                                                                    std::string_view operation) {
  if (instance.Validate()) return Fail(coded(mdomain::CodeCapabilityUnavailable));
  const std::string id = instance.String();
  QB_CHECK(host_.modLifecycleGuards().checkModLifecycleForOperation(ctx, id, operation));

  // Nothing may be judged while the instance's files are moving.
  Result<bool> migrating = StorageRootIsMigrating(host_.journal(), ctx);
  if (!migrating) return Fail(coded(mdomain::CodeOperationConflict, migrating.error()));
  if (*migrating) return Fail(coded(mdomain::CodeOperationConflict));
  Result<deployment::LoadedGameDeployment> open = deployment::ActiveGameDeploymentForInstance(host_.journal(), ctx, id);
  if (!open) return Fail(coded(mdomain::CodeOperationConflict, open.error()));
  if (open->found) return Fail(coded(mdomain::CodeOperationConflict));

  // The start inputs as a start would resolve them, whatever the desired
  // process state, with the instance's journaled mod states.
  const crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
  AdapterSourceLoader loader(host_.adapters());
  StartInputs in = QB_TRY(ResolveStartInputsWithDeployment(ctx, host_.journal(), loader,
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

  const std::shared_ptr<const DirectoryLayout> managed = host_.environment().ManagedLayout();
  if (!managed) return Fail(coded(mdomain::CodeCapabilityUnavailable));
  const runtime::InstancePaths paths = QB_TRY(StartInstancePaths(ctx, *managed, id));
  out.Process = QB_TRY(StartProcessSpec(in, paths, StartInstanceRoot(managed, id)));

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
  if (state->Process) out.Running = QB_TRY(host_.supervisor().CheckProcessAlive(ctx, id, *state->Process));

  out.SHA256 = QB_TRY(modWorkshopInstanceDigest(out, fact->fact, *receipt, *state));
  if (Error err = ctx.Err(); err) return Fail(err);
  return out;
}

}  // namespace qb::gamehost::execution::mods
