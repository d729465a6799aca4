// The environment query: whether this PC can run a signed game release —
// platform, the operating-system components the release's source policy
// declares, disk space for its size budget — and, for a failed operation
// of an instance, whether its configuration is still retained. All
// outcomes are in the reply, with a stable digest of the facts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution::observe {

inline const Error ErrEnvironmentProbeUnavailable = Error::New("environment probe is unavailable on this platform");

struct LinuxOSReleaseFacts {
  std::string ID;
  std::string VersionID;
};

// What the query reads of the machine.
struct EnvironmentProbes {
  // The runtime version for an architecture; never found on this platform.
  std::function<std::optional<std::string>(std::string_view architecture)> WindowsVCRuntime;
  std::function<std::optional<LinuxOSReleaseFacts>()> LinuxOSRelease;
  std::function<Result<std::uint64_t>(const std::string& path)> VolumeFreeBytes;
};
// The probes of this machine: os-release for the Linux facts, the file
// system's free bytes (reserved blocks included) for a volume.
EnvironmentProbes LinuxEnvironmentProbes();

// The bytes the size budget needs on disk. A negative member cannot be a
// size: nothing, which the query answers as not enough space. The sum
// saturates instead of wrapping around to a small number.
std::optional<std::uint64_t> requiredDiskBytes(const distribution::SizeBudget& budget);

// One control session's query function.
class EnvironmentQueryCore {
 public:
  EnvironmentQueryCore(Journal& journal, EnvironmentReleaseResolver& releases,
                       std::function<std::shared_ptr<const DirectoryLayout>()> layout, EnvironmentProbes probes,
                       const Clock& clock, hostplatform::Info platform, std::vector<std::string> primitives,
                       std::string host_id)
      : journal_(journal),
        releases_(releases),
        layout_(std::move(layout)),
        probes_(std::move(probes)),
        clock_(clock),
        platform_(std::move(platform)),
        primitives_(std::move(primitives)),
        hostID_(std::move(host_id)) {}

  // Never an error: a release that cannot be resolved answers "UNAVAILABLE".
  Result<environmentquery::Response> Execute(const Context& ctx, const environmentquery::Request& request) const;

 private:
  std::pair<std::vector<environmentquery::Dependency>, bool> dependencies(
      const distribution::GameReleaseV1& release, const distribution::SourcePolicyV2& policy) const;
  std::optional<environmentquery::RetainedConfiguration> retained(const Context& ctx,
                                                                  std::string_view instance_id) const;

  Journal& journal_;
  EnvironmentReleaseResolver& releases_;
  std::function<std::shared_ptr<const DirectoryLayout>()> layout_;
  EnvironmentProbes probes_;
  const Clock& clock_;
  hostplatform::Info platform_;
  std::vector<std::string> primitives_;
  std::string hostID_;
};

// The facts digest of a reply's sorted dependencies, platform and request.
std::array<std::uint8_t, 32> environmentFactsDigest(const environmentquery::Request& request,
                                                    const std::vector<environmentquery::Dependency>& dependencies,
                                                    const environmentquery::Platform& platform);

}  // namespace qb::gamehost::execution::observe
