/*
 * Builds a Workshop item, a native integration and an output profile that agree with each other,
 * then signs a plan over them. The constructor derives everything that depends only on the item
 * and the integration: the tree digest, the edited integration and the profile that the game's
 * rules yield. Command then fills fixture_ and auth_ for one target and signs the result, so it
 * has to run before Authority, which reads both. The tree digest, the manifest, the ruleset
 * identity and the integration revision each appear in several documents and have to stay equal
 * across them. A step that fails while building throws std::runtime_error.
 */
#include "support/modplan/signed_workshop_native_plan.h"

#include <stdexcept>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/planner/native.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/workshopgames/workshopgames.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::test {

namespace mm = ::qb::modmanager;
namespace st = ::qb::modmanager::signing::testutil;
namespace ct = ::qb::modmanager::commit::testutil;
namespace wr = ::qb::modmanager::workshoprules;

namespace {

// The revision of the native integration that also binds the Workshop
// source (the catalogue's own is revision 4).
constexpr std::string_view kRevision = "5";

// Command restates these values by hand in the Workshop task: PalPak, version "1", and MinRevision
// 3 as the string "3". An edit here needs the same edit there, while the hashes and sizes follow
// by themselves.
const std::string kItemInfo =
    R"({"PackageName": "PalPak", "Version": "1", "MinRevision": 3, "Dependencies": [], )"
    R"("InstallRule": [{"Type": "Paks", "IsServer": true, "Targets": ["."]}]})";

std::string sha(std::string_view text) { return encoding::HexEncode(crypto::Sha256Sum(text)); }

// The result includes its quotes and escapes, so callers splice it in as a complete JSON value:
// PalPak becomes "PalPak".
std::string q(std::string_view s) {
  auto text = json::Marshal(std::string(s));
  if (!text) throw std::runtime_error("text does not encode");
  return *text;
}

// Hashing this form rather than the text as written makes a digest independent of spacing and key
// order in the document.
std::string canonical(const std::string& doc) {
  auto text = mm::signing::CanonicalJSON(doc, 1 << 20);
  if (!text) throw std::runtime_error("document is not canonical JSON: " + text.error().Message());
  return *text;
}

// An empty result counts as a failed edit, so a catalogue document whose wording or spacing has
// changed stops the fixture here instead of passing on unedited. The message quotes at most 60
// characters of the text looked for.
std::string edited(std::string doc, const std::string& from, const std::string& to) {
  std::string next = mm::integration::testdocs::Edit(std::move(doc), from, to);
  if (next.empty()) throw std::runtime_error("native Workshop integration edit failed: " + from.substr(0, 60));
  return next;
}

// The catalogue's native integration, for the test scope, in the Workshop
// source's ecosystem, with the Workshop source bound as its check source.
std::string integrationDocument(const std::string& native) {
  // The same id and revision go into the sources list and into workshop_check_source_ref, so
  // building the reference once keeps the two equal.
  const std::string source = R"({"id": ")" + std::string(kWorkshopSourceID) + R"(", "revision": ")" +
                             std::string(kWorkshopSourceRevision) + R"("})";
  std::string doc = edited(native, R"("revision": "4")", R"("revision": ")" + std::string(kRevision) + "\"");
  doc = edited(doc, R"("ecosystem_id": "palworld-ue4ss")", R"("ecosystem_id": ")" + std::string(kWorkshopEcosystem) + "\"");
  doc = edited(doc, R"("synthetic": false)", R"("synthetic": true)");
  // The new entry goes in front of the existing ones and ends in a comma, so the catalogue's list
  // has to hold at least one entry or the document stops being valid JSON.
  doc = edited(doc, R"("sources": [)",
               R"("sources": [{"source_ref": )" + source + R"(, "provider_id": "STEAM_WORKSHOP",)"
               R"( "provider_game_id": ")" + std::string(kWorkshopApp) + R"(", "server_app_id": "2394010",)"
               R"( "consumer_app_id": ")" + std::string(kWorkshopApp) + R"("}, )");
  return edited(doc, R"("native_deployment": {)",
                R"("workshop_check_source_ref": )" + source + R"(, "native_deployment": {)");
}

// Sizes and digests come from the item's contents, so "Mods/a.pak" enters with 9 bytes and the
// digest of "pak-bytes". The constructor indexes this list to get the tree digest.
std::vector<mm::nativeformat::SourceFile> sourceFiles() {
  std::vector<mm::nativeformat::SourceFile> files;
  for (const auto& [path, content] : WorkshopNativeItem()) {
    files.push_back({mm::domain::RelativePath(path), content.size(), mm::domain::Digest(sha(content))});
  }
  return files;
}

