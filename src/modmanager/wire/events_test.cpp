/*
 * Tests the rules an event must meet in each state, the download timestamps, and the bytes of
 * events, receipt transfers and dispatch proofs, together with the decoding of acknowledgements.
 * The event helpers take an event by value and return it with one part added, so calls nest to
 * build up exactly what a state requires. Encoded bytes are compared with protoc's raw output,
 * which does not depend on this code's own reader. Acknowledgements have no encoder here, so a
 * small helper writes them field by field.
 */
#include "modmanager/wire/events.h"

#include <gtest/gtest.h>

#include "modmanager/wire/fields.h"
#include "modmanager/wire/internal.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using domain::ErrInvalidValue;
using testutil::ValidBinding;

domain::ModError modError(const char* code = "MOD_WRITE_FAILED") {
  return domain::NewModError(code, "018f3a4e-7b1c-7d2e-9f00-0000000000ee").value();
}

// Builds an event without cause, error or recovery revision. That is already valid for states such
// as QUEUED or SUCCEEDED; the rollback and failure states need the helpers below as well.
Event event(const char* state, const char* stage, const char* consistency = "CONSISTENT") {
  Event e;
  e.Binding = ValidBinding();
  e.EventSeq = 1;
  e.Status.State = state;
  e.Stage = stage;
  e.Generation = 4;
  e.Consistency = consistency;
  return e;
}

Event withCause(Event e, const char* cause) {
  e.Status.RollbackCause = domain::RollbackCause(cause);
  return e;
}
Event withError(Event e) {
  e.Error = modError();
  return e;
}
Event withRecovery(Event e, std::uint64_t revision = 2) {
  e.RecoveryRevision = revision;
  return e;
}
DownloadMeasurement measurement() {
  return DownloadMeasurement{.DownloadedBytes = 10, .TotalBytes = 100, .BytesPerSecond = 5,
                             .ObservedAt = "2026-12-15T13:20:55.123456789Z"};
}
// The state stays PREPARING, so passing another stage tests the tie between a download and its
// stage without breaking the state's own rule.
Event downloading(DownloadMeasurement m, const char* stage = "DOWNLOADING") {
  Event e = event("PREPARING", stage);
  e.Download = std::move(m);
  return e;
}

