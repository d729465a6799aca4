// The preflight's output conflict check: installing a Workshop package and
// its native dependencies must not take over files that something else put
// into the directories of their code outputs (files of an earlier native
// application of another package, or stray files no package owns).
//
//   auto path = QB_TRY(workshopOutputConflict(ctx, spec, head, journal, files, packageRef, outputs, deps));
//   if (!path.empty()) issues.push_back({.Code = "WORKSHOP_OUTPUT_CONFLICT", .Object = path});
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/planner/native.h"
#include "modmanager/ports/ports.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

// One output of a described package: its path below the install root
// ('/'-separated) and its class ("CODE", "GENERATED_CONTROL",
// "MUTABLE_DATA"). The check reads nothing else of a description.
struct workshopDescribedOutput {
  std::string Path;
  std::string Class;
};
using workshopDescribedOutputs = std::vector<workshopDescribedOutput>;

// What the check reads of the mod journal: who owned each file when native
// mods were last applied.
class workshopOutputJournal {
 public:
  virtual ~workshopOutputJournal() = default;
  virtual Result<mm::journal::NativeApplication> NativeApplicationByID(const Context& ctx,
                                                                       const mm::domain::ID& instance,
                                                                       const mm::domain::ID& application) = 0;
  virtual Result<std::vector<mm::journal::NativeOutput>> LatestNativeInventory(
      const Context& ctx, const mm::modwire::NativeApplicationBinding& binding) = 0;
};

// The mod journal as the check reads it.
class journalWorkshopOutputs final : public workshopOutputJournal {
 public:
  explicit journalWorkshopOutputs(mm::journal::Journal& journal) : journal_(journal) {}
  Result<mm::journal::NativeApplication> NativeApplicationByID(const Context& ctx, const mm::domain::ID& instance,
                                                               const mm::domain::ID& application) override {
    return mm::journal::NativeApplicationByID(journal_, ctx, instance, application);
  }
  Result<std::vector<mm::journal::NativeOutput>> LatestNativeInventory(
      const Context& ctx, const mm::modwire::NativeApplicationBinding& binding) override {
    return mm::journal::LatestNativeInventory(journal_, ctx, binding);
  }

 private:
  mm::journal::Journal& journal_;
};

// The relative path of the first file in a directory of a code output that
// the package (outputs, owned by root) or a dependency (deps[i], owned by
// bindings[i].PackageRef) may not take, or "" when none. Groups are walked
// in order, code outputs in order, listed files in the port's order. A
// directory that does not exist lists nothing; other journal and port
// failures, and deps and bindings of unequal length (MOD_INVALID_INPUT),
// are errors.
Result<std::string> workshopOutputConflict(const Context& ctx, const mm::workshoprules::GameSpec& spec,
                                           const mm::journal::NativeHead& head, workshopOutputJournal& journal,
                                           mm::ports::InspectionFiles& files, const mm::domain::ID& root,
                                           const workshopDescribedOutputs& outputs,
                                           const std::vector<mm::planner::NativeBinding>& bindings,
                                           const std::vector<workshopDescribedOutputs>& deps);

}  // namespace qb::desktop::service
