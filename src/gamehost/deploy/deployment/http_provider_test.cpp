/*
 * Runs the HTTP artifact provider against a loopback HTTPS server and checks the files, modes and
 * errors it leaves behind. The fixture signs nothing: it builds the policy and release in memory,
 * and add registers a file on the server together with an artifact whose size and SHA-256 are
 * computed from the same content. Tests then bend one field, such as a digest, a target or a URL,
 * and call acquire, which builds a new provider from the current policy and opens the staging
 * directory anew. Staging persists between calls within a test, so earlier output has to be
 * cleared before a target is used again.
 */
#include "base/sync/mutex.h"
#include "gamehost/deploy/deployment/http_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/download/resources.h"
#include "support/https_server.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::deployment {
namespace {

namespace fsys = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing artifact shows up as a
// failed comparison with its expected content, not as an exception.
std::string readAll(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A loopback mirror of official artifacts, a policy allowing it and a
// staging directory per test.
class HTTPProviderTest : public ::testing::Test {
 protected:
  // The allowlist entries are built from the running server's URLs, so the server has to exist
  // before the policy is filled in. Artifacts may come only from below /files/, which the
  // allowlist test relies on.
  HTTPProviderTest() : server_(ca_.IssueServer()) {
    staging_ = dir_.File("staging");
    fsys::create_directories(staging_);
    policy_.ProviderConfig.Provider = "OFFICIAL_HTTP";
    policy_.ProviderConfig.CatalogURL = server_.URL("/catalog.json");
    policy_.ProviderConfig.MetadataSourceAllowlist = std::vector<std::string>{server_.URL("/meta/")};
    policy_.ProviderConfig.ArtifactSourceAllowlist = std::vector<std::string>{server_.URL("/files/")};
    policy_.ProviderConfig.StableReleaseType = "release";
    release_.ReleaseID = "0190f5a2-4c1d-7b3e-8a9f-000000000005";
    release_.SourceID = "mc_official";
    release_.SourceRevision = 3;
    release_.ProviderPayload.PayloadType = "OFFICIAL_HTTP_ARTIFACTS";
    // The artifact list is optional in the payload. It is created empty here because add
    // dereferences it without looking.
    release_.ProviderPayload.Artifacts.emplace();
  }

  // Serves content at /files/<name> and adds an artifact naming it.
  distribution::HTTPArtifact& add(std::string id, std::string name, std::string format, std::string content,
                                  std::string target = "game") {
    // The handler outlives this call, so it captures content by value. RangeResponse lets the
    // downloader ask for parts of the body.
    server_.Handle("/files/" + name, [content](const test::HttpRequest& req, test::HttpResponse& res) {
      res = test::RangeResponse(req, content);
    });
    distribution::HTTPArtifact a{.ArtifactID = std::move(id),
                                 .URL = server_.URL("/files/" + name),
                                 .Filename = name,
                                 .Format = std::move(format),
                                 .SizeBytes = static_cast<std::int64_t>(content.size()),
                                 .SHA256 = encoding::HexEncode(crypto::Sha256Sum(content)),
                                 .InstallTarget = std::move(target)};
    release_.ProviderPayload.Artifacts->push_back(a);
    // The reference points into a vector, so the next add may reallocate and leave it dangling.
    // Finish editing an artifact before adding another, or reach it again through back().
    return release_.ProviderPayload.Artifacts->back();
  }

  // A ZIP made by the zip tool from name/content pairs below a folder.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
    test::TempDir src;
    for (const auto& [name, content] : files) src.Write(name, content);
    // The counter gives each archive its own name, a0.zip then a1.zip. With a shared name, zip
    // would add the second set of files to the first archive.
    std::string out = dir_.File("a" + std::to_string(zips_++) + ".zip");
    // Running zip from inside the source folder makes entry names relative, such as lib/a.txt,
    // with no temporary path in front. The output path must not depend on the working directory
    // for the same reason.
    auto [rc, text] = test::RunCommand("cd '" + src.path().string() + "' && zip -qr '" + out + "' . 2>&1");
    EXPECT_EQ(rc, 0) << text;
    return readAll(out);
  }

  std::unique_ptr<HTTPOfficialProvider> provider() {
    // The default dialer admits public addresses only, so loopback has to be admitted explicitly,
    // and the test authority's certificate replaces the system roots. The one millisecond retry
    // delay keeps failing downloads from slowing the tests. Resources and Clock are plain pointers
    // and must outlive the provider.
    HTTPProviderNetwork net{
        .RootCAPEM = ca_.cert_pem(),
        .Dialer = std::make_shared<dialer::PinnedDialer>(
            dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true}),
        .Resources = &resources_,
        .Tuning = download::HTTPDownloadTuning{.retry_delay = [](int) { return std::chrono::milliseconds(1); }},
        .Clock = &SystemClockInstance()};
    auto p = NewHTTPOfficialProvider(policy_, std::move(net), {.OperationID = "0190f5a2-4c1d-7b3e-8a9f-000000000002"});
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }

  // The default budgets are wide, 1 GiB for both byte limits and 1000 files, so that a test which
  // passes none fails for its own reason and not for quota. The null progress callback is an
  // accepted value.
  Result<std::vector<HTTPArtifactOutcome>> acquire(HTTPAcquireLimits limits = {1 << 30, 1 << 30, 1000}) {
    return provider()->Acquire(Background(), release_, policy_, held(), limits, nullptr);
  }

  // The staging as the acquisition hands it over: held.
  fs::Dir held() const { return fs::Dir::Open(staging_).value(); }

  test::TempDir dir_;
  // Order matters here: members are initialised as declared, and server_ is built from a
  // certificate that ca_ issues, so ca_ must come first.
  test::TestCA ca_;
  test::HttpsServer server_;
  download::HTTPDownloadResources resources_{SystemClockInstance()};
  distribution::SourcePolicyV2 policy_;
  distribution::GameReleaseV1 release_;
  std::string staging_;
  int zips_ = 0;
};

TEST_F(HTTPProviderTest, FileAndArchiveArtifactsLandAtTheirTargetsWithExecutablesAndEntrypoints) {
  add("server_jar", "server.jar", "FILE", "jar-bytes");
  distribution::HTTPArtifact& zip =
      add("natives", "natives.zip", "ZIP", zipOf({{"pkg/bin/run.sh", "#!/bin/sh\n"}, {"pkg/lib/a.so", "so"}}),
          "game/natives");
  // The subdirectory is stripped on extraction and the executable paths are relative to what
  // remains: pkg/bin/run.sh in the archive becomes bin/run.sh below game/natives.
  zip.ArchiveSubdirectory = "pkg";
  zip.ExecutablePaths = {"bin/run.sh"};
  // The upstream digest is the artifact's own SHA-256 turned to upper case, so a match proves that
  // the comparison ignores the case of hex digits.
  zip.UpstreamDigest = distribution::UpstreamDigest{
      .Algorithm = "SHA-256", .Value = [&] {
        std::string hex = zip.SHA256;
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
      }()};
  policy_.CompatibilityPolicy.RequiredEntrypoints = {"game/server.jar", "game/natives/bin/run.sh"};
  std::vector<std::int64_t> seen;
  sync::Mutex mu;
  auto got = provider()->Acquire(Background(), release_, policy_, held(), {1 << 30, 1 << 30, 1000},
                                 [&](std::string_view, std::int64_t bytes) {
                                   // The callback may be reached from download threads, so the
                                   // vector is guarded by a mutex.
                                   sync::MutexLock lock(mu);
                                   seen.push_back(bytes);
                                 });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].SizeBytes, 9);
  // The jar declares no upstream digest, so it passes on its signed SHA-256 alone and reports no
  // upstream match. Only the ZIP declares one.
  EXPECT_FALSE((*got)[0].UpstreamMatched);
  EXPECT_TRUE((*got)[1].UpstreamMatched);
  EXPECT_EQ(readAll(fsys::path(staging_) / "game" / "server.jar"), "jar-bytes");
  EXPECT_EQ(readAll(fsys::path(staging_) / "game" / "natives" / "lib" / "a.so"), "so");
  struct stat st{};
  ASSERT_EQ(::stat((fsys::path(staging_) / "game/natives/bin/run.sh").c_str(), &st), 0);
  // Mode 0500 is read and execute for the owner and nothing for anyone else; even the owner's
  // write bit is gone.
  EXPECT_EQ(st.st_mode & 0777, 0500u);
  EXPECT_FALSE(fsys::exists(fsys::path(staging_) / ".acquire"));
  EXPECT_FALSE(seen.empty());
}

