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
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/hostcontrol/client.h"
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

struct PreflightRuleset {
  domain::ID ID;
  domain::Decimal Revision;
  domain::Digest SHA256;
};
QB_JSON_FIELDS(PreflightRuleset, field("id", &PreflightRuleset::ID), field("revision", &PreflightRuleset::Revision),
               field("sha256", &PreflightRuleset::SHA256));

// What was acquired and sealed, as the planner records it for a Workshop
// plan.
struct WorkshopPlanEvidence {
  modwire::WorkshopTarget Target;
  modwire::Binding Binding;
  domain::ID AttemptID;
  std::string Manifest;
  domain::Digest SealedRef;
  domain::Digest TreeSHA256;
  std::uint64_t FileCount = 0;
  std::uint64_t TotalBytes = 0;
  domain::Digest BaselineSHA256;
  PreflightRuleset Ruleset;
};
QB_JSON_FIELDS(WorkshopPlanEvidence, field("target", &WorkshopPlanEvidence::Target),
               field("binding", &WorkshopPlanEvidence::Binding), field("attempt_id", &WorkshopPlanEvidence::AttemptID),
               field("manifest", &WorkshopPlanEvidence::Manifest),
               field("sealed_ref", &WorkshopPlanEvidence::SealedRef),
               field("tree_sha256", &WorkshopPlanEvidence::TreeSHA256),
               field("file_count", &WorkshopPlanEvidence::FileCount),
               field("total_bytes", &WorkshopPlanEvidence::TotalBytes),
               field("baseline_sha256", &WorkshopPlanEvidence::BaselineSHA256),
               field("ruleset", &WorkshopPlanEvidence::Ruleset));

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

// Submits a preflight through the shared exchange. The snapshot must belong
// to the submission (operation, instance, attempt and the submitted
// manifest as its content revision), else MOD_OPERATION_CONFLICT with an
// all-zero snapshot.
Result<ports::WorkshopSnapshot> SubmitWorkshopPreflight(const Context& ctx, const http::Client* client,
                                                        std::string_view control_endpoint,
                                                        const WorkshopPreflightSubmission& submission);

}  // namespace qb::modmanager::hostcontrol
