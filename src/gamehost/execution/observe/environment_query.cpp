/*
 * Answers an environment request by turning what the machine reports into a list of dependencies
 * and one status. ObserveRoad::EnvironmentQuery builds an immutable core and returns a function
 * that shares it. For each request the core resolves the release, judges it against the platform,
 * the policy and the disk, then sorts the list and takes the digest of it. An unmet need becomes
 * an entry with a reason code and turns the status to BLOCKED; it does not stop the reply.
 */
#include "gamehost/execution/observe/environment_query.h"

#include <algorithm>
#include <limits>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/adapter/capabilities.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution::observe {

namespace env = environmentquery;

// The download counts only when the budget states it. Installed 100, runtime copy 50, temporary 25
// and reserve 25 need 200 bytes; with a download of 40 they need 240.
std::optional<std::uint64_t> requiredDiskBytes(const distribution::SizeBudget& budget) {
  std::vector<std::int64_t> parts = {budget.InstalledBytes, budget.RuntimeCopyBytes, budget.TemporaryPeakBytes,
                                     budget.ProtectedDataReserveBytes};
  if (budget.DownloadBytes) parts.push_back(*budget.DownloadBytes);
  std::uint64_t total = 0;
  for (std::int64_t part : parts) {
    if (part < 0) return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(part);
    // Compares with the room left before adding, since the sum itself could wrap. Once the total
    // is at the maximum it stays there: no room is left, so a further part either saturates again
    // or is zero.
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + bytes;
  }
  return total;
}

EnvironmentProbes LinuxEnvironmentProbes() {
  EnvironmentProbes p;
  // Always empty, so a dependency that names the WINDOWS_VC_RUNTIME detector is reported as
  // missing here.
  p.WindowsVCRuntime = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  p.LinuxOSRelease = []() -> std::optional<LinuxOSReleaseFacts> {
    hostplatform::Info info = hostplatform::Current();
    // Another family, or an unknown release, gives no facts, and a dependency relying on them is
    // then missing.
    if (info.OSFamily != hostplatform::kOSFamilyUbuntu || info.OSRelease.empty()) return std::nullopt;
    return LinuxOSReleaseFacts{"ubuntu", info.OSRelease};
  };
  p.VolumeFreeBytes = [](const std::string& path) -> Result<std::uint64_t> {
    fs::SpaceInfo space = QB_TRY(fs::Space(path));
    return space.free;
  };
  return p;
}

