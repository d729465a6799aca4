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
#include "gamehost/protocol/control/wire_fields.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/chunks.h"
#include "modmanager/wire/events.h"
#include "modmanager/wire/features.h"

namespace qb::gamehost::modwire {

inline const Error& ErrInvalidValue = modmanager::domain::ErrInvalidValue;
inline const Error& CapabilityUnavailable = modmanager::modwire::CapabilityUnavailable;

using modmanager::modwire::Binding;
using modmanager::modwire::EncodeBinding;

using modmanager::modwire::DecodeReceiptACK;
using modmanager::modwire::EncodeReceiptTransfer;
using modmanager::modwire::ReceiptACK;
inline constexpr std::size_t MaximumReceiptEventBytes = modmanager::modwire::kMaxReceiptEventBytes;
inline constexpr std::size_t MaximumReceiptBodyBytes = modmanager::modwire::kMaxReceiptBodyBytes;

using modmanager::modwire::ChunkKindCommandBatch;
using modmanager::modwire::ChunkKindReceiptTransfer;
using modmanager::modwire::ChunkPieceBytes;
using modmanager::modwire::ChunkReceiver;
using modmanager::modwire::SendChunks;
using modmanager::modwire::transferLimit;

using modmanager::modwire::Features;
using modmanager::modwire::KnownDrivers;
using modmanager::modwire::KnownFamilies;

using modmanager::modwire::ControlFeatures;
using modmanager::modwire::Negotiate;

}  // namespace qb::gamehost::modwire