TEST(EventTest, RulesByState) {
  struct Case {
    const char* name;
    Event e;
    bool ok;
  };
  // Most refused rows differ from an accepted one in a single respect. "recovery required" passes,
  // for instance, and fails once its error is dropped, its consistency is CONSISTENT or its stage
  // is named after the state. The two rolled-back outcomes are tied to their cause: FAILURE goes
  // with FAILED_ROLLED_BACK and CANCELLATION with CANCELED_ROLLED_BACK.
  for (const Case& c : {
           Case{"queued", event("QUEUED", "QUEUED", "UNKNOWN"), true},
           Case{"queued with error", withError(event("QUEUED", "QUEUED")), true},
           Case{"queued with recovery revision", withRecovery(event("QUEUED", "QUEUED")), false},
           Case{"queued at another stage", event("QUEUED", "PREPARING"), false},
           Case{"preparing downloading", event("PREPARING", "DOWNLOADING"), true},
           Case{"committing", event("COMMITTING", "COMMITTING", "RECOVERY_REQUIRED"), true},
           Case{"rolling back", withRecovery(withCause(event("ROLLING_BACK", "ROLLING_BACK"), "FAILURE")), true},
           Case{"rolling back without revision", withCause(event("ROLLING_BACK", "ROLLING_BACK"), "FAILURE"), false},
           Case{"recovery required",
                withError(withRecovery(withCause(event("RECOVERY_REQUIRED", "ROLLING_BACK", "RECOVERY_REQUIRED"),
                                                 "CANCELLATION"))),
                true},
           Case{"recovery required without error",
                withRecovery(withCause(event("RECOVERY_REQUIRED", "ROLLING_BACK", "RECOVERY_REQUIRED"), "FAILURE")),
                false},
           Case{"recovery required consistent",
                withError(withRecovery(withCause(event("RECOVERY_REQUIRED", "ROLLING_BACK"), "FAILURE"))), false},
           Case{"recovery required at its own stage",
                withError(withRecovery(
                    withCause(event("RECOVERY_REQUIRED", "RECOVERY_REQUIRED", "RECOVERY_REQUIRED"), "FAILURE"))),
                false},
           Case{"succeeded", event("SUCCEEDED", "FINISHED"), true},
           Case{"succeeded with error", withError(event("SUCCEEDED", "FINISHED")), false},
           Case{"succeeded unknown", event("SUCCEEDED", "FINISHED", "UNKNOWN"), false},
           Case{"failed unchanged", withError(event("FAILED_UNCHANGED", "FINISHED")), true},
           Case{"failed unchanged without error", event("FAILED_UNCHANGED", "FINISHED"), false},
           Case{"failed rolled back", withError(withCause(event("FAILED_ROLLED_BACK", "FINISHED"), "FAILURE")), true},
           Case{"failed rolled back for cancellation",
                withError(withCause(event("FAILED_ROLLED_BACK", "FINISHED"), "CANCELLATION")), false},
           Case{"canceled rolled back", withCause(event("CANCELED_ROLLED_BACK", "FINISHED"), "CANCELLATION"), true},
           Case{"canceled rolled back for failure",
                withCause(event("CANCELED_ROLLED_BACK", "FINISHED"), "FAILURE"), false},
           Case{"misspelt state", event("DONE", "FINISHED"), false},
           Case{"bad consistency", event("QUEUED", "QUEUED", "PARTIAL"), false},
       }) {
    EXPECT_EQ(!c.e.Validate(), c.ok) << c.name;
    if (!c.ok) {
      // Checks the kind of error too, since a refusal for another reason would satisfy the
      // expectation above.
      EXPECT_TRUE(Is(c.e.Validate(), ErrInvalidValue)) << c.name;
    }
  }
  Event e = event("QUEUED", "QUEUED");
  e.EventSeq = 0;
  EXPECT_TRUE(Is(e.Validate(), ErrInvalidValue));
  e.EventSeq = kMaxBounded + 1;
  EXPECT_TRUE(Is(e.Validate(), ErrInvalidValue));
  // Otherwise the same as the accepted "failed unchanged" row. Setting Retryable by hand on an
  // error made by NewModError is enough to make it invalid, and the event with it.
  Event bad_error = event("FAILED_UNCHANGED", "FINISHED");
  bad_error.Error = modError();
  bad_error.Error->Retryable = true;
  EXPECT_TRUE(Is(bad_error.Validate(), ErrInvalidValue));
}

TEST(EventTest, DownloadMeasurements) {
  EXPECT_FALSE(downloading(measurement()).Validate());
  EXPECT_TRUE(Is(downloading(measurement(), "PREPARING").Validate(), ErrInvalidValue));
  DownloadMeasurement below = measurement();
  // One byte below the 10 already downloaded.
  below.TotalBytes = 9;
  EXPECT_TRUE(Is(downloading(below).Validate(), ErrInvalidValue));
  DownloadMeasurement open = measurement();
  // The total and the speed may both be unknown; the sample then still counts as valid.
  open.TotalBytes.reset();
  open.BytesPerSecond.reset();
  EXPECT_FALSE(downloading(open).Validate());
  // Edges that must pass: no fraction at all, 29 February in a leap year, one nanosecond after the
  // zero instant, and the last second of year 9999.
  for (const char* t : {"2026-12-15T13:20:55Z", "2024-02-29T00:00:00.5Z", "0001-01-01T00:00:00.000000001Z",
                        "9999-12-31T23:59:59Z"}) {
    DownloadMeasurement m = measurement();
    m.ObservedAt = t;
    EXPECT_FALSE(m.Validate()) << t;
  }
  // Among the refusals are an offset instead of Z, small letters, the zero instant with and
  // without a fraction, 29 February in 2026, hour 24, second 60, ten fraction digits and a dot
  // with no digits after it.
  for (const char* t : {"2026-12-15T13:20:55+01:00", "2026-12-15T13:20:55", "2026-12-15t13:20:55z",
                        "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "2026-02-29T00:00:00Z",
                        "2026-12-15T24:00:00Z", "2026-12-15T13:20:60Z", "2026-12-15T13:20:55.1234567890Z",
                        "2026-12-15T13:20:55.Z", "", "2026-13-01T00:00:00Z"}) {
    DownloadMeasurement m = measurement();
    m.ObservedAt = t;
    EXPECT_TRUE(Is(m.Validate(), ErrInvalidValue)) << t;
  }
}

