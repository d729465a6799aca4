// The full start preflight of a prepared native deployment.
#include <map>
#include <set>

#include "base/json/bind.h"
#include "desktop/service/localmods/local_mod_native_descriptions.h"
#include "desktop/service/localmods/local_mod_native_observe.h"
#include "desktop/service/localmods/local_mod_native_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::desktop::service {

namespace {

using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeNotFound;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeWriteFailed;
using modmanager::domain::HasCode;
using modmanager::ports::ManagedPath;

// 2 to the power 33 bytes, or 8 GiB. It caps the game executable and each recorded source file
// alike.
constexpr std::uint64_t kExecutableLimit = 0x200000000ULL;
// 1 MiB, far lower because the activation file is a settings text.
constexpr std::uint64_t kActivationLimit = 0x100000;
constexpr std::size_t kListLimit = 100000;
// An installed build is compared as this prefix plus the BuildID of the profile, so a BuildID of
// "123" expects "steam-app-2394010-build-123".
constexpr std::string_view kBuildPrefix = "steam-app-2394010-build-";
constexpr std::string_view kActivationFile = "game/Mods/PalModSettings.ini";
constexpr std::string_view kWorkshopRoot = "game/Mods/Workshop";

// Both amounts are decimal strings in the JSON and are parsed only when the free space is judged.
struct deploymentBudget {
  std::string RequiredInstall;
  std::string RequiredJournal;
};
struct deploymentDocument {
  // Optional, so that a document without a budget can be told from one whose budget has empty
  // fields; the former is refused as stale.
  std::optional<deploymentBudget> Budget;
};


QB_JSON_FIELDS(deploymentBudget, field("required_install_free_bytes", &deploymentBudget::RequiredInstall),
               field("required_journal_free_bytes", &deploymentBudget::RequiredJournal));
QB_JSON_FIELDS(deploymentDocument, field("budget", &deploymentDocument::Budget));


// The facts of an INSTALL file, with maximum as the size limit.
Result<modmanager::executor::ManagedFileFacts> facts(const Context& ctx, modmanager::executor::ManagedFiles& files,
                                                     const std::string& relative, std::uint64_t maximum) {
  // The plain number has to become a Decimal first, and a failure there is returned before the
  // file is touched.
  auto limit = QB_TRY(modmanager::domain::NewDecimal(maximum));
  return files.Facts(ctx, ManagedPath{modmanager::ports::RootInstall, relative}, limit);
}

// A failure joined under the code, or the code alone.
Error coded(const modmanager::domain::ErrorCode& code, const Error& cause = {}) {
  // Joining keeps the code visible to HasCode and the cause available for the log.
  return cause ? Join(code.AsError(), cause) : code.AsError();
}

}  // namespace

