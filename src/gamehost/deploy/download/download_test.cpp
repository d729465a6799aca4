#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/download/download_state.h"
#include "gamehost/deploy/download/errors.h"
#include "gamehost/deploy/download/fetcher.h"
#include "support/crash_harness.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::download {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;

std::string hexSha(std::string_view data) {
  auto d = crypto::Sha256Sum(data);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// In one read: files of many MiB are compared whole.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

std::string makeContent(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The first byte a request asks for: its Range start, 0 without one.
int64_t rangeStart(const HttpRequest& req) {
  std::string r = req.Header("Range");
  if (r.rfind("bytes=", 0) != 0) return 0;
  return std::stoll(r.substr(6, r.find('-') - 6));
}

constexpr size_t kSize = 8 * 4096 + 3;
// Long enough for its segments to be cut into pieces.
constexpr size_t kPieced = 8 * 3 * (1 << 20) + 5;

// The last byte a request asks for: its Range end, -1 without one.
int64_t rangeEnd(const HttpRequest& req) {
  std::string r = req.Header("Range");
  if (r.rfind("bytes=", 0) != 0) return -1;
  return std::stoll(r.substr(r.find('-') + 1));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = makeContent(kSize);
    plan_ = HTTPArtifactPlan(kSize);
    server_ = std::make_unique<HttpsServer>(ca_.IssueServer());
    logs_ = std::make_shared<test::LogCapture>();
  }

  // Handlers still answering a request the client gave up on use the
  // fixture's members: the server goes first.
  void TearDown() override { server_->Stop(); }

  // Serves path with f(request, number of requests for the same range start so far).
  void Serve(std::function<void(const HttpRequest&, HttpResponse&, int)> f) {
    server_->Handle("/a.bin", [this, f](const HttpRequest& req, HttpResponse& res) {
      int n = 0;
      {
        sync::MutexLock lock(mu_);
        n = ++per_start_[rangeStart(req)];
      }
      f(req, res, n);
    });
  }

  HTTPFetcher Fetcher() {
    HTTPFetcher f;
    f.allowlist = *HTTPAllowlist::New({server_->URL("/")});
    f.dialer = std::make_shared<dialer::PinnedDialer>(
        dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true});
    f.resources = &resources_;
    f.identity = {.OperationID = "op-1", .ReleaseID = "rel-1", .SourceID = "src-1", .SourceRevision = 4,
                  .ArtifactID = "server", .SizeBytes = 0, .SHA256 = "", .URLIdentity = ""};
    f.logger = log::Logger(logs_);
    f.root_ca_pem = ca_.cert_pem();
    f.tuning.retry_delay = [](int) { return std::chrono::milliseconds(1); };
    f.clock = &SystemClockInstance();
    return f;
  }

  Result<FetchedArtifact> Fetch(const HTTPFetcher& f, std::vector<int64_t>* progress = nullptr,
                                const Context& ctx = Background(), std::string sha = "") {
    return f.FetchParallelArtifact(ctx, server_->URL("/a.bin"), Dest(), Manifest(),
                                   static_cast<int64_t>(content_.size()),
                                   sha.empty() ? hexSha(content_) : sha, [progress](int64_t n) {
                                     if (progress != nullptr) progress->push_back(n);
                                   });
  }

  std::string Dest() const { return dir_.File("work/server.bin"); }
  std::string Manifest() const { return dir_.File("work/server.bin.manifest"); }

  int Events(std::string_view name) const {
    int n = 0;
    for (const auto& r : logs_->Records()) {
      for (const auto& [k, v] : r.attrs) {
        if (k == "event_name" && v == name) ++n;
      }
    }
    return n;
  }
  std::vector<std::map<std::string, std::string>> Records(std::string_view name) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : logs_->Records()) {
      std::map<std::string, std::string> m(r.attrs.begin(), r.attrs.end());
      if (m["event_name"] == name) out.push_back(m);
    }
    return out;
  }

  test::TestCA ca_;
  std::unique_ptr<HttpsServer> server_;
  test::TempDir dir_;
  std::string content_;
  std::string served_;  // what a test's server sends, when not content_
  std::vector<HTTPArtifactSegment> plan_;
  HTTPDownloadResources resources_{SystemClockInstance()};
  std::shared_ptr<test::LogCapture> logs_;
  sync::Mutex mu_;
  std::map<int64_t, int> per_start_ GUARDED_BY(mu_);
};

TEST_F(DownloadTest, DownloadsInEightRangesAndPromotesAfterTheDigest) {
  Serve([&](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, content_, "\"v1\""); });
  std::vector<int64_t> progress;
  auto got = Fetch(Fetcher(), &progress);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, static_cast<int64_t>(kSize));
  EXPECT_EQ(encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(got->sha256.data()), 32)),
            hexSha(content_));
  EXPECT_EQ(readFile(Dest()), content_);
  EXPECT_FALSE(std::filesystem::exists(Dest() + ".part"));
  EXPECT_FALSE(std::filesystem::exists(Manifest()));
  EXPECT_EQ(server_->RequestCount(), 8u);
  std::set<int64_t> starts;
  for (const auto& r : server_->Requests()) {
    starts.insert(rangeStart(r));
    EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
  }
  EXPECT_EQ(starts.size(), 8u);
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), static_cast<int64_t>(kSize));
  auto started = Records("http_parallel_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["workers"], "8");
  EXPECT_EQ(started[0]["mode"], "PARALLEL");
  EXPECT_EQ(started[0]["operation_id"], "op-1");
  EXPECT_EQ(started[0]["component"], "gamehost_execution");
  EXPECT_EQ(Events("http_segment_completed"), 8);
  EXPECT_EQ(Events("http_segment_request_finished"), 8);
  EXPECT_EQ(Events("http_download_completed"), 1);
  EXPECT_EQ(Events("http_segment_retry"), 0);
  for (const auto& r : Records("http_segment_request_finished")) {
    EXPECT_EQ(r.at("reason"), "completed");
    EXPECT_EQ(r.at("origin_digest").size(), 32u);
    EXPECT_EQ(r.at("network_error_kind"), "");
  }
}

