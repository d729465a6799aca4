// The record written when a phase of SteamCMD tool work ends (connection
// strategy, start-up, package lookup, unpack, workspace preparation, ...),
// with a uniform result word. The deployment carries its logger and its
// SteamCMD bootstrap binding in the context; tool work outside such a
// deployment writes no phase records.
//
//   Context c = WithSteamToolDiagnostic(ctx, deployment_logger, &binding);
//   logSteamToolPhase(c, "CONNECTION_STRATEGY", "DEFAULT", started, {{"attempt", 1}});
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/distribution/tool_package.h"

namespace qb::gamehost::steamcmd {

// A child of ctx that carries the logger (the discarding one: no record is written) and the binding's six
// attributes; ctx unchanged without a binding.
Context WithSteamToolDiagnostic(const Context& ctx, log::Logger logger,
                                const distribution::SteamBootstrapBindingV1* binding);

// Writes "SteamCMD 工具阶段完成" when ctx carries a diagnostic.
void logSteamToolPhase(const Context& ctx, std::string_view phase, std::string_view result, Time started,
                       const std::vector<log::Attr>& extra, const Clock& clock);

}  // namespace qb::gamehost::steamcmd
