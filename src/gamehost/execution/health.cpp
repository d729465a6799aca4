#include "gamehost/execution/health.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/command/errors.h"
#include "gamehost/node/node_identity.h"
#include "gamehost/runtime/journal_store.h"

namespace qb::gamehost::execution {

Result<PlayerCount> HealthPlayerCounter::CountPlayers(const Context& ctx, std::string_view instance_id) {
  if (journal_ == nullptr || adapters_ == nullptr || supervisor_ == nullptr) {
    return Fail(Error::New("local health player counter is not composed"));
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal_, ctx));
  Result<runtime::RuntimeState> row = runtime::JournalStateStore(*journal_).RuntimeState(ctx, instance_id);
  if (!row) {
    if (Is(row.error(), sqlite::ErrNoRows)) return PlayerCount{0, true};
    return Fail(row.error());
  }
  if (!row->Process) return PlayerCount{0, true};  // not running: nobody plays
  if (!row->Firewall) return Fail(ErrJournalCorrupt);
  Result<AdapterSource::Loaded> loaded = adapters_->LoadForInstance(ctx, pair.HostID, instance_id);
  if (!loaded) return PlayerCount{0, false};
  if (!startPortPlan(loaded->second.PortLeases, loaded->first)) return PlayerCount{0, false};
  // The health recipe's plan needs the adapter's plan builder, which this
  // node does not carry: the count stays uncounted, never a guessed zero.
  return PlayerCount{0, false};
}

}  // namespace qb::gamehost::execution