TEST_F(DownloadTest, RefusesBadAnswersBeforeWritingAByte) {
  struct Case {
    const char* name;
    std::function<void(const HttpRequest&, HttpResponse&)> answer;
    Error want;
  } cases[] = {
      {"content-range total is a star",
       [&](const HttpRequest& req, HttpResponse& res) {
         res = test::RangeResponse(req, content_);
         auto cr = res.headers;
         for (auto& [k, v] : res.headers) {
           if (k == "Content-Range") v = v.substr(0, v.find('/')) + "/*";
         }
       },
       dialer::ErrHTTPResponseInvalid},
      {"content-range of another total",
       [&](const HttpRequest& req, HttpResponse& res) {
         res = test::RangeResponse(req, content_);
         for (auto& [k, v] : res.headers) {
           if (k == "Content-Range") v = v.substr(0, v.find('/')) + "/99999";
         }
       },
       dialer::ErrHTTPResponseInvalid},
      {"html in upper case",
       [&](const HttpRequest& req, HttpResponse& res) {
         res = test::RangeResponse(req, content_);
         res.SetHeader("Content-Type", " TEXT/HTML; charset=utf-8");
       },
       dialer::ErrHTTPResponseInvalid},
      {"compressed",
       [&](const HttpRequest& req, HttpResponse& res) {
         res = test::RangeResponse(req, content_);
         res.SetHeader("Content-Encoding", "gzip");
       },
       dialer::ErrHTTPResponseInvalid},
      {"not found",
       [&](const HttpRequest&, HttpResponse& res) {
         res.status = 404;
         res.SetHeader("Content-Type", "application/octet-stream");
       },
       dialer::ErrHTTPResponseInvalid},
      {"forbidden", [&](const HttpRequest&, HttpResponse& res) { res.status = 403; }, dialer::ErrHTTPNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.File("work"));
    Serve([&](const HttpRequest& req, HttpResponse& res, int) { c.answer(req, res); });
    auto got = Fetch(Fetcher());
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Message();
    EXPECT_EQ(AsRetry(got.error()), nullptr);
    EXPECT_EQ(readFile(Dest() + ".part"), std::string(kSize, '\0'));
    EXPECT_TRUE(std::filesystem::exists(Manifest()));
  }
}

TEST_F(DownloadTest, OverlongBodyIsRefusedAndNotRetried) {
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_);
    res.body += "X";
    res.chunked = true;  // no declared length: judged by the bytes that arrive
  });
  auto got = Fetch(Fetcher());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "http response is not a usable artifact body");
  EXPECT_EQ(AsRetry(got.error()), nullptr);
  EXPECT_EQ(Events("http_segment_retry"), 0);
}

TEST_F(DownloadTest, ServerIgnoringRangesMovesTheDownloadToSingleForGood) {
  // Whole bodies, and cut short: every SINGLE attempt fails.
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_, "", false);
    res.truncate_after = 100;
  });
  std::vector<int64_t> progress;
  auto failed = Fetch(Fetcher(), &progress);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrHTTPRetryExhausted)) << failed.error().Message();
  EXPECT_EQ(Events("http_range_fallback"), 1);
  EXPECT_NE(readFile(Manifest()).find("\"mode\":\"SINGLE\""), std::string::npos);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Six SINGLE attempts after the ranged round.
  size_t plain = 0;
  for (const auto& r : server_->Requests()) plain += r.HasHeader("Range") ? 0 : 1;
  EXPECT_EQ(plain, 6u);

  // A later call for the same identity starts in SINGLE with one worker.
  Serve([&](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, content_, "", false); });
  const size_t before = server_->RequestCount();
  auto got = Fetch(Fetcher());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readFile(Dest()), content_);
  EXPECT_EQ(server_->RequestCount(), before + 1);
  EXPECT_FALSE(server_->Requests().back().HasHeader("Range"));
  auto started = Records("http_parallel_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["mode"], "SINGLE");
  EXPECT_EQ(started[1]["workers"], "1");
}

TEST_F(DownloadTest, ChangedEntityIsADigestMismatchAndWeakTagsAreNeverUsed) {
  std::atomic<int> served{0};
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_, served++ == 0 ? "\"v1\"" : "\"v2\"");
  });
  auto changed = Fetch(Fetcher());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "http body does not match its declared identity");

  std::filesystem::remove_all(dir_.File("work"));
  std::atomic<int> weak{0};
  std::atomic<int> if_range{0};
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    if (req.HasHeader("If-Range")) ++if_range;
    res = test::RangeResponse(req, content_);
    res.SetHeader("ETag", "W/\"w" + std::to_string(weak++) + "\"");
  });
  auto got = Fetch(Fetcher());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(if_range.load(), 0);
}

TEST_F(DownloadTest, FinalDigestMismatchKeepsTheFilesForALaterCall) {
  Serve([&](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, content_); });
  auto got = Fetch(Fetcher(), nullptr, Background(), hexSha("something else"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "http body does not match its declared identity");
  EXPECT_TRUE(std::filesystem::exists(Dest() + ".part"));
  EXPECT_TRUE(std::filesystem::exists(Manifest()));
  EXPECT_FALSE(std::filesystem::exists(Dest()));
  EXPECT_EQ(Events("http_download_failed"), 1);

  // Unusable declarations touch nothing.
  auto bad_digest = Fetch(Fetcher(), nullptr, Background(), "abc");
  ASSERT_FALSE(bad_digest);
  EXPECT_TRUE(Is(bad_digest.error(), dialer::ErrHTTPDigestMismatch));
  HTTPFetcher f = Fetcher();
  auto zero = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), dir_.File("z/z.bin"),
                                      dir_.File("z/z.manifest"), 0, hexSha(""), {});
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), dialer::ErrHTTPNotAllowed));
  auto outside = f.FetchParallelArtifact(Background(), server_->LocalhostURL("/a.bin"), dir_.File("z/z.bin"),
                                         dir_.File("z/z.manifest"), 10, hexSha(""), {});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), dialer::ErrHTTPNotAllowed));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("z")));
}

