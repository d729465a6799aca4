// The game host's client of the control server's mod authority: before the
// node does anything for a mod command it asks the server what that command
// may do, and refuses any answer that does not fit the command (binding,
// epochs, body digest, scope, negotiated capabilities).
//
//   auto [ctx2, close] = withModExecutionClientSession(withModExecutionCommand(ctx, command));
//   auto authority = QB_TRY(hostAuthority.Current(ctx2, false));
//   close();
//
// A command's queries share one authenticated client and reuse the last
// matching authority for up to one second through the execution client
// cache the command's context carries. Decisions that must rest on the
// server's current word mark their context with withFreshModAuthority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/execution/core/adapter_source.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::modexecution {

using modmanager::hostcontrol::Authority;
namespace mm = ::qb::modmanager;

// The credential pair, client and release of one hand-out; done(retire)
// must be called exactly once.
struct AcquiredClient {
  InstalledCredentialPair Pair;
  std::shared_ptr<http::Client> Client;
  std::function<void(bool retire)> Done;
};

class modExecutionClientSession;

// Opens a new, empty execution client cache in the returned context; the
// close operation (Close of the cache) must run once when the command's work
// ends, on every path.
std::pair<Context, std::function<void()>> withModExecutionClientSession(const Context& ctx);
// The game host command being executed, for Current.
Context withModExecutionCommand(const Context& ctx, const Command& command);
// Forbids answering the next queries under ctx from the cached authority.
Context withFreshModAuthority(const Context& ctx);
// The command withModExecutionCommand put into ctx; null without one.
const Command* modExecutionCommand(const Context& ctx);

// The server's current grant on an instance with its desired instance
// revision, as the mod management lease re-checks it.
class DesiredInstanceAccess {
 public:
  virtual ~DesiredInstanceAccess() = default;
  virtual Result<std::pair<std::uint64_t, mm::ports::AccessGrant>> LookupDesired(
      const Context& ctx, const mm::ports::Principal& principal, const mm::domain::ID& instance) const = 0;
};

// The execution layer's client of the mod authority. A small value without
// state of its own; everything a command shares lives in its context.
class ModHostAuthority final : public mm::ports::InstanceAccess, public DesiredInstanceAccess {
 public:
  // Absent: every query fails with MOD_CAPABILITY_UNAVAILABLE.
  execution::AuthenticatedClientFactory Client;
  // "TEST" or "PRODUCTION": the scope every authority must carry.
  std::string Scope;
  // The clock of the one-second reuse; the system clock when null.
  const qb::Clock* Clock = nullptr;

  // The authority of the running command (withModExecutionCommand);
  // MOD_CAPABILITY_UNAVAILABLE without one.
  Result<Authority> Current(const Context& ctx, bool materials) const;
  // Asks the server afresh, without materials.
  Result<Authority> Fresh(const Context& ctx, const Command& command) const;
  // The current authority must name this instance and principal
  // (MOD_NOT_FOUND otherwise): the desired instance revision and grant.
  Result<std::pair<std::uint64_t, mm::ports::AccessGrant>> LookupDesired(const Context& ctx,
                                                                        const mm::ports::Principal& principal,
                                                                        const mm::domain::ID& instance) const override;
  // The InstanceAccess port of the commit executor.
  Result<mm::ports::AccessGrant> Lookup(const Context& ctx, const mm::ports::Principal& principal,
                                        const mm::domain::ID& instance) override;
  // Workshop acquisition queries (command type 27; WorkshopCommand also
  // serves a cancel): MOD_INVALID_INPUT for another type.
  Result<Authority> Workshop(const Context& ctx, const Command& command) const;
  Result<Authority> WorkshopMaterials(const Context& ctx, const Command& command) const;
  Result<Authority> WorkshopCommand(const Context& ctx, const Command& command) const;
  // Under the given negotiation instead of the context's: minor at least 33
  // with management and Workshop acquisition, else
  // MOD_CAPABILITY_UNAVAILABLE.
  Result<Authority> WorkshopHandoff(const Context& ctx, const Command& command,
                                    const ModControlNegotiation& negotiation) const;
  // A client for the host and epoch, through the context's cache when it
  // carries one.
  Result<AcquiredClient> AcquireClient(const Context& ctx, std::string_view host_id,
                                       std::uint64_t credential_epoch) const;

  Result<Authority> query(const Context& ctx, bool materials, const Command& command) const;
  Result<Authority> queryNegotiated(const Context& ctx, bool materials, const Command& command,
                                    const ModControlNegotiation& negotiation) const;
  const qb::Clock& clock() const { return RequiredClock(Clock, "mod host authority"); }
};

// The authority fits the command under the scope and negotiation.
bool matchesModAuthority(std::string_view scope, const Command& command, const crypto::Sha256Digest& body,
                         const ModControlNegotiation& negotiation, const Authority& authority);
bool sameModControlNegotiation(const ModControlNegotiation& a, const ModControlNegotiation& b);
// A copy that shares no mutable storage with its source (Materials and the
// Workshop context stay shared and read-only in practice: they are values).
Authority cloneHostAuthority(const Authority& authority);

// The command's encoded mod payload, or none.
const Bytes* modPayloadBytes(const Command& command);

}  // namespace qb::gamehost::modexecution
