/*
 * Builds, in memory, a signed mod plan for one GitHub-style release, together with the trust
 * records, runtime settings and authorities that belong to it. Template documents are edited as
 * text, then canonicalised and signed. AddActivation, AsRuntimeContent, AsLoader or Uninstall
 * reshape the plan first; Command then binds it to a target and signs it. Authority and
 * ResumeAuthority read the grant that Command bound, so they come after it. The free functions
 * carry the parts that do not depend on the single-package class, and the integration text, the
 * plan fixture and the authorization are the state that the class's methods share.
 */
#include "support/modplan/signed_release_plan.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/time/format.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/providers/releases/provider.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"

namespace qb::test {

namespace mm = ::qb::modmanager;
namespace st = ::qb::modmanager::signing::testutil;
namespace td = ::qb::modmanager::integration::testdocs;
namespace ct = ::qb::modmanager::commit::testutil;
using namespace std::chrono_literals;

namespace {

// The plans are signed with the signing tests' key; the materials with the
// other one, since one key never signs plans and sources both.
constexpr std::string_view kMaterialKeyID = "mod-material-1";
// Recoveries are signed with a key of their own: a plan key serves plans
// alone, and a material key materials alone.
constexpr std::string_view kRecoveryKeyID = "mod-recovery-1";
// Written into each trust record, each plan authority and the game update proof. The three places
// take it from here so that they name the same revision.
constexpr std::uint64_t kTrustRevision = 5;
constexpr std::string_view kSourceRevision = kModReleaseSourceRevision;
// The integration document's own identifier and revision.
constexpr std::string_view kIntegrationID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a67";
// Goes into the signed header of the integration material and from there into the reference the
// plan lists, so both follow a change made here.
constexpr std::string_view kIntegrationRevision = "12";
constexpr std::string_view kEcosystem = "thunderstore";

// Takes an empty text as the sign of a failed edit. The edits search for literal template text, so
// a changed space or key order in a template stops the test here, with what naming the edit,
// instead of signing an unedited document.
std::string must(std::string text, std::string_view what) {
  if (text.empty()) throw std::runtime_error("test document edit failed: " + std::string(what));
  return text;
}

// One key object for the whole process: the public key that ModPlanTrust lists must belong to the
// key ResumeCommand signs with later, perhaps through another plan object.
const CliEd25519Key& recoveryKey() {
  static const CliEd25519Key key;
  return key;
}

std::string keyText(const CliEd25519Key& key) { return encoding::StdEncoding.Encode(encoding::ByteView(key.PublicKey())); }

// The whole seconds of t, as the signed documents write times.
Time seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Turns the Thunderstore template into a GitHub release source through four edits. Each pattern
// must match the template letter for letter, spaces included. The arguments are pasted in
// unescaped, so they must need no JSON escaping.
std::string ModReleaseSourceDocument(std::string_view ecosystem, std::string_view provider_game) {
  std::string doc = td::kSource;
  doc = must(td::Edit(doc, R"("source_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61")",
                      std::string(R"("source_id": ")") + mm::planner::testutil::kSourceID + "\""),
             "source id");
  doc = must(td::Edit(doc, R"("provider_id": "THUNDERSTORE")", R"("provider_id": "GITHUB_RELEASES")"), "provider");
  doc = must(td::Edit(doc, R"("ecosystem_id": "valheim", "provider_game_id": "valheim")",
                      R"("ecosystem_id": ")" + std::string(ecosystem) + R"(", "provider_game_id": ")" +
                          std::string(provider_game) + "\""),
             "ecosystem");
  // Replaces the single Thunderstore origin by the API, web and storage hosts of the release
  // source, and the empty repository list by the one repository quill/mod.
  doc = must(td::Edit(doc, R"("origins": ["https://thunderstore.io"], "repositories": [])",
                      std::string(R"("origins": ["https://)") + kReleaseAPIHost + R"(", "https://)" + kReleaseWebHost +
                          R"(", "https://)" + kReleaseStorageHost + R"("], "repositories": ["quill/mod"])"),
             "origins");
  return doc;
}

namespace {

// The directory integration, bound to the release source.
std::string integrationDocument() {
  std::string doc = td::DirectoryIntegration();
  // The pattern spans the source reference and the provider, so the id, the revision and the
  // provider change together. The new id and revision are those under which the source material is
  // signed; a mismatch would leave the integration pointing at another source.
  doc = must(td::Edit(doc, R"({"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"}, "provider_id": "THUNDERSTORE")",
                      std::string(R"({"source_ref": {"id": ")") + mm::planner::testutil::kSourceID + R"(", "revision": ")" +
                          std::string(kSourceRevision) + R"("}, "provider_id": "GITHUB_RELEASES")"),
             "source binding");
  // The following "locale" key is part of the pattern to pick out this one place, since the
  // ecosystem id alone is too short a text to tell it from others.
  doc = must(td::Edit(doc, R"("ecosystem_id": "valheim", "locale")",
                      std::string(R"("ecosystem_id": ")") + std::string(kEcosystem) + R"(", "locale")"),
             "ecosystem");
  return doc;
}

}  // namespace

// Describes the asset as the release provider's version record. The digest must be that of the
// asset's content, because it enters both the version id and the checksum. PublishedAt must be RFC
// 3339 text.
mm::releases::Version ModReleaseVersion(const ReleaseAsset& asset, const std::string& digest) {
  mm::releases::Version v;
  // Release 42 with asset 7 gives "github:42:7:" followed by the digest. New content therefore
  // means a new version id, even under the same tag.
  v.ID = "github:" + std::to_string(asset.ReleaseID) + ":" + std::to_string(asset.AssetID) + ":" + digest;
  v.ArtifactID = std::to_string(asset.AssetID);
  v.DisplayVersion = asset.Tag;
  // Depends on the prerelease flag alone; a tag such as 1.0.0-rc1 without the flag still gives
  // STABLE.
  v.Channel = asset.Prerelease ? "BETA" : "STABLE";
  v.PublishedAt = *ParseRFC3339(asset.PublishedAt);
  v.Size = static_cast<std::int64_t>(asset.Content.size());
  v.SHA256 = mm::domain::Digest(digest);
  v.License = "MIT";
  v.LicenseEvidence = std::string("https://") + kReleaseWebHost + "/" + asset.Repository + "/blob/main/LICENSE";
  v.GitHub = mm::releases::GitHubAsset{.Repository = asset.Repository, .ReleaseID = std::to_string(asset.ReleaseID),
                                       .AssetID = std::to_string(asset.AssetID), .Name = asset.Name};
  return v;
}

namespace {

// The structured activation family of AddActivation, in the canonical form
// the integration and the runtime hand to the family.
std::string activationFamily(const ModActivationFile& file) {
  // Canonical here means keys in sorted order, no spaces between tokens and null for what is
  // absent. A new key has to go to its sorted place, in the driver object as well. The path,
  // format and field reference come from the fixed table in ModActivationFileOf and need no
  // escaping.
  return R"({"allowed_extensions":[],"driver":{"consumer_app_id":null,"driver":"STRUCTURED_FILE_V1",)"
         R"("fields":[{"field_ref":")" + file.FieldRef + R"(","value_type":"BOOLEAN"}],)"
         R"("file":{"relative":")" + file.Path + R"(","root":"CONFIG"},"format":")" + file.Format +
         R"(","loader_library":null,)"
         R"("target_assembly":null,"trusted_tool_id":null},"family":"STRUCTURED_ACTIVATION_V1","loader":null,)"
         R"("mappings":[],"runtime_variant":null,"strip_prefix":null})";
}