TEST_F(DownloadTest, RetryBudgetCountsConsecutiveFailuresOnly) {
  // A segment that always answers 500 spends its six tries.
  const int64_t bad_start = plan_[2].Start;
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    if (rangeStart(req) == bad_start) {
      res.status = 500;
      return;
    }
    res = test::RangeResponse(req, content_);
  });
  auto exhausted = Fetch(Fetcher());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().Message(), "http response is not a usable artifact body: retry budget exhausted");
  {
    sync::MutexLock lock(mu_);
    EXPECT_EQ(per_start_[bad_start], 6);
  }
  EXPECT_EQ(Events("http_segment_retry"), 5);
  auto retries = Records("http_segment_retry");
  EXPECT_EQ(retries.front()["attempt"], "2");
  // The completed segments stay recorded for the next call.
  EXPECT_NE(readFile(Manifest()).find("\"index\":7"), std::string::npos);

  // Requests that deliver bytes before failing reset the count: a segment cut
  // short eight times in a row still completes, each request resuming after
  // the bytes already secured.
  std::filesystem::remove_all(dir_.File("work"));
  {
    sync::MutexLock lock(mu_);
    per_start_.clear();
  }
  std::atomic<int> cuts{0};
  const int64_t seg = plan_[4].Start;
  const int64_t seg_end = plan_[4].End;
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_);
    int64_t start = rangeStart(req);
    if (start >= seg && start <= seg_end && cuts < 8) {
      ++cuts;
      res.truncate_after = 100;
    }
  });
  auto got = Fetch(Fetcher());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readFile(Dest()), content_);
  EXPECT_EQ(cuts.load(), 8);
  sync::MutexLock lock(mu_);
  EXPECT_EQ(per_start_[seg + 100], 1);
  EXPECT_EQ(per_start_[seg + 800], 1);
}

TEST_F(DownloadTest, RateLimitedRoundsBackOffAndThenExhaust) {
  // One 429 with a usable Retry-After: the origin cools down, the next round
  // runs with four workers and completes.
  std::atomic<int> limited{0};
  Serve([&](const HttpRequest& req, HttpResponse& res, int n) {
    if (rangeStart(req) == 0 && n == 1) {
      ++limited;
      res.status = 429;
      res.SetHeader("Retry-After", "1");
      return;
    }
    res = test::RangeResponse(req, content_);
  });
  auto got = Fetch(Fetcher());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(limited.load(), 1);
  auto backoff = Records("http_origin_backoff");
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_EQ(backoff[0]["workers"], "4");
  EXPECT_EQ(backoff[0]["round"], "1");
  auto retry = Records("http_segment_retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_GE(std::stoll(retry[0]["delay_ms"]), 1000);

  // 503 again and again: the third rate-limited round ends the download.
  std::filesystem::remove_all(dir_.File("work"));
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    if (rangeStart(req) == 0) {
      res.status = 503;
      res.SetHeader("Retry-After", "0");
      return;
    }
    res = test::RangeResponse(req, content_);
  });
  auto exhausted = Fetch(Fetcher());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().Message(), "http response is not a usable artifact body: origin backoff exhausted");
  backoff = Records("http_origin_backoff");
  ASSERT_EQ(backoff.size(), 3u);
  EXPECT_EQ(backoff[2]["workers"], "1");
  EXPECT_EQ(backoff[2]["round"], "2");

  // A Retry-After beyond the download's deadline fails at once.
  std::filesystem::remove_all(dir_.File("work"));
  Serve([&](const HttpRequest&, HttpResponse& res, int) {
    res.status = 429;
    res.SetHeader("Retry-After", "30");
  });
  HTTPFetcher short_deadline = Fetcher();
  short_deadline.tuning.deadline = std::chrono::seconds(20);
  auto refused = Fetch(short_deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsRetry(refused.error()), nullptr);
  EXPECT_TRUE(Is(refused.error(), dialer::ErrHTTPResponseInvalid));
}

TEST_F(DownloadTest, StalledAndShortBodiesResumeAtTheFirstMissingByte) {
  const int64_t stall_start = plan_[1].Start;
  const int64_t short_start = plan_[5].Start;
  const int64_t short_len = plan_[5].Length();
  Serve([&](const HttpRequest& req, HttpResponse& res, int n) {
    res = test::RangeResponse(req, content_);
    if (rangeStart(req) == stall_start && n == 1) res.stall_after = 1000;
    if (rangeStart(req) == short_start && n == 1) res.truncate_after = static_cast<size_t>(short_len - 10);
  });
  HTTPFetcher f = Fetcher();
  f.tuning.stall_timeout = std::chrono::seconds(1);
  auto got = Fetch(f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readFile(Dest()), content_);
  sync::MutexLock lock(mu_);
  EXPECT_EQ(per_start_[stall_start + 1000], 1);
  EXPECT_EQ(per_start_[short_start + short_len - 10], 1);
  bool stalled = false;
  for (const auto& r : Records("http_segment_request_finished")) {
    if (r.at("reason") == "no_progress") {
      stalled = true;
      EXPECT_EQ(r.at("received_bytes"), "1000");
    }
  }
  EXPECT_TRUE(stalled);
}

