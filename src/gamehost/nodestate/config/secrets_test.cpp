/*
 * Pins the byte layout of the associated data, the stage at which a misdirected or altered
 * envelope is refused, and the marker's wire form. The opening tests tell the stages apart by the
 * error: the bare ErrInvalidCommand comes from the shape or digest check, the longer message from
 * decryption.
 */
#include "gamehost/nodestate/config/secrets.h"

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/config/config_test_util.h"

namespace qb::gamehost {
namespace {

using fixtures::NewHostKey;
using fixtures::SealSecret;

TEST(ConfigSecretAAD, LaysOutTagLengthsAndVersions) {
  encoding::Bytes aad = ConfigSecretAAD("h", "i", "f", 1, 2);
  // 41 bytes of tag, three fields of 4 + 1 bytes and two revisions of 8: 41 + 15 + 16 = 72.
  ASSERT_EQ(aad.size(), 72u);
  std::string want = "quillbrook/gamehosting/secret-envelope/v1";
  // The octal escapes matter: in "\1f" the f stays a letter, whereas a hex escape would take it in
  // as a digit. The explicit 15 keeps the zero bytes.
  want += std::string("\0\0\0\1h\0\0\0\1i\0\0\0\1f", 15);
  want += std::string("\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\2", 16);
  EXPECT_EQ(encoding::AsText(aad), want);
  // Length prefixes keep the boundaries: "ab"+"c" differs from "a"+"bc".
  EXPECT_NE(ConfigSecretAAD("ab", "c", "f", 1, 1), ConfigSecretAAD("a", "bc", "f", 1, 1));
}

TEST(OpenConfigSecret, OpensOnlyForTheBoundHostInstanceAndKey) {
  auto key = NewHostKey();
  // Sealed with key version 2 and source revision 5; both are part of the associated data.
  ConfigSecretEnvelope e = SealSecret(key, "host-1", "inst-1", "rcon_password", "hunter2", 2, 5);
  auto opened = OpenConfigSecret(&key, "host-1", "inst-1", e);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->text(), "hunter2");

  // Bound to another instance: refused at the digest, before any decryption.
  auto other_instance = OpenConfigSecret(&key, "host-1", "inst-2", e);
  ASSERT_FALSE(other_instance.has_value());
  EXPECT_EQ(other_instance.error(), ErrInvalidCommand);
  EXPECT_EQ(OpenConfigSecret(&key, "host-2", "inst-1", e).error(), ErrInvalidCommand);
  // The copy keeps its stored digest while the revision falls from 5 to 4, so the rebuilt
  // associated data no longer match it.
  ConfigSecretEnvelope other_revision = e;
  other_revision.SourceConfigRevision = 4;
  EXPECT_EQ(OpenConfigSecret(&key, "host-1", "inst-1", other_revision).error(), ErrInvalidCommand);

  const std::string auth = "game host command is invalid: secret envelope authentication failed";
  // The host key is not part of the associated data, so the digest still agrees and the failure
  // shows only when the ciphertext is authenticated.
  auto wrong_key = NewHostKey();
  auto r = OpenConfigSecret(&wrong_key, "host-1", "inst-1", e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), auth);
  ConfigSecretEnvelope tampered = e;
  // One flipped bit is enough; the stored digest covers the associated data and not the
  // ciphertext, so this too gets as far as decryption.
  tampered.Ciphertext[0] ^= 1;
  r = OpenConfigSecret(&key, "host-1", "inst-1", tampered);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalidCommand));
  EXPECT_EQ(r.error().Message(), auth);

  EXPECT_EQ(OpenConfigSecret(nullptr, "host-1", "inst-1", e).error(), ErrInvalidCommand);
}

