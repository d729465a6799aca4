// Recovery baselines and plans as the journal stores them: what every target
// path held before an operation touched it, and the recovery plan built from
// it and the operation's file steps, whose digest a signed recovery
// authorisation names. recovery.h freezes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/ports.h"
#include "modmanager/journalrecords/step.h"

namespace qb::modmanager::journal {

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

}  // namespace qb::modmanager::journal
