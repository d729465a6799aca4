/*
 * Checks how mod commands are validated, encoded and decoded, mostly by starting from a valid
 * value, spoiling one property and expecting one particular error. The helpers wrap a payload in
 * the shared valid binding and reduce an encode to its error, while the decode tests feed
 * DecodeCommand both the encoder's output and messages put together field by field. Two errors are
 * kept apart throughout: CapabilityUnavailable for what the session's minor or features do not
 * allow, and ErrInvalidValue for a malformed or mismatched value. An Error tests as true when it
 * holds one, so EXPECT_FALSE on a Validate call means the value was accepted.
 */
#include "modmanager/wire/commands.h"
#include "modmanager/wire/binding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding/hex.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/internal.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using domain::ErrInvalidValue;
using testutil::AllFeatures;
using testutil::Authorization;
using testutil::ValidBinding;

// The smallest plan the tests need: one required family, because an empty list is refused, and an
// authorization signed for the plan purpose. RequiredDrivers stays empty, which is allowed. Tests
// change their own copy, so a refusal can be traced to that one change.
ApplyPlan applyPlan() {
  ApplyPlan p;
  p.PlanSHA256.fill(0xab);
  p.SignedPlan = Authorization(PurposePlan);
  p.ExpectedGeneration = 3;
  p.RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
  return p;
}

Command command(Payload payload) { return Command{.Binding = ValidBinding(), .Payload = std::move(payload)}; }

// Gives an empty Error on success, so a test can compare the result directly. The default minor of
// 35 lies above the 33 that AcquireWorkshopContent needs, which leaves version gates out of the
// way unless a test passes a lower minor.
Error encodeError(const Command& c, const Features& f = AllFeatures(), std::uint32_t minor = 35) {
  auto enc = EncodeCommand(c, f, minor);
  return enc ? Error() : enc.error();
}

TEST(BindingTest, Validate) {
  EXPECT_FALSE(ValidBinding().Validate());
  // The upper bound is inclusive: kMaxBounded itself passes for both counters, and one more is
  // refused below.
  Binding top = ValidBinding();
  top.Attempt = kMaxBounded;
  top.CommandSequence = kMaxBounded;
  EXPECT_FALSE(top.Validate());
  // Each change is applied to a fresh valid binding, so the cases cannot hide one another. The
  // last two show that identifiers are held to one spelling and kind: the host identifier in
  // capitals is refused, and so is one whose third group begins with 4 instead of 7.
  for (auto change : std::vector<void (*)(Binding&)>{
           [](Binding& b) { b.Attempt = 0; },
           [](Binding& b) { b.CommandSequence = 0; },
           [](Binding& b) { b.Attempt = kMaxBounded + 1; },
           [](Binding& b) { b.HostID = "018F3A4E-7B1C-7D2E-9F00-000000000001"; },
           [](Binding& b) { b.OperationID = "018f3a4e-7b1c-4d2e-9f00-000000000004"; },
       }) {
    Binding b = ValidBinding();
    change(b);
    EXPECT_TRUE(Is(b.Validate(), ErrInvalidValue));
  }
  // The payload field is the control type plus 8, so 22 gives 30 and 27 gives 35. Types just
  // outside the range give 0, which stands for no field.
  EXPECT_EQ(CommandTag(21), 0u);
  EXPECT_EQ(CommandTag(22), 30u);
  EXPECT_EQ(CommandTag(26), 34u);
  EXPECT_EQ(CommandTag(27), 35u);
  EXPECT_EQ(CommandTag(28), 0u);
}

