// The start guard of commits on this PC: the control server must allow the
// service to manage the instance's mod files, and the takeover of the
// instance's install roots is journaled and checked against the command
// that asked for it before and while anything changes.
#include <optional>
#include <vector>

#include "base/json/bind.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_protection_lookup.h"
#include "gamehost/modexecution/mod_management_face.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/wire/commands.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;
namespace exec = ::qb::gamehost::execution;

namespace {

Error unavailable() { return mm::domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return mm::domain::CodePlanStale.AsError(); }

constexpr std::uint32_t kApplyPlan = 22;
constexpr std::uint32_t kResumeRecovery = 24;

// The plan document's signed material references; the planner's other
// members are not this check's business.
struct planMaterials {
  std::vector<mm::signing::MaterialReference> Materials;
};
QB_JSON_FIELDS(planMaterials, field("materials", &planMaterials::Materials));

bool samePlan(const std::optional<mm::signing::PlanExpectation>& a,
              const std::optional<mm::signing::PlanExpectation>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  auto ea = json::Marshal(*a);
  auto eb = json::Marshal(*b);
  return ea && eb && *ea == *eb;
}

// The authority the takeover started under, still in force.
bool unchanged(const mm::hostcontrol::Authority& current, const mm::hostcontrol::Authority& initial) {
  return current.LocalModFilesAuthorized() && current.ManagedModFiles == initial.ManagedModFiles &&
         current.Binding == initial.Binding && current.Principal.AccountID == initial.Principal.AccountID &&
         current.Principal.SessionVersion == initial.Principal.SessionVersion &&
         current.OwnershipRevision == initial.OwnershipRevision && samePlan(current.Plan, initial.Plan);
}

exec::ModManagementFileSet fileSet(std::shared_ptr<mm::executor::ManagedFiles> files,
                                   const exec::ModManagementRoots& roots) {
  auto startup = exec::newManagedStartupFiles(files, roots);
  return exec::ModManagementFileSet{files, files, files, std::move(startup)};
}

}  // namespace

Result<mm::executor::ManagedFileOptions> localModFileOptions(const exec::ModManagementRoots& roots,
                                                             const gamehost::runtime::InstanceIdentity& identity) {
  mm::executor::ManagedFileOptions options = QB_TRY(exec::ModManagedFileOptions(roots, identity));
  options.RequireSameStagingVolume = true;
  options.LocalTakeover = true;
  return options;
}

Error ensureLocalModPrivateRoots(const Context& ctx, const exec::ModInstancePrivatePaths& paths,
                                 const exec::ModManagementRoots& roots, std::string_view instance) {
  // The roots were computed for this instance's own private folders; any
  // other pair would reach into folders it does not own.
  if (roots.Temporary != paths.Temporary || roots.Journal != paths.Journal) return stale();
  QB_CHECK(ensureLocalModInstanceDir(ctx, paths, instance, "staging"));
  QB_CHECK(ensureLocalModInstanceDir(ctx, paths, instance, "journal"));
  return {};
}

Result<exec::ModManagementFileSet> localModFileFactory(const Context& ctx, const exec::ModManagementRoots& roots,
                                                       const gamehost::runtime::InstanceIdentity& identity) {
  mm::executor::ManagedFileOptions options = QB_TRY(localModFileOptions(roots, identity));
  std::shared_ptr<mm::executor::ManagedFiles> files = QB_TRY(mm::executor::ManagedFiles::Open(ctx, options));
  return fileSet(std::move(files), roots);
}

Result<exec::ModInstancePrivatePaths> localModBoundAssembly::Paths(const Context& ctx,
                                                                  std::string_view instance) const {
  const exec::ModManagementFace* face = face_.Read().second;
  if (face == nullptr) return Fail(unavailable());
  return exec::ModInstancePrivatePathsFor(ctx, face->Shared.Environment, std::string(instance));
}

Result<exec::ModManagementFileSet> takeoverLocalModRoots(const Context& ctx, const localModBoundAssembly& bound,
                                                         const exec::ModManagementRoots& roots,
                                                         const gamehost::runtime::InstanceIdentity& identity,
                                                         const localModProtectionJournal& journal,
                                                         const qb::Clock& clock) {
  exec::ModInstancePrivatePaths paths = QB_TRY(bound.Paths(ctx, identity.InstanceID));
  QB_CHECK(ensureLocalModPrivateRoots(ctx, paths, roots, identity.InstanceID));
  mm::executor::ManagedFileOptions options = QB_TRY(localModFileOptions(roots, identity));
  std::shared_ptr<mm::executor::ManagedFiles> files =
      QB_TRY(mm::executor::takeoverManagedFiles(ctx, journal, {"INSTALL", "CONFIG"}, options, 0, clock));
  return fileSet(std::move(files), roots);
}

