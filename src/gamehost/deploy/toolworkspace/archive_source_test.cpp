// The HTTPS archive source against a real TLS server on loopback with the
// test CA, the candidate loop, and the Java runtime copy.
#include "base/sync/mutex.h"
#include "gamehost/deploy/toolworkspace/archive_source.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "support/https_server.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

using tools::ErrToolArchiveInvalid;
using tools::ErrToolDownloadFailed;
using tools::ErrToolDownloadIntercepted;

// googletest builds a new fixture for every test, so changes a test makes to pack, the routes or
// encodings do not reach the next one. The tests share one server, one source that trusts only
// this CA, and one package whose fields they vary before each download.
class ArchiveSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording the header the server received, not what the source meant to send, proves what
    // went over the wire. The handler appends under mu because the test body reads the same
    // vector.
    server.Handle("/steamcmd_linux.tar.gz", [this](const test::HttpRequest& req, test::HttpResponse& res) {
      sync::MutexLock lock(mu);
      encodings.push_back(req.Header("Accept-Encoding"));
      res.body = payload;
    });
    // The body is the plain payload at its right length and only the header claims compression, so
    // a refusal here rests on the header and not on a size mismatch or a failed decode.
    server.Handle("/gzip", [this](const test::HttpRequest&, test::HttpResponse& res) {
      res.body = payload;
      res.SetHeader("Content-Encoding", "gzip");
    });
    // The Location target is never served by this fixture. The test wants the 302 itself reported,
    // so the source has to stop at this response.
    server.Handle("/moved", [](const test::HttpRequest&, test::HttpResponse& res) {
      res.status = 302;
      res.SetHeader("Location", "https://127.0.0.1:1/elsewhere");
    });
    auto made = NewHTTPToolArchiveSource({.rootCAPEM = ca.cert_pem(), .admitLoopbackForTests = true});
    ASSERT_TRUE(made) << made.error().Message();
    source = *made;
    // Not the digest of the payload, and SHA256 stays unset, yet a plain fetch is expected to
    // succeed: these tests exercise the source's transport and length checks, not the digest.
    pack.PackageID = std::string(64, 'b');
    pack.Tool = "STEAMCMD";
    // Must equal the served length of 100000 bytes, as the source refuses a body that does not
    // match it; RefusesWhatIsNotTheSignedArchive moves it by one to show that.
    pack.SizeBytes = static_cast<std::int64_t>(payload.size());
  }

  // Downloads url through the fixture's source with no candidate in the context, collecting the
  // chunks in order. It overwrites pack.URL and leaves it changed; the other pack fields are used
  // as the test last set them. On an error the bytes received so far are dropped.
  Result<std::string> fetch(const std::string& url) {
    pack.URL = url;
    std::string got;
    Error err = source(Background(), pack, [&](std::string_view chunk) -> Error {
      got.append(chunk);
      return {};
    });
    if (err) return Fail(err);
    return got;
  }

  // Declared before server, whose initializer asks it for a certificate; members are built in
  // declaration order.
  test::TestCA ca;
  test::HttpsServer server{ca.IssueServer()};
  std::string payload = std::string(100000, 'z');
  sync::Mutex mu;
  std::vector<std::string> encodings GUARDED_BY(mu);
  ToolArchiveSource source;
  distribution::ToolPackageV1 pack;
};

