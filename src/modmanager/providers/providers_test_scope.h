// A valid request scope for the tests of the source clients, the release
// runtime and the artifact cache.
#pragma once

#include <string>

#include "modmanager/providers/http_policy.h"

namespace qb::modmanager::providers::testutil {

inline Scope TestScope() {
  Scope s;
  s.AccountID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
  s.InstanceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02";
  s.Source = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", domain::NewDecimal(3).value()};
  s.EcosystemID = "palworld";
  s.AuthorizationRevision = domain::NewDecimal(7).value();
  s.ContextDigest = std::string(64, 'c');
  return s;
}

}  // namespace qb::modmanager::providers::testutil