localModProtectionJournal localModProtectionForCommand(const gamehost::modexecution::ModHostAuthority& authority,
                                                       mm::journal::Journal& journal,
                                                       const mm::signing::Verifier& verifier,
                                                       const mm::hostcontrol::Authority& current) {
  auto held = std::make_shared<const mm::hostcontrol::Authority>(gamehost::modexecution::cloneHostAuthority(current));
  const mm::domain::ID instance = held->Binding.InstanceID;
  const mm::domain::ID host = held->Binding.HostID;
  const mm::domain::Decimal revision = held->OwnershipRevision;
  const bool legacy = held->Kind == kResumeRecovery;
  localModProtectionJournal out;
  out.Recheck = [&authority, &journal, &verifier, held](const Context& ctx) {
    return verifyLocalModTakeover(ctx, authority, journal, verifier, *held);
  };
  out.CompleteFor = [&journal, instance, host, revision, legacy](const Context& ctx,
                                                                 const std::string& roots) -> Result<bool> {
    return mm::journal::LocalProtectionComplete(journal, ctx, instance, host, revision, mm::domain::Digest{roots},
                                                legacy);
  };
  out.Begin = [&journal, instance, host, revision, recheck = out.Recheck](const Context& ctx,
                                                                          const std::string& roots) -> Error {
    QB_CHECK(recheck(ctx));
    return mm::journal::BeginLocalProtection(journal, ctx, instance, host, revision, mm::domain::Digest{roots});
  };
  out.Complete = [&journal, instance, host, revision](const Context& ctx, const std::string& roots) -> Error {
    return mm::journal::CompleteLocalProtection(journal, ctx, instance, host, revision, mm::domain::Digest{roots});
  };
  return out;
}

Error verifyLocalModTakeover(const Context& ctx, const gamehost::modexecution::ModHostAuthority& authority,
                             mm::journal::Journal& journal, const mm::signing::Verifier& verifier,
                             const mm::hostcontrol::Authority& initial) {
  // Only a signed plan may change who owns the install; a recovery or sync
  // finishes a takeover that the journal already holds as complete.
  if (initial.Kind != kApplyPlan) return mm::domain::CodeRecoveryRequired.AsError();
  mm::hostcontrol::Authority current = QB_TRY(authority.Current(ctx, true));
  if (!unchanged(current, initial)) return stale();
  mm::domain::Decimal floor = QB_TRY(mm::journal::TrustFloor(journal, ctx, current.Scope));
  floor = QB_TRY(gamehost::modexecution::TrustFloor(floor, current.TrustRevision));

  const gamehost::Command* command = gamehost::modexecution::modExecutionCommand(ctx);
  const gamehost::Bytes* payload = command != nullptr ? gamehost::modexecution::modPayloadBytes(*command) : nullptr;
  if (payload == nullptr || !current.Plan) return stale();
  const std::uint32_t field = current.Kind >= 22 && current.Kind <= 27 ? current.Kind + 8 : 0;
  mm::modwire::Command decoded =
      QB_TRY(mm::modwire::DecodeCommand(current.Kind, field, *payload, current.Minor, current.Binding, current.Features));
  auto verified = QB_TRY(verifier.VerifyApplyCommand(ctx, decoded, *current.Plan, floor));
  QB_CHECK(mm::journal::RememberTrust(journal, ctx, current.Scope, verified.Evidence));

  const mm::domain::Action& action = verified.Record.Plan.Action;
  if (action != "INSTALL" && action != "UPDATE") return stale();
  json::DecodeOptions lenient = json::DecodeOptions::Strict();
  lenient.refuse_unknown_keys = false;
  auto document = json::Unmarshal<planMaterials>(verified.Record.Plan.Document.text, lenient);
  if (!document) return Join(stale(), document.error());
  auto materials = gamehost::modexecution::VerifyMaterials(ctx, verifier, journal, current, document->Materials,
                                                           verified.Evidence.TrustRevision);
  return materials ? Error() : materials.error();
}

Result<exec::ModManagementFileSet> localModCommitFiles(const Context& ctx, const localModCommitGuard& guard,
                                                       const exec::ModManagementRoots& roots,
                                                       const gamehost::runtime::InstanceIdentity& identity,
                                                       const mm::signing::Verifier& verifier) {
  if (guard.Authority == nullptr || guard.HostJournal == nullptr || guard.Journal == nullptr ||
      (!guard.Protect && !guard.Files)) {
    return Fail(unavailable());
  }
  mm::hostcontrol::Authority current = QB_TRY(guard.Authority->Current(ctx, false));
  if (identity.InstanceID != current.Binding.InstanceID.String()) return Fail(mm::domain::CodeNotFound.AsError());
  if (!current.LocalModFilesAuthorized()) return Fail(unavailable());
  if (current.ManagedModFiles) {
    // Managed mod files live in a storage bound to this host for them, not
    // being moved and not opened to the local users.
    std::optional<gamehost::InstanceStorageRecord> record =
        QB_TRY(gamehost::InstanceStorage(*guard.HostJournal, ctx, identity.InstanceID));
    if (!record || record->State != gamehost::InstanceStorageBound || !record->StagingPath.empty() ||
        record->UserFilesUnrestricted || !record->Binding.ManagedModFiles ||
        record->HostID != current.Binding.HostID.String()) {
      return Fail(unavailable());
    }
  }
  if (guard.Protect) {
    return guard.Protect(ctx, roots, identity,
                         localModProtectionForCommand(*guard.Authority, *guard.Journal, verifier, current));
  }
  return guard.Files(ctx, roots, identity);
}

gamehost::hostplatform::LocalModProtection localModProtectionLookup::operator()(const Context& ctx,
                                                                           std::string_view instance) const {
  mm::journal::Journal* journal = journal_.Read().second;
  if (journal == nullptr) return {};
  auto required = mm::journal::LocalProtectionRequired(*journal, ctx, mm::domain::ID(std::string(instance)));
  if (!required) return {.Protected = true, .Err = required.error()};
  return {.Protected = *required, .Err = {}};
}

gamehost::hostplatform::LocalModProtectionLookup localModProtectionLookup::Lookup() {
  return [self = shared_from_this()](const Context& ctx, std::string_view instance) { return (*self)(ctx, instance); };
}

}  // namespace qb::desktop::service
