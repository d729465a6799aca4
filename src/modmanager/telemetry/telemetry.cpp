/*
 * Turns mod manager events into metric samples and log lines. Callers put a logger into the
 * context with WithLogger, WithOperation adds the operation's ids to it, and the recording
 * functions fetch it back through Logger. The meter is passed separately and may be null; a
 * missing meter or logger is replaced by a discarding one. Free text is reduced to fixed sets
 * before it becomes a metric label, while ids and hosts go to the log alone.
 */
#include "modmanager/telemetry/telemetry.h"

#include <charconv>
#include <chrono>

#include "modmanager/domain/errors.h"
#include "platform/observability/creation_stop_metrics.h"

namespace qb::modmanager::telemetry {

namespace {

using observability_seconds = double (*)(Duration);
// The declared pointer type pins the signature, Duration in and double out, so a change to
// durationSeconds that breaks it stops the build here.
constexpr observability_seconds seconds = &platform::observability::durationSeconds;

// Names shared by the table and the recording calls below, so a sample cannot drift from its
// declared instrument.
constexpr std::string_view kSourceRequests = "mod_source_requests";
constexpr std::string_view kCacheLookups = "mod_cache_lookups";
constexpr std::string_view kDownloadThroughput = "mod_download_throughput";
constexpr std::string_view kDownloadNoProgress = "mod_download_no_progress";
constexpr std::string_view kStageDuration = "mod_stage_duration";
constexpr std::string_view kCOSDownload = "qb_node_mod_cos_download";
constexpr std::string_view kCOSDownloadDuration = "qb_node_mod_cos_download_duration";

// The size is written out here and in the return type of Instruments. An extra row fails to
// compile, but a missing one would leave a blank instrument at the end, so change the number
// together with the rows.
constexpr std::array<Instrument, 15> kInstruments = {{
    {kSourceRequests, InstrumentKind::Counter, "", ""},
    {"mod_catalog_age", InstrumentKind::Histogram, "s", ""},
    {"mod_plan_blocked", InstrumentKind::Counter, "", ""},
    {kCacheLookups, InstrumentKind::Counter, "", ""},
    {kDownloadThroughput, InstrumentKind::Histogram, "By/s", ""},
    {kDownloadNoProgress, InstrumentKind::Histogram, "s", ""},
    {kStageDuration, InstrumentKind::Histogram, "s", ""},
    {"mod_stage_receipt_interval", InstrumentKind::Histogram, "s", ""},
    {"mod_recovery_failures", InstrumentKind::Counter, "", ""},
    {"mod_load_observations", InstrumentKind::Counter, "", ""},
    {"qb_mod_update_check_items", InstrumentKind::Counter, "", "统一双通道检查更新逐项检出分布计数"},
    {"qb_mod_update_batch", InstrumentKind::Counter, "", "批量直接更新批次终态计数"},
    {"qb_mod_update_batch_items", InstrumentKind::Counter, "", "批量直接更新子项执行结果分布计数"},
    {kCOSDownload, InstrumentKind::Counter, "", "节点动态 COS/CDN 模组下载结果计数"},
    {kCOSDownloadDuration, InstrumentKind::Histogram, "s", "节点动态 COS/CDN 模组下载耗时（秒）"},
}};

// The given meter, or the discarding one, so no caller needs a check.
metrics::Metrics& record(metrics::Metrics* meter) { return meter != nullptr ? *meter : metrics::Discard(); }

// WithLogger and WithOperation store under this same key, so the logger set last is the one a
// derived context yields.
const ContextKey<log::Logger> kLoggerKey{"mod manager logger"};

// Static because Logger returns a reference to it, which must stay valid after the call.
const log::Logger& discardLogger() {
  static const log::Logger discard = log::Discard();
  return discard;
}

// The shortest text that reads back as v: log values have no float kind.
std::string floatText(double v) {
  // The shortest form of a double needs at most 24 characters, so 32 is enough. to_chars writes no
  // terminator; the returned end pointer gives the length.
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

bool validID(const domain::ID& id) { return !id.Validate(); }

// Holds the result label to five values. Matching is exact, so "timeout" and "OK" both become
// "failed". The returned view points to a literal, not to the caller's text.
std::string_view cosResult(std::string_view result) {
  for (std::string_view known : {"ok", "failed", "canceled", "file_conflict", "source_unavailable"}) {
    if (result == known) return known;
  }
  return "failed";
}

}  // namespace

const std::array<Instrument, 15>& Instruments() { return kInstruments; }

Context WithLogger(const Context& ctx, log::Logger logger) {
  // A discarding logger is not stored, so passing one does not silence a logger the context
  // already carries.
  if (logger.handler() == log::DiscardHandler()) return ctx;
  return qb::WithValue(ctx, kLoggerKey, std::move(logger));
}

// The carried logger or the discarding one, so no caller needs a check.
const log::Logger& Logger(const Context& ctx) {
  // The result may point to the logger held by the context, so do not keep it longer than that
  // context.
  const log::Logger* l = ctx.Value(kLoggerKey);
  return l != nullptr ? *l : discardLogger();
}

// Returns the context unchanged when the binding is invalid, so log lines do not carry half an
// operation's ids. Fields are added to the logger already carried, not to a fresh one.
Context WithOperation(const Context& ctx, const domain::ID& plan_id, const modwire::Binding& binding) {
  if (binding.Validate()) return ctx;
  log::Logger l = Logger(ctx).With({{"operation_id", binding.OperationID.String()},
                                    {"instance_id", binding.InstanceID.String()},
                                    {"attempt", binding.Attempt}});
  // The plan id is optional: an empty or malformed one drops this field and keeps the others.
  if (validID(plan_id)) l = l.With({{"plan_id", plan_id.String()}});
  return qb::WithValue(ctx, kLoggerKey, std::move(l));
}

// The first match wins, so a cancellation or deadline is reported as such before any domain code
// is looked for. An error that yields no acceptable code ends as MOD_WRITE_FAILED.
std::string ErrorCode(const Error& err) {
  if (!err) return "OK";
  if (Is(err, ErrCanceled)) return "CANCELED";
  if (Is(err, ErrDeadlineExceeded)) return "DEADLINE";
  if (Is(err, domain::ErrInvalidValue)) return "MOD_INVALID_INPUT";
  // A ModError that fails its own validation is not quoted; it falls through to the checks below.
  if (const domain::ModError* m = As<domain::ModError>(err); m != nullptr && !m->Validate()) return m->Code.Text();
  const domain::ErrorCode code = domain::CodeOf(err);
  // Building a ModError serves as the test of whether the code is acceptable. The built error is
  // dropped, and the id passed in does not reach the result.
  if (!code.empty() && domain::NewModError(code, "00000000-0000-7000-8000-000000000000").has_value()) {
    return code.Text();
  }
  return "MOD_WRITE_FAILED";
}

void SourceHTTP(const Context& ctx, metrics::Metrics* meter, const domain::ID& instance_id, const domain::ID& source_id,
                int status) {
  std::string_view outcome = "failed";
  // 304 counts as success because it answers a conditional request whose content has not changed.
  // Other statuses outside 2xx, such as 302 or 503, stay "failed", apart from 429 below.
  if ((status >= 200 && status <= 299) || status == 304) {
    outcome = "ok";
  } else if (status == 429) {
    outcome = "rate_limited";
  }
  record(meter).Add(kSourceRequests, {{"outcome", std::string(outcome)}});
  // The counter above has already moved, so bad ids cost the log line but not the sample.
  if (outcome != "ok" && validID(instance_id) && validID(source_id)) {
    Logger(ctx).Debug("模组来源请求未成功",
                      {{"instance_id", instance_id.String()}, {"source_id", source_id.String()}, {"outcome", outcome}});
  }
}

// Both kinds are counted, but metadata lookups are not logged.
void Cache(const Context& ctx, metrics::Metrics* meter, bool artifact, bool hit) {
  record(meter).Add(kCacheLookups, {{"kind", artifact ? "artifact" : "metadata"}, {"hit", hit ? "true" : "false"}});
  if (artifact) Logger(ctx).Info("模组制品缓存观测", {{"cache_hit", hit}});
}

void Download(const Context& ctx, metrics::Metrics* meter, const domain::ID& instance_id, const domain::ID& source_id,
              std::uint64_t bytes, Duration elapsed, Duration no_progress) {
  double per_second = 0;
  // Avoids a division by zero and keeps empty transfers out of the histogram; the log then shows a
  // rate of 0. For example, 10485760 bytes in 2 seconds give 5242880 bytes per second.
  if (bytes > 0 && elapsed > Duration::zero()) {
    per_second = static_cast<double>(bytes) / seconds(elapsed);
    record(meter).Observe(kDownloadThroughput, {}, per_second);
  }
  const double stalled = seconds(no_progress);
  // A download that did not stall adds no sample, yet its zero still appears in the log line.
  if (no_progress > Duration::zero()) record(meter).Observe(kDownloadNoProgress, {}, stalled);
  if (validID(instance_id) && validID(source_id)) {
    Logger(ctx).Info("模组下载传输观测", {{"source_id", source_id.String()},
                                          {"bytes", bytes},
                                          {"bytes_per_second", floatText(per_second)},
                                          {"no_progress_seconds", floatText(stalled)}});
  }
}

void Stage(const Context& ctx, metrics::Metrics* meter, std::string_view stage, Duration elapsed) {
  // An unknown stage is dropped from both metric and log, which limits the label to these four
  // exact spellings.
  if (stage != "PREPARING" && stage != "VALIDATING" && stage != "COMMITTING" && stage != "ROLLING_BACK") return;
  const double s = seconds(elapsed);
  record(meter).Observe(kStageDuration, {{"stage", std::string(stage)}}, s);
  Logger(ctx).Info("模组节点阶段耗时", {{"stage", stage}, {"duration_seconds", floatText(s)}});
}

void NodeCOSDownload(const Context& ctx, metrics::Metrics* meter, const domain::ID& operation_id,
                     const domain::ID& package_ref, std::string_view mirror_host, int http_status, bool cache_hit,
                     std::string_view result, std::string_view error_code, Duration elapsed) {
  // Normalized once, so the label and the test for "ok" below cannot disagree.
  const std::string_view normalized = cosResult(result);
  record(meter).Add(kCOSDownload, {{"cache_hit", cache_hit ? "true" : "false"}, {"result", std::string(normalized)}});
  // Zero is a valid sample here, unlike in Download; a negative duration is skipped.
  if (elapsed >= Duration::zero()) record(meter).Observe(kCOSDownloadDuration, {}, seconds(elapsed));
  if (normalized == "ok") return;
  // Covers "canceled" as well as the failures. Invalid ids are logged as empty text so the warning
  // is still written, and the duration is cut to whole milliseconds, so 0.9 ms shows as 0.
  Logger(ctx).Warn("节点模组 COS/CDN 下载校验未成功",
                   {{"operation_id", validID(operation_id) ? operation_id.String() : std::string()},
                    {"package_ref", validID(package_ref) ? package_ref.String() : std::string()},
                    {"cdn_host", mirror_host},
                    {"http_status", http_status},
                    {"error_code", error_code.empty() ? std::string_view("MOD_SOURCE_UNAVAILABLE") : error_code},
                    {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
}

}  // namespace qb::modmanager::telemetry
