#include "support/modplan/signed_native_plan.h"

#include <algorithm>
#include <stdexcept>

#include "base/json/json.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/planner/native.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/gamehost/mod_channel.h"

namespace qb::test {

namespace mm = ::qb::modmanager;
namespace st = ::qb::modmanager::signing::testutil;
namespace ct = ::qb::modmanager::commit::testutil;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kEcosystem = "palworld-ue4ss";
// The native integration's own identifier and revision.
constexpr std::string_view kIntegrationID = kNativeIntegrationID;
constexpr std::string_view kIntegrationRevision = "4";
// When the instance's native folders were proven empty for the first
// install (also when the committed set is observed).
const Time kCreatedEmptyAt = FromUnixMilli(1765000000000);

std::string sha(std::string_view text) { return ReleaseSource::Digest(std::string(text)); }

// The loader module's 8 KiB: digests one after another, so that the
// archive stores it at a ratio a mod archive may have (a run of one byte
// would expand from almost nothing, which the archive walk refuses).
std::string loaderModule() {
  std::string out;
  for (int i = 0; out.size() < 8192; ++i) out += sha("UE4SS " + std::to_string(i));
  return out;
}

std::string q(std::string_view s) {
  auto text = json::Marshal(std::string(s));
  if (!text) throw std::runtime_error("text does not encode");
  return *text;
}

// The tree digest: "path\tsize\tdigest\n" per file in ascending byte order
// of paths, then SHA-256 of the text.
std::string treeDigest(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& [path, content] : files) text += path + "\t" + std::to_string(content.size()) + "\t" + sha(content) + "\n";
  return sha(text);
}

std::string infoOf(std::string_view name, std::string_view version, std::string_view rule, std::string_view target) {
  return std::string(R"({"ModName": ")") + std::string(name) + R"(", "PackageName": ")" + std::string(name) +
         R"(", "Thumbnail": "t.png", "Version": ")" + std::string(version) +
         R"(", "DebugMode": false, "MinRevision": 0, "Author": "quill", "Dependencies": [], "Tags": [],
 "InstallRule": [{"Type": ")" + std::string(rule) + R"(", "IsServer": true, "Targets": [")" + std::string(target) + R"("]}]})";
}

NativePlanPackage package(int n, std::string name, std::string version, std::string directory, std::string profile,
                          std::vector<std::pair<std::string, std::string>> files, std::string info,
                          std::uint64_t releaseID, std::uint64_t assetID) {
  NativePlanPackage p;
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Directory = std::move(directory);
  p.ProfileRef = std::move(profile);
  p.Info = std::move(info);
  p.Tree = std::move(files);
  p.Tree.emplace_back("Info.json", p.Info);
  std::sort(p.Tree.begin(), p.Tree.end());
  p.Asset = ReleaseAsset{.Repository = "quill/mod", .Tag = "v" + p.Version, .Name = p.Name + ".zip",
                         .ReleaseID = releaseID, .AssetID = assetID, .Content = MakeModZip(p.Tree)};
  p.Digest = ReleaseSource::Digest(p.Asset.Content);
  p.Identity = ct::IdentityN(n);
  p.Identity.EcosystemID = std::string(kEcosystem);
  p.Identity.PackageID = "quill/" + p.Name;
  p.VersionID = ModReleaseVersion(p.Asset, p.Digest).ID;
  return p;
}

// Where the game's deployment puts a package file: a "." rule takes every
// file below its prefix, a Lua rule the files under "Scripts/".
std::string outputPath(const NativePlanPackage& p, const std::string& path) {
  if (p.ProfileRef == "ue4ss-1") return "game/Mods/NativeMods/UE4SS/" + path;
  return "game/Mods/NativeMods/UE4SS/Mods/" + p.Name + "/Scripts/" + path.substr(std::string("Scripts/").size());
}