TEST_F(HTTPProviderTest, RefusalsAndBudgets) {
  add("server_jar", "server.jar", "FILE", "jar-bytes");
  // Exactly enough download bytes succeeds; one fewer does not.
  EXPECT_TRUE(acquire({9, 0, 1}));
  // Takes away the jar the first run placed, so that the refusals below are about the budget and
  // not about an occupied target.
  fsys::remove_all(fsys::path(staging_) / "game");
  // The payload is 9 bytes in one file. A byte limit of 8 is one short, and in the next call a
  // file limit of 0 refuses it although the bytes fit. The middle limit of 0 does not hold back a
  // plain FILE.
  EXPECT_EQ(acquire({8, 0, 1}).error(), ErrHTTPQuotaExceeded);
  EXPECT_EQ(acquire({9, 0, 0}).error(), ErrHTTPQuotaExceeded);

  // The second value is an ordinary name that merely starts with two dots, yet it is refused as
  // well: the rule looks for the two characters anywhere, not for a parent step.
  for (std::string bad : {"../x", "game/..x", "/abs"}) {
    release_.ProviderPayload.Artifacts->back().InstallTarget = bad;
    Result<std::vector<HTTPArtifactOutcome>> refused = acquire();
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(Is(refused.error(), ErrHTTPPayloadInvalid)) << refused.error().Message();
  }
  // An empty install target is the staging directory itself.
  release_.ProviderPayload.Artifacts->back().InstallTarget = "";
  ASSERT_TRUE(acquire());
  EXPECT_TRUE(fsys::exists(fsys::path(staging_) / "server.jar"));

  policy_.CompatibilityPolicy.RequiredEntrypoints = {"game/missing.bin"};
  // The previous run left the jar at the staging root, the target still in force, so it goes
  // before the next run places it again. That run then fails on the entrypoint alone.
  fsys::remove(fsys::path(staging_) / "server.jar");
  Result<std::vector<HTTPArtifactOutcome>> missing = acquire();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "required entrypoint is missing from acquired artifacts: game/missing.bin");
}

TEST_F(HTTPProviderTest, BodyOffTheSignedDigestIsUpstreamDriftAndOutsideTheAllowlistIsRejected) {
  distribution::HTTPArtifact& a = add("server_jar", "server.jar", "FILE", "jar-bytes");
  // Well formed but wrong: the size still agrees with the body, so only the hash comparison can
  // refuse it.
  a.SHA256 = std::string(64, 'a');
  Result<std::vector<HTTPArtifactOutcome>> drift = acquire();
  ASSERT_FALSE(drift);
  EXPECT_TRUE(Is(drift.error(), ErrHTTPTargetDrifted)) << drift.error().Message();
  // The provider reports drift in place of the downloader's digest error, and callers must not be
  // able to match the latter.
  EXPECT_FALSE(Is(drift.error(), dialer::ErrHTTPDigestMismatch));

  release_.ProviderPayload.Artifacts->back() = add("other", "other.jar", "FILE", "x");
  // Dropping the first entry leaves other.jar alone in the release, so the altered digest above
  // cannot be what fails next.
  release_.ProviderPayload.Artifacts->erase(release_.ProviderPayload.Artifacts->begin());
  // Same host and port, but the path is not below /files/. Allowing a host is therefore not
  // enough; the URL must fall under an allowed prefix.
  release_.ProviderPayload.Artifacts->back().URL = server_.URL("/elsewhere/other.jar");
  Result<std::vector<HTTPArtifactOutcome>> outside = acquire();
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), dialer::ErrHTTPNotAllowed)) << outside.error().Message();
}

