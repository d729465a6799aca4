// Recovery baselines and plans: what every target path held before an
// operation touched it, frozen before its commit, and the recovery plan
// built from it and the operation's file steps, whose digest a signed
// recovery authorisation names.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/persistence/journal/ports.h"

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

// ErrInvalidValue unless the plan ID and every path are valid and the paths
// strictly ascend by root, then relative path.
Error validateBefore(const BeforeManifest& manifest);

}  // namespace qb::modmanager::journal
