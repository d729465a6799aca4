// The mod manager's wire records as the control session uses them: the
// chunks that carry bodies too large for one control frame (kind 41), the
// receipt transfer the node sends in them, the server's receipt
// acknowledgement (kind 42), and the negotiation of the mod features one
// connection may use. The records and the negotiation are the mod manager's
// own; this header names them for the session. Every failure is ErrInvalidValue
// or CapabilityUnavailable, without detail: the session ends on any of them.
//
//   modwire::ChunkReceiver commands;              // one per connection
//   auto body = QB_TRY(commands.Accept(modwire::ChunkKindCommandBatch, chunk));
//   if (body) { ... a whole command batch ... }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "gamehost/control/wire_fields.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/chunks.h"
#include "modmanager/wire/events.h"
#include "modmanager/wire/features.h"

namespace qb::gamehost::modwire {

inline const Error& ErrInvalidValue = modmanager::domain::ErrInvalidValue;
inline const Error& CapabilityUnavailable = modmanager::wire::CapabilityUnavailable;

using modmanager::wire::Binding;
using modmanager::wire::EncodeBinding;

using modmanager::wire::DecodeReceiptACK;
using modmanager::wire::EncodeReceiptTransfer;
using modmanager::wire::ReceiptACK;
inline constexpr std::size_t MaximumReceiptEventBytes = modmanager::wire::kMaxReceiptEventBytes;
inline constexpr std::size_t MaximumReceiptBodyBytes = modmanager::wire::kMaxReceiptBodyBytes;

using modmanager::wire::ChunkKindCommandBatch;
using modmanager::wire::ChunkKindReceiptTransfer;
using modmanager::wire::ChunkPieceBytes;
using modmanager::wire::ChunkReceiver;
using modmanager::wire::SendChunks;
using modmanager::wire::transferLimit;

using modmanager::wire::Features;
using modmanager::wire::KnownDrivers;
using modmanager::wire::KnownFamilies;

using modmanager::wire::ControlFeatures;
using modmanager::wire::Negotiate;

}  // namespace qb::gamehost::modwire