// The runtime content family of AsRuntimeContent: the directory family's
// layout for the "vanilla" variant, with the activation's driver, in the
// same canonical form.
std::string runtimeContentFamily(const ModActivationFile& file) {
  // Unlike the activation family, this one also carries files: with the prefix "package" stripped,
  // package/plugins/a.dll maps to mods/pkg-1/a.dll below the install root. The driver part is the
  // same, so one family covers both the files and the switch.
  return R"({"allowed_extensions":[".dll"],"driver":{"consumer_app_id":null,"driver":"STRUCTURED_FILE_V1",)"
         R"("fields":[{"field_ref":")" + file.FieldRef + R"(","value_type":"BOOLEAN"}],)"
         R"("file":{"relative":")" + file.Path + R"(","root":"CONFIG"},"format":")" + file.Format +
         R"(","loader_library":null,)"
         R"("target_assembly":null,"trusted_tool_id":null},"family":"RUNTIME_CONTENT_V1","loader":null,)"
         R"("mappings":[{"source":"plugins","target":{"relative":"mods/pkg-1","root":"INSTALL"}}],)"
         R"("runtime_variant":"vanilla","strip_prefix":"package"})";
}

// The directory layout of the loader's own archive, in the same canonical
// form.
constexpr std::string_view kLoaderLayout =
    R"({"allowed_extensions":[".dll",".so"],"driver":null,"family":"DIRECTORY_PACKAGE_V1","loader":null,)"
    R"("mappings":[{"source":"BepInEx/core","target":{"relative":"BepInEx/core","root":"INSTALL"}},)"
    R"({"source":"libdoorstop.so","target":{"relative":"libdoorstop.so","root":"INSTALL"}}],)"
    R"("runtime_variant":null,"strip_prefix":"package"})";

// The loader plugin family of AsLoader, pinned to the loader's release.
std::string loaderFamily(std::string_view version, std::string_view digest, std::string_view artifact) {
  // The loader library and the target assembly named here lie at the two targets of kLoaderLayout,
  // so the paths in both texts have to change together. The plugin mapping puts later packages
  // beside the loader's core, in BepInEx/plugins.
  return R"({"allowed_extensions":[".dll"],"driver":{"consumer_app_id":null,"driver":"DOORSTOP_MONO_V1",)"
         R"("fields":[],"file":null,"format":null,"linux_doorstop_abi":"UNIX_1_5",)"
         R"("loader_library":{"relative":"libdoorstop.so","root":"INSTALL"},)"
         R"("target_assembly":{"relative":"BepInEx/core/BepInEx.Preloader.dll","root":"INSTALL"},)"
         R"("trusted_tool_id":null},"family":"LOADER_PLUGIN_V1",)"
         R"("loader":{"artifact_ref":")" + std::string(artifact) + R"(","engine":"MONO","family":"bepinex","sha256":")" +
         std::string(digest) + R"(","version":")" + std::string(version) + R"("},)"
         R"("mappings":[{"source":"plugins","target":{"relative":"BepInEx/plugins","root":"INSTALL"}}],)"
         R"("runtime_variant":null,"strip_prefix":null})";
}

}  // namespace