TEST_F(ArchiveSource, FetchesOverHTTPSUncompressed) {
  auto got = fetch(server.URL("/steamcmd_linux.tar.gz"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, payload);
  sync::MutexLock lock(mu);
  // Exactly one request also shows that the source did not probe or retry before the download that
  // succeeded.
  ASSERT_EQ(encodings.size(), 1u);
  EXPECT_EQ(encodings[0], "identity");
}

// A mirror that sends its head and 1000 bytes and then nothing: the
// download ends within the source's idle limit (a second here) as a failed
// download, for SteamCMD's fresh connection and the shared client alike; a
// source that does not admit the test's loopback mirror never connects to
// it, as it would not to a local address a forged DNS answer names.
TEST_F(ArchiveSource, AStalledOrLocalMirrorIsAFailedDownload) {
  server.Handle("/stalls.tar.gz", [this](const test::HttpRequest&, test::HttpResponse& res) {
    res.body = payload;
    res.stall_after = 1000;
  });
  auto quick = NewHTTPToolArchiveSource(
      {.rootCAPEM = ca.cert_pem(), .admitLoopbackForTests = true, .idleTimeout = std::chrono::seconds(1)});
  ASSERT_TRUE(quick) << quick.error().Message();
  // Same CA but no loopback admission, so the address rule is the only thing that can keep this
  // source from the server; a certificate failure would still have needed a connection.
  auto production = NewHTTPToolArchiveSource({.rootCAPEM = ca.cert_pem()});
  ASSERT_TRUE(production) << production.error().Message();
  struct Case {
    const char* name;
    ToolArchiveSource* source;
    const char* tool;
    // Whether the server should see a request at all. It separates a download that began and
    // stalled from one refused before connecting, since both end in the same error.
    bool reached;
  };
  for (const Case& c : {Case{"SteamCMD from a stalling mirror", &*quick, "STEAMCMD", true},
                        Case{"a Java runtime from a stalling mirror", &*quick, "TEMURIN_JDK", true},
                        Case{"SteamCMD from a loopback mirror", &*production, "STEAMCMD", false},
                        Case{"a Java runtime from a loopback mirror", &*production, "TEMURIN_JDK", false}}) {
    SCOPED_TRACE(c.name);
    // The server's request list grows across the cases, so each case compares against its own
    // starting count.
    const std::size_t before = server.Requests().size();
    pack.Tool = c.tool;
    pack.URL = server.URL("/stalls.tar.gz");
    std::size_t received = 0;
    Error err = (*c.source)(Background(), pack, [&](std::string_view chunk) -> Error {
      received += chunk.size();
      return {};
    });
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrToolDownloadFailed)) << err.Message();
    // The stalling mirror sends 1000 of 100000 bytes, so a count that reached the full size would
    // mean the stall never took effect.
    EXPECT_LT(received, payload.size());
    EXPECT_EQ(server.Requests().size() > before, c.reached);
  }
}

// A mirror that sends a byte every two seconds, each within the idle limit
// (the production minute, kept): the source's rate floor (its window
// shortened to two seconds) ends the download as a failed one.
TEST_F(ArchiveSource, ATricklingMirrorIsEndedByTheRateFloor) {
  server.Handle("/trickles.tar.gz", [this](const test::HttpRequest&, test::HttpResponse& res) {
    res.body = payload;
    // One byte every two seconds would need 200000 seconds, over two days, for the whole payload.
    // Each gap is still far below the idle limit, so that limit alone would not end the download.
    res.chunk_size = 1;
    res.chunk_delay = std::chrono::seconds(2);
  });
  // Only the rate window is shortened. Leaving idleTimeout at its default makes sure the error
  // comes from the rate floor and not from silence on the connection.
  auto floor = NewHTTPToolArchiveSource(
      {.rootCAPEM = ca.cert_pem(), .admitLoopbackForTests = true, .rateWindow = std::chrono::seconds(2)});
  ASSERT_TRUE(floor) << floor.error().Message();
  pack.Tool = "STEAMCMD";
  pack.URL = server.URL("/trickles.tar.gz");
  std::size_t received = 0;
  Error err = (*floor)(Background(), pack, [&](std::string_view chunk) -> Error {
    received += chunk.size();
    return {};
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrToolDownloadFailed)) << err.Message();
  EXPECT_LT(received, payload.size());
}

