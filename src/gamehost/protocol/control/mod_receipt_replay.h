// The mod receipt replay of a control connection with mod management: a
// background task that pushes every mod receipt and Workshop acquisition
// event the server has not yet acknowledged, one record at a time, and hands
// each record's acknowledgement (kind 42) back to the code that owns the
// record. Receipts travel as chunked transfers in kind-41 frames, Workshop
// events as one kind-7 checkpoint each.
//
// The task never writes to the socket: it announces each record on
// requests, offers its frames on chunks and waits for the loop to put the
// server's answer on the request's ack channel, so sequencing, signing and
// acknowledgement stay with the session loop.
//
//   ModReceiptReplay replay = startModReceiptReplay(config, clock, session_ctx);
//   ... the loop serves replay.requests, replay.chunks, replay.failures ...
//   replay.stop();   // cancels the task and waits for it
#pragma once

#include <functional>
#include <optional>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "gamehost/protocol/control/mod_wire.h"

namespace qb::gamehost {

// One record about to be sent: where the loop puts its acknowledgement.
struct modReceiptRequest {
  chan::Channel<modwire::ReceiptACK> ack = chan::Channel<modwire::ReceiptACK>::Nil();  // room for one
};

// The task's links to the session loop.
struct ModReceiptReplay {
  chan::Channel<modReceiptRequest> requests = chan::Channel<modReceiptRequest>::Nil();     // unbuffered
  chan::Channel<OutboundControlFrame> chunks = chan::Channel<OutboundControlFrame>::Nil();  // unbuffered
  chan::Channel<Error> failures = chan::Channel<Error>::Nil();                              // room for one
  // Cancels the task and waits until it has ended; harmless to call again.
  // Dropping the last copy stops the task too.
  std::function<void()> stop;
};

// Starts the task on its own thread under a child of ctx (the session
// context, carrying the mod negotiation the replay functions read), with the
// config's ReplayModReceipts (required), ReplayWorkshopEvents and their
// notify channels. It runs a pass at once, then after every 1 s tick or
// notify signal, until ctx ends (no report) or a pass fails (the error goes
// on failures). The clock times the passes and the acknowledgement wait and
// must outlive the task.
ModReceiptReplay startModReceiptReplay(const ControlSessionConfig& config, const qb::Clock& clock,
                                       const Context& ctx);

// The session loop's side of mod management on one connection.
struct controlModLoop {
  bool enabled = false;  // the welcome granted mod management
  ModReceiptReplay replay;
  // The acknowledgement channel of the record being sent (modACK).
  std::optional<chan::Channel<modwire::ReceiptACK>> ack;
  // Reassembles chunked mod command batches (modCommands).
  modwire::ChunkReceiver commands;
};

// The replay announces a record: refused while another is outstanding.
Error acceptModReceiptRequest(controlModLoop& mod, modReceiptRequest request);
// A frame the replay offers: refused unless its record was announced.
Error admitModReceiptFrame(const controlModLoop& mod);
// A kind-42 frame: the acknowledgement of the outstanding record, handed to
// the replay; refused without mod management or with nothing outstanding.
Error deliverModReceiptACK(controlModLoop& mod, ControlEnvelope& frame);
// A kind-41 frame from the server: false while the mod command batch is
// incomplete; true once frame has become that kind-5 batch, holding exactly
// one mod command. Refused without mod management or a command queue.
Result<bool> acceptModCommandChunk(controlModLoop& mod, bool command_queue, ControlEnvelope& frame);

// The longest wait for the server's acknowledgement of one record.
inline constexpr Duration modReceiptACKTimeout = std::chrono::seconds(30);

}  // namespace qb::gamehost
