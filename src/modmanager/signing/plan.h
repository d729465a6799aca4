// The two signed documents the commit executor needs before it touches an
// instance's files: the plan authorization ("MOD_PLAN_V1"), which carries a
// frozen plan valid for ten minutes and the scope of the one command that
// may apply it, and the recovery authorization ("MOD_RECOVERY_V1"), which
// allows an operation whose commit failed or was cancelled to be rolled
// back. Their verifications are methods of Verifier (verifier.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/values.h"
#include "modmanager/signing/envelope.h"

namespace qb::modmanager::signing {

inline constexpr std::int64_t kMaxAuthorizationBody = 512 * 1024;
inline constexpr Duration kAuthorizationLifetime = std::chrono::seconds(600);

// What an account may do on an instance as the game host last authorised
// it: the instance's facts and the revision of that authorisation.
using ports::AccessGrant;

// The one command an authorization is bound to.
struct Scope {
  domain::ID AccountID;
  domain::Decimal AuthorizationRevision;  // may be 0
  domain::Decimal OwnershipRevision;      // may be 0
  domain::ID HostID;
  domain::ID InstanceID;
  domain::ID CommandID;
  domain::ID OperationID;
  domain::Decimal Attempt;          // at least 1
  domain::Decimal CommandSequence;  // at least 1

  Error validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};
QB_JSON_FIELDS(Scope, field("account_id", &Scope::AccountID),
               field("authorization_revision", &Scope::AuthorizationRevision),
               field("ownership_revision", &Scope::OwnershipRevision), field("host_id", &Scope::HostID),
               field("instance_id", &Scope::InstanceID), field("command_id", &Scope::CommandID),
               field("operation_id", &Scope::OperationID), field("attempt", &Scope::Attempt),
               field("command_sequence", &Scope::CommandSequence));

struct FrozenPlan {
  domain::ID ID;
  domain::ID AccountID;
  AccessGrant Grant;
  domain::Decimal OwnershipRevision;
  domain::Decimal Revision;
  std::string State;  // "READY" or "BLOCKED"
  domain::Action Action;
  json::RawJSON Document;  // a non-empty object; its content is the planner's
  std::optional<domain::ID> RetryOf;
  std::optional<domain::Decimal> RetryRevision;
  std::vector<domain::ID> WarningIDs;  // ascending, at most 1,000
  Time CreatedAt{};
  Time ExpiresAt{};  // CreatedAt plus exactly ten minutes

  // The plan's canonical bytes and their digest, the name commands and
  // expectations give the plan; ErrInvalidValue for a plan that fails its
  // checks.
  Result<std::pair<std::string, domain::Digest>> Canonical() const;
};
QB_JSON_FIELDS(FrozenPlan, field("plan_id", &FrozenPlan::ID), field("account_id", &FrozenPlan::AccountID),
               field("grant", &FrozenPlan::Grant), field("ownership_revision", &FrozenPlan::OwnershipRevision),
               field("revision", &FrozenPlan::Revision), field("state", &FrozenPlan::State),
               field("action", &FrozenPlan::Action), field("document", &FrozenPlan::Document),
               field("retry_of", &FrozenPlan::RetryOf, omitempty),
               field("retry_revision", &FrozenPlan::RetryRevision, omitempty),
               field("warning_ids", &FrozenPlan::WarningIDs), field("created_at", &FrozenPlan::CreatedAt),
               field("expires_at", &FrozenPlan::ExpiresAt));

struct PlanAuthorization {
  signing::Header Header;
  signing::Scope Scope;
  FrozenPlan Plan;

  // The plan digest, or ErrInvalidValue.
  Result<domain::Digest> validate() const;
};
QB_JSON_FIELDS(PlanAuthorization, field("header", &PlanAuthorization::Header),
               field("scope", &PlanAuthorization::Scope), field("plan", &PlanAuthorization::Plan));

// What the caller expects of a plan authorization.
struct PlanExpectation {
  signing::Scope Scope;
  domain::ID PlanID;
  domain::Decimal Revision;
  domain::Digest SHA256;
  AccessGrant Grant;  // the caller's current grant for the instance
};
QB_JSON_FIELDS(PlanExpectation, field("Scope", &PlanExpectation::Scope), field("PlanID", &PlanExpectation::PlanID),
               field("Revision", &PlanExpectation::Revision), field("SHA256", &PlanExpectation::SHA256),
               field("Grant", &PlanExpectation::Grant));

struct RecoveryBinding {
  signing::Scope Scope;
  domain::ID PlanID;
  domain::Digest PlanSHA256;
  domain::Digest JournalSHA256;
  domain::Decimal Generation;  // may be 0
  domain::RollbackCause RollbackCause;

  Error validate() const;
  friend bool operator==(const RecoveryBinding&, const RecoveryBinding&) = default;
};

// The binding's members stand beside the header in the same JSON object.
struct RecoveryAuthorization : RecoveryBinding {
  signing::Header Header;

  const RecoveryBinding& Binding() const { return *this; }
  Error validate() const;
};
QB_JSON_FIELDS(RecoveryAuthorization, field("header", &RecoveryAuthorization::Header),
               field("scope", &RecoveryBinding::Scope), field("plan_id", &RecoveryBinding::PlanID),
               field("plan_sha256", &RecoveryBinding::PlanSHA256),
               field("journal_sha256", &RecoveryBinding::JournalSHA256),
               field("generation", &RecoveryBinding::Generation),
               field("rollback_cause", &RecoveryBinding::RollbackCause));

}  // namespace qb::modmanager::signing