// Bodies reach the file through a buffer of 64 KiB: a request that ends
// inside a buffer, or right at its edge, still has every byte it received
// written and hashed, and the next request continues after the last of them.
TEST_F(DownloadTest, BodiesLongerThanTheBufferResumeAfterTheLastByteReceived) {
  constexpr size_t kLarge = 8 * 200 * 1024 + 5;
  // The fixture's members: a handler may still run when the test body ends.
  content_ = makeContent(kLarge);
  plan_ = HTTPArtifactPlan(kLarge);
  const std::string& content = content_;
  const auto& plan = plan_;
  struct Cut {
    size_t segment;
    size_t after;
    bool stall;
  };
  static constexpr Cut cuts[] = {{1, 1000, true},          // inside the first buffer
                                 {2, 65536 + 1234, false},  // inside the second
                                 {4, 2 * 65536, false},     // at the edge of the second
                                 {6, 65536 - 1, false}};
  Serve([this](const HttpRequest& req, HttpResponse& res, int n) {
    res = test::RangeResponse(req, content_);
    res.chunk_size = 5000;  // many small pieces, unaligned with the buffer
    for (const auto& c : cuts) {
      if (rangeStart(req) != plan_[c.segment].Start || n != 1) continue;
      if (c.stall) {
        res.stall_after = c.after;
      } else {
        res.truncate_after = c.after;
      }
    }
  });
  HTTPFetcher f = Fetcher();
  f.tuning.stall_timeout = std::chrono::seconds(1);
  // A declared digest that cannot match keeps the part file and the manifest
  // with every segment's digest for inspection.
  auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), Dest(), Manifest(), kLarge,
                                     hexSha("not the content"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPDigestMismatch)) << got.error().Message();
  EXPECT_EQ(readFile(Dest() + ".part"), content);
  const std::string manifest = readFile(Manifest());
  for (const auto& seg : plan) {
    const std::string want = hexSha(std::string_view(content).substr(static_cast<size_t>(seg.Start),
                                                                     static_cast<size_t>(seg.Length())));
    EXPECT_NE(manifest.find(want), std::string::npos) << "segment " << seg.Index;
  }
  sync::MutexLock lock(mu_);
  for (const auto& c : cuts) {
    EXPECT_EQ(per_start_[plan[c.segment].Start + static_cast<int64_t>(c.after)], 1) << "segment " << c.segment;
  }
  std::map<std::string, std::string> received;
  for (const auto& r : Records("http_segment_request_finished")) {
    if (r.at("resume_offset_bytes") == "0") received[r.at("segment_index")] = r.at("received_bytes");
  }
  for (const auto& c : cuts) EXPECT_EQ(received[std::to_string(c.segment)], std::to_string(c.after));
}

// The whole file's digest follows the file on disk while the segments
// arrive: it must cover exactly what the file holds however the first
// segment's requests went (cut short, stalled, resumed), and a file whose
// first bytes differ from the declared content must still fail the check.
TEST_F(DownloadTest, WholeFileDigestAgreesWithTheFileHoweverTheFirstSegmentArrived) {
  struct Case {
    const char* name;
    std::optional<size_t> truncate_after;  // of the first request of segment 0
    std::optional<size_t> stall_after;
    bool wrong_first_byte;  // the server's segment 0 differs from the declared content
    bool succeeds;
  };
  const Case cases[] = {
      {"in one request", std::nullopt, std::nullopt, false, true},
      {"cut short, then resumed", 1000, std::nullopt, false, true},
      {"stalled, then resumed", std::nullopt, 1000, false, true},
      {"cut at the last byte, then resumed", static_cast<size_t>(plan_[0].Length() - 1), std::nullopt, false, true},
      {"other bytes than declared", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Stop();
    server_ = std::make_unique<HttpsServer>(ca_.IssueServer());
    {
      sync::MutexLock lock(mu_);
      per_start_.clear();
    }
    std::filesystem::remove_all(dir_.File("work"));
    served_ = content_;
    if (c.wrong_first_byte) served_[0] = static_cast<char>(served_[0] ^ 1);
    Serve([this, c](const HttpRequest& req, HttpResponse& res, int n) {
      res = test::RangeResponse(req, served_);
      if (rangeStart(req) != 0 || n != 1) return;
      if (c.truncate_after) res.truncate_after = c.truncate_after;
      if (c.stall_after) res.stall_after = c.stall_after;
    });
    HTTPFetcher f = Fetcher();
    f.tuning.stall_timeout = std::chrono::seconds(1);
    auto got = Fetch(f);
    if (c.succeeds) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(readFile(Dest()), content_);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPDigestMismatch)) << got.error().Message();
      EXPECT_EQ(readFile(Dest() + ".part"), served_);
    }
  }
}

// Ranges that arrive in another order than the file's: each answer is held
// until every range before it in the arrival order is on the client (its
// progress says so), so the order is the test's, not the scheduler's. The
// file and the whole-file check must agree with sha256sum's digest.
TEST_F(DownloadTest, RangesArrivingOutOfOrderYieldTheFileSha256sumAgreesWith) {
  dir_.Write("content", content_);
  auto [rc, out] = test::RunCommand("sha256sum '" + dir_.File("content") + "'");
  ASSERT_EQ(rc, 0) << out;
  const std::string independent = out.substr(0, 64);
  const std::vector<std::vector<int64_t>> orders = {{7, 6, 5, 4, 3, 2, 1, 0}, {1, 2, 3, 4, 5, 6, 7, 0},
                                                    {7, 0, 6, 1, 5, 2, 4, 3}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::filesystem::remove_all(dir_.File("work"));
    // Shared with handlers that may outlive this case when it fails.
    struct Arrival {
      sync::Mutex mu;
      sync::CondVar cv;
      int64_t covered = 0;
      std::vector<int64_t> released GUARDED_BY(mu);  // range starts, in the order answered
    };
    auto arrival = std::make_shared<Arrival>();
    Serve([this, arrival, order](const HttpRequest& req, HttpResponse& res, int) {
      res = test::RangeResponse(req, content_);
      int64_t before = 0;  // the bytes of the ranges due before this one
      for (int64_t seg : order) {
        if (plan_[static_cast<size_t>(seg)].Start == rangeStart(req)) break;
        before += plan_[static_cast<size_t>(seg)].Length();
      }
      sync::UniqueLock lock(arrival->mu);
      // The bound only keeps a broken client from hanging the test.
      if (!arrival->cv.WaitFor(lock, std::chrono::seconds(60), [&] { return arrival->covered >= before; })) {
        ADD_FAILURE() << "the ranges before " << rangeStart(req) << " never arrived";
      }
      arrival->released.push_back(rangeStart(req));
    });
    HTTPFetcher f = Fetcher();
    f.tuning.progress_tick = std::chrono::milliseconds(2);
    auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), Dest(), Manifest(), kSize, independent,
                                       [arrival](int64_t n) {
                                         {
                                           sync::MutexLock lock(arrival->mu);
                                           arrival->covered = std::max(arrival->covered, n);
                                         }
                                         arrival->cv.NotifyAll();
                                       });
    ASSERT_TRUE(got) << got.error().Message();
    auto [src, sum] = test::RunCommand("sha256sum '" + Dest() + "'");
    ASSERT_EQ(src, 0) << sum;
    EXPECT_EQ(sum.substr(0, 64), independent);
    EXPECT_EQ(readFile(Dest()), content_);
    // Each answer went out only once the ranges before it had arrived.
    std::vector<int64_t> want;
    for (int64_t seg : order) want.push_back(plan_[static_cast<size_t>(seg)].Start);
    sync::MutexLock lock(arrival->mu);
    EXPECT_EQ(arrival->released, want);
  }
}

