/*
 * Exercises the admission arithmetic through its public functions, without touching a real host.
 * The cases start from a valid policy and, for the most part, a host with ample memory and disk,
 * then change a field or two so that a single rule decides the outcome. Accepted cases are
 * compared by their byte figures. Refused ones are first reduced to an operation and code by one
 * helper and, where figures matter, to a map of numbers by another. The boundary cases come in
 * pairs one byte apart, so a changed rounding or comparison shows up at once.
 */
#include "gamehost/running/runtime/resources.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {
namespace {

// Memory cases use binary units and most disk cases decimal ones, which keeps percentages of a
// volume whole: 5 % of kTB is exactly 50 * kGB. The units must not be swapped, since 5 * kGB is
// 5,000,000,000 and 5 * kGiB is 5,368,709,120, and the disk reserve tests depend on that gap.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kGB = 1'000'000'000ULL;
constexpr std::uint64_t kTB = 1000 * kGB;

// Valid as it stands, so an edited copy fails only through its edit. The disk part comes to (10 GB
// + 1 GB) plus one fifth, or 13.2 GB. The absolute disk reserve stays 0, which leaves the reserve
// to the 5 %.
ResourcePolicy basePolicy() {
  ResourcePolicy p;
  p.PolicyRevision = 1;
  p.MemoryBytes = 4 * kGiB;
  p.CPUWeight = 50;
  p.CPUCapMilli = 0;
  p.InstallEstimateBytes = 10 * kGB;
  p.SaveBytes = 1 * kGB;
  p.DiskReservePercent = 5;
  p.EstimateRevision = 1;
  return p;
}

// A roomy host: 64 GiB of memory, a 1 TB volume with 900 GB free.
CapacityMeasurement roomyHost() { return CapacityMeasurement{64 * kGiB, kTB, 900 * kGB, true}; }

// Folds an outcome into one "operation/code" string: empty for success, and a fixed marker for an
// error in which no Failure is found, so an unexpected kind of error cannot pass for success.
std::string where(const Error& err) {
  if (!err) return "";
  const Failure* f = As<Failure>(err);
  return f ? f->Operation + "/" + f->Code : "<no failure>";
}

// Lets admission results be checked exactly like plain errors; the value of a successful result is
// ignored.
template <typename T>
std::string where(const Result<T>& r) {
  return r ? "" : where(r.error());
}

// The refusal's details as plain numbers (resource_kind as 1 for MEMORY and
// 2 for DISK), or empty when the failure has no budget error as cause.
std::map<std::string, std::uint64_t> details(const Error& err) {
  std::map<std::string, std::uint64_t> out;
  const memorybudget::BudgetError* b = As<memorybudget::BudgetError>(err);
  if (b == nullptr) return out;
  // A non-fatal check: a wrong code is reported, yet the map is still filled, so the comparison in
  // the calling test also shows the figures.
  EXPECT_EQ(b->Code, "RESOURCE_EXHAUSTED");
  for (const auto& [key, value] : b->Details) {
    if (key == "resource_kind") {
      // Any other kind becomes 0 and so matches neither expected number.
      out[key] = value.string_value() == "MEMORY" ? 1 : value.string_value() == "DISK" ? 2 : 0;
    } else {
      out[key] = value.Uint64().value();
    }
  }
  return out;
}

// Walks both sides of each limit: 64 against 96 MiB for the memory step, 1500 against 1550 for the
// CPU cap step, and the ends of the weight and percentage ranges.
TEST(ResourcePolicy, Validation) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each receives the
    // policy copy it may change.
    void (*edit)(ResourcePolicy&) = nullptr;
    bool valid;
  } cases[] = {
      {"base", [](ResourcePolicy&) {}, true},
      {"64 MiB", [](ResourcePolicy& p) { p.MemoryBytes = 64 * kMiB; }, true},
      {"96 MiB", [](ResourcePolicy& p) { p.MemoryBytes = 96 * kMiB; }, false},
      {"no memory", [](ResourcePolicy& p) { p.MemoryBytes = 0; }, false},
      {"cap 1550", [](ResourcePolicy& p) { p.CPUCapMilli = 1550; }, false},
      {"cap 1500", [](ResourcePolicy& p) { p.CPUCapMilli = 1500; }, true},
      {"cap 1600", [](ResourcePolicy& p) { p.CPUCapMilli = 1600; }, true},
      {"weight 0", [](ResourcePolicy& p) { p.CPUWeight = 0; }, false},
      {"weight 1", [](ResourcePolicy& p) { p.CPUWeight = 1; }, true},
      {"weight 100", [](ResourcePolicy& p) { p.CPUWeight = 100; }, true},
      {"weight 101", [](ResourcePolicy& p) { p.CPUWeight = 101; }, false},
      {"reserve 4 %", [](ResourcePolicy& p) { p.DiskReservePercent = 4; }, false},
      {"reserve 100 %", [](ResourcePolicy& p) { p.DiskReservePercent = 100; }, true},
      {"reserve 101 %", [](ResourcePolicy& p) { p.DiskReservePercent = 101; }, false},
      {"policy revision 0", [](ResourcePolicy& p) { p.PolicyRevision = 0; }, false},
      {"estimate revision 0", [](ResourcePolicy& p) { p.EstimateRevision = 0; }, false},
  };
  for (const Case& c : cases) {
    ResourcePolicy p = basePolicy();
    c.edit(p);
    Error err = p.Validate();
    EXPECT_EQ(!err, c.valid) << c.name;
    // Accepted policies end here; the rest of the loop body dereferences the failure and needs a
    // refused one.
    if (c.valid) continue;
    EXPECT_EQ(where(err), "validate_resource_policy/RESOURCE_EXHAUSTED") << c.name;
    EXPECT_EQ(As<Failure>(err)->Cause.Message(), "invalid resource policy");
    // Every admission validates first and passes the failure on unchanged.
    EXPECT_EQ(where(p.RequiredDiskBytes(kTB)), "validate_resource_policy/RESOURCE_EXHAUSTED") << c.name;
    EXPECT_EQ(where(p.AdmitDisk(roomyHost())), "validate_resource_policy/RESOURCE_EXHAUSTED") << c.name;
    // The host has ample room and nothing is committed, so the refusal can come only from the
    // policy.
    EXPECT_EQ(where(AdmitResourcesWithProfile(p, roomyHost(), 0, 0)), "validate_resource_policy/RESOURCE_EXHAUSTED")
        << c.name;
  }
}

