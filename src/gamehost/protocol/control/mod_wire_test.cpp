/*
 * Checks chunk sending and receiving, the receipt transfer encoding and the decoding of receipt
 * acknowledgements. Encoders are compared with the text of protoc's raw decoder, so an encoder and
 * decoder that shared the same mistake would not pass unnoticed. Chunk bodies also go from
 * SendChunks through a ChunkReceiver and must come back byte for byte. The refusal tests
 * hand-build frames and payloads that each break a rule, and expect ErrInvalidValue for nearly all
 * of them. Tests share no state, but within one test a receiver remembers which chunk is due, so
 * the order of its Accept calls matters.
 */
#include "gamehost/protocol/control/mod_wire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::modwire {
namespace {

// How protoc --decode_raw prints a byte string.
std::string protocText(ByteView bytes) {
  std::string out;
  for (std::uint8_t c : bytes) {
    // The cases with a short escape must come before the printable range, because the quotes and
    // the backslash lie inside 0x20 to 0x7e and would otherwise be printed bare.
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Five bytes hold a backslash, three octal digits and the terminator: 255 becomes \377.
          // The fixed width matters, since byte 1 followed by the character 7 gives \0017, where a
          // shorter escape would run into the next digit.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
  }
  return out;
}

// Fills the body with a predictable pattern, so that a failed comparison can be reproduced. The
// sum wraps at 256: with seed 0, index 36 gives 252 and index 37 gives 259, stored as 3. The
// pattern repeats every 256 bytes.
ControlBytes bytesOf(std::size_t n, std::uint8_t seed = 0) {
  ControlBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Collects what SendChunks hands out, in sending order. An error is recorded as a test failure but
// does not stop the caller, which still gets the chunks sent so far; callers therefore assert the
// count before they index.
std::vector<ControlBytes> chunksOf(std::uint64_t kind, const ControlBytes& body) {
  std::vector<ControlBytes> chunks;
  Error err = SendChunks(kind, ByteView(body), [&](ControlBytes c) {
    chunks.push_back(std::move(c));
    return Error{};
  });
  EXPECT_FALSE(err) << err.Message();
  return chunks;
}

// A chunk with its fields as given, for the receiver's refusals.
ControlBytes chunkFrame(std::uint64_t kind, std::uint64_t total, std::uint64_t offset, ByteView digest, ByteView piece) {
  // The fields are written without checks, so total, offset, digest and piece may contradict each
  // other. That is what lets a test break one of them and keep the rest valid.
  ControlBytes out;
  appendControlVarint(out, 1, kind);
  appendControlVarint(out, 2, total);
  appendControlVarint(out, 3, offset);
  appendControlBytes(out, 4, digest);
  appendControlBytes(out, 5, piece);
  return out;
}

// The expected text contains "3: 0", so the offset of the first chunk must be present on the wire
// even though it is zero. The digest is taken over the whole body, which here is also the only
// piece.
TEST(ModChunks, EncodingMatchesAnIndependentDecoder) {
  const ControlBytes body = {'m', 'o', 'd'};
  auto chunks = chunksOf(ChunkKindReceiptTransfer, body);
  ASSERT_EQ(chunks.size(), 1u);
  const auto digest = crypto::Sha256Sum(ByteView(body));
  EXPECT_EQ(test::ProtocDecodeRaw(chunks[0]),
            "1: 2\n2: 3\n3: 0\n4: \"" + protocText(ByteView(digest)) + "\"\n5: \"mod\"\n");
}

TEST(ModChunks, PiecesOfTheLimitAndOneByteMore) {
  // The three sizes give 1, 2 and 4 chunks: exactly one full piece, one byte over, and three full
  // pieces with 5 bytes left. The count asserted below is the size divided by the piece size,
  // rounded up.
  for (std::size_t size : {ChunkPieceBytes, ChunkPieceBytes + 1, 3 * ChunkPieceBytes + 5}) {
    const ControlBytes body = bytesOf(size);
    auto chunks = chunksOf(ChunkKindReceiptTransfer, body);
    ASSERT_EQ(chunks.size(), (size + ChunkPieceBytes - 1) / ChunkPieceBytes) << size;
    ChunkReceiver receiver;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Accept has two levels of result: the outer one says whether the chunk was accepted, the
      // inner one holds the body once the last chunk is in. Before that a chunk succeeds with an
      // empty inner value.
      auto got = receiver.Accept(ChunkKindReceiptTransfer, ByteView(chunks[i]));
      ASSERT_TRUE(got) << size << " chunk " << i;
      if (i + 1 < chunks.size()) {
        EXPECT_FALSE(*got);
      } else {
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, body);
      }
    }
  }
  // The second of two chunks carries one byte at offset 245760.
  auto two = chunksOf(ChunkKindReceiptTransfer, bytesOf(ChunkPieceBytes + 1, 9));
  ASSERT_EQ(two.size(), 2u);
  const std::string tail = test::ProtocDecodeRaw(two[1]);
  EXPECT_EQ(tail.substr(0, tail.find("4:")), "1: 2\n2: 245761\n3: 245760\n");
  // With seed 9 the byte at index 245760 is 9 again, because the index is a multiple of 256. It is
  // a tab, so the expected piece is the escape \t.
  EXPECT_EQ(tail.substr(tail.find("5:")), "5: \"" + protocText(ByteView(bytesOf(ChunkPieceBytes + 1, 9)).last(1)) + "\"\n");
}