// One entry of the trust list: which key may sign for which purpose and object. Revisions are
// written as strings, the revoked flags as JSON booleans.
std::string ModTrustRecord(std::string_view purpose, std::string_view key_id, std::string_view object,
                        const CliEd25519Key& key, Time now) {
  // The key is valid from 24 hours before now to 720 hours, or 30 days, after it. That leaves room
  // for signatures dated 5 seconds back and for those a resume makes later in the test.
  return std::string(R"({"purpose":")") + std::string(purpose) + R"(","key_id":")" + std::string(key_id) +
         R"(","object_id":")" + std::string(object) + R"(","public_key":")" + keyText(key) + R"(","not_before":")" +
         FormatRFC3339Nano(seconds(now - 24h)) + R"(","not_after":")" + FormatRFC3339Nano(seconds(now + 720h)) +
         R"(","key_revoked":false,"object_revoked":false,"minimum_revision":"1","trust_revision":")" +
         std::to_string(kTrustRevision) + R"("})";
}

// Signs one source or integration document with the material key and returns it with the reference
// a plan lists. The document may be written with free spacing; it is brought to canonical form
// before its digest is taken.
mm::hostcontrol::Material SignedModMaterial(std::string_view purpose, std::string_view id, std::string_view revision,
                                         const std::string& document, Time now) {
  mm::signing::Material m;
  // Valid from 5 seconds before now to one hour after it. Both ends are cut to whole seconds, so
  // 12:00:00.7 gives an issue time of 11:59:55.
  m.Header = mm::signing::Header{mm::domain::ID(std::string(id)), *mm::domain::ParseDecimal(std::string(revision)),
                                 seconds(now - 5s), seconds(now + 3600s)};
  m.Document.text = document;
  auto canonical = mm::signing::CanonicalJSON(document, mm::signing::kMaxMaterialDocument);
  if (!canonical) throw std::runtime_error("material document is not canonical JSON: " + canonical.error().Message());
  mm::hostcontrol::Material out;
  // The digest covers the document alone and not the header's times. Signing the same text at
  // another moment gives another envelope but an equal reference, so a plan that lists the
  // reference still matches.
  out.Reference = {mm::ports::ModSignaturePurpose(std::string(purpose)), m.Header.ID, m.Header.Revision,
                   mm::signing::digest(*canonical)};
  const std::string signedText = st::CanonicalOf(m);
  // The key and the key id must be the pair that ModPlanTrust lists for the source and integration
  // purposes.
  out.Envelope = st::SignAs(st::OtherKey(), purpose, kMaterialKeyID, signedText, signedText);
  return out;
}

// Prepares the plain case, a directory package installed as the first commit. The planner's test
// document already holds one package and one file; only the values that depend on this release and
// its mapping are replaced. Times are kept in whole seconds, as the signed documents write them.
SignedReleasePlan::SignedReleasePlan(const ReleaseAsset& asset, Time now)
    : asset_(asset), now_(seconds(now)), digest_(ReleaseSource::Digest(asset.Content)),
      source_(ModReleaseSourceDocument(kEcosystem, "valheim")), integration_(integrationDocument()), auth_(st::authorization()) {
  // The instance's first commit, of the one package at its GitHub release.
  const std::string version = ModReleaseVersion(asset, digest_).ID;
  mm::planner::PlanDocument& doc = fixture_.doc;
  // Generation 0 stands in three places that must agree: here, in the payload below and in the
  // instance context that BindModPlan fills.
  doc.Command.Generation = st::Dec(0);
  // 1 << 20 is 1 MiB for the installed files and again for the backup; the free space asked for is
  // 4 MiB, more than both together.
  doc.Budget.InstalledBytes = st::Dec(1 << 20);
  doc.Budget.BackupBytes = st::Dec(1 << 20);
  doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
  // The file's mapping repeats the family text of the integration. Methods that replace the family
  // in one place replace it in the other too.
  doc.Files->back().Mapping.text = td::kDirectoryFamily;
  doc.Solver.After->back().ContentSHA256 = mm::domain::Digest(digest_);
  doc.Solver.After->back().VersionID = version;
  fixture_.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
  fixture_.payload().ExpectedGeneration = 0;
}

// Returns a reference into a static table, which stays valid for the life of the process. A format
// outside the table throws, so a misspelt name stops the test at once.
const ModActivationFile& ModActivationFileOf(std::string_view format) {
  static const std::vector<ModActivationFile> files = {{"JSON", "mods.json", "enabled"},
                                                       {"INI", "mods.ini", "Mods:enabled"},
                                                       {"XML", "mods.xml", "enabled"},
                                                       {"LUA_LITERAL", "mods.lua", "enabled"}};
  for (const ModActivationFile& f : files) {
    if (f.Format == format) return f;
  }
  throw std::runtime_error("no activation file of the format " + std::string(format));
}

// Adds a switch in a structured file to the directory package. This, AsRuntimeContent and AsLoader
// each fill the integration's empty driver list, so only one of them can be applied to a plan; a
// second finds no empty list and throws.
void SignedReleasePlan::AddActivation(std::string_view format) {
  activation_ = ModActivationFileOf(format);
  // The closing bracket in the pattern ties the edit to the end of the family list. The new family
  // is appended there, and the directory family must still be the last entry.
  integration_ = must(td::Edit(integration_, std::string(td::kDirectoryFamily) + "]",
                               std::string(td::kDirectoryFamily) + "," + activationFamily(*activation_) + "]"),
                      "activation family");
  // A verified integration names the drivers of its families in its
  // evidence for its platform.
  integration_ = must(td::Edit(integration_, R"("drivers": [])", R"("drivers": ["STRUCTURED_FILE_V1"])"), "drivers");
  // The plan's side of the switch: a boolean field in the config root, requested by the one
  // package in the After set. Its path and reference come from the same table row as the family
  // text and the runtime layout.
  mm::planner::FieldIntent field;
  field.Root = mm::ports::RootConfig;
  field.Path = mm::domain::RelativePath(activation_->Path);
  field.FieldRef = activation_->FieldRef;
  field.ValueType = "BOOLEAN";
  field.Packages = {fixture_.doc.After->back()};
  fixture_.doc.Fields->push_back(field);
  // The payload names what the host must support to run the plan. negotiate offers the matching
  // families and drivers, so the two lists are kept in step.
  fixture_.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1"};
  fixture_.payload().RequiredDrivers = {"STRUCTURED_FILE_V1"};
}

