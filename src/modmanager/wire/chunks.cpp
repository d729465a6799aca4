#include "modmanager/wire/chunks.h"

#include <algorithm>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/fields.h"

namespace qb::modmanager::modwire {

namespace {

using domain::ErrInvalidValue;

// A receipt transfer at its largest: a 1 MiB event and a 16 MiB body with
// their two tags and length prefixes.
constexpr std::size_t kReceiptTransferLimit = (16 << 20) + (1 << 20) + 16;

}  // namespace

std::size_t transferLimit(std::uint64_t kind) {
  switch (kind) {
    case ChunkKindCommandBatch: return kMaxMessageBytes;
    case ChunkKindReceiptTransfer: return kReceiptTransferLimit;
    default: return 0;
  }
}

Error SendChunks(std::uint64_t kind, ByteView body, const std::function<Error(Bytes chunk)>& send) {
  if (!send || body.empty() || body.size() > transferLimit(kind)) return ErrInvalidValue;
  const crypto::Sha256Digest digest = crypto::Sha256Sum(body);
  for (std::size_t offset = 0; offset < body.size(); offset += ChunkPieceBytes) {
    const ByteView piece = body.subspan(offset, std::min(ChunkPieceBytes, body.size() - offset));
    Bytes chunk;
    chunk.reserve(piece.size() + 64);
    integer(chunk, 1, kind);
    integer(chunk, 2, body.size());
    integer(chunk, 3, offset);
    blob(chunk, 4, digest);
    blob(chunk, 5, piece);
    QB_CHECK(send(std::move(chunk)));
  }
  return {};
}

void ChunkReceiver::reset() {
  // The partial body is inbound frame bytes that were never delivered.
  crypto::Wipe(body_);
  body_ = {};
  total_ = 0;
  hash_ = {};
}

Result<std::optional<Bytes>> ChunkReceiver::Accept(std::uint64_t kind, ByteView chunk) {
  fields f = QB_TRY(parse(chunk, "vvvbb"));
  const std::uint64_t total = f.number(2);
  const std::uint64_t offset = f.number(3);
  const ByteView digest = f.view(4);
  const ByteView piece = f.view(5);
  if (f.number(1) != kind || digest.size() != hash_.size() || total < 1 || total > transferLimit(kind)) {
    return Fail(ErrInvalidValue);
  }
  if (offset != body_.size() || offset >= total) return Fail(ErrInvalidValue);
  if (piece.size() != std::min<std::uint64_t>(total - offset, ChunkPieceBytes)) return Fail(ErrInvalidValue);
  if (offset != 0 && (total != total_ || !std::equal(digest.begin(), digest.end(), hash_.begin()))) {
    return Fail(ErrInvalidValue);
  }
  if (offset == 0) {
    total_ = total;
    std::copy(digest.begin(), digest.end(), hash_.begin());
    // The whole body at once: growing it piece by piece would free copies of
    // inbound bytes that no wipe ever reaches.
    body_.reserve(total);
  }
  body_.insert(body_.end(), piece.begin(), piece.end());
  if (body_.size() < total_) return std::optional<Bytes>();
  const crypto::Sha256Digest sum = crypto::Sha256Sum(ByteView(body_));
  const bool matches = crypto::ConstantTimeEqual(ByteView(sum), ByteView(hash_));
  Bytes whole = std::move(body_);
  reset();
  if (!matches) {
    crypto::Wipe(whole);
    return Fail(ErrInvalidValue);
  }
  return std::optional<Bytes>(std::move(whole));
}

}  // namespace qb::modmanager::modwire
