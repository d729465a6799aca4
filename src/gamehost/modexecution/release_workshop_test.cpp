// Workshop items into a real commit batch by both routes: a pinned item
// checked against a loopback fake of the Steam Web API and downloaded by the
// fake SteamCMD, and the plan's sealed item streamed from the content store;
// the control server's authority comes from a loopback fake of its mod
// endpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "gamehost/modexecution/release_runtime.h"
#include "gamehost/modexecution/modexecution_test_authority.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/families/nativesync/nativesync_test_tool.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/planner/native.h"
#include "modmanager/providers/providers_test_network.h"
#include "modmanager/signing/canonical_json.h"
#include "support/steam_web_api.h"

namespace qb::gamehost::modexecution {
namespace {

namespace hc = ::qb::modmanager::hostcontrol;
namespace td = ::qb::modmanager::integration::testdocs;
namespace dm = ::qb::modmanager::domain;
namespace commit = ::qb::modmanager::commit;
namespace staging = ::qb::modmanager::executor::staging;
namespace stdfs = std::filesystem;

constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kManifest = "77";
constexpr const char* kSourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
constexpr const char* kEcosystem = "palworld-workshop";
constexpr const char* kPackageRef = "01890f4e-3c2a-7b1d-8e4f-000000000001";
constexpr std::uint64_t kUpdated = 1790841600;  // 2026-10-01T08:00:00Z
const std::string kPlanDigest(64, 'b');
// With the values above this is "steam:1623730:3000:77". The frozen version, the download identity
// and the batch's package must all carry this same text.
const std::string kVersion = std::string("steam:") + kApp + ":" + kItem + ":" + kManifest;

// The item's files and their tree digest, one "path\tsize\tsha256\n" line
// per file in byte order of the path.
// Info.json is the Palworld package description the plan's native
// deployment declares.
const std::string kInfo =
    R"({"PackageName": "PalPak", "Version": "1", "MinRevision": 3, "Dependencies": [], "InstallRule": [{"Type": "Paks", "IsServer": true, "Targets": ["."]}]})";
// The map keeps its keys in byte order, with "Info.json" before "Mods/a.pak", which is the order
// the tree digest needs.
const std::map<std::string, std::string> kFiles = {{"Info.json", kInfo}, {"Mods/a.pak", "pak-bytes"}};
// This sum is used as the pinned size, as the size Steam reports and as the byte count in the
// tool's transcript. Taking all three from the files keeps them equal when a file changes.
std::int64_t total() {
  std::int64_t n = 0;
  for (const auto& [p, c] : kFiles) n += static_cast<std::int64_t>(c.size());
  return n;
}
// The second file, for example, adds the line "Mods/a.pak", tab, "9", tab, its digest and a
// newline, since "pak-bytes" has nine bytes. The digest of all the lines together is the item's
// content digest.
std::string treeDigest() {
  std::string lines;
  for (const auto& [p, c] : kFiles) lines += p + "\t" + std::to_string(c.size()) + "\t" + commit::testutil::sha(c) + "\n";
  return commit::testutil::sha(lines);
}

// Info.json contains quotation marks itself, so contents go through the JSON writer before they
// are placed inside a larger document.
std::string quoted(const std::string& s) { return json::Marshal(s).value(); }

// What the fake SteamCMD replays: an anonymous login and the item's files.
std::string transcript() {
  // The texts {item} and {content} stay in the transcript as placeholders. The byte count and the
  // manifest are filled in here and agree with the pin.
  std::string files;
  for (const auto& [p, c] : kFiles) files += (files.empty() ? "" : ",") + quoted(p) + ":" + quoted(c);
  return R"({"lines":["Steam Console Client (c) Valve Corporation - version 1715811393",)"
         R"("Logging in user 'anonymous' to Steam Public...OK",)"
         R"x("Success. Downloaded item {item} to \"{content}\" ()x" +
         std::to_string(total()) + R"x( bytes)"],"workshop":{"files":{)x" + files + R"(},"manifest":")" + kManifest +
         R"("}})";
}

// The NATIVE_SYNC_V1 family entry of the Workshop integration, as signed.
std::string syncFamily() {
  // Cuts the entry out by counting braces: the opening one makes the depth 1, nested objects raise
  // it, and the brace that brings it back to 0 ends the entry. Strings are not treated apart, so
  // the entry must not hold an unpaired brace inside a string. If the opening text is not found,
  // substr throws out_of_range.
  const std::string doc = td::kWorkshopIntegration;
  const std::size_t from = doc.find(R"({"family": "NATIVE_SYNC_V1")");
  std::size_t depth = 0, at = from;
  for (; at < doc.size(); ++at) {
    if (doc[at] == '{') ++depth;
    if (doc[at] == '}' && --depth == 0) break;
  }
  return doc.substr(from, at - from + 1);
}

// Used for the pin, for the frozen version and for the batch's package, because the runtime
// compares these identities with each other.
dm::PackageIdentity workshopIdentity() {
  return {.PackageRef = kPackageRef, .SourceID = kSourceID, .EcosystemID = kEcosystem, .PackageID = kItem,
          .RuntimeIdentity = std::nullopt};
}

// The digest is that of the file tree, the same one the pin carries. The runtime finds the pin
// through this digest together with the version.
std::string downloadIdentity() {
  return R"({"source_revision":"7","version_id":")" + kVersion + R"(","artifact_id":")" + std::string(kItem) +
         R"(","content_revision":")" + kManifest + R"(","sha256":")" + treeDigest() +
         R"(","pinning":"REVIEWED_SNAPSHOT"})";
}