// Runs its checks in a fixed order and returns at the first failure: the host's abilities, the
// start command, the preparation and its policy, the installed build and executable, the source
// files, the activation file and the free space. The codes separate a preparation that no longer
// fits (CodePlanStale) from files that differ (CodeFileConflict), a host that cannot answer or
// support the start (CodeCapabilityUnavailable) and lack of space (CodeWriteFailed).
Error nativeFullPreflight(const Context& ctx, const NativePreflightHost& host,
                          const modmanager::ports::NativeStartRequest& request,
                          const modmanager::journal::NativeHead& head,
                          const std::optional<modmanager::journal::NativePreparation>& prepared) {
  if (!host.MutationContextActive || !host.Record || !host.Files || !host.InstalledBuild || !host.Paths ||
      !host.Material || !host.FreeBytes) {
    return CodeCapabilityUnavailable.AsError();
  }
  // Comes before the reading of records and files, since their answers are of use only while the
  // instance's mutation context is held.
  if (!host.MutationContextActive(ctx, request.InstanceID)) return CodeOperationConflict.AsError();

  auto command = host.Record(ctx, request.StartCommandID);
  if (!command) return coded(CodePlanStale, command.error());
  const auto& c = command->Command;
  // The record must be a start of this very instance on this host, already numbered and still
  // without a result; a finished command cannot carry another start.
  if (c.Type != gamehost::CommandType::StartInstance || c.TargetID != request.InstanceID.String() ||
      c.HostID != head.Seed.HostID.String() || c.Sequence == 0 || command->Result) {
    return CodePlanStale.AsError();
  }
  // Generation zero means nothing was prepared, which is a different answer from a preparation
  // that is absent or belongs to another host or account.
  if (head.PreparedGeneration == 0) return CodeCapabilityUnavailable.AsError();
  if (!prepared || prepared->HostID != head.Seed.HostID || prepared->AccountID != head.Seed.AccountID) {
    return CodePlanStale.AsError();
  }
  const auto& p = *prepared;
  auto files = QB_TRY(host.Files(ctx, request.InstanceID));

  // The error goes back unchanged, not wrapped in a code of this function, and the warning adds
  // what kind of preparation failed.
  if (Error err = host.Material(p)) {
    host.Logger.Warn("启动前原生策略核验失败",
                     {{"instance_id", request.InstanceID.String()},
                      {"action", p.Action.empty() ? std::string("INSTALL") : p.Action},
                      {"retained_snapshot_count", static_cast<std::int64_t>(countNativeRetainedPackages(p))},
                      {"has_workshop_task", !p.Workshop.text.empty()},
                      {"code", modmanager::telemetry::ErrorCode(err)}});
    return err;
  }
  auto policy = decodeNativeRuntimePolicy(p.Policy.text);
  if (!policy) return CodePlanStale.AsError();

  auto build = host.InstalledBuild(ctx, request.InstanceID);
  if (!build) return coded(CodeCapabilityUnavailable, build.error());
  // The lookup worked but found no build; that is kept apart from a failed lookup, which carries
  // its cause.
  if (!*build) return CodeCapabilityUnavailable.AsError();
  bool matched = false;
  for (const auto& profile : policy->Runtimes) {
    if (profile.Ref != policy->Deployment.RuntimeProfileRef) continue;
    matched = true;
    // The build is compared before the executable is examined, so a wrong build is refused without
    // hashing a large file.
    if (**build != std::string(kBuildPrefix) + profile.BuildID) return CodeCapabilityUnavailable.AsError();
    auto exe = facts(ctx, *files, profile.Executable.RelativePath, kExecutableLimit);
    if (!exe) return coded(CodeFileConflict, exe.error());
    if (exe->SHA256.String() != profile.Executable.SHA256) return CodeFileConflict.AsError();
  }
  // A policy that chooses a runtime profile it does not list would otherwise pass with no build or
  // executable compared.
  if (!matched) return CodeCapabilityUnavailable.AsError();

  std::set<ManagedPath> sources;
  // No recorded sources is treated as an empty list, which then requires the workshop folder to be
  // empty or absent.
  for (const auto& source : p.Sources.value_or(std::vector<modmanager::journal::NativeSourceFile>{})) {
    sources.insert(ManagedPath{modmanager::ports::RootInstall, source.Path});
    auto f = facts(ctx, *files, source.Path.String(), kExecutableLimit);
    if (!f) return coded(CodeFileConflict, f.error());
    // The sign is tested before the cast, because -1 would turn into the largest unsigned value.
    if (f->Size < 0 || static_cast<std::uint64_t>(f->Size) != source.Size || f->SHA256 != source.SHA256) {
      return CodeFileConflict.AsError();
    }
  }
  auto listed = files->Inventory(ctx, ManagedPath{modmanager::ports::RootInstall, std::string(kWorkshopRoot)},
                                 kListLimit);
  std::vector<ManagedPath> tree;
  if (listed) {
    tree = std::move(*listed);
  } else if (!(HasCode(listed.error(), CodeNotFound) && sources.empty())) {
    return coded(CodeFileConflict, listed.error());
  }
  // Equal counts, plus each listed path being known, show that folder and record hold the same
  // files. With 3 recorded, a fourth file fails here, and one renamed file fails in the loop
  // below.
  if (tree.size() != sources.size()) return CodeFileConflict.AsError();
  for (const auto& path : tree) {
    if (!sources.contains(path)) return CodeFileConflict.AsError();
  }

  // Without a recorded digest there is nothing to compare the settings file with, so the
  // preparation is refused and not the file.
  if (!p.ActivationSHA256) return CodePlanStale.AsError();
  auto activation = facts(ctx, *files, std::string(kActivationFile), kActivationLimit);
  if (!activation) return coded(CodeFileConflict, activation.error());
  if (activation->SHA256 != *p.ActivationSHA256) return CodeFileConflict.AsError();

  auto deployment = json::Unmarshal<deploymentDocument>(p.Deployment.text, json::DecodeOptions::Lenient());
  if (!deployment || !deployment->Budget) return CodePlanStale.AsError();
  auto installNeed = modmanager::domain::ParseDecimal(deployment->Budget->RequiredInstall);
  auto journalNeed = modmanager::domain::ParseDecimal(deployment->Budget->RequiredJournal);
  if (!installNeed || !journalNeed) return CodePlanStale.AsError();

  auto [install, journal] = QB_TRY(host.Paths(ctx, request.InstanceID));
  // One path with both requirements keeps the journal's: they are never
  // added together.
  std::map<std::string, std::uint64_t> needs;
  needs[install] = installNeed->Uint64().value_or(0);
  needs[journal] = journalNeed->Uint64().value_or(0);
  for (const auto& [path, need] : needs) {
    // Many system calls stop reading a path at a NUL, so the space of a different folder could be
    // measured.
    if (path.find('\0') != std::string::npos) return CodeCapabilityUnavailable.AsError();
    auto free = host.FreeBytes(path);
    if (!free) return coded(CodeWriteFailed, free.error());
    // Exactly the needed amount is enough; only less is refused.
    if (*free < need) return CodeWriteFailed.AsError();
  }
  // A context cancelled or expired during the checks turns an otherwise good result into its
  // error.
  return ctx.Err();
}

}  // namespace qb::desktop::service
