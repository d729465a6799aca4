/*
 * Protects an instance's data with an in-process set of reference ids, which makes a second holder
 * of the same id wait, and a database row, which the deletion side can see in its own transaction.
 * WithDataReference enters the set, writes the row, runs the work, deletes the row and leaves the
 * set last. instanceDataReferenced relies on that order to tell a row in use from one left behind.
 */
#include "gamehost/nodestate/journal/data_references.h"

#include <set>
#include <string>
#include <vector>

#include "base/sync/mutex.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {
namespace {

// The references held in this process, so that a second holder of the same
// reference waits for the first.
struct HeldReferences {
  sync::Mutex mutex;
  sync::CondVar released;
  // The transparent comparator lets contains and find take a string_view without building a
  // string.
  std::set<std::string, std::less<>> held GUARDED_BY(mutex);
};

Error acquireRow(Journal& journal, const Context& ctx, std::string_view instance_id, std::string_view reference_id) {
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // Checked in the same transaction as the insert below, so no deletion record can appear
    // between the check and the new row.
    bool busy = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS(SELECT 1 FROM instance_deletion_journal WHERE instance_id = ?1) OR "
        "EXISTS(SELECT 1 FROM instance_deletion_summaries WHERE instance_id = ?1) OR "
        "EXISTS(SELECT 1 FROM instance_directory_deletions_v2 WHERE instance_id = ?1) OR "
        "EXISTS(SELECT 1 FROM instance_creation_absences WHERE instance_id = ?1) OR "
        "EXISTS(SELECT 1 FROM instance_direct_deletions d JOIN command_journal c ON c.command_id = d.command_id "
        "WHERE c.target_id = ?1)",
        instance_id));
    if (busy) return Errorf("%w: instance data is being deleted", ErrDeletionBusy);
    // A conflict keeps the existing row, and the read that follows decides. If R2 already belongs
    // to inst-2, a request for inst-1 inserts nothing, reads back inst-2 and is refused; a
    // leftover row of the same instance is taken over.
    QB_CHECK(tx.Exec("INSERT INTO instance_data_references(reference_id, instance_id) VALUES(?, ?) "
                     "ON CONFLICT(reference_id) DO NOTHING",
                     reference_id, instance_id));
    std::string owner = QB_TRY(
        tx.QueryOne<std::string>("SELECT instance_id FROM instance_data_references WHERE reference_id = ?", reference_id));
    if (owner != instance_id) return Errorf("%w: data reference is held for another instance", ErrDeletionBusy);
    return {};
  });
}

}  // namespace

Result<bool> instanceDataReferenced(Journal& journal, RuntimeStatement& db, std::string_view instance_id) {
  std::vector<std::string> rows;
  {
    auto query = QB_TRY(db.Query("SELECT reference_id FROM instance_data_references WHERE instance_id = ?", instance_id));
    while (QB_TRY(query.Step())) rows.push_back(QB_TRY(query.Column<std::string>(0)));
  }
  HeldReferences& refs = journal.Registry<HeldReferences>();
  bool live = false;
  // Does not stop at the first live holder, so leftover rows after it are deleted too.
  for (const std::string& id : rows) {
    bool held = false;
    {
      // A holder is registered before its row is written and unregistered
      // after the row is gone, so a row without a holder has none.
      sync::MutexLock lock(refs.mutex);
      held = refs.held.contains(id);
    }
    if (held) {
      live = true;
    } else {
      QB_CHECK(db.Exec("DELETE FROM instance_data_references WHERE reference_id = ? AND instance_id = ?", id,
                       instance_id));
    }
  }
  return live;
}

Error WithDataReference(Journal& journal, const Context& ctx, std::string_view instance_id,
                        std::string_view reference_id, const std::function<Error(const Context&)>& work) {
  if (!StableIdentifier(instance_id) || !StableIdentifier(reference_id)) {
    return Errorf("%w: data reference identifiers are invalid", ErrInvalidCommand);
  }
  HeldReferences& refs = journal.Registry<HeldReferences>();
  {
    // Passing through the mutex before notifying keeps the wakeup from being lost: otherwise the
    // context could end after the waiter tested its condition but before it slept.
    auto wake = AfterFunc(ctx, [&refs] {
      { sync::MutexLock lock(refs.mutex); }
      refs.released.NotifyAll();
    });
    sync::UniqueLock lock(refs.mutex);
    refs.released.Wait(lock, [&]() REQUIRES(refs.mutex) { return !refs.held.contains(reference_id) || ctx.Err(); });
    // Still held here means the context ended the wait. A free id is taken even if the context has
    // ended.
    if (refs.held.contains(reference_id)) return Errorf("acquire instance data reference: %w", Cause(ctx));
    refs.held.emplace(reference_id);
  }
  struct Unhold {
    HeldReferences& refs;
    std::string_view id;
    ~Unhold() {
      {
        sync::MutexLock lock(refs.mutex);
        refs.held.erase(refs.held.find(id));
      }
      // Waiters for different ids share this condition variable, so waking just one could pick a
      // waiter whose id is still held.
      refs.released.NotifyAll();
    }
  } unhold{refs, reference_id};
  // On failure only the set entry is undone, by unhold; the row is left alone because it may
  // belong to another instance.
  QB_CHECK(acquireRow(journal, ctx, instance_id, reference_id));
  Error err = work(ctx);
  Error released = journal.With(WithoutCancel(ctx), [&](RuntimeStatement& db) {
    return db.Exec("DELETE FROM instance_data_references WHERE instance_id = ? AND reference_id = ?", instance_id,
                   reference_id);
  });
  if (!released) return err;
  return Join(err, Wrap(released, "release instance data reference: %w"));
}

}  // namespace qb::gamehost