// The plan's frozen version of the Workshop package.
mm::providers::Model versionModel(const std::string& identity = downloadIdentity()) {
  // The identity is inserted as raw JSON and not as a string, so a case can pass "null" to get a
  // version that has no download identity.
  auto m = mm::providers::NewModel(
      "ModPackageVersion",
      R"({"publisher_signature":null,"identity":)" + json::Marshal(workshopIdentity()).value() +
          R"(,"version_id":")" + kVersion + R"(","display_version":"Manifest 77","release_channel":"UNKNOWN",)"
          R"("dependency_edges":[],"compatibility":{"installability":"INSTALLABLE","runtime":"VERIFIED",)"
          R"("client_requirement":"NONE","issues":[]},"download_identity":)" +
          identity + R"(,"published_at":"2026-10-01T08:00:00Z","size_bytes":")" + std::to_string(total()) + R"("})");
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// The content handle and the update time are those of the Steam answer set up in the fixture, and
// size and digest come from the files. A difference in the update time alone is enough for the
// live check to refuse the item.
mm::providers::steam::PinnedMapping pinnedMapping() {
  mm::providers::steam::Pin pin{.ConsumerAppID = kApp, .PublishedFileID = kItem, .ManifestID = kManifest,
                     .HContentFile = "7770001", .UpdatedAt = "2026-10-01T08:00:00Z", .Size = total(),
                     .SHA256 = treeDigest()};
  return {.ConsumerAppID = kApp, .CreatorAppID = kApp, .ServerAppID = "2394010",
          .Packages = {{.Identity = workshopIdentity(), .Pins = {pin}}}};
}

// The instance the plans are made for. Its build is the one the sealed route's Workshop check
// covers; a failure case moves it up by one to 25247048.
dm::InstanceContext palworld() {
  dm::InstanceContext c;
  c.InstanceID = std::string(hc::kInstance);
  c.HostID = std::string(hc::kHost);
  c.GameID = "palworld";
  c.RuntimeVariant = "dedicated";
  c.OS = "windows";
  c.Arch = "amd64";
  c.BuildIdentity = "25247047";
  c.OwnerMode = "NEW";
  return c;
}

// Its members are open to the cases of the failure tables.
class WorkshopPreparation : public hc::HostControlTest {
 public:
  // The fake Steam server is built from the base fixture's test authority, whose certificate the
  // runtime is given as a root further down.
  WorkshopPreparation() : steam_(ca_) {
    command_.ID = std::string(hc::kCommand);
    command_.HostID = std::string(hc::kHost);
    command_.TargetID = std::string(hc::kInstance);
    command_.Sequence = 7;
    command_.Type = CommandType::ApplyModPlanV1;
    command_.CredentialEpoch = 3;
    command_.PermissionEpoch = 5;
    command_.Payload = ModManagementPayload{.Encoded = {1, 2, 3}};
    // The server's authority for the running APPLY_MOD_PLAN_V1 command.
    current_ = testModAuthority();
    // The kind must be that of the running command, since the fixture's authority is stated for
    // this command and no other.
    current_.Kind = static_cast<std::uint32_t>(CommandType::ApplyModPlanV1);
    current_.TakeoverConfirmed = true;
    current_.Grant.Context.RuntimeVariant = "dedicated";
    current_.Grant.Context.BuildIdentity = "25247047";
    // The digest is taken over the payload bytes of the command itself, so the served authority
    // and the command agree without a second copy of the bytes.
    current_.BodySHA256 = crypto::Sha256Sum(std::get<ModManagementPayload>(*command_.Payload).Encoded);
    mm::signing::PlanExpectation plan;
    // The scope repeats the command's host, instance, ID and sequence 7, so that the plan belongs
    // to the command the tests run.
    plan.Scope = {.AccountID = std::string(hc::kAccount), .AuthorizationRevision = dm::NewDecimal(9).value(),
                  .OwnershipRevision = dm::NewDecimal(2).value(), .HostID = std::string(hc::kHost),
                  .InstanceID = std::string(hc::kInstance), .CommandID = std::string(hc::kCommand),
                  .OperationID = std::string(hc::kOperation), .Attempt = dm::NewDecimal(1).value(),
                  .CommandSequence = dm::NewDecimal(7).value()};
    plan.PlanID = "018f3a4e-7b1c-7d2e-9f00-0000000000b1";
    plan.Revision = dm::NewDecimal(1).value();
    // The same digest is passed to the runtime by preparePinned. The runtime compares the two
    // after Steam has answered.
    plan.SHA256 = kPlanDigest;
    plan.Grant = current_.Grant;
    current_.Plan = plan;
    negotiation_.Minor = 35;
    negotiation_.Features.Management = true;
    // The answer is written from current_ at each request, so a change made through serve shows up
    // at the next question. The counter lets the sealed cases tell whether the authority was asked
    // at all.
    server_.Handle(lookupPath(), [this](const test::HttpRequest&, test::HttpResponse& out) {
      sync::MutexLock lock(mu_);
      ++asked_;
      out = json(json::Marshal(current_).value());
    });
    // Credential epoch and host repeat those of the command. The client is shared from the
    // fixture, so Release has nothing to give back.
    hosts_.Client = [this](const Context&) -> Result<execution::AuthenticatedClient> {
      execution::AuthenticatedClient c;
      c.Pair.HostID = std::string(hc::kHost);
      c.Pair.CredentialEpoch = 3;
      c.Pair.ControlEndpoint = endpoint();
      c.Client = std::make_shared<http::Client>(client_);
      c.Release = [] {};
      return c;
    };
    hosts_.Scope = "TEST";
    hosts_.Clock = &SystemClockInstance();

    // The undisturbed answer: handle, size and update time equal the pin's, so the live check
    // passes until a case replaces it.
    steam_.SetResponse(R"({"result":1,"publishedfiledetails":[)" +
                       test::SteamWorkshopFile(kItem, kApp, "7770001", static_cast<std::uint64_t>(total()), kUpdated) +
                       "]}");
    tool_.script(transcript());
    // The directory must exist before it can be opened. It lies below the tool's temporary
    // directory.
    stdfs::create_directory(tool_.dir.path() / "stage");
    root_ = *fs::Dir::Open((tool_.dir.path() / "stage").string());

    runtime_.RequireTakeover = true;
    // The mapping is stored under the binding's reference because the runtime looks it up by that
    // key. The binding is initialised where it is declared, so it is ready here.
    mm::releases::SourceMapping mapping;
    mapping.ID = kSourceID;
    mapping.Revision = dm::NewDecimal(7).value();
    mapping.Workshop = pinnedMapping();
    runtime_.Sources[binding_.Reference] = mapping;
    runtime_.WorkshopTool = &tool_;
    // The network rule admits the fake server's hosts, and its certificate authority is the root,
    // so the real HTTP path runs without leaving the machine.
    runtime_.HTTPOptions = {.Network = mm::providers::testutil::LoopbackNetwork(steam_.Hosts()),
                            .RootCAs = ca_.cert_pem()};

    source_ = mm::integration::Validate("source", td::kPinnedWorkshopSource).value();
    package_.Identity = workshopIdentity();
    package_.Version = versionModel();
    package_.Enabled = true;
    // Both are copies of the first authority. A later serve changes what the server says but not
    // these, which is how the cases make the two sides disagree.
    principal_ = current_.Principal;
    access_ = current_.Grant;
  }

  // The authority as the server states it, changed for one case.
  void serve(void (*change)(Authority&)) {
    // The change stays in force for later requests until current_ is put back, so the tables save
    // it and restore it. A null function changes nothing.
    sync::MutexLock lock(mu_);
    if (change) change(current_);
  }
  int asked() {
    sync::MutexLock lock(mu_);
    return asked_;
  }

  // The root is a pointer to the fixture's directory, so the request must not outlive the fixture.
  // Up to 1 MiB may be staged, far more than the two small files need.
  staging::Request stagingRequest() {
    staging::Request r;
    r.Root = &root_;
    r.MaxStagedBytes = 1 << 20;
    // Every reservation is granted and its release does nothing, so disk space never decides the
    // outcome of a case.
    r.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      return staging::ReleaseFunc([] {});
    };
    return r;
  }

  // The frozen plan of a batch whose one package is the pinned item.
  commit::frozenSet pinnedPlan() {
    // Identity, version and digest are the ones the package carries, so a refusal in the tests
    // comes from the change a case makes and not from the batch's plan.
    commit::frozenSet set;
    set.document.Command.Action = "INSTALL";
    set.after[kPackageRef] = {.Identity = workshopIdentity(), .VersionID = kVersion, .ContentSHA256 = treeDigest(),
                              .Enabled = true, .Version = versionModel(), .VersionOrderEvidenceRefs = {}};
    // The rule names the one directory below which the item is staged, and carries the family
    // entry in canonical form, while preparePinned passes the entry as it was cut from the
    // document.
    set.rules[kPackageRef] = {
        commit::contentRule{"NATIVE_SYNC_V1",
                            {mm::ports::RootInstall, dm::RelativePath("steamapps/workshop/content/1623730/3000")},
                            mm::signing::CanonicalJSON(syncFamily(), 1 << 20).value(), false}};
    set.stagedBytes = 1 << 20;
    return set;
  }

  // One pinned preparation under a fresh command session.
  Error preparePinned(const ReleaseRuntime& runtime, commit::Batch& batch,
                      const std::optional<mm::integration::Document>& source, std::uint64_t minimum = 6) {
    // The negotiation is put into the context first, then the command, and the session is opened
    // over both. The session must stay open while the runtime asks for the authority, so it is
    // closed after the call has returned.
    auto [ctx, close] = withModExecutionClientSession(
        withModExecutionCommand(WithValue(Background(), modControlNegotiationKey, negotiation_), command_));
    // The default minimum of 6 accepts the fixture's trust revision. A case raises the served
    // revision to 7 to go past it.
    Error err = runtime.prepareWorkshop(ctx, hosts_, principal_, access_, kPlanDigest, minimum, kEcosystem, binding_,
                                        source, package_, syncFamily(), stagingRequest(), batch);
    close();
    return err;
  }

  test::SteamWebAPI steam_;
  mm::executor::families::nativesync::testutil::fakeTool tool_;
  fs::Dir root_;
  // Held by the handler and by the helpers serve and asked, because the test body and the server's
  // handler both use the authority and the counter.
  sync::Mutex mu_;
  Authority current_;
  int asked_ GUARDED_BY(mu_) = 0;
  Command command_;
  ModControlNegotiation negotiation_;
  ModHostAuthority hosts_;
  ReleaseRuntime runtime_;
  // Revision 7 appears again in the source mapping and in the download identity; the mapping is
  // not found under any other.
  mm::integration::SourceBinding binding_{.Reference = {kSourceID, dm::NewDecimal(7).value()},
                                          .ProviderID = "STEAM_WORKSHOP", .ProviderGameID = kApp,
                                          .ConsumerAppID = kApp};
  // Optional so that a case can take the document away and reach the refusal for a missing source.
  std::optional<mm::integration::Document> source_;
  mm::planner::PlanPackage package_;
  mm::ports::Principal principal_;
  mm::ports::AccessGrant access_;
};