// Replaces the directory family instead of adding to it: a single family both installs the files
// and sets the switch. It sets activation_ as well, which makes RuntimeSettings write the layout
// with the switch's field.
void SignedReleasePlan::AsRuntimeContent(std::string_view format) {
  activation_ = ModActivationFileOf(format);
  runtimeContent_ = true;
  const std::string family = runtimeContentFamily(*activation_);
  integration_ = must(td::Edit(integration_, td::kDirectoryFamily, family), "runtime content family");
  integration_ = must(td::Edit(integration_, R"("drivers": [])", R"("drivers": ["STRUCTURED_FILE_V1"])"), "drivers");
  // The same string goes into the integration and into the file's mapping, so the two cannot drift
  // apart.
  fixture_.doc.Files->back().Mapping.text = family;
  mm::planner::FieldIntent field;
  field.Root = mm::ports::RootConfig;
  field.Path = mm::domain::RelativePath(activation_->Path);
  field.FieldRef = activation_->FieldRef;
  field.ValueType = "BOOLEAN";
  field.Packages = {fixture_.doc.After->back()};
  fixture_.doc.Fields->push_back(field);
  fixture_.payload().RequiredFamilies = {"RUNTIME_CONTENT_V1"};
  fixture_.payload().RequiredDrivers = {"STRUCTURED_FILE_V1"};
}

// Makes the package the mod loader itself. The integration gets two families: the layout that
// installs the loader's own archive, and the plugin family that is pinned to this release by
// version id, digest and asset id.
void SignedReleasePlan::AsLoader() {
  loader_ = true;
  const mm::releases::Version v = ModReleaseVersion(asset_, digest_);
  // The ecosystem is set by hand because the test identity comes with its own; Command and
  // Uninstall do the same for their identities.
  mm::domain::PackageIdentity identity = ct::IdentityN(1);
  identity.EcosystemID = std::string(kEcosystem);
  integration_ = must(td::Edit(integration_, td::kDirectoryFamily,
                               std::string(kLoaderLayout) + "," + loaderFamily(v.ID, digest_, v.ArtifactID)),
                      "loader families");
  integration_ = must(td::Edit(integration_, R"("drivers": [])", R"("drivers": ["DOORSTOP_MONO_V1"])"), "drivers");
  // Qualifies exactly this release of the loader: package id, version id and content digest all
  // come from the asset. It names the directory family, since the loader's archive is installed by
  // its layout and not as a plugin.
  integration_ = must(
      td::Edit(integration_, R"("catalog_qualifications": [])",
               std::string(R"("catalog_qualifications": [{"source_ref": {"id": ")") + mm::planner::testutil::kSourceID +
                   R"(", "revision": ")" + std::string(kSourceRevision) + R"("}, "package_id": ")" +
                   identity.PackageID + R"(", "version_id": ")" + v.ID +
                   R"(", "server_support": "SERVER", "runtime": "VERIFIED", "client_requirement": "NONE", )"
                   R"("evidence_refs": ["https://evidence.example.org/pkg-1"], "install_family": "DIRECTORY_PACKAGE_V1", )"
                   R"("content_sha256": ")" + digest_ + R"("}])"),
      "loader qualification");
  // One expansion for each target of the loader's layout, as the server
  // freezes it.
  mm::planner::FileIntent core = fixture_.doc.Files->back();
  // Both intents carry the whole layout as their mapping and differ only in the path. BepInEx/core
  // and libdoorstop.so are the layout's two targets; a third mapping there would need a third
  // intent here.
  core.Mapping.text = std::string(kLoaderLayout);
  core.Path = mm::domain::RelativePath("BepInEx/core");
  mm::planner::FileIntent library = core;
  library.Path = mm::domain::RelativePath("libdoorstop.so");
  *fixture_.doc.Files = {core, library};
  fixture_.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "LOADER_PLUGIN_V1"};
  fixture_.payload().RequiredDrivers = {"DOORSTOP_MONO_V1"};
}