std::string qualification(const NativePlanPackage& p, std::string_view rule) {
  return R"({"source_ref": {"id": ")" + std::string(mm::planner::testutil::kSourceID) + R"(", "revision": ")" +
         std::string(kModReleaseSourceRevision) + R"("},
    "package_id": )" + q(p.Identity.PackageID) + R"(, "version_id": )" + q(p.VersionID) +
         R"(, "server_support": "SERVER", "runtime": "VERIFIED",
    "client_requirement": "NONE", "evidence_refs": ["https://evidence.example.org/)" + p.Name + R"("],
    "install_family": "DIRECTORY_PACKAGE_V1", "content_sha256": ")" + p.Digest + R"(",
    "package_ref": ")" + p.Identity.PackageRef.String() + R"(", "content_revision": )" + q(p.Asset.Tag) +
         R"(, "size_bytes": ")" + std::to_string(p.Asset.Content.size()) + R"(",
    "native_package": {"package_origin": "AUTHOR_NATIVE", "adapter_version": null, "source_directory_id": ")" +
         p.Directory + R"(",
      "upstream_artifacts": [], "info_sha256": ")" + sha(p.Info) + R"(",
      "package_tree_sha256": ")" + treeDigest(p.Tree) + R"(",
      "package_name": ")" + p.Name + R"(", "package_version": ")" + p.Version +
         R"(", "min_revision": "0", "server_rule_types": [")" + std::string(rule) + R"("],
      "dependency_bindings": [], "output_profile_ref": ")" + p.ProfileRef + R"(", "shared_enablement_bindings": []}})";
}

std::string outputProfile(const NativePlanPackage& p, std::string_view rule, std::string_view target,
                          std::string_view prefix, std::string_view mutablePaths) {
  std::vector<std::pair<std::string, std::string>> outputs;
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : p.Tree) {
    if (rule == "Lua" && !path.starts_with("Scripts/")) continue;
    outputs.emplace_back(outputPath(p, path), content);
    bytes += content.size();
  }
  std::sort(outputs.begin(), outputs.end());
  std::string files;
  for (const auto& [path, content] : outputs) {
    if (!files.empty()) files += ", ";
    files += R"({"relative_path": ")" + path + R"(", "size_bytes": ")" + std::to_string(content.size()) +
             R"(", "sha256": ")" + sha(content) + R"("})";
  }
  const std::string managed = "game/Mods/ManagedMods/" + p.Name;
  return R"({"ref": ")" + p.ProfileRef + R"(", "package_name": ")" + p.Name + R"(",
    "rules": [{"type": ")" + std::string(rule) + R"(", "source_target": ")" + std::string(target) +
         R"(", "destination_prefix": ")" + std::string(prefix) + R"("}],
    "immutable_files": [)" + files + R"(],
    "generated_controls": [{"kind": "MANAGED_INFO_EXACT", "relative_path": ")" + managed + R"(/Info.json",
                            "sha256": ")" + sha(p.Info) + R"("},
                           {"kind": "INSTALL_MANIFEST_SIX_FIELDS", "relative_path": ")" + managed +
         R"(/InstallManifest.json", "sha256": null}],
    "mutable_paths": [)" + std::string(mutablePaths) + R"(],
    "limits": {"max_output_bytes": ")" + std::to_string(bytes + 65536) + R"(", "max_output_files": ")" +
         std::to_string(outputs.size() + 2) + R"(", "max_mutable_bytes": "1048576", "max_mutable_files": "0",
               "max_snapshot_bytes": "1048576"}})";
}

// The native integration of the two packages, bound to the release source,
// whose runtime profile pins the server executable.
std::string integrationDocument(const NativePlanPackage& loader, const NativePlanPackage& chat,
                                const std::string& server) {
  using mm::integration::testdocs::Edit;
  std::string doc = mm::integration::testdocs::kNative;
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string next = Edit(doc, from, to);
    if (next.empty()) throw std::runtime_error("native integration edit failed: " + from.substr(0, 60));
    doc = std::move(next);
  };
  edit(R"("sources": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71", "revision": "1"})",
       R"("sources": [{"source_ref": {"id": ")" + std::string(mm::planner::testutil::kSourceID) + R"(", "revision": ")" +
           std::string(kModReleaseSourceRevision) + R"("})");
  const std::size_t from = doc.find(R"("catalog_qualifications": [)");
  const std::size_t to = doc.find(R"("native_deployment")");
  doc.replace(from, to - from,
              R"("catalog_qualifications": [)" + qualification(loader, "UE4SS") + ", " + qualification(chat, "Lua") +
                  "],\n  ");
  edit(R"("output_profile_refs": ["betterchat-1"])", R"("output_profile_refs": ["ue4ss-1", "betterchat-1"])");
  edit(R"("sha256": "9999999999999999999999999999999999999999999999999999999999999999")",
       R"("sha256": ")" + server + "\"");
  const std::size_t outputs = doc.find(R"("output_profiles": [)");
  const std::size_t verifications = doc.find(R"("verification_profiles")");
  doc.replace(outputs, verifications - outputs,
              R"("output_profiles": [)" +
                  outputProfile(loader, "UE4SS", ".", "game/Mods/NativeMods/UE4SS", "") + ", " +
                  outputProfile(chat, "Lua", "./Scripts", "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts",
                                R"("game/Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json", )"
                                R"("game/Mods/NativeMods/UE4SS/UE4SS.log")") +
                  "],\n  ");
  edit(R"("required_server_types": ["Lua"])", R"("required_server_types": ["Lua", "UE4SS"])");
  // The loader logs the Lua packages it starts beside its module, among the
  // data the game may write.
  edit(R"("relative_log_path": "game/Pal/Saved/Logs/Pal.log")",
       R"("relative_log_path": "game/Mods/NativeMods/UE4SS/UE4SS.log")");
  edit(R"("token": "PalWorkshop ready")", R"("token": "BetterChat")");
  edit(R"("version": "1"}]}]})", R"("version": "1.2.0"}]}]})");
  return doc;
}

