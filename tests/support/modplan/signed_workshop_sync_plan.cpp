/*
 * Builds the documents of a one-item Workshop install from a map of paths to contents. The
 * constructor hashes the files into a tree digest, cuts the sync family out of the adapted
 * integration document and fills the fixture's plan with that single item. Command then binds and
 * signs that plan for a target, and Authority describes the plan as Command left it, so Command
 * comes first, with the same target. RuntimeSettings and SteamDetails need only what the
 * constructor computed. Everything draws on the same constants, digest and total size, so the
 * plan, the pin and the Steam answer agree.
 */
#include "support/modplan/signed_workshop_sync_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/time/format.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/steam_web_api.h"

namespace qb::test {

namespace mm = ::qb::modmanager;
namespace st = ::qb::modmanager::signing::testutil;
namespace td = ::qb::modmanager::integration::testdocs;
namespace ct = ::qb::modmanager::commit::testutil;
using namespace std::chrono_literals;

namespace {

// The pinned Workshop source and the Workshop integration of the documents.
constexpr std::string_view kSourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
constexpr std::string_view kSourceRevision = "7";
constexpr std::string_view kIntegrationID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a73";
constexpr std::string_view kIntegrationRevision = "1";
constexpr std::string_view kHContent = "7770001";
constexpr std::uint64_t kUpdated = 1790841600;  // 2026-10-01T08:00:00Z
// The same instant as kUpdated. SteamDetails gives the number, while the pin and the version's
// published_at give this text, so the two have to change together.
constexpr std::string_view kUpdatedText = "2026-10-01T08:00:00Z";
// The instance the server grants: the release plan's fake game.
constexpr std::string_view kGame = "valheim";
constexpr std::string_view kVariant = "vanilla";
constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";
constexpr std::string_view kBuild = "0.218.21";

// An empty text counts as a failed edit; what names the edit in the exception.
std::string must(std::string text, std::string_view what) {
  if (text.empty()) throw std::runtime_error("test document edit failed: " + std::string(what));
  return text;
}

// Rounds down, so 08:00:00.900 becomes 08:00:00. The constructor applies it once, and the trust
// snapshot, the binding and the materials all use that whole second.
Time seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string sha(const std::string& s) { return encoding::HexEncode(crypto::Sha256Sum(s)); }

// The NATIVE_SYNC_V1 entry of the Workshop integration, as its text stands.
std::string syncEntry(const std::string& doc) {
  // The entry is found by its literal opening, spacing included, so family has to be its first
  // member.
  const std::size_t from = doc.find(R"({"family": "NATIVE_SYNC_V1")");
  if (from == std::string::npos) throw std::runtime_error("the Workshop integration has no sync family");
  // Counts braces from the entry's own opening one: for {"a":{}} the depth runs 1, 2, 1, 0 and the
  // loop stops at the last brace. Since the first character read is an opening brace, the unsigned
  // depth is at least 1 when the first closing one is met. Braces inside strings count too, so the
  // entry's strings must hold none, or only balanced pairs.
  std::size_t depth = 0, at = from;
  for (; at < doc.size(); ++at) {
    if (doc[at] == '{') ++depth;
    if (doc[at] == '}' && --depth == 0) break;
  }
  // at stands on the closing brace, hence the + 1 to keep it.
  return doc.substr(from, at - from + 1);
}

// The Workshop integration for the granted instance, without the on-demand
// check (the pinned source has none) and synthetic, as test-scope
// integrations are.
std::string integrationDocument() {
  std::string doc = InWorkshopEcosystem(td::kWorkshopIntegration);
  // The instance is written from the constants that also fill the runtime layout in
  // RuntimeSettings, so the integration and the host's settings name the same game, variant and
  // platform.
  doc = must(td::Edit(doc, R"("game_id": "palworld", "runtime_variant": "dedicated", "platform": {"os": "windows", "arch": "amd64"})",
                      std::string(R"("game_id": ")") + std::string(kGame) + R"(", "runtime_variant": ")" +
                          std::string(kVariant) + R"(", "platform": {"os": ")" + std::string(kOS) + R"(", "arch": ")" +
                          std::string(kArch) + R"("})"),
             "instance");
  doc = must(td::Edit(doc, R"("identities": ["25247047"])", std::string(R"("identities": [")") + std::string(kBuild) + "\"]"),
             "build");
  doc = must(td::Edit(doc, R"("synthetic": false)", R"("synthetic": true)"), "synthetic");
  const std::size_t check = doc.find(R"("workshop_check_source_ref")");
  // Searches back to the comma before the member, so that the comma goes with it. The member
  // therefore can't be the first of its object.
  const std::size_t comma = doc.rfind(',', check);
  const std::size_t end = doc.find('}', check);
  if (check == std::string::npos || comma == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("the Workshop integration names no check source");
  }
  // Cuts from that comma through the first closing brace after the name, which ends the member's
  // value: {"a":1,"workshop_check_source_ref":{"id":"x"}} becomes {"a":1}. This holds for a value
  // that is an object with no object inside it.
  doc.erase(comma, end + 1 - comma);
  return doc;
}

// The version record, the resolved entry, the plan's package and the pinned mapping all take their
// identity from here. Its PackageRef is the one that the file intent and the command's selection
// refer to.
mm::domain::PackageIdentity identity() {
  mm::domain::PackageIdentity id;
  id.PackageRef = ct::RefN(1);
  id.SourceID = mm::domain::ID(std::string(kSourceID));
  id.EcosystemID = std::string(kWorkshopEcosystem);
  id.PackageID = std::string(kSyncItem);
  return id;
}

// Gives steam:1623730:3000:77, the app, item and manifest in that order.
std::string versionID() {
  return "steam:" + std::string(kSyncApp) + ":" + std::string(kSyncItem) + ":" + std::string(kSyncManifest);
}

}  // namespace

SignedWorkshopSyncPlan::SignedWorkshopSyncPlan(Time now, std::map<std::string, std::string> files,
                                               std::string toolPackage)
    : now_(seconds(now)), files_(std::move(files)), toolPackage_(std::move(toolPackage)),
      source_(InWorkshopEcosystem(td::kPinnedWorkshopSource)),
      integration_(integrationDocument()), auth_(st::authorization()) {
  // The map iterates in byte order of the path, which is the order the digest is defined over, so
  // the lines need no sorting. A file a.pak of 3 bytes adds "a.pak", a tab, "3", a tab, the hash
  // of its content and a newline. With no files, the digest is that of an empty text and the total
  // stays 0.
  std::string lines;
  for (const auto& [path, content] : files_) {
    lines += path + "\t" + std::to_string(content.size()) + "\t" + sha(content) + "\n";
    total_ += static_cast<std::int64_t>(content.size());
  }
  tree_ = sha(lines);
  // integration_ must be complete by now, since the family is cut from it. The canonical form is
  // what the file intent carries as its mapping, not the entry as spaced in the document.
  auto canonical = mm::signing::CanonicalJSON(syncEntry(integration_), 1 << 20);
  if (!canonical) throw std::runtime_error("the sync family is not canonical JSON");
  family_ = *canonical;

  // The item's frozen version, as the Workshop provider freezes a pin.
  const std::string download = R"({"source_revision":")" + std::string(kSourceRevision) + R"(","version_id":")" +
                               versionID() + R"(","artifact_id":")" + std::string(kSyncItem) +
                               R"(","content_revision":")" + std::string(kSyncManifest) + R"(","sha256":")" + tree_ +
                               R"(","pinning":"REVIEWED_SNAPSHOT"})";
  auto version = mm::providers::NewModel(
      "ModPackageVersion",
      R"({"publisher_signature":null,"identity":)" + json::Marshal(identity()).value() + R"(,"version_id":")" +
          versionID() + R"(","display_version":"Manifest )" + std::string(kSyncManifest) +
          R"(","release_channel":"UNKNOWN",)"
          R"("dependency_edges":[],"compatibility":{"installability":"INSTALLABLE","runtime":"VERIFIED",)"
          R"("client_requirement":"NONE","issues":[]},"download_identity":)" +
          download + R"(,"published_at":")" + std::string(kUpdatedText) + R"(","size_bytes":")" +
          std::to_string(total_) + R"("})");
  if (!version) throw std::runtime_error("version record: " + version.error().Message());

  // The instance's first commit, of the one item acquired below the app's
  // Workshop content.
  mm::planner::PlanDocument& doc = fixture_.doc;
  // The fixture's own packages and files are dropped first, so that the plan holds this item
  // alone.
  doc.Solver.After->clear();
  doc.After->clear();
  doc.Files->clear();
  mm::planner::Resolved r;
  r.Identity = identity();
  r.VersionID = versionID();
  // The tree digest stands for the content here, in the version's download identity and in the
  // pin, so a change of any file moves all three.
  r.ContentSHA256 = mm::domain::Digest(tree_);
  r.Enabled = true;
  r.Version = *version;
  doc.Solver.After->push_back(r);
  mm::planner::PlanPackage p;
  p.Identity = identity();
  p.Enabled = true;
  p.Version = *version;
  doc.After->push_back(p);
  // One intent covers the item's whole folder; the single files appear nowhere in the plan, only
  // through the tree digest.
  mm::planner::FileIntent intent;
  intent.Kind = "ACQUIRE_NATIVE";
  intent.Root = mm::ports::RootInstall;
  intent.Path = mm::domain::RelativePath(ContentDir());
  intent.PackageRefs = {ct::RefN(1)};
  intent.Mapping.text = family_;
  doc.Files->push_back(intent);
  doc.Command.Items = {mm::planner::PlanSelection{ct::RefN(1), versionID(), std::nullopt, std::nullopt}};
  doc.Command.Generation = st::Dec(0);
  // Room for the item as the file system holds it, a block for each file
  // at least, and never below a mebibyte.
  const std::uint64_t room =
      std::max<std::uint64_t>(1 << 20, static_cast<std::uint64_t>(total_) + files_.size() * 4096);
  // Two files of 100 bytes together need 100 + 8192 = 8292, so room is raised to 1048576 and the
  // free space asked for is 4194304. With 300 files of 1000000 bytes together, room is 1000000 +
  // 1228800 = 2228800.
  doc.Budget.InstalledBytes = st::Dec(room);
  doc.Budget.BackupBytes = st::Dec(1 << 20);
  doc.Budget.RequiredFreeBytes = st::Dec(4 * room);
  fixture_.payload().RequiredFamilies = {"NATIVE_SYNC_V1"};
  fixture_.payload().RequiredDrivers = {"STEAM_WORKSHOP_V1"};
  // The same generation as in the plan's command above, 0 for an instance without a commit.
  fixture_.payload().ExpectedGeneration = 0;
}

