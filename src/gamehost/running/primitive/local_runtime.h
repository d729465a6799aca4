// The primitive runtime of this node's own steps.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/running/primitive/executor.h"

namespace qb::gamehost {

class ArchiveRuntime;
class ConfigRenderRuntime;
class DistributionRuntime;

// The primitives the node runs itself while it builds an install or a
// start: configuration rendering, and for an install the distribution and
// the archive runtimes. One not given, and every other primitive, is
// unavailable.
class LocalPrimitiveRuntime final : public PrimitiveRuntime {
 public:
  LocalPrimitiveRuntime(const ConfigRenderRuntime* render, DistributionRuntime* distribution, ArchiveRuntime* archive);
  Error ExecuteArchive(const Context& ctx, const adapter::ArchiveAction& action) override;
  Error ExecuteDistribution(const Context& ctx, const adapter::DistributionAction& action) override;
  Error ExecuteMod(const Context& ctx, const adapter::ModAction& action) override;
  Error ExecutePlayer(const Context& ctx, const adapter::PlayerAction& action) override;
  Error ExecuteSave(const Context& ctx, const adapter::SaveAction& action) override;
  Result<HealthQueryFields> QueryHealth(const Context& ctx, const adapter::HealthQueryAction& action) override;
  Error RenderConfig(const Context& ctx, const adapter::ConfigRenderAction& action) override;

 private:
  const ConfigRenderRuntime* render_;
  DistributionRuntime* distribution_;
  ArchiveRuntime* archive_;
};

}  // namespace qb::gamehost
