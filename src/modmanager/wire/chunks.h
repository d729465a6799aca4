// Bodies too large for one control frame travel as chunks (control frame
// kind 41): command batches from the control server, receipt transfers from
// the game host. Each chunk carries 1 the kind, 2 the whole body's length,
// 3 its offset, 4 the SHA-256 of the whole body and 5 its piece; every piece
// but the last is exactly 245,760 bytes.
//
//   ChunkReceiver commands;   // one per connection, owned by its frame loop
//   auto body = QB_TRY(commands.Accept(ChunkKindCommandBatch, chunk));
//   if (body) { ... a whole command batch ... }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::modmanager::modwire {

using encoding::Bytes;
using encoding::ByteView;

inline constexpr std::uint64_t ChunkKindCommandBatch = 1;     // up to 1 MiB
inline constexpr std::uint64_t ChunkKindReceiptTransfer = 2;  // up to 16 MiB + 1 MiB + 16 bytes
inline constexpr std::size_t ChunkPieceBytes = 245760;

// The largest whole body of a chunk kind; 0 (nothing at all) for any other.
std::size_t transferLimit(std::uint64_t kind);

// Sends body in order of offset, one encoded chunk per call of send.
// ErrInvalidValue without a send operation, for an empty body or one over
// the kind's limit; the first error of send stops the loop and is returned
// unchanged (chunks already sent stay sent).
Error SendChunks(std::uint64_t kind, ByteView body, const std::function<Error(Bytes chunk)>& send);

// Reassembles one stream of chunks. Not safe for concurrent use. A refused
// chunk changes nothing, so the chunk that was due is still accepted; after a
// completed body, whether its digest matched or not, the receiver is empty
// and waits for offset 0. The body is reserved whole when its first chunk
// arrives, so it never moves while it fills; bytes the receiver drops without
// delivering them (a partial body on reset, a body whose digest differs) are
// overwritten with zeros.
class ChunkReceiver {
 public:
  // The whole body when this chunk completes it; nothing while more are due;
  // ErrInvalidValue for a refused chunk or a body whose digest differs.
  Result<std::optional<Bytes>> Accept(std::uint64_t kind, ByteView chunk);

 private:
  void reset();

  std::uint64_t total_ = 0;
  std::array<std::uint8_t, 32> hash_{};
  Bytes body_;
};

}  // namespace qb::modmanager::modwire