// The canonical form of a signed document, as plans name it.
std::string canonical(const std::string& doc) {
  auto text = mm::signing::CanonicalJSON(doc, 1 << 20);
  if (!text) throw std::runtime_error("document is not canonical JSON: " + text.error().Message());
  return *text;
}

}  // namespace

void BindNativePlan(mm::signing::PlanAuthorization& auth, ct::PlanFixture& fixture, const ModPlanTarget& target,
                    Time now) {
  BindModPlan(auth, target, now);
  mm::domain::InstanceContext& context = auth.Plan.Grant.Context;
  context.GameID = "palworld";
  context.RuntimeVariant = "dedicated";
  context.OS = "windows";
  context.Arch = "amd64";
  context.BuildIdentity = "25247047";

  // The instance's first commit.
  mm::planner::PlanDocument& doc = fixture.doc;
  doc.Command.Generation = st::Dec(0);
  doc.Command.InstanceRevision = context.InstanceRevision;
  doc.Budget.InstalledBytes = st::Dec(1 << 20);
  doc.Budget.BackupBytes = st::Dec(1 << 20);
  doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
  doc.Command.Items.clear();
  doc.Solver.After->clear();
  doc.After->clear();
  doc.Files->clear();
  doc.Fields->clear();
}

void AddNativeModSettings(mm::planner::PlanDocument& doc, const std::vector<mm::planner::PlanPackage>& enabled) {
  for (const auto& [field, type] : {std::pair{"bGlobalEnableMod", "BOOLEAN"}, std::pair{"ActiveModList", "STRING_LIST"}}) {
    mm::planner::FieldIntent f;
    f.Root = mm::ports::RootInstall;
    f.Path = mm::domain::RelativePath("game/Mods/PalModSettings.ini");
    f.FieldRef = field;
    f.ValueType = type;
    f.Packages = enabled;
    doc.Fields->push_back(f);
  }
}

void FreezeNativeTarget(mm::planner::PlanDocument& doc, mm::journal::ActualSet set, const std::string& policy,
                        const std::string& members) {
  std::sort(set.Files.begin(), set.Files.end(), [](const auto& a, const auto& b) {
    return std::pair(a.Root, a.RelativePath.String()) < std::pair(b.Root, b.RelativePath.String());
  });
  set.Consistency = "CONSISTENT";
  set.ObservedAt = kCreatedEmptyAt;
  doc.NativeCreatedEmptyAt = kCreatedEmptyAt;
  doc.NativeTarget.text = *json::Marshal(set);
  auto targetDigest = mm::signing::NativeSetDigest(doc.NativeTarget.text);
  if (!targetDigest) throw std::runtime_error("native target: " + targetDigest.error().Message());
  doc.NativeDeployment.text =
      R"({"driver":"PALWORLD_WORKSHOP_V1","mode":"ON_USER_START","application_revision":"1",)"
      R"("prepared_generation":"0","last_applied_generation":"0","policy_sha256":")" +
      mm::commit::commandDigest(policy).String() + R"(","target_set_sha256":")" + targetDigest->String() +
      R"(","packages":[)" + members +
      R"(],"budget":{"required_install_free_bytes":"4194304","required_journal_free_bytes":"4194304"}})";
}