TEST_F(HTTPProviderTest, AnUpstreamSha1IsHeldToTheBytes) {
  distribution::HTTPArtifact& a = add("server_jar", "server.jar", "FILE", "jar-bytes");
  // sha1sum of "jar-bytes", in the upper case an upstream may publish.
  a.UpstreamDigest = distribution::UpstreamDigest{.Algorithm = "SHA-1",
                                                  .Value = "04E2EBE8B7B182C63C2834F4984AAE2901150DF1"};
  Result<std::vector<HTTPArtifactOutcome>> matched = acquire();
  ASSERT_TRUE(matched) << matched.error().Message();
  EXPECT_TRUE(matched->front().UpstreamMatched);

  fsys::remove_all(fsys::path(staging_) / "game");
  // The signed SHA-256 still matches the bytes, so the drift can come only from the upstream
  // digest. Forty zeros have the right length for SHA-1.
  release_.ProviderPayload.Artifacts->back().UpstreamDigest->Value = std::string(40, '0');
  Result<std::vector<HTTPArtifactOutcome>> drift = acquire();
  ASSERT_FALSE(drift);
  EXPECT_TRUE(Is(drift.error(), ErrHTTPTargetDrifted)) << drift.error().Message();
}

TEST_F(HTTPProviderTest, SecondArchiveWithTheSameTopLevelNameCollidesAndTheFirstStays) {
  add("one", "one.zip", "ZIP", zipOf({{"lib/a.txt", "a"}}));
  // The two archives share no file, only the folder lib below the default target game. Placement
  // works on top-level names and does not merge folders, so the second lib is a duplicate.
  add("two", "two.zip", "ZIP", zipOf({{"lib/b.txt", "b"}}));
  // A work folder an interrupted attempt left is cleared first.
  fsys::create_directories(fsys::path(staging_) / ".acquire" / "stale");
  Result<std::vector<HTTPArtifactOutcome>> got = acquire();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "release payload is not an official http artifact set: duplicate target lib");
  // A failure does not undo artifacts already placed, while the work folder is removed on this
  // path too.
  EXPECT_TRUE(fsys::exists(fsys::path(staging_) / "game" / "lib" / "a.txt"));
  EXPECT_FALSE(fsys::exists(fsys::path(staging_) / ".acquire"));
}

