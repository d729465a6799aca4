/*
 * Drives the recording functions against an in-memory meter and a log sink that keeps its records,
 * then compares what reached each side. One fixture object serves each test: the context carries a
 * logger that feeds the sink, while the meter is passed by pointer on the call, so either side can
 * be taken away without the other. Measurements and log records follow different rules, since a
 * call may count without logging or log without counting, and the tests therefore check both after
 * the same calls. Records are read by index, so the order of the calls in a test matters.
 */
#include "modmanager/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <memory>

#include "modmanager/domain/errors.h"
#include "support/log_capture.h"

namespace qb::modmanager::telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const domain::ID kInstance = "01890a5d-ac96-774b-bcce-b302099a8001";
const domain::ID kSource = "01890a5d-ac96-774b-bcce-b302099a8002";
const domain::ID kPlan = "01890a5d-ac96-774b-bcce-b302099a8003";

// A binding that validates: both counters are at least 1. The attempt, 2, differs from the command
// sequence, 7, so a log field filled from the wrong one would show.
modwire::Binding binding() {
  return modwire::Binding{"01890a5d-ac96-774b-bcce-b302099a8004", kInstance, "01890a5d-ac96-774b-bcce-b302099a8005",
                       "01890a5d-ac96-774b-bcce-b302099a8006", 2, 7};
}

class Telemetry : public ::testing::Test {
 protected:
  // Looks an attribute up by key and takes the first match. A missing key gives a marker rather
  // than an empty string, because some records carry a key with an empty value and the tests must
  // tell the two apart.
  std::string attr(const test::CapturedRecord& r, std::string_view key) {
    for (const auto& [k, v] : r.attrs) {
      if (k == key) return v;
    }
    return "<absent>";
  }

  metrics::InMemory metrics_;
  // Members are initialised in the order they are declared: the logger needs the sink and the
  // context needs the logger, so these three must stay in this order.
  std::shared_ptr<test::LogCapture> capture_ = std::make_shared<test::LogCapture>();
  log::Logger logger_{capture_};
  Context ctx_ = WithLogger(Background(), logger_);
};

TEST_F(Telemetry, OperationFields) {
  Context op = WithOperation(ctx_, kPlan, binding());
  Stage(op, &metrics_, "COMMITTING", milliseconds(1500));
  // An empty plan id is not a valid identifier, so this record must lack plan_id while it keeps
  // the fields taken from the binding.
  Stage(WithOperation(ctx_, domain::ID(), binding()), &metrics_, "PREPARING", seconds(1));
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "模组节点阶段耗时");
  EXPECT_EQ(attr(records[0], "operation_id"), binding().OperationID.String());
  EXPECT_EQ(attr(records[0], "instance_id"), kInstance.String());
  EXPECT_EQ(attr(records[0], "attempt"), "2");
  EXPECT_EQ(attr(records[0], "plan_id"), kPlan.String());
  // Durations are logged in seconds with their fraction: 1500 ms becomes 1.5.
  EXPECT_EQ(attr(records[0], "duration_seconds"), "1.5");
  EXPECT_EQ(attr(records[1], "plan_id"), "<absent>");
  EXPECT_EQ(attr(records[1], "attempt"), "2");

  // A binding that does not validate leaves the context as it was.
  modwire::Binding zero = binding();
  zero.Attempt = 0;
  // Comparing nodes checks identity, not content: the same node means that no new layer was put on
  // the context.
  EXPECT_EQ(WithOperation(ctx_, kPlan, zero).node(), ctx_.node());
  modwire::Binding bad = binding();
  bad.InstanceID = "x";
  EXPECT_EQ(WithOperation(ctx_, kPlan, bad).node(), ctx_.node());
  // Wrapping with the discarding logger must not hide the one already carried, or deeper layers
  // would fall silent.
  EXPECT_EQ(WithLogger(ctx_, log::Discard()).node(), ctx_.node());
  // A context without a logger answers the discarding one.
  EXPECT_FALSE(Logger(Background()).Enabled(log::Level::Error));
  EXPECT_EQ(Logger(ctx_).handler(), logger_.handler());
}

