/*
 * Checks a memory budget snapshot against its rules and encodes it as protobuf wire bytes. Marshal
 * runs Validate first, so the encoding steps can rely on every rule. Validate stops at the first
 * broken one: it looks at the snapshot's own fields, then at each allocation in order while adding
 * up the memory, and last at the declared total.
 */
#include "gamehost/nodestate/memorybudget/snapshot.h"

#include <set>
#include <string_view>

#include "base/uuid/uuid.h"
#include "base/wire/wire.h"

namespace qb::gamehost::memorybudget {

namespace {

constexpr std::uint64_t kSignedMax = 0x7FFFFFFFFFFFFFFFULL;
constexpr std::uint64_t kLimitGranule = 64ULL << 20;  // 64 MiB
constexpr std::size_t kMaxAllocations = 10;

// Lower-case canonical UUID text of version 7 with the RFC 4122 variant.
bool uuidV7Text(std::string_view s) { return uuid::ValidCanonicalV7(s); }

}  // namespace

Error Snapshot::Validate() const {
  std::int64_t observed_ms = UnixMilli(ObservedAt);
  if (Sequence == 0 || Sequence > kSignedMax || observed_ms < 1 || Allocations.size() > kMaxAllocations) {
    return Error::New("invalid memory budget snapshot");
  }
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const Allocation& a : Allocations) {
    // The insert both records the identifier and detects a repeat, as second is false when it was
    // already there.
    if (!uuidV7Text(a.InstanceID) || !seen.insert(a.InstanceID).second || a.PolicyRevision == 0 ||
        a.PolicyRevision > kSignedMax || a.ActualRevision > kSignedMax || a.MemoryBytes > kSignedMax ||
        (!a.OperationID.empty() && !uuidV7Text(a.OperationID))) {
      return Error::New("invalid memory allocation");
    }
    if (a.Presence != "ABSENT" && a.Presence != "PRESENT" && a.Presence != "UNKNOWN") {
      return Error::New("invalid process presence");
    }
    if (a.State == "FREE") {
      if (a.MemoryBytes != 0 || a.Presence != "ABSENT" || !a.OperationID.empty()) {
        return Error::New("free allocation has active ownership");
      }
    } else if (a.State == "RUNNING" || a.State == "UNKNOWN" || a.State == "STARTING" || a.State == "STOPPING") {
      // An UNKNOWN state needs a real limit just as RUNNING does, so an undetermined instance
      // still counts in the total.
      if (a.MemoryBytes == 0 || a.MemoryBytes % kLimitGranule != 0) {
        return Error::New("active allocation has invalid memory limit");
      }
    } else {
      return Error::New("invalid memory budget state");
    }
    // Compares with the room left, because adding first could pass the limit. The total never
    // exceeds kSignedMax, so the subtraction cannot wrap.
    if (a.MemoryBytes > kSignedMax - total) return Error::New("memory allocation overflow");
    total += a.MemoryBytes;
  }
  if (TotalBytes != total) return Error::New("memory allocation total mismatch");
  return {};
}

Result<encoding::Bytes> Marshal(const Snapshot& snapshot) {
  QB_CHECK(snapshot.Validate());
  encoding::Bytes out;
  wire::AppendVarintField(out, 1, snapshot.Sequence);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(snapshot.ObservedAt)));
  // An incomplete snapshot simply lacks field 3, which protobuf reads as false.
  if (snapshot.Complete) wire::AppendVarintField(out, 3, 1);
  for (const Allocation& a : snapshot.Allocations) {
    encoding::Bytes nested;
    wire::AppendStringField(nested, 1, a.InstanceID);
    wire::AppendStringField(nested, 2, a.State);
    wire::AppendStringField(nested, 3, a.Presence);
    wire::AppendVarintField(nested, 4, a.MemoryBytes);
    wire::AppendVarintField(nested, 5, a.PolicyRevision);
    if (!a.OperationID.empty()) wire::AppendStringField(nested, 6, a.OperationID);
    wire::AppendVarintField(nested, 7, a.ActualRevision);
    // Field 4 repeats once per allocation. Each nested message is built in full first because its
    // length precedes it on the wire.
    wire::AppendBytesField(out, 4, nested);
  }
  wire::AppendVarintField(out, 5, snapshot.TotalBytes);
  return out;
}

}  // namespace qb::gamehost::memorybudget
