/*
 * Exercises the chunk sender and receiver against each other and against hand-built chunks. The
 * helpers make a predictable body, cut it with SendChunks or encode one chunk from chosen field
 * values, so a test can alter a single field and leave the others right. Bodies then go through
 * ChunkReceiver in offset order, with checks on when the whole body comes out, which chunks are
 * refused and what state a refusal or a digest mismatch leaves behind. The sender's size limits
 * and its stop on a failed send are tested without a receiver.
 */
#include "modmanager/wire/chunks.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/crypto/sha256.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/fields.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using domain::ErrInvalidValue;

// Byte i is seed + 31 * i, cut to eight bits: bodyOf(3) is 1, 32, 63. As 31 is odd, all 256 values
// appear before the pattern repeats.
Bytes bodyOf(std::size_t size, std::uint8_t seed = 1) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

// Collects what SendChunks hands out, in sending order. A failed send is reported but does not end
// the test, so callers that index the result rely on the body being within the limit of its kind.
std::vector<Bytes> chunksOf(std::uint64_t kind, ByteView body) {
  std::vector<Bytes> out;
  Error err = SendChunks(kind, body, [&](Bytes c) {
    out.push_back(std::move(c));
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Encodes the five fields without any check, unlike SendChunks, so it can produce totals, digests
// and pieces that contradict each other.
Bytes chunk(std::uint64_t kind, std::uint64_t total, std::uint64_t offset, ByteView digest, ByteView piece) {
  Bytes out;
  integer(out, 1, kind);
  integer(out, 2, total);
  integer(out, 3, offset);
  blob(out, 4, digest);
  blob(out, 5, piece);
  return out;
}

TEST(ChunksTest, PiecesAndReassembly) {
  // The sizes sit on the edges of the split: less than one piece, exactly one, one byte over, and
  // four full pieces with a short tail.
  for (std::size_t size : {std::size_t{1}, ChunkPieceBytes, ChunkPieceBytes + 1, 4 * ChunkPieceBytes + 5}) {
    const Bytes body = bodyOf(size);
    std::vector<Bytes> chunks = chunksOf(ChunkKindCommandBatch, body);
    // Division rounded up: 983045 bytes make five chunks, while exactly 245760 make one, with no
    // empty chunk after it.
    ASSERT_EQ(chunks.size(), (size + ChunkPieceBytes - 1) / ChunkPieceBytes) << size;
    ChunkReceiver receiver;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      auto got = receiver.Accept(ChunkKindCommandBatch, chunks[i]);
      ASSERT_TRUE(got) << size << " chunk " << i;
      // The body may come out only with the last chunk; an earlier value would mean a partial body
      // was delivered.
      EXPECT_EQ(got->has_value(), i + 1 == chunks.size());
      if (got->has_value()) {
        EXPECT_EQ(**got, body);
      }
    }
  }
  // The last of two chunks carries the one remaining byte.
  const Bytes body = bodyOf(ChunkPieceBytes + 1);
  std::vector<Bytes> two = chunksOf(ChunkKindReceiptTransfer, body);
  fields last = parse(two[1], "vvvbb").value();
  EXPECT_EQ(last.number(1), ChunkKindReceiptTransfer);
  EXPECT_EQ(last.number(2), ChunkPieceBytes + 1);
  EXPECT_EQ(last.number(3), ChunkPieceBytes);
  EXPECT_EQ(last.view(5).size(), 1u);
  const crypto::Sha256Digest sum = crypto::Sha256Sum(ByteView(body));
  EXPECT_EQ(last.raw(4), Bytes(sum.begin(), sum.end()));
  // A decoder independent of this encoder reads the same bytes. The offset 0 must show up as a
  // field of its own, because the receiver's shape expects all five. The digest line is left out
  // of both comparisons.
  const std::string raw = test::ProtocDecodeRaw(chunksOf(ChunkKindCommandBatch, encoding::AsBytes("a."))[0]);
  EXPECT_EQ(raw.substr(0, raw.find("4:")), "1: 1\n2: 2\n3: 0\n");
  EXPECT_EQ(raw.substr(raw.find("5:")), "5: \"a.\"\n");
}

// A body that grew piece by piece would have been moved, and the buffers it
// left behind freed unwiped; reserved once, its one buffer holds exactly it.
TEST(ChunksTest, BodyIsReservedOnceAndNeverMoves) {
  const Bytes body = bodyOf(4 * ChunkPieceBytes + 5);
  std::vector<Bytes> chunks = chunksOf(ChunkKindReceiptTransfer, body);
  ChunkReceiver receiver;
  std::optional<Bytes> whole;
  for (const Bytes& c : chunks) {
    auto got = receiver.Accept(ChunkKindReceiptTransfer, c);
    ASSERT_TRUE(got);
    if (got->has_value()) whole = std::move(**got);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, body);
  // Moving a vector hands over its buffer, so the capacity seen here is the one reserved at the
  // first chunk. With a vector that doubles as it grows, the five inserts would end at 1966080
  // instead of 983045.
  EXPECT_EQ(whole->capacity(), body.size());
}

TEST(ChunksTest, SenderLimitsByKind) {
  // Returns the error of SendChunks for a body of the given size, with a send operation that
  // always succeeds.
  auto send = [](std::uint64_t kind, std::size_t size) {
    std::size_t calls = 0;
    Error err = SendChunks(kind, bodyOf(size), [&](Bytes) {
      ++calls;
      return Error();
    });
    return err ? Error(err) : Error();
  };
  EXPECT_FALSE(send(ChunkKindCommandBatch, 1 << 20));
  EXPECT_TRUE(Is(send(ChunkKindCommandBatch, (1 << 20) + 1), ErrInvalidValue));
  // 17825808 is 16777216 + 1048576 + 16, the largest receipt transfer; one byte more is refused.
  EXPECT_FALSE(send(ChunkKindReceiptTransfer, 17825808));
  EXPECT_TRUE(Is(send(ChunkKindReceiptTransfer, 17825809), ErrInvalidValue));
  EXPECT_TRUE(Is(send(3, 1), ErrInvalidValue));
  EXPECT_TRUE(Is(send(ChunkKindCommandBatch, 0), ErrInvalidValue));
  // A null function becomes an empty std::function, which SendChunks tests before it would call
  // it.
  EXPECT_TRUE(Is(SendChunks(ChunkKindCommandBatch, bodyOf(1), nullptr), ErrInvalidValue));

  const Error stop = Error::New("link down");
  std::size_t calls = 0;
  // Three pieces are due and the second send fails, so a count of 2 shows that the third was never
  // attempted. The error must come back as the same value, not wrapped.
  Error err = SendChunks(ChunkKindCommandBatch, bodyOf(3 * ChunkPieceBytes), [&](Bytes) {
    return ++calls == 2 ? stop : Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2u);
}

TEST(ChunksTest, ReceiverRefusalsKeepThePartialBody) {
  const Bytes body = bodyOf(3 * ChunkPieceBytes);
  std::vector<Bytes> chunks = chunksOf(ChunkKindCommandBatch, body);
  ASSERT_EQ(chunks.size(), 3u);
  const crypto::Sha256Digest digest = crypto::Sha256Sum(ByteView(body));
  const ByteView second_piece = ByteView(body).subspan(ChunkPieceBytes, ChunkPieceBytes);

  ChunkReceiver receiver;
  // Counts a chunk as refused only when the error is ErrInvalidValue, so a failure of another sort
  // does not pass.
  auto refused = [&](ByteView c, std::uint64_t kind = ChunkKindCommandBatch) {
    auto r = receiver.Accept(kind, c);
    return !r && Is(r.error(), ErrInvalidValue);
  };
  EXPECT_TRUE(refused(chunks[1]));  // a first chunk must start at offset 0
  ASSERT_TRUE(receiver.Accept(ChunkKindCommandBatch, chunks[0]));

  Bytes other_digest(digest.begin(), digest.end());
  other_digest[0] ^= 1;
  EXPECT_TRUE(refused(chunks[1], ChunkKindReceiptTransfer));                                   // wrong kind
  EXPECT_TRUE(refused(chunks[0]));                                                             // repeated
  EXPECT_TRUE(refused(chunks[2]));                                                             // skipped
  // From here each chunk has the due offset and one wrong property. With 491520 bytes still to
  // come, the piece must be exactly 245760 long, so one byte fewer or more is refused.
  EXPECT_TRUE(refused(chunk(1, body.size(), ChunkPieceBytes, digest, second_piece.first(ChunkPieceBytes - 1))));
  Bytes longer(second_piece.begin(), second_piece.end());
  longer.push_back(0);
  EXPECT_TRUE(refused(chunk(1, body.size(), ChunkPieceBytes, digest, longer)));
  EXPECT_TRUE(refused(chunk(1, body.size(), ChunkPieceBytes, other_digest, second_piece)));
  // A total of 737281 is within the kind's limit and leaves the expected piece size unchanged, so
  // only the comparison with the first chunk's total can refuse it.
  EXPECT_TRUE(refused(chunk(1, body.size() + 1, ChunkPieceBytes, digest, second_piece)));
  EXPECT_TRUE(refused(chunk(1, body.size(), ChunkPieceBytes, ByteView(digest).first(31), second_piece)));
  EXPECT_TRUE(refused({}));

  // The chunk that was due is still accepted.
  auto mid = receiver.Accept(ChunkKindCommandBatch, chunks[1]);
  ASSERT_TRUE(mid);
  EXPECT_FALSE(mid->has_value());
  auto done = receiver.Accept(ChunkKindCommandBatch, chunks[2]);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, body);

  // A new body starts again from offset 0.
  EXPECT_TRUE(refused(chunks[1]));
  // Ten bytes fit in one chunk, so a single Accept both starts and completes this body. The other
  // seed makes its bytes differ from the start of the earlier body.
  const Bytes next = bodyOf(10, 7);
  auto again = receiver.Accept(ChunkKindCommandBatch, chunksOf(ChunkKindCommandBatch, next)[0]);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, next);
}

TEST(ChunksTest, DigestMismatchEmptiesTheReceiver) {
  const Bytes body = bodyOf(ChunkPieceBytes + 10);
  Bytes wrong(32, 0x11);
  ChunkReceiver receiver;
  // The wrong digest is 32 bytes long and the same in both chunks, so each chunk passes the checks
  // made on arrival. The mismatch can only appear once the whole body is hashed.
  ASSERT_TRUE(receiver.Accept(1, chunk(1, body.size(), 0, wrong, ByteView(body).first(ChunkPieceBytes))));
  auto r = receiver.Accept(1, chunk(1, body.size(), ChunkPieceBytes, wrong, ByteView(body).subspan(ChunkPieceBytes)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidValue));
  // Empty again: offset 0 of a proper body is accepted.
  std::vector<Bytes> chunks = chunksOf(1, body);
  // This would be refused if the failed body were still held, since offset 0 is accepted only
  // while the receiver is empty.
  ASSERT_TRUE(receiver.Accept(1, chunks[0]));
  auto done = receiver.Accept(1, chunks[1]);
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ(**done, body);
  // Kind 3 allows no body at all.
  EXPECT_FALSE(receiver.Accept(3, chunk(3, 1, 0, wrong, encoding::AsBytes("x"))));
}

}  // namespace
}  // namespace qb::modmanager::modwire
