/*
 * Checks a resource policy and decides whether measured memory and free disk can take it on.
 * AdmitDisk and AdmitResourcesWithProfile both get their disk figures from diskRequirements, so
 * they apply the same rule: operation bytes plus reserve must fit in the free space. The policy is
 * validated before any of its figures are used, and a sum that overflows is refused as exhausted
 * instead of wrapping. No state is kept here; the caller passes in the memory already committed
 * and gets the new total back.
 */
#include "gamehost/running/runtime/resources.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

namespace {

constexpr std::uint64_t kMemoryGranule = 64ULL << 20;          // 64 MiB
constexpr std::uint64_t kMinimumDiskReserveBytes = 5ULL << 30;  // 5 GiB
constexpr std::uint64_t kMinimumDiskReservePercent = 5;
constexpr std::uint64_t kDiskMarginPercent = 20;

std::uint64_t maxUint64(std::uint64_t a, std::uint64_t b) { return std::max(a, b); }

std::optional<std::uint64_t> addUint64(std::uint64_t a, std::uint64_t b) {
  // Comparing against the room left above b avoids computing a + b, which would wrap silently.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

std::optional<std::uint64_t> addManyUint64(std::initializer_list<std::uint64_t> values) {
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) {
    std::optional<std::uint64_t> next = addUint64(sum, v);
    if (!next) return std::nullopt;
    sum = *next;
  }
  return sum;
}

// value × percent / 100, rounded up; the largest value when the product
// overflows, so that a later sum reports the overflow.
std::uint64_t percentCeil(std::uint64_t value, std::uint64_t percent) {
  // Besides the shortcut, this keeps a zero percent from being the divisor on the next line.
  if (value == 0 || percent == 0) return 0;
  if (value > std::numeric_limits<std::uint64_t>::max() / percent) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t product = value * percent;
  // For example, 5 % of 101 is 505 / 100, which gives 5 and a remainder, so the result is 6.
  return product / 100 + (product % 100 != 0 ? 1 : 0);
}

// Stops at zero because an unsigned difference would otherwise wrap to a huge number.
std::uint64_t floorSub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The least free space any volume keeps: 5 GiB, or 5 % of a volume larger
// than 100 GiB.
std::uint64_t minimumDiskReserve(std::uint64_t total_bytes) {
  // A 200 GiB volume keeps 10 GiB; for a 50 GiB volume 5 % is only 2.5 GiB, so 5 GiB applies.
  return maxUint64(kMinimumDiskReserveBytes, percentCeil(total_bytes, kMinimumDiskReservePercent));
}

Error exhausted(std::string_view operation, Error cause = {}) {
  return NewFailure(kResourceExhausted, operation, std::move(cause));
}

// With 10 GiB allocatable, 8 GiB committed and 4 GiB requested, 2 GiB remain and the deficit is 2
// GiB. If commitments already exceed what is allocatable, the remainder is 0 and the deficit is
// the whole request.
Error memoryShortage(std::uint64_t allocatable, std::uint64_t committed, std::uint64_t requested) {
  std::uint64_t remaining = floorSub(allocatable, committed);
  return memorybudget::NewBudgetError(std::string(kResourceExhausted),
                                      {{"resource_kind", json::Value::String("MEMORY")},
                                       {"capacity_bytes", json::Value::Uint(allocatable)},
                                       {"effective_committed_bytes", json::Value::Uint(committed)},
                                       {"requested_bytes", json::Value::Uint(requested)},
                                       {"remaining_bytes", json::Value::Uint(remaining)},
                                       {"deficit_bytes", json::Value::Uint(floorSub(requested, remaining))}});
}

Error diskShortage(std::uint64_t total, std::uint64_t free, std::uint64_t required) {
  return memorybudget::NewBudgetError(std::string(kResourceExhausted),
                                      {{"resource_kind", json::Value::String("DISK")},
                                       {"capacity_bytes", json::Value::Uint(total)},
                                       {"requested_bytes", json::Value::Uint(required)},
                                       {"remaining_bytes", json::Value::Uint(free)},
                                       {"deficit_bytes", json::Value::Uint(floorSub(required, free))}});
}

struct DiskRequirement {
  std::uint64_t operation = 0;
  std::uint64_t reserve = 0;
};

// The policy's operation bytes and free-space reserve on a volume of
// total_bytes.
Result<DiskRequirement> diskRequirements(const ResourcePolicy& p, std::uint64_t total_bytes) {
  // With 10 GiB to install, 2 GiB of saves and 3 GiB temporary, the base is 15 GiB and the margin
  // brings it to 18 GiB. Both sums are checked for a staged payload too, as its branch below adds
  // without checks.
  std::optional<std::uint64_t> base = addManyUint64({p.InstallEstimateBytes, p.SaveBytes, p.TemporaryBytes});
  if (!base) return Fail(exhausted("admit_disk"));
  std::optional<std::uint64_t> with_margin = addUint64(*base, percentCeil(*base, kDiskMarginPercent));
  if (!with_margin) return Fail(exhausted("admit_disk"));

  DiskRequirement req;
  if (p.PayloadStaged) {
    // Only what is still to be materialised and the saves are written now;
    // this cannot exceed the sums checked above.
    std::uint64_t x = p.InstallEstimateBytes - std::min(p.InstallEstimateBytes, p.MaterializedInstallBytes) + p.SaveBytes;
    // Continuing the example with 4 GiB materialised: 10 - 4 + 2 = 8 GiB, or 9.6 GiB with the
    // margin. Temporary bytes and the pending commitment do not count here.
    req.operation = x + percentCeil(x, kDiskMarginPercent);
  } else {
    // A pending commitment can raise the figure but not lower it: 20 GiB pending outweighs the 18
    // GiB above, 12 GiB does not.
    req.operation = maxUint64(p.PendingDiskCommitmentBytes, *with_margin);
  }

  std::uint64_t minimum = minimumDiskReserve(total_bytes);
  // Zero means no absolute reserve was set. Any other value below 5 GiB is refused, even where the
  // percentage alone would reserve enough.
  if (p.DiskReserveBytes != 0 && p.DiskReserveBytes < kMinimumDiskReserveBytes) {
    return Fail(exhausted("validate_disk_reserve"));
  }
  req.reserve = maxUint64(p.DiskReserveBytes, percentCeil(total_bytes, p.DiskReservePercent));
  // A small volume with the 5 % default and no absolute reserve ends here:
  // 5 % of it is less than 5 GiB.
  if (req.reserve < minimum) return Fail(exhausted("validate_disk_reserve"));
  return req;
}

}  // namespace

