#include "gamehost/protocol/control/mod_receipt_replay.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto/secret.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/protocol/control/command_batch.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPassEvery = 1s;

// The links as the task's thread sees them.
struct replayTask {
  std::function<Error(const Context&, const ModReceiptTransport&)> replayReceipts;
  ModReplayNotify receiptsNotify;
  std::function<Error(const Context&, const WorkshopEventTransport&)> replayWorkshop;
  ModReplayNotify workshopNotify;
  const qb::Clock* clock;
  chan::Channel<modReceiptRequest> requests;
  chan::Channel<OutboundControlFrame> chunks;

  // Hands value to the loop; the context's end first is its error.
  template <typename T>
  Error offer(const Context& ctx, const chan::Channel<T>& ch, T value) const {
    bool sent = false;
    chan::Select(chan::SendCase(ch, std::move(value), [&](bool ok) { sent = ok; }), DoneCase(ctx));
    if (sent) return {};
    if (ctx.Err()) return Cause(ctx);
    return Errorf("%w: the control session stopped taking mod receipts", ErrControlFenced);
  }

  // Announces one record; returns the channel its acknowledgement comes on.
  Result<chan::Channel<modwire::ReceiptACK>> announce(const Context& ctx) const {
    chan::Channel<modwire::ReceiptACK> ack(1);
    QB_CHECK(offer(ctx, requests, modReceiptRequest{.ack = ack}));
    return ack;
  }

  Result<modwire::ReceiptACK> awaitACK(const Context& ctx, const chan::Channel<modwire::ReceiptACK>& ack) const {
    auto [wait_ctx, cancel] = WithTimeout(ctx, modReceiptACKTimeout, *clock);
    std::optional<modwire::ReceiptACK> got;
    chan::Select(chan::RecvCase(ack, [&](std::optional<modwire::ReceiptACK> a) { got = std::move(a); }),
                 DoneCase(wait_ctx));
    Error ended = Cause(wait_ctx);
    cancel();
    if (got) return std::move(*got);
    if (!ended) ended = ErrCanceled;
    return Fail(Errorf("wait for mod receipt acknowledgement: %w", ended));
  }

  Result<modwire::ReceiptACK> sendReceipt(const Context& ctx, ByteView event, ByteView body) const {
    ControlBytes transfer = QB_TRY(modwire::EncodeReceiptTransfer(event, body));
    auto ack = QB_TRY(announce(ctx));
    QB_CHECK(modwire::SendChunks(modwire::ChunkKindReceiptTransfer, ByteView(transfer), [&](ControlBytes chunk) {
      return offer(ctx, chunks, OutboundControlFrame{.Kind = ControlFrameModControlChunk, .Payload = std::move(chunk)});
    }));
    return awaitACK(ctx, ack);
  }

  Result<modwire::ReceiptACK> sendWorkshopEvent(const Context& ctx, const WorkshopCheckpointEvent& event,
                                                bool retired) const {
    ControlBytes checkpoint = QB_TRY(MarshalWorkshopCheckpoint(event, retired, clock->Now()));
    auto ack = QB_TRY(announce(ctx));
    QB_CHECK(offer(ctx, chunks,
                   OutboundControlFrame{.Kind = ControlFrameCommandCheckpoint, .Payload = std::move(checkpoint)}));
    return awaitACK(ctx, ack);
  }

  void run(const Context& ctx, const chan::Channel<Error>& failures) const {
    Ticker tick = clock->NewTicker(kPassEvery);
    ModReplayNotify receipts = receiptsNotify;
    // Without a Workshop replay its signal has nothing to start.
    ModReplayNotify workshop = replayWorkshop ? workshopNotify : ModReplayNotify::Nil();
    const ModReceiptTransport receipt_transport = [this](const Context& c, ByteView event, ByteView body) {
      return sendReceipt(c, event, body);
    };
    const WorkshopEventTransport workshop_transport = [this](const Context& c, const WorkshopCheckpointEvent& e,
                                                             bool retired) { return sendWorkshopEvent(c, e, retired); };
    for (;;) {
      Error err = replayReceipts(ctx, receipt_transport);
      if (!err && replayWorkshop) err = replayWorkshop(ctx, workshop_transport);
      if (ctx.Err()) return;
      if (err) {
        (void)failures.TrySend(std::move(err));
        return;
      }
      bool done = false;
      // A notify channel its owner closed would be ready for ever; from then
      // on only the ticker starts passes.
      chan::Select(TimerCase(tick), chan::RecvCase(receipts, [&](std::optional<std::monostate> s) {
                     if (!s) receipts = ModReplayNotify::Nil();
                   }),
                   chan::RecvCase(workshop, [&](std::optional<std::monostate> s) {
                     if (!s) workshop = ModReplayNotify::Nil();
                   }),
                   DoneCase(ctx, [&] { done = true; }));
      if (done) return;
    }
  }
};

