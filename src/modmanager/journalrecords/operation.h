// A mod operation as the journal stores it; operations.h begins and reads
// them.
#pragma once

#include <cstdint>
#include <optional>

#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

// One operation, joined with the attempt row of its current attempt.
struct Operation {
  modwire::Binding Binding;
  domain::Digest PlanSHA256;
  std::optional<domain::Digest> ApplyCommandSHA256;
  std::uint64_t BaseGeneration = 0;
  std::uint64_t Generation = 0;
  domain::OperationStatus Status;
  std::optional<std::uint64_t> RecoveryRevision;
  std::uint64_t EventSeq = 0;
  friend bool operator==(const Operation&, const Operation&) = default;
};

}  // namespace qb::modmanager::journal
