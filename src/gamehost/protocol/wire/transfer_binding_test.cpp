/*
 * Tests the binding bytes by layout, size and refusal. One test spells out the complete expected
 * string, and others look at a single part by its offset, counted from the 40-byte tag. The
 * refusal table changes one input at a time and expects the same error throughout.
 */
#include "gamehost/protocol/wire/transfer_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/bytes.h"

namespace qb::gamehost::transferbinding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Key and digest have the same length but different fill bytes, so swapping them would change the
// result.
const Bytes kKey(32, 0xAB);
const Bytes kTranscript(32, 0xCD);
// Five different bytes, so a wrong byte order in the expiry shows.
const Time kExpiry = FromUnixMilli(0x0102030405);

// The defaults are valid values, so a test passes only the fields it is about.
Result<Bytes> bindFields(std::string session, std::string kind, std::string source = "s", std::string node = "n",
                   Time expiry = kExpiry, const Bytes& key = kKey, const Bytes& transcript = kTranscript) {
  return TransferEndpointBindingBytes(session, kind, source, node, expiry, key, transcript);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TransferEndpointBindingBytes, LaysOutTagTextsExpiryKeyAndTranscript) {
  auto got = bindFields("a", "CONFIG", "b", "c");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Bytes want = cat({encoding::ToBytes("quillbrook/gamehost/transfer-endpoint/v2"),
                    {0, 0, 0, 1, 'a'},
                    {0, 0, 0, 6},
                    encoding::ToBytes("CONFIG"),
                    {0, 0, 0, 1, 'b'},
                    {0, 0, 0, 1, 'c'},
                    {0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05},
                    kKey,
                    kTranscript});
  // 40 for the tag, 5 + 10 + 5 + 5 for the texts with their lengths, 8 for the expiry, and 32 each
  // for key and digest make 137.
  EXPECT_EQ(got->size(), 137u);
  EXPECT_EQ(*got, want);
}

TEST(TransferEndpointBindingBytes, EmptySourceKindIsBackup) {
  auto empty = bindFields("sess", "");
  auto backup = bindFields("sess", "BACKUP");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(backup.has_value());
  // The default kind is written out in full, so a signature made with an empty kind also covers an
  // explicit BACKUP.
  EXPECT_EQ(*empty, *backup);
}

TEST(TransferEndpointBindingBytes, AcceptsEverySourceKind) {
  for (std::string kind : {"BACKUP", "CONFIG", "RETAINED", "LIVE_SAVE"}) {
    auto got = bindFields("sess", kind);
    ASSERT_TRUE(got.has_value()) << kind;
    // 128 fixed bytes, 4 for "sess", the kind itself, and one byte each for the default source and
    // node.
    EXPECT_EQ(got->size(), 128u + 4 + kind.size() + 1 + 1) << kind;
  }
}

TEST(TransferEndpointBindingBytes, SessionOfExactly128BytesIsBound) {
  auto got = bindFields(std::string(128, 'x'), "BACKUP");
  ASSERT_TRUE(got.has_value());
  // The session's length follows the 40-byte tag: 128 is 0x80 in the last of four bytes.
  EXPECT_EQ(Bytes(got->begin() + 40, got->begin() + 44), (Bytes{0, 0, 0, 0x80}));
}

TEST(TransferEndpointBindingBytes, ExpiryBefore1970IsTwosComplement) {
  auto got = bindFields("a", "CONFIG", "b", "c", FromUnixMilli(-2));
  ASSERT_TRUE(got.has_value());
  // The expiry starts after the tag and the four texts, each with its 4-byte length: "a" takes 5,
  // "CONFIG" 10, "b" and "c" 5 each, which gives offset 65.
  const std::size_t at = 40 + 5 + 10 + 5 + 5;
  EXPECT_EQ(Bytes(got->begin() + at, got->begin() + at + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(TransferEndpointBindingBytes, Refusals) {
  struct Case {
    const char* name;
    Result<Bytes> got;
  };
  const std::string long129(129, 'x');
  // The bindings are computed while the array is built; the loop below only inspects the results.
  // Key lengths on both sides of 32 are included, because the size must match exactly.
  Case cases[] = {
      {"session of 129 bytes", bindFields(long129, "BACKUP")},
      {"source of 129 bytes", bindFields("a", "BACKUP", long129)},
      {"node of 129 bytes", bindFields("a", "BACKUP", "b", long129)},
      {"empty session", bindFields("", "BACKUP")},
      {"empty source", bindFields("a", "BACKUP", "")},
      {"empty node", bindFields("a", "BACKUP", "b", "")},
      {"lower-case kind", bindFields("a", "backup")},
      {"kind with a letter added", bindFields("a", "BACKUPS")},
      {"unknown kind", bindFields("a", "LIVE")},
      {"zero expiry", bindFields("a", "BACKUP", "b", "c", Time{})},
      {"key of 31 bytes", bindFields("a", "BACKUP", "b", "c", kExpiry, Bytes(31, 1))},
      {"key of 33 bytes", bindFields("a", "BACKUP", "b", "c", kExpiry, Bytes(33, 1))},
      {"transcript of 31 bytes", bindFields("a", "BACKUP", "b", "c", kExpiry, kKey, Bytes(31, 1))},
      {"empty transcript", bindFields("a", "BACKUP", "b", "c", kExpiry, kKey, Bytes{})},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    // Compared with ==, as the header promises this very error rather than one that wraps it.
    EXPECT_EQ(c.got.error(), ErrInvalidTransferCipher) << c.name;
  }
}

}  // namespace
}  // namespace qb::gamehost::transferbinding
