// Whether an instance's stage directories are leftovers: nothing that could
// still read them is open or waiting for recovery.
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

Result<bool> TerminalStagingAllowed(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<bool> {
    // A pending protection or a blocked head is a recovery still to run,
    // and it may read what an operation staged.
    const std::int64_t allowed = QB_TRY(c.QueryOne<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM operation WHERE instance_id = ?1 AND state IN"
        "   ('SUCCEEDED', 'FAILED_UNCHANGED', 'FAILED_ROLLED_BACK', 'CANCELED', 'CANCELED_ROLLED_BACK'))"
        " AND NOT EXISTS (SELECT 1 FROM operation WHERE instance_id = ?1 AND state NOT IN"
        "   ('SUCCEEDED', 'FAILED_UNCHANGED', 'FAILED_ROLLED_BACK', 'CANCELED', 'CANCELED_ROLLED_BACK'))"
        " AND NOT EXISTS (SELECT 1 FROM local_protected_instances WHERE instance_id = ?1 AND pending = 1)"
        " AND NOT EXISTS (SELECT 1 FROM native_heads WHERE instance_id = ?1 AND blocked = 1)",
        instance_id.String()));
    return allowed != 0;
  });
}

}  // namespace qb::modmanager::journal