// Works on a 16 GiB host. 15 % of 17,179,869,184 is 2,576,980,377.6, rounded up to 2,576,980,378,
// which leaves 14,602,888,806 bytes for instances.
TEST(Admission, MemoryFitsAfterTheReserveAndCommittedMemory) {
  CapacityMeasurement host = roomyHost();
  host.MemoryTotalBytes = 16 * kGiB;
  const std::uint64_t reserve = 2576980378ULL;  // 15 % of 16 GiB, rounded up
  const std::uint64_t allocatable = 14602888806ULL;

  ResourcePolicy p = basePolicy();
  p.MemoryBytes = 13 * kGiB;
  auto admitted = AdmitResourcesWithProfile(p, host, 0, memorybudget::DefaultReserveProfile);
  ASSERT_TRUE(admitted) << admitted.error().Message();
  EXPECT_EQ(admitted->MemoryReserveBytes, reserve);
  EXPECT_EQ(admitted->MemoryAfterStartBytes, 13 * kGiB);

  // Exactly filling the allocatable memory admits; one byte more does not.
  const std::uint64_t fill = allocatable - 13 * kGiB;
  // With 13 GiB requested, fill is 644,245,094 bytes. Profile 0 is expected to give the same limit
  // that DefaultReserveProfile gave above.
  ASSERT_TRUE(AdmitResourcesWithProfile(p, host, fill, 0));
  EXPECT_EQ(AdmitResourcesWithProfile(p, host, fill, 0)->MemoryAfterStartBytes, allocatable);
  auto over = AdmitResourcesWithProfile(p, host, fill + 1, 0);
  EXPECT_EQ(where(over), "admit_memory/RESOURCE_EXHAUSTED");
  EXPECT_EQ(details(over.error()), (std::map<std::string, std::uint64_t>{{"resource_kind", 1},
                                                                          {"capacity_bytes", allocatable},
                                                                          {"effective_committed_bytes", fill + 1},
                                                                          {"requested_bytes", 13 * kGiB},
                                                                          {"remaining_bytes", 13 * kGiB - 1},
                                                                          {"deficit_bytes", 1}}));

  // Still a multiple of 64 MiB (218 of them), so validation passes and memory decides:
  // 14,629,732,352 less 14,602,888,806 is the expected deficit of 26,843,546.
  p.MemoryBytes = 14629732352ULL;  // 13.625 GiB
  auto refused = AdmitResourcesWithProfile(p, host, 0, 0);
  EXPECT_EQ(where(refused), "admit_memory/RESOURCE_EXHAUSTED");
  EXPECT_EQ(details(refused.error())["deficit_bytes"], 26843546u);

  // Committed memory beyond the allocatable leaves nothing, and a sum that
  // overflows is refused rather than wrapped.
  auto crowded = AdmitResourcesWithProfile(basePolicy(), host, 20 * kGiB, 0);
  // The remainder stops at 0 instead of going negative, so the deficit is the whole 4 GiB request
  // and not the larger overcommitment.
  EXPECT_EQ(details(crowded.error())["remaining_bytes"], 0u);
  EXPECT_EQ(details(crowded.error())["deficit_bytes"], 4 * kGiB);
  // Wrapped around, this sum would be 4 GiB less one byte and would seem to fit.
  EXPECT_EQ(where(AdmitResourcesWithProfile(basePolicy(), host, ~0ULL, 0)), "admit_memory/RESOURCE_EXHAUSTED");
}