// A segment whose request delivered every byte and still failed is fetched
// again from its first byte in the next round; the whole-file hash may
// already have read the first delivery. When the second one brings other
// bytes, the check must see what the file holds, not what was read before.
TEST_F(DownloadTest, ASegmentWrittenAgainWithOtherBytesFailsTheCheck) {
  const int64_t again = plan_[1].Start;
  served_ = content_;
  served_[static_cast<size_t>(again)] = static_cast<char>(served_[static_cast<size_t>(again)] ^ 1);
  Serve([this, again](const HttpRequest& req, HttpResponse& res, int n) {
    if (rangeStart(req) != again) {
      res = test::RangeResponse(req, content_);
      return;
    }
    // First every byte, then no end of the body until the client gives
    // up; then other bytes.
    res = test::RangeResponse(req, n == 1 ? content_ : served_);
    if (n == 1) {
      res.chunked = true;
      res.stall_after = res.body.size();
    }
  });
  HTTPFetcher f = Fetcher();
  f.tuning.stall_timeout = std::chrono::seconds(1);
  auto got = Fetch(f);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPDigestMismatch)) << got.error().Message();
  EXPECT_EQ(readFile(Dest() + ".part"), served_);
  sync::MutexLock lock(mu_);
  EXPECT_EQ(per_start_[again], 2);
}

TEST_F(DownloadTest, SlowRequestIsReplacedByAFreshOne) {
  const int64_t slow_start = plan_[3].Start;
  Serve([&](const HttpRequest& req, HttpResponse& res, int n) {
    res = test::RangeResponse(req, content_);
    if (rangeStart(req) == slow_start && n == 1) {
      res.chunk_size = 200;
      res.chunk_delay = std::chrono::milliseconds(100);
    }
  });
  HTTPFetcher f = Fetcher();
  f.tuning.slow_window = std::chrono::milliseconds(400);
  f.tuning.slow_floor_bytes = 1 << 20;
  auto got = Fetch(f);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readFile(Dest()), content_);
  bool replaced = false;
  for (const auto& r : Records("http_segment_rotated")) {
    if (r.at("segment_index") == "3") {
      replaced = true;
      EXPECT_EQ(r.at("reason"), "low_speed");
      EXPECT_EQ(r.at("request_generation"), "2");
    }
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(Events("http_segment_retry"), 0);
}

TEST_F(DownloadTest, CancellationEndsTheCallPromptly) {
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_);
    res.stall_after = 10;
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopper([&, c = cancel] {
    for (int i = 0; i < 60000 && server_->RequestCount() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c();
  });
  auto got = Fetch(Fetcher(), nullptr, ctx);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_EQ(resources_.ActiveFiles(), 0);
}

// The pieces of a transfer: handed out in file order, none across a
// segment's end, long while much is free and down to the shortest towards
// the end; once nothing is free, the running piece with most left gives up
// the second half of what its request has not yet reserved, that request
// writes no further than its new end, and splitting stops at its floor.
TEST(HTTPArtifactPiecesTest, HandsOutPiecesInFileOrderAndSplitsTheLongestOnceNothingIsFree) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kTotal = 8 * 6 * kMiB;  // eight segments of 6 MiB
  const auto plan = HTTPArtifactPlan(kTotal);
  HTTPArtifactPieces pieces(plan.size());
  pieces.Plan(plan, std::vector<bool>(plan.size(), false));
  const std::vector<size_t> pending{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(pieces.Workers(pending, 8), 8u);
  EXPECT_EQ(pieces.Workers({3}, 8), 6u);  // one long segment still keeps six busy
  EXPECT_EQ(pieces.Workers({3}, 4), 4u);

  // One worker alone: a piece as long as its segment allows.
  auto first = pieces.Take(pending, 1, 1, false);
  ASSERT_TRUE(first);
  std::vector<HTTPArtifactPieces::Piece> taken{pieces.Get(first->key)};
  EXPECT_EQ(taken[0].start, 0);
  EXPECT_EQ(taken[0].Length(), 6 * kMiB);
  for (int64_t next = 6 * kMiB; next < kTotal;) {
    auto c = pieces.Take(pending, 1, 8, false);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->split) << "nothing is split while pieces are free";
    const auto p = pieces.Get(c->key);
    EXPECT_EQ(c->segment, p.segment);
    EXPECT_EQ(p.start, next) << "in file order, without gaps";
    EXPECT_GE(p.start, plan[p.segment].Start);
    EXPECT_LE(p.end, plan[p.segment].End);
    EXPECT_GE(p.Length(), kMiB);
    next = p.end + 1;
    taken.push_back(p);
  }
  // 42 MiB free among eight workers: a quarter of an even share each.
  EXPECT_EQ(taken[1].Length(), 42 * kMiB / 32);
  EXPECT_EQ(taken.back().Length(), kMiB);

  // Every other request has reserved all of its piece, the first 1 MiB.
  for (size_t i = 1; i < taken.size(); ++i) {
    EXPECT_EQ(pieces.Reserve(taken[i].start, taken[i].start, taken[i].Length()), taken[i].Length());
  }
  EXPECT_EQ(pieces.Reserve(0, 0, kMiB), kMiB);
  auto split = pieces.Take(pending, 1, 8, false);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->split);
  const int64_t mid = kMiB + 5 * kMiB / 2;
  EXPECT_EQ(split->key, mid);
  EXPECT_EQ(split->segment, 0u);
  EXPECT_EQ(pieces.Get(mid).end, 6 * kMiB - 1);
  EXPECT_EQ(pieces.Get(0).end, mid - 1);
  EXPECT_EQ(pieces.Reserve(0, mid - 10, 64 * 1024), 10);
  // The taken half splits again until what is left of every piece is under
  // the floor.
  int splits = 0;
  while (auto more = pieces.Take(pending, 1, 8, false)) {
    EXPECT_TRUE(more->split);
    EXPECT_GT(more->key, mid);
    ASSERT_LT(++splits, 8);
  }
  EXPECT_EQ(splits, 3);
}

