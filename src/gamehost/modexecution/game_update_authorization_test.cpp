/*
 * Checks how a release becomes an update target, and how an update is authorised against a canned
 * proof. The fixture's route on the test server answers from build_ and scope_, and the client
 * credentials name pairHost_, so a test sets these members and then calls authorize. The counters
 * asked_ and released_ show how far a call got and whether its client was given back. The trust
 * floor read from the journal shows that a refused update raised nothing.
 */
#include "gamehost/modexecution/game_update_authorization.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/fs/fs.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/hostcontrol/updates.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/temp_dir.h"

namespace qb::gamehost::modexecution {
namespace {

namespace hc = ::qb::modmanager::hostcontrol;
namespace domain = ::qb::modmanager::domain;
namespace signing = ::qb::modmanager::signing;

// An empty build leaves only the version to identify the release; the tests use this for the
// fallback.
distribution::GameReleaseV1 release(std::string platform, std::string build, std::string version) {
  distribution::GameReleaseV1 r;
  r.ReleaseID = std::string(hc::kOperation);
  r.GameID = "palworld";
  r.PlatformID = std::move(platform);
  r.UpstreamIdentity.BuildID = std::move(build);
  r.UpstreamIdentity.VersionID = std::move(version);
  return r;
}

TEST(GameUpdateTarget, ThePlatformGivesTheSystemAndTheBuildFallsBackToTheVersion) {
  struct tc {
    const char* platform;
    const char* build;
    const char* os;
    const char* identity;
  };
  // All three rows carry version v1.2, so the first two also show that a build ID of 17 wins over
  // it. Only the third, with an empty build, may answer v1.2.
  for (const tc& c : {tc{"windows-amd64", "17", "windows", "17"}, tc{"linux-amd64", "17", "linux", "17"},
                      tc{"ubuntu-amd64", "", "linux", "v1.2"}}) {
    auto target = gameUpdateTarget(release(c.platform, c.build, "v1.2"));
    ASSERT_TRUE(target) << c.platform;
    EXPECT_EQ(target->OS, c.os) << c.platform;
    // An absent identity becomes an empty string and fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(target->BuildIdentity.value_or(""), c.identity) << c.platform;
    EXPECT_EQ(target->RuntimeVariant, "dedicated");
    EXPECT_EQ(target->Arch, "amd64");
  }
  // The build is present here, so the platform alone causes the refusal.
  EXPECT_TRUE(domain::HasCode(gameUpdateTarget(release("linux-arm64", "17", "")).error(),
                              domain::CodeCapabilityUnavailable));
}

// The control server's proof of an update: it echoes the request and states
// the host, epochs, build and scope the test sets.
class GameUpdateAuthorizationTest : public hc::HostControlTest {
 protected:
  void SetUp() override {
    auto opened = mm::journal::Journal::Open(Background(), *qb::fs::Dir::Open(dir_.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal_ = std::make_unique<mm::journal::Journal>(std::move(*opened));
    // The route reads build_ and scope_ at each request, so a test can change them between two
    // calls.
    server_.Handle(std::string(hc::kGameUpdateProofPath), [this](const hc::HttpRequest& req, hc::HttpResponse& out) {
      ++asked_;
      // The request body is spliced in as a JSON value, which makes the echo exact. Host and
      // epochs are fixed to those of command_, so only the build, the scope and the materials can
      // be at odds with the update.
      out = json(R"({"request":)" + req.body + R"(,"host_id":")" + std::string(hc::kHost) +
                 R"(","credential_epoch":2,"permission_epoch":3,"build_identity":")" + build_ +
                 R"(","scope":")" + scope_ + R"(","trust_revision":"5","materials":[)" + material() + "," +
                 material() + "]}");
    });
    authority_.Scope = "TEST";
    authority_.Clock = &SystemClockInstance();
    // The host is read from pairHost_ at each call, and Release only counts, so released_ tells
    // how many clients came back.
    authority_.Client = [this](const Context&) -> Result<execution::AuthenticatedClient> {
      execution::AuthenticatedClient c;
      c.Pair.HostID = pairHost_;
      c.Pair.CredentialEpoch = 2;
      c.Pair.ControlEndpoint = endpoint();
      c.Client = std::make_shared<http::Client>(client_);
      c.Release = [this] { ++released_; };
      return c;
    };
    command_.ID = std::string(hc::kCommand);
    command_.HostID = std::string(hc::kHost);
    command_.CredentialEpoch = 2;
    command_.PermissionEpoch = 3;
    set_.InstanceID = std::string(hc::kInstance);
    set_.Generation = domain::NewDecimal(3).value();
    set_.Consistency = "CONSISTENT";
  }
  void TearDown() override { (void)journal_->Close(); }

  // A material whose signature no key verifies.
  static std::string material() {
    // Builds the body digest as a JSON array of 32 numbers; the first has no comma before it.
    std::string zeros;
    for (int i = 0; i < 32; ++i) zeros += (i ? ",0" : "0");
    return R"({"reference":{"purpose":"MOD_INTEGRATION_V1","id":")" + std::string(hc::kAccount) +
           R"(","revision":"1","sha256":")" + std::string(64, 'c') +
           R"("},"envelope":{"purpose":"MOD_INTEGRATION_V1","key_id":"k","body":"e30=","signature":"AA==",)"
           R"("body_sha256":[)" + zeros + "]}}";
  }