// The table pins the order in which an error is classified as well as the codes themselves, mostly
// through wrapped errors, since the code must be found at depth.
TEST_F(Telemetry, ErrorCodes) {
  auto [canceled_ctx, cancel] = WithCancel(Background());
  cancel();
  const domain::ModError mod = *domain::NewModError("MOD_PLAN_STALE", "00000000-0000-7000-8000-000000000000");
  const struct {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"none", Error(), "OK"},
      {"canceled and coded", Join(mod.AsError(), Wrap(ErrCanceled, "wait: %w")), "CANCELED"},
      {"deadline", Wrap(ErrDeadlineExceeded, "x: %w"), "DEADLINE"},
      {"invalid value", Wrap(domain::ErrInvalidValue, "decode: %w"), "MOD_INVALID_INPUT"},
      {"mod error", Wrap(mod.AsError(), "apply: %w"), "MOD_PLAN_STALE"},
      {"known code", domain::ErrorCode("MOD_NOT_FOUND").AsError(), "MOD_NOT_FOUND"},
      {"unknown code", domain::ErrorCode("MOD_SOMETHING_ELSE").AsError(), "MOD_WRITE_FAILED"},
      {"plain error", Error::New("disk on fire"), "MOD_WRITE_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.want) << c.name;
}

TEST_F(Telemetry, SourceCacheAndDownload) {
  // 304 counts as ok: an unchanged source is a successful answer.
  SourceHTTP(ctx_, &metrics_, kInstance, kSource, 304);
  // Status 0 stands for no response at all and lands in the same outcome as a server error.
  SourceHTTP(ctx_, &metrics_, kInstance, kSource, 0);
  SourceHTTP(ctx_, &metrics_, kInstance, kSource, 429);
  // An invalid instance id suppresses the log record but not the count. That is why failed reaches
  // 2 below, from status 0 and status 500, while just one failed record is captured.
  SourceHTTP(ctx_, &metrics_, "bad", kSource, 500);
  EXPECT_EQ(metrics_.Counter("mod_source_requests", {{"outcome", "ok"}}), 1u);
  EXPECT_EQ(metrics_.Counter("mod_source_requests", {{"outcome", "failed"}}), 2u);
  EXPECT_EQ(metrics_.Counter("mod_source_requests", {{"outcome", "rate_limited"}}), 1u);

  Cache(ctx_, &metrics_, true, true);
  // The metadata lookup is counted but leaves no record; the artifact lookup does both.
  Cache(ctx_, &metrics_, false, false);
  EXPECT_EQ(metrics_.Counter("mod_cache_lookups", {{"kind", "artifact"}, {"hit", "true"}}), 1u);
  EXPECT_EQ(metrics_.Counter("mod_cache_lookups", {{"kind", "metadata"}, {"hit", "false"}}), 1u);

  // With no elapsed time there is no rate to compute, so the throughput histogram gets no sample
  // and the log shows 0. The stall of 3 seconds is still recorded.
  Download(ctx_, &metrics_, kInstance, kSource, 0, Duration::zero(), seconds(3));
  // 4096 bytes in 2 seconds give the single throughput sample, 2048. A stall of zero adds no
  // sample to the other histogram.
  Download(ctx_, &metrics_, kInstance, kSource, 4096, seconds(2), Duration::zero());
  EXPECT_EQ(metrics_.Histogram("mod_download_throughput").values, std::vector<double>{2048});
  EXPECT_EQ(metrics_.Histogram("mod_download_no_progress").values, std::vector<double>{3});

  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 5u);  // two failed requests with valid ids, one artifact lookup, two downloads
  EXPECT_EQ(records[0].message, "模组来源请求未成功");
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(attr(records[0], "outcome"), "failed");
  EXPECT_EQ(attr(records[1], "outcome"), "rate_limited");
  EXPECT_EQ(records[2].message, "模组制品缓存观测");
  EXPECT_EQ(attr(records[2], "cache_hit"), "true");
  EXPECT_EQ(records[3].message, "模组下载传输观测");
  EXPECT_EQ(attr(records[3], "bytes_per_second"), "0");
  EXPECT_EQ(attr(records[3], "no_progress_seconds"), "3");
  EXPECT_EQ(attr(records[4], "bytes"), "4096");
}

