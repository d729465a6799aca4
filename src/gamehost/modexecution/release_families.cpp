// The family router: the plan's packages sorted into the integration's
// families, the artifacts the plan's file intents need acquired one by
// one, and each family prepared on the batch. This runtime prepares
// directory packages; every other family is refused where it appears.
#include <set>

#include "base/json/reader.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/directory/directory.h"
#include "modmanager/planner/native.h"

namespace qb::gamehost::modexecution {

namespace {

namespace dm = ::qb::modmanager::domain;

constexpr std::string_view kDirectory = "DIRECTORY_PACKAGE_V1";

Error code(const dm::ErrorCode& c) { return c.AsError(); }

struct releaseFamily {
  std::string Kind;
  std::string raw;  // the entry's bytes as signed
};

}  // namespace

Error ReleaseRuntime::prepareFamilies(const Context& ctx, const mm::integration::Document& document,
                                      const std::map<std::string, mm::integration::SourceBinding>& bindings,
                                      const mm::commit::Preparation& work, mm::commit::Batch& batch,
                                      const std::map<std::string, mm::hostaccess::DynamicArtifactGrant>& dynamic,
                                      const acquireFunc& acquire, const nativeAcquireFunc& /*nativeAcquire*/) const {
  const mm::planner::PlanDocument& plan = work.Document;
  // P1: the family entries, read from the signed bytes so that each keeps
  // its exact text.
  const std::string encoded = document.JSON();
  auto parsed = json::Parse(encoded);
  const json::Value* list = parsed && parsed->is_object() ? parsed->Find("families") : nullptr;
  if (list == nullptr || !list->is_array() || list->array().empty()) return code(dm::CodePlanStale);
  const mm::wire::Features features = Features();
  // P2-P4: Workshop evidence and native integrations (with their retained
  // and dynamic packages) need the native runtime, which this node lacks.
  if (plan.Workshop || mm::planner::IsNativeIntegration(document)) return code(dm::CodeCapabilityUnavailable);
  if (!plan.RetainedPackages.empty() || !plan.DynamicPackages.empty()) return code(dm::CodePlanStale);

  // P6: the families map.
  std::map<std::string, releaseFamily> families;
  for (const json::Value& entry : list->array()) {
    const json::Value* kind = entry.is_object() ? entry.Find("family") : nullptr;
    if (kind == nullptr || !kind->is_string() || kind->string_value().empty() ||
        entry.source_begin() == json::Value::kNoSource || families.contains(kind->string_value()) ||
        std::find(features.Families.begin(), features.Families.end(), kind->string_value()) ==
            features.Families.end()) {
      return code(dm::CodeCapabilityUnavailable);
    }
    families[kind->string_value()] = {
        kind->string_value(), encoded.substr(entry.source_begin(), entry.source_end() - entry.source_begin())};
  }
  // P7-P9: only the directory family is offered, so no layout, protected
  // paths or loader are consulted.

  // P10: every member of the solver's result in one family.
  std::map<std::string, std::string> packageFamilies;
  if (plan.Solver.After) {
    for (const mm::planner::Resolved& member : *plan.Solver.After) {
      if (!member.VersionID) return code(dm::CodePlanStale);
      const std::string ref = member.Identity.PackageRef.String();
      mm::integration::Reference source;
      if (auto b = bindings.find(member.Identity.SourceID.String()); b != bindings.end()) source = b->second.Reference;
      if (auto q = document.CatalogQualification(source, member.Identity, *member.VersionID);
          q && !q->InstallFamily.empty() && !q->ContentSHA256.String().empty()) {
        if (!member.ContentSHA256 || !(*member.ContentSHA256 == q->ContentSHA256)) return code(dm::CodePlanStale);
      }
      const std::string family = document.PackageFamily(source, member.Identity, *member.VersionID);
      if (!families.contains(family)) return code(dm::CodePlanStale);
      packageFamilies[ref] = family;
    }
  }

  // P11: the packages a file intent needs.
  std::set<std::string> needed;
  if (plan.Files) {
    for (const mm::planner::FileIntent& intent : *plan.Files) {
      if (intent.Kind != "EXPAND" && intent.Kind != "ACQUIRE_NATIVE") continue;
      for (const dm::ID& ref : intent.PackageRefs) {
        auto family = packageFamilies.find(ref.String());
        if (family == packageFamilies.end() || !families.contains(family->second) ||
            intent.Mapping.text != families[family->second].raw) {
          return code(dm::CodePlanStale);
        }
        needed.insert(ref.String());
      }
    }
  }

  // P12: the stage, held by the batch from here on.
  const std::uint64_t installed = plan.Budget.InstalledBytes.Uint64().value_or(0);
  const std::uint64_t backup = plan.Budget.BackupBytes.Uint64().value_or(0);
  const fs::Dir* root = nullptr;
  if (!needed.empty()) {
    if (!OpenStage) return code(dm::CodeCapabilityUnavailable);
    fs::Dir stage = QB_TRY(OpenStage(ctx, work.Instance.InstanceID));
    root = batch.HoldPreparationRoot(std::move(stage));
  }
  auto reserve = [installed, backup](const Context& c, std::uint64_t staged,
                                     std::uint64_t recovery) -> Result<mm::executor::staging::ReleaseFunc> {
    if (c.Err()) return Fail(Cause(c));
    if (staged > installed || recovery > backup) return Fail(code(dm::CodeWriteFailed));
    return mm::executor::staging::ReleaseFunc([] {});
  };

  // P13-P15: acquire in plan order, then prepare the directory packages;
  // every artifact opened is closed on the way out, in the order acquired.
  std::vector<acquiredArtifact> acquired;
  auto finish = [&acquired](Error result) {
    for (acquiredArtifact& a : acquired) {
      if (a.Artifact) {
        if (Error closed = a.Artifact->Close()) result = Join(result, closed);
      }
    }
    return result;
  };
  mm::executor::families::directory::Request directory;
  directory.Root = root;
  directory.MaxStagedBytes = installed;
  directory.RecoveryBytes = backup;
  directory.Reserve = reserve;
  if (plan.After) {
    for (const mm::planner::PlanPackage& package : *plan.After) {
      const std::string ref = package.Identity.PackageRef.String();
      if (!needed.contains(ref)) continue;
      auto got = acquire(ctx, package);
      if (!got) return finish(got.error());
      acquired.push_back(std::move(*got));
      acquiredArtifact& a = acquired.back();
      if (packageFamilies[ref] != kDirectory) return finish(code(dm::CodeCapabilityUnavailable));
      mm::executor::families::directory::Package p;
      p.Owner = package.Identity;
      p.ArtifactDigest = a.Artifact->Digest();
      p.Input = a.Input;
      p.Limits = a.Limits;
      p.Family = families[std::string(kDirectory)].raw;
      for (const mm::planner::Edge& edge : plan.Solver.Edges) {
        if (edge.Required && edge.To == package.Identity.PackageRef) p.RequiredBy.push_back(edge.From);
      }
      if (auto g = dynamic.find(ref); g != dynamic.end() && g->second.ArchiveStripPrefix &&
                                      !g->second.ArchiveStripPrefix->String().empty()) {
        p.StripPrefix = g->second.ArchiveStripPrefix;
      }
      directory.Packages.push_back(std::move(p));
    }
  }
  if (!directory.Packages.empty()) {
    if (Error failed = batch.PrepareDirectory(ctx, std::move(directory))) return finish(failed);
  }
  // P19: an uninstall reports what it may remove from the file view's
  // inventory, which the preparation's read-only view does not offer.
  if (plan.Command.Action.String() == "UNINSTALL") return finish(code(dm::CodeCapabilityUnavailable));
  return finish({});
}

}  // namespace qb::gamehost::modexecution