// Turns the object from the install into the removal of what it installed. Call it after the
// install has committed, with the files that commit owns, and then call Command again to get the
// second command.
void SignedReleasePlan::Uninstall(const std::vector<mm::journal::OwnedFile>& owned) {
  // The package as the first plan committed it: its identity, release and
  // content, enabled.
  mm::domain::PackageIdentity identity = ct::IdentityN(1);
  identity.EcosystemID = std::string(kEcosystem);
  const std::string version = ModReleaseVersion(asset_, digest_).ID;
  // Starts from a fresh fixture, so nothing of the install's files, fields or selections leaks
  // into the removal. Only the budget is carried over.
  ct::PlanFixture next;
  mm::planner::PlanDocument& doc = next.doc;
  doc.Command.Action = "UNINSTALL";
  doc.Command.Items = {mm::planner::PlanSelection{ct::RefN(1), std::nullopt, std::nullopt, std::nullopt}};
  // Its own idempotency key: a second mutation, not a replay of the first.
  doc.Command.Key = "01890f4e-3c2a-7b1d-ae4f-0123456789ac";
  doc.Command.Generation = st::Dec(1);
  doc.Budget = fixture_.doc.Budget;
  // The removal goes from a set with this one enabled package to an empty one. The solver's lists
  // and the plan's own Before and After lists say the same and have to be changed together.
  doc.Solver.Before = std::vector<mm::planner::Installed>{{identity, version, mm::domain::Digest(digest_), true}};
  doc.Solver.After->clear();
  mm::planner::PlanPackage was;
  was.Identity = identity;
  was.Enabled = true;
  doc.Before = std::vector<mm::planner::PlanPackage>{was};
  doc.After->clear();
  doc.Files->clear();
  // One removal for each owned file, bound to its recorded owners and digest, so the plan names
  // the content it expects to remove and not just a path. An empty list yields a plan without file
  // intents.
  for (const mm::journal::OwnedFile& f : owned) {
    mm::planner::FileIntent remove;
    remove.Kind = "REMOVE_OWNED";
    // A root recorded as CONFIG is the config root; any other text is taken as the install root.
    remove.Root = f.Root == "CONFIG" ? mm::ports::RootConfig : mm::ports::RootInstall;
    remove.Path = f.RelativePath;
    remove.PackageRefs = f.Owners;
    remove.ExpectedSHA256 = f.SHA256;
    doc.Files->push_back(std::move(remove));
  }
  next.plan.Action = "UNINSTALL";
  next.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
  next.payload().ExpectedGeneration = 1;
  // Replaces the old fixture only now, because the budget above is still read from it.
  fixture_ = std::move(next);
  // A plan of its own, for the generation the first one committed.
  auth_.Header.ID = auth_.Plan.ID = st::Id(41);
  // Command branches on uninstall_, not on this action, so the flag below has to be set along with
  // it.
  auth_.Plan.Action = "UNINSTALL";
  uninstall_ = true;
}

// Renders what the host is configured with: the trusted keys, the one reviewed release and, where
// the plan sets a switch or brings a loader, the game's runtime layout. A plain directory package
// gets no layout.
std::string SignedReleasePlan::RuntimeSettings() const {
  const mm::releases::Version v = ModReleaseVersion(asset_, digest_);
  mm::releases::SourceMapping source;
  source.ID = mm::domain::ID(mm::planner::testutil::kSourceID);
  source.Revision = *mm::domain::ParseDecimal(std::string(kSourceRevision));
  source.Format = "ZIP";
  source.Packages.push_back({ct::IdentityN(1), "Mod One", "Quill", "", {v}});

  mm::releases::MappingConfig config;
  config.Version = 1;
  config.Scope = "TEST";
  // Trusts the material key for just this source and this integration, the two documents Command
  // lists in the plan.
  config.Trust.text = ModPlanTrust(now_, mm::planner::testutil::kSourceID, kIntegrationID);
  // A parked operation's receipt names its recovery journal, which a
  // signed resume binds.
  config.RecoveryEvidence = true;
  config.Sources.push_back(std::move(source));
  if (activation_) {
    // Game, variant, platform and build repeat what BindModPlan puts into the instance context. A
    // layout for another build would not describe the instance the plan is granted for.
    mm::releases::RuntimeLayout layout;
    layout.GameID = "valheim";
    layout.RuntimeVariant = "vanilla";
    layout.OS = "linux";
    layout.Arch = "amd64";
    layout.BuildIdentity = "0.218.21";
    layout.ModFields = {{{mm::ports::RootConfig, mm::domain::RelativePath(activation_->Path)}, activation_->FieldRef}};
    config.RuntimeLayouts.push_back(std::move(layout));
  }
  if (loader_) {
    mm::releases::RuntimeLayout layout;
    layout.GameID = "valheim";
    layout.RuntimeVariant = "vanilla";
    layout.OS = "linux";
    layout.Arch = "amd64";
    layout.BuildIdentity = "0.218.21";
    layout.Engine = "MONO";
    // A Mono game names its executable, which the loader starts with.
    layout.Entrypoint = "game/qb-fake-game";
    config.RuntimeLayouts.push_back(std::move(layout));
  }
  auto text = json::Marshal(config);
  if (!text) throw std::runtime_error("runtime settings do not encode");
  return *text;
}

// Four records for three keys: the plan key, the material key once for the source and once for the
// integration, and the recovery key. Each key id must be the one the signatures are made under.
std::string ModPlanTrust(Time now, std::string_view source_id, std::string_view integration_id) {
  return R"({"schema_version":1,"records":[)" + ModTrustRecord(mm::signing::PurposePlan, st::kKeyID, "", st::Key(), now) +
         "," + ModTrustRecord(mm::signing::PurposeSource, kMaterialKeyID, source_id, st::OtherKey(), now) + "," +
         ModTrustRecord(mm::signing::PurposeIntegration, kMaterialKeyID, integration_id, st::OtherKey(), now) + "," +
         ModTrustRecord(mm::signing::PurposeRecovery, kRecoveryKeyID, "", recoveryKey(), now) + "]}";
}

void WriteModRuntimeSettings(const std::string& modStateDir, const std::string& settings) {
  const std::string path = modStateDir + "/runtime.json";
  {
    // The inner block ends the stream's life, so the text is flushed and the file closed before
    // its mode is set to owner read and write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << settings;
  }
  ::chmod(path.c_str(), 0600);
}

