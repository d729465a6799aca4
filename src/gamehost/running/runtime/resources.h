// Memory and disk admission: whether the host can afford an instance before
// it is prepared or started. Its memory limit must fit into the host memory
// left after the host reserve and the memory committed to other instances;
// its disk needs, with a safety margin, plus a free-space reserve must fit
// into the free space of its volume. Pure arithmetic on figures the caller
// measured; a refusal reserves or changes nothing.
//
// A refusal for lack of memory or disk is a RESOURCE_EXHAUSTED failure whose
// cause is a memorybudget::BudgetError with code RESOURCE_EXHAUSTED and the
// figures under "resource_kind" ("MEMORY" or "DISK"), "capacity_bytes",
// "effective_committed_bytes" (memory only), "requested_bytes",
// "remaining_bytes" and "deficit_bytes".
#pragma once

#include <cstdint>

#include "base/error/error.h"
#include "gamehost/nodestate/memorybudget/reserve.h"

namespace qb::gamehost::runtime {

// What the host measured: every figure in bytes, and whether all of them
// were measured.
struct CapacityMeasurement {
  std::uint64_t MemoryTotalBytes = 0;
  std::uint64_t DiskTotalBytes = 0;
  std::uint64_t DiskFreeBytes = 0;
  bool Complete = false;
  friend bool operator==(const CapacityMeasurement&, const CapacityMeasurement&) = default;
};

// The figures of an admission.
struct AdmissionResult {
  std::uint64_t MemoryReserveBytes = 0;     // the host memory reserve used
  std::uint64_t MemoryAfterStartBytes = 0;  // committed memory plus this instance's
  std::uint64_t DiskOperationBytes = 0;     // what the instance's files need, with margin
  std::uint64_t DiskReserveBytes = 0;       // the free space that must remain
  friend bool operator==(const AdmissionResult&, const AdmissionResult&) = default;
};

// The resources of one instance.
struct ResourcePolicy {
  std::uint64_t PolicyRevision = 0;  // not 0
  std::uint64_t MemoryBytes = 0;     // the memory limit: not 0, a multiple of 64 MiB
  std::uint32_t CPUWeight = 0;       // 1 to 100
  std::uint32_t CPUCapMilli = 0;     // thousandths of a logical processor, 0 for none; a multiple of 100
  std::uint64_t InstallEstimateBytes = 0;
  std::uint64_t MaterializedInstallBytes = 0;  // part of the installation already on disk
  bool PayloadStaged = false;                  // the installation payload is already on the volume
  std::uint64_t SaveBytes = 0;
  std::uint64_t TemporaryBytes = 0;
  std::uint64_t DiskReserveBytes = 0;    // absolute free-space reserve: 0 for none, else at least 5 GiB
  std::uint32_t DiskReservePercent = 0;  // free-space reserve in % of the volume: 5 to 100
  bool RestartOnHostBoot = false;        // carried with the policy; admission does not read it
  std::uint64_t EstimateRevision = 0;    // not 0
  // Disk already committed to pending work; an unstaged payload never needs
  // less.
  std::uint64_t PendingDiskCommitmentBytes = 0;
  friend bool operator==(const ResourcePolicy&, const ResourcePolicy&) = default;

  // Nothing, or a RESOURCE_EXHAUSTED failure "validate_resource_policy" with
  // the cause "invalid resource policy". Every admission function below
  // validates first and returns this failure unchanged.
  Error Validate() const;

  // The disk this instance requires on a volume of total_bytes: its
  // operation bytes plus the free-space reserve. A total of 0 is
  // DISK_MEASUREMENT_UNAVAILABLE "measure_capacity"; a reserve below the
  // minimum RESOURCE_EXHAUSTED "validate_disk_reserve"; an overflow
  // RESOURCE_EXHAUSTED "admit_disk".
  Result<std::uint64_t> RequiredDiskBytes(std::uint64_t total_bytes) const;

  // Nothing when the volume's free space holds RequiredDiskBytes of its
  // total, else a disk refusal ("admit_disk"). Complete is not consulted.
  Error AdmitDisk(const CapacityMeasurement& measurement) const;
};

// Admits memory, then disk: a host short of both reports the memory refusal
// ("admit_memory"). An incomplete measurement, or one without a memory or
// disk total, is DISK_MEASUREMENT_UNAVAILABLE "measure_capacity".
Result<AdmissionResult> AdmitResourcesWithProfile(const ResourcePolicy& policy, const CapacityMeasurement& measurement,
                                                  std::uint64_t committed_memory_bytes,
                                                  memorybudget::ReserveProfile profile);

// The memory of a host with physical_bytes that instances may use, with the
// default reserve (the larger of 2 GiB and 15 %).
std::uint64_t HostAllocatableMemoryBytes(std::uint64_t physical_bytes);

// The free space the host keeps on a volume of total_bytes: the larger of
// 5 GiB and 5 %, but never more than the volume.
std::uint64_t HostObservedStorageReserveBytes(std::uint64_t total_bytes);

}  // namespace qb::gamehost::runtime
