// Recovery baselines and plans: what every target path held before an
// operation touched it, frozen before its commit, and the recovery plan
// built from it and the operation's file steps, whose digest a signed
// recovery authorisation names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/ports.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

struct BeforePath {
  ManagedPath Target;  // root INSTALL or CONFIG
  std::string SHA256;  // empty when the path had no file
  friend bool operator==(const BeforePath&, const BeforePath&) = default;
};
QB_JSON_FIELDS(BeforePath, field("target", &BeforePath::Target), field("sha256", &BeforePath::SHA256));

struct BeforeManifest {
  domain::ID PlanID;
  std::vector<BeforePath> Paths;
  friend bool operator==(const BeforeManifest&, const BeforeManifest&) = default;
};
QB_JSON_FIELDS(BeforeManifest, field("plan_id", &BeforeManifest::PlanID), field("paths", &BeforeManifest::Paths));

// ErrInvalidValue unless the plan ID and every path are valid and the paths
// strictly ascend by root, then relative path.
Error validateBefore(const BeforeManifest& manifest);

// What recovery restores: the baseline and every step with its state. SHA256
// depends only on the operation's identity, plan digest, base generation,
// baseline and step definitions, so it survives a crash and a restart.
struct RecoveryPlan {
  BeforeManifest Before;
  std::vector<Step> Steps;
  domain::Digest SHA256;
  friend bool operator==(const RecoveryPlan&, const RecoveryPlan&) = default;
};

// The recovery revision a recovery attempt starts from and the digest of the
// signed command that authorised it.
struct RecoveryClaim {
  std::uint64_t PreviousRevision = 0;
  domain::Digest CommandSHA256;
  friend bool operator==(const RecoveryClaim&, const RecoveryClaim&) = default;
};

// Stores the operation's before-manifest once, while it is VALIDATING; the
// same paths in any order repeat it.
Error FreezeBefore(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const BeforeManifest& manifest);

// The operation's recovery plan; ErrConflict when the baseline is damaged
// or does not fit the steps.
Result<RecoveryPlan> GetRecoveryPlan(Journal& journal, const Context& ctx, const Operation& op);

// The newest receipt of the binding's attempt, for answering a repeated
// command. Attempts from 2 on name the recovery command that claimed them.
Result<Receipt> AttemptReceipt(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                               const std::optional<domain::Digest>& command_sha256);

}  // namespace qb::modmanager::journal