// Writes the target's ids, revisions and validity into the authorization. It can be called again
// for another target, since each of these values is overwritten.
void BindModPlan(mm::signing::PlanAuthorization& auth, const ModPlanTarget& target, Time now) {
  const mm::domain::ID host(target.HostID), instance(target.InstanceID), account(target.AccountID);
  // The instance as the server granted it: stopped, mods never committed,
  // managed by the principal; its platform the integrations'.
  mm::domain::InstanceContext& context = auth.Plan.Grant.Context;
  context.InstanceID = instance;
  context.HostID = host;
  context.GameID = "valheim";
  context.RuntimeVariant = "vanilla";
  context.OS = "linux";
  context.Arch = "amd64";
  context.BuildIdentity = "0.218.21";
  context.InstanceRevision = st::Dec(target.DesiredRevision);
  context.ConfigRevision = st::Dec(target.ConfigRevision);
  // Set back to 0 on every call. A plan for a later generation has to change it after this
  // function, as Command does for an uninstall.
  context.ModGeneration = st::Dec(0);
  auth.Plan.AccountID = account;
  // The plan and its signed header share one window of 600 seconds, so neither outlives the other.
  auth.Plan.CreatedAt = now;
  auth.Plan.ExpiresAt = now + 600s;
  auth.Header.IssuedAt = now;
  auth.Header.ExpiresAt = now + 600s;
  auth.Scope.AccountID = account;
  auth.Scope.HostID = host;
  auth.Scope.InstanceID = instance;
  auth.Scope.CommandID = mm::domain::ID(target.CommandID);
  auth.Scope.OperationID = mm::domain::ID(target.OperationID);
  auth.Scope.Attempt = st::Dec(1);
  auth.Scope.CommandSequence = st::Dec(target.CommandSequence);
}

// The part of the server's authority that is common to the plan fixtures. It copies the grant from
// auth, so the plan must have been bound to the target before. Families and drivers are left for
// the caller to add.
mm::hostcontrol::Authority ModPlanAuthority(const ModPlanTarget& target, const ct::PlanFixture& fixture,
                                            const mm::signing::PlanAuthorization& auth, encoding::ByteView body) {
  mm::hostcontrol::Authority a;
  a.Binding = {mm::domain::ID(target.HostID), mm::domain::ID(target.InstanceID), mm::domain::ID(target.CommandID),
               mm::domain::ID(target.OperationID), 1, target.CommandSequence};
  a.Principal = fixture.req.Principal;
  a.Principal.AccountID = mm::domain::ID(target.AccountID);
  a.Grant = auth.Plan.Grant;
  a.OwnershipRevision = auth.Scope.OwnershipRevision;
  // The instance lies in the host's own instance folder, not on a custom
  // storage bound for managed mod files: the server confirms the takeover.
  a.TakeoverConfirmed = true;
  a.CredentialEpoch = target.CredentialEpoch;
  a.PermissionEpoch = target.PermissionEpoch;
  a.DesiredInstanceRevision = target.DesiredRevision;
  a.Kind = 22;
  // Ties the authority to the exact bytes of the encoded payload: encoding the command again in
  // another form would give another digest.
  a.BodySHA256 = crypto::Sha256Sum(body);
  a.Minor = 32;
  a.Features.Management = true;
  a.Scope = "TEST";
  a.TrustRevision = st::Dec(kTrustRevision);
  a.Plan = fixture.req.Expected;
  return a;
}

// Builds the proof for moving the instance to another game build with its committed mods. It works
// on a copy of the integration, so integration_ and the commands made from it stay as they are.
std::string SignedReleasePlan::GameUpdateProof(const ModPlanTarget& target, const std::string& request,
                                               const std::string& build, const mm::journal::ActualSet& set) const {
  std::string qualifications;
  // Each committed package is qualified for the new build at its installed version and digest. An
  // empty set gives an empty list, which leaves the integration's list as it was.
  for (const mm::journal::SetMember& member : set.Items) {
    const mm::domain::CommittedPackage& p = member.Package;
    if (!p.InstalledVersion) throw std::runtime_error("a committed package without its installed version");
    qualifications += std::string(qualifications.empty() ? "" : ", ") + R"({"source_ref": {"id": ")" +
                      p.Identity.SourceID.String() + R"(", "revision": ")" + std::string(kSourceRevision) +
                      R"("}, "package_id": ")" + p.Identity.PackageID + R"(", "version_id": ")" +
                      p.InstalledVersion->VersionID + R"(", "server_support": "SERVER", "runtime": "VERIFIED", )"
                      R"("client_requirement": "NONE", "evidence_refs": ["https://evidence.example.org/pkg-1"], )"
                      R"("install_family": "DIRECTORY_PACKAGE_V1", "content_sha256": ")" +
                      p.InstalledVersion->ContentSHA256.String() + R"("})";
  }
  // This edit and the next move the integration from the vanilla variant at 0.218.21 to the
  // dedicated one at the given build. The build text is pasted in unescaped.
  std::string integration = must(td::Edit(integration_, R"("runtime_variant": "vanilla")", R"("runtime_variant": "dedicated")"),
                                 "runtime variant");
  integration = must(td::Edit(integration, R"("identities": ["0.218.21"])", R"("identities": [")" + build + R"("])"),
                     "build");
  // A test scope routes only a synthetic integration nobody verified.
  integration = must(td::Edit(integration, R"("verification": "VERIFIED", "synthetic": false)",
                              R"("verification": "UNVERIFIED", "synthetic": true)"),
                     "verification");
  integration = must(td::Edit(integration, R"("catalog_qualifications": [])",
                              R"("catalog_qualifications": [)" + qualifications + "]"),
                     "qualifications");
  const auto materials = {
      SignedModMaterial(mm::signing::PurposeSource, mm::planner::testutil::kSourceID, kSourceRevision, source_, now_),
      SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision, integration, now_)};
  std::string listed;
  for (const mm::hostcontrol::Material& m : materials) {
    auto text = json::Marshal(m);
    if (!text) throw std::runtime_error("material does not encode");
    listed += (listed.empty() ? "" : ",") + *text;
  }
  // The request goes in as raw JSON and must already be a complete value, while the ids and the
  // build are put in quotes. The epochs are numbers; the trust revision is a string.
  return R"({"request":)" + request + R"(,"host_id":")" + target.HostID + R"(","credential_epoch":)" +
         std::to_string(target.CredentialEpoch) + R"(,"permission_epoch":)" + std::to_string(target.PermissionEpoch) +
         R"(,"build_identity":")" + build + R"(","scope":"TEST","trust_revision":")" + std::to_string(kTrustRevision) +
         R"(","materials":[)" + listed + "]}";
}