TEST_F(ArchiveSource, RefusesWhatIsNotTheSignedArchive) {
  // Not HTTPS, or with user information: no request at all.
  for (std::string url : {"http://127.0.0.1/steamcmd_linux.tar.gz", "https://user@127.0.0.1/x", "https://127.0.0.1/x#f"}) {
    auto got = fetch(url);
    ASSERT_FALSE(got) << url;
    // The whole message equals the sentinel, with no phase, kind or status after it, because the
    // URL is turned down before there is a request to describe.
    EXPECT_EQ(got.error().Message(), ErrToolDownloadFailed.Message()) << url;
  }
  auto compressed = fetch(server.URL("/gzip"));
  ASSERT_FALSE(compressed);
  EXPECT_TRUE(Is(compressed.error(), ErrToolArchiveInvalid)) << compressed.error().Message();
  // The package now promises 100001 bytes while the server still sends 100000, so the body ends
  // one byte short. That is an invalid archive, not a failed download.
  pack.SizeBytes += 1;
  auto longer = fetch(server.URL("/steamcmd_linux.tar.gz"));
  ASSERT_FALSE(longer);
  EXPECT_TRUE(Is(longer.error(), ErrToolArchiveInvalid)) << longer.error().Message();
  // Restored so that the size cannot be the cause of the failures below.
  pack.SizeBytes -= 1;
  // A SteamCMD download answered with a redirect looks intercepted (and a
  // loopback target does too).
  auto moved = fetch(server.URL("/moved"));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrToolDownloadIntercepted));
  // An intercepted download matches both sentinels, so callers that test only for
  // ErrToolDownloadFailed still catch it.
  EXPECT_TRUE(Is(moved.error(), ErrToolDownloadFailed));
  // rfind with position 0 can match only at the start, which makes this a prefix test: the
  // interception sentinel has to lead the message.
  EXPECT_EQ(moved.error().Message().rfind(ErrToolDownloadIntercepted.Message(), 0), 0u) << moved.error().Message();
  EXPECT_NE(moved.error().Message().find("status=302"), std::string::npos);
  // A candidate of another package is refused without a request.
  toolArchiveCandidate other{std::string(64, 'c'), server.URL("/steamcmd_linux.tar.gz"), "CDN", {}};
  // The candidate's endpoint equals the package URL, leaving the package ID ("c" against "b") as
  // the only difference that can cause the refusal.
  pack.URL = server.URL("/steamcmd_linux.tar.gz");
  EXPECT_TRUE(Is(source(WithToolArchiveCandidate(Background(), other), pack, [](std::string_view) { return Error{}; }),
                 ErrToolDownloadFailed));
}

TEST(TemurinRedirect, OnlyReleaseAssetsOfTheSameMajor) {
  HTTPToolArchiveSourceOptions o;
  const std::string first = "https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21/x.tar.gz";
  struct Case {
    std::string target;
    // An empty major refuses even the target that the first row accepts for 21, so a download that
    // is not tied to a Java major gets no redirect.
    std::optional<std::int64_t> major;
    bool allowed;
  };
  // The first three rows are allowed: host case and an explicit 443 make no difference, and a
  // second release URL of the same major passes. Each later row spoils one thing: the port, user
  // information, a fragment, a ".." segment, the major in the path, the host, or the major
  // argument.
  const Case cases[] = {
      {"https://objects.githubusercontent.com/github-production-release-asset/1/x", 21, true},
      {"https://OBJECTS.githubusercontent.com:443/github-production-release-asset/1/x", 21, true},
      {"https://github.com/adoptium/temurin21-binaries/releases/download/jdk-21/y", 21, true},
      {"https://objects.githubusercontent.com:8443/github-production-release-asset/1/x", 21, false},
      {"https://u@objects.githubusercontent.com/github-production-release-asset/1/x", 21, false},
      {"https://objects.githubusercontent.com/github-production-release-asset/1/x#f", 21, false},
      {"https://objects.githubusercontent.com/github-production-release-asset/../x", 21, false},
      {"https://github.com/adoptium/temurin17-binaries/releases/download/jdk-17/y", 21, false},
      {"https://evil.example/github-production-release-asset/1/x", 21, false},
      {"https://objects.githubusercontent.com/github-production-release-asset/1/x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temurinToolRedirectAllowed(first, c.target, c.major, o), c.allowed) << c.target;
  }
}

TEST(ToolCandidates, TheMirrorFirstThenTheOfficialURL) {
  test::TempDir dir;
  std::vector<std::string> tried;
  std::string body = "archive bytes";
  ToolsManager tools({.source = [&](const Context& ctx, const distribution::ToolPackageV1&,
                                    const std::function<Error(std::string_view)>& sink) -> Error {
                        const toolArchiveCandidate* c = ToolArchiveCandidateFrom(ctx);
                        tried.push_back(c != nullptr ? c->kind + " " + c->endpoint : "none");
                        if (c != nullptr && c->kind == "CDN") return ErrToolDownloadFailed;
                        return sink(body);
                      },
                      .platform = {"UBUNTU", "24.04", "AMD64"},
                      .steamMirrorBase = "https://downloads.example/downloads/tools/steamcmd/production",
                      .clock = &SystemClockInstance()});
  distribution::ToolPackageV1 pack;
  pack.Tool = "STEAMCMD";
  pack.PlatformID = "ubuntu-amd64";
  pack.ArchiveFormat = "TAR_GZ";
  pack.Entrypoint = "steamcmd.sh";
  pack.NativeSelfUpdatePolicy = "AUTHORIZED";
  pack.URL = "https://steamcdn.example/client/installer/steamcmd_linux.tar.gz";
  pack.SizeBytes = static_cast<std::int64_t>(body.size());
  crypto::Sha256Digest d = crypto::Sha256Sum(body);
  pack.SHA256 = encoding::HexEncode(d);
  // The ID must be the archive's own digest for a mirror URL to be formed; the last part of this
  // test breaks that equality.
  pack.PackageID = pack.SHA256;
  std::string archive = dir.File("archive.tmp");
  auto folder = fs::Dir::Open(dir.path().string());
  ASSERT_TRUE(folder) << folder.error().Message();
  Error fetched = tools.downloadCandidates(Background(), *folder, "archive.tmp", pack);
  ASSERT_FALSE(fetched) << fetched.Message();
  ASSERT_EQ(tried.size(), 2u);
  // Only the base and platform folder are compared, as the rest of the mirror path depends on the
  // package. The official candidate below must match pack.URL exactly.
  EXPECT_EQ(tried[0].rfind("CDN https://downloads.example/downloads/tools/steamcmd/production/ubuntu-amd64/", 0), 0u)
      << tried[0];
  EXPECT_EQ(tried[1], "OFFICIAL " + pack.URL);
  std::ifstream in(archive);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);

  // A package whose ID is not its digest cannot have a mirror URL: nothing
  // is tried.
  tried.clear();
  // SHA256 keeps the real digest, so only the ID is wrong. The empty list afterwards shows that
  // the official URL is not used as a fallback either.
  pack.PackageID = std::string(64, 'd');
  EXPECT_TRUE(tools.downloadCandidates(Background(), *folder, "archive.tmp", pack));
  EXPECT_TRUE(tried.empty());
}

