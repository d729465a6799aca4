// The takeover of an instance's install and configuration roots for local
// play. Tools and the game fill those trees, so their objects may belong to
// a tool account or carry lists of their own; before the mod manager writes
// there, it proves that no untrusted account could have changed the
// security of anything in them and then gives every object the service as
// owner and the list its root prescribes (managed_acl.h). From then on the
// strict inspection holds everywhere and the managed file port relies on
// it. The caller journals the takeover through four callbacks keyed by the
// takeover fingerprint, so that an interrupted one is run again and a
// completed one is not repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "modmanager/executor/managed_files.h"

namespace qb::modmanager::executor {

// Objects visited in one walk, over all official roots together.
inline constexpr std::int64_t kTakeoverBudget = 262144;

struct TakeoverJournal {
  // True: a takeover of exactly these roots (this fingerprint) completed.
  std::function<Result<bool>(const Context&, const std::string& fingerprint)> CompleteFor;
  // Durably marks the takeover as under way before the first change.
  std::function<Error(const Context&, const std::string& fingerprint)> Begin;
  // An error when the takeover is no longer authorised; it ends the takeover.
  std::function<Error(const Context&)> Recheck;
  // Clears the mark once the file system has been flushed.
  std::function<Error(const Context&, const std::string& fingerprint)> Complete;
};

// Takes the official roots ("INSTALL", "CONFIG" or both) of options over and
// returns the managed file port over them. options must ask for local
// takeover and one file system for every root, and every callback must be
// given (else MOD_INVALID_INPUT). finishedTool (0: none) is the account of
// a finished tool run, trusted as an owner. Re-running is safe: objects
// that already pass the strict inspection are left alone. clock spaces the
// Recheck calls (at least 2 seconds apart while objects are re-protected).
Result<std::shared_ptr<ManagedFiles>> takeoverManagedFiles(const Context& ctx, const TakeoverJournal& journal,
                                                           const std::vector<std::string>& officials,
                                                           const ManagedFileOptions& options,
                                                           std::uint32_t finishedTool, const Clock& clock);

// Takes a staged new install directory over as INSTALL before it is moved
// into the install path, after proving that the live roots still have the
// expected fingerprint (else MOD_PLAN_STALE); returns the fingerprint the
// roots will have once a rename has put the candidate in place. The
// candidate is the directory held: the one reached at its path must be it.
Result<std::string> SealModCandidate(const Context& ctx, const fs::Dir& candidate, const std::string& expected,
                                     std::uint32_t finishedTool, const ManagedFileOptions& live, const Clock& clock);

// The fingerprint of an instance's current roots, which must pass the
// strict inspection.
Result<std::string> ModRootFingerprint(const Context& ctx, const ManagedFileOptions& options);

}  // namespace qb::modmanager::executor