TEST_F(WorkshopPreparation, APinnedItemIsCheckedLiveThenDownloadedByTheToolIntoTheBatch) {
  commit::frozenSet set = pinnedPlan();
  commit::Batch batch(set, {}, palworld(), SystemClockInstance());
  Error err = preparePinned(runtime_, batch, source_);
  ASSERT_FALSE(err) << err.Message();
  // One request shows that the live item was looked at, and that it took no second one.
  EXPECT_EQ(steam_.Requests(), 1u);
  EXPECT_EQ(tool_.runs, 1);
  // The size limit handed to the tool is the pinned size exactly, not the larger limit of the
  // source document.
  EXPECT_EQ(tool_.lastMaximum, total());
  // A set makes the comparison independent of the order in which the batch lists its files.
  std::set<std::string> staged;
  for (const auto& f : batch.files()) staged.insert(f.target.Relative.String());
  EXPECT_EQ(staged, (std::set<std::string>{"steamapps/workshop/content/1623730/3000/Info.json",
                                           "steamapps/workshop/content/1623730/3000/Mods/a.pak"}));
}

// Each case spoils one thing in a setup that would otherwise succeed. The error code alone does
// not show how far the call came, so the number of Steam requests is checked too: 0 for the local
// checks, 1 for the live item and the authority read after it.
TEST_F(WorkshopPreparation, PinnedRouteFailures) {
  struct Case {
    const char* name;
    // The runtime passed in is a copy made for the case; the fixture is the shared one and is put
    // back after each case.
    std::function<void(ReleaseRuntime&, WorkshopPreparation&)> change;
    dm::ErrorCode want;
    std::size_t steamRequests;  // before which step it ended
  };
  // Changes the download limit and leaves the expanded limit alone, so the smaller of the two is
  // the value given here.
  auto limits = [](const std::string& download) {
    return mm::integration::Validate(
               "source", td::Edit(td::kPinnedWorkshopSource, R"("max_download_bytes": "1048576")",
                                  R"("max_download_bytes": ")" + download + "\""))
        .value();
  };
  // The two sides of the boundary: a limit equal to the item's size is taken, a limit one byte
  // lower is refused.
  const std::string atLimit = std::to_string(total());
  const std::string belowLimit = std::to_string(total() - 1);
  const std::vector<Case> cases = {
      {"no pin mapping", [](ReleaseRuntime& r, auto&) { r.Sources.clear(); }, dm::CodeCapabilityUnavailable, 0},
      {"no Workshop tool", [](ReleaseRuntime& r, auto&) { r.WorkshopTool = nullptr; }, dm::CodeCapabilityUnavailable, 0},
      {"no tool for the instance",
       [](ReleaseRuntime& r, auto&) {
         // The fixture's WorkshopTool is still set in this case, which shows that an opener's null
         // is not replaced by it.
         r.OpenWorkshopTool = [](const Context&, const dm::ID&) -> mm::executor::families::nativesync::Tool* {
           return nullptr;
         };
       },
       dm::CodeCapabilityUnavailable, 0},
      {"mapping of another app", [](auto&, WorkshopPreparation& t) { t.binding_.ConsumerAppID = "1623731"; },
       dm::CodeCapabilityUnavailable, 0},
      {"no version", [](auto&, WorkshopPreparation& t) { t.package_.Version.reset(); }, dm::CodeCapabilityUnavailable,
       0},
      {"no frozen download identity",
       [](auto&, WorkshopPreparation& t) { t.package_.Version = versionModel("null"); }, dm::CodePlanStale, 0},
      {"no pin of that digest",
       [](ReleaseRuntime& r, auto&) {
         // The change is to the pin and not to the plan: the frozen version keeps its digest, and
         // the mapping no longer has a pin for it.
         r.Sources.begin()->second.Workshop->Packages[0].Pins[0].SHA256 = std::string(64, 'e');
       },
       dm::CodePlanStale, 0},
      {"pinned size one byte above the download limit",
       [limits, belowLimit](auto&, WorkshopPreparation& t) { t.source_ = limits(belowLimit); },
       dm::CodeCapabilityUnavailable, 0},
      {"no source document", [](auto&, WorkshopPreparation& t) { t.source_.reset(); }, dm::CodeSourceUnavailable, 0},
      {"live item moved",
       [](auto&, WorkshopPreparation& t) {
         // The update time is one second later than the pin's and everything else is equal, so
         // this difference alone causes the conflict.
         t.steam_.SetResponse(R"({"result":1,"publishedfiledetails":[)" +
                              test::SteamWorkshopFile(kItem, kApp, "7770001", static_cast<std::uint64_t>(total()),
                                                      kUpdated + 1) +
                              "]}");
       },
       dm::CodeOperationConflict, 1},
      {"Steam rate limited",
       [](auto&, WorkshopPreparation& t) { t.steam_.SetResponse(R"({"result":84,"publishedfiledetails":[]})"); },
       dm::CodeRateLimited, 1},
      {"trust revision above the materials'",
       [](auto&, WorkshopPreparation& t) { t.serve([](Authority& a) { a.TrustRevision = dm::NewDecimal(7).value(); }); },
       dm::CodePlanStale, 1},
      {"another plan digest",
       [](auto&, WorkshopPreparation& t) { t.serve([](Authority& a) { a.Plan->SHA256 = std::string(64, 'e'); }); },
       dm::CodePlanStale, 1},
      {"another account",
       [](auto&, WorkshopPreparation& t) {
         // Here the caller's side is changed and not the server's. The comparison fails in the
         // same way, whichever of the two moved.
         t.principal_.AccountID = "018f3a4e-7b1c-7d2e-9f00-000000000009";
       },
       dm::CodePlanStale, 1},
      {"another session version",
       [](auto&, WorkshopPreparation& t) {
         // The server now states session version 5, while the principal copied in the constructor
         // keeps the earlier one.
         t.serve([](Authority& a) { a.Principal.SessionVersion = dm::NewDecimal(5).value(); });
       },
       dm::CodePlanStale, 1},
      {"another authorisation revision",
       [](auto&, WorkshopPreparation& t) {
         t.serve([](Authority& a) { a.Grant.AuthorizationRevision = dm::NewDecimal(10).value(); });
       },
       dm::CodePlanStale, 1},
      {"takeover withdrawn",
       [](auto&, WorkshopPreparation& t) { t.serve([](Authority& a) { a.TakeoverConfirmed = false; }); },
       dm::CodePlanStale, 1},
  };
  for (const Case& c : cases) {
    ReleaseRuntime runtime = runtime_;
    // The cases change these members directly, so they are copied before the change and put back
    // at the end. Without that, one case's fault would carry over into the next.
    const auto saved = std::make_tuple(binding_, package_, source_, principal_, current_);
    c.change(runtime, *this);
    // The fake server counts over the whole test, so each case looks at the difference from this
    // point.
    const std::size_t before = steam_.Requests();
    commit::frozenSet set = pinnedPlan();
    commit::Batch batch(set, {}, palworld(), SystemClockInstance());
    Error err = preparePinned(runtime, batch, source_);
    EXPECT_TRUE(dm::HasCode(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_EQ(steam_.Requests() - before, c.steamRequests) << c.name;
    // A refusal must leave nothing staged, whichever step it came from.
    EXPECT_TRUE(batch.files().empty()) << c.name;
    std::tie(binding_, package_, source_, principal_, current_) = saved;
    // Steam's answer is held by the server and is not part of the saved tuple, so it is set back
    // separately.
    steam_.SetResponse(R"({"result":1,"publishedfiledetails":[)" +
                       test::SteamWorkshopFile(kItem, kApp, "7770001", static_cast<std::uint64_t>(total()), kUpdated) +
                       "]}");
  }
  // Checked once for the whole table: even the cases that got past Steam were stopped before the
  // tool was started.
  EXPECT_EQ(tool_.runs, 0);

  // A pin exactly at the source's smaller limit is taken.
  source_ = limits(atLimit);
  // A new plan and batch are used, so nothing from the failed cases can help this one succeed.
  commit::frozenSet set = pinnedPlan();
  commit::Batch batch(set, {}, palworld(), SystemClockInstance());
  Error err = preparePinned(runtime_, batch, source_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(tool_.runs, 1);
}

// The same withdrawal is a stale plan in the table above. With the demand switched off the runtime
// does not look at it, and the item is prepared.
TEST_F(WorkshopPreparation, WithoutTheTakeoverRequirementAWithdrawnTakeoverDoesNotMatter) {
  runtime_.RequireTakeover = false;
  serve([](Authority& a) { a.TakeoverConfirmed = false; });
  commit::frozenSet set = pinnedPlan();
  commit::Batch batch(set, {}, palworld(), SystemClockInstance());
  Error err = preparePinned(runtime_, batch, source_);
  EXPECT_FALSE(err) << err.Message();
}

TEST(WorkshopCheckTargetOfAPlan, OnlyATestRoutedPlanSetsTheTestFlag) {
  const std::pair<mm::integration::WorkshopToolIdentity, mm::integration::WorkshopRulesetIdentity> requirements{
      {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", std::string(64, '1')},
      {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", dm::NewDecimal(2).value(), std::string(64, '2')}};
  // The scope is compared as written: "test" in small letters and an empty scope do not count as
  // TEST.
  for (auto [scope, want] : std::vector<std::pair<std::string, bool>>{
           {"TEST", true}, {"PRODUCTION", false}, {"test", false}, {"", false}}) {
    commit::Preparation work;
    work.Document.RoutingScope = scope;
    work.Instance = palworld();
    mm::integration::WorkshopCheckTarget t = workshopCheckTarget(work, requirements);
    EXPECT_EQ(t.TestScope, want) << scope;
    EXPECT_EQ(t.HostMode, "LOCAL_SERVICE");
    EXPECT_EQ(t.Ownership, "NEW");
    // The build must come from the instance, because the Workshop check is selected for one
    // particular build.
    EXPECT_EQ(t.Target.BuildIdentity, std::optional<std::string>("25247047"));
    EXPECT_EQ(t.SteamCMD, requirements.first);
    // The target describes the host and its requirements; the item and its manifest are not known
    // from these arguments and stay empty.
    EXPECT_TRUE(t.ItemID.empty() && t.Manifest.empty());
  }
}

// ---- the sealed route

constexpr const char* kSealedItem = "3000000001";
constexpr const char* kSealedManifest = "4000000001";
// The directory name is the sealed item's ID. The content rule and the listed target files both
// start from this path, so the two have to change together.
const std::string kSealedDir = "game/Mods/Workshop/3000000001";

// Sealed content is of a Workshop game the rules know.
dm::PackageIdentity sealedIdentity() {
  // Reference and source are the same as the pinned item's, while ecosystem and item differ. The
  // routing test relies on this: the item ID is what separates the two packages.
  return {.PackageRef = kPackageRef, .SourceID = kSourceID, .EcosystemID = "palworld-official-workshop",
          .PackageID = kSealedItem,
          .RuntimeIdentity = std::nullopt};
}

std::string sealedInfo() { return kInfo; }

// A plan that installs the sealed Workshop item: its evidence, the one
// member of the native deployment that carries it, and its frozen version.
mm::planner::PlanDocument sealedPlan() {
  // The same facts appear in several places of this plan: the manifest as version ID, the tree
  // digest in evidence, solver result and deployment, and the digest of Info.json beside its
  // bytes. They have to agree for the plan to yield a Workshop binding, so they are built from
  // shared constants and helpers.
  mm::planner::PlanDocument doc;
  doc.Command.Action = "INSTALL";
  doc.RoutingScope = "PRODUCTION";
  // Equal to the session version in the fixture's authority. One failure case sets 5 here to make
  // the plan older or newer than the session.
  doc.SessionVersion = dm::NewDecimal(4).value();
  mm::planner::WorkshopPlanEvidence e;
  // Revision 7 is the revision of the signed source. The runtime uses it to find the document and
  // then compares it with the document's own.
  e.Target = mm::modwire::WorkshopTarget{kSourceID, dm::NewDecimal(7).value(), kApp, kSealedItem,
                                      dm::NewDecimal(1).value(), ""};
  // Host, instance and operation are the fixture's, followed by attempt 1 and command sequence 7,
  // the same numbers as in the command scope.
  e.Binding = mm::modwire::Binding{std::string(hc::kHost), std::string(hc::kInstance), std::string(hc::kCommand),
                                std::string(hc::kOperation), 1, 7};
  e.AttemptID = "018f3a4e-7b1c-7d2e-9f00-0000000000a7";
  e.Manifest = kSealedManifest;
  e.SealedRef = std::string(64, 'e');
  e.TreeSHA256 = treeDigest();
  // Count and total come from the files. A case sets the count to 0, and the evidence then binds
  // nothing.
  e.FileCount = kFiles.size();
  e.TotalBytes = static_cast<std::uint64_t>(total());
  e.BaselineSHA256 = std::string(64, 'f');
  e.Ruleset = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", dm::NewDecimal(2).value(), std::string(64, '2')};
  doc.Workshop = e;
  doc.Solver.After.emplace();
  // The version ID is the bare manifest here, not the "steam:" form of the pinned route, and there
  // is no frozen version model.
  doc.Solver.After->push_back({.Identity = sealedIdentity(), .VersionID = kSealedManifest,
                               .ContentSHA256 = treeDigest(), .Enabled = true, .Version = std::nullopt,
                               .VersionOrderEvidenceRefs = {}});
  // The bytes of Info.json are filed under package reference and manifest, so the plan can be
  // checked against the description that the package really contains.
  doc.NativeInfos.emplace();
  const std::string info = sealedInfo();
  (*doc.NativeInfos)[mm::planner::NativeInfoKey(kPackageRef, kSealedManifest)] = json::Bytes(info.begin(), info.end());
  doc.NativeApplied.emplace();
  // The profile reference is "ws-" followed by the first 61 characters of the tree digest, 64
  // characters in all.
  const std::string record = R"({"content_scope":"WORKSHOP_TASK","source_directory_id":")" + std::string(kSealedItem) +
                             R"(","package_tree_sha256":")" + treeDigest() + R"(","output_profile_ref":"ws-)" +
                             treeDigest().substr(0, 61) + R"(","info_sha256":")" +
                             mm::planner::contentDigest(sealedInfo()).String() +
                             R"(","package_name":"PalPak","package_version":"1","min_revision":"3",)"
                             R"("server_rule_types":[],"dependency_bindings":[]})";
  // The deployment lists a single package, so the member that belongs to the evidence is
  // unambiguous.
  doc.NativeDeployment.text = R"({"driver":"PALWORLD_WORKSHOP_V1","packages":[{"identity":)" +
                              json::Marshal(sealedIdentity()).value() + R"(,"version":{"version_id":")" +
                              kSealedManifest + R"("},"native_package":)" + record + "}]}";
  return doc;
}