namespace {

void nativeFeatures(mm::modwire::Features& f) {
  f.Families = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1"};
  f.Drivers = {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
  f.NativeApplication = true;
  f.DirectoryExactFiles = true;
  f.NativeFirstInstall = true;
}

}  // namespace

mm::modwire::Command SignNativePlan(ct::PlanFixture& fixture, mm::signing::PlanAuthorization& auth,
                                 const ModPlanTarget& target, std::vector<mm::signing::MaterialReference> materials) {
  fixture.doc.Materials = std::move(materials);
  fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1"};
  fixture.payload().RequiredDrivers = {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
  fixture.payload().ExpectedGeneration = 0;
  fixture.req.Features.Management = true;
  nativeFeatures(fixture.req.Features);
  fixture.req.Principal.AccountID = mm::domain::ID(target.AccountID);
  ct::SignPlan(fixture, auth);
  return mm::modwire::Command{mm::modwire::Binding{auth.Scope.HostID, auth.Scope.InstanceID, auth.Scope.CommandID,
                                             auth.Scope.OperationID, 1, target.CommandSequence},
                           fixture.payload()};
}

mm::hostcontrol::Authority NativePlanAuthority(const ModPlanTarget& target, const ct::PlanFixture& fixture,
                                               const mm::signing::PlanAuthorization& auth, encoding::ByteView body) {
  mm::hostcontrol::Authority a = ModPlanAuthority(target, fixture, auth, body);
  nativeFeatures(a.Features);
  return a;
}

mm::modwire::Features NativePlanFeatures() {
  mm::modwire::Features features;
  features.Management = true;
  nativeFeatures(features);
  return features;
}


SignedNativePlan::SignedNativePlan(std::string serverSHA256, Time now)
    : now_(std::chrono::floor<std::chrono::seconds>(now)), serverSHA256_(std::move(serverSHA256)),
      source_(ModReleaseSourceDocument(kEcosystem, "palworld")), auth_(st::authorization()) {
  packages_.push_back(package(1, "UE4SSExperimentalPW", "3.0.1", "2", "ue4ss-1",
                              {{"UE4SS.dll", loaderModule()}},
                              infoOf("UE4SSExperimentalPW", "3.0.1", "UE4SS", "."), 31, 41));
  packages_.push_back(package(2, "BetterChat", "1.2.0", "1", "betterchat-1", {{"Scripts/main.lua", "print('chat')\n"}},
                              infoOf("BetterChat", "1.2.0", "Lua", "./Scripts"), 32, 42));
  integration_ = integrationDocument(packages_[0], packages_[1], serverSHA256_);
}

std::vector<ReleaseAsset> SignedNativePlan::Assets() const {
  std::vector<ReleaseAsset> out;
  for (const NativePlanPackage& p : packages_) out.push_back(p.Asset);
  return out;
}

std::string SignedNativePlan::RuntimeSettings() const {
  mm::releases::SourceMapping source;
  source.ID = mm::domain::ID(mm::planner::testutil::kSourceID);
  source.Revision = *mm::domain::ParseDecimal(std::string(kModReleaseSourceRevision));
  source.Format = "ZIP";
  for (const NativePlanPackage& p : packages_) {
    // A native source names where each archive keeps its package: these
    // hold the package tree at their root.
    mm::releases::Version version = ModReleaseVersion(p.Asset, p.Digest);
    version.ArchiveStripPrefix = mm::domain::RelativePath("");
    source.Packages.push_back({p.Identity, p.Name, "Quill", "", {std::move(version)}});
  }
  mm::releases::MappingConfig config;
  config.Version = 1;
  config.Scope = "TEST";
  config.Trust.text = ModPlanTrust(now_, mm::planner::testutil::kSourceID, kIntegrationID);
  config.Sources.push_back(std::move(source));
  mm::releases::RuntimeLayout layout;
  layout.GameID = "palworld";
  layout.RuntimeVariant = "dedicated";
  layout.OS = "windows";
  layout.Arch = "amd64";
  layout.BuildIdentity = "25247047";
  const mm::ports::ManagedPath settings{mm::ports::RootInstall, mm::domain::RelativePath("game/Mods/PalModSettings.ini")};
  layout.ModFields = {{settings, "bGlobalEnableMod"}, {settings, "ActiveModList"}};
  config.RuntimeLayouts.push_back(std::move(layout));
  auto text = json::Marshal(config);
  if (!text) throw std::runtime_error("runtime settings do not encode");
  return *text;
}

void SignedNativePlan::WriteRuntimeSettings(const std::string& modStateDir) const {
  WriteModRuntimeSettings(modStateDir, RuntimeSettings());
}

std::string SignedNativePlan::ModSettings(const std::string& workshopDirectory) const {
  std::string out = "[PalModSettings]\nConfigVersion=1.0\nbGlobalEnableMod=true\n";
  for (const NativePlanPackage& p : packages_) out += "ActiveModList=" + p.Name + "\n";
  return out + "WorkshopRootDir=" + workshopDirectory + "\n";
}

mm::modwire::Command SignedNativePlan::Command(const ModPlanTarget& target) {
  BindNativePlan(auth_, fixture_, target, now_);
  mm::planner::PlanDocument& doc = fixture_.doc;
  std::vector<mm::planner::PlanPackage> enabled;
  for (const NativePlanPackage& p : packages_) {
    const mm::providers::Model frozen = ModFrozenReleaseVersion(auth_, p.Identity, p.Name, p.Asset, p.Digest);
    doc.Command.Items.push_back(mm::planner::PlanSelection{p.Identity.PackageRef, p.VersionID, std::nullopt, std::nullopt});
    mm::planner::Resolved r;
    r.Identity = p.Identity;
    r.VersionID = p.VersionID;
    r.ContentSHA256 = mm::domain::Digest(p.Digest);
    r.Enabled = true;
    r.Version = frozen;
    doc.Solver.After->push_back(r);
    mm::planner::PlanPackage pkg;
    pkg.Identity = p.Identity;
    pkg.Version = frozen;
    pkg.Enabled = true;
    doc.After->push_back(pkg);
    enabled.push_back(pkg);
    mm::planner::FileIntent f;
    f.Kind = "EXPAND";
    f.Root = mm::ports::RootInstall;
    f.Path = mm::domain::RelativePath("game/Mods/Workshop/" + p.Directory);
    f.PackageRefs = {p.Identity.PackageRef};
    f.Mapping.text = canonical(R"({"source_directory_id":")" + p.Directory + "\"}");
    doc.Files->push_back(f);
  }
  // The game's mod settings file enables both; it does not exist yet.
  AddNativeModSettings(doc, enabled);

  // The native part: the integration's native material frozen as the
  // policy, the committed set the plan leads to, the packages' Info.json.
  auto material = mm::planner::decodeNativeMaterial(integration_, false);
  if (!material) throw std::runtime_error("native material: " + material.error().Message());
  auto policy = material->canonical();
  if (!policy) throw std::runtime_error("native policy: " + policy.error().Message());
  doc.NativePolicy.text = *policy;
  doc.NativeInfos.emplace();
  mm::journal::ActualSet set;
  set.InstanceID = auth_.Scope.InstanceID;
  set.Generation = st::Dec(1);
  std::string members;
  for (const NativePlanPackage& p : packages_) {
    (*doc.NativeInfos)[mm::planner::NativeInfoKey(p.Identity.PackageRef, p.VersionID)] =
        json::Bytes(p.Info.begin(), p.Info.end());
    mm::journal::SetMember m;
    m.Package.Identity = p.Identity;
    m.Package.InstalledVersion = mm::domain::InstalledVersion{p.VersionID, mm::domain::Digest(p.Digest)};
    m.Package.Enabled = true;
    m.Package.Generation = st::Dec(1);
    m.Package.Consistency = "CONSISTENT";
    m.Package.LoadState = "NOT_CHECKED";
    set.Items.push_back(m);
    for (const auto& [path, content] : p.Tree) {
      set.Files.push_back({"INSTALL", mm::domain::RelativePath("game/Mods/Workshop/" + p.Directory + "/" + path),
                           {p.Identity.PackageRef}, mm::domain::Digest(sha(content)), false});
    }
    if (!members.empty()) members += ",";
    members += R"({"identity":)" + *json::Marshal(p.Identity) + R"(,"enabled":true,"native_package":{"package_name":)" +
               q(p.Name) + R"(,"package_version":)" + q(p.Version) + "}}";
  }
  FreezeNativeTarget(doc, std::move(set), *policy, members);

  const mm::hostcontrol::Material source = SignedModMaterial(mm::signing::PurposeSource, mm::planner::testutil::kSourceID,
                                                             kModReleaseSourceRevision, source_, now_);
  const mm::hostcontrol::Material integration =
      SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision, integration_, now_);
  return SignNativePlan(fixture_, auth_, target, {source.Reference, integration.Reference});
}

std::string SignedNativePlan::Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const {
  mm::hostcontrol::Authority a = NativePlanAuthority(target, fixture_, auth_, body);
  if (materials) {
    a.Materials = {SignedModMaterial(mm::signing::PurposeSource, mm::planner::testutil::kSourceID,
                                     kModReleaseSourceRevision, source_, now_),
                   SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision,
                                     integration_, now_)};
  }
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

}  // namespace qb::test