// Owns the thread; the last copy of stop joins it.
struct replayThread {
  CancelFunc cancel;
  std::once_flag once;
  std::thread thread;

  void stop() {
    cancel();
    std::call_once(once, [&] {
      if (thread.joinable()) thread.join();
    });
  }
  ~replayThread() { stop(); }
};

bool isModCommandBatch(const DecodedCommandBatch& batch) {
  return batch.Commands.size() == 1 && IsModManagement(batch.Commands.front().Type);
}

}  // namespace

ModReceiptReplay startModReceiptReplay(const ControlSessionConfig& config, const qb::Clock& clock,
                                       const Context& ctx) {
  ModReceiptReplay links;
  links.requests = chan::Channel<modReceiptRequest>(0);
  links.chunks = chan::Channel<OutboundControlFrame>(0);
  links.failures = chan::Channel<Error>(1);
  auto [replay_ctx, cancel] = WithCancel(ctx);
  auto task = std::make_shared<const replayTask>(replayTask{.replayReceipts = config.ReplayModReceipts,
                                                            .receiptsNotify = config.ModReceiptsNotify,
                                                            .replayWorkshop = config.ReplayWorkshopEvents,
                                                            .workshopNotify = config.WorkshopEventsNotify,
                                                            .clock = &clock,
                                                            .requests = links.requests,
                                                            .chunks = links.chunks});
  auto owner = std::make_shared<replayThread>();
  owner->cancel = cancel;
  owner->thread = std::thread([task, replay_ctx, failures = links.failures] { task->run(replay_ctx, failures); });
  links.stop = [owner] { owner->stop(); };
  return links;
}


Error acceptModReceiptRequest(controlModLoop& mod, modReceiptRequest request) {
  if (mod.ack) return Errorf("%w: a second mod receipt was announced before the first was acknowledged",
                             ErrInvalidControlFrame);
  mod.ack = std::move(request.ack);
  return {};
}

Error admitModReceiptFrame(const controlModLoop& mod) {
  if (!mod.ack) return Errorf("%w: a mod receipt frame came without its announcement", ErrInvalidControlFrame);
  return {};
}

Error deliverModReceiptACK(controlModLoop& mod, ControlEnvelope& frame) {
  auto ack = mod.enabled && mod.ack ? modwire::DecodeReceiptACK(ByteView(frame.Payload))
                                    : Result<modwire::ReceiptACK>(Fail(ErrInvalidControlFrame));
  crypto::Wipe(frame.Payload);
  if (!ack) return ack.error();
  // The channel is the request's own, with room for its one answer.
  (void)mod.ack->TrySend(std::move(*ack));
  mod.ack.reset();
  return {};
}

Result<bool> acceptModCommandChunk(controlModLoop& mod, bool command_queue, ControlEnvelope& frame) {
  if (!mod.enabled || !command_queue) {
    crypto::Wipe(frame.Payload);
    return Fail(ErrInvalidControlFrame);
  }
  auto body = mod.commands.Accept(modwire::ChunkKindCommandBatch, ByteView(frame.Payload));
  crypto::Wipe(frame.Payload);
  if (!body) return Fail(body.error());
  if (!*body) return false;
  frame.Kind = ControlFrameCommandBatch;
  frame.Payload = std::move(**body);
  auto batch = UnmarshalCommandBatch(frame);
  if (!batch || !isModCommandBatch(*batch)) {
    crypto::Wipe(frame.Payload);
    return Fail(ErrInvalidControlFrame);
  }
  return true;
}

}  // namespace qb::gamehost
