// The disk a deployment needs, in the supervisor's resource policy: the
// release's installed, runtime-copy and temporary bytes (a SteamCMD
// bootstrap substitution raises the temporary peak), the adapter's save
// estimate and the instance's signed reserves. The release is admitted
// against a fresh measurement of the instance's volume before any payload
// is acquired, and again, with the payload's bytes known, once it is
// staged.
//
//   DeploymentResourceInputs in{.Release = &release, .Adapter = &loaded, .Desired = &desired, .Paths = paths};
//   QB_CHECK(admitDiskBeforeAcquire(ctx, in, [&](auto& c, auto& p) { return native.MeasureCapacity(c, p); }));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/tool_package.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/resources.h"

namespace qb::gamehost::deployment {

// What a temporary peak grows by for each runtime package the SteamCMD
// bootstrap tool replaces, on top of the tool's own size.
inline constexpr std::int64_t kBootstrapTemporaryAllowance = 536'870'912;

// The deployment facts the policy is built from; the pointers are borrowed.
struct DeploymentResourceInputs {
  const distribution::GameReleaseV1* Release = nullptr;
  // The bootstrap binding and its selected tool package, when bound.
  const distribution::SteamBootstrapBindingV1* Bootstrap = nullptr;
  const distribution::ToolPackageV1* BootstrapTool = nullptr;
  const adapter::Loaded* Adapter = nullptr;
  const DesiredInstance* Desired = nullptr;
  runtime::InstancePaths Paths;
};

// The release's needs with nothing staged yet.
Result<runtime::ResourcePolicy> releaseResourcePolicy(const DeploymentResourceInputs& in);
// The same with a staged payload of that many bytes in payload_dir, which
// must share the volume of the instance's root and install directory.
Result<runtime::ResourcePolicy> resourcePolicyForPayload(const DeploymentResourceInputs& in,
                                                         const std::string& payload_dir, std::int64_t materialized);
// The volume measurement of an instance's directories (the native
// adapter's MeasureCapacity).
using CapacityMeter =
    std::function<Result<runtime::CapacityMeasurement>(const Context&, const runtime::InstancePaths&)>;

// Nothing when the instance has no pending disk commitment; else the release
// policy judged against a fresh measurement of the instance's volume.
Error admitDiskBeforeAcquire(const Context& ctx, const DeploymentResourceInputs& in, const CapacityMeter& measure);

}  // namespace qb::gamehost::deployment
