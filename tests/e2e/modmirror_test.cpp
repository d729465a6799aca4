// A signed mod plan whose artifact the control server grants from its own
// mirror (the dynamic mirror of wire minor 35) through the real service: the
// node downloads the package's archive from the granted URL instead of the
// release source, checks it against the grant's digest and size, keeps it
// in the instance's artifact cache under its key and commits the package. A
// tampered mirror artifact is refused before any byte reaches the install,
// and nothing of it stays in the cache.
#include "e2e/mod_apply_road.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kMirrorHost = "cdn.quillbrook.test";
constexpr std::string_view kMirrorPath = "/downloads/mods/testing/quill-mod-v1.zip";

class ModMirrorRoad : public ModApplyRoad {
 protected:
  void SetUp() override {
    ModApplyRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test::CertOptions names;
    names.common_name = std::string(kMirrorHost);
    names.dns_names = {std::string(kMirrorHost)};
    cdn = std::make_unique<test::HttpsServer>(releaseCA.IssueServer(names));
    cdn->Handle(std::string(kMirrorPath), [this](const test::HttpRequest&, test::HttpResponse& res) {
      res.body = asset.Content;
      if (tampered) res.body[res.body.size() / 2] ^= 0x01;
      res.SetHeader("Content-Type", "application/zip");
    });
    // The mirror is one more loopback host of the test's mod sources.
    for (std::string& e : extraEnvironment) {
      if (e.starts_with("QUILLBROOK_TEST_MOD_SOURCE_HOSTS=")) {
        e += "," + std::string(kMirrorHost) + "=" + std::to_string(cdn->port());
      }
    }
    minor = 35;
    grantMirror = true;
    plan->GrantMirror("https://" + std::string(kMirrorHost) + std::string(kMirrorPath), std::string(kMirrorHost));
  }

  std::unique_ptr<test::HttpsServer> cdn;
  bool tampered = false;
};

TEST_F(ModMirrorRoad, FetchesTheGrantedMirrorArtifactKeepsItInTheInstanceCacheAndCommits) {
  std::unique_ptr<test::IPCClient> client;
  ASSERT_NO_FATAL_FAILURE(ApplySucceeding(client));
  ASSERT_TRUE(client);
  // The mirror served the archive; the release source was not asked for it.
  EXPECT_EQ(cdn->RequestCount(), 1u);
  EXPECT_EQ(releases->ArtifactRequests(), 0u);
  const std::map<std::string, std::string> installed = TreeDigests(InstallDir());
  EXPECT_EQ(installed.at("./mods/pkg-1/a.dll"), encoding::HexEncode(crypto::Sha256Sum(std::string("alpha plugin"))));
  // The verified artifact stays in the instance's cache, byte for byte.
  const std::map<std::string, std::string> cached = CacheEntries();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached.begin()->second, plan->ArtifactDigest());
  ResetAndStop(*client);
}

TEST_F(ModMirrorRoad, ATamperedMirrorArtifactIsRefusedBeforeAnyByteReachesTheInstallOrTheCache) {
  tampered = true;
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  const auto [before, result] = InstallAndApply();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(result.State, 3u);
  ASSERT_TRUE(result.Failure);
  EXPECT_EQ(result.Failure->Code, "MOD_FILE_CONFLICT") << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_GE(cdn->RequestCount(), 1u);
  EXPECT_EQ(TreeDigests(InstallDir()), before) << "nothing of the tampered artifact reached the install";
  EXPECT_TRUE(CacheEntries().empty()) << "the tampered artifact was kept";
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
