// What validated integrations and sources grant: requirements, routing,
// tutorial binding, source policy, game-update sources and Workshop checks.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// Runs a document text through Validate and hands back the Document. It returns a value, so it
// uses EXPECT: gtest's ASSERT macros need a function returning void. After a refusal the failure
// is recorded and the test goes on with a default Document, so the first failure printed is the
// one to read.
Document validated(std::string_view kind, const std::string& text) {
  Result<Document> d = Validate(kind, text);
  // The streamed part is evaluated just when the expectation fails, so d.error() is not read on a
  // valid document.
  EXPECT_TRUE(d) << kind << ": " << d.error().Message() << "\n" << text;
  return d ? *d : Document();
}

// This and stale() below compare the error's code, not its message, so the two kinds of refusal
// stay distinguishable while their wording may change.
bool unavailable(const Error& e) { return domain::HasCode(e, domain::CodeCapabilityUnavailable); }
bool stale(const Error& e) { return domain::HasCode(e, domain::CodePlanStale); }

TEST(Grants, RequirementsListFamiliesDriversActionsAndSources) {
  Result<Requirements> r = validated("integration", testdocs::kIntegration).Requirements();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Reference.ID, domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a67"));
  EXPECT_EQ(r->Mode, "MANAGED_INSTALL");
  EXPECT_EQ(r->Families, (std::vector<std::string>{"DIRECTORY_PACKAGE_V1", "LOADER_PLUGIN_V1"}));
  // The driver is found inside the LOADER_PLUGIN_V1 family; the directory family has a null driver
  // and adds nothing to the list.
  EXPECT_EQ(r->Drivers, std::vector<std::string>{"DOORSTOP_MONO_V1"});
  EXPECT_EQ(r->Actions.size(), 4u);
  ASSERT_EQ(r->Sources.size(), 1u);
  EXPECT_EQ(r->Sources[0].ProviderID, "THUNDERSTORE");
  // The fixture has a null consumer_app_id, which the binding carries as an empty string.
  EXPECT_EQ(r->Sources[0].ConsumerAppID, "");
  Result<Requirements> guided = validated("integration", testdocs::kGuided).Requirements();
  ASSERT_TRUE(guided);
  EXPECT_TRUE(guided->Actions.empty() && guided->Families.empty() && guided->Sources.empty());
  EXPECT_TRUE(Is(validated("source", testdocs::kSource).Requirements().error(), domain::ErrInvalidValue));
}

TEST(Grants, RoutingEligibilityByScope) {
  // The last two columns are the expected answers for production and for test scope. A synthetic
  // document is routed in test scope alone, and UNSUPPORTED is routed in neither.
  const struct {
    const char *verification, *synthetic;
    bool production, test;
  } cases[] = {
      {"UNVERIFIED", "true", false, true},   {"VERIFIED", "false", true, false},
      {"UNVERIFIED", "false", true, false},  {"UNSUPPORTED", "false", false, false},
  };
  for (const auto& c : cases) {
    // A verified integration needs evidence of its own platform.
    const std::string evidence = R"("evidence": [{"platform": {"os": "linux", "arch": "amd64"}, "drivers": [],
      "evidence_refs": ["https://evidence.example.org/terraria"], "observed_at": "2026-11-30T08:00:00Z"}])";
    // The edits nest from the inside out: verification, then synthetic, then evidence. The
    // evidence names linux/amd64, the platform of kGuided, and goes into each row so that the
    // VERIFIED row validates as well.
    const Document d = validated(
        "integration", Edit(Edit(Edit(testdocs::kGuided, R"("verification": "UNVERIFIED")",
                                      std::string(R"("verification": ")") + c.verification + "\""),
                                 R"("synthetic": false)", std::string(R"("synthetic": )") + c.synthetic),
                            R"("evidence": [])", evidence));
    EXPECT_EQ(d.EligibleForRouting(false), c.production) << c.verification << " " << c.synthetic;
    EXPECT_EQ(d.EligibleForRouting(true), c.test) << c.verification << " " << c.synthetic;
  }
}

