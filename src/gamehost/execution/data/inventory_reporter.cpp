// The backup repository inventory as the control session asks for it: a
// stored report reused for a day while the repository's authorisation is
// unchanged, a new scan otherwise, and each report handed out once.
#include "base/log/log.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/inventory.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/journal/mutation_leases.h"

namespace qb::gamehost::execution::data {

namespace {

// Strict limit on a report's age: one observed at 10:00 is reused until just before 10:00 the next
// day and scanned anew from then on.
constexpr Duration kInventoryReuse = std::chrono::hours(24);
constexpr Duration kInventoryRetry = std::chrono::hours(1);
// Waited at the start of each call the reporter serves, not only the first.
constexpr Duration kInventoryFirstLook = std::chrono::seconds(30);
constexpr std::string_view kInventoryLeaseKey = "repository-inventory";

}  // namespace

// A due time already reached returns at once; an interrupted sleep yields the context's cause,
// which ends the reporter's loop.
Error sleepUntilInventoryDue(const Context& ctx, const Clock& clock, Time due) {
  const Duration delay = due - clock.Now();
  if (delay <= Duration::zero()) return {};
  if (clock.Sleep(ctx, delay)) return Cause(ctx);
  return {};
}

Result<BackupRepositoryInventory> DataRoad::LoadOrScanRepositoryInventory(const Context& ctx) {
  Result<BackupRepositoryInventory> out = Fail(ErrInvalidCommand);
  // The load's own error travels in out while the callback returns success, so held is set only
  // when WithMutation itself fails.
  Error held = WithMutation(host_.journal(), ctx, kInventoryLeaseKey, "INVENTORY", [&](const JournalLease& lease) -> Error {
    out = LoadOrScanRepositoryInventory(lease);
    return {};
  });
  if (held) return Fail(held);
  return out;
}

Result<BackupRepositoryInventory> DataRoad::LoadOrScanRepositoryInventory(const JournalLease& lease) {
  const Context& ctx = lease.Ctx();
  backup::RepositoryAuthorization authorization = QB_TRY(AuthorizedRepository(ctx));
  const backup::Journal& journal = backups_->BackupJournal();
  auto stored = backup::InventoryReport(ctx, journal, authorization.RepositoryID);
  // Both tests must hold: a changed revision forces a scan even when the report is an hour old.
  if (stored && stored->AuthorizationRevision == authorization.Revision &&
      host_.clock().Now() - stored->ObservedAt < kInventoryReuse) {
    return *stored;
  }
  // A stored report that no longer reads blocks new scans.
  if (!stored && !Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
  return backup::ScanRepositoryInventory(ctx, journal, repositories_.get(), authorization, &host_.clock());
}

std::function<Result<ControlBytes>(const Context&, std::uint32_t)> DataRoad::BackupInventoryReporter() {
  // Held by pointer because the lambda cannot assign to its own captures and copies of the
  // returned function must share one value. It starts at its zero value, so a new reporter hands
  // out a stored report even if an earlier one already did.
  auto last_sent = std::make_shared<Time>();
  return [this, gate = host_.callbacks(), last_sent](const Context& caller,
                                                     std::uint32_t minor) -> Result<ControlBytes> {
    auto pass = gate->Enter(caller);
    if (!pass) return Fail(ErrExecutionClosed);
    const Context& ctx = pass->ctx;
    // A caller with an older protocol gets an empty success at once, without the wait.
    if (minor < BackupInventoryProtocolMinor) return ControlBytes{};
    if (host_.clock().Sleep(ctx, kInventoryFirstLook)) return Fail(Cause(ctx));
    while (!ctx.Err()) {
      auto inventory = LoadOrScanRepositoryInventory(ctx);
      // An hour's wait is the default, kept when the load or the marshalling fails. A report
      // already sent moves due to the end of its reuse period, when the age test lets a new scan
      // run.
      Time due = host_.clock().Now() + kInventoryRetry;
      if (inventory) {
        if (inventory->ObservedAt > *last_sent) {
          if (auto bytes = MarshalBackupRepositoryInventory(*inventory)) {
            *last_sent = inventory->ObservedAt;
            return *bytes;
          }
        } else {
          due = inventory->ObservedAt + kInventoryReuse;
        }
      } else {
        host_.logger().Warn("backup repository inventory failed", {{"error", inventory.error().Message()}});
      }
      QB_CHECK(sleepUntilInventoryDue(ctx, host_.clock(), due));
    }
    return Fail(Cause(ctx));
  };
}

}  // namespace qb::gamehost::execution::data