std::string SignedWorkshopSyncPlan::ContentDir() const {
  return "steamapps/workshop/content/" + std::string(kSyncApp) + "/" + std::string(kSyncItem);
}

std::string SignedWorkshopSyncPlan::SteamDetails() const {
  return R"({"result":1,"publishedfiledetails":[)" +
         SteamWorkshopFile(std::string(kSyncItem), std::string(kSyncApp), std::string(kHContent),
                           static_cast<std::uint64_t>(total_), kUpdated) +
         "]}";
}

// The pin repeats the content handle, update time and size that SteamDetails reports, so the item
// reads as unchanged since it was pinned.
std::string SignedWorkshopSyncPlan::RuntimeSettings() const {
  mm::providers::steam::Pin pin{.ConsumerAppID = std::string(kSyncApp), .PublishedFileID = std::string(kSyncItem),
                     .ManifestID = std::string(kSyncManifest), .HContentFile = std::string(kHContent),
                     .UpdatedAt = std::string(kUpdatedText), .Size = total_, .SHA256 = mm::domain::Digest(tree_)};
  mm::releases::SourceMapping source;
  source.ID = mm::domain::ID(std::string(kSourceID));
  source.Revision = *mm::domain::ParseDecimal(std::string(kSourceRevision));
  source.Workshop = mm::providers::steam::PinnedMapping{.ConsumerAppID = std::string(kSyncApp),
                                             .CreatorAppID = std::string(kSyncApp),
                                             .ServerAppID = "2394010",
                                             .Packages = {{.Identity = identity(), .Pins = {pin}}}};

  mm::releases::MappingConfig config;
  config.Version = 1;
  config.Scope = "TEST";
  // Trust is made for the same source and integration IDs, and the same now_, that the materials
  // are signed with.
  config.Trust.text = ModPlanTrust(now_, kSourceID, kIntegrationID);
  config.Sources.push_back(std::move(source));
  // The families beside the game's files need the layout of its build.
  mm::releases::RuntimeLayout layout;
  layout.GameID = std::string(kGame);
  layout.RuntimeVariant = std::string(kVariant);
  layout.OS = std::string(kOS);
  layout.Arch = std::string(kArch);
  layout.BuildIdentity = std::string(kBuild);
  config.RuntimeLayouts = {layout};
  config.WorkshopTools = {{std::string(kWorkshopToolID), toolPackage_}};
  auto text = json::Marshal(config);
  if (!text) throw std::runtime_error("runtime settings do not encode");
  return *text;
}