TEST(Grants, TheTutorialBindingIsThePinnedOneCoveringTheBuilds) {
  const Document guided = validated("integration", testdocs::kGuided);
  // kTutorial covers build 1449 alone, while kGuided asks for 1440 to 1449. Lowering the minimum
  // makes the two ranges equal, which is what the accepted case below needs.
  const std::string covering = Edit(testdocs::kTutorial, R"("minimum": "1449")", R"("minimum": "1440")");
  const Document tutorial = validated("tutorial", covering);
  // ValidateTutorialBinding returns an Error that tests true when set, so EXPECT_FALSE here means
  // the binding was accepted and EXPECT_TRUE below means it was refused.
  EXPECT_FALSE(guided.ValidateTutorialBinding({tutorial}, false));
  EXPECT_TRUE(guided.ValidateTutorialBinding({}, false));
  // The right tutorial given twice is refused too: the list must hold exactly the pinned one.
  EXPECT_TRUE(guided.ValidateTutorialBinding({tutorial, tutorial}, false));
  EXPECT_TRUE(guided.ValidateTutorialBinding({validated("tutorial", testdocs::kTutorial)}, false));  // 1449 only
  EXPECT_TRUE(guided.ValidateTutorialBinding({validated("tutorial", Edit(covering, R"("revision": "1")", R"("revision": "2")"))}, false));
  EXPECT_TRUE(guided.ValidateTutorialBinding({validated("tutorial", Edit(covering, R"("en-GB")", R"("en")"))}, false));
  EXPECT_TRUE(Is(validated("integration", testdocs::kIntegration).ValidateTutorialBinding({tutorial}, false),
                 domain::ErrInvalidValue));
}

TEST(Grants, SourcePolicyOfABinding) {
  const Document source = validated("source", testdocs::kSource);
  // Built by hand to equal the identity of kSource: same ID, revision 3, provider and provider
  // game. Later lines change one part at a time, so each refusal has a single cause.
  SourceBinding b{{"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", *domain::NewDecimal(3)}, "THUNDERSTORE", "valheim", ""};
  Result<SourcePolicy> p = source.SourcePolicy(b, "valheim");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Capabilities.Catalog && p->Capabilities.Download && !p->Capabilities.Redistribution);
  EXPECT_TRUE(p->Authorized);
  EXPECT_FALSE(p->NeedsCredentials);
  EXPECT_TRUE(Is(source.SourcePolicy(b, "other").error(), domain::ErrInvalidValue));
  b.Reference.Revision = *domain::NewDecimal(4);
  EXPECT_TRUE(Is(source.SourcePolicy(b, "valheim").error(), domain::ErrInvalidValue));
  // The fields are Catalog, Download, Update, Dependencies and Redistribution. Download is granted
  // on the left alone and Update on the right alone, so both drop out; Catalog and Dependencies
  // are granted twice and stay.
  EXPECT_EQ((ProviderCapabilities{true, true, false, true, false}.Intersect({true, false, true, true, false})),
            (ProviderCapabilities{true, false, false, true, false}));
}

TEST(Grants, GameUpdateSourcesCoverEachPackageOnce) {
  // The catalog entry in kIntegration has no content digest. This adds one of 64 fives, which the
  // installed package below repeats and the last case contradicts with sixes.
  const std::string text = Edit(testdocs::kIntegration, R"("install_family": "LOADER_PLUGIN_V1")",
                                R"("install_family": "LOADER_PLUGIN_V1", "content_sha256": "5555555555555555555555555555555555555555555555555555555555555555")");
  const Document doc = validated("integration", text);
  const Target target{"valheim", "vanilla", "linux", "amd64", "0.218.21"};
  domain::CommittedPackage p;
  p.Identity = {.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a99", .SourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61",
                .EcosystemID = "valheim", .PackageID = "denikson-BepInExPack_Valheim", .RuntimeIdentity = std::nullopt};
  p.InstalledVersion = domain::InstalledVersion{.VersionID = "5.4.2202", .ContentSHA256 = std::string(64, '5')};
  p.Enabled = true;
  p.Generation = *domain::NewDecimal(2);
  p.Consistency = "CONSISTENT";
  p.LoadState = "NOT_CHECKED";
  // Validate returns an Error, so false means the package is well formed. Otherwise the refusals
  // below could come from a malformed package instead of the condition under test.
  ASSERT_FALSE(p.Validate());
  auto sources = doc.GameUpdateSources(target, {p, p}, false);
  ASSERT_TRUE(sources) << sources.error().Message();
  // Two packages give one entry because both come from the same bound source.
  EXPECT_EQ(sources->size(), 1u);

  EXPECT_TRUE(unavailable(doc.GameUpdateSources(target, {}, false).error()));
  // Two copies of p pass above, so it is the length of this list that gets it refused, and as
  // unavailable rather than stale.
  EXPECT_TRUE(unavailable(doc.GameUpdateSources(target, std::vector<domain::CommittedPackage>(1001, p), false).error()));
  EXPECT_TRUE(unavailable(doc.GameUpdateSources(target, {p}, true).error()));  // not a test-scope document
  Target other = target;
  other.BuildIdentity = "0.219.0";
  EXPECT_TRUE(unavailable(doc.GameUpdateSources(other, {p}, false).error()));
  domain::CommittedPackage broken = p;
  broken.Consistency = "RECOVERY_REQUIRED";
  EXPECT_TRUE(stale(doc.GameUpdateSources(target, {broken}, false).error()));
  // Starts again from p, so the digest is the one difference and the RECOVERY_REQUIRED state of
  // the previous case is gone.
  broken = p;
  broken.InstalledVersion->ContentSHA256 = std::string(64, '6');
  EXPECT_TRUE(stale(doc.GameUpdateSources(target, {broken}, false).error()));
}