  Error authorize(const distribution::GameReleaseV1& r) {
    return authorizeGameUpdate(Background(), authority_, *journal_, verifier_, command_, r, set_);
  }

  // Declared before journal_ and so destroyed after it: the directory outlives the journal opened
  // in it.
  qb::test::TempDir dir_;
  std::unique_ptr<mm::journal::Journal> journal_;
  // The verifier's clock is fixed between the two times given to TrustFor, so the outcome does not
  // depend on the day the test runs.
  signing::Verifier verifier_ = signing::NewVerifier(
      signing::testutil::TrustFor(signing::testutil::Key(), signing::testutil::At("2026-01-01T00:00:00Z"),
                                  signing::testutil::At("2027-01-01T00:00:00Z")),
      [] { return signing::testutil::At("2026-04-01T08:00:00Z"); });
  ModHostAuthority authority_;
  Command command_;
  mm::journal::ActualSet set_;
  std::string pairHost_ = std::string(hc::kHost);
  std::string build_ = "build 42";
  std::string scope_ = "TEST";
  std::atomic<int> asked_{0};
  std::atomic<int> released_{0};
};

TEST_F(GameUpdateAuthorizationTest, AProofForAnotherHostScopeOrBuildIsStaleAndNothingIsRemembered) {
  const auto r = release("linux-amd64", "build 42", "");
  // Only the scope differs; the build still fits the release.
  scope_ = "PRODUCTION";
  EXPECT_TRUE(domain::HasCode(authorize(r), domain::CodePlanStale));
  scope_ = "TEST";
  // With the scope restored, the proof states build 42 for a release of build 43.
  EXPECT_TRUE(domain::HasCode(authorize(release("linux-amd64", "build 43", "")), domain::CodePlanStale));
  EXPECT_EQ(asked_.load(), 2);

  // The credentials now name a host other than the command's. That is caught before the request,
  // so asked_ stays at 2 while released_ still reaches 3.
  pairHost_ = "018f3a4e-7b1c-7d2e-9f00-000000000099";
  EXPECT_TRUE(domain::HasCode(authorize(r), domain::CodePlanStale));
  EXPECT_EQ(asked_.load(), 2) << "credentials of another host never ask";
  EXPECT_EQ(released_.load(), 3) << "the client goes back on every path";
  EXPECT_EQ(mm::journal::TrustFloor(*journal_, Background(), "TEST").value(), domain::NewDecimal(0).value());
}

TEST_F(GameUpdateAuthorizationTest, AReleaseWithoutBuildIDIsComparedByItsVersionAndItsMaterialsMustVerify) {
  // The proof fits host, epochs, scope and the version as the build: the
  // next step verifies the materials, whose signatures no key makes.
  Error err = authorize(release("ubuntu-amd64", "", "build 42"));
  // Stops the test here on success, as the checks below need an error to look into.
  ASSERT_TRUE(err);
  // A stale plan would mean that the comparison with the version had failed, before the materials
  // were reached.
  EXPECT_FALSE(domain::HasCode(err, domain::CodePlanStale)) << err.Message();
  EXPECT_TRUE(Is(err, signing::ErrUntrusted)) << err.Message();
  EXPECT_EQ(mm::journal::TrustFloor(*journal_, Background(), "TEST").value(), domain::NewDecimal(0).value());
}

}  // namespace
}  // namespace qb::gamehost::modexecution
