// Runs the envelope decoder and every decoder of a server frame on arbitrary
// bytes: once with the bytes as a whole frame, and once with them as the
// payload of each server kind, of each command message and each command
// type's payload, and of each request, check and mod message a server sends
// inside a frame. A decoded envelope must encode again to a
// frame that decodes to the same envelope.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "gamehost/protocol/consolequery/consolequery.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/desired_snapshot.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/protocol/control/mod_wire.h"
#include "gamehost/protocol/control/server_frames.h"
#include "gamehost/protocol/control/signed_documents.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"
#include "gamehost/protocol/playerquery/playerquery.h"
#include "gamehost/protocol/portpreflight/messages.h"
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

namespace {

using qb::FromUnixMilli;
using qb::Time;
using namespace qb::gamehost;

// Any 32 bytes make a key to check signatures against; none will verify.
const std::array<std::uint8_t, 32> kKey = {0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a,
                                           0xa7, 0x4d, 0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4,
                                           0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c};

void decodeAll(const ControlEnvelope& e) {
  const Time now = FromUnixMilli(1714557600000);
  (void)UnmarshalServerWelcome(e);
  (void)UnmarshalReconnectNotice(e);
  (void)UnmarshalCumulativeAcknowledgement(e);
  (void)UnmarshalCommandBatch(e);
  (void)desiredSnapshotSigningKeyID(e);
  (void)UnmarshalDesiredStateSnapshot(1, ByteView(kKey), e);
  (void)signedDocumentKeyID(e);
  (void)UnmarshalOccurrenceWindow(e, ByteView(kKey), now);
  (void)UnmarshalOccurrenceRevocation(e);
  (void)UnmarshalCommandSequenceTombstoneBatch(e, ByteView(kKey));
  (void)UnmarshalNodeUpgradeDirective(e);
}

// The payloads of the server's queries, port checks and mod frames, and the
// mod chunk stream fed the input whole and then in two pieces.
void decodeMessages(ByteView payload) {
  (void)consolequery::UnmarshalRequest(payload);
  (void)playerquery::UnmarshalRequest(payload);
  (void)environmentquery::UnmarshalRequest(payload);
  (void)storagerootquery::UnmarshalRequest(payload);
  (void)portpreflight::UnmarshalBegin(payload);
  (void)portpreflight::UnmarshalEnd(payload);
  (void)portpreflight::UnmarshalTunnelBegin(payload);
  (void)portpreflight::UnmarshalTunnelEnd(payload);
  (void)modwire::DecodeReceiptACK(payload);
  // A command message, then the bytes as the payload of every command type:
  // a batch reaches a type's payload decoder only past the whole command's
  // checks, which random bytes seldom pass.
  (void)unmarshalControlCommand(payload, "host-1", 1, 1, 35);
  for (std::uint8_t type = 1; type <= 27; ++type) {
    for (std::uint32_t field : {0U, 20U, 21U, 22U, 23U, 24U, 25U, 26U, 27U, 28U, 29U, 30U, 31U, 32U, 33U, 34U, 35U}) {
      (void)unmarshalControlCommandPayload(static_cast<CommandType>(type), field, payload, 35);
    }
  }
  modwire::ChunkReceiver whole;
  (void)whole.Accept(modwire::ChunkKindCommandBatch, payload);
  modwire::ChunkReceiver pieces;
  const std::size_t half = payload.size() / 2;
  if (pieces.Accept(modwire::ChunkKindCommandBatch, payload.first(half))) {
    (void)pieces.Accept(modwire::ChunkKindCommandBatch, payload.subspan(half));
  }
}

constexpr std::array<ControlFrameKind, 10> kServerKinds = {
    ControlFrameServerWelcome,         ControlFrameDesiredStateSnapshot, ControlFrameCommandBatch,
    ControlFrameOccurrenceWindow,      ControlFrameOccurrenceRevocation, ControlFrameNodeUpgradeDirective,
    ControlFrameReconnectNotice,       ControlFrameCumulativeAcknowledgement,
    ControlFrameCommandSequenceTombstoneBatch, ControlFrameModDispatchProbe};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  if (auto e = UnmarshalControlEnvelope(input)) {
    decodeAll(*e);
    auto again = MarshalControlEnvelope(*e);
    // A send time beyond what Time holds was saturated and cannot come back.
    if (again && e->SentAt != Time::max()) {
      auto back = UnmarshalControlEnvelope(ByteView(*again));
      // Kind 24's payload field is skipped inbound, so it never decodes here.
      if (!back || !(*back == *e)) std::abort();
    }
  }
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 35;
  e.HostID = "host-1";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 1;
  e.CredentialEpoch = 1;
  e.SentAt = FromUnixMilli(1);
  e.Payload.assign(input.begin(), input.end());
  for (ControlFrameKind kind : kServerKinds) {
    e.Kind = kind;
    decodeAll(e);
  }
  decodeMessages(input);
  return 0;
}