// Each row changes one property of a valid envelope to a value just outside its range, such as 16
// or 16,385 bytes of ciphertext.
TEST(OpenConfigSecret, ShapeTable) {
  auto key = NewHostKey();
  ConfigSecretEnvelope base = SealSecret(key, "h", "i", "f", "v");
  EXPECT_FALSE(ValidateShape(base));
  struct Case {
    std::string name;
    void (*mutate)(ConfigSecretEnvelope&);
  } cases[] = {
      {"empty field", [](ConfigSecretEnvelope& e) { e.FieldID.clear(); }},
      {"field with a slash", [](ConfigSecretEnvelope& e) { e.FieldID = "a/b"; }},
      {"key version 0", [](ConfigSecretEnvelope& e) { e.HostKeyVersion = 0; }},
      {"enc of 31 bytes", [](ConfigSecretEnvelope& e) { e.Enc.resize(31); }},
      {"ciphertext of 16 bytes", [](ConfigSecretEnvelope& e) { e.Ciphertext.resize(16); }},
      {"ciphertext of 16385 bytes", [](ConfigSecretEnvelope& e) { e.Ciphertext.resize(16385); }},
  };
  for (const Case& c : cases) {
    ConfigSecretEnvelope e = base;
    c.mutate(e);
    EXPECT_EQ(ValidateShape(e), ErrInvalidCommand) << c.name;
    // Opening must give the same bare error, which shows that the shape check is applied there
    // too.
    EXPECT_EQ(OpenConfigSecret(&key, "h", "i", e).error(), ErrInvalidCommand) << c.name;
  }
}

TEST(ConfigSecretMarker, DecodeTable) {
  // Runs a builder on an empty buffer and returns it, so each row can hold its encoded bytes
  // inline.
  auto bytes = [](auto build) {
    encoding::Bytes b;
    build(b);
    return b;
  };
  // The last row announces five bytes of text for field 1 but carries one, so the iterator itself
  // fails; the others are well-formed wire data judged by the decoder's rules.
  struct Case {
    std::string name;
    encoding::Bytes encoded;
    bool ok;
    std::string field;
    bool set;
  } cases[] = {
      {"both fields", bytes([](auto& b) { wire::AppendStringField(b, 1, "rcon"); wire::AppendVarintField(b, 2, 1); }),
       true, "rcon", true},
      {"flag first", bytes([](auto& b) { wire::AppendVarintField(b, 2, 0); wire::AppendStringField(b, 1, "x"); }),
       true, "x", false},
      {"flag 0 and no field", bytes([](auto& b) { wire::AppendVarintField(b, 2, 0); }), true, "", false},
      {"field only", bytes([](auto& b) { wire::AppendStringField(b, 1, "rcon"); }), false, "", false},
      {"empty", {}, false, "", false},
      {"flag 2", bytes([](auto& b) { wire::AppendVarintField(b, 2, 2); }), false, "", false},
      {"flag twice", bytes([](auto& b) { wire::AppendVarintField(b, 2, 1); wire::AppendVarintField(b, 2, 1); }),
       false, "", false},
      {"field 1 as varint", bytes([](auto& b) { wire::AppendVarintField(b, 1, 1); wire::AppendVarintField(b, 2, 1); }),
       false, "", false},
      {"flag as bytes", bytes([](auto& b) { wire::AppendStringField(b, 2, "1"); }), false, "", false},
      {"unknown field", bytes([](auto& b) { wire::AppendVarintField(b, 2, 1); wire::AppendVarintField(b, 3, 1); }),
       false, "", false},
      {"truncated", encoding::Bytes{0x0a, 0x05, 'a'}, false, "", false},
  };
  for (const Case& c : cases) {
    auto m = decodeConfigSecretMarker(c.encoded);
    // Must stop the test on a mismatch, because the lines below use the value or the error
    // according to c.ok.
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(m.error(), ErrInvalidControlFrame) << c.name;
      continue;
    }
    EXPECT_EQ(m->FieldID, c.field) << c.name;
    EXPECT_EQ(m->IsSet, c.set) << c.name;
  }
}

}  // namespace
}  // namespace qb::gamehost