TEST(EventTest, EncodingIsReadByProtoc) {
  Event e = downloading(measurement());
  e.EventSeq = 3;
  const Bytes bytes = EncodeEvent(e).value();
  const std::string raw = test::ProtocDecodeRaw(bytes);
  // The first closing brace at the start of a line ends the nested binding. Skipping those three
  // characters leaves fields 2 onwards, so the comparison does not depend on the binding's values.
  const std::string tail = raw.substr(raw.find("\n}\n") + 3);
  EXPECT_EQ(tail,
            "2: 3\n3: \"PREPARING\"\n4: \"DOWNLOADING\"\n5: 4\n6: \"CONSISTENT\"\n"
            "8 {\n  1: 10\n  2: 100\n  3: 5\n  4: \"2026-12-15T13:20:55.123456789Z\"\n}\n");
  EXPECT_EQ(EncodeEvent(e).value(), bytes);

  // This state carries cause, error and recovery revision at once, so one event covers the
  // optional fields 7, 9 and 10, with 8 left out.
  Event failed = withError(withRecovery(withCause(event("RECOVERY_REQUIRED", "ROLLING_BACK", "RECOVERY_REQUIRED"),
                                                  "CANCELLATION"),
                                        8));
  const Bytes failed_bytes = EncodeEvent(failed).value();
  // Fields 7 to 9 are marked x in the shape, which lets them be missing: parsing succeeds here
  // although there is no download in field 8.
  fields f = parseBounded(failed_bytes, "bvbbvbxxxn", kMaxMessageBytes).value();
  EXPECT_EQ(f.text(7), "CANCELLATION");
  EXPECT_EQ(f.number(10), 8u);
  // Field 9 holds the error as JSON text, so it takes a second decoding to get back the value that
  // went in.
  domain::ModError back;
  ASSERT_FALSE(domain::DecodeJSON(f.text(9), &back));
  EXPECT_EQ(back, *failed.Error);
  EXPECT_FALSE(f.present(8));

  // The state is known but its stage is not the one its rule asks for, so the encoder returns an
  // error and no bytes.
  EXPECT_TRUE(Is(EncodeEvent(event("SUCCEEDED", "QUEUED")).error(), ErrInvalidValue));
}

TEST(EventTest, JSONFormUsesTheFieldNames) {
  Event e = withCause(event("CANCELED_ROLLED_BACK", "FINISHED"), "CANCELLATION");
  const std::string text = json::Marshal(e).value();
  // The nested status uses lower-case keys while the event uses its field names as they are.
  // Absent optional members are written as null and not left out, as the next check shows.
  EXPECT_NE(text.find("\"Status\":{\"state\":\"CANCELED_ROLLED_BACK\",\"rollback_cause\":\"CANCELLATION\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Download\":null,\"Error\":null,\"RecoveryRevision\":null}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Attempt\":1,\"CommandSequence\":7"), std::string::npos) << text;
  Event back;
  ASSERT_FALSE(domain::DecodeJSON(text, &back));
  EXPECT_EQ(back, e);
}

// Writes the three fields without checking them, which lets the tests below produce
// acknowledgements that must be refused.
Bytes ack(const Binding& b, std::uint64_t seq, std::string_view digest) {
  Bytes out;
  blob(out, 1, encodeBinding(b));
  integer(out, 2, seq);
  textField(out, 3, digest);
  return out;
}