// The integration's Workshop check source, authorised for this host.
mm::integration::Document authorizedCheckSource() {
  // The stock document is unverified and has no licence evidence. Both are changed before
  // validation, so the result is a validated document and not one altered afterwards.
  std::string doc = td::Edit(td::kWorkshopSource, R"("authorization": "UNVERIFIED")", R"("authorization": "AUTHORIZED")");
  doc = td::Edit(doc, R"("license_evidence": [])", R"("license_evidence": ["https://store.steampowered.com/eula"])");
  return mm::integration::Validate("source", doc).value();
}

class SealedWorkshop : public WorkshopPreparation {
 public:
  // Runs after the base constructor and builds on its runtime, switching on what the sealed route
  // needs. The pinned settings stay in place, which lets the routing test use both routes.
  SealedWorkshop() {
    integration_ = mm::integration::Validate("integration", td::kWorkshopIntegration).value();
    checkSource_ = authorizedCheckSource();
    runtime_.NativeApplication = true;
    // Stands in for the content store. It notes who asked and for which sealed content before the
    // first file is sent, so readFor_ being set means that reading has begun.
    runtime_.ReadWorkshopContent = [this](const Context&, const mm::ports::Principal& principal,
                                          const mm::planner::WorkshopPlanEvidence& evidence,
                                          const mm::executor::WorkshopVisitor& visit) -> Error {
      readFor_ = principal;
      readEvidence_ = evidence.SealedRef.String();
      for (const auto& [path, content] : kFiles) {
        // Each file gets a stream of its own, which lives until the visitor has returned. An error
        // from the visitor ends the walk.
        commit::testutil::stringStream body(content);
        QB_CHECK(visit(path, static_cast<std::int64_t>(content.size()), body));
      }
      return {};
    };
    // An empty error means the instance passes. The operation is noted so that a test can see
    // which one the runtime handed over.
    runtime_.CheckWorkshopInstance = [this](const Context&, const dm::ID& operation, const dm::InstanceContext&,
                                            const mm::integration::Document&) -> Error {
      checkedOperation_ = operation.String();
      return instanceCheck_;
    };
    package_.Identity = sealedIdentity();
    // The sealed route works from the plan's evidence and does not read the package's frozen
    // version.
    package_.Version.reset();
  }

  // A batch that stages the sealed item below its native target.
  commit::frozenSet sealedSet(const mm::planner::PlanDocument& doc) {
    // Besides returning the set, this fills checks_. The test must therefore call it before
    // handing those checks to the batch.
    commit::frozenSet set;
    set.document = doc;
    set.native = mm::journal::NativePreparation{};
    set.nativeTarget = mm::journal::ActualSet{};
    set.stagedBytes = 1 << 20;
    set.after[kPackageRef] = doc.Solver.After->front();
    set.rules[kPackageRef] = {
        commit::contentRule{"DIRECTORY_PACKAGE_V1", {mm::ports::RootInstall, dm::RelativePath(kSealedDir)}, "", false}};
    // Each file of the item is listed with its full target path and digest, which gives the batch
    // something to hold the streamed bytes against.
    for (const auto& [p, c] : kFiles) {
      set.nativeTarget->Files.push_back(
          {"INSTALL", dm::RelativePath(kSealedDir + "/" + p), {kPackageRef}, commit::testutil::sha(c), false});
    }
    // The digest is taken over the canonical form of the integration, so spacing and key order in
    // the fixture do not affect it.
    const std::string canonical = mm::signing::CanonicalJSON(integration_->JSON(), 1 << 20).value();
    set.document.Materials = {
        {"MOD_INTEGRATION_V1", integration_->ID(), dm::NewDecimal(1).value(), commit::commandDigest(canonical)}};
    // These checks accept everything and name the expected item, so that the failure cases show
    // the runtime's own refusals and not the batch's.
    checks_.IsNativeIntegration = [](const mm::integration::Document&) { return true; };
    checks_.NativeExecutionPolicy = [](const mm::planner::PlanDocument&, const mm::integration::Document&) {
      return Error();
    };
    checks_.WorkshopPlanBinding = [](const mm::planner::PlanDocument&) -> Result<commit::workshopBinding> {
      return commit::workshopBinding{kPackageRef, kSourceID, kSealedItem, kSealedManifest, treeDigest(), {}};
    };
    return set;
  }

  // The package and the integration come from the fixture, while the plan comes from the work
  // argument and the source from its own, so a case can spoil any one of them.
  Error prepareSealed(const ReleaseRuntime& runtime, const commit::Preparation& work, commit::Batch& batch,
                      const std::optional<mm::integration::Document>& source) {
    auto [ctx, close] = withModExecutionClientSession(
        withModExecutionCommand(WithValue(Background(), modControlNegotiationKey, negotiation_), command_));
    Error err = runtime.prepareWorkshopContent(ctx, hosts_, *integration_, source, work, package_, batch,
                                               stagingRequest());
    close();
    return err;
  }

  std::optional<mm::integration::Document> integration_, checkSource_;
  commit::NativeChecks checks_;
  std::optional<mm::ports::Principal> readFor_;
  std::string readEvidence_;
  std::string checkedOperation_;
  // Empty by default, which lets the instance check pass. A case stores an error here to see it
  // come back unchanged.
  Error instanceCheck_;
};

TEST_F(SealedWorkshop, TheSealedItemIsStreamedIntoTheBatchAfterEveryCheck) {
  // The fixture plan is tested by itself first. If it stopped binding, the failure would show here
  // and not as a stale error that looks like the runtime's.
  auto bound = mm::planner::WorkshopPlanBinding(sealedPlan());
  ASSERT_TRUE(bound) << bound.error().Message();
  commit::Preparation work{.Document = sealedPlan()};
  work.Instance = palworld();
  commit::frozenSet set = sealedSet(work.Document);
  commit::Batch batch(set, {}, palworld(), SystemClockInstance());
  batch.useNative(&checks_);
  Error err = prepareSealed(runtime_, work, batch, checkSource_);
  ASSERT_FALSE(err) << err.Message();
  // This is the operation from the served authority, which the runtime passes to the instance
  // check.
  EXPECT_EQ(checkedOperation_, hc::kOperation);
  ASSERT_TRUE(readFor_);
  // The content is read in the name of the principal the server states at that moment.
  EXPECT_EQ(*readFor_, current_.Principal);
  EXPECT_EQ(readEvidence_, std::string(64, 'e'));
  std::set<std::string> staged;
  for (const auto& f : batch.files()) staged.insert(f.target.Relative.String());
  EXPECT_EQ(staged, (std::set<std::string>{kSealedDir + "/Info.json", kSealedDir + "/Mods/a.pak"}));
  // The sealed item needs no look at Steam: its digests are in the plan.
  EXPECT_EQ(steam_.Requests(), 0u);
}

// As in the pinned table, each case spoils one thing. The flag splits the table at the point where
// the authority is read: false for what the host or the plan alone rules out, true for what is
// refused afterwards.
TEST_F(SealedWorkshop, SealedRouteFailures) {
  struct Case {
    const char* name;
    void (*change)(ReleaseRuntime&, commit::Preparation&, SealedWorkshop&) = nullptr;
    dm::ErrorCode want;
    bool asksAuthority;
  };
  const std::vector<Case> cases = {
      {"no native application", [](ReleaseRuntime& r, auto&, auto&) { r.NativeApplication = false; },
       dm::CodeCapabilityUnavailable, false},
      {"no takeover requirement", [](ReleaseRuntime& r, auto&, auto&) { r.RequireTakeover = false; },
       dm::CodeCapabilityUnavailable, false},
      {"no content reader", [](ReleaseRuntime& r, auto&, auto&) { r.ReadWorkshopContent = nullptr; },
       dm::CodeCapabilityUnavailable, false},
      {"no instance check", [](ReleaseRuntime& r, auto&, auto&) { r.CheckWorkshopInstance = nullptr; },
       dm::CodeCapabilityUnavailable, false},
      {"no Workshop evidence", [](auto&, commit::Preparation& w, auto&) { w.Document.Workshop.reset(); },
       dm::CodeCapabilityUnavailable, false},
      {"evidence that binds nothing", [](auto&, commit::Preparation& w, auto&) { w.Document.Workshop->FileCount = 0; },
       dm::CodePlanStale, false},
      {"another package ref",
       [](auto&, auto&, SealedWorkshop& t) { t.package_.Identity.PackageRef = "01890f4e-3c2a-7b1d-8e4f-000000000002"; },
       dm::CodePlanStale, false},
      {"another instance",
       [](auto&, commit::Preparation& w, auto&) { w.Instance.InstanceID = "018f3a4e-7b1c-7d2e-9f00-000000000009"; },
       dm::CodePlanStale, false},
      {"another host",
       [](auto&, commit::Preparation& w, auto&) { w.Instance.HostID = "018f3a4e-7b1c-7d2e-9f00-000000000009"; },
       dm::CodePlanStale, false},
      {"another session version",
       [](auto&, commit::Preparation& w, auto&) { w.Document.SessionVersion = dm::NewDecimal(5).value(); },
       dm::CodePlanStale, true},
      {"takeover withdrawn",
       [](auto&, auto&, SealedWorkshop& t) { t.serve([](Authority& a) { a.TakeoverConfirmed = false; }); },
       dm::CodePlanStale, true},
      {"owner mode other than NEW",
       [](auto&, auto&, SealedWorkshop& t) { t.serve([](Authority& a) { a.Grant.Context.OwnerMode = "LEGACY"; }); },
       dm::CodePlanStale, true},
      {"no source document", [](auto&, auto&, SealedWorkshop& t) { t.checkSource_.reset(); }, dm::CodePlanStale, true},
      {"a source without a Workshop check",
       [](auto&, auto&, SealedWorkshop& t) {
         // This document is valid and belongs to the pinned route, so it has no Workshop check
         // requirements and cannot be the source behind the evidence.
         t.checkSource_ = mm::integration::Validate("source", td::kPinnedWorkshopSource).value();
       },
       dm::CodePlanStale, true},
      {"evidence of another source revision",
       [](auto&, commit::Preparation& w, auto&) { w.Document.Workshop->Target.SourceRevision = dm::NewDecimal(8).value(); },
       dm::CodePlanStale, true},
      {"evidence of another ruleset",
       [](auto&, commit::Preparation& w, auto&) { w.Document.Workshop->Ruleset.SHA256 = std::string(64, '3'); },
       dm::CodePlanStale, true},
      {"an instance the Workshop check does not cover",
       [](auto&, commit::Preparation& w, auto&) { w.Instance.BuildIdentity = "25247048"; },
       dm::CodeCapabilityUnavailable, true},
      {"a plan routed to TEST against a production integration",
       [](auto&, commit::Preparation& w, auto&) { w.Document.RoutingScope = "TEST"; }, dm::CodeCapabilityUnavailable,
       true},
      {"instance check refused",
       [](auto&, auto&, SealedWorkshop& t) { t.instanceCheck_ = dm::CodeInstanceNotStopped.AsError(); },
       dm::CodeInstanceNotStopped, true},
  };
  for (const Case& c : cases) {
    ReleaseRuntime runtime = runtime_;
    // Plan and instance are built anew for each case, so changes to them need no restoring. The
    // members in the saved tuple do.
    commit::Preparation work{.Document = sealedPlan()};
    work.Instance = palworld();
    const auto saved = std::make_tuple(package_, checkSource_, current_, instanceCheck_);
    c.change(runtime, work, *this);
    const int before = asked();
    // The batch gets an unspoilt plan even when the case changed its own, so the error has to come
    // from the runtime's comparison.
    commit::frozenSet set = sealedSet(sealedPlan());
    commit::Batch batch(set, {}, palworld(), SystemClockInstance());
    batch.useNative(&checks_);
    // Cleared so that a value left by an earlier case cannot be taken for a read in this one.
    readFor_.reset();
    Error err = prepareSealed(runtime, work, batch, checkSource_);
    EXPECT_TRUE(dm::HasCode(err, c.want)) << c.name << ": " << err.Message();
    // The counter runs on from case to case, so it is compared with its value before the call.
    EXPECT_EQ(asked() > before, c.asksAuthority) << c.name;
    // No refusal may come after the content store has been opened, including the refusal by the
    // instance check, which is the last one.
    EXPECT_FALSE(readFor_) << c.name;
    EXPECT_TRUE(batch.files().empty()) << c.name;
    std::tie(package_, checkSource_, current_, instanceCheck_) = saved;
  }
}

// The Workshop callback of a preparation picks the route by the package.
TEST_F(SealedWorkshop, TheWorkshopCallbackRoutesByThePackage) {
  int toolOpened = 0;
  ReleaseRuntime runtime = runtime_;
  // The opener counts its calls and gives no tool. Both routes therefore end with the same error
  // code, and the counter is what tells them apart.
  runtime.OpenWorkshopTool = [&toolOpened](const Context&, const dm::ID&) -> mm::executor::families::nativesync::Tool* {
    ++toolOpened;
    return nullptr;
  };
  runtime.NativeApplication = false;  // the sealed route refuses at once
  commit::Preparation work{.Document = sealedPlan()};
  work.Instance = palworld();
  commit::frozenSet set = sealedSet(work.Document);
  commit::Batch batch(set, {}, palworld(), SystemClockInstance());
  std::map<std::string, mm::integration::SourceBinding> bindings{{kSourceID, binding_}};
  // The key is the source ID with the revision as text, "7", which is how the callback looks the
  // document up.
  std::map<std::pair<std::string, std::string>, mm::integration::Document> sources{{{kSourceID, "7"}, *source_}};
  auto [ctx, close] = withModExecutionClientSession(
      withModExecutionCommand(WithValue(Background(), modControlNegotiationKey, negotiation_), command_));
  // The callback refers to the maps, the work and the batch declared above, which all live to the
  // end of the test.
  ReleaseRuntime::nativeAcquireFunc acquire =
      runtime.workshopAcquire(hosts_, current_, 6, *integration_, kEcosystem, bindings, sources, work, batch);

  // The evidence's item: the sealed route.
  mm::planner::PlanPackage sealed{.Identity = sealedIdentity()};
  // An empty family is enough here, because the evidence is compared before the family entry is
  // read.
  EXPECT_TRUE(dm::HasCode(acquire(ctx, sealed, "", stagingRequest()), dm::CodeCapabilityUnavailable));
  EXPECT_EQ(toolOpened, 0);
  // Another item of the Steam Workshop binding with the binding's app: the
  // pinned route, which asks for the instance's tool.
  mm::planner::PlanPackage pinned{.Identity = workshopIdentity(), .Version = versionModel()};
  // The same error code as before, now from the missing tool, as the count of 1 on the next line
  // shows.
  EXPECT_TRUE(dm::HasCode(acquire(ctx, pinned, syncFamily(), stagingRequest()), dm::CodeCapabilityUnavailable));
  EXPECT_EQ(toolOpened, 1);
  // Neither: stale, and no tool.
  const std::vector<std::pair<const char*, std::string>> neither = {
      {"a driver of another app", td::Edit(syncFamily(), R"("consumer_app_id": "1623730")", R"("consumer_app_id": "1623731")")},
      {"no driver", td::Edit(syncFamily(), R"("driver": {"driver")", R"("driverx": {"driver")")},
  };
  // The first entry names another app and the second has its driver key renamed. Both are refused
  // while the route is being chosen, before a tool is asked for.
  for (const auto& [name, family] : neither) {
    ASSERT_FALSE(family.empty()) << name;
    EXPECT_TRUE(dm::HasCode(acquire(ctx, pinned, family, stagingRequest()), dm::CodePlanStale)) << name;
  }
  mm::planner::PlanPackage unbound = pinned;
  // This source has no entry in the bindings, and it is not the evidence's source either, so
  // neither route applies.
  unbound.Identity.SourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a69";
  EXPECT_TRUE(dm::HasCode(acquire(ctx, unbound, syncFamily(), stagingRequest()), dm::CodePlanStale));
  // Still 1: none of the three stale packages reached the opener.
  EXPECT_EQ(toolOpened, 1);
  // The session stays open across all the calls above, since they share one context.
  close();
}

}  // namespace
}  // namespace qb::gamehost::modexecution