class WorkshopCheck : public ::testing::Test {
 protected:
  Published integration{validated("integration", testdocs::kWorkshopIntegration), "ACTIVE"};
  // kWorkshopSource is unverified and has no licence evidence, and SelectWorkshopCheck refuses it
  // in that form. Both pieces are edited here to make the source usable for a grant.
  Published source{validated("source", Edit(Edit(testdocs::kWorkshopSource, R"("authorization": "UNVERIFIED")",
                                                 R"("authorization": "AUTHORIZED")"),
                                            R"("license_evidence": [])",
                                            R"("license_evidence": ["https://store.steampowered.com/eula"])")),
                   "ACTIVE"};
  // Repeats the workshop_check block of the source value for value, including the tool digest of
  // 64 ones and the ruleset digest of 64 twos. A change on one side needs the same change on the
  // other.
  WorkshopCheckTarget target{
      .Target = {"palworld", "dedicated", "windows", "amd64", "25247047"},
      .HostMode = "LOCAL_SERVICE",
      .Ownership = "NEW",
      .SteamCMD = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", std::string(64, '1')},
      .Ruleset = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", *domain::NewDecimal(2), std::string(64, '2')},
      .ItemID = "",
      .Manifest = "",
      .TestScope = false};
};

TEST_F(WorkshopCheck, GrantsThePolicyWithTheSmallerLimits) {
  Result<WorkshopCheckPolicy> p = SelectWorkshopCheck(integration, source, target);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->ScopedApps);
  EXPECT_TRUE(p->AcquisitionOnly);
  EXPECT_EQ(p->Catalog.ConsumerAppID, "1623730");
  EXPECT_EQ(p->Catalog.ServerAppID, "2394010");
  EXPECT_EQ(p->Source.ID, domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62"));
  // Each limit is the smaller of the two documents' values: 1073741824 against the source's
  // 2147483648 for the download, 8589934592 in both for the expanded size, and 5000 against 100000
  // for the files.
  EXPECT_EQ(p->MaxDownloadBytes, 1073741824u);  // the integration's
  EXPECT_EQ(p->MaxExpandedBytes, 8589934592u);
  EXPECT_EQ(p->MaxFiles, 5000u);
  EXPECT_EQ(p->Ruleset, target.Ruleset);
}

TEST_F(WorkshopCheck, RefusesEveryMismatchAlike) {
  // Each entry spoils one input of an otherwise granted check. The lambdas capture nothing, so
  // they convert to plain function pointers. The digest case differs in its last digit alone.
  std::vector<void (*)(Published&, Published&, WorkshopCheckTarget&)> changes = {
      [](Published& i, Published&, WorkshopCheckTarget&) { i.State = "STAGED"; },
      [](Published&, Published& s, WorkshopCheckTarget&) { s.State = "SUSPENDED"; },
      [](Published&, Published&, WorkshopCheckTarget& t) { t.HostMode = "REMOTE"; },
      [](Published&, Published&, WorkshopCheckTarget& t) { t.Ownership = "LEGACY"; },
      [](Published&, Published&, WorkshopCheckTarget& t) { t.Target.BuildIdentity.reset(); },
      [](Published&, Published&, WorkshopCheckTarget& t) { t.SteamCMD.PackageSHA256 = std::string(63, '1') + "2"; },
      [](Published&, Published&, WorkshopCheckTarget& t) { t.Ruleset.Revision = *domain::NewDecimal(3); },
      [](Published&, Published& s, WorkshopCheckTarget&) { s.Document = validated("source", testdocs::kWorkshopSource); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // Fresh copies in every round keep one change from leaking into the next, where it could cause
    // the refusal by itself.
    Published a = integration, b = source;
    WorkshopCheckTarget t = target;
    changes[i](a, b, t);
    Result<WorkshopCheckPolicy> p = SelectWorkshopCheck(a, b, t);
    ASSERT_FALSE(p) << "change " << i;
    EXPECT_TRUE(unavailable(p.error())) << "change " << i;
  }
}

}  // namespace
}  // namespace qb::modmanager::integration
