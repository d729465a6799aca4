/*
 * Tests how deriveWorkshopInputs turns a signed authority into the native input and policy of a
 * Workshop plan, and with which error code it refuses one. The fixture's build opens a journal in
 * a temporary directory, signs two integrations and a source, and fills one shared authority whose
 * parts agree with each other. Tests then change that authority if they need to and call derive,
 * which reads it as it stands at that moment. The last test stands apart from the fixture and
 * feeds hand-written JSON to DecodeDynamicNativePackage.
 */
#include "desktop/service/workshop/workshop_inputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "gamehost/modexecution/mod_management_face.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/planner/native.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace signing = mm::signing;
namespace testdocs = mm::integration::testdocs;
namespace tu = mm::signing::testutil;
using std::chrono::seconds;

// Signed headers start at this time and end 3600 seconds later, while the verifier's clock stands
// still 30 seconds after it. The tests therefore do not depend on the day they run.
const Time kIssued = tu::At("2026-04-01T08:00:00Z");
constexpr const char* kIntegrationID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a73";
constexpr const char* kSourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
constexpr const char* kItem = "3000";

// An empty result counts as a replacement that did not happen, and the message names the text
// searched for. It is an EXPECT because ASSERT macros return void and cannot stand in a function
// that returns a string.
std::string edited(std::string doc, const std::string& from, const std::string& to) {
  std::string out = testdocs::Edit(std::move(doc), from, to);
  EXPECT_FALSE(out.empty()) << from;
  return out;
}

// The SHA-256 of text as sha256sum prints it.
std::string sha256sum(const test::TempDir& dir, const std::string& text) {
  const std::string file = dir.File("digest-input");
  // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and the
  // file closed before the command below reads it. Binary mode keeps the text byte for byte, which
  // the digest depends on.
  std::ofstream(file, std::ios::binary) << text;
  auto [status, out] = test::RunCommand("sha256sum '" + file + "'");
  EXPECT_EQ(status, 0);
  // The tool prints the file name after the digest; the 64 hex digits in front are all that is
  // kept.
  return out.substr(0, 64);
}

// Signs a document and makes the reference that points to it. The two cover different bytes: the
// digest in the reference is taken over the canonical document alone, the signature over the
// canonical material with its header. The document must be JSON that canonicalizes within
// kMaxMaterialDocument, since the result is dereferenced directly.
mm::hostcontrol::Material material(std::string_view purpose, const std::string& id, std::uint64_t revision,
                                   const std::string& document) {
  signing::Material m;
  m.Header = signing::Header{domain::ID(id), tu::Dec(revision), kIssued, kIssued + seconds(3600)};
  m.Document.text = document;
  mm::hostcontrol::Material out;
  out.Reference = {mm::ports::ModSignaturePurpose(std::string(purpose)), m.Header.ID, m.Header.Revision,
                   signing::digest(*signing::CanonicalJSON(document, signing::kMaxMaterialDocument))};
  out.Envelope = tu::Sign(purpose, tu::CanonicalOf(m));
  return out;
}

