// What the mod receipt replay offers to the code that owns the records, and
// what it needs of that code: the two transports, and the caller's view of
// mod management execution and of the local Workshop acquisition; and the
// negotiated mod features that work on the session context reads.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/protocol/control/mod_wire.h"
#include "gamehost/protocol/control/receipts.h"

namespace qb::gamehost {

// What the server and the node agreed for mod management on one connection.
// Work run on the session context finds it there.
struct ModControlNegotiation {
  std::uint32_t Minor = 0;
  modwire::Features Features;
};
inline const ContextKey<ModControlNegotiation> modControlNegotiationKey{"mod control negotiation"};

// A wake-up signal of the replay; an absent (nil) channel never signals.
using ModReplayNotify = chan::Channel<std::monostate>;

// Sends one mod receipt (its encoded event and wire body) and returns the
// server's acknowledgement of it; the caller compares it with what it sent.
using ModReceiptTransport =
    std::function<Result<modwire::ReceiptACK>(const Context&, ByteView event, ByteView body)>;
// Sends one Workshop acquisition event as a checkpoint (retired: the
// command's authority has ended) and returns the server's acknowledgement.
using WorkshopEventTransport =
    std::function<Result<modwire::ReceiptACK>(const Context&, const WorkshopCheckpointEvent& event, bool retired)>;

// What the replay needs of mod management execution: its receipts still
// waiting for the server, and the signal that a new one waits. The runtime
// binds these into the session's ReplayModReceipts and ModReceiptsNotify.
class ModReceiptSource {
 public:
  virtual ~ModReceiptSource() = default;
  // Re-delivers every unacknowledged receipt, then every in-flight progress
  // receipt, through deliver; the first error is returned.
  virtual Error ReplayControlReceipts(const Context& ctx, const ModReceiptTransport& deliver) = 0;
  // Signalled without blocking when a new receipt waits.
  virtual ModReplayNotify ReceiptsNotify() = 0;
};

// What the replay needs of the local Workshop acquisition: its events still
// waiting for the server. The runtime binds these into ReplayWorkshopEvents
// and WorkshopEventsNotify.
class WorkshopEventSource {
 public:
  virtual ~WorkshopEventSource() = default;
  // Delivers up to 64 unacknowledged events through deliver, checks each
  // acknowledgement against its event and marks it acknowledged.
  virtual Error Replay(const Context& ctx, const WorkshopEventTransport& deliver) = 0;
  // Room for one signal; signalled without blocking when events wait.
  virtual ModReplayNotify EventsNotify() = 0;
};

}  // namespace qb::gamehost