// The ruleset the acquisition's source pins, as the Workshop rules read it.
wr::Ruleset ruleset(const mm::domain::Digest& digest) {
  // Only the digest is taken from the pinned document; the other fields are written out here. The
  // ID and revision 2 appear again in the evidence that Command builds, so both places change
  // together.
  wr::Ruleset r;
  r.ID = mm::domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64");
  r.Revision = st::Dec(2);
  r.SHA256 = digest;
  r.GameID = "palworld";
  r.RuntimeVariant = "dedicated";
  r.EcosystemID = std::string(kWorkshopEcosystem);
  r.TestOnly = true;
  r.Builds = {"25247047"};
  r.MaxOutputBytes = 268435456;
  r.MaxOutputFiles = 500;
  r.MaxMutableBytes = 0;
  r.AllowedRules = {"Paks", "Lua"};
  return r;
}

// The item's output profile as the planner freezes it: what the game's
// rules make of the item's tree under the ruleset.
std::string outputProfile(const std::string& ref, const wr::SealedTree& tree, const wr::Ruleset& rules) {
  // The profile is computed by running the game's own manifest parser and resolver over the item,
  // not written by hand. Issues reported in an otherwise successful result are also fatal, because
  // a profile made from a partly resolved item would describe different output.
  const wr::GameSpec* spec = mm::workshopgames::DefaultRegistry().LookupByEcosystem(kWorkshopEcosystem);
  if (spec == nullptr) throw std::runtime_error("no Workshop rules for the item's ecosystem");
  auto manifest = spec->EffectiveHooks().ParseManifest(kItemInfo, &tree);
  if (!manifest || !manifest->Issues.empty()) throw std::runtime_error("the item's Info.json does not parse");
  auto plan = wr::Resolve({*spec, rules, manifest->Package, &tree, 0, 0, {}});
  if (!plan) throw std::runtime_error("the item does not resolve: " + plan.error().Message());
  if (!plan->Issues.empty()) throw std::runtime_error("the item resolves with " + plan->Issues.front().Code);
  std::string ruleList, files, controls;
  for (const wr::ResolvedRule& r : plan->Rules) {
    ruleList += std::string(ruleList.empty() ? "" : ", ") + R"({"type": )" + q(r.Rule.Type) + R"(, "source_target": )" +
                q(r.Rule.Target) + R"(, "source_kind": )" + q(r.SourceKind.String()) +
                R"(, "destination_prefix": )" + q(r.DestinationPrefix) + "}";
  }
  // Destination paths are listed in the order the resolver returns them. For controls, the sha256
  // key is left out altogether when the digest is empty, rather than written as an empty string.
  for (const wr::MappedFile& f : plan->Files) files += std::string(files.empty() ? "" : ", ") + q(f.DestinationPath);
  for (const wr::ControlFileSpec& c : plan->Controls) {
    controls += std::string(controls.empty() ? "" : ", ") + R"({"kind": )" + q(c.Kind) + R"(, "relative_path": )" +
                q(c.RelativePath) + (c.SHA256.String().empty() ? "" : R"(, "sha256": )" + q(c.SHA256.String())) + "}";
  }
  // The limits are those of the resolved plan, written as decimal strings. The snapshot limit is
  // derived as output bytes plus mutable bytes, so 100 and 20 would give "120".
  return R"({"ref": ")" + ref + R"(", "mutable_paths": [], "mutable_scopes": [], "rules": [)" + ruleList +
         R"(], "immutable_files": [)" + files + R"(], "generated_controls": [)" + controls +
         R"(], "limits": {"max_output_bytes": ")" + std::to_string(plan->MaxOutputBytes) +
         R"(", "max_output_files": ")" + std::to_string(plan->MaxOutputFiles) + R"(", "max_mutable_bytes": ")" +
         std::to_string(plan->MaxMutableBytes) + R"(", "max_mutable_files": ")" +
         std::to_string(plan->MaxMutableFiles) + R"(", "max_snapshot_bytes": ")" +
         std::to_string(plan->MaxOutputBytes + plan->MaxMutableBytes) + R"("}})";
}

}  // namespace

// The map is built on the first call and copies kItemInfo, so a static initialiser in another
// source file must not call this: kItemInfo might not be constructed yet. Callers share the one
// map and may keep the reference.
const std::map<std::string, std::string>& WorkshopNativeItem() {
  static const std::map<std::string, std::string> item = {{"Info.json", kItemInfo}, {"Mods/a.pak", "pak-bytes"}};
  return item;
}

// "Mods/a.pak" becomes "game/Mods/Workshop/3000/Mods/a.pak". The committed set uses this form, and
// its folder part has to equal the path of the ACQUIRE_NATIVE intent in Command.
std::string SignedWorkshopNativePlan::CommittedPath(const std::string& path) {
  return "game/Mods/Workshop/" + std::string(kWorkshopItem) + "/" + path;
}

