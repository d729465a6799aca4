/*
 * Passes archive, distribution and configuration rendering actions to the runtime held for each
 * and returns its error unchanged, while the remaining primitives are refused outright. The three
 * pointers are set in the constructor and not owned, so the runtimes must outlive this object.
 */
#include "gamehost/running/primitive/local_runtime.h"

#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/configrender/render.h"

namespace qb::gamehost {

// Any of the three may be null: each forwarding method tests its own pointer before use.
LocalPrimitiveRuntime::LocalPrimitiveRuntime(const ConfigRenderRuntime* render, DistributionRuntime* distribution,
                                             ArchiveRuntime* archive)
    : render_(render), distribution_(distribution), archive_(archive) {}

Error LocalPrimitiveRuntime::ExecuteArchive(const Context& ctx, const adapter::ArchiveAction& action) {
  return archive_ ? archive_->ExecuteArchive(ctx, action) : ErrPrimitiveUnavailable;
}

Error LocalPrimitiveRuntime::ExecuteDistribution(const Context& ctx, const adapter::DistributionAction& action) {
  return distribution_ ? distribution_->ExecuteDistribution(ctx, action) : ErrPrimitiveUnavailable;
}

Error LocalPrimitiveRuntime::ExecuteMod(const Context&, const adapter::ModAction&) { return ErrPrimitiveUnavailable; }

Error LocalPrimitiveRuntime::ExecutePlayer(const Context&, const adapter::PlayerAction&) {
  return ErrPrimitiveUnavailable;
}

Error LocalPrimitiveRuntime::ExecuteSave(const Context&, const adapter::SaveAction&) { return ErrPrimitiveUnavailable; }

// Wrapped in Fail because this method returns a Result; the error inside is the one the other
// refusals give.
Result<HealthQueryFields> LocalPrimitiveRuntime::QueryHealth(const Context&, const adapter::HealthQueryAction&) {
  return Fail(ErrPrimitiveUnavailable);
}

Error LocalPrimitiveRuntime::RenderConfig(const Context& ctx, const adapter::ConfigRenderAction& action) {
  return render_ ? render_->RenderConfig(ctx, action) : ErrPrimitiveUnavailable;
}

}  // namespace qb::gamehost