// The staging is the service's, but its parent is the game's account's
// temporary folder: the account renames the staging away and puts a link to
// another account's tree in its place, before the acquisition starts or while
// the first artifact downloads. Everything still lands in the staging held,
// and the other tree keeps every byte, mode and owner.
TEST_F(HTTPProviderTest, StagingSwappedForALinkByTheGamesAccountIsNeverWrittenThrough) {
  // Changing owners and switching to another uid both need root, so an ordinary run skips the
  // test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the game's account";
  constexpr uid_t kGame = 60001;
  constexpr uid_t kOther = 60002;
  // The game's account must be able to pass through this folder to reach its own temporary one.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string temporary = dir_.File("tmp");
  const std::string victim = dir_.File("victim");
  fsys::create_directories(temporary);
  // Owning the parent is what lets the account rename the staging, even though the staging itself
  // belongs to root and is closed to it.
  ASSERT_EQ(::chown(temporary.c_str(), kGame, kGame), 0);
  // These names are the ones the acquisition writes, makes executable or clears, so following the
  // link even once would change content, a mode or the presence of a file in this tree.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"game/server.jar", "the other account's jar"},
           {"game/natives/bin/run.sh", "#!/bin/sh\necho theirs\n"},
           {".acquire/keep", "kept"}}) {
    fsys::create_directories(fsys::path(victim + "/" + name).parent_path());
    std::ofstream(victim + "/" + name) << content;
  }
  ASSERT_EQ(test::RunCommand("chmod -R u+rwX,go+rX '" + victim + "' && chmod 0755 '" + victim +
                             "/game/natives/bin/run.sh' && chown -R " + std::to_string(kOther) + ":" +
                             std::to_string(kOther) + " '" + victim + "'")
                .first,
            0);
  // Taken after the owners and modes are final, since the comparison covers them as well.
  const test::TreeState before = test::SnapshotTree(victim);

  bool swap_in_download = false;
  bool swapped = false;
  sync::Mutex mu;
  staging_ = temporary + "/game-deploy";
  const std::string away = temporary + "/away";
  auto swap = [&] {
    sync::MutexLock lock(mu);
    // A download may send several requests for one file. A second run would move the link itself,
    // so only the first does anything.
    if (swapped) return;
    swapped = true;
    // The swap runs with the game's uid and gid and no supplementary groups, so it succeeds by
    // that account's own rights and not by root's.
    auto [rc, text] = test::RunCommand("setpriv --reuid=" + std::to_string(kGame) + " --regid=" +
                                       std::to_string(kGame) + " --clear-groups sh -c \"mv '" + staging_ + "' '" +
                                       away + "' && ln -s '" + victim + "' '" + staging_ + "'\" 2>&1");
    EXPECT_EQ(rc, 0) << text;
  };
  add("server_jar", "server.jar", "FILE", "jar-bytes");
  distribution::HTTPArtifact& zip =
      add("natives", "natives.zip", "ZIP", zipOf({{"bin/run.sh", "#!/bin/sh\n"}, {"lib/a.so", "so"}}), "game/natives");
  zip.ExecutablePaths = {"bin/run.sh"};
  const std::string jar = server_.URL("/files/server.jar");
  // Replaces the handler that add registered. The body must remain the same bytes, because the
  // artifact's size and digest were computed from them.
  server_.Handle("/files/server.jar", [&](const test::HttpRequest& req, test::HttpResponse& res) {
    if (swap_in_download) swap();
    res = test::RangeResponse(req, "jar-bytes");
  });
  policy_.CompatibilityPolicy.RequiredEntrypoints = {"game/server.jar", "game/natives/bin/run.sh"};

  for (bool during : {false, true}) {
    SCOPED_TRACE(during ? "swapped while downloading" : "swapped before the acquisition");
    // Resets what the previous round left. By then staging_ is a link, and remove deletes the link
    // without touching the tree it points to.
    fsys::remove_all(away);
    fsys::remove(staging_);
    ASSERT_TRUE(fsys::create_directory(staging_));
    ASSERT_EQ(::chmod(staging_.c_str(), 0700), 0);
    // Opened before the swap, so the handle stays on the real directory whatever the path later
    // names. Calling held() after the swap would follow the link, which is why Acquire gets this
    // handle.
    fs::Dir staging = held();
    swapped = false;
    swap_in_download = during;
    if (!during) swap();
    auto got = provider()->Acquire(Background(), release_, policy_, staging, {1 << 30, 1 << 30, 1000}, nullptr);
    // Without this a round in which the swap never happened would pass and prove nothing.
    ASSERT_TRUE(swapped);
    // Compared before the result is checked, so damage to the other tree is reported even when the
    // acquisition failed.
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
    ASSERT_TRUE(got) << got.error().Message();
    // The payload is in the staging held, wherever the account moved it.
    EXPECT_EQ(readAll(away + "/game/server.jar"), "jar-bytes");
    EXPECT_EQ(readAll(away + "/game/natives/lib/a.so"), "so");
    struct stat st{};
    ASSERT_EQ(::stat((away + "/game/natives/bin/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    EXPECT_FALSE(fsys::exists(away + "/.acquire"));
  }
}

// Construction alone refuses these policies, so no server is needed. The first two cases supply a
// clock, which leaves the policy as the only reason to fail; the last has an acceptable https
// allowlist and fails for want of a clock.
TEST(HTTPProviderPolicy, OnlyAnOfficialHTTPPolicyBuildsAProvider) {
  distribution::SourcePolicyV2 steam;
  steam.ProviderConfig.Provider = "STEAMCMD";
  EXPECT_EQ(NewHTTPOfficialProvider(steam, {.Clock = &SystemClockInstance()}, {}).error(), ErrHTTPPayloadInvalid);
  distribution::SourcePolicyV2 plain;
  plain.ProviderConfig.Provider = "OFFICIAL_HTTP";
  plain.ProviderConfig.MetadataSourceAllowlist = std::vector<std::string>{};
  plain.ProviderConfig.ArtifactSourceAllowlist = std::vector<std::string>{"http://mirror.example/"};
  auto refused = NewHTTPOfficialProvider(plain, {.Clock = &SystemClockInstance()}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), dialer::ErrHTTPNotAllowed));
  plain.ProviderConfig.ArtifactSourceAllowlist = std::vector<std::string>{"https://mirror.example/"};
  auto unclocked = NewHTTPOfficialProvider(plain, {}, {});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "HTTP deployment provider clock is required");
  // An empty relative path gives the directory unchanged, with no trailing slash, which is how an
  // empty install target means the staging root.
  EXPECT_EQ(safeStagingJoin("/s", "").value(), "/s");
  EXPECT_EQ(safeStagingJoin("/s", "a/b").value(), "/s/a/b");
}

}  // namespace
}  // namespace qb::gamehost::deployment