TEST(ReceiptACKTest, Decode) {
  const std::string digest(64, 'e');
  ReceiptACK got = DecodeReceiptACK(ack(ValidBinding(), 5, digest)).value();
  EXPECT_EQ(got, (ReceiptACK{.Binding = ValidBinding(), .EventSeq = 5, .Digest = digest}));
  EXPECT_TRUE(Is(DecodeReceiptACK(ack(ValidBinding(), 0, digest)).error(), ErrInvalidValue));
  // A digest is 64 hexadecimal digits in lower case; capitals or a missing digit are refused.
  EXPECT_TRUE(Is(DecodeReceiptACK(ack(ValidBinding(), 5, std::string(64, 'E'))).error(), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeReceiptACK(ack(ValidBinding(), 5, std::string(63, 'e'))).error(), ErrInvalidValue));
  // The binding inside the message is validated too, so a command sequence of 0 spoils the whole
  // acknowledgement.
  Binding bad = ValidBinding();
  bad.CommandSequence = 0;
  EXPECT_TRUE(Is(DecodeReceiptACK(ack(bad, 5, digest)).error(), ErrInvalidValue));
  EXPECT_TRUE(Is(DecodeReceiptACK({}).error(), ErrInvalidValue));
}

TEST(ReceiptTransferTest, Limits) {
  // Both parts have exactly the largest accepted size, so the calls further down need only one
  // more byte, or none at all, to be refused.
  const Bytes event(kMaxReceiptEventBytes, 1);
  const Bytes body(kMaxReceiptBodyBytes, 2);
  Bytes transfer = EncodeReceiptTransfer(event, body).value();
  // Two tags and the 3- and 4-byte lengths.
  EXPECT_EQ(transfer.size(), event.size() + body.size() + 9);
  // The size limit is passed explicitly and equals the whole transfer, so the reader accepts all
  // of it.
  fields f = parseBounded(transfer, "bb", transfer.size()).value();
  EXPECT_EQ(f.view(1).size(), event.size());
  EXPECT_EQ(f.view(2).size(), body.size());
  EXPECT_FALSE(EncodeReceiptTransfer(Bytes(kMaxReceiptEventBytes + 1, 1), body));
  EXPECT_FALSE(EncodeReceiptTransfer(event, Bytes(kMaxReceiptBodyBytes + 1, 2)));
  EXPECT_FALSE(EncodeReceiptTransfer({}, body));
  EXPECT_FALSE(EncodeReceiptTransfer(event, {}));
  // The dots keep protoc from showing the parts as nested messages. Read as a tag, "e" (0x65)
  // announces four bytes of which only one follows, and "b" (0x62) takes the dot as a length of 46
  // with nothing after it, so both are printed as text.
  EXPECT_EQ(test::ProtocDecodeRaw(EncodeReceiptTransfer(encoding::AsBytes("e."), encoding::AsBytes("b.")).value()),
            "1: \"e.\"\n2: \"b.\"\n");
}

TEST(DispatchProofTest, ValidateAndEncode) {
  DispatchProof p{.CommandID = "018f3a4e-7b1c-7d2e-9f00-000000000003", .Sequence = 9, .Disposition = 2};
  EXPECT_EQ(test::ProtocDecodeRaw(EncodeDispatchProof(p).value()),
            "1: \"018f3a4e-7b1c-7d2e-9f00-000000000003\"\n2: 9\n3: 2\n");
  // The values on either side of the two valid dispositions.
  for (std::uint64_t d : {0u, 3u}) {
    DispatchProof bad = p;
    bad.Disposition = d;
    EXPECT_TRUE(Is(EncodeDispatchProof(bad).error(), ErrInvalidValue)) << d;
  }
  DispatchProof no_seq = p;
  no_seq.Sequence = 0;
  EXPECT_TRUE(Is(no_seq.Validate(), ErrInvalidValue));
  DispatchProof bad_id = p;
  bad_id.CommandID = "not-an-id";
  EXPECT_TRUE(Is(bad_id.Validate(), ErrInvalidValue));
}

}  // namespace
}  // namespace qb::modmanager::modwire