TEST(JavaRuntimeCopy, LayoutChecksAndExecutablesKept) {
  test::TempDir dir;
  // The destination as the deployment hands it over: made and held.
  auto held = [](const std::string& path) {
    // Succeeds quietly when the folder exists, so the same helper opens the filled payload and
    // makes a new destination.
    std::filesystem::create_directories(path);
    return fs::Dir::Open(path).value();
  };
  std::string payload = dir.File("payload");
  std::filesystem::create_directories(payload + "/jdk-21/bin");
  std::filesystem::create_directories(payload + "/jdk-21/lib");
  dir.Write("payload/jdk-21/bin/java", "#!/bin/sh\n");
  dir.Write("payload/jdk-21/lib/modules", "m");
  ::chmod((payload + "/jdk-21/bin/java").c_str(), 0755);
  auto launcher = copyJavaRuntimePayload(held(payload), "jdk-21/bin/java", held(dir.File("dest")));
  ASSERT_TRUE(launcher) << launcher.error().Message();
  // The archive's top folder "jdk-21" is dropped: jdk-21/bin/java arrives as dest/bin/java.
  EXPECT_EQ(*launcher, dir.File("dest") + "/bin/java");
  struct stat st {};
  ASSERT_EQ(::stat(launcher->c_str(), &st), 0);
  // The source file was 0755. The copy keeps the owner's execute bit and drops all group and other
  // access, while lib/modules, which was not executable, becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.File("dest") + "/lib/modules").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh destination only.
  EXPECT_FALSE(copyJavaRuntimePayload(held(payload), "jdk-21/bin/java", held(dir.File("dest"))));

  struct Case {
    std::string entrypoint;
    std::string message;
  };
  // The entrypoint may have one folder above bin: "a/b" is too deep, a backslash is refused and
  // not read as a separator, "sbin" is not bin, and ".." would leave the payload.
  const Case cases[] = {
      {"a/b/bin/java", "game host tools manager is unavailable: JDK archive root has unsupported nesting"},
      {"jdk\\bin\\java", "game host tools manager is unavailable: JDK archive root has unsupported nesting"},
      {"jdk-21/sbin/java", "game host tools manager is unavailable: JDK entrypoint must be bin/java or bin/java.exe"},
      {"../bin/java", "game host tools manager is unavailable: JDK archive root is unsafe"},
  };
  for (const Case& c : cases) {
    auto r = copyJavaRuntimePayload(held(payload), c.entrypoint, held(dir.File("other")));
    ASSERT_FALSE(r) << c.entrypoint;
    EXPECT_EQ(r.error().Message(), c.message) << c.entrypoint;
  }
  // The link leads to the same tree that was copied successfully above under its real name, so the
  // refusal is about the link and not the contents.
  std::filesystem::create_symlink(payload + "/jdk-21", payload + "/linked");
  auto linked = copyJavaRuntimePayload(held(payload), "linked/bin/java", held(dir.File("other")));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), tools::ErrToolsUnavailable));
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
