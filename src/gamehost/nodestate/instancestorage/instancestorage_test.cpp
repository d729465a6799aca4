/*
 * Pins the storage formats to exact bytes, texts and error codes. Encoded messages are read by
 * protoc's raw decoder and signatures are verified by the test support's own Ed25519 helper, so an
 * encoder and a decoder that drifted together would still fail. The refusal tests start from a
 * good value, change it per case and compare the code or text that comes back. The good values
 * come from binding() and proof(), which several tests share, so a changed constant there also
 * changes expected texts further down.
 */
#include "gamehost/nodestate/instancestorage/instancestorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::instancestorage {
namespace {

// The identifiers "a" and "b" break the identifier rule and are still written: JSON encoding does
// not validate, that is left to Validate.
TEST(Reference, JSONKeysInOrder) {
  Reference r{"a", "b", 3};
  EXPECT_EQ(json::Marshal(r), R"({"instance_id":"a","candidate_id":"b","candidate_revision":3})");
}

}  // namespace
}  // namespace qb::gamehost::instancestorage

namespace qb::gamehost::instancestorage {
namespace {

TEST(StorageVolume, EncodesEveryFieldAndRefusesFactsOutOfRange) {
  // This accepted value sits on two limits at once: nothing available, and a reserve equal to the
  // total.
  const Volume good{.Digest = std::string(64, 'a'),
                    .TotalBytes = 1000,
                    .AvailableBytes = 0,
                    .ReserveBytes = 1000,
                    .ObservedAt = FromUnixMilli(1714557600000),
                    .Legacy = false};
  auto encoded = MarshalVolume(good);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  // The zero in field 3 and the false flag in field 6 must appear in the output, so an encoder
  // that left out zero values would fail here.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + std::string(64, 'a') +
                                                 "\"\n2: 1000\n3: 0\n4: 1000\n5: 1714557600000\n6: 0\n");
  struct tc {
    std::string name;
    void (*edit)(Volume&);
  };
  // The numbers lie just past each limit of the good value, such as 1001 against a total of 1000.
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // tc.
  const std::vector<tc> refused = {
      {"upper-case digest", [](Volume& v) { v.Digest = std::string(64, 'A'); }},
      {"short digest", [](Volume& v) { v.Digest = std::string(63, 'a'); }},
      {"zero total", [](Volume& v) { v.TotalBytes = 0, v.ReserveBytes = 0; }},
      {"total 2^53", [](Volume& v) { v.TotalBytes = std::uint64_t{1} << 53; }},
      {"more available than total", [](Volume& v) { v.AvailableBytes = 1001; }},
      {"zero reserve", [](Volume& v) { v.ReserveBytes = 0; }},
      {"reserve above total", [](Volume& v) { v.ReserveBytes = 1001; }},
      {"no time", [](Volume& v) { v.ObservedAt = Time{}; }},
  };
  for (const auto& c : refused) {
    Volume v = good;
    c.edit(v);
    auto got = MarshalVolume(v);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "INSTANCE_STORAGE_UNAVAILABLE") << c.name;
  }
}

// The expected digest is of the lower-case name while the call passes "VOL-1", so it matches only
// if the name is lower-cased before hashing.
TEST(StorageVolume, TheDigestBindsHostAndLowerCasedVolumeName) {
  // printf 'host-a\0vol-1' | sha256sum
  EXPECT_EQ(VolumeDigest("host-a", "VOL-1"), "2bb0c87ecb5000f6e127fa20f49774031f84e059b95554bdb803ed8cb42bc154");
  EXPECT_NE(VolumeDigest("host-a", "vol-1"), VolumeDigest("host-b", "vol-1"));
  EXPECT_TRUE(ValidDigest(VolumeDigest("host-a", "vol-1")));
}

}  // namespace
}  // namespace qb::gamehost::instancestorage

