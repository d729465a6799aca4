// The memory budget snapshot the node reports with each heartbeat: every
// instance's share of the budget, numbered so the control server can order
// them, checked by Validate and written in protobuf wire form by Marshal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::memorybudget {

// One instance's share of the budget.
struct Allocation {
  std::string InstanceID;  // lower-case UUIDv7, unique within the snapshot
  std::string State;       // "FREE", "STARTING", "RUNNING", "STOPPING" or "UNKNOWN"
  std::string Presence;    // "PRESENT", "ABSENT" or "UNKNOWN"
  std::uint64_t MemoryBytes = 0;
  std::uint64_t PolicyRevision = 0;
  std::string OperationID;  // empty, or a lower-case UUIDv7
  std::uint64_t ActualRevision = 0;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Snapshot {
  std::uint64_t Sequence = 0;
  Time ObservedAt{};
  // False when the memory state of some instance was not determined.
  bool Complete = false;
  std::vector<Allocation> Allocations;  // at most 10
  std::uint64_t TotalBytes = 0;         // the sum of the allocations' MemoryBytes
  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  // Nothing, or a plain error naming the first broken rule. Complete is not
  // examined.
  Error Validate() const;
};

// The snapshot's protobuf wire bytes; the error of Validate, and nothing
// written, for an invalid one.
Result<encoding::Bytes> Marshal(const Snapshot& snapshot);

}  // namespace qb::gamehost::memorybudget