TEST(ModChunks, SenderLimitsByKind) {
  // Returns the number of chunks sent, or -1 on an error, even if some chunks had gone out before
  // it.
  auto send = [](std::uint64_t kind, std::size_t size) {
    int calls = 0;
    Error err = SendChunks(kind, ByteView(bytesOf(size)), [&](ControlBytes) {
      ++calls;
      return Error{};
    });
    return err ? -1 : calls;
  };
  // Each limit is tried at its last allowed size and one byte above. With pieces of 245760 bytes,
  // 1048576 bytes need 5 chunks and 17825808 bytes need 73. An unknown kind and an empty body are
  // refused as well.
  EXPECT_EQ(send(ChunkKindCommandBatch, 1 << 20), 5);
  EXPECT_EQ(send(ChunkKindCommandBatch, (1 << 20) + 1), -1);
  EXPECT_EQ(send(ChunkKindReceiptTransfer, 17825808), 73);
  EXPECT_EQ(send(ChunkKindReceiptTransfer, 17825809), -1);
  EXPECT_EQ(send(3, 1), -1);
  EXPECT_EQ(send(ChunkKindReceiptTransfer, 0), -1);
  // A missing send function must come back as an error value; calling an empty std::function would
  // throw instead.
  EXPECT_TRUE(Is(SendChunks(ChunkKindReceiptTransfer, ByteView(bytesOf(4)), nullptr), ErrInvalidValue));

  // The first failure of send stops the sending and is returned unchanged.
  const Error gone = Error::New("connection gone");
  int calls = 0;
  // The body makes three chunks and the callback fails on the second, so a count of 2 proves that
  // the third was never offered.
  Error err = SendChunks(ChunkKindReceiptTransfer, ByteView(bytesOf(3 * ChunkPieceBytes)), [&](ControlBytes) {
    return ++calls == 2 ? gone : Error{};
  });
  EXPECT_TRUE(Is(err, gone));
  EXPECT_EQ(calls, 2);
}