// Produces the version record that a plan freezes for a package, made by the release provider's
// own function so that its form is the provider's. The verdict in it is fixed: installable,
// verified and with nothing required of the client.
mm::providers::Model ModFrozenReleaseVersion(const mm::signing::PlanAuthorization& auth,
                                             const mm::domain::PackageIdentity& identity, std::string_view name,
                                             const ReleaseAsset& asset, const std::string& digest) {
  // The scope takes the account, the instance and the authorization revision from auth. Bind the
  // authorization first, or the record is made for the ids of an earlier target.
  mm::providers::Scope scope;
  scope.AccountID = auth.Scope.AccountID;
  scope.InstanceID = auth.Scope.InstanceID;
  scope.Source = {identity.SourceID, *mm::domain::ParseDecimal(std::string(kModReleaseSourceRevision))};
  scope.EcosystemID = identity.EcosystemID;
  scope.AuthorizationRevision = auth.Plan.Grant.AuthorizationRevision;
  scope.ContextDigest = mm::domain::Digest(std::string(64, '0'));
  mm::releases::Package package{identity, std::string(name), "Quill", "", {}};
  auto frozen = mm::releases::Provider::FrozenVersion(
      json::RawJSON{R"({"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]})"},
      scope, package, ModReleaseVersion(asset, digest));
  if (!frozen) throw std::runtime_error("version record: " + frozen.error().Message());
  return *frozen;
}

void SignedReleasePlan::WriteRuntimeSettings(const std::string& modStateDir) const {
  WriteModRuntimeSettings(modStateDir, RuntimeSettings());
}

// Binds, completes and signs the plan, in that order. The frozen version needs the bound scope,
// and the signature must come last because it covers the versions and material references filled
// in before it.
mm::modwire::Command SignedReleasePlan::Command(const ModPlanTarget& target) {
  const mm::domain::ID host(target.HostID), instance(target.InstanceID), command(target.CommandID),
      operation(target.OperationID), account(target.AccountID);
  BindModPlan(auth_, target, now_);
  // The uninstall is planned against the generation the install committed.
  if (uninstall_) auth_.Plan.Grant.Context.ModGeneration = st::Dec(1);
  const mm::domain::InstanceContext& context = auth_.Plan.Grant.Context;

  mm::planner::PlanDocument& doc = fixture_.doc;
  doc.Command.InstanceRevision = context.InstanceRevision;
  // An uninstall has cleared the After lists, so they have no last element to write a version to;
  // its release already stands in the Before list.
  if (!uninstall_) {
    mm::domain::PackageIdentity identity = ct::IdentityN(1);
    identity.EcosystemID = std::string(kEcosystem);
    // The same record goes into the plan's After set and the solver's, and the selection names the
    // same version id, so all three speak of one release.
    const mm::providers::Model frozen = ModFrozenReleaseVersion(auth_, identity, "Mod One", asset_, digest_);
    doc.After->back().Version = frozen;
    doc.Solver.After->back().Version = frozen;
    doc.Command.Items.back().VersionID = ModReleaseVersion(asset_, digest_).ID;
  }
  // Only the references enter the plan. Authority signs the same stored texts with the same now_
  // when it sends the materials, which gives equal references as long as the documents are not
  // edited in between.
  const mm::hostcontrol::Material source = SignedModMaterial(mm::signing::PurposeSource, mm::planner::testutil::kSourceID,
                                                          kSourceRevision, source_, now_);
  const mm::hostcontrol::Material integration =
      SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision, integration_, now_);
  doc.Materials = {source.Reference, integration.Reference};

  ct::SignPlan(fixture_, auth_);
  return mm::modwire::Command{mm::modwire::Binding{host, instance, command, operation, 1, target.CommandSequence},
                           fixture_.payload()};
}

// Adds the features the plan's shape needs, on top of the directory family. The order of the
// branches matters: AsRuntimeContent sets activation_ too, so its own flag must be asked before
// activation_.
void SignedReleasePlan::negotiate(mm::hostcontrol::Authority& a) const {
  a.Features.Families = {"DIRECTORY_PACKAGE_V1"};
  if (loader_) {
    a.Features.Families.push_back("LOADER_PLUGIN_V1");
    a.Features.Drivers = {"DOORSTOP_MONO_V1"};
  } else if (runtimeContent_) {
    a.Features.Families.push_back("RUNTIME_CONTENT_V1");
    a.Features.Drivers = {"STRUCTURED_FILE_V1"};
  } else if (activation_) {
    a.Features.Families.push_back("STRUCTURED_ACTIVATION_V1");
    a.Features.Drivers = {"STRUCTURED_FILE_V1"};
  }
  // A granted mirror raises the minor and switches the mirror feature on in every authority of
  // this plan, also in one sent without materials.
  if (!mirrorURL_.empty()) {
    a.Minor = 35;
    a.Features.DynamicCOSMirror = true;
  }
}