namespace qb::gamehost::instancestorage {
namespace {

// Both identifiers are well-formed version 7 values that differ only in the last digit, so a
// mix-up of instance and candidate changes the result.
const std::string kInstance = "0190f5b2-7c3d-7a4e-8f00-0123456789ab";
const std::string kCandidate = "0190f5b2-7c3d-7a4e-8f00-0123456789ac";
const std::string kDigest = std::string(64, 'd');

// Revision 7 fits in one varint byte; the non-minimal case below spells the same 7 in two.
Binding binding(bool managed = false) { return Binding{kInstance, kCandidate, 7, kDigest, managed}; }

encoding::Bytes bytesOf(std::string_view s) { return encoding::Bytes(s.begin(), s.end()); }

TEST(StorageBinding, CanonicalBytesAsProtocReadsThem) {
  auto plain = MarshalBinding(binding());
  EXPECT_EQ(test::ProtocDecodeRaw(plain),
            "1: \"" + kInstance + "\"\n2: \"" + kCandidate + "\"\n3: 7\n4: \"" + kDigest + "\"\n");
  auto managed = MarshalBinding(binding(true));
  // Cutting off as many characters as the plain text has leaves what the flag added, which must be
  // the line for field 5 and nothing else.
  EXPECT_EQ(test::ProtocDecodeRaw(managed).substr(test::ProtocDecodeRaw(plain).size()), "5: 1\n");
  EXPECT_EQ(UnmarshalBinding(plain).value(), binding());
  EXPECT_EQ(UnmarshalBinding(managed).value(), binding(true));
}

TEST(StorageBinding, StrictDecodeRefusesEveryOtherForm) {
  const encoding::Bytes good = MarshalBinding(binding());
  // Edits a fresh copy of the good bytes for each row, so no case sees the change of another.
  auto with = [&](auto edit) {
    encoding::Bytes b = good;
    edit(b);
    return b;
  };
  struct tc {
    std::string name;
    encoding::Bytes bytes;
    std::string code;
  };
  // No field is missing, repeated or wrong in value here, so only the comparison with the
  // canonical encoding can refuse it.
  encoding::Bytes reordered;
  wire::AppendStringField(reordered, 2, kCandidate);
  wire::AppendStringField(reordered, 1, kInstance);
  wire::AppendVarintField(reordered, 3, 7);
  wire::AppendStringField(reordered, 4, kDigest);
  encoding::Bytes nonMinimal;
  wire::AppendStringField(nonMinimal, 1, kInstance);
  wire::AppendStringField(nonMinimal, 2, kCandidate);
  // 0x18 is the tag of field 3 as a varint (3 << 3). 0x87 0x00 gives 7 in the low bits with the
  // continuation bit set, then 0 << 7, so the value is still 7 but takes two bytes where 0x07
  // would do.
  for (std::uint8_t b : {0x18, 0x87, 0x00}) nonMinimal.push_back(b);
  wire::AppendStringField(nonMinimal, 4, kDigest);
  // MarshalBinding checks nothing, which is what makes it possible to encode these three invalid
  // bindings for the decoder.
  Binding big = binding();
  big.CandidateRevision = (std::uint64_t{1} << 53);
  Binding upper = binding();
  upper.VolumeDigest = std::string(64, 'D');
  Binding v4 = binding();
  // The third group starts with 4 instead of 7, and that digit is the version.
  v4.InstanceID = "0190f5b2-7c3d-4a4e-8f00-0123456789ab";
  // The expected codes fall into two groups. Bytes that parse into known fields but hold a bad
  // value or are not canonical give SELECTION_STALE; an unknown, repeated, wrongly typed or
  // cut-off field gives UNSAFE.
  const std::vector<tc> cases = {
      {"field 5 = 0", with([](auto& b) { wire::AppendVarintField(b, 5, 0); }), "INSTANCE_STORAGE_SELECTION_STALE"},
      {"field 5 = 2", with([](auto& b) { wire::AppendVarintField(b, 5, 2); }), "INSTANCE_STORAGE_SELECTION_STALE"},
      {"fields 2, 1, 3, 4", reordered, "INSTANCE_STORAGE_SELECTION_STALE"},
      {"non-minimal varint", nonMinimal, "INSTANCE_STORAGE_SELECTION_STALE"},
      {"revision 2^53", MarshalBinding(big), "INSTANCE_STORAGE_SELECTION_STALE"},
      {"upper-case digest", MarshalBinding(upper), "INSTANCE_STORAGE_SELECTION_STALE"},
      {"version-4 identifier", MarshalBinding(v4), "INSTANCE_STORAGE_SELECTION_STALE"},
      {"field 6", with([](auto& b) { wire::AppendVarintField(b, 6, 1); }), "INSTANCE_STORAGE_UNSAFE"},
      {"field 1 twice", with([](auto& b) { wire::AppendStringField(b, 1, kInstance); }), "INSTANCE_STORAGE_UNSAFE"},
      {"fixed32 wire type", with([](auto& b) { wire::AppendFixed32Field(b, 5, 1); }), "INSTANCE_STORAGE_UNSAFE"},
      {"truncated", encoding::Bytes(good.begin(), good.end() - 1), "INSTANCE_STORAGE_UNSAFE"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalBinding(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
  }
  // Empty and oversize input: the unsafe text, but no storage failure.
  for (std::size_t size : {std::size_t{0}, MaximumProofBytes + 1}) {
    auto got = UnmarshalBinding(encoding::Bytes(size, 0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "INSTANCE_STORAGE_UNSAFE");
    // CodeOf goes by the error's type and not by its text, so a plain error with the same words
    // yields an empty code.
    EXPECT_EQ(CodeOf(got.error()), "");
  }
  // 16384 bytes are read (and refused only for what they hold).
  EXPECT_EQ(CodeOf(UnmarshalBinding(encoding::Bytes(MaximumProofBytes, 0)).error()), "INSTANCE_STORAGE_UNSAFE");
}

TEST(StorageBinding, MarkerJSONIsCompactWithManagedModFilesOnlyWhenSet) {
  EXPECT_EQ(MarkerJSON(binding()), R"({"instance_id":")" + kInstance + R"(","candidate_id":")" + kCandidate +
                                       R"(","candidate_revision":7,"volume_identity_digest":")" + kDigest + R"("})");
  // Removing the closing brace of the plain form and appending the flag must give the managed
  // form, which also fixes the flag as the last key.
  EXPECT_EQ(MarkerJSON(binding(true)), MarkerJSON(binding()).substr(0, MarkerJSON(binding()).size() - 1) +
                                           R"(,"managed_mod_files":true})");
}

Proof proof() {
  Proof p;
  p.binding = binding(true);
  p.HostID = "0190f5b2-7c3d-7a4e-8f00-00000000000a";
  p.OwnerID = "0190f5b2-7c3d-7a4e-8f00-00000000000b";
  p.DeviceID = "0190f5b2-7c3d-7a4e-8f00-00000000000c";
  p.CredentialEpoch = 3;
  p.HostKeyVersion = 2;
  p.DirectoryDigest = std::string(64, 'e');
  p.Sequence = 5;
  p.TotalBytes = 100ull << 30;
  p.AvailableBytes = 40ull << 30;
  p.ReserveBytes = 5ull << 30;
  // The 123 ms part shows that times survive encoding at millisecond precision.
  p.ObservedAt = FromUnixMilli(1714557600123);
  // Exactly the longest lifetime allowed, so a single extra millisecond is enough to break the
  // rule in the refusal test.
  p.ExpiresAt = p.ObservedAt + std::chrono::seconds(90);
  p.Nonce = "00112233445566778899aabbccddeeff";
  p.LegacyVolumeDigest = std::string(64, 'f');
  return p;
}

TEST(StorageProof, SignedEnvelopeVerifiesWithOpenSSLAndReadsBack) {
  test::CliEd25519Key key;
  auto signed_proof = Sign(proof(), key.SeedAndPublic());
  ASSERT_TRUE(signed_proof) << signed_proof.error().Message();
  auto d = decode(*signed_proof);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->proof, proof());
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), SigningInput(d->ProofBytes), d->Signature));
  // The signing input starts with the purpose and a zero byte.
  const std::string purpose = "quillbrook.local-instance-storage.v1";
  encoding::Bytes input = bytesOf(purpose);
  input.push_back(0);
  input.insert(input.end(), d->ProofBytes.begin(), d->ProofBytes.end());
  EXPECT_EQ(SigningInput(d->ProofBytes), input);

  // protoc sees the envelope's two fields and the proof's fifteen.
  const std::string raw = test::ProtocDecodeRaw(d->ProofBytes);
  EXPECT_NE(raw.find("2: \"0190f5b2-7c3d-7a4e-8f00-00000000000a\"\n"), std::string::npos) << raw;
  // The sizes are 100, 40 and 5 times 2^30. The expiry is 90000 ms after the observation:
  // 1714557600123 + 90000 = 1714557690123.
  EXPECT_NE(raw.find("\n9: 107374182400\n10: 42949672960\n11: 5368709120\n12: 1714557600123\n13: 1714557690123\n"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("15: \"" + std::string(64, 'f') + "\"\n"), std::string::npos) << raw;
  // 0x0A is the tag of field 1 with the bytes wire type: 1 << 3 | 2.
  EXPECT_EQ((*signed_proof)[0], 0x0A);
  // The envelope ends in the 64 signature bytes; just before them stand the tag of field 2 (2 << 3
  // | 2 = 0x12) and the length 0x40 = 64.
  EXPECT_EQ(encoding::Bytes(signed_proof->end() - 66, signed_proof->end() - 64), (encoding::Bytes{0x12, 0x40}));
  EXPECT_EQ(Inspect(*signed_proof).value(), proof());
}

