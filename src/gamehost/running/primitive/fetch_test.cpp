/*
 * Drives DistributionRuntime against a local HTTPS server and checks both the error each operation
 * returns and the files it leaves in the staging folder. The fixture holds the signing key, the
 * content and the artifact record made from that content; the resolver reads the endpoints and the
 * key state from it when the runtime asks. A test therefore sets its handler and changes the
 * fixture first, then builds a runtime and passes it an action. FETCH leaves its files on disk and
 * VERIFY reads them back, so several tests alter those files between the two. The last two tests
 * need root, because they act as another account on the file system.
 */
#include "base/sync/mutex.h"
#include "gamehost/running/primitive/fetch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "support/https_server.h"
#include "support/gamehost/instance_paths.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost {
namespace {

namespace fsys = std::filesystem;

std::string readAll(const fsys::path& p) { return test::ReadFile(p); }

// One instance's folders, a publisher key, and an HTTPS mirror whose
// answers each test scripts.
class FetchTest : public ::testing::Test {
 public:
  // The body's order matters: paths_ must be set before its temporary folder is created, and
  // content_ before artifact_, which takes its size and digest from it.
  FetchTest() : server_(ca_.IssueServer()) {
    paths_ = gamehost::fixtures::InstancePathsUnder(dir_.File("instance"));
    fsys::create_directories(paths_.Temporary);
    key_ = crypto::Ed25519PrivateKey::Generate().value();
    http::Options opts;
    opts.root_ca_pem = ca_.cert_pem();
    client_ = http::Client::New(opts).value();
    endpoints_ = {server_.URL("/mirror/")};
    // 100000 bytes and the 11 of the ending make 100011, so the last offset is 100010; the
    // Content-Range cases below are written with these numbers.
    content_ = std::string(100000, 'a') + "payload-end";
    artifact_ = {.DistributionArtifactID = "server_zip",
                 .OfficialSourceID = "official.example",
                 .ArtifactReference = "server.zip",
                 .PlatformIDs = {"linux-amd64"},
                 .Integrity = {.SizeBytes = static_cast<std::int64_t>(content_.size()),
                               .SHA256 = encoding::HexEncode(crypto::Sha256Sum(content_)),
                               .PublisherSignaturePolicy = "REQUIRED",
                               .PublisherKeyReference = "pub-1"}};
  }

  // Signs the message built from the artifact's source, its reference and the digest of the given
  // content, so a signature made before the reference is changed belongs to the old reference. The
  // content need not be content_: the refusal cases sign other bytes with the same key.
  std::string signatureOf(std::string_view content) {
    auto sig = key_.Sign(encoding::AsBytes(PublisherSignedMessage(artifact_.OfficialSourceID,
                                                                  artifact_.ArtifactReference,
                                                                  crypto::Sha256Sum(content))))
                   .value();
    return encoding::StdEncoding.Encode(encoding::ByteView(sig.data(), sig.size()));
  }

  class Resolver : public ArtifactSourceResolver {
   public:
    explicit Resolver(FetchTest* t) : t_(t) {}
    Result<ArtifactSource> ResolveArtifactSource(const Context&, std::string_view) override {
      ArtifactSource s;
      s.Endpoints = t_->endpoints_;
      // Captures the fixture, not its present state: a change of keyRevoked_ takes effect at the
      // next question, even for a runtime that already exists.
      s.ActivePublisherKey = [t = t_](std::string_view ref, Time at) -> Result<crypto::Ed25519PublicKey> {
        t->keyAskedAt_ = at;
        if (ref != "pub-1" || t->keyRevoked_) return Fail(Error::New("publisher key is not active"));
        return t->key_.PublicKey();
      };
      return s;
    }

   private:
    FetchTest* t_;
  };