// Makes the command that resumes an operation parked after a failed rollback step. The parked
// receipt supplies the facts the authorization is bound to, and the plan identity comes from the
// fixture, so the object must still hold the plan that was parked.
mm::modwire::Command SignedReleasePlan::ResumeCommand(const ModPlanTarget& resume,
                                                  const mm::journal::ReceiptBody& parked) const {
  const mm::modwire::Event& event = parked.Event;
  // All three values are dereferenced below. The error lists each one that is missing, so a
  // receipt of the wrong kind is recognised from the message.
  if (!event.RecoveryRevision || !event.Status.RollbackCause || !parked.RecoveryJournalSHA256) {
    throw std::runtime_error(std::string("the receipt is not a parked operation's: recovery revision ") +
                             (event.RecoveryRevision ? "" : "missing, ") + "rollback cause " +
                             (event.Status.RollbackCause ? "" : "missing, ") + "recovery journal digest " +
                             (parked.RecoveryJournalSHA256 ? "" : "missing"));
  }
  // Attempt 2, where the plan itself was issued as attempt 1. The scope below and ResumeAuthority
  // carry the same number.
  const mm::modwire::Binding binding{mm::domain::ID(resume.HostID), mm::domain::ID(resume.InstanceID),
                                  mm::domain::ID(resume.CommandID), mm::domain::ID(resume.OperationID), 2,
                                  resume.CommandSequence};
  mm::signing::RecoveryAuthorization recovery;
  recovery.Scope = mm::signing::Scope{mm::domain::ID(resume.AccountID),
                                      auth_.Plan.Grant.AuthorizationRevision,
                                      auth_.Scope.OwnershipRevision,
                                      binding.HostID,
                                      binding.InstanceID,
                                      binding.CommandID,
                                      binding.OperationID,
                                      st::Dec(binding.Attempt),
                                      st::Dec(binding.CommandSequence)};
  recovery.PlanID = fixture_.req.Expected.PlanID;
  recovery.PlanSHA256 = fixture_.req.Expected.SHA256;
  // Binds the permission to the journal as the receipt reported it; a journal with other content
  // has another digest.
  recovery.JournalSHA256 = *parked.RecoveryJournalSHA256;
  recovery.Generation = st::Dec(event.Generation);
  recovery.RollbackCause = *event.Status.RollbackCause;
  // Taken from the current clock and not from now_, because a resume may come long after the plan
  // was made. The window is 600 seconds from this moment, which lies about 5 seconds in the past.
  const Time issued = seconds(std::chrono::system_clock::now()) - 5s;
  // The recovery revision serves as the header's revision and is repeated in the command's
  // payload, so both must come from the same receipt.
  recovery.Header = mm::signing::Header{binding.OperationID, st::Dec(*event.RecoveryRevision), issued, issued + 600s};
  const std::string canonical = st::CanonicalOf(recovery);
  const mm::signing::Envelope envelope =
      st::SignAs(recoveryKey(), mm::signing::PurposeRecovery, kRecoveryKeyID, canonical, canonical);
  return mm::modwire::Command{binding, mm::modwire::ResumeRecovery{*event.RecoveryRevision, *envelope.WireAuthorization()}};
}

// Starts from the plan's authority and changes what a resume differs in: the attempt, the kind and
// the absence of an expected plan. The body is the encoded resume payload, not the plan's.
std::string SignedReleasePlan::ResumeAuthority(const ModPlanTarget& resume, encoding::ByteView body) const {
  mm::hostcontrol::Authority a = ModPlanAuthority(resume, fixture_, auth_, body);
  a.Binding.Attempt = 2;
  a.Kind = 24;
  a.Plan.reset();
  negotiate(a);
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

// A non-empty URL is what turns the mirror on for negotiate and Authority. Call it before the
// authorities are made.
void SignedReleasePlan::GrantMirror(std::string url, std::string host) {
  mirrorURL_ = std::move(url);
  mirrorHost_ = std::move(host);
}

std::string SignedReleasePlan::Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const {
  mm::hostcontrol::Authority a = ModPlanAuthority(target, fixture_, auth_, body);
  negotiate(a);
  // The grants travel with the materials only.
  if (!mirrorURL_.empty() && materials) {
    // Size and digest are those of the release asset itself, so the mirror has to serve the same
    // bytes as the release source. The version id ties the grant to this one release.
    mm::hostaccess::DynamicArtifactGrant g;
    g.PackageRef = ct::IdentityN(1).PackageRef;
    g.SourceID = ct::IdentityN(1).SourceID;
    g.VersionID = ModReleaseVersion(asset_, digest_).ID;
    g.CDNURL = mirrorURL_;
    g.CDNHost = mirrorHost_;
    g.SizeBytes = asset_.Content.size();
    g.SHA256 = mm::domain::Digest(digest_);
    g.ArchiveFormat = "ZIP";
    a.DynamicArtifacts = {std::move(g)};
  }
  if (materials) {
    // The integration is signed as it stands now. Shape the plan before Command, since a later
    // edit would give the integration a digest the signed plan does not list.
    a.Materials = {SignedModMaterial(mm::signing::PurposeSource, mm::planner::testutil::kSourceID, kSourceRevision, source_, now_),
                   SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision, integration_, now_)};
  }
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

}  // namespace qb::test