TEST(IdentifierChecks, KeyIDsAndSteamIDs) {
  // Both checks run on the same strings to show where they part. A key identifier is 1 to 128
  // characters, starts with a letter or digit and may then hold signs such as a colon or dot. A
  // Steam identifier must be a plain decimal from 1 to 2^64 - 1 with no leading zero, so "01"
  // passes only as a key.
  struct Case {
    std::string text;
    bool key, steam;
  } cases[] = {
      {"1", true, true},
      {"18446744073709551615", true, true},   // 2^64 - 1
      {"18446744073709551616", true, false},  // 2^64
      {"0", true, false},
      {"01", true, false},
      {"", false, false},
      {"+1", false, false},
      {" 1", false, false},
      {"1a", true, false},
      {"k:1.2_3-4", true, false},
      {".k", false, false},
      {"-k", false, false},
      {"k y", false, false},
      {"k/y", false, false},
      {std::string(128, 'k'), true, false},
      {std::string(129, 'k'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidKeyID(c.text), c.key) << c.text;
    EXPECT_EQ(ValidSteamID(c.text), c.steam) << c.text;
  }
}

TEST(WorkshopTargetTest, Validate) {
  // The accepted baseline already holds two edge values: an observation version of 0 and an empty
  // manifest. Both differ from the refused cases below, where a default Decimal or the manifest
  // text "0" is not accepted.
  const WorkshopTarget good{domain::ID("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), *domain::NewDecimal(1), "1623730",
                            "2893451234", *domain::NewDecimal(0), ""};
  ASSERT_FALSE(good.Validate());
  struct Case {
    const char* name;
    void (*change)(WorkshopTarget&);
  } cases[] = {
      {"source id", [](WorkshopTarget& t) { t.SourceID = domain::ID("not-an-id"); }},
      {"no source revision", [](WorkshopTarget& t) { t.SourceRevision = domain::Decimal(); }},
      {"no observation version", [](WorkshopTarget& t) { t.ObservationVersion = domain::Decimal(); }},
      {"app id zero", [](WorkshopTarget& t) { t.AppID = "0"; }},
      {"app id over 32 bits", [](WorkshopTarget& t) { t.AppID = "4294967296"; }},
      {"item id zero", [](WorkshopTarget& t) { t.ItemID = "0"; }},
      {"item id leading zero", [](WorkshopTarget& t) { t.ItemID = "02893451234"; }},
      {"manifest zero", [](WorkshopTarget& t) { t.Manifest = "0"; }},
      {"manifest with sign", [](WorkshopTarget& t) { t.Manifest = "+5"; }},
  };
  for (const auto& c : cases) {
    WorkshopTarget t = good;
    c.change(t);
    EXPECT_EQ(t.Validate(), ErrInvalidValue) << c.name;
  }
  // The largest values that fit: the manifest may fill 64 bits, the app identifier only 32, so
  // 4294967295 passes where 4294967296 failed above.
  WorkshopTarget manifest = good;
  manifest.Manifest = "18446744073709551615";
  manifest.AppID = "4294967295";
  EXPECT_FALSE(manifest.Validate());
}

TEST(SignedAuthorizationTest, ValidateStructure) {
  // A body of exactly 512 KiB is the largest accepted; one byte more or an empty body is refused.
  EXPECT_FALSE(Authorization(PurposePlan, std::string(512 * 1024, 'x')).ValidateStructure(PurposePlan));
  EXPECT_TRUE(Is(Authorization(PurposePlan, std::string(512 * 1024 + 1, 'x')).ValidateStructure(PurposePlan),
                 ErrInvalidValue));
  EXPECT_TRUE(Is(Authorization(PurposePlan, "").ValidateStructure(PurposePlan), ErrInvalidValue));
  EXPECT_TRUE(Is(Authorization(PurposeRecovery).ValidateStructure(PurposePlan), ErrInvalidValue));
  // The purpose here equals the one asked for and is still refused, so matching the caller is not
  // enough: the purpose must also be a known one.
  EXPECT_TRUE(Is(Authorization("MOD_OTHER_V1").ValidateStructure("MOD_OTHER_V1"), ErrInvalidValue));
  for (std::size_t size : {63u, 65u}) {
    SignedAuthorization a = Authorization(PurposePlan);
    a.Signature.resize(size);
    EXPECT_TRUE(Is(a.ValidateStructure(PurposePlan), ErrInvalidValue)) << size;
  }
  // One flipped bit in the stored digest is enough for a refusal, because the digest must match
  // the body it comes with.
  SignedAuthorization wrong = Authorization(PurposePlan);
  wrong.BodySHA256[0] ^= 1;
  EXPECT_TRUE(Is(wrong.ValidateStructure(PurposePlan), ErrInvalidValue));
  struct KeyCase {
    std::string id;
    bool ok;
  };
  for (const KeyCase& k : {KeyCase{std::string(128, 'k'), true}, KeyCase{std::string(129, 'k'), false},
                           KeyCase{".key", false}, KeyCase{"-key", false}, KeyCase{"key\n", false},
                           KeyCase{"", false}, KeyCase{"9a._:-", true}}) {
    SignedAuthorization a = Authorization(PurposePlan);
    a.KeyID = k.id;
    EXPECT_EQ(!a.ValidateStructure(PurposePlan), k.ok) << k.id;
  }
}

TEST(SignedAuthorizationTest, DecodeChecksOnlyTheDigestLength) {
  // Decoding leaves the purpose, signature and key to ValidateStructure, so an unknown purpose
  // comes back unchanged. The encoder writes the 31-byte digest as it stands, which makes the
  // refusal below the decoder's own.
  SignedAuthorization odd = Authorization("NOT_A_PURPOSE");
  auto back = decodeAuthorization(encodeAuthorization(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
  odd.BodySHA256.resize(31);
  EXPECT_TRUE(Is(decodeAuthorization(encodeAuthorization(odd)).error(), ErrInvalidValue));
}

TEST(CommandTest, PayloadChecks) {
  ApplyPlan all = applyPlan();
  all.RequiredFamilies = KnownFamilies();
  all.RequiredDrivers = {};
  EXPECT_FALSE(encodeError(command(all)));
  ApplyPlan none = applyPlan();
  none.RequiredFamilies = {};
  EXPECT_TRUE(Is(encodeError(command(none)), ErrInvalidValue));
  ApplyPlan twice = applyPlan();
  // A repeated family is an error and is not folded into one entry.
  twice.RequiredFamilies = {"NATIVE_SYNC_V1", "NATIVE_SYNC_V1"};
  EXPECT_TRUE(Is(encodeError(command(twice)), ErrInvalidValue));
  ApplyPlan unknown = applyPlan();
  unknown.RequiredDrivers = {"UNKNOWN_V1"};
  EXPECT_TRUE(Is(encodeError(command(unknown)), ErrInvalidValue));
  ApplyPlan wrong_purpose = applyPlan();
  wrong_purpose.SignedPlan = Authorization(PurposeRecovery);
  EXPECT_TRUE(Is(encodeError(command(wrong_purpose)), ErrInvalidValue));

  // Revisions may be 0, unlike the binding's attempt and sequence, and share the same upper bound.
  EXPECT_FALSE(encodeError(command(CancelOperation{.ExpectedRevision = 0})));
  EXPECT_TRUE(Is(encodeError(command(CancelOperation{.ExpectedRevision = kMaxBounded + 1})), ErrInvalidValue));
  EXPECT_FALSE(encodeError(
      command(ResumeRecovery{.RecoveryRevision = 0, .CompensationAuthorization = Authorization(PurposeRecovery)})));
  EXPECT_FALSE(encodeError(command(SyncState{})));
  // A command whose payload was never set holds std::monostate and has no control type to encode
  // under.
  EXPECT_TRUE(Is(encodeError(command(std::monostate{})), ErrInvalidValue));
  Command unbound = command(SyncState{});
  unbound.Binding.Attempt = 0;
  EXPECT_TRUE(Is(encodeError(unbound), ErrInvalidValue));
}

TEST(CommandTest, FeatureGates) {
  const Command sync = command(SyncState{});
  // Mod commands need at least minor 32; the same command at 31 is refused even with all features
  // on.
  EXPECT_EQ(encodeError(sync, AllFeatures(), 31), CapabilityUnavailable);
  EXPECT_EQ(encodeError(sync, Features{}, 35), CapabilityUnavailable);
  // With Management off the command is refused although the rest of the feature set is still on.
  Features invalid = AllFeatures();
  invalid.Management = false;
  EXPECT_EQ(encodeError(sync, invalid, 35), CapabilityUnavailable);

  const Command acquire = command(AcquireWorkshopContent{.Authorization = Authorization(PurposeWorkshopAcquisition)});
  EXPECT_EQ(encodeError(acquire, AllFeatures(), 32), CapabilityUnavailable);
  EXPECT_FALSE(encodeError(acquire, AllFeatures(), 33));
  Features no_workshop = AllFeatures();
  // The four workshop flags are cleared together while the rest of the set stays, and minor 35 is
  // high enough, so only the lack of workshop support can cause the refusal.
  no_workshop.WorkshopAcquisition = no_workshop.WorkshopCheckProgress = no_workshop.WorkshopDiagnostics =
      no_workshop.WorkshopMutableData = false;
  EXPECT_EQ(encodeError(acquire, no_workshop, 35), CapabilityUnavailable);

  Features without_native_sync = AllFeatures();
  // This relies on NATIVE_SYNC_V1 being the last family in AllFeatures(), and further down on
  // INI_REPEAT_V1 being the last driver. Appending to either list would remove another name and
  // make these expectations fail.
  without_native_sync.Families.pop_back();
  ApplyPlan needs = applyPlan();
  needs.RequiredFamilies = {"NATIVE_SYNC_V1"};
  EXPECT_EQ(encodeError(command(needs), without_native_sync, 35), CapabilityUnavailable);
  needs.RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
  needs.RequiredDrivers = {"INI_REPEAT_V1"};
  Features without_ini = AllFeatures();
  without_ini.Drivers.pop_back();
  EXPECT_EQ(encodeError(command(needs), without_ini, 35), CapabilityUnavailable);
}

TEST(CommandTest, EncodingIsCanonicalAndReadByProtoc) {
  ApplyPlan p = applyPlan();
  // The families are deliberately out of alphabetical order: the raw output below must show them
  // as given, since the encoder does not sort them.
  p.RequiredFamilies = {"NATIVE_SYNC_V1", "DIRECTORY_PACKAGE_V1"};
  p.RequiredDrivers = {"INI_REPEAT_V1"};
  const Command c = command(p);
  EncodedCommand a = EncodeCommand(c, AllFeatures(), 32).value();
  EncodedCommand b = EncodeCommand(c, AllFeatures(), 32).value();
  EXPECT_EQ(a.ControlType, 22u);
  EXPECT_EQ(a.PayloadField, 30u);
  EXPECT_EQ(a.Bytes, b.Bytes);

  const std::string raw = test::ProtocDecodeRaw(a.Bytes);
  EXPECT_NE(raw.find("1 {\n  1: \"018f3a4e-7b1c-7d2e-9f00-000000000001\"\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("  5: 1\n  6: 7\n}\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("4: 3\n5: \"NATIVE_SYNC_V1\"\n5: \"DIRECTORY_PACKAGE_V1\"\n6: \"INI_REPEAT_V1\"\n"),
            std::string::npos)
      << raw;

  Command back = DecodeCommand(22, 30, a.Bytes, 32, c.Binding, AllFeatures()).value();
  EXPECT_EQ(back, c);
  EXPECT_EQ(EncodeCommand(back, AllFeatures(), 32).value().Bytes, a.Bytes);
}

TEST(CommandTest, FieldOrderDoesNotChangeTheCommand) {
  const ResumeRecovery r{.RecoveryRevision = 9, .CompensationAuthorization = Authorization(PurposeRecovery)};
  const Command c = command(r);
  const Bytes canonical = EncodeCommand(c, AllFeatures(), 32).value().Bytes;
  // Builds the message by hand with its fields in descending order 3, 2, 1. The decoder must
  // accept it, and encoding the result must bring back the ascending form.
  Bytes reversed;
  blob(reversed, 3, encodeAuthorization(r.CompensationAuthorization));
  integer(reversed, 2, 9);
  blob(reversed, 1, encodeBinding(c.Binding));
  // Without this the test would prove nothing, since equal bytes would not exercise another order.
  ASSERT_NE(reversed, canonical);
  Command back = DecodeCommand(24, 32, reversed, 32, c.Binding, AllFeatures()).value();
  EXPECT_EQ(back, c);
  EXPECT_EQ(EncodeCommand(back, AllFeatures(), 32).value().Bytes, canonical);
}

TEST(CommandTest, DecodeRefusals) {
  const Command c = command(applyPlan());
  const Bytes bytes = EncodeCommand(c, AllFeatures(), 32).value().Bytes;
  auto decode = [&](std::uint32_t type, std::uint32_t field, ByteView data, const Binding& expected,
                    std::uint32_t minor = 32, const Features& f = AllFeatures()) {
    auto r = DecodeCommand(type, field, data, minor, expected, f);
    return r ? Error() : r.error();
  };
  // An unknown control type counts as a missing capability, while a known type under the wrong
  // payload field is an invalid value.
  EXPECT_EQ(decode(21, 0, bytes, c.Binding), CapabilityUnavailable);
  EXPECT_EQ(decode(28, 0, bytes, c.Binding), CapabilityUnavailable);
  EXPECT_EQ(decode(22, 31, bytes, c.Binding), ErrInvalidValue);
  // Type 26 and field 34 belong together, but DecodeCommand still refuses them: native recovery
  // commands go through DecodeNativeRecoveryCommand and carry a binding of another shape.
  EXPECT_EQ(decode(26, 34, bytes, c.Binding), ErrInvalidValue);
  EXPECT_EQ(decode(22, 30, bytes, Binding{}), ErrInvalidValue);
  EXPECT_EQ(decode(22, 30, bytes, c.Binding, 31), CapabilityUnavailable);
  // The bytes are valid in themselves; they are refused because they name attempt 1 while the
  // caller expects attempt 2.
  Binding other = c.Binding;
  other.Attempt = 2;
  EXPECT_EQ(decode(22, 30, bytes, other), ErrInvalidValue);
  EXPECT_EQ(decode(22, 30, {}, c.Binding), ErrInvalidValue);

  // The other fields are filled with acceptable values, so only the digest's length, one byte
  // short or one too long, can be the reason for the refusal.
  for (std::size_t size : {31u, 33u}) {
    Bytes wrong_sha;
    blob(wrong_sha, 1, encodeBinding(c.Binding));
    blob(wrong_sha, 2, Bytes(size, 0xab));
    blob(wrong_sha, 3, encodeAuthorization(Authorization(PurposePlan)));
    integer(wrong_sha, 4, 3);
    textField(wrong_sha, 5, "DIRECTORY_PACKAGE_V1");
    EXPECT_EQ(decode(22, 30, wrong_sha, c.Binding), ErrInvalidValue) << size;
  }

  const Command acquire = command(AcquireWorkshopContent{.Authorization = Authorization(PurposeWorkshopAcquisition)});
  const Bytes acquire_bytes = EncodeCommand(acquire, AllFeatures(), 33).value().Bytes;
  EXPECT_EQ(decode(27, 35, acquire_bytes, acquire.Binding, 32), CapabilityUnavailable);
  EXPECT_FALSE(decode(27, 35, acquire_bytes, acquire.Binding, 33));
  // A family the session did not negotiate, although a known name.
  Features fewer = AllFeatures();
  fewer.Families = {"NATIVE_SYNC_V1"};
  EXPECT_EQ(decode(22, 30, bytes, c.Binding, 32, fewer), CapabilityUnavailable);
}

}  // namespace
}  // namespace qb::modmanager::modwire
