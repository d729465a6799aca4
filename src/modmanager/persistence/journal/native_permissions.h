// The native permission plans, their steps and the restores, kept for the
// executor's native output port; NativePermissionStore is that port over a
// journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/managedpaths/native_permission_plan.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

Error FreezeNativePermissions(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              const managedpaths::NativePermissionPlan& plan);
Result<managedpaths::NativePermissionRecord> NativePermissions(Journal& journal, const Context& ctx,
                                                               const modwire::NativeApplicationBinding& binding);
Error AdvanceNativePermission(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              std::int64_t ordinal, std::string_view from, std::string_view to,
                              const std::optional<managedpaths::NativeFact>& fact);
Error BeginNativeRestore(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                         std::int64_t ordinal, const managedpaths::NativeFact& fact);
Error CompleteNativeRestore(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                            std::int64_t ordinal, const managedpaths::NativeFact& fact);

// The executor's permission and restore port, each call one transaction of
// the journal it was made with, which must outlive it.
class NativePermissionStore final : public managedpaths::NativeRestoreJournal {
 public:
  explicit NativePermissionStore(Journal& journal) : journal_(journal) {}

  Error FreezeNativePermissions(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                const managedpaths::NativePermissionPlan& plan) override;
  Result<managedpaths::NativePermissionRecord> NativePermissions(
      const Context& ctx, const modwire::NativeApplicationBinding& binding) override;
  Error AdvanceNativePermission(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                std::int64_t ordinal, std::string_view from, std::string_view to,
                                const std::optional<managedpaths::NativeFact>& fact) override;
  Error BeginNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding, std::int64_t ordinal,
                           const managedpaths::NativeFact& fact) override;
  Error CompleteNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              std::int64_t ordinal, const managedpaths::NativeFact& fact) override;

 private:
  Journal& journal_;
};

}  // namespace qb::modmanager::journal