// The acquisition is copied, so changes the caller makes to its own object afterwards do not reach
// the plan, and Command reads the signed binding from this copy. now_ drops fractions of a second:
// 12:00:00.750 is kept as 12:00:00.
SignedWorkshopNativePlan::SignedWorkshopNativePlan(std::string serverSHA256, Time now,
                                                   const SignedWorkshopAcquisition& acquisition)
    : now_(std::chrono::floor<std::chrono::seconds>(now)), native_(std::move(serverSHA256), now),
      acquisition_(acquisition), auth_(st::authorization()) {
  identity_.PackageRef = st::Id(70);
  identity_.SourceID = mm::domain::ID(std::string(kWorkshopSourceID));
  identity_.EcosystemID = std::string(kWorkshopEcosystem);
  identity_.PackageID = std::string(kWorkshopItem);
  auto tree = wr::IndexSealedTree(sourceFiles(), 0, 0);
  if (!tree) throw std::runtime_error("the item's tree does not index: " + tree.error().Message());
  tree_ = tree->Digest().String();
  integration_ = integrationDocument(native_.Integration());
  // This needs tree_ to be set already. The reference is "ws-" plus the first 61 characters of the
  // tree digest, 64 characters in all, and Command builds the same reference for the task that
  // points to this profile.
  profile_ = outputProfile("ws-" + tree_.substr(0, 61), *tree,
                           ruleset(mm::domain::Digest(sha(canonical(acquisition_.Ruleset())))));
}

// Acts on the caller's acquisition, not on the copy held here, because the caller's object is the
// one whose authority is sent.
void SignedWorkshopNativePlan::PreflightThrough(SignedWorkshopAcquisition& acquisition) const {
  acquisition.UseIntegration(std::string(kNativeIntegrationID), std::string(kRevision), integration_);
}

std::string SignedWorkshopNativePlan::RuntimeSettings() const {
  return acquisition_.RuntimeSettingsOver(native_.RuntimeSettings());
}

void SignedWorkshopNativePlan::WriteRuntimeSettings(const std::string& modStateDir) const {
  WriteModRuntimeSettings(modStateDir, RuntimeSettings());
}