TEST_F(Telemetry, StagesAndMirrorDownloads) {
  // QUEUED is not one of the measured stages, so it yields neither a sample nor a record.
  Stage(ctx_, &metrics_, "QUEUED", seconds(1));
  Stage(ctx_, &metrics_, "ROLLING_BACK", seconds(2));
  EXPECT_EQ(metrics_.Histogram("mod_stage_duration", {{"stage", "QUEUED"}}).count, 0u);
  EXPECT_EQ(metrics_.Histogram("mod_stage_duration", {{"stage", "ROLLING_BACK"}}).values, std::vector<double>{2});

  // A successful download is measured but not logged, so the only mirror record below comes from
  // the failure.
  NodeCOSDownload(ctx_, &metrics_, kPlan, kSource, "cdn.example.net", 200, true, "ok", "OK", milliseconds(250));
  // Three inputs are replaced here: the unknown result counts as failed, the empty error code is
  // logged as MOD_SOURCE_UNAVAILABLE, and the invalid operation id is logged as an empty string.
  NodeCOSDownload(ctx_, &metrics_, "bad", kSource, "cdn.example.net", 503, false, "exploded", "", milliseconds(1200));
  EXPECT_EQ(metrics_.Counter("qb_node_mod_cos_download", {{"cache_hit", "true"}, {"result", "ok"}}), 1u);
  EXPECT_EQ(metrics_.Counter("qb_node_mod_cos_download", {{"cache_hit", "false"}, {"result", "failed"}}), 1u);
  EXPECT_EQ(metrics_.Histogram("qb_node_mod_cos_download_duration").values, (std::vector<double>{0.25, 1.2}));

  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);  // the rollback stage and the failed download
  const auto& warn = records[1];
  EXPECT_EQ(warn.level, log::Level::Warn);
  EXPECT_EQ(warn.message, "节点模组 COS/CDN 下载校验未成功");
  // The key is present with an empty value; an absent key would give the marker instead.
  EXPECT_EQ(attr(warn, "operation_id"), "");
  EXPECT_EQ(attr(warn, "package_ref"), kSource.String());
  EXPECT_EQ(attr(warn, "error_code"), "MOD_SOURCE_UNAVAILABLE");
  EXPECT_EQ(attr(warn, "http_status"), "503");
  EXPECT_EQ(attr(warn, "elapsed_ms"), "1200");
}

TEST_F(Telemetry, NoLoggerStillRecords) {
  // The background context carries no logger, so the fixture's sink must stay empty even though
  // the meter gets both measurements.
  Stage(Background(), &metrics_, "VALIDATING", seconds(1));
  SourceHTTP(Background(), &metrics_, kInstance, kSource, 500);
  EXPECT_EQ(metrics_.Histogram("mod_stage_duration", {{"stage", "VALIDATING"}}).count, 1u);
  EXPECT_EQ(metrics_.Counter("mod_source_requests", {{"outcome", "failed"}}), 1u);
  EXPECT_TRUE(capture_->Records().empty());
  EXPECT_EQ(Instruments().size(), 15u);
}

// A caller given no meter measures nothing, and still logs.
TEST_F(Telemetry, NoMeterStillLogs) {
  Stage(ctx_, nullptr, "VALIDATING", seconds(1));
  Cache(ctx_, nullptr, true, false);
  EXPECT_EQ(metrics_.Histogram("mod_stage_duration", {{"stage", "VALIDATING"}}).count, 0u);
  EXPECT_EQ(metrics_.CounterTotal("mod_cache_lookups"), 0u);
  // One record for the stage and one for the artifact lookup: a null meter drops the measurement
  // alone.
  EXPECT_EQ(capture_->Records().size(), 2u);
}

}  // namespace
}  // namespace qb::modmanager::telemetry