// What the hashes that follow the file may read: the stretch on disk
// without a gap from where they are, whichever order the pieces' bytes
// came in; and a generation that moves, for the whole file and for the
// piece's own segment only, when counted bytes are to be written again.
TEST(HTTPArtifactPiecesTest, ReachFollowsTheStretchOnDiskAndItsGenerationMovesOnARewrite) {
  constexpr int64_t kMiB = 1 << 20;
  const auto plan = HTTPArtifactPlan(8 * 4 * kMiB);
  HTTPArtifactPieces pieces(plan.size());
  std::vector<bool> completed(plan.size(), false);
  completed[0] = true;  // from the manifest: on disk as a whole
  pieces.Plan(plan, completed);
  const std::vector<size_t> pending{1, 2, 3, 4, 5, 6, 7};
  std::vector<HTTPArtifactPieces::Piece> seg1;  // the pieces of segment 1
  for (int64_t next = plan[1].Start; next <= plan[1].End;) {
    auto c = pieces.Take(pending, 1, 8, false);
    ASSERT_TRUE(c);
    seg1.push_back(pieces.Get(c->key));
    next = seg1.back().end + 1;
  }
  ASSERT_EQ(seg1.size(), 4u);  // 28 MiB free among eight: the shortest pieces
  const HTTPArtifactPieces::Stretch whole{.at = 0, .end = 8 * 4 * kMiB, .segment = HTTPArtifactPieces::kWholeFile};
  EXPECT_EQ(pieces.ReachOf(whole).end, plan[1].Start);
  // The third piece whole, the second 1000 bytes in: nothing follows on
  // while the first has nothing.
  EXPECT_EQ(pieces.Secure(seg1[2].start, seg1[2].end + 1), seg1[2].Length());
  EXPECT_EQ(pieces.Secure(seg1[1].start, seg1[1].start + 1000), 1000);
  EXPECT_EQ(pieces.ReachOf(whole).end, plan[1].Start);
  (void)pieces.Secure(seg1[0].start, seg1[0].end + 1);
  EXPECT_EQ(pieces.ReachOf(whole).end, seg1[1].start + 1000);
  (void)pieces.Secure(seg1[1].start, seg1[1].end + 1);
  EXPECT_EQ(pieces.ReachOf(whole).end, seg1[2].end + 1);
  EXPECT_EQ(pieces.ReachOf({.at = plan[1].Start + 5, .end = plan[1].End + 1, .segment = 1}).end, seg1[2].end + 1);
  EXPECT_EQ(pieces.ReachOf({.at = plan[2].Start, .end = plan[2].End + 1, .segment = 2}).end, plan[2].Start);

  const uint64_t whole_generation = pieces.Generation(HTTPArtifactPieces::kWholeFile);
  const uint64_t other_generation = pieces.Generation(5);
  const uint64_t own_generation = pieces.Generation(1);
  EXPECT_EQ(pieces.Unsecure(seg1[1].start), seg1[1].Length());
  EXPECT_NE(pieces.Generation(HTTPArtifactPieces::kWholeFile), whole_generation);
  EXPECT_NE(pieces.Generation(1), own_generation);
  EXPECT_EQ(pieces.Generation(5), other_generation);
  EXPECT_EQ(pieces.ReachOf(whole).end, seg1[1].start);

  // A request that ends short gives its piece back, with what it secured,
  // for a later round only.
  EXPECT_EQ(pieces.Secure(seg1[1].start, seg1[1].start + 500), 500);
  EXPECT_FALSE(pieces.Release(seg1[1].start, false, 1));
  if (auto same_round = pieces.Take({1}, 1, 8, false)) EXPECT_NE(same_round->key, seg1[1].start);
  auto next_round = pieces.Take({1}, 2, 8, false);
  ASSERT_TRUE(next_round);
  EXPECT_EQ(next_round->key, seg1[1].start);
  EXPECT_EQ(pieces.Get(seg1[1].start).secured, 500);
  EXPECT_EQ(pieces.Get(seg1[1].start).end, seg1[1].end);
  // Whole once every piece of it is done.
  EXPECT_FALSE(pieces.Release(seg1[0].start, true, 2));
}

