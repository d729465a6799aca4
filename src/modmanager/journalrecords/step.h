// One planned file change of a mod operation and its state; steps.h
// prepares them and moves them through their states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/ports.h"

namespace qb::modmanager::journal {

// One planned file change of an operation. Backup, the before-image's path
// below the MOD_JOURNAL root, is present exactly when Before is.
struct StepSpec {
  std::uint64_t Ordinal = 0;  // 1 to 100000
  ManagedPath Target;         // root INSTALL or CONFIG
  std::optional<domain::Digest> Before;
  std::optional<domain::Digest> After;
  std::optional<domain::RelativePath> Backup;
  friend bool operator==(const StepSpec&, const StepSpec&) = default;
};

// PLANNED, INTENT, APPLIED or RESTORED.
using StepState = std::string;

struct Step : StepSpec {
  StepState State;
  friend bool operator==(const Step&, const Step&) = default;
};

}  // namespace qb::modmanager::journal
