// The rig of the tests that apply a signed plan end to end: the commit rig's
// journal and file port, a plan signed with the signing tests' key for the
// instance's first commit, an access port that grants what the plan was
// issued under, and a preparation callback that stages the files in staged
// as the release runtime would.
#pragma once

#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/signing/signing_test_util.h"

namespace qb::modmanager::commit::testutil {

class ApplyRig : public CommitRig {
 public:
  void openSigned(const stdfs::path& dir) {
    open(dir);
    issueFirstCommit();
    signAndGrant();
    exec.Prepare = [this](const Context&, const Preparation& facts, Batch& batch) {
      EXPECT_EQ(facts.Instance, auth.Plan.Grant.Context);
      // The families read the install, never the journal's before-images.
      EXPECT_EQ(domain::CodeOf(facts.Files->Read(Background(), {ports::RootModJournal, "x"}, dec(1)).error()),
                domain::CodeInvalidInput);
      auto m = stagedFiles(staged);
      return batch.rememberFailure(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
    };
  }

  // The fixture's plan issued on generation 0, the instance's first commit,
  // for the directory family; not signed yet.
  void issueFirstCommit() {
    namespace st = signing::testutil;
    auth.Plan.Grant.Context.ModGeneration = st::Dec(0);
    fixture.doc.Command.Generation = st::Dec(0);
    fixture.doc.Command.InstanceRevision = st::Dec(4);
    fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
    fixture.payload().ExpectedGeneration = 0;
    fixture.req.Principal.AccountID = auth.Scope.AccountID;
    fixture.req.ProtocolMinor = 32;
    fixture.req.Features.Management = true;
    fixture.req.Features.Families = {"DIRECTORY_PACKAGE_V1"};
  }

  // Signs the fixture's plan and wires the executor to a grant of what it
  // was issued under.
  void signAndGrant() {
    SignPlan(fixture, auth);
    access.grant = ports::AccessGrant{auth.Plan.Grant.Context, auth.Plan.Grant.AuthorizationRevision};
    wireSigned(access, locker, storage, verifier, signing::testutil::kPlanNow);
  }

  PlanFixture fixture;
  signing::PlanAuthorization auth = signing::testutil::authorization();
  fakeAccess access;
  rigLocker locker{*this, auth.Scope.InstanceID};
  rigStorage storage{*this};
  signing::Verifier verifier = signing::NewVerifier(
      signing::testutil::TrustFor(signing::testutil::Key(), signing::testutil::At("2026-01-01T00:00:00Z"),
                                  signing::testutil::At("2027-01-01T00:00:00Z"), 1, 4),
      [] { return signing::testutil::kPlanNow; });
  std::vector<std::pair<std::string, std::string>> staged = {{"mods/pkg-1/a.pak", "alpha"},
                                                             {"mods/pkg-1/sub/b.pak", "beta!"}};
};

}  // namespace qb::modmanager::commit::testutil
