#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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
        std::lock_guard lock(mu_);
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
    f.logger = std::make_shared<const log::Logger>(logs_);
    f.root_ca_pem = ca_.cert_pem();
    f.tuning.retry_delay = [](int) { return std::chrono::milliseconds(1); };
    f.clock = &SystemClockInstance();
    return f;
  }

  Result<FetchedArtifact> Fetch(const HTTPFetcher& f, std::vector<int64_t>* progress = nullptr,
                                const Context& ctx = Background(), std::string sha = "") {
    return f.FetchParallelArtifact(ctx, server_->URL("/a.bin"), Dest(), Manifest(), kSize,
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
  std::mutex mu_;
  std::map<int64_t, int> per_start_;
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
  EXPECT_EQ(per_start_[bad_start], 6);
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
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  for (const auto& c : cuts) {
    EXPECT_EQ(per_start_[plan[c.segment].Start + static_cast<int64_t>(c.after)], 1) << "segment " << c.segment;
  }
  std::map<std::string, std::string> received;
  for (const auto& r : Records("http_segment_request_finished")) {
    if (r.at("resume_offset_bytes") == "0") received[r.at("segment_index")] = r.at("received_bytes");
  }
  for (const auto& c : cuts) EXPECT_EQ(received[std::to_string(c.segment)], std::to_string(c.after));
}

// The whole file's digest goes on from the first segment's own hash instead
// of reading those bytes back: that hash must cover exactly what the file
// holds there however the segment's requests went, and a file whose first
// bytes differ from the declared content must still fail the check.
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
      std::lock_guard lock(mu_);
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
      std::mutex mu;
      std::condition_variable cv;
      int64_t covered = 0;
      std::vector<int64_t> released;  // range starts, in the order answered
    };
    auto arrival = std::make_shared<Arrival>();
    Serve([this, arrival, order](const HttpRequest& req, HttpResponse& res, int) {
      res = test::RangeResponse(req, content_);
      int64_t before = 0;  // the bytes of the ranges due before this one
      for (int64_t seg : order) {
        if (plan_[static_cast<size_t>(seg)].Start == rangeStart(req)) break;
        before += plan_[static_cast<size_t>(seg)].Length();
      }
      std::unique_lock lock(arrival->mu);
      // The bound only keeps a broken client from hanging the test.
      if (!arrival->cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrival->covered >= before; })) {
        ADD_FAILURE() << "the ranges before " << rangeStart(req) << " never arrived";
      }
      arrival->released.push_back(rangeStart(req));
    });
    HTTPFetcher f = Fetcher();
    f.tuning.progress_tick = std::chrono::milliseconds(2);
    auto got = f.FetchParallelArtifact(Background(), server_->URL("/a.bin"), Dest(), Manifest(), kSize, independent,
                                       [arrival](int64_t n) {
                                         {
                                           std::lock_guard lock(arrival->mu);
                                           arrival->covered = std::max(arrival->covered, n);
                                         }
                                         arrival->cv.notify_all();
                                       });
    ASSERT_TRUE(got) << got.error().Message();
    auto [src, sum] = test::RunCommand("sha256sum '" + Dest() + "'");
    ASSERT_EQ(src, 0) << sum;
    EXPECT_EQ(sum.substr(0, 64), independent);
    EXPECT_EQ(readFile(Dest()), content_);
    // Each answer went out only once the ranges before it had arrived.
    std::vector<int64_t> want;
    for (int64_t seg : order) want.push_back(plan_[static_cast<size_t>(seg)].Start);
    std::lock_guard lock(arrival->mu);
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
  std::lock_guard lock(mu_);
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
    for (int i = 0; i < 5000 && server_->RequestCount() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c();
  });
  auto got = Fetch(Fetcher(), nullptr, ctx);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_EQ(resources_.ActiveFiles(), 0);
}

// The whole-file digest read during the transfer is trusted only while no
// byte a segment had counted is written again: every such write counts.
TEST(HTTPArtifactProgressTest, CountsWritesOfBytesAlreadyCounted) {
  HTTPArtifactProgress p(3, 3000);
  p.Written(0, 0, 0);      // a segment taken up: nothing written
  p.Written(0, 400, 400);  // appending
  p.Written(0, 1000, 600);
  p.Written(1, 500, 0);    // resumed from the manifest or a secured offset
  p.Written(1, 800, 300);
  EXPECT_EQ(p.Read().rewrites, 0);
  p.Written(0, 200, 200);  // started over from its first byte
  EXPECT_EQ(p.Read().rewrites, 1);
  p.Written(2, 64, 64);
  p.Written(2, 60, 10);  // overlapping its own counted bytes
  EXPECT_EQ(p.Read().rewrites, 2);
  p.Begin(1);  // taken up again in a later round where it had got to
  p.Written(1, 800, 0);
  p.Written(1, 850, 50);
  EXPECT_EQ(p.Read().rewrites, 2);
  p.Begin(1);  // taken up again from its first byte
  p.Written(1, 100, 100);
  EXPECT_EQ(p.Read().rewrites, 3);
  p.ResetAll();  // SINGLE mode's restart writes everything again
  EXPECT_EQ(p.Read().rewrites, 4);
  EXPECT_EQ(p.Read().parts, (std::vector<int64_t>{0, 0, 0}));
  p.Written(0, 100, 100);  // after the restart, appending again
  EXPECT_EQ(p.Read().rewrites, 4);
}

// The hash that follows the file in order sleeps until a write could
// lengthen what it can read: every counted write reaches it, marked when
// it wrote bytes counted before, and a reset reaches it for every segment.
TEST(HTTPArtifactProgressTest, TellsItsFollowerOfEveryCountedWrite) {
  HTTPArtifactProgress p(2, 2000);
  std::vector<std::pair<size_t, bool>> seen;
  p.changed = [&](size_t segment, bool rewrite) { seen.emplace_back(segment, rewrite); };
  p.Written(1, 300, 300);
  p.Written(0, 500, 0);  // resumed at a secured offset: nothing new, still counted
  p.Begin(0);            // a count set back is nothing to read
  p.Written(0, 100, 100);
  p.ResetAll();
  p.Written(5, 10, 10);  // no such segment: nothing counted
  const std::vector<std::pair<size_t, bool>> want{
      {1, false}, {0, false}, {0, true}, {HTTPArtifactProgress::kAllSegments, true}};
  EXPECT_EQ(seen, want);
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
  auto got = f.FetchParallelArtifact(Background(), url, dir + "/work/server.bin", dir + "/work/server.bin.manifest",
                                     kSize, readFile(dir + "/sha"), [reports](int64_t n) { test::Report(reports, n); });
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