  // The runtime gets pointers to the fixture's resolver, client and clock, and an opener for the
  // root that paths_ names at this moment. A test that moves paths_ must do so before this call.
  std::unique_ptr<DistributionRuntime> runtime() {
    return DistributionRuntime::New(&resolver_, &client_, paths_, fixtures::HeldRootOpener(paths_.Root), &clock_)
        .value();
  }
  // Takes artifact_ as it is now, so an action made after a change carries the changed record.
  adapter::DistributionAction action(std::string op) { return {.ID = "fetch_server", .Operation = op, .Artifact = artifact_}; }
  // For the suffix ".bin" this is distribution/server_zip.bin below the temporary folder; an empty
  // suffix serves to find the folder itself.
  fsys::path staged(std::string_view suffix) {
    return fsys::path(paths_.Temporary) / "distribution" / (artifact_.DistributionArtifactID + std::string(suffix));
  }
  // Serves the content with ranges and the signature header.
  void serveGood() {
    std::string sig = signatureOf(content_);
    server_.Handle("/mirror/server.zip", [this, sig](const test::HttpRequest& req, test::HttpResponse& res) {
      res = test::RangeResponse(req, content_);
      res.SetHeader(std::string(kPublisherSignatureHeader), sig);
    });
  }

  test::TempDir dir_;
  // Declared ahead of server_, whose initialiser asks it for a certificate.
  test::TestCA ca_;
  test::HttpsServer server_;
  runtime::InstancePaths paths_;
  crypto::Ed25519PrivateKey key_ = crypto::Ed25519PrivateKey::Generate().value();
  // Replaced in the constructor's body by a client that has the test CA's certificate as its root.
  http::Client client_ = http::Client::New({}).value();
  std::vector<std::string> endpoints_;
  std::string content_;
  adapter::DistributionArtifact artifact_;
  bool keyRevoked_ = false;
  // The runtime's clock, and when the key's window was last judged.
  ManualClock clock_{FromUnixMilli(1760000000000)};
  Time keyAskedAt_{};
  Resolver resolver_{this};
};

TEST_F(FetchTest, FetchPublishesVerifiedArtifactAndSignatureThatVerifyAccepts) {
  serveGood();
  auto rt = runtime();
  ASSERT_FALSE(rt->ExecuteDistribution(Background(), action("RESOLVE")));
  ASSERT_FALSE(rt->ExecuteDistribution(Background(), action("FETCH")));
  EXPECT_EQ(readAll(staged(".bin")), content_);
  EXPECT_EQ(readAll(staged(".pubsig")), signatureOf(content_));
  EXPECT_FALSE(fsys::exists(staged(".part")));
  auto requests = server_.Requests();
  // RESOLVE and FETCH together cost one request, so RESOLVE asks the mirror for nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "application/octet-stream");
  EXPECT_FALSE(requests[0].HasHeader("Range"));
  EXPECT_FALSE(rt->ExecuteDistribution(Background(), action("VERIFY")));
  // The manual clock is never advanced here, so a time taken from the system clock would not equal
  // this value.
  EXPECT_EQ(keyAskedAt_, FromUnixMilli(1760000000000)) << "the key's window is judged on the runtime's clock";

  // A key whose window closed since FETCH fails VERIFY on the source.
  keyRevoked_ = true;
  EXPECT_TRUE(Is(rt->ExecuteDistribution(Background(), action("VERIFY")), ErrDistributionSource));
}

TEST_F(FetchTest, PartFileLeftLongerByAnInterruptedProcessIsTruncated) {
  serveGood();
  fsys::create_directories(staged("").parent_path());
  {
    // The old file has 104107 bytes. Written over without truncation, it would keep 4096 bytes of
    // 'z' after the new 100011. The block closes the stream, so all of it is on disk before the
    // fetch begins.
    std::ofstream old(staged(".part"), std::ios::binary);
    old << std::string(content_.size() + 4096, 'z');
  }
  ASSERT_FALSE(runtime()->ExecuteDistribution(Background(), action("FETCH")));
  EXPECT_EQ(fsys::file_size(staged(".bin")), content_.size());
  EXPECT_EQ(readAll(staged(".bin")), content_);
}

TEST_F(FetchTest, BrokenTransferResumesWithRangeAtTheNextAttempt) {
  std::string sig = signatureOf(content_);
  sync::Mutex mu;
  int calls = 0;
  server_.Handle("/mirror/server.zip", [&](const test::HttpRequest& req, test::HttpResponse& res) {
    sync::MutexLock lock(mu);
    res = test::RangeResponse(req, content_);
    res.SetHeader(std::string(kPublisherSignatureHeader), sig);
    // Only the first answer is cut, leaving 60011 bytes for the second attempt within the same
    // FETCH call.
    if (calls++ == 0) res.truncate_after = 40000;
  });
  ASSERT_FALSE(runtime()->ExecuteDistribution(Background(), action("FETCH")));
  EXPECT_EQ(readAll(staged(".bin")), content_);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Offsets 0 to 39999 have arrived, so 40000 is the first one missing.
  EXPECT_EQ(requests[1].Header("Range"), "bytes=40000-");
}

// A broken transfer's resume is taken only from a Content-Range that names
// the verified prefix's end to the signed size in canonical text.
TEST_F(FetchTest, AResumeIsTakenOnlyFromACanonicalContentRange) {
  const std::string sig = signatureOf(content_);
  struct Case {
    std::string range;
    bool staged;
  };
  // The first row is the one right answer. The others write the same numbers with leading zeros or
  // a plus sign, leave the total unknown, or name ends at the edge of 64 bits: 9223372036854775807
  // plus one leaves the signed range, and 18446744073709551615 plus one wraps to zero in the
  // unsigned one.
  const std::vector<Case> cases = {
      {"bytes 40000-100010/100011", true},
      {"bytes 040000-0100010/0100011", false},
      {"bytes 040000-100010/100011", false},
      {"bytes +40000-100010/100011", false},
      {"bytes 40000-100010/+100011", false},
      {"bytes 40000-9223372036854775807/100011", false},
      {"bytes 40000-9223372036854775806/9223372036854775807", false},
      {"bytes 40000-9223372036854775807/9223372036854775808", false},
      {"bytes 40000-18446744073709551615/18446744073709551616", false},
      {"bytes 40000-100010/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // The accepted row leaves a .bin behind, which would make the next row's check for its absence
    // fail.
    std::filesystem::remove_all(fsys::path(paths_.Temporary) / "distribution");
    sync::Mutex mu;
    int calls = 0;
    server_.Handle("/mirror/server.zip", [&](const test::HttpRequest& req, test::HttpResponse& res) {
      sync::MutexLock lock(mu);
      res = test::RangeResponse(req, content_);
      res.SetHeader(std::string(kPublisherSignatureHeader), sig);
      if (calls++ == 0) {
        res.truncate_after = 40000;
      } else {
        // Only the header is changed and the body stays the one RangeResponse built, so a refusal
        // comes from the header's text alone.
        res.SetHeader("Content-Range", c.range);
      }
    });
    Error err = runtime()->ExecuteDistribution(Background(), action("FETCH"));
    auto requests = server_.Requests();
    ASSERT_GE(requests.size(), 2u);
    // A refused row still asks for offset 40000 at its last attempt: the answers it turned down
    // added nothing to the prefix.
    EXPECT_EQ(requests.back().Header("Range"), "bytes=40000-");
    if (c.staged) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(readAll(staged(".bin")), content_);
    } else {
      EXPECT_TRUE(Is(err, ErrDistributionFetch)) << err.Message();
      EXPECT_FALSE(fsys::exists(staged(".part")));
      EXPECT_FALSE(fsys::exists(staged(".bin")));
    }
  }
}

TEST_F(FetchTest, MirrorIgnoringTheRangeRestartsFromTheFirstByte) {
  std::string sig = signatureOf(content_);
  sync::Mutex mu;
  int calls = 0;
  server_.Handle("/mirror/server.zip", [&](const test::HttpRequest& req, test::HttpResponse& res) {
    sync::MutexLock lock(mu);
    // With ranges off, the second answer is the whole content again. Appended to the 30000 bytes
    // already held it would give 130011 bytes, so the prefix has to be dropped.
    res = test::RangeResponse(req, content_, "", /*ranges_enabled=*/false);
    res.SetHeader(std::string(kPublisherSignatureHeader), sig);
    if (calls++ == 0) res.truncate_after = 30000;
  });
  ASSERT_FALSE(runtime()->ExecuteDistribution(Background(), action("FETCH")));
  EXPECT_EQ(readAll(staged(".bin")), content_);
}

TEST_F(FetchTest, RefusalsRemoveThePartFileAndPublishNothing) {
  struct Case {
    const char* name;
    // A plain function pointer, so the setups capture nothing and reach the fixture through their
    // argument.
    void (*setup)(FetchTest&) = nullptr;
    Error sentinel;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no signature header",
       [](FetchTest& t) {
         t.server_.Handle("/mirror/server.zip", [&t](const test::HttpRequest& req, test::HttpResponse& res) {
           res = test::RangeResponse(req, t.content_);
         });
       },
       ErrPublisherSignature, "mirror response omitted a valid publisher signature"},
      {"signature of other bytes",
       [](FetchTest& t) {
         // Well formed and made with the right key, but over another digest: it decodes, and fails
         // only when it is verified.
         std::string sig = t.signatureOf("other");
         t.server_.Handle("/mirror/server.zip", [&t, sig](const test::HttpRequest& req, test::HttpResponse& res) {
           res = test::RangeResponse(req, t.content_);
           res.SetHeader(std::string(kPublisherSignatureHeader), sig);
         });
       },
       ErrPublisherSignature, "publisher signature does not verify"},
      {"body differs from the signed digest",
       [](FetchTest& t) {
         // The body has the expected length and its signature fits the bytes sent, so only the
         // digest in artifact_ tells it apart.
         std::string other(t.content_.size(), 'b');
         std::string sig = t.signatureOf(other);
         t.server_.Handle("/mirror/server.zip", [other, sig](const test::HttpRequest& req, test::HttpResponse& res) {
           res = test::RangeResponse(req, other);
           res.SetHeader(std::string(kPublisherSignatureHeader), sig);
         });
       },
       ErrDistributionIntegrity, "artifact SHA-256 does not match the signed manifest"},
      {"redirect",
       [](FetchTest& t) {
         t.server_.Handle("/mirror/server.zip", [](const test::HttpRequest&, test::HttpResponse& res) {
           res.status = 302;
           res.SetHeader("Location", "/elsewhere");
         });
       },
       ErrDistributionFetch, "no mirror endpoint completed the artifact transfer"},
      {"plain http endpoints only",
       [](FetchTest& t) { t.endpoints_ = {"http://127.0.0.1:1/mirror/"}; },
       ErrDistributionFetch, "descriptor exposes no usable endpoint"},
      {"reference with two dots in a row",
       [](FetchTest& t) { t.artifact_.ArtifactReference = "game..zip"; },
       ErrDistributionFetch, "no mirror endpoint completed the artifact transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchTest& t = *this;
    // The rows share one fixture, so the two fields that a setup may change are put back before
    // the next setup runs.
    t.endpoints_ = {server_.URL("/mirror/")};
    t.artifact_.ArtifactReference = "server.zip";
    c.setup(t);
    Error err = runtime()->ExecuteDistribution(Background(), action("FETCH"));
    EXPECT_TRUE(Is(err, c.sentinel)) << err.Message();
    // The sentinel alone does not tell the rows apart: two share ErrPublisherSignature and three
    // share ErrDistributionFetch.
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    EXPECT_FALSE(fsys::exists(staged(".part")));
    EXPECT_FALSE(fsys::exists(staged(".bin")));
  }
}

TEST_F(FetchTest, ThreeFailingEndpointsGetTwoAttemptsEachAndAFourthIsNeverTried) {
  sync::Mutex mu;
  std::vector<std::string> seen;
  for (const char* m : {"/a/", "/b/", "/c/", "/d/"}) {
    // The name is captured by value because the loop variable is gone by the time a request
    // arrives.
    server_.Handle(std::string(m) + "server.zip", [&, m](const test::HttpRequest&, test::HttpResponse& res) {
      sync::MutexLock lock(mu);
      seen.push_back(m);
      res.status = 503;
    });
  }
  // The fourth mirror has the same recording handler, so a request to it would show up in seen.
  endpoints_ = {server_.URL("/a/"), server_.URL("/b/"), server_.URL("/c/"), server_.URL("/d/")};
  Error err = runtime()->ExecuteDistribution(Background(), action("FETCH"));
  EXPECT_TRUE(Is(err, ErrDistributionFetch));
  // Three mirrors with two attempts each make six requests, and both attempts at one mirror come
  // before the next mirror's.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/", "/a/", "/b/", "/b/", "/c/", "/c/"}));
}

TEST_F(FetchTest, VerifyAndOperationRules) {
  serveGood();
  auto rt = runtime();
  // Operation names are case-sensitive, and the message quotes the name as it was given.
  Error lower = rt->ExecuteDistribution(Background(), action("fetch"));
  EXPECT_TRUE(Is(lower, ErrDistributionFetch));
  EXPECT_EQ(lower.Message(), "distribution artifact fetch failed: unsupported distribution operation \"fetch\"");

  ASSERT_FALSE(rt->ExecuteDistribution(Background(), action("FETCH")));
  // Trailing white space after the base64 text is accepted.
  std::string sig = readAll(staged(".pubsig"));
  // The temporary stream is closed at the end of the statement, so VERIFY reads the complete file.
  std::ofstream(staged(".pubsig"), std::ios::binary) << sig << "\n  ";
  EXPECT_FALSE(rt->ExecuteDistribution(Background(), action("VERIFY")));
  // 63 decoded bytes are not a signature.
  std::ofstream(staged(".pubsig"), std::ios::binary) << encoding::StdEncoding.Encode(std::string(63, 'x'));
  // 63 bytes make 84 characters of valid base64 without padding, so the text itself decodes and
  // only the length is wrong, one byte short.
  Error bad = rt->ExecuteDistribution(Background(), action("VERIFY"));
  EXPECT_TRUE(Is(bad, ErrPublisherSignature));
  EXPECT_NE(bad.Message().find("publisher signature encoding is invalid"), std::string::npos);
  // A staged file changed on disk no longer matches.
  std::ofstream(staged(".bin"), std::ios::binary | std::ios::app) << "x";
  // The signature file is still the malformed one from the step above, so this error shows that
  // the artifact's bytes are judged before the signature's encoding.
  EXPECT_TRUE(Is(rt->ExecuteDistribution(Background(), action("VERIFY")), ErrDistributionIntegrity));
  // No anchor for the instance root: refused, never reached by its path.
  Result<std::unique_ptr<DistributionRuntime>> unanchored =
      DistributionRuntime::New(&resolver_, &client_, paths_, {}, &SystemClockInstance());
  // This call has a clock but no opener, the next an opener but no clock, so each refusal has a
  // single cause.
  ASSERT_FALSE(unanchored);
  EXPECT_TRUE(Is(unanchored.error(), ErrDistributionFetch));
  Result<std::unique_ptr<DistributionRuntime>> unclocked =
      DistributionRuntime::New(&resolver_, &client_, paths_, fixtures::HeldRootOpener(paths_.Root), nullptr);
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "distribution runtime clock is required");
}

