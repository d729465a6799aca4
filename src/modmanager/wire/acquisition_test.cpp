// Workshop acquisition events: the stage and reason rules, the encoding
// against protoc's raw decoder, the feature gates and the strict parse.
#include "modmanager/wire/acquisition.h"

#include <gtest/gtest.h>

#include <functional>

#include "modmanager/domain/values.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using testutil::AllFeatures;
using testutil::ValidBinding;
using domain::ErrInvalidValue;

// The smallest valid event, and the base for the others. Its content fields keep their zero
// defaults, as any stage but SEALED requires.
AcquisitionEvent accepted() {
  AcquisitionEvent e;
  e.Binding = ValidBinding();
  e.EventSeq = 1;
  e.Stage = "ACCEPTED";
  e.ItemID = "3000";
  return e;
}

// Every content field is filled, so a case can break a single one and be refused for that alone.
// The manifest is the largest 64-bit value, 20 digits, which would overflow a signed parse.
AcquisitionEvent sealed() {
  AcquisitionEvent e = accepted();
  e.EventSeq = 7;
  e.Stage = "SEALED";
  e.Manifest = "18446744073709551615";
  e.SealedSHA256 = Bytes(32, 0xab);
  e.FileCount = 2;
  e.TotalBytes = 10;
  e.ObservationVersion = 4;
  return e;
}

// Sets only the stage and reason, so it suits stages without content. The pair may be an invalid
// one on purpose.
AcquisitionEvent at(std::string stage, std::string reason) {
  AcquisitionEvent e = accepted();
  e.Stage = std::move(stage);
  e.Reason = std::move(reason);
  return e;
}

TEST(AcquisitionEvent, StageAndReasonRules) {
  struct Case {
    const char* name;
    AcquisitionEvent event;
    bool valid;
  };
  // Takes the event by value, so each case changes its own copy. The lambdas capture nothing and
  // therefore convert to the plain function pointer.
  auto with = [](AcquisitionEvent e, void (*f)(AcquisitionEvent&)) {
    f(e);
    return e;
  };
  const Case cases[] = {
      {"accepted", accepted(), true},
      {"sealed", sealed(), true},
      {"sealed with a 31-byte digest", with(sealed(), [](auto& e) { e.SealedSHA256.pop_back(); }), false},
      {"sealed without files", with(sealed(), [](auto& e) { e.FileCount = 0; }), false},
      {"sealed at observation 0", with(sealed(), [](auto& e) { e.ObservationVersion = 0; }), false},
      {"sealed without a manifest", with(sealed(), [](auto& e) { e.Manifest.clear(); }), false},
      {"sealed with a reason", with(sealed(), [](auto& e) { e.Reason = "CONTENT_CHANGED"; }), false},
      {"accepted with a file", with(accepted(), [](auto& e) { e.FileCount = 1; }), false},
      {"accepted with a manifest", with(accepted(), [](auto& e) { e.Manifest = "5"; }), false},
      {"accepted with a reason", at("ACCEPTED", "GUARD_TIMEOUT"), false},
      {"failed without a reason", at("FAILED", ""), false},
      {"failed as cancelled", at("FAILED", "USER_CANCELED"), false},
      {"failed with a diagnostic", at("FAILED", "DOWNLOAD_DISK_FULL"), true},
      {"revoked as expired", at("REVOKED", "AUTHORIZATION_EXPIRED"), true},
      {"revoked by a guard timeout", at("REVOKED", "GUARD_TIMEOUT"), false},
      {"login required, denied", at("LOGIN_REQUIRED", "ANONYMOUS_ACCESS_DENIED"), true},
      {"login required without a reason", at("LOGIN_REQUIRED", ""), false},
      {"a stage in lower case", at("accepted", ""), false},
      {"item 0", with(accepted(), [](auto& e) { e.ItemID = "0"; }), false},
      {"sequence 0", with(accepted(), [](auto& e) { e.EventSeq = 0; }), false},
      {"sequence 2^63", with(accepted(), [](auto& e) { e.EventSeq = std::uint64_t{1} << 63; }), false},
      {"sequence 2^63-1", with(accepted(), [](auto& e) { e.EventSeq = (std::uint64_t{1} << 63) - 1; }), true},
  };
  // Validate returns an error, which is false when there is none; the negation turns it into
  // whether the event is valid.
  for (const Case& c : cases) EXPECT_EQ(!c.event.Validate(), c.valid) << c.name;
}

