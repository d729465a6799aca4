/*
 * Keeps the selected tunnel port in a single table row, with its two times held as Unix
 * milliseconds. Load and save share one row reader, which refuses a row that breaks the rules. The
 * save treats that refusal as leave to overwrite the row, while a plain load hands it to the
 * caller. The save reads, merges and writes inside one transaction, so the merge rests on the very
 * row it replaces.
 */
#include "gamehost/nodestate/node/network_tunnel_port.h"

#include <algorithm>

#include "gamehost/nodestate/journal/transaction.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

Result<NetworkTunnelPortState> readNetworkTunnelPortState(RuntimeStatement& db) {
  auto [port, selected, updated] = QB_TRY((db.QueryOne<std::int64_t, std::int64_t, std::int64_t>(
      "SELECT udp_port, selected_at, updated_at FROM network_tunnel_port_state WHERE singleton_id = 1")));
  // Checked on the 64-bit value before the cast, because narrowing would wrap: a stored 107386
  // would turn into 41850 and pass the port rule.
  if (port <= 0 || port > 65535 || !ValidNetworkTunnelPort(static_cast<std::uint16_t>(port)) || selected <= 0 ||
      updated < selected) {
    return Fail(ErrJournalCorrupt);
  }
  return NetworkTunnelPortState{.UDPPort = static_cast<std::uint16_t>(port),
                                .SelectedAt = FromUnixMilli(selected),
                                .UpdatedAt = FromUnixMilli(updated)};
}

}  // namespace

bool ValidNetworkTunnelPort(std::uint16_t port) { return port >= 41821 && port <= 41899; }

Result<NetworkTunnelPortState> LoadNetworkTunnelPortState(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [](RuntimeStatement& db) { return readNetworkTunnelPortState(db); });
}

Result<NetworkTunnelPortState> SaveNetworkTunnelPortState(Journal& journal, const Context& ctx,
                                                          const NetworkTunnelPortState& candidate) {
  // Judged in whole milliseconds, as stored: a selection time within the
  // first millisecond of the epoch would be stored as 0 and refused.
  NetworkTunnelPortState next{.UDPPort = candidate.UDPPort,
                              .SelectedAt = internal::storedMilli(candidate.SelectedAt),
                              .UpdatedAt = internal::storedMilli(candidate.UpdatedAt)};
  if (!ValidNetworkTunnelPort(next.UDPPort) || next.SelectedAt <= Time{} || next.UpdatedAt == Time{} ||
      next.UpdatedAt < next.SelectedAt) {
    return Fail(Errorf("%w: network tunnel port state is invalid", ErrInvalidCommand));
  }
  return InTx(journal, ctx, "begin network tunnel port transaction: %w",
                      "commit network tunnel port state: %w", [&](sqlite::Tx& tx) -> Result<NetworkTunnelPortState> {
                        auto stored = readNetworkTunnelPortState(tx.Conn());
                        if (stored) {
                          // For an unchanged port the stored selection time wins. With 10:00
                          // stored and a candidate of 09:00 for both times, the row ends at 10:00
                          // for both; without the max, the update time would precede the selection
                          // and the next read would call the row corrupt. The floor is the stored
                          // selection time, not the stored update time, so the update time may
                          // move back.
                          if (stored->UDPPort == next.UDPPort) {
                            next.SelectedAt = stored->SelectedAt;
                            next.UpdatedAt = std::max(next.UpdatedAt, stored->SelectedAt);
                          }
                        } else if (!Is(stored.error(), ErrRecordNotFound) &&
                                   !Is(stored.error(), ErrJournalCorrupt)) {
                          // A missing or corrupt row goes on to the write with the candidate
                          // unchanged. Other read errors stop here, so a failing read is not taken
                          // for an empty table.
                          return Fail(stored.error());
                        }
                        if (Error err = tx.Exec("INSERT INTO network_tunnel_port_state(singleton_id, udp_port, "
                                                "selected_at, updated_at) VALUES(1, ?, ?, ?) "
                                                "ON CONFLICT(singleton_id) DO UPDATE SET "
                                                "udp_port = excluded.udp_port, "
                                                "selected_at = excluded.selected_at, "
                                                "updated_at = excluded.updated_at",
                                                next.UDPPort, UnixMilli(next.SelectedAt), UnixMilli(next.UpdatedAt));
                            err) {
                          return Fail(Wrap(err, "persist network tunnel port state: %w"));
                        }
                        return next;
                      });
}

}  // namespace qb::gamehost
