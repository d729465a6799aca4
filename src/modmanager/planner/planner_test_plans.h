// Plan documents for tests: a package version read model (the providers'
// test versions) and a small, fresh plan document that tests change one
// field at a time.
#pragma once

#include <string>

#include "modmanager/planner/plan.h"
#include "modmanager/providers/providers_test_versions.h"

namespace qb::modmanager::planner::testutil {

using providers::testutil::Identity;
using providers::testutil::kOtherRef;
using providers::testutil::kPackageRef;
using providers::testutil::kSourceID;
using providers::testutil::VersionJSON;

inline const char* kIdempotency = "01890f4e-3c2a-7b1d-ae4f-0123456789ab";

inline Decimal Dec(std::uint64_t v) { return *domain::NewDecimal(v); }

}  // namespace qb::modmanager::planner::testutil