TEST(ModChunks, ReceiverRefusesBrokenStreamsAndKeepsWhatWasDue) {
  // Two full pieces and a tail of 10 bytes put the chunks at offsets 0, 245760 and 491520. The
  // middle one is the chunk that stays due while the broken ones are tried.
  const ControlBytes body = bytesOf(2 * ChunkPieceBytes + 10);
  const auto chunks = chunksOf(ChunkKindCommandBatch, body);
  ASSERT_EQ(chunks.size(), 3u);
  const auto digest = crypto::Sha256Sum(ByteView(body));
  const ByteView d(digest);
  const ControlBytes other_digest(32, 0xaa);
  const ByteView second = ByteView(body).subspan(ChunkPieceBytes, ChunkPieceBytes);
  const std::uint64_t total = body.size();

  ChunkReceiver receiver;
  struct Case {
    const char* name;
    ControlBytes chunk;
  };
  // Before anything: a first chunk must start at offset 0.
  EXPECT_FALSE(receiver.Accept(ChunkKindCommandBatch, ByteView(chunks[1]))) << "first chunk at a later offset";
  // The chunk is intact, but its kind is not the one the caller expects. Neither this refusal nor
  // the one before may use up the start of the stream, as the same chunk is accepted next.
  EXPECT_FALSE(receiver.Accept(ChunkKindReceiptTransfer, ByteView(chunks[0]))) << "wrong kind";
  auto first = receiver.Accept(ChunkKindCommandBatch, ByteView(chunks[0]));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);

  // One byte less than the piece due at this offset. A piece that is not the last must be exactly
  // full, so a short one is refused even though it would fit into the body.
  ControlBytes short_piece(second.begin(), second.end() - 1);
  ControlBytes long_piece(second.begin(), second.end());
  long_piece.push_back(0);
  const Case refused[] = {
      {"repeated chunk", chunks[0]},
      {"skipped chunk", chunks[2]},
      {"piece one byte short", chunkFrame(1, total, ChunkPieceBytes, d, ByteView(short_piece))},
      {"piece one byte long", chunkFrame(1, total, ChunkPieceBytes, d, ByteView(long_piece))},
      {"total differs", chunkFrame(1, total + 1, ChunkPieceBytes, d, second)},
      {"digest differs", chunkFrame(1, total, ChunkPieceBytes, ByteView(other_digest), second)},
      {"digest of 31 bytes", chunkFrame(1, total, ChunkPieceBytes, d.first(31), second)},
      {"unknown field", [&] {
         ControlBytes c = chunks[1];
         appendControlVarint(c, 6, 1);
         return c;
       }()},
      {"empty", {}},
  };
  // All cases go to the same receiver while the second chunk is due, so a refusal that moved its
  // state would show up in the steps after the loop.
  for (const auto& tc : refused) {
    auto got = receiver.Accept(ChunkKindCommandBatch, ByteView(tc.chunk));
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidValue)) << tc.name;
  }
  // The refusals changed nothing: the chunk that was due completes the body.
  ASSERT_TRUE(receiver.Accept(ChunkKindCommandBatch, ByteView(chunks[1])));
  auto whole = receiver.Accept(ChunkKindCommandBatch, ByteView(chunks[2]));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, body);

  // A body whose digest does not match is refused, and the receiver starts
  // over at offset 0.
  const ControlBytes small = bytesOf(5);
  // This single chunk carries the whole body of 5 bytes, so it completes the transfer and the
  // digest is compared at once.
  auto liar = receiver.Accept(ChunkKindCommandBatch, ByteView(chunkFrame(1, 5, 0, ByteView(other_digest), ByteView(small))));
  ASSERT_FALSE(liar);
  auto again = receiver.Accept(ChunkKindCommandBatch, ByteView(chunksOf(ChunkKindCommandBatch, small)[0]));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, small);
}

TEST(ModReceiptTransfer, LimitsAndEncoding) {
  const ControlBytes event = {'e', 'v'};
  const ControlBytes body = {'b'};
  auto transfer = EncodeReceiptTransfer(ByteView(event), ByteView(body));
  ASSERT_TRUE(transfer);
  EXPECT_EQ(test::ProtocDecodeRaw(*transfer), "1: \"ev\"\n2: \"b\"\n");

  // Both parts at their maximum must be accepted together, so the largest event and the largest
  // body do not compete for room.
  EXPECT_TRUE(EncodeReceiptTransfer(ByteView(bytesOf(MaximumReceiptEventBytes)),
                                    ByteView(bytesOf(MaximumReceiptBodyBytes))));
  // Each pair breaks one side only: event too long, body too long, event empty, body empty.
  for (auto [e, b] : {std::pair<std::size_t, std::size_t>{MaximumReceiptEventBytes + 1, 1},
                      {1, MaximumReceiptBodyBytes + 1},
                      {0, 1},
                      {1, 0}}) {
    auto got = EncodeReceiptTransfer(ByteView(bytesOf(e)), ByteView(bytesOf(b)));
    ASSERT_FALSE(got) << e << "/" << b;
    EXPECT_TRUE(Is(got.error(), ErrInvalidValue));
  }
}