// The instance's account writes its temporary folder and plants what it
// likes at the staged artifact's name after the fetch: a link to a file of
// the right bytes outside the staging folder, or a pipe that would hold the
// service's read open for as long as the account wishes. VERIFY refuses
// both at once and never reads through them.
TEST_F(FetchTest, WhatTheAccountPlantsAtTheStagedNameIsRefusedWithoutReadingThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the instance's account";
  constexpr std::uint32_t kUser = 60001;
  serveGood();
  auto rt = runtime();
  ASSERT_FALSE(rt->ExecuteDistribution(Background(), action("FETCH")));
  const std::string outside = dir_.File("outside.bin");
  std::ofstream(outside, std::ios::binary) << content_;
  // The account must be able to pass through the test's folder to plant its entries, and to read
  // the link's target.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  const std::string id = std::to_string(kUser);
  ASSERT_EQ(test::RunCommand("chown -R " + id + ":" + id + " '" + paths_.Temporary + "'").first, 0);
  const std::string name = staged(".bin").string();
  const struct {
    const char* what;
    std::string plant;
  } cases[] = {
      {"a link to a file outside", "ln -s '" + outside + "' '" + name + "'"},
      {"a pipe", "mkfifo '" + name + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the entry itself and never a link's target, so the second turn leaves the outside
    // file alone.
    fsys::remove(name);
    // Only the planting command gives up root, along with its supplementary groups; VERIFY keeps
    // running as the test's own user.
    auto [rc, out] = test::RunCommand("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + c.plant);
    ASSERT_EQ(rc, 0) << out;
    // Opening a pipe for reading can block until a writer comes, so VERIFY runs on another thread
    // and the test can stop waiting for it.
    std::future<Error> verify =
        std::async(std::launch::async, [&] { return rt->ExecuteDistribution(Background(), action("VERIFY")); });
    if (verify.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Held in the open of the pipe: a writer lets it go so the test ends.
      int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      // Not fatal, so the result is still collected below.
      ADD_FAILURE() << "VERIFY waited on what the account planted";
    }
    EXPECT_TRUE(Is(verify.get(), ErrDistributionIntegrity));
  }
}

// A custom instance root lies in a folder its user owns, who exchanges it
// with another instance's tree of the same shape while artifacts are
// fetched: the staging is reached beneath the root held from the anchor, so
// the other tree is never written, and every fetch that succeeded staged
// its artifact in the held root.
TEST_F(FetchTest, AnInstanceRootExchangedWithAnotherTreeNeverGetsTheArtifact) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr std::uint32_t kUser = 60006;
  serveGood();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.File("home");
  // Moved before runtime() is called, so that the root held is the one inside the user's folder.
  paths_ = gamehost::fixtures::InstancePathsUnder(home + "/instance");
  fsys::create_directories(paths_.Temporary);
  const std::string other = home + "/other";
  fsys::create_directories(other + "/tmp/distribution");
  // Bears the name a fetch would write, so an artifact that went astray would change this file and
  // show in the comparison.
  std::ofstream(other + "/tmp/distribution/server_zip.bin") << "the other instance's";
  // Not recursive: owning the outer folder is enough to rename what lies in it, and the files
  // inside the two trees stay root's.
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
            0);
  const test::TreeState victim = test::SnapshotTree(other);
  // Built before the racer starts, while the path still names this instance's own tree.
  auto rt = runtime();
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = paths_.Root, .decoy = other,
                                       .max_swaps = 3000, .pause_us = 100, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int succeeded = 0;
  for (int round = 0; round < 20; ++round) {
    Error done = rt->ExecuteDistribution(Background(), action("FETCH"));
    // VERIFY runs only after a successful FETCH, and a round counts only when both succeed. Single
    // rounds may fail during the exchange.
    if (!done) done = rt->ExecuteDistribution(Background(), action("VERIFY"));
    if (!done) ++succeeded;
  }
  // The racer is stopped before anything is compared, so the paths below no longer move.
  const std::size_t swaps = racer->Stop();
  // Without a single swap the comparison would prove nothing, and the same holds if no round had
  // succeeded.
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(other)), "") << succeeded << " rounds succeeded";
  EXPECT_GT(succeeded, 0);
  EXPECT_EQ(readAll(staged(".bin")), content_);
}

}  // namespace
}  // namespace qb::gamehost
