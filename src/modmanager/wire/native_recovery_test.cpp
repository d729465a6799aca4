// The native recovery command: its gate, its one encoding (held to protoc's
// raw decoder) and the strict decode against the expected binding.
#include <gtest/gtest.h>

#include <functional>

#include "modmanager/wire/commands.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using testutil::AllFeatures;
using testutil::Authorization;

NativeRecoveryBinding recoveryBinding() { return testutil::ValidNativeRecoveryBinding(); }

// Builds a fresh valid command with revision 3, so a test can spoil one field of its copy without
// touching the others.
NativeRecoveryCommand command() {
  return NativeRecoveryCommand{recoveryBinding(), 3, Authorization("MOD_NATIVE_RECOVERY_V1")};
}

TEST(NativeRecoveryCommand, EncodesOnceAndDecodesBack) {
  const EncodedCommand enc = EncodeNativeRecoveryCommand(command(), AllFeatures(), 32).value();
  EXPECT_EQ(enc.ControlType, 26u);
  EXPECT_EQ(enc.PayloadField, 34u);
  const std::string raw = test::ProtocDecodeRaw(enc.Bytes);
  // The text is cut where the nested authorization starts, so this comparison covers the binding
  // and the revision; the authorization is covered by the round trip below.
  EXPECT_EQ(raw.substr(0, raw.find("\n3 {")),
            "1 {\n  1: \"018f3a4e-7b1c-7d2e-9f00-000000000001\"\n  2: \"018f3a4e-7b1c-7d2e-9f00-000000000002\"\n"
            "  3: \"018f3a4e-7b1c-7d2e-9f00-000000000003\"\n  4: \"018f3a4e-7b1c-7d2e-9f00-000000000005\"\n"
            "  5: \"018f3a4e-7b1c-7d2e-9f00-000000000006\"\n  6: \"018f3a4e-7b1c-7d2e-9f00-000000000007\"\n"
            "  7: 1\n  8: 9\n}\n2: 3");
  Result<NativeRecoveryCommand> back =
      DecodeNativeRecoveryCommand(26, 34, enc.Bytes, 32, recoveryBinding(), AllFeatures());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, command());
}

// One valid encoding is decoded again and again with a single thing changed in each row, so the
// error can be traced to that change.
TEST(NativeRecoveryCommand, GatesAndRefusals) {
  const Bytes bytes = EncodeNativeRecoveryCommand(command(), AllFeatures(), 32).value().Bytes;
  Features noNative = AllFeatures();
  noNative.NativeApplication = false;
  Features noINI = AllFeatures();
  // Only one of the two required drivers remains, and the native application flag stays on, so the
  // refusal must come from the driver check.
  noINI.Drivers = {"PALWORLD_WORKSHOP_V1"};
  NativeRecoveryBinding otherJob = recoveryBinding();
  // The id has the same form as the valid ones, so what is tested is the mismatch with the encoded
  // binding rather than a malformed expectation.
  otherJob.RecoveryJobID = "018f3a4e-7b1c-7d2e-9f00-000000000008";
  struct Case {
    const char* name;
    std::uint32_t type, field, minor;
    NativeRecoveryBinding expected;
    Features features;
    const Error* want;
  };
  // Type, minor and feature failures expect CapabilityUnavailable; a wrong payload field or
  // binding expects ErrInvalidValue, because the decoder looks at those after the gate has passed.
  const Case cases[] = {
      {"type 25", 25, 34, 32, recoveryBinding(), AllFeatures(), &CapabilityUnavailable},
      {"type 27", 27, 34, 32, recoveryBinding(), AllFeatures(), &CapabilityUnavailable},
      {"minor 31", 26, 34, 31, recoveryBinding(), AllFeatures(), &CapabilityUnavailable},
      {"no native application", 26, 34, 32, recoveryBinding(), noNative, &CapabilityUnavailable},
      {"no INI_REPEAT_V1", 26, 34, 32, recoveryBinding(), noINI, &CapabilityUnavailable},
      {"payload field 33", 26, 33, 32, recoveryBinding(), AllFeatures(), &domain::ErrInvalidValue},
      {"another recovery job", 26, 34, 32, otherJob, AllFeatures(), &domain::ErrInvalidValue},
  };
  for (const Case& c : cases) {
    Result<NativeRecoveryCommand> got = DecodeNativeRecoveryCommand(c.type, c.field, bytes, c.minor, c.expected, c.features);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().Message();
  }

  NativeRecoveryCommand zero = command();
  zero.RecoveryRevision = 0;
  EXPECT_TRUE(Is(EncodeNativeRecoveryCommand(zero, AllFeatures(), 32).error(), domain::ErrInvalidValue));
  // Revision 0 on the wire, although the field is present.
  fields f = parse(bytes, "bvb").value();
  // The message is put together by hand, since the encoder refuses to write revision 0. Fields 1
  // and 3 are carried over unchanged, which leaves the revision as the only difference from the
  // valid command.
  Bytes rewritten;
  blob(rewritten, 1, f.raw(1));
  integer(rewritten, 2, 0);
  blob(rewritten, 3, f.raw(3));
  EXPECT_FALSE(DecodeNativeRecoveryCommand(26, 34, rewritten, 32, recoveryBinding(), AllFeatures()));
  NativeRecoveryCommand plainRecovery = command();
  // This authorization is built by the same helper and differs from the valid one in its purpose
  // alone, so the encoder's refusal shows that the purpose is checked.
  plainRecovery.Authorization = Authorization("MOD_RECOVERY_V1");
  EXPECT_TRUE(Is(EncodeNativeRecoveryCommand(plainRecovery, AllFeatures(), 32).error(), domain::ErrInvalidValue));

  NativeRecoveryBinding attempt = recoveryBinding();
  attempt.Attempt = 0;
  // Validate returns an error, so true means refused: attempt 0 is out of range, while 2^63 - 1 is
  // the largest counter the wire can carry and is accepted.
  EXPECT_TRUE(attempt.Validate());
  attempt.Attempt = (std::uint64_t{1} << 63) - 1;
  EXPECT_FALSE(attempt.Validate());
}

}  // namespace
}  // namespace qb::modmanager::modwire