Error ResourcePolicy::Validate() const {
  // A CPUCapMilli of 0 passes, being a multiple of 100. The byte estimates and DiskReserveBytes
  // are not checked here; diskRequirements deals with them.
  if (PolicyRevision == 0 || EstimateRevision == 0 || MemoryBytes == 0 || MemoryBytes % kMemoryGranule != 0 ||
      CPUWeight < 1 || CPUWeight > 100 || CPUCapMilli % 100 != 0 || DiskReservePercent < 5 ||
      DiskReservePercent > 100) {
    return exhausted("validate_resource_policy", Error::New("invalid resource policy"));
  }
  return {};
}

Result<std::uint64_t> ResourcePolicy::RequiredDiskBytes(std::uint64_t total_bytes) const {
  QB_CHECK(Validate());
  // A total of zero is treated as a missing measurement, with its own code, so it is not mistaken
  // for a full disk.
  if (total_bytes == 0) return Fail(NewFailure(kDiskMeasurementUnavailable, "measure_capacity"));
  DiskRequirement req = QB_TRY(diskRequirements(*this, total_bytes));
  std::optional<std::uint64_t> sum = addUint64(req.operation, req.reserve);
  if (!sum) return Fail(exhausted("admit_disk"));
  return *sum;
}

Error ResourcePolicy::AdmitDisk(const CapacityMeasurement& measurement) const {
  std::uint64_t required = QB_TRY(RequiredDiskBytes(measurement.DiskTotalBytes));
  // Free space equal to the requirement is enough.
  if (measurement.DiskFreeBytes >= required) return {};
  return exhausted("admit_disk", diskShortage(measurement.DiskTotalBytes, measurement.DiskFreeBytes, required));
}

// Memory is judged before disk, so a host short of both reports only the memory shortage.
Result<AdmissionResult> AdmitResourcesWithProfile(const ResourcePolicy& policy, const CapacityMeasurement& measurement,
                                                  std::uint64_t committed_memory_bytes,
                                                  memorybudget::ReserveProfile profile) {
  QB_CHECK(policy.Validate());
  if (!measurement.Complete || measurement.MemoryTotalBytes == 0 || measurement.DiskTotalBytes == 0) {
    return Fail(NewFailure(kDiskMeasurementUnavailable, "measure_capacity"));
  }

  std::uint64_t reserve = memorybudget::ReserveBytes(profile, measurement.MemoryTotalBytes);
  std::uint64_t allocatable = floorSub(measurement.MemoryTotalBytes, reserve);
  std::optional<std::uint64_t> after = addUint64(committed_memory_bytes, policy.MemoryBytes);
  // With 28 GiB allocatable and 24 GiB committed, a 4 GiB policy just fits; one granule more is
  // refused.
  if (!after || reserve >= measurement.MemoryTotalBytes || *after > allocatable) {
    return Fail(exhausted("admit_memory", memoryShortage(allocatable, committed_memory_bytes, policy.MemoryBytes)));
  }

  DiskRequirement disk = QB_TRY(diskRequirements(policy, measurement.DiskTotalBytes));
  std::optional<std::uint64_t> required = addUint64(disk.operation, disk.reserve);
  if (!required) return Fail(exhausted("admit_disk"));
  if (measurement.DiskFreeBytes < *required) {
    return Fail(exhausted("admit_disk", diskShortage(measurement.DiskTotalBytes, measurement.DiskFreeBytes, *required)));
  }
  // The second value is the committed memory including this policy, not the policy's own share.
  return AdmissionResult{reserve, *after, disk.operation, disk.reserve};
}

std::uint64_t HostAllocatableMemoryBytes(std::uint64_t physical_bytes) {
  return memorybudget::AllocatableBytes(memorybudget::DefaultReserveProfile, physical_bytes);
}

std::uint64_t HostObservedStorageReserveBytes(std::uint64_t total_bytes) {
  // The cap matters on tiny volumes: a 3 GiB volume reports 3 GiB, not the 5 GiB minimum.
  return std::min(total_bytes, minimumDiskReserve(total_bytes));
}

}  // namespace qb::gamehost::runtime