TEST(StorageProof, SignRefusesWhatBreaksTheRules) {
  test::CliEd25519Key key;
  struct tc {
    std::string name;
    void (*edit)(Proof&);
  };
  // In the reserve case the total drops to 4 GiB, below the 5 GiB reserve; the available bytes go
  // to 0 as well, since 40 GiB would otherwise break a second rule.
  const std::vector<tc> refused = {
      {"90.001 s lifetime", [](Proof& p) { p.ExpiresAt += std::chrono::milliseconds(1); }},
      {"reserve above total", [](Proof& p) { p.TotalBytes = 4ull << 30, p.AvailableBytes = 0; }},
      {"host key version 0", [](Proof& p) { p.HostKeyVersion = 0; }},
      {"upper-case nonce", [](Proof& p) { p.Nonce = "00112233445566778899AABBCCDDEEFF"; }},
      {"31-digit nonce", [](Proof& p) { p.Nonce.pop_back(); }},
  };
  for (const auto& c : refused) {
    Proof p = proof();
    c.edit(p);
    auto got = Sign(p, key.SeedAndPublic());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), "INSTANCE_STORAGE_UNAVAILABLE") << c.name;
  }
  // The proof is valid here, so the refusal comes from the key, one byte short of 64.
  EXPECT_EQ(CodeOf(Sign(proof(), encoding::Bytes(63, 1)).error()), "INSTANCE_STORAGE_UNAVAILABLE");
}