TEST(AcquisitionEvent, EncodesEveryFieldOnceAndParsesBack) {
  const Bytes bytes = EncodeAcquisitionEvent(33, sealed(), AllFeatures()).value();
  const std::string raw = test::ProtocDecodeRaw(bytes);
  // Field 1 is the nested binding, which the raw decoder prints as a block closed by a brace on
  // its own line. Skipping those three characters leaves the text from field 2 onwards.
  const std::string tail = raw.substr(raw.find("\n}\n") + 3);
  std::string digest;
  // The raw decoder prints unprintable bytes in octal: 0xab is 171, which is 253 in base 8.
  for (int i = 0; i < 32; ++i) digest += "\\253";
  EXPECT_EQ(tail, "2: 7\n3: \"SEALED\"\n4: \"\"\n5: \"3000\"\n6: \"18446744073709551615\"\n7: \"" + digest +
                      "\"\n8: 2\n9: 10\n10: 4\n");
  auto [back, err] = ParseAcquisitionEvent(bytes);
  EXPECT_FALSE(err);
  EXPECT_EQ(back, sealed());

  // A zero and an empty text are written too.
  auto [first, ok] = ParseAcquisitionEvent(EncodeAcquisitionEvent(33, accepted(), AllFeatures()).value());
  // The second element is the error, so false means that the parse succeeded.
  EXPECT_FALSE(ok);
  EXPECT_EQ(first, accepted());

  Bytes twice = bytes;
  // Appends a second digest that is well formed and 32 bytes long, so the repetition is the only
  // thing wrong with the record.
  blob(twice, 7, Bytes(32, 1));
  EXPECT_TRUE(Is(ParseAcquisitionEvent(twice).second, ErrInvalidValue)) << "field 7 twice";
  Bytes extra = bytes;
  integer(extra, 11, 1);
  EXPECT_TRUE(Is(ParseAcquisitionEvent(extra).second, ErrInvalidValue)) << "field 11";
  Bytes large = bytes;
  // The added field costs 3 bytes besides its payload: one for the tag and two for a length
  // between 128 and 16383. Taking them off with the current size makes the total exactly one more
  // than the limit.
  blob(large, 4, Bytes(kMaxAcquisitionEventBytes + 1 - bytes.size() - 3, 'x'));
  ASSERT_EQ(large.size(), kMaxAcquisitionEventBytes + 1);
  EXPECT_TRUE(Is(ParseAcquisitionEvent(large).second, ErrInvalidValue)) << "4097 bytes";
  // A well-formed record that breaks a rule comes back with its error.
  Bytes unchecked = EncodeAcquisitionEvent(33, accepted(), AllFeatures()).value();
  // The record ends with field 10 at zero, one byte of tag and one of value. Cutting these two off
  // and writing the field again changes the value without making a duplicate, which would be
  // refused earlier, as a parse error.
  unchecked.resize(unchecked.size() - 2);
  integer(unchecked, 10, 9);  // an observation version before SEALED
  auto [decoded, invalid] = ParseAcquisitionEvent(unchecked);
  EXPECT_TRUE(Is(invalid, ErrInvalidValue));
  // The offending value is returned with the error, which shows that the record was decoded and
  // then failed validation.
  EXPECT_EQ(decoded.ObservationVersion, 9u);
}

TEST(AcquisitionEvent, FeatureGatesAndPeerReasons) {
  Features f = AllFeatures();
  // All features are on, so the minor version alone is what refuses this: acquisition is not
  // available at 32.
  EXPECT_TRUE(Is(EncodeAcquisitionEvent(32, accepted(), f).error(), CapabilityUnavailable));
  AcquisitionEvent checked = at("CHECK_RULES_VERIFIED", "");
  // 33 is enough for acquisition in general but not for this stage, which the same event passes at
  // 34.
  EXPECT_TRUE(Is(EncodeAcquisitionEvent(33, checked, f).error(), CapabilityUnavailable));
  EXPECT_TRUE(EncodeAcquisitionEvent(34, checked, f));
  f.WorkshopCheckProgress = false;
  // The version is high enough here, so the missing flag alone causes the refusal. Both are
  // needed.
  EXPECT_TRUE(Is(RequireWorkshopCheckProgress(35, f), CapabilityUnavailable));
  // The detailed reason is the caller's to map; the encoder takes it.
  f.WorkshopDiagnostics = false;
  EXPECT_TRUE(EncodeAcquisitionEvent(33, at("FAILED", "DOWNLOAD_DISK_FULL"), f));

  EXPECT_EQ(WorkshopFailureForPeer("STEAM_REQUEST_TIMEOUT", false), "NETWORK_UNAVAILABLE");
  // With diagnostics negotiated, the same reason passes through unmapped.
  EXPECT_EQ(WorkshopFailureForPeer("STEAM_REQUEST_TIMEOUT", true), "STEAM_REQUEST_TIMEOUT");
  EXPECT_EQ(WorkshopFailureForPeer("DOWNLOAD_WRITE_FAILED", false), "LIMIT_EXCEEDED");
  EXPECT_EQ(WorkshopFailureForPeer("DOWNLOAD_FAILED_UNKNOWN", false), "INVALID_CONTENT");
  EXPECT_EQ(WorkshopFailureForPeer("CONTENT_CHANGED", false), "CONTENT_CHANGED");
  EXPECT_TRUE(ValidAcquisitionFailureReason("BINDING_MISMATCH"));
  // This one is not a base failure; it is valid because it belongs to the retryable diagnostics.
  // BINDING_MISMATCH above covers the other source of reasons.
  EXPECT_TRUE(ValidAcquisitionFailureReason("LOCAL_SERVICE_REPORT_FAILED"));
  // Cancelling belongs to REVOKED, so it is not a failure reason.
  EXPECT_FALSE(ValidAcquisitionFailureReason("USER_CANCELED"));
}

}  // namespace
}  // namespace qb::modmanager::modwire
