/*
 * Turns a release's size budget, the adapter's save estimate and the instance's signed limits into
 * one resource policy, and judges that policy against measured capacity. releaseResourcePolicy
 * does the arithmetic and the other two functions build on it: one marks the payload as staged
 * with its real size, the other measures the volume and asks the policy to admit the disk. Sizes
 * arrive as signed numbers and become unsigned only after the overflow and sign checks.
 */
#include "gamehost/deploy/deployment/deployment_resources.h"

#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::deployment {

Result<runtime::ResourcePolicy> releaseResourcePolicy(const DeploymentResourceInputs& in) {
  // Bootstrap and BootstrapTool are not required here; without them the loop below adds nothing to
  // the temporary peak.
  if (in.Release == nullptr || in.Desired == nullptr || in.Adapter == nullptr ||
      !in.Adapter->verifiedManifest().CreationProfile) {
    return Fail(deployment::ErrGameDeploymentIdentityMismatch);
  }
  const distribution::SizeBudget& budget = in.Release->SizeBudget;
  std::int64_t temporary = budget.TemporaryPeakBytes;
  bool overflow = false;
  for (const distribution::RuntimePackageReference& package : in.Release->RuntimePackages) {
    // Only the package the binding replaces raises the peak, and not when the tool is that very
    // package, since then nothing is substituted.
    if (in.Bootstrap == nullptr || in.BootstrapTool == nullptr || package.PackageID != in.Bootstrap->OriginalPackageID ||
        in.BootstrapTool->PackageID == package.PackageID) {
      continue;
    }
    // Signed sizes are added with a check: a wrapped sum must never read as
    // a small need.
    overflow |= __builtin_add_overflow(temporary, in.BootstrapTool->SizeBytes, &temporary);
    overflow |= __builtin_add_overflow(temporary, kBootstrapTemporaryAllowance, &temporary);
  }
  const std::int64_t save = in.Adapter->verifiedManifest().CreationProfile->WorkloadEstimate.SaveBytes;
  std::int64_t install = 0;
  overflow |= __builtin_add_overflow(budget.InstalledBytes, budget.RuntimeCopyBytes, &install);
  // The install parts are tested one by one because a negative part can hide in a positive sum: 4
  // GiB plus -1 is still positive. A negative value that got past here would become a huge
  // unsigned one in the casts below.
  if (overflow || budget.InstalledBytes < 0 || budget.RuntimeCopyBytes < 0 || temporary < 0 || save < 0) {
    return Fail(runtime::NewFailure(runtime::kResourceExhausted, "admit_disk"));
  }
  const InstanceResourcePolicy& p = in.Desired->ResourcePolicy;
  return runtime::ResourcePolicy{.PolicyRevision = p.PolicyRevision,
                                 .MemoryBytes = p.MemoryLimitBytes,
                                 .CPUWeight = p.CPUWeight,
                                 .CPUCapMilli = p.CPULimitMillicores,
                                 .InstallEstimateBytes = static_cast<std::uint64_t>(install),
                                 .MaterializedInstallBytes = 0,
                                 .PayloadStaged = false,
                                 .SaveBytes = static_cast<std::uint64_t>(save),
                                 .TemporaryBytes = static_cast<std::uint64_t>(temporary),
                                 .DiskReserveBytes = p.DiskReserveBytes,
                                 .DiskReservePercent = p.DiskReservePercent,
                                 .RestartOnHostBoot = p.RestartOnHostBoot,
                                 .EstimateRevision = p.EstimateRevision,
                                 .PendingDiskCommitmentBytes = p.PendingDiskCommitmentBytes};
}

Result<runtime::ResourcePolicy> resourcePolicyForPayload(const DeploymentResourceInputs& in,
                                                         const std::string& payload_dir, std::int64_t materialized) {
  // Tested ahead of the volume checks, so a missing adapter or a negative size is reported before
  // any path is looked at. Release and Desired are checked later, by releaseResourcePolicy.
  if (in.Adapter == nullptr || !in.Adapter->verifiedManifest().CreationProfile || materialized < 0) {
    return Fail(deployment::ErrGameDeploymentIdentityMismatch);
  }
  QB_CHECK(deployment::verifySameVolume(payload_dir, in.Paths.Root));
  QB_CHECK(deployment::verifySameVolume(payload_dir, in.Paths.Install));
  runtime::ResourcePolicy policy = QB_TRY(releaseResourcePolicy(in));
  // The release's install estimate stays in the policy beside the real size; PayloadStaged tells
  // that the real one is known.
  policy.MaterializedInstallBytes = static_cast<std::uint64_t>(materialized);
  policy.PayloadStaged = true;
  return policy;
}

Error admitDiskBeforeAcquire(const Context& ctx, const DeploymentResourceInputs& in, const CapacityMeter& measure) {
  // This exit comes before the release and adapter are examined, so an instance with nothing
  // pending is admitted even without them. A null Desired does not take it and is refused by
  // releaseResourcePolicy.
  if (in.Desired != nullptr && in.Desired->ResourcePolicy.PendingDiskCommitmentBytes == 0) return {};
  runtime::ResourcePolicy policy = QB_TRY(releaseResourcePolicy(in));
  // An empty std::function throws when called, so a missing meter is turned into the same failure
  // code as a measurement that failed.
  if (!measure) return runtime::NewFailure(runtime::kDiskMeasurementUnavailable, "measure_capacity");
  // A fresh measurement every time: free space seen at an earlier step says
  // nothing about the disk this download is about to fill.
  Result<runtime::CapacityMeasurement> measured = measure(ctx, in.Paths);
  if (!measured) {
    return runtime::NewFailure(runtime::kDiskMeasurementUnavailable, "measure_capacity", measured.error());
  }
  // Partial figures are refused rather than judged, even when the free space they show would be
  // enough.
  if (!measured->Complete) {
    return runtime::NewFailure(runtime::kDiskMeasurementUnavailable, "measure_capacity",
                               Error::New("capacity measurement is incomplete"));
  }
  return policy.AdmitDisk(*measured);
}

}  // namespace qb::gamehost::deployment
