/*
 * Checks the parts of the release runtime that decide without a download or a control server: the
 * features offered, the refusal of ungranted fetches, the mapping of mirror errors, the decoding
 * of a version record and the family router's refusals. The runtimes are built with defaults, so
 * no layouts, tools or callbacks are set. Most checks compare error codes, because the code tells
 * which test refused and thus how far the call got.
 */
#include <gtest/gtest.h>

#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/providers_test_scope.h"

namespace qb::gamehost::modexecution {
namespace {

namespace dm = ::qb::modmanager::domain;
namespace td = ::qb::modmanager::integration::testdocs;

// With no layouts and no protected-path query set, the families that write beside the game's files
// are left out and the directory family remains.
TEST(ReleaseRuntimeFeatures, OffersDirectoryPackagesAndGrantedMirrorsOnly) {
  ReleaseRuntime runtime;
  mm::modwire::Features f = runtime.Features();
  EXPECT_TRUE(f.Management);
  EXPECT_EQ(f.Families, std::vector<std::string>{"DIRECTORY_PACKAGE_V1"});
  EXPECT_TRUE(f.Drivers.empty());
  EXPECT_TRUE(f.DynamicCOSMirror);
  EXPECT_FALSE(f.NativeApplication || f.WorkshopAcquisition || f.NativeFirstInstall);
  // Validate returns an error, so false means the feature set is consistent.
  EXPECT_FALSE(f.Validate());
}

TEST(ReleaseArtifactAuthorisation, RefusesAFetchWithoutItsGrantBeforeAskingTheAuthority) {
  ReleaseRuntime runtime;
  mm::download::Request r;
  r.Scope = mm::providers::testutil::TestScope();
  // Without a grant in the context the authority (which has no client here
  // and would answer MOD_CAPABILITY_UNAVAILABLE) is never asked.
  auto refused = runtime.AuthorizeArtifact(Background(), r);
  ASSERT_FALSE(refused);
  // The code is the proof of order: a stale plan comes from the missing grant, whereas asking the
  // authority would have given the other code.
  EXPECT_EQ(dm::CodeOf(refused.error()), dm::CodePlanStale);

  // A grant for another request is refused the same way.
  ModHostAuthority authority;
  // The authority pointer is set, so the refusal below cannot come from the null check and must
  // come from comparing the requests.
  artifactGrant grant{.authority = &authority, .expected = r};
  mm::download::Request other = r;
  // The instance is the one difference from the expected request, and it is enough, since the
  // whole scope is compared.
  other.Scope.InstanceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a0f";
  EXPECT_EQ(dm::CodeOf(runtime.AuthorizeArtifact(withArtifactGrant(Background(), grant), other).error()),
            dm::CodePlanStale);
}

// The second case wraps its code in a message, so the mapping must look through the chain. A
// not-found code and a plain error both end as an unavailable source.
TEST(DynamicMirrorErrors, OnlyTheirOwnCodesPassUnchanged) {
  const std::vector<std::pair<Error, dm::ErrorCode>> cases = {
      {dm::CodeFileConflict.AsError(), dm::CodeFileConflict},
      {Errorf("fetch: %w", dm::CodePlanStale.AsError()), dm::CodePlanStale},
      {dm::CodeWriteFailed.AsError(), dm::CodeWriteFailed},
      {dm::CodeNotFound.AsError(), dm::CodeSourceUnavailable},
      {Error::New("connection reset"), dm::CodeSourceUnavailable},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(dm::CodeOf(mapDynamicCOSDownloadError(err)), want) << err.Message();
  // Cancellation stays recognisable, so a stopped download is not reported as a failing source.
  EXPECT_TRUE(Is(mapDynamicCOSDownloadError(ErrCanceled), ErrCanceled));
  // No error in, no error out: success must not turn into an unavailable source.
  EXPECT_FALSE(mapDynamicCOSDownloadError({}));
}

TEST(PlanVersionRecord, ReadsTheFourKeysTheRoutesUse) {
  // A full version record with more keys than the decoder reads, such as publisher_signature and
  // display_version, which it must pass over. The size is a string, the form the decoder accepts.
  auto model = mm::providers::NewModel(
      "ModPackageVersion",
      R"({"publisher_signature":null,"identity":{"package_ref":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71","source_id":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61","ecosystem_id":"palworld","package_id":"mod-one","runtime_identity":null},)"
      R"("version_id":"https:a:)" + std::string(64, 'a') +
          R"(","display_version":"1.0","release_channel":"STABLE","dependency_edges":[],)"
          R"("compatibility":{"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]},)"
          R"("download_identity":{"source_revision":"3","version_id":"https:a:)" +
          std::string(64, 'a') + R"(","artifact_id":"a","content_revision":")" + std::string(64, 'a') +
          R"(","sha256":")" + std::string(64, 'a') +
          R"(","pinning":"REVIEWED_SNAPSHOT"},"published_at":"2026-11-01T10:00:00Z","size_bytes":"5000"})");
  ASSERT_TRUE(model) << model.error().Message();
  auto v = decodePlanVersion(*model);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->VersionID, "https:a:" + std::string(64, 'a'));
  EXPECT_EQ(v->SizeBytes, std::optional<std::string>("5000"));
  // Both objects are kept as raw JSON text, so the test looks for one value inside each instead of
  // comparing the whole text.
  EXPECT_NE(v->DownloadIdentity.text.find("REVIEWED_SNAPSHOT"), std::string::npos);
  EXPECT_NE(v->Compatibility.text.find("INSTALLABLE"), std::string::npos);
}

