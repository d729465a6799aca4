/*
 * Carries a logger and one bootstrap binding's identifiers through a context and writes a timed
 * log record from them. WithSteamToolDiagnostic stores both under a key private to this file;
 * logSteamToolPhase looks them up there and stays silent when the context has none, so tool code
 * can call it without asking first.
 */
#include "gamehost/deploy/steamcmd/tool_phase.h"

#include <chrono>

namespace qb::gamehost::steamcmd {
namespace {

struct steamToolDiagnostic {
  log::Logger logger;
  std::vector<log::Attr> attributes;
};

constexpr ContextKey<steamToolDiagnostic> steamToolDiagnosticKey("steamToolDiagnostic");

}  // namespace

Context WithSteamToolDiagnostic(const Context& ctx, log::Logger logger,
                                const distribution::SteamBootstrapBindingV1* binding) {
  if (binding == nullptr) return ctx;
  steamToolDiagnostic d{std::move(logger),
                        {{"command_id", binding->OperationID},
                         {"instance_id", binding->InstanceID},
                         {"binding_id", binding->BindingID},
                         {"original_package_id", binding->OriginalPackageID},
                         {"selected_package_id", binding->SelectedPackageID},
                         {"platform_id", binding->PlatformID}}};
  return WithValue(ctx, steamToolDiagnosticKey, std::move(d));
}

void logSteamToolPhase(const Context& ctx, std::string_view phase, std::string_view result, Time started,
                       const std::vector<log::Attr>& extra, const Clock& clock) {
  const steamToolDiagnostic* d = ctx.Value(steamToolDiagnosticKey);
  // Tested before the attributes are built, so a logger that is off costs no more than the lookup.
  if (d == nullptr || !d->logger.Enabled(log::Level::Info)) return;
  // Whole milliseconds, truncated: 1.9 ms gives 1. The start has to be read from the same clock.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started).count();
  std::vector<log::Attr> attrs = {{"component", "gamehost_execution"},
                                  {"event_name", "steamcmd_tool_phase"},
                                  {"phase", phase},
                                  {"result", result},
                                  {"duration_ms", static_cast<std::int64_t>(ms)}};
  // Appended without looking for duplicates: an extra attribute named "phase" would appear beside
  // the first one.
  attrs.insert(attrs.end(), d->attributes.begin(), d->attributes.end());
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  d->logger.LogAttrs(log::Level::Info, "SteamCMD 工具阶段完成", attrs);
}

}  // namespace qb::gamehost::steamcmd