void SignedWorkshopSyncPlan::WriteRuntimeSettings(const std::string& modStateDir) const {
  WriteModRuntimeSettings(modStateDir, RuntimeSettings());
}

mm::modwire::Command SignedWorkshopSyncPlan::Command(const ModPlanTarget& target) {
  const mm::domain::ID host(target.HostID), instance(target.InstanceID), command(target.CommandID),
      operation(target.OperationID);
  // Comes before the plan takes its instance revision from the grant, so that the revision is read
  // from the authorization as bound to this target.
  BindModPlan(auth_, target, now_);
  const mm::domain::InstanceContext& context = auth_.Plan.Grant.Context;

  mm::planner::PlanDocument& doc = fixture_.doc;
  doc.Command.InstanceRevision = context.InstanceRevision;
  const mm::hostcontrol::Material source =
      SignedModMaterial(mm::signing::PurposeSource, kSourceID, kSourceRevision, source_, now_);
  const mm::hostcontrol::Material integration =
      SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision, integration_, now_);
  // The plan holds only references to the two documents; Authority can supply the materials
  // themselves. The list is assigned, not appended to, so a further call for another target leaves
  // no old references behind.
  doc.Materials = {source.Reference, integration.Reference};

  // Signing comes after the last change to the plan document, because a signature covers only what
  // stood there when it was made. The payload is read from the fixture afterwards.
  ct::SignPlan(fixture_, auth_);
  return mm::modwire::Command{mm::modwire::Binding{host, instance, command, operation, 1, target.CommandSequence},
                           fixture_.payload()};
}

std::string SignedWorkshopSyncPlan::Authority(const ModPlanTarget& target, encoding::ByteView body,
                                              bool materials) const {
  mm::hostcontrol::Authority a = ModPlanAuthority(target, fixture_, auth_, body);
  // The same family and driver that the constructor lists as required in the payload; a change to
  // one list belongs in the other.
  a.Features.Families = {"NATIVE_SYNC_V1"};
  a.Features.Drivers = {"STEAM_WORKSHOP_V1"};
  if (materials) {
    // Made from the same texts, revisions and time as in Command, so that they correspond to the
    // references in the plan.
    a.Materials = {SignedModMaterial(mm::signing::PurposeSource, kSourceID, kSourceRevision, source_, now_),
                   SignedModMaterial(mm::signing::PurposeIntegration, kIntegrationID, kIntegrationRevision,
                                     integration_, now_)};
  }
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

}  // namespace qb::test