// The family router's refusals come before anything is acquired.
TEST(FamilyRouter, RefusesWhatThisRuntimeCannotPrepareBeforeAnyAcquisition) {
  ReleaseRuntime runtime;
  int acquisitions = 0;
  // Counts its calls and fails, so an acquisition that came too early would show both in the count
  // and in the error.
  ReleaseRuntime::acquireFunc acquire = [&](const Context&, const mm::planner::PlanPackage&)
      -> Result<acquiredArtifact> {
    ++acquisitions;
    return Fail(Error::New("not reached"));
  };
  mm::commit::testutil::PlanFixture fixture;
  mm::commit::Preparation work{.Document = fixture.doc};
  auto set = fixture.read();
  ASSERT_TRUE(set) << set.error().Message();
  // Shared by both cases, as a refused plan is expected to end before anything is acquired for it.
  mm::commit::Batch batch(*set, {}, {}, SystemClockInstance());
  struct Case {
    const char* name;
    std::string document;
    void (*change)(mm::commit::Preparation&) = nullptr;
    dm::ErrorCode want;
  };
  // Both cases use the same integration document. The first leaves the preparation as the fixture
  // made it, the second adds Workshop evidence to the plan.
  const std::vector<Case> cases = {
      {"a loader family", td::kIntegration, {}, dm::CodeCapabilityUnavailable},
      {"Workshop evidence", td::kIntegration,
       [](mm::commit::Preparation& w) { w.Document.Workshop.emplace(); }, dm::CodeCapabilityUnavailable},
  };
  for (const Case& c : cases) {
    auto doc = mm::integration::Validate("integration", c.document);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().Message();
    // A fresh copy for each case, so evidence added by one does not reach the next.
    mm::commit::Preparation w = work;
    if (c.change) c.change(w);
    // The last argument is an empty function; calling it would throw, so a normal return also
    // shows that no Workshop acquisition was tried.
    Error err = runtime.prepareFamilies(Background(), *doc, {}, w, batch, {}, acquire, {});
    EXPECT_EQ(dm::CodeOf(err), c.want) << c.name << ": " << err.Message();
  }
  EXPECT_EQ(acquisitions, 0);
}

}  // namespace
}  // namespace qb::gamehost::modexecution
