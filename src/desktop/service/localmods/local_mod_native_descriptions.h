// The launch descriptions of a native run, rebuilt from the journaled
// native preparation: the validated integration material, the plan the
// preparation froze, and the description of every package of a set, each
// proving that the preparation still agrees with itself. A disagreement is
// MOD_PLAN_STALE: the run must not launch on it.
#pragma once

#include <map>
#include <vector>

#include "base/error/error.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/integration/integration.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/planner/plan.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

// The preparation's integration document, once its stored policy is proven
// to belong to it.
Result<modmanager::integration::Document> nativeMaterial(const modmanager::journal::NativePreparation& p);
// The plan document as the preparation froze it.
Result<modmanager::planner::PlanDocument> nativePreparedPlan(const modmanager::journal::NativePreparation& p);
// The description of each member, by package reference.
Result<std::map<modmanager::domain::ID, modmanager::executor::native::palworld::Description>> nativeDescriptions(
    const modmanager::journal::NativePreparation& p, const std::vector<modmanager::journal::SetMember>& members);
// The number of retained packages; 0 when there are none or they do not
// decode as a list.
int countNativeRetainedPackages(const modmanager::journal::NativePreparation& p);

}  // namespace qb::desktop::service