std::array<std::uint8_t, 32> environmentFactsDigest(const env::Request& request,
                                                    const std::vector<env::Dependency>& dependencies,
                                                    const env::Platform& platform) {
  // This first line, the labels and the order of the fields are all part of the hashed bytes.
  // Changing any of them gives unchanged facts a new digest.
  std::string in = "quillbrook/gamehost/environment-facts/v1\n";
  in += "adapter=" + std::to_string(request.AdapterRevision) + "\n";
  in += "release=" + request.GameReleaseID + "\n";
  for (const env::Dependency& d : dependencies) {
    in += "dep=" + d.DependencyID;
    // The zero bytes keep neighbouring values apart; without them, text could move from one field
    // to the next and leave the hash the same. An absent version hashes like an empty one.
    in.push_back('\0');
    in += std::string("satisfied=") + (d.Satisfied ? "true" : "false");
    in.push_back('\0');
    in += "version=" + d.ObservedVersion.value_or("");
    in.push_back('\0');
    in += "reason=" + d.ReasonCode + "\n";
  }
  in += "platform=" + platform.OSFamily;
  in.push_back('\0');
  in += platform.OSRelease;
  in.push_back('\0');
  in += platform.Architecture + "\n";
  auto digest = crypto::Sha256Sum(in);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Returns the entries in the order found, still unsorted, and whether all are satisfied.
// Unsatisfied entries go through missing(), which also clears the flag; one pushed directly would
// leave the status READY.
std::pair<std::vector<env::Dependency>, bool> EnvironmentQueryCore::dependencies(
    const distribution::GameReleaseV1& release, const distribution::SourcePolicyV2& policy) const {
  std::vector<env::Dependency> out;
  bool ready = true;
  auto missing = [&](std::string id, std::string reason) {
    out.push_back(env::Dependency{.DependencyID = std::move(id), .Satisfied = false, .ReasonCode = std::move(reason)});
    ready = false;
  };
  // Any architecture other than AMD64 gets no platform ID and so counts as unsupported.
  std::optional<std::string> self = platform_.Architecture == "AMD64" ? hostplatform::PlatformIDFor(platform_) : std::nullopt;
  if (!self || *self != release.PlatformID) {
    missing(release.PlatformID, "PLATFORM_UNSUPPORTED");
    // On the wrong platform this is the only entry: no probe runs and disk space is not measured.
    return {out, false};
  }
  // These are satisfied by being listed, but they still enter the digest, so a changed set of
  // names changes it.
  for (const std::string& name : primitives_) {
    out.push_back(env::Dependency{.DependencyID = "CAPABILITY:" + name, .Satisfied = true});
  }
  // On Ubuntu the release must be known; any other family that got past the platform check is
  // accepted without a version.
  if (platform_.OSFamily == hostplatform::kOSFamilyUbuntu) {
    auto facts = probes_.LinuxOSRelease ? probes_.LinuxOSRelease() : std::nullopt;
    if (facts) {
      out.push_back(env::Dependency{.DependencyID = "OS_ABI", .Satisfied = true, .ObservedVersion = facts->VersionID});
    } else {
      missing("OS_ABI", "SYSTEM_DEPENDENCY_MISSING");
    }
  } else {
    out.push_back(env::Dependency{.DependencyID = "OS_ABI", .Satisfied = true});
  }
  for (const distribution::DependencyDeclaration& d : policy.DependencyPolicy) {
    // Other kinds, and dependencies not declared for the release's platform, are left out of the
    // reply altogether.
    if (d.Kind != "SYSTEM" ||
        std::find(d.Platforms.begin(), d.Platforms.end(), release.PlatformID) == d.Platforms.end()) {
      continue;
    }
    // Stays empty for a detector not handled below, so an unknown detector blocks the release
    // instead of being passed over.
    std::optional<std::string> version;
    if (d.Detector == "WINDOWS_VC_RUNTIME" && probes_.WindowsVCRuntime) {
      version = probes_.WindowsVCRuntime(platform_.Architecture);
    } else if (d.Detector == "LINUX_OS_RELEASE" && probes_.LinuxOSRelease) {
      if (auto facts = probes_.LinuxOSRelease()) version = facts->VersionID;
    }
    if (version) {
      out.push_back(env::Dependency{.DependencyID = d.DependencyID, .Satisfied = true, .ObservedVersion = version});
    } else {
      missing(d.DependencyID, "SYSTEM_DEPENDENCY_MISSING");
    }
  }
  // Disk space. A size budget with a negative member is no size at all and
  // a sum too large for 64 bits saturates: both answer INSUFFICIENT_SPACE
  // rather than wrapping around to "enough".
  std::optional<std::uint64_t> required = requiredDiskBytes(release.SizeBudget);
  std::shared_ptr<const DirectoryLayout> layout = layout_ ? layout_() : nullptr;
  // Starts as a failure, so a missing layout, an empty root path or an absent probe ends as
  // SPACE_UNMEASURABLE, just like a probe that fails.
  Result<std::uint64_t> free = Fail(ErrEnvironmentProbeUnavailable);
  if (layout && !layout->RootIdentity().first.empty() && probes_.VolumeFreeBytes) {
    free = probes_.VolumeFreeBytes(layout->RootIdentity().first);
  }
  if (!free) {
    missing("DISK_SPACE", "SPACE_UNMEASURABLE");
  } else if (!required || *free < *required || *required == std::numeric_limits<std::uint64_t>::max()) {
    missing("DISK_SPACE", "INSUFFICIENT_SPACE");
  } else {
    out.push_back(env::Dependency{.DependencyID = "DISK_SPACE", .Satisfied = true});
  }
  return {out, ready};
}

// Gives a configuration only when everything about it is certain. A failed read, an instance
// absent from the desired snapshot, revision 0 or a digest of nothing but zeros all give no value,
// and the reply then carries no retained configuration.
std::optional<env::RetainedConfiguration> EnvironmentQueryCore::retained(const Context& ctx,
                                                                         std::string_view instance_id) const {
  Result<CurrentSnapshotPair> snapshots = CurrentSnapshots(journal_, ctx, hostID_);
  if (!snapshots) return std::nullopt;
  for (const DesiredInstance& in : snapshots->first.Instances) {
    if (in.InstanceID != instance_id) continue;
    // Decided before the configuration is loaded, so one still stored for a deleted instance is
    // not offered.
    if (in.State == DesiredDeleted) return std::nullopt;
    Result<LoadedActiveConfig> active = LoadActiveConfig(journal_, ctx, instance_id);
    if (!active || !active->Found || active->Config.ConfigRevision == 0) return std::nullopt;
    const Digest& digest = active->Config.ContentSHA256;
    if (std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    env::RetainedConfiguration out{.ConfigRevision = active->Config.ConfigRevision, .Complete = true};
    std::copy(digest.begin(), digest.end(), out.ContentSHA256.begin());
    return out;
  }
  return std::nullopt;
}

Result<env::Response> EnvironmentQueryCore::Execute(const Context& ctx, const env::Request& request) const {
  env::Response reply;
  reply.RequestID = request.RequestID;
  // An empty release ID fails here without asking the resolver.
  auto resolved = request.GameReleaseID.empty()
                      ? Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>>(
                            Fail(ErrEnvironmentReleaseUnavailable))
                      : releases_.ResolveEnvironmentRelease(ctx, request.GameReleaseID);
  // The reply then holds just the request's ID and the status. The resolver's error is not passed
  // on.
  if (!resolved) {
    reply.Status = "UNAVAILABLE";
    return reply;
  }
  auto [deps, ready] = dependencies(resolved->first, resolved->second);
  // Taken after the probes have run, so the time is not earlier than the facts it stands for.
  reply.ObservedAt = clock_.Now();
  reply.Status = ready ? "READY" : "BLOCKED";
  reply.Platform = env::Platform{platform_.OSFamily, platform_.OSRelease, platform_.Architecture};
  if (auto layout = layout_ ? layout_() : nullptr) reply.ManagedRootDisplayPath = layout->RootIdentity().first;
  // Code point order: for UTF-8 text, byte order is code point order.
  std::stable_sort(deps.begin(), deps.end(),
                   [](const env::Dependency& a, const env::Dependency& b) { return a.DependencyID < b.DependencyID; });
  reply.Dependencies = std::move(deps);
  // Needs the sorted list and the platform already in the reply, or the same facts could hash
  // differently. The observation time, the root path and the retained configuration are not
  // covered.
  reply.FactsSHA256 = environmentFactsDigest(request, reply.Dependencies, reply.Platform);
  // Both IDs are required: a request that names an instance but no failed operation gets no
  // retained configuration.
  if (!request.InstanceID.empty() && !request.FailedOperationID.empty()) {
    reply.RetainedConfiguration = retained(ctx, request.InstanceID);
  }
  return reply;
}

Result<EnvironmentQueryFunc> ObserveRoad::EnvironmentQuery(std::string_view host_id) {
  // No resolver or no host ID gives an empty function, not an error, so the caller has to test it
  // before calling.
  if (host_.environmentRelease() == nullptr || host_id.empty()) return EnvironmentQueryFunc();
  // The platform and the primitive names are those of this moment; the
  // managed layout is asked again at every query, since the root may move.
  HostEnvironment* host = &host_.environment();
  auto core = std::make_shared<const EnvironmentQueryCore>(
      host_.journal(), *host_.environmentRelease(), [host] { return host->ManagedLayout(); }, LinuxEnvironmentProbes(),
      host_.clock(), hostplatform::Current(), adapter::PrimitiveCapabilityNamesForDistribution(deployments_.GameDistributionReady()),
      std::string(host_id));
  // Copies of the function share one core and keep it alive after this method has returned.
  return EnvironmentQueryFunc([core](const Context& ctx, const env::Request& request) {
    return core->Execute(ctx, request);
  });
}

}  // namespace qb::gamehost::execution::observe