// The four identifiers differ in their last digits, so a decoder that swapped two of them would
// fail the equality check. All are version 7 UUIDs, shown by the 7 that opens the third group.
Binding testBinding() {
  return Binding{.HostID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0d",
                 .InstanceID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0e",
                 .CommandID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c0f",
                 .OperationID = "018f3b7e-1c2d-7a3b-8c4d-5e6f7a8b9c10",
                 .Attempt = 1,
                 .CommandSequence = 9};
}

ControlBytes ackPayload(const Binding& b, std::uint64_t seq, std::string_view digest) {
  ControlBytes out;
  appendControlBytes(out, 1, ByteView(EncodeBinding(b)));
  appendControlVarint(out, 2, seq);
  appendControlBytes(out, 3, digest);
  return out;
}

TEST(ModReceiptACK, DecodesAndRefuses) {
  const std::string digest(64, 'a');
  auto ack = DecodeReceiptACK(ByteView(ackPayload(testBinding(), 4, digest)));
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->Binding, testBinding());
  EXPECT_EQ(ack->EventSeq, 4u);
  EXPECT_EQ(ack->Digest, digest);

  // Each binding departs from the accepted one in a single field, so a refusal can be traced to
  // that rule. In the last, the third group begins with 4 in place of 7, which makes it a version
  // 4 UUID.
  Binding no_attempt = testBinding();
  no_attempt.Attempt = 0;
  Binding upper = testBinding();
  upper.CommandID = "018F3B7E-1C2D-7A3B-8C4D-5E6F7A8B9C0F";
  Binding v4 = testBinding();
  v4.OperationID = "018f3b7e-1c2d-4a3b-8c4d-5e6f7a8b9c10";
  const struct {
    const char* name;
    ControlBytes payload;
  } refused[] = {
      {"event sequence 0", ackPayload(testBinding(), 0, digest)},
      {"digest in upper case", ackPayload(testBinding(), 4, std::string(64, 'A'))},
      {"digest of 63 digits", ackPayload(testBinding(), 4, std::string(63, 'a'))},
      {"attempt 0", ackPayload(no_attempt, 4, digest)},
      {"identifier in upper case", ackPayload(upper, 4, digest)},
      {"identifier of another version", ackPayload(v4, 4, digest)},
      {"no digest", [&] {
         ControlBytes p;
         appendControlBytes(p, 1, ByteView(EncodeBinding(testBinding())));
         appendControlVarint(p, 2, 4);
         return p;
       }()},
      {"unknown field", [&] {
         ControlBytes p = ackPayload(testBinding(), 4, digest);
         appendControlVarint(p, 4, 1);
         return p;
       }()},
      {"empty", {}},
  };
  for (const auto& tc : refused) {
    auto got = DecodeReceiptACK(ByteView(tc.payload));
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(Is(got.error(), ErrInvalidValue)) << tc.name;
  }
}

// The digest is a SHA-256 in hex: an even number of hex digits other than 64,
// or none at all, is not one.
TEST(ModReceiptACK, DigestIsExactlySixtyFourDigits) {
  // A check that merely decoded hex would let 2, 62 and 66 through: "aa" is a valid byte, but a
  // SHA-256 needs 32 of them.
  for (std::size_t size : {0, 2, 62, 66}) {
    auto got = DecodeReceiptACK(ByteView(ackPayload(testBinding(), 4, std::string(size, 'a'))));
    ASSERT_FALSE(got) << size;
    EXPECT_TRUE(Is(got.error(), ErrInvalidValue)) << size;
  }
}

}  // namespace
}  // namespace qb::gamehost::modwire