// Binding to the target comes first, since the later steps add to the document it prepares and
// read the instance from auth_. Signing comes last, when the document is complete.
mm::modwire::Command SignedWorkshopNativePlan::Command(const ModPlanTarget& target, const SealedWorkshopItem& sealed) {
  BindNativePlan(auth_, fixture_, target, now_);
  mm::planner::PlanDocument& doc = fixture_.doc;
  // The principal whose acquisition sealed the item, in the session it
  // acquired it in.
  const mm::domain::Decimal session = acquisition_.Signed().Binding.SessionRevision;
  // The session is set in the document and in the request's principal alike. The journal looks up
  // sealed content by account and session, so a session other than the acquisition's would not
  // find the copy.
  doc.SessionVersion = session;
  fixture_.req.Principal.SessionVersion = session;

  // The manifest "77" serves as the item's version throughout: in the selection, the resolved
  // package, the Info.json key, the installed version and the frozen member. The "1" from
  // Info.json is used only as package_version in the task.
  const std::string manifest(kWorkshopNativeManifest);
  std::uint64_t total = 0;
  for (const auto& [path, content] : WorkshopNativeItem()) total += content.size();
  mm::planner::WorkshopPlanEvidence e;
  e.Target = acquisition_.Signed().Binding.Target;
  e.Binding = sealed.Binding;
  e.AttemptID = mm::domain::ID(acquisition_.AttemptID());
  e.Manifest = manifest;
  e.SealedRef = mm::domain::Digest(sealed.Reference);
  e.TreeSHA256 = mm::domain::Digest(tree_);
  e.FileCount = WorkshopNativeItem().size();
  e.TotalBytes = total;
  // What the preflight saw of the instance; the commit checks the instance
  // afresh.
  e.BaselineSHA256 = mm::domain::Digest(sha("preflight baseline"));
  e.Ruleset = {mm::domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64"), st::Dec(2),
               mm::domain::Digest(sha(canonical(acquisition_.Ruleset())))};
  doc.Workshop = e;

  // The item, acquired into its source directory below the Workshop root.
  doc.Command.Items.push_back(mm::planner::PlanSelection{identity_.PackageRef, manifest, std::nullopt, std::nullopt});
  mm::planner::Resolved r;
  r.Identity = identity_;
  r.VersionID = manifest;
  r.ContentSHA256 = mm::domain::Digest(tree_);
  r.Enabled = true;
  doc.Solver.After->push_back(r);
  mm::planner::PlanPackage pkg;
  pkg.Identity = identity_;
  pkg.Enabled = true;
  doc.After->push_back(pkg);
  // One intent covers the item's whole folder, game/Mods/Workshop/3000; its files are listed one
  // by one only in the committed set below.
  mm::planner::FileIntent f;
  f.Kind = "ACQUIRE_NATIVE";
  f.Root = mm::ports::RootInstall;
  f.Path = mm::domain::RelativePath("game/Mods/Workshop/" + std::string(kWorkshopItem));
  f.PackageRefs = {identity_.PackageRef};
  f.Mapping.text = canonical(R"({"source_directory_id":")" + std::string(kWorkshopItem) + "\"}");
  doc.Files->push_back(f);
  AddNativeModSettings(doc, {pkg});

  // The native part: the integration's native material with the item's
  // output profile, the committed set, the item's Info.json.
  auto material = mm::planner::decodeNativeMaterial(integration_, false);
  if (!material) throw std::runtime_error("native material: " + material.error().Message());
  auto profile = json::Parse(profile_);
  if (!profile) throw std::runtime_error("the item's output profile does not parse");
  material->Outputs.push_back(std::move(*profile));
  auto policy = material->canonical();
  if (!policy) throw std::runtime_error("native policy: " + policy.error().Message());
  doc.NativePolicy.text = *policy;
  doc.NativeInfos.emplace();
  (*doc.NativeInfos)[mm::planner::NativeInfoKey(identity_.PackageRef, manifest)] =
      json::Bytes(kItemInfo.begin(), kItemInfo.end());
  // The set describes the instance after the commit: planned at generation 0, so both the set and
  // its member carry generation 1.
  mm::journal::ActualSet set;
  set.InstanceID = auth_.Scope.InstanceID;
  set.Generation = st::Dec(1);
  mm::journal::SetMember m;
  m.Package.Identity = identity_;
  m.Package.InstalledVersion = mm::domain::InstalledVersion{manifest, mm::domain::Digest(tree_)};
  m.Package.Enabled = true;
  m.Package.Generation = st::Dec(1);
  m.Package.Consistency = "CONSISTENT";
  m.Package.LoadState = "NOT_CHECKED";
  set.Items.push_back(m);
  for (const auto& [path, content] : WorkshopNativeItem()) {
    set.Files.push_back({"INSTALL", mm::domain::RelativePath(CommittedPath(path)), {identity_.PackageRef},
                         mm::domain::Digest(sha(content)), false});
  }
  // info_sha256 is the digest of the same Info.json bytes stored in NativeInfos above, and
  // output_profile_ref has to match the ref given to the profile in the constructor.
  const std::string task = R"({"content_scope":"WORKSHOP_TASK","source_directory_id":")" + std::string(kWorkshopItem) +
                           R"(","package_tree_sha256":")" + tree_ + R"(","output_profile_ref":"ws-)" +
                           tree_.substr(0, 61) + R"(","info_sha256":")" + sha(kItemInfo) +
                           R"(","package_name":"PalPak","package_version":"1","min_revision":"3",)"
                           R"("server_rule_types":[],"dependency_bindings":[]})";
  // The item's version is its manifest, downloaded as the sealed tree.
  const std::string member = R"({"identity":)" + *json::Marshal(identity_) + R"(,"enabled":true,"version":{"version_id":)" +
                             q(manifest) + R"(,"download_identity":{"sha256":)" + q(tree_) +
                             R"(}},"native_package":)" + task + "}";
  FreezeNativeTarget(doc, std::move(set), *policy, member);

  // The plan is signed over the references of these two materials. Authority makes them again from
  // the same ids, revisions, documents and now_, so a change to the arguments here has to be
  // repeated there.
  const mm::hostcontrol::Material source = SignedModMaterial(
      mm::signing::PurposeSource, kWorkshopSourceID, kWorkshopSourceRevision, acquisition_.Source(), now_);
  const mm::hostcontrol::Material integration =
      SignedModMaterial(mm::signing::PurposeIntegration, kNativeIntegrationID, kRevision, integration_, now_);
  return SignNativePlan(fixture_, auth_, target, {source.Reference, integration.Reference});
}

std::string SignedWorkshopNativePlan::Authority(const ModPlanTarget& target, encoding::ByteView body,
                                                bool materials) const {
  mm::hostcontrol::Authority a = NativePlanAuthority(target, fixture_, auth_, body);
  // Without materials the authority stays as NativePlanAuthority returned it, so a caller can
  // serve the command first and the signed documents on a separate route.
  if (materials) {
    a.Materials = {SignedModMaterial(mm::signing::PurposeSource, kWorkshopSourceID, kWorkshopSourceRevision,
                                     acquisition_.Source(), now_),
                   SignedModMaterial(mm::signing::PurposeIntegration, kNativeIntegrationID, kRevision, integration_,
                                     now_)};
  }
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

}  // namespace qb::test