TEST(HTTPArtifactRetryAfterTest, SecondsDatesAndDefaults) {
  const Time now = Time(std::chrono::seconds(1704067200));  // Mon, 01 Jan 2024 00:00:00 GMT
  struct Case {
    std::optional<std::string> value;
    std::optional<Duration> want;  // nullopt: refused
  } cases[] = {
      {"30", std::chrono::seconds(30)},
      {"0", Duration::zero()},
      {"60", std::chrono::seconds(60)},
      {"00030", std::chrono::seconds(30)},  // delta-seconds may carry leading zeros
      {"61", std::nullopt},
      {"99999999999", std::nullopt},
      {"-5", std::chrono::seconds(1)},
      {"soon", std::chrono::seconds(1)},
      {std::nullopt, std::chrono::seconds(1)},
      {"Mon, 01 Jan 2024 00:00:10 GMT", std::chrono::seconds(10)},
      {"Monday, 01-Jan-24 00:00:10 GMT", std::chrono::seconds(10)},
      {"Mon Jan  1 00:00:10 2024", std::chrono::seconds(10)},
      {"Sun, 31 Dec 2023 23:59:00 GMT", Duration::zero()},
      {"Mon, 01 Jan 2024 00:05:00 GMT", std::nullopt},
      {"Fri, 31 Dec 2261 23:59:59 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    auto got = HTTPArtifactRetryAfter(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, now);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPResponseInvalid));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    }
  }
  for (int attempt : {1, 2, 5}) {
    Duration d = HTTPArtifactRetryDelay(attempt);
    const Duration base = std::chrono::seconds(std::min(attempt, 2));
    EXPECT_GE(d, base);
    EXPECT_LT(d, base * 1.2 + std::chrono::nanoseconds(1));
  }
}

// Pieces whose answers come in another order than the file's: the first
// request of one segment is held until half the file is on the client, so
// the stretch the whole-file hash may read stops there while everything
// after it arrives (and an idle worker takes over the rest of the held
// piece). The file and the check must agree with sha256sum's digest.
TEST_F(DownloadTest, PiecesHeldBackYieldTheDigestSha256sumAgreesWith) {
  content_ = makeContent(kPieced);
  plan_ = HTTPArtifactPlan(kPieced);
  dir_.Write("content", content_);
  auto [rc, out] = test::RunCommand("sha256sum '" + dir_.File("content") + "'");
  ASSERT_EQ(rc, 0) << out;
  const std::string independent = out.substr(0, 64);
  for (size_t held : {size_t{0}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE("held: the first piece of segment " + std::to_string(held));
    server_->Stop();
    server_ = std::make_unique<HttpsServer>(ca_.IssueServer());
    {
      sync::MutexLock lock(mu_);
      per_start_.clear();
    }
    std::filesystem::remove_all(dir_.File("work"));
    const int completed_before = Events("http_segment_completed");
    // Shared with handlers that may outlive this case when it fails.
    struct Hold {
      sync::Mutex mu;
      sync::CondVar cv;
      int64_t covered = 0;
      int held GUARDED_BY(mu) = 0;
    };
    auto hold = std::make_shared<Hold>();
    const int64_t held_start = plan_[held].Start;
    Serve([this, hold, held_start](const HttpRequest& req, HttpResponse& res, int n) {
      res = test::RangeResponse(req, content_);
      if (rangeStart(req) != held_start || n != 1) return;
      sync::UniqueLock lock(hold->mu);
      ++hold->held;
      // The bound only keeps a broken client from hanging the test.
      if (!hold->cv.WaitFor(lock, std::chrono::seconds(60),
                             [&] { return hold->covered >= static_cast<int64_t>(kPieced / 2); })) {
        ADD_FAILURE() << "half the file never arrived while a piece was held";
      }
    });
    HTTPFetcher f = Fetcher();
    f.tuning.progress_tick = std::chrono::milliseconds(2);
    auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), Dest(), Manifest(), kPieced, independent,
                                       [hold](int64_t n) {
                                         {
                                           sync::MutexLock lock(hold->mu);
                                           hold->covered = std::max(hold->covered, n);
                                         }
                                         hold->cv.NotifyAll();
                                       });
    ASSERT_TRUE(got) << got.error().Message();
    auto [src, sum] = test::RunCommand("sha256sum '" + Dest() + "'");
    ASSERT_EQ(src, 0) << sum;
    EXPECT_EQ(sum.substr(0, 64), independent);
    EXPECT_EQ(readFile(Dest()), content_);
    {
      sync::MutexLock lock(hold->mu);
      EXPECT_EQ(hold->held, 1);
    }
    // Pieces: more requests than segments, some beginning inside one.
    size_t inside = 0;
    for (const auto& r : server_->Requests()) {
      const int64_t start = rangeStart(r);
      inside += std::none_of(plan_.begin(), plan_.end(), [&](const auto& seg) { return seg.Start == start; }) ? 1 : 0;
    }
    EXPECT_GT(server_->RequestCount(), plan_.size());
    EXPECT_GT(inside, 0u);
    EXPECT_EQ(Events("http_segment_completed") - completed_before, 8);
  }
}

// A byte that differs from the declared content, deep in a segment cut
// into pieces: the digest taken while the pieces arrived refuses it, and
// the part file and the manifest stay for a later call.
TEST_F(DownloadTest, AByteChangedOnTheWayIsRefusedAfterThePiecesArrive) {
  content_ = makeContent(kPieced);
  plan_ = HTTPArtifactPlan(kPieced);
  served_ = content_;
  const size_t at = static_cast<size_t>(plan_[6].Start) + (1 << 20) + 3;
  served_[at] = static_cast<char>(served_[at] ^ 0x20);
  Serve([this](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, served_); });
  auto got = Fetch(Fetcher());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dialer::ErrHTTPDigestMismatch)) << got.error().Message();
  EXPECT_EQ(readFile(Dest() + ".part"), served_);
  EXPECT_TRUE(std::filesystem::exists(Manifest()));
  EXPECT_FALSE(std::filesystem::exists(Dest()));
  // The manifest claims each segment with the digest of what the disk holds.
  const std::string manifest = readFile(Manifest());
  for (const auto& seg : plan_) {
    const std::string want = hexSha(std::string_view(served_).substr(static_cast<size_t>(seg.Start),
                                                                     static_cast<size_t>(seg.Length())));
    EXPECT_NE(manifest.find(want), std::string::npos) << "segment " << seg.Index;
  }
}