// The reserve is the larger of 15 % and a minimum set by the profile: 2 GiB for profile 0, 512 MiB
// for profile 1. On 4 GiB, 15 % is about 614 MiB, so the two profiles give different answers for
// the same host.
TEST(Admission, ReserveProfilesChooseTheMinimum) {
  CapacityMeasurement host = roomyHost();
  ResourcePolicy p = basePolicy();
  // The smallest memory limit that validates, so that the small hosts below still admit it and the
  // reserve can be read from the result.
  p.MemoryBytes = 64 * kMiB;
  struct Case {
    std::uint64_t memory;
    memorybudget::ReserveProfile profile;
    std::uint64_t reserve;
  } cases[] = {
      {4 * kGiB, 0, 2 * kGiB},             // 15 % is below the 2 GiB minimum
      {4 * kGiB, 1, 644245095ULL},         // 15 % is above the 512 MiB minimum
      {2 * kGiB, 1, 512 * kMiB},           // 15 % is below 512 MiB
      {16 * kGiB, 1, 2576980378ULL},
  };
  for (const Case& c : cases) {
    host.MemoryTotalBytes = c.memory;
    auto r = AdmitResourcesWithProfile(p, host, 0, c.profile);
    ASSERT_TRUE(r) << c.memory;
    EXPECT_EQ(r->MemoryReserveBytes, c.reserve) << c.memory << " profile " << int(c.profile);
  }
  // All memory held back leaves no room at all.
  host.MemoryTotalBytes = 2 * kGiB;
  EXPECT_EQ(where(AdmitResourcesWithProfile(p, host, 0, 0)), "admit_memory/RESOURCE_EXHAUSTED");
}