TEST(StorageProof, ValidationTimeRules) {
  const Proof p = proof();
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the proof was accepted. The
  // reference time may lie up to 5000 ms before the observation; 5001 ms is refused.
  EXPECT_FALSE(ValidateProof(p, p.ObservedAt - std::chrono::seconds(5)));
  EXPECT_EQ(CodeOf(ValidateProof(p, p.ObservedAt - std::chrono::milliseconds(5001))),
            "INSTANCE_STORAGE_SELECTION_STALE");
  // The expiry itself is already too late: the proof is valid only before it.
  EXPECT_EQ(CodeOf(ValidateProof(p, p.ExpiresAt)), "INSTANCE_STORAGE_SELECTION_STALE");
  Proof bad = p;
  // All 33 characters are valid hexadecimal digits, so it is the length that is wrong.
  bad.Nonce = std::string(33, 'a');
  EXPECT_EQ(CodeOf(ValidateProof(bad, p.ObservedAt)), "INSTANCE_STORAGE_UNSAFE");
}

TEST(StorageProof, EnvelopeDecodeIsStrict) {
  test::CliEd25519Key key;
  const encoding::Bytes good = Sign(proof(), key.SeedAndPublic()).value();
  const auto d = decode(good).value();
  encoding::Bytes shortSig;
  wire::AppendBytesField(shortSig, 1, d.ProofBytes);
  wire::AppendBytesField(shortSig, 2, encoding::Bytes(63, 1));
  encoding::Bytes field3 = good;
  wire::AppendVarintField(field3, 3, 1);
  encoding::Bytes swapped;
  wire::AppendBytesField(swapped, 2, d.Signature);
  wire::AppendBytesField(swapped, 1, d.ProofBytes);
  for (const auto& bytes : {shortSig, field3, swapped}) {
    auto got = decode(bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), "INSTANCE_STORAGE_UNSAFE");
  }
  // An expired proof still reads back: only validation judges times.
  Proof old = proof();
  old.ObservedAt = FromUnixMilli(1000);
  old.ExpiresAt = FromUnixMilli(2000);
  encoding::Bytes oldEnvelope;
  wire::AppendBytesField(oldEnvelope, 1, MarshalProof(old));
  // This signature was made for a different proof, and Inspect still succeeds because it does not
  // verify signatures.
  wire::AppendBytesField(oldEnvelope, 2, d.Signature);
  EXPECT_EQ(Inspect(oldEnvelope).value(), old);
}

}  // namespace
}  // namespace qb::gamehost::instancestorage