// Killed with five segments recorded and the sixth half written, the
// download resumes: what the manifest proves is hashed from the disk again
// (for the manifest's check and for the whole file's digest), only the
// unrecorded segments are asked for, and the result is the declared file.
// A byte changed on the disk in a recorded segment discards the manifest
// as a whole; one changed in an unrecorded segment is simply written over.
TEST_F(DownloadTest, ResumesAfterAKillAtARangeBoundaryAndVerifiesWhatItKept) {
  content_ = makeContent(kPieced);
  plan_ = HTTPArtifactPlan(kPieced);
  struct Case {
    const char* name;
    std::optional<int64_t> changed;  // a byte of the part file flipped before the restart
    bool resumes;                    // the manifest is still good
  };
  const Case cases[] = {
      {"as the kill left it", std::nullopt, true},
      {"a byte of a recorded segment changed", plan_[2].Start + 12345, false},
      {"a byte of the half-written segment changed", plan_[5].Start + 100, true},
  };
  // Everything before this offset arrives; from it on, nothing.
  const int64_t cut = plan_[5].Start + (1 << 20) + 777;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    server_->Stop();
    server_ = std::make_unique<HttpsServer>(ca_.IssueServer());
    Serve([this, cut](const HttpRequest& req, HttpResponse& res, int) {
      res = test::RangeResponse(req, content_);
      const int64_t start = rangeStart(req);
      if (start >= cut) {
        res.stall_after = 0;
      } else if (rangeEnd(req) >= cut) {
        res.stall_after = static_cast<size_t>(cut - start);
      }
    });
    const std::string dir = dir_.File("case" + std::to_string(k));
    std::filesystem::create_directories(dir);
    auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
    put("url", server_->URL("/a.bin"));
    put("ca.pem", ca_.cert_pem());
    put("sha", hexSha(content_));
    put("size", std::to_string(kPieced));
    auto child = test::CrashChild::Start("DownloadCrashChild.DownloadsUntilKilled", dir);
    ASSERT_TRUE(child.Started());
    const std::string manifest = dir + "/work/server.bin.manifest";
    size_t recorded = 0;
    for (int i = 0; i < 30000 && recorded < 5; ++i) {
      const std::string m = readFile(manifest);
      recorded = 0;
      for (size_t at = m.find("\"index\""); at != std::string::npos; at = m.find("\"index\"", at + 1)) ++recorded;
      if (recorded < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(recorded, 5u);
    child.Kill();
    const std::string part = dir + "/work/server.bin.part";
    ASSERT_EQ(std::filesystem::file_size(part), kPieced);
    if (c.changed) {
      std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(*c.changed);
      char b = 0;
      f.read(&b, 1);
      b = static_cast<char>(b ^ 1);
      f.seekp(*c.changed);
      f.write(&b, 1);
    }

    Serve([this](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, content_); });
    const size_t before = server_->RequestCount();
    HTTPFetcher f = Fetcher();
    f.identity.OperationID = "op-crash";
    f.identity.SourceRevision = 1;
    std::vector<int64_t> progress;
    auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), dir + "/work/server.bin", manifest,
                                       kPieced, hexSha(content_), [&](int64_t n) { progress.push_back(n); });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(readFile(dir + "/work/server.bin"), content_);
    EXPECT_FALSE(std::filesystem::exists(manifest));
    auto requests = server_->Requests();
    int64_t lowest = std::numeric_limits<int64_t>::max();
    for (size_t i = before; i < requests.size(); ++i) lowest = std::min(lowest, rangeStart(requests[i]));
    ASSERT_FALSE(progress.empty());
    if (c.resumes) {
      EXPECT_EQ(lowest, plan_[5].Start);
      EXPECT_GE(progress.front(), plan_[5].Start);
    } else {
      EXPECT_EQ(lowest, 0);
    }
  }
}

// The child of the crash test: downloads until the parent kills it,
// reporting the bytes it has secured.
TEST(DownloadCrashChild, DownloadsUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string dir = setup->path;
  const std::string url = readFile(dir + "/url");
  HTTPFetcher f;
  f.allowlist = *HTTPAllowlist::New({url.substr(0, url.rfind('/') + 1)});
  f.dialer = std::make_shared<dialer::PinnedDialer>(
      dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true});
  f.root_ca_pem = readFile(dir + "/ca.pem");
  f.identity = {.OperationID = "op-crash", .ReleaseID = "rel-1", .SourceID = "src-1", .SourceRevision = 1,
                .ArtifactID = "server", .SizeBytes = 0, .SHA256 = "", .URLIdentity = ""};
  HTTPDownloadResources resources{SystemClockInstance()};
  f.resources = &resources;
  f.clock = &SystemClockInstance();
  const int reports = setup->reports;
  const std::string size = readFile(dir + "/size");
  auto got = f.FetchParallelArtifact(Background(), url, dir + "/work/server.bin", dir + "/work/server.bin.manifest",
                                     size.empty() ? static_cast<int64_t>(kSize) : std::stoll(size),
                                     readFile(dir + "/sha"), [reports](int64_t n) { test::Report(reports, n); });
  ADD_FAILURE() << "the download should have been killed: " << (got ? "done" : got.error().Message());
}

TEST_F(DownloadTest, ResumesFromTheManifestAfterTheProcessWasKilled) {
  // Segments 6 and 7 stall forever; the others complete and are recorded.
  const int64_t stalled_from = plan_[6].Start;
  Serve([&](const HttpRequest& req, HttpResponse& res, int) {
    res = test::RangeResponse(req, content_);
    if (rangeStart(req) >= stalled_from) res.stall_after = 0;
  });
  const std::string dir = dir_.path().string();
  dir_.Write("url", server_->URL("/a.bin"));
  dir_.Write("ca.pem", ca_.cert_pem());
  dir_.Write("sha", hexSha(content_));
  auto child = test::CrashChild::Start("DownloadCrashChild.DownloadsUntilKilled", dir);
  ASSERT_TRUE(child.Started());
  const int64_t six = plan_[6].Start;
  int64_t seen = 0;
  int after = 0;
  // Once six segments are covered, one more report comes from a later flush,
  // after the collector recorded them.
  for (int64_t v = 0; child.Read(v);) {
    seen = v;
    if (seen >= six && ++after >= 3) break;
  }
  ASSERT_GE(seen, six);
  for (int i = 0; i < 5000; ++i) {
    std::string m = readFile(dir + "/work/server.bin.manifest");
    size_t n = 0;
    for (size_t at = m.find("\"index\""); at != std::string::npos; at = m.find("\"index\"", at + 1)) ++n;
    if (n >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.Kill();
  ASSERT_TRUE(std::filesystem::exists(dir + "/work/server.bin.part"));

  // The restarted download asks only for what the manifest does not prove.
  Serve([&](const HttpRequest& req, HttpResponse& res, int) { res = test::RangeResponse(req, content_); });
  const size_t before = server_->RequestCount();
  HTTPFetcher f = Fetcher();
  f.identity.OperationID = "op-crash";
  f.identity.SourceRevision = 1;
  std::vector<int64_t> progress;
  auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), dir + "/work/server.bin",
                                     dir + "/work/server.bin.manifest", kSize, hexSha(content_),
                                     [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readFile(dir + "/work/server.bin"), content_);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size() - before, 2u);
  for (size_t i = before; i < requests.size(); ++i) EXPECT_GE(rangeStart(requests[i]), stalled_from);
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.front(), six);
  EXPECT_FALSE(std::filesystem::exists(dir + "/work/server.bin.manifest"));
}

}  // namespace
}  // namespace qb::gamehost::download