// The expected figures follow one pattern: what is left to install, plus saves, plus temporary
// space, with a fifth added and rounded up. For an unstaged payload a larger pending commitment
// replaces that result without a margin, as in 20 GB against 13.2 GB. Temporary space of 1 GB
// gives 12 GB * 1.2 = 14.4 GB.
TEST(Admission, DiskOperationBytesAndReserve) {
  struct Case {
    const char* name;
    void (*edit)(ResourcePolicy&) = nullptr;
    std::uint64_t operation;
  } cases[] = {
      {"install and saves with margin", [](ResourcePolicy&) {}, 13'200'000'000ULL},
      {"pending commitment larger", [](ResourcePolicy& p) { p.PendingDiskCommitmentBytes = 20 * kGB; }, 20 * kGB},
      {"temporary counts", [](ResourcePolicy& p) { p.TemporaryBytes = 1 * kGB; }, 14'400'000'000ULL},
      {"staged and materialised",
       [](ResourcePolicy& p) {
         // A staged payload drops both the temporary space and the pending commitment. With the
         // installation fully on disk only the 1 GB of saves counts, giving 1.2 GB.
         p.PayloadStaged = true;
         p.MaterializedInstallBytes = 10 * kGB;
         p.TemporaryBytes = 5 * kGB;
         p.PendingDiskCommitmentBytes = 50 * kGB;
       },
       1'200'000'000ULL},
      {"staged, half materialised",
       [](ResourcePolicy& p) {
         // Half of the 10 GB is still to be written: (5 GB + 1 GB) * 1.2 = 7.2 GB.
         p.PayloadStaged = true;
         p.MaterializedInstallBytes = 5 * kGB;
       },
       7'200'000'000ULL},
      {"staged, more materialised than estimated",
       [](ResourcePolicy& p) {
         // 30 GB on disk against an estimate of 10 GB must count as nothing left; an unsigned
         // subtraction without that clamp would wrap to a huge figure.
         p.PayloadStaged = true;
         p.MaterializedInstallBytes = 30 * kGB;
       },
       1'200'000'000ULL},
      {"margin rounds up", [](ResourcePolicy& p) {
         // One byte with its margin is 1.2 bytes, and rounding up makes it 2.
         p.InstallEstimateBytes = 1;
         p.SaveBytes = 0;
       },
       2},
  };
  for (const Case& c : cases) {
    ResourcePolicy p = basePolicy();
    c.edit(p);
    auto r = AdmitResourcesWithProfile(p, roomyHost(), 0, 0);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->DiskOperationBytes, c.operation) << c.name;
    EXPECT_EQ(r->DiskReserveBytes, 50 * kGB) << c.name;  // 5 % of 1 TB
    // The requirement is both parts together, 63.2 GB for the first case, and must agree with the
    // figures of the full admission.
    EXPECT_EQ(p.RequiredDiskBytes(kTB).value(), c.operation + 50 * kGB) << c.name;
  }

  // The larger of the absolute and the percentage reserve counts: 80 GB wins over 5 % of 1 TB,
  // which is 50 GB.
  ResourcePolicy absolute = basePolicy();
  absolute.DiskReserveBytes = 80 * kGB;
  EXPECT_EQ(AdmitResourcesWithProfile(absolute, roomyHost(), 0, 0)->DiskReserveBytes, 80 * kGB);
  ResourcePolicy percent = basePolicy();
  percent.DiskReservePercent = 10;
  EXPECT_EQ(AdmitResourcesWithProfile(percent, roomyHost(), 0, 0)->DiskReserveBytes, 100 * kGB);
}

TEST(Admission, DiskReserveRules) {
  // 5 % of 100 GB is 5 GB, below the 5 GiB minimum.
  CapacityMeasurement small{64 * kGiB, 100 * kGB, 90 * kGB, true};
  ResourcePolicy p = basePolicy();
  EXPECT_EQ(where(p.AdmitDisk(small)), "validate_disk_reserve/RESOURCE_EXHAUSTED");
  EXPECT_EQ(where(AdmitResourcesWithProfile(p, small, 0, 0)), "validate_disk_reserve/RESOURCE_EXHAUSTED");
  // A reserve below the minimum is a fault of the rule and not a shortage, so no budget figures
  // hang on this failure.
  EXPECT_FALSE(As<Failure>(p.AdmitDisk(small))->Cause);

  ResourcePolicy absolute = p;
  // Exactly 5 GiB meets the minimum and also exceeds the 5 GB that the percentage yields, so the
  // same volume is now accepted.
  absolute.DiskReserveBytes = 5 * kGiB;
  EXPECT_FALSE(absolute.AdmitDisk(small));
  EXPECT_EQ(absolute.RequiredDiskBytes(100 * kGB).value(), 13'200'000'000ULL + 5 * kGiB);
  // The requirement is 18,568,709,120 bytes, and the volume gets one less.
  small.DiskFreeBytes = 13'200'000'000ULL + 5 * kGiB - 1;
  Error short_by_one = absolute.AdmitDisk(small);
  EXPECT_EQ(where(short_by_one), "admit_disk/RESOURCE_EXHAUSTED");
  EXPECT_EQ(details(short_by_one), (std::map<std::string, std::uint64_t>{{"resource_kind", 2},
                                                                          {"capacity_bytes", 100 * kGB},
                                                                          {"requested_bytes", small.DiskFreeBytes + 1},
                                                                          {"remaining_bytes", small.DiskFreeBytes},
                                                                          {"deficit_bytes", 1}}));
  auto combined = AdmitResourcesWithProfile(absolute, small, 0, 0);
  EXPECT_EQ(where(combined), "admit_disk/RESOURCE_EXHAUSTED");
  EXPECT_EQ(details(combined.error()), details(short_by_one));

  ResourcePolicy tiny = p;
  // An absolute reserve under 5 GiB is refused even though 5 % of 100 TB, or 5 TB, would far
  // exceed the minimum.
  tiny.DiskReserveBytes = 1 * kGiB;
  EXPECT_EQ(where(tiny.RequiredDiskBytes(100 * kTB)), "validate_disk_reserve/RESOURCE_EXHAUSTED");
}

// Covers figures that cannot be used: missing totals, an incomplete measurement, and sums beyond
// 64 bits.
TEST(Admission, MeasurementsAndOverflow) {
  ResourcePolicy p = basePolicy();
  CapacityMeasurement no_total = roomyHost();
  no_total.DiskTotalBytes = 0;
  EXPECT_EQ(where(p.AdmitDisk(no_total)), "measure_capacity/DISK_MEASUREMENT_UNAVAILABLE");
  EXPECT_EQ(where(AdmitResourcesWithProfile(p, no_total, 0, 0)), "measure_capacity/DISK_MEASUREMENT_UNAVAILABLE");
  CapacityMeasurement no_memory = roomyHost();
  // A missing memory total is reported under the same disk measurement code, so callers cannot
  // tell from the code which figure was absent.
  no_memory.MemoryTotalBytes = 0;
  EXPECT_EQ(where(AdmitResourcesWithProfile(p, no_memory, 0, 0)), "measure_capacity/DISK_MEASUREMENT_UNAVAILABLE");

  // An incomplete measurement still decides the disk alone.
  CapacityMeasurement incomplete = roomyHost();
  incomplete.Complete = false;
  EXPECT_FALSE(p.AdmitDisk(incomplete));
  EXPECT_EQ(where(AdmitResourcesWithProfile(p, incomplete, 0, 0)), "measure_capacity/DISK_MEASUREMENT_UNAVAILABLE");

  // Short of memory and disk: the memory refusal is reported.
  CapacityMeasurement poor{4 * kGiB, kTB, 1 * kGB, true};
  ResourcePolicy big = p;
  big.MemoryBytes = 8 * kGiB;
  EXPECT_EQ(where(AdmitResourcesWithProfile(big, poor, 0, 0)), "admit_memory/RESOURCE_EXHAUSTED");

  struct Case {
    const char* name;
    void (*edit)(ResourcePolicy&) = nullptr;
  } overflows[] = {
      {"sum of sizes", [](ResourcePolicy& q) { q.InstallEstimateBytes = ~0ULL; }},
      {"margin", [](ResourcePolicy& q) {
         // With the saves at 0 the sum of sizes fits into 64 bits, so the refusal has to come from
         // the margin step.
         q.InstallEstimateBytes = ~0ULL / 2;
         q.SaveBytes = 0;
       }},
      {"operation plus reserve", [](ResourcePolicy& q) {
         q.InstallEstimateBytes = 0;
         q.SaveBytes = 0;
         // The commitment replaces an operation figure of 0 and is itself representable; adding
         // the 50 GB reserve is what overflows.
         q.PendingDiskCommitmentBytes = ~0ULL - 1;
       }},
  };
  for (const Case& c : overflows) {
    ResourcePolicy q = p;
    c.edit(q);
    EXPECT_EQ(where(q.RequiredDiskBytes(kTB)), "admit_disk/RESOURCE_EXHAUSTED") << c.name;
    EXPECT_EQ(where(q.AdmitDisk(roomyHost())), "admit_disk/RESOURCE_EXHAUSTED") << c.name;
    auto r = AdmitResourcesWithProfile(q, roomyHost(), 0, 0);
    EXPECT_EQ(where(r), "admit_disk/RESOURCE_EXHAUSTED") << c.name;
    // An overflow leaves no meaningful deficit to report, so unlike a real shortage it has no
    // cause.
    EXPECT_FALSE(As<Failure>(r.error())->Cause) << c.name;
  }
}

// Both figures are clamped. A 1 GiB host is smaller than its 2 GiB reserve and yields 0, and a 3
// GiB volume is kept back whole. On 64 GiB, 5 % is 3.2 GiB, so the 5 GiB minimum applies.
TEST(HostFigures, AllocatableMemoryAndStorageReserve) {
  EXPECT_EQ(HostAllocatableMemoryBytes(16 * kGiB), 14602888806ULL);
  EXPECT_EQ(HostAllocatableMemoryBytes(4 * kGiB), 2 * kGiB);
  EXPECT_EQ(HostAllocatableMemoryBytes(1 * kGiB), 0u);
  EXPECT_EQ(HostAllocatableMemoryBytes(~0ULL), 0u);

  EXPECT_EQ(HostObservedStorageReserveBytes(3 * kGiB), 3 * kGiB);
  EXPECT_EQ(HostObservedStorageReserveBytes(kTB), 50 * kGB);
  EXPECT_EQ(HostObservedStorageReserveBytes(64 * kGiB), 5 * kGiB);
  EXPECT_EQ(HostObservedStorageReserveBytes(0), 0u);
}

}  // namespace
}  // namespace qb::gamehost::runtime
