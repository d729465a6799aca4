// The host-control endpoint of the Workshop acquisition layer: after an item
// was acquired and sealed on the host, the result of its local preflight
// (blocked with a local reason, or the sealed file list with the ruleset it
// was checked against) goes to the control server, which answers with the
// Workshop operation's new snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/planner/plan.h"
#include "modmanager/ports/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::hostcontrol {

inline constexpr std::string_view kWorkshopPreflightPath = "/game-host-control/v1/mod-workshop/preflight";
inline constexpr std::uint64_t kWorkshopPreflightLimit = 8ull * 1024 * 1024;

struct PreflightPrincipal {
  domain::ID AccountID;
  domain::Decimal SessionRevision;
};
QB_JSON_FIELDS(PreflightPrincipal, field("account_id", &PreflightPrincipal::AccountID),
               field("session_revision", &PreflightPrincipal::SessionRevision));

using PreflightRuleset = planner::WorkshopRulesetIdentity;

// What was acquired and sealed, as the planner records it for a Workshop
// plan: the plan's own record and its ruleset, sent back as they are.
using WorkshopPlanEvidence = planner::WorkshopPlanEvidence;

struct WorkshopPreflightSubmission {
  bool Blocked = false;
  std::string LocalBlockCode;  // empty or one of the six local block codes
  PreflightPrincipal Principal;
  WorkshopPlanEvidence Evidence;
  hostaccess::PackageContent Content;
  std::uint64_t SourceDirectory = 0;  // the content directory, the item's number
  std::optional<domain::Digest> ActivationSHA256;
  json::RawJSON Ruleset;  // null when empty

  // CodeInvalidInput for any rule broken.
  Error Validate() const;
};
QB_JSON_FIELDS(WorkshopPreflightSubmission, field("blocked", &WorkshopPreflightSubmission::Blocked),
               field("local_block_code", &WorkshopPreflightSubmission::LocalBlockCode, omitempty),
               field("principal", &WorkshopPreflightSubmission::Principal),
               field("evidence", &WorkshopPreflightSubmission::Evidence),
               field("content", &WorkshopPreflightSubmission::Content),
               field("source_directory", &WorkshopPreflightSubmission::SourceDirectory),
               field("activation_sha256", &WorkshopPreflightSubmission::ActivationSHA256),
               field("ruleset", &WorkshopPreflightSubmission::Ruleset));

// The body of the preflight's 200 answer read as the snapshot of
// submission: one strictly decodable WorkshopSnapshot (ErrInvalidValue
// otherwise) of its operation, instance, attempt and submitted manifest as
// the content revision (MOD_OPERATION_CONFLICT otherwise).
Result<ports::WorkshopSnapshot> DecodeWorkshopPreflightAnswer(std::string_view body,
                                                              const WorkshopPreflightSubmission& submission);

// Submits a preflight through the shared exchange. The snapshot must belong
// to the submission (operation, instance, attempt and the submitted
// manifest as its content revision), else MOD_OPERATION_CONFLICT with an
// all-zero snapshot.
Result<ports::WorkshopSnapshot> SubmitWorkshopPreflight(const Context& ctx, const Clock& clock, const http::Client* client,
                                                        std::string_view control_endpoint,
                                                        const WorkshopPreflightSubmission& submission);

}  // namespace qb::modmanager::hostcontrol
