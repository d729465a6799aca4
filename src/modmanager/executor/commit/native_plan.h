// The native plan of a plan document (its native_deployment member) as the
// commit reads it: the driver and mode, the revision and generations the
// instance's native head must hold, the digests of the frozen policy and
// the target set, and the packages the native deployment holds afterwards.
// Decoded leniently: the server may add members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::commit {

struct nativePackageRecord {
  std::string package_version;
  std::string package_name;
};
QB_JSON_FIELDS(nativePackageRecord, field("package_version", &nativePackageRecord::package_version),
               field("package_name", &nativePackageRecord::package_name));

struct nativeMember {
  domain::PackageIdentity identity;
  bool enabled = false;
  nativePackageRecord native_package;
};
QB_JSON_FIELDS(nativeMember, field("identity", &nativeMember::identity), field("enabled", &nativeMember::enabled),
               field("native_package", &nativeMember::native_package));

struct nativePlan {
  std::string driver;
  std::string mode;
  std::optional<domain::Decimal> application_revision;
  std::optional<domain::Decimal> prepared_generation;
  std::optional<domain::Decimal> last_applied_generation;
  domain::Digest policy_sha256;
  domain::Digest target_set_sha256;
  std::vector<nativeMember> packages;
};
QB_JSON_FIELDS(nativePlan, field("driver", &nativePlan::driver), field("mode", &nativePlan::mode),
               field("application_revision", &nativePlan::application_revision),
               field("prepared_generation", &nativePlan::prepared_generation),
               field("last_applied_generation", &nativePlan::last_applied_generation),
               field("policy_sha256", &nativePlan::policy_sha256),
               field("target_set_sha256", &nativePlan::target_set_sha256),
               field("packages", &nativePlan::packages));

}  // namespace qb::modmanager::commit
