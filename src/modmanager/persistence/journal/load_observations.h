// Load observations: the load state of every package of an instance's set
// as one game run showed it, kept while it describes the current generation.
#pragma once

#include <map>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// The load state of every package of an instance's set as one game run
// showed it.
struct LoadObservation {
  domain::ID InstanceID;
  domain::Decimal Generation;
  std::string RunID;  // 20 digits, "-", 16 lower-case hex digits
  Time ObservedAt{};
  std::map<std::string, domain::LoadState> States;  // by package reference
  friend bool operator==(const LoadObservation&, const LoadObservation&) = default;
};
QB_JSON_FIELDS(LoadObservation, field("instance_id", &LoadObservation::InstanceID),
               field("generation", &LoadObservation::Generation), field("run_id", &LoadObservation::RunID),
               field("observed_at", &LoadObservation::ObservedAt), field("states", &LoadObservation::States));

// Stores the observation when it is the newest of its instance; an older
// one succeeds and changes nothing. Its states must cover exactly the
// packages of the instance's current set.
Error RecordLoadObservation(Journal& journal, const Context& ctx, const LoadObservation& observation);

// The stored observation of run while it describes the instance's current
// generation; ErrNotFound otherwise.
Result<LoadObservation> CurrentLoadObservation(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                                               const std::string& run_id);

}  // namespace qb::modmanager::journal