class WorkshopInputsTest : public ::testing::Test {
 protected:
  // Production scope is the default; a test that wants the other scope calls build(true) itself.
  void SetUp() override { build(false); }
  // The authority of the acquisition; for the test scope its integration is
  // synthetic and its ruleset serves the test scope only.
  void build(bool testScope) {
    auto opened = mm::journal::Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::make_unique<mm::journal::Journal>(std::move(*opened));

    // The ruleset the source pins, by the digest of its canonical bytes.
    ruleset = testScope ? edited(testdocs::kRuleset, R"("test_only": false)", R"("test_only": true)")
                        : std::string(testdocs::kRuleset);
    auto canonical = signing::CanonicalJSON(ruleset, 1 << 20);
    ASSERT_TRUE(canonical);
    // Hashing the canonical form, not the text as written, keeps spacing and key order of the
    // ruleset out of the pin. The digest comes from an external tool, so it does not lean on the
    // hashing code under test.
    const std::string rulesetSHA = sha256sum(dir, *canonical);
    std::string source = edited(testdocs::kWorkshopSource, R"("authorization": "UNVERIFIED")",
                                R"("authorization": "AUTHORIZED")");
    source = edited(source, R"("license_evidence": [])", R"("license_evidence": ["https://store.steampowered.com/eula"])");
    // The source template holds 64 twos where the ruleset digest belongs. With the real digest in
    // their place the source pins exactly the ruleset above; changing one value of that ruleset
    // later breaks the match.
    source = edited(source, std::string(64, '2'), rulesetSHA);

    // A second integration, with its own ID and revision 12, is signed as validly as the first. It
    // lies between the two wanted materials below, so derivation has to select by reference and
    // cannot rely on position or purpose.
    const auto other =
        material(mm::ports::PurposeIntegration, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a67", 12, testdocs::kIntegration);
    const std::string integrationDoc =
        testScope ? edited(testdocs::kWorkshopIntegration, R"("synthetic": false)", R"("synthetic": true)")
                  : std::string(testdocs::kWorkshopIntegration);
    const auto integration = material(mm::ports::PurposeIntegration, kIntegrationID, 1, integrationDoc);
    const auto src = material(mm::ports::PurposeSource, kSourceID, 7, source);

    // Starting from an empty value matters because build can run many times on one fixture: a
    // change made for one refusal case must not reach the next.
    authority = workshopAuthority{};
    authority.Scope = testScope ? "TEST" : "PRODUCTION";
    authority.TrustRevision = tu::Dec(4);
    authority.Grant.Context = tu::MutableContext();
    authority.Grant.Context.RuntimeVariant = "dedicated";
    // This build has to be one the integration document lists; 25247048, one higher, is refused
    // below.
    authority.Grant.Context.BuildIdentity = "25247047";
    mm::hostcontrol::WorkshopAuthority acquisition;
    acquisition.Expected.Target.SourceID = domain::ID(kSourceID);
    // Must equal the revision 7 under which the source was signed above; a target that says 8 is
    // refused as stale.
    acquisition.Expected.Target.SourceRevision = tu::Dec(7);
    acquisition.Expected.Target.AppID = "1623730";
    acquisition.Expected.Target.ItemID = kItem;
    authority.Acquisition = acquisition;
    authority.Materials = {integration, other, src};

    mm::hostcontrol::WorkshopContext context;
    context.Integration = integration.Reference;
    context.Source = src.Reference;
    context.Ruleset.text = ruleset;
    // The identity has to agree with the acquisition target: the same source ID, and as package ID
    // the Workshop item 3000.
    context.Identity.PackageRef = tu::Id(70);
    context.Identity.SourceID = domain::ID(kSourceID);
    context.Identity.EcosystemID = "palworld-workshop";
    context.Identity.PackageID = kItem;
    // An empty content is enough here, as the test only counts that one entry arrives in the
    // derived input.
    context.Contents["dep"] = mm::hostaccess::PackageContent{};
    authority.WorkshopContext = context;
  }
  // The result of Close is dropped: the refusal loop ends with its own TearDown, and the framework
  // then calls it once more on the same journal.
  void TearDown() override { (void)journal->Close(); }

  Result<workshopJobInputs> derive() { return deriveWorkshopInputs(Background(), verifier, *journal, authority); }

  // Declared ahead of the journal and so destroyed after it: the directory outlives what was
  // opened inside it.
  test::TempDir dir;
  std::string ruleset;
  std::unique_ptr<mm::journal::Journal> journal;
  // One verifier serves all rebuilds of the authority. Its trust runs through 2026, which contains
  // the fixed clock time.
  signing::Verifier verifier = signing::NewVerifier(
      tu::TrustFor(tu::Key(), tu::At("2026-01-01T00:00:00Z"), tu::At("2027-01-01T00:00:00Z"), 1, 6),
      [] { return kIssued + seconds(30); }, gamehost::modexecution::IntegrationDocuments());
  workshopAuthority authority;
};

TEST_F(WorkshopInputsTest, DerivesTheCheckTargetPolicyAndRulesetFromTheVerifiedMaterials) {
  auto derived = derive();
  ASSERT_TRUE(derived) << derived.error().Message();
  const mm::planner::WorkshopNativeInput& native = derived->input.Native;
  EXPECT_EQ(native.Integration.Document.ID(), domain::ID(kIntegrationID));  // the other integration is ignored
  EXPECT_EQ(native.Source.Document.ID(), domain::ID(kSourceID));
  EXPECT_EQ(native.Integration.State, "ACTIVE");
  EXPECT_EQ(native.Target.HostMode, "LOCAL_SERVICE");
  EXPECT_EQ(native.Target.Ownership, "NEW");
  EXPECT_EQ(native.Target.Target.BuildIdentity, std::optional<std::string>("25247047"));
  EXPECT_EQ(native.Target.SteamCMD.TrustedToolID, domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63"));
  EXPECT_FALSE(native.Target.TestScope);
  // Stays empty although the acquisition target names item 3000.
  EXPECT_TRUE(native.Target.ItemID.empty());
  EXPECT_EQ(native.Ruleset.Kind(), "ruleset");
  EXPECT_EQ(native.PackageRef, tu::Id(70));
  EXPECT_EQ(derived->input.Contents.size(), 1u);
  EXPECT_EQ(derived->policy.Catalog.ConsumerAppID, "1623730");
  EXPECT_EQ(derived->policy.MaxFiles, 5000u);
}

TEST_F(WorkshopInputsTest, RefusesAnAuthorityWhosePartsDoNotBelongTogether) {
  // Each case spoils one part of an otherwise good authority. Missing parts and an unlisted build
  // give CodeCapabilityUnavailable, parts that contradict each other give CodePlanStale, and JSON
  // records that do not decode give CodeNodeUnavailable.
  struct refusal {
    const char* name;
    void (*change)(workshopAuthority&) = nullptr;
    domain::ErrorCode code;
  };
  const std::vector<refusal> cases = {
      {"no Workshop context", [](workshopAuthority& a) { a.WorkshopContext.reset(); },
       domain::CodeCapabilityUnavailable},
      {"no acquisition", [](workshopAuthority& a) { a.Acquisition.reset(); }, domain::CodeCapabilityUnavailable},
      {"no materials", [](workshopAuthority& a) { a.Materials.clear(); }, domain::CodeCapabilityUnavailable},
      {"package of another item", [](workshopAuthority& a) { a.WorkshopContext->Identity.PackageID = "3001"; },
       domain::CodePlanStale},
      {"target of another source revision",
       [](workshopAuthority& a) { a.Acquisition->Expected.Target.SourceRevision = tu::Dec(8); }, domain::CodePlanStale},
      {"policy of another consumer app", [](workshopAuthority& a) { a.Acquisition->Expected.Target.AppID = "1623731"; },
       domain::CodePlanStale},
      {"package of another ecosystem",
       [](workshopAuthority& a) { a.WorkshopContext->Identity.EcosystemID = "palworld-other"; }, domain::CodePlanStale},
      {"ruleset that is no ruleset", [](workshopAuthority& a) { a.WorkshopContext->Ruleset.text = R"({"x":1})"; },
       domain::CodePlanStale},
      {"ruleset that is not the pinned one",
       [](workshopAuthority& a) {
         // Still a well-formed ruleset: only one limit moves from 500 to 501, so the refusal comes
         // from the digest and not from the decoder.
         a.WorkshopContext->Ruleset.text = testdocs::Edit(testdocs::kRuleset, R"("max_output_files": "500")",
                                                          R"("max_output_files": "501")");
       },
       domain::CodePlanStale},
      {"a build the integration does not list",
       [](workshopAuthority& a) { a.Grant.Context.BuildIdentity = "25247048"; }, domain::CodeCapabilityUnavailable},
      {"candidate the server wrote wrongly",
       [](workshopAuthority& a) { a.WorkshopContext->Candidates = {json::RawJSON{R"({"Version":{},"Extra":1})"}}; },
       domain::CodeNodeUnavailable},
      {"dynamic package with an unknown key",
       [](workshopAuthority& a) { a.WorkshopContext->DynamicPackages = {json::RawJSON{R"({"Unknown":1})"}}; },
       domain::CodeNodeUnavailable},
  };
  for (const refusal& c : cases) {
    // Rebuilds the authority, so that the change below is the only difference from one that is
    // accepted.
    SetUp();
    c.change(authority);
    auto derived = derive();
    ASSERT_FALSE(derived) << c.name;
    EXPECT_TRUE(domain::HasCode(derived.error(), c.code)) << c.name << ": " << derived.error().Message();
    TearDown();
  }
}

TEST_F(WorkshopInputsTest, ATestScopeBuildsATestCheckTargetAndMatchesATestOnlyRuleset) {
  // Closes the production journal that SetUp opened before the same directory is opened again.
  TearDown();
  build(true);
  auto derived = derive();
  ASSERT_TRUE(derived) << derived.error().Message();
  EXPECT_TRUE(derived->input.Native.Target.TestScope);
}

TEST(DynamicNativePackageDecoding, IsStrictAndKeepsTheOutputProfileObject) {
  const std::string binding =
      R"({"source_ref":{"ID":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62","Revision":"7"},"package_ref":")" +
      tu::Id(70).String() + R"(","package_id":"3000","version_id":"1","content_revision":"1","content_sha256":")" +
      std::string(64, 'a') + R"(","size_bytes":"10","native_package":{"x":1}})";
  const std::string identity = R"({"package_ref":")" + tu::Id(70).String() +
                               R"(","source_id":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62","ecosystem_id":"palworld-workshop","package_id":"3000"})";
  const std::string content = R"({"info":"e30=","files":[]})";
  // The tail goes in just before the closing brace and must bring its own leading comma; an empty
  // tail gives a complete record without a profile.
  auto record = [&](const std::string& tail) {
    return R"({"Identity":)" + identity + R"(,"Binding":)" + binding + R"(,"DisplayVersion":"1.0","Content":)" +
           content + tail + "}";
  };
  mm::planner::DynamicNativePackage item;
  // The decoder returns an Error, so false means that it succeeded.
  ASSERT_FALSE(mm::planner::DecodeDynamicNativePackage(record(R"(,"OutputProfile":{"ref":"out-1"})"), item));
  ASSERT_TRUE(item.OutputProfile);
  EXPECT_EQ(item.OutputProfile->Find("ref")->string_value(), "out-1");
  EXPECT_EQ(item.Binding.PackageID, "3000");
  // Info travels as Base64 in the JSON: "e30=" comes back as the two bytes "{}".
  EXPECT_EQ(std::string(item.Content.Info.begin(), item.Content.Info.end()), "{}");
  // Decoding into the same item again shows that the profile left by the previous record is
  // cleared, not kept.
  ASSERT_FALSE(mm::planner::DecodeDynamicNativePackage(record(""), item));  // no profile
  EXPECT_FALSE(item.OutputProfile);
  // Refused in turn: a profile that is a string and not an object, an unknown key, a known key in
  // the wrong letter case, and an array in place of the record.
  for (const std::string& bad : {record(R"(,"OutputProfile":"out-1")"), record(R"(,"Extra":true)"),
                                 record(R"(,"displayversion":"2")"), std::string("[]")}) {
    EXPECT_TRUE(Is(mm::planner::DecodeDynamicNativePackage(bad, item), domain::ErrInvalidValue)) << bad;
  }
}

}  // namespace
}  // namespace qb::desktop::service
