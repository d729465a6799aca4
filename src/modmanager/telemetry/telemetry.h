// The mod manager's observability: a logger carried in the request context,
// so deep layers log with the fields of the operation they serve; one
// stable code for any error, for metrics and log fields; and the mod
// manager's instruments with the functions that record them, each into the
// meter its caller was given (none: the measurement is dropped, the log
// record still written). Nothing here fails or blocks, and a context
// without a logger simply drops the records.
//
//   ctx = telemetry::WithOperation(telemetry::WithLogger(ctx, logger), plan_id, binding);
//   telemetry::Stage(ctx, meter, "COMMITTING", elapsed);   // logs with operation_id, instance_id, attempt, plan_id
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::telemetry {

inline constexpr std::string_view kMeterName = "quillbrook/modmanager";

enum class InstrumentKind { Counter, Histogram };

struct Instrument {
  std::string_view Name;
  InstrumentKind Kind;
  std::string_view Unit;
  std::string_view Description;
};

// Every instrument of the meter, those that nothing in this system records
// included, for the exporter to describe.
const std::array<Instrument, 15>& Instruments();

// ctx carrying logger; ctx itself when logger is the discarding one, so
// that a logger ctx already carries stays.
Context WithLogger(const Context& ctx, log::Logger logger);
// The logger ctx carries, or the discarding one; valid while ctx is.
const log::Logger& Logger(const Context& ctx);
// ctx whose logger (the carried one, or the discarding one) adds
// operation_id, instance_id and attempt, and plan_id when plan_id is a
// valid identifier; ctx itself when binding does not validate.
Context WithOperation(const Context& ctx, const domain::ID& plan_id, const modwire::Binding& binding);

// "OK", "CANCELED", "DEADLINE", "MOD_INVALID_INPUT", a known mod error
// code, or "MOD_WRITE_FAILED" for anything else.
std::string ErrorCode(const Error& err);

// One request of the mod source HTTP client; status 0 when no response came.
void SourceHTTP(const Context& ctx, metrics::Metrics* meter, const domain::ID& instance_id, const domain::ID& source_id,
                int status);
// One lookup of the download cache: of an artifact (else of metadata).
void Cache(const Context& ctx, metrics::Metrics* meter, bool artifact, bool hit);
// One transfer attempt of the download cache.
void Download(const Context& ctx, metrics::Metrics* meter, const domain::ID& instance_id, const domain::ID& source_id,
              std::uint64_t bytes, Duration elapsed, Duration no_progress);
// The end of a transaction stage (PREPARING, VALIDATING, COMMITTING or
// ROLLING_BACK; other stages record nothing).
void Stage(const Context& ctx, metrics::Metrics* meter, std::string_view stage, Duration elapsed);
// One download from a server-granted mirror.
void NodeCOSDownload(const Context& ctx, metrics::Metrics* meter, const domain::ID& operation_id,
                     const domain::ID& package_ref, std::string_view mirror_host, int http_status, bool cache_hit,
                     std::string_view result, std::string_view error_code, Duration elapsed);

}  // namespace qb::modmanager::telemetry
