/*
 * Tests the envelope rules, the operation table, the protobuf wire form and the length-prefixed
 * frames that carry envelopes over a stream. Small builders make a valid request, response, error
 * response or event, and the tests then spoil one field or more and compare the exact error text.
 * Bytes that the encoder would refuse to produce are put together by hand, field by field, so that
 * the decoder meets them. The frame tests run on an in-memory stream that can shorten reads and
 * writes or break after a set number of bytes. One test uses a real socket pair and a second
 * thread, and another hands the encoded bytes to protoc.
 */
#include "desktop/ipc/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/secret.h"
#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_socket_stream.h"
#include "support/freed_secret_scan.h"
#include "support/temp_dir.h"

namespace qb::desktop::ipc {
namespace {

Bytes id16(std::uint8_t fill) { return Bytes(16, fill); }

// Builds a request that passes validation for any operation in the table: minor 20 is the highest
// minor an operation there asks for, and a mutation gets the client operation ID it must carry.
// For a number outside the table, such as 25, the payload field comes out as 0, which validation
// accepts for that number.
Envelope request(Operation op) {
  Envelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 20;
  e.Kind = KindRequest;
  e.Operation = op;
  e.RequestID = id16(0x11);
  e.CorrelationID = id16(0x22);
  if (IsMutation(op)) e.ClientOperationID = id16(0x33);
  e.DeadlineUnixMilliseconds = 1'700'000'000'000;
  e.PayloadField = requestPayloadField(op);
  return e;
}

Envelope response(Operation op) {
  Envelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 20;
  e.Kind = KindResponse;
  e.Operation = op;
  e.RequestID = id16(0x11);
  e.CorrelationID = id16(0x22);
  e.Status = StatusOK;
  e.PayloadField = responsePayloadField(op);
  return e;
}

// The smallest error that validation accepts: a category, a code and a message key. The retry
// delay stays unset and the details stay empty, so a test that needs them adds them itself.
IPCError anError() {
  IPCError err;
  err.Category = ErrorTimeout;
  err.Code = "DEADLINE_EXCEEDED";
  err.MessageKey = "error.deadline_exceeded";
  return err;
}

// Starts from a successful response and turns it into a failed one. The payload field has to go
// back to 0, because an error response that names a payload is refused.
Envelope errorResponse(Operation op) {
  Envelope e = response(op);
  e.Status = StatusError;
  e.PayloadField = 0;
  e.Error = anError();
  return e;
}

// An event answers nobody, so it has no request ID and no status. Its sequence must not be 0. The
// payload is a well-formed message: 0x08 is the tag of field 1 as a varint, and 0x01 is its value.
Envelope event() {
  Envelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 20;
  e.Kind = KindEvent;
  e.Operation = OperationServiceEvent;
  e.CorrelationID = id16(0x22);
  e.EventSequence = 7;
  e.PayloadField = EventPayloadField;
  e.Payload = {0x08, 0x01};
  return e;
}

// What ValidateEnvelope answers: "" for success, else the error text.
std::string verdict(const Envelope& e) {
  Error err = ValidateEnvelope(e);
  if (!err) return "";
  // The protocol mismatch is an error of its own and doesn't wrap the malformed-envelope error, so
  // it is left out of this check. Each other refusal must match through Is, whatever reason its
  // text adds.
  if (err != ErrIncompatibleProtocol) {
    EXPECT_TRUE(Is(err, ErrMalformedEnvelope)) << err.Message();
  }
  return err.Message();
}

// Prefix of the text for a broken envelope rule, with the reason after it. A fault in the wire
// bytes themselves gives the same words without the colon and reason, so the text shows which
// stage refused.
const std::string kM = "malformed IPC envelope: ";

TEST(ValidateEnvelope, RulesInTheirOrder) {
  // The builder is a plain function pointer, so the lambdas in the table can't capture anything.
  // Each envelope is made only when its case runs, and no case sees another's changes.
  struct Case {
    std::string name;
    Envelope (*make)() = nullptr;
    std::string want;
  };
  // Several cases break two rules at once to pin which is tested first. Kind 0 with an empty
  // correlation ID must report the kind, and a mutation with a 15-byte key and no payload field
  // must report the key. Reordering the checks in ValidateEnvelope therefore fails here even if
  // each rule still holds. Limits are tested from both sides where it matters: an error code of 64
  // bytes passes and one of 65 doesn't.
  const std::vector<Case> cases = {
      {"valid request", [] { return request(OperationGetHealth); }, ""},
      {"valid mutation", [] { return request(OperationActivateRoom); }, ""},
      {"valid response", [] { return response(OperationGetHealth); }, ""},
      {"valid error response", [] { return errorResponse(OperationGetHealth); }, ""},
      {"valid event", [] { return event(); }, ""},
      // 1: protocol, before every other rule.
      {"major 2 beats a missing kind",
       [] { auto e = request(2); e.ProtocolMajor = 2; e.Kind = 0; return e; },
       "incompatible IPC protocol"},
      {"op 41 minor 17",
       [] { auto e = request(41); e.ProtocolMinor = 17; return e; }, "incompatible IPC protocol"},
      {"op 44 minor 18",
       [] { auto e = request(44); e.ProtocolMinor = 18; return e; }, "incompatible IPC protocol"},
      {"op 44 minor 19", [] { auto e = request(44); e.ProtocolMinor = 19; return e; }, ""},
      {"op 40 minor 18", [] { auto e = request(40); e.ProtocolMinor = 18; return e; }, ""},
      {"minor 0 elsewhere", [] { auto e = request(2); e.ProtocolMinor = 0; return e; }, ""},
      // 2: kind, before the correlation ID.
      {"kind 0", [] { auto e = request(2); e.Kind = 0; e.CorrelationID.clear(); return e; },
       kM + "invalid kind"},
      {"kind 4", [] { auto e = request(2); e.Kind = 4; return e; }, kM + "invalid kind"},
      // 3: correlation ID, before the request header.
      {"correlation 15 bytes",
       [] { auto e = request(2); e.CorrelationID.pop_back(); e.RequestID.clear(); return e; },
       kM + "correlation ID must be 16 bytes"},
      // 4: requests.
      {"request ID missing", [] { auto e = request(2); e.RequestID.clear(); return e; },
       kM + "request header is incomplete"},
      {"deadline 0", [] { auto e = request(2); e.DeadlineUnixMilliseconds = 0; return e; },
       kM + "request header is incomplete"},
      {"deadline negative",
       [] { auto e = request(2); e.DeadlineUnixMilliseconds = -5; return e; },
       kM + "request header is incomplete"},
      {"mutation without key, wrong payload too",
       [] { auto e = request(7); e.ClientOperationID.resize(15); e.PayloadField = 0; return e; },
       kM + "mutation requires client operation ID"},
      {"non-mutation with odd key", [] { auto e = request(2); e.ClientOperationID = {1}; return e; },
       ""},
      {"request without payload field",
       [] { auto e = request(2); e.PayloadField = 0; return e; },
       kM + "request payload does not match operation"},
      {"request with another op's field",
       [] { auto e = request(2); e.PayloadField = 24; return e; },
       kM + "request payload does not match operation"},
      {"op 25 with field 55", [] { auto e = request(25); e.PayloadField = 55; return e; }, ""},
      {"op 25 with field 95", [] { auto e = request(25); e.PayloadField = 95; return e; },
       kM + "invalid payload field"},
      // 5: responses.
      {"response status 0", [] { auto e = response(2); e.Status = 0; return e; },
       kM + "response header is incomplete"},
      {"response status 4", [] { auto e = response(2); e.Status = 4; return e; },
       kM + "response header is incomplete"},
      {"response without request ID",
       [] { auto e = response(2); e.RequestID.clear(); return e; },
       kM + "response header is incomplete"},
      {"error response without error",
       [] { auto e = errorResponse(2); e.Error.reset(); e.PayloadField = 23; return e; },
       kM + "invalid error"},
      {"error code of 65 bytes",
       [] { auto e = errorResponse(2); e.Error->Code = std::string(65, 'A'); return e; },
       kM + "invalid error"},
      {"error code of 64 bytes",
       [] { auto e = errorResponse(2); e.Error->Code = std::string(64, 'A'); return e; }, ""},
      {"error category 9", [] { auto e = errorResponse(2); e.Error->Category = 9; return e; },
       kM + "invalid error"},
      {"error without message key",
       [] { auto e = errorResponse(2); e.Error->MessageKey.clear(); return e; },
       kM + "invalid error"},
      {"error with 17 details",
       [] {
         auto e = errorResponse(2);
         // Details is a map, so the keys must differ to reach 17 entries: k0 to k16. One repeated
         // key would leave a single entry and never touch the limit.
         for (int i = 0; i < 17; ++i) e.Error->Details["k" + std::to_string(i)] = "v";
         return e;
       },
       kM + "invalid error"},
      {"error response with payload",
       [] { auto e = errorResponse(2); e.PayloadField = 23; return e; },
       kM + "error response contains payload"},
      {"ok response with error", [] { auto e = response(2); e.Error = anError(); return e; },
       kM + "successful response contains error"},
      {"ok op 19 with payload", [] { auto e = response(19); e.PayloadField = 39; return e; },
       kM + "response payload does not match operation"},
      {"ok op 34 without payload", [] { return response(34); }, ""},
      {"ok op 38 without payload", [] { return response(38); }, ""},
      {"ok op 5 needs 39", [] { auto e = response(5); e.PayloadField = 0; return e; },
       kM + "response payload does not match operation"},
      {"accepted op 10 with 39",
       [] { auto e = response(10); e.Status = StatusAccepted; return e; }, ""},
      {"response deadline and sequence ignored",
       [] { auto e = response(2); e.DeadlineUnixMilliseconds = -1; e.EventSequence = 9; return e; },
       ""},
      {"request error ignored", [] { auto e = request(2); e.Error = IPCError{}; return e; }, ""},
      // 6: events.
      {"event sequence 0", [] { auto e = event(); e.EventSequence = 0; return e; },
       kM + "event header is incomplete"},
      {"event field 41", [] { auto e = event(); e.PayloadField = 41; return e; },
       kM + "event header is incomplete"},
      {"event of op 2", [] { auto e = event(); e.Operation = 2; return e; },
       kM + "event header is incomplete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(c.make()), c.want) << c.name;
  }
}

TEST(OperationTable, Columns) {
  for (Operation op = 0; op < 100; ++op) {
    // The gaps are as much a part of the table as the rows: 15, 25, 27, 28, 31 and 33 are unknown,
    // as are 0 and everything tested from 47 up. An unknown number must have no request payload
    // field and must not count as a mutation.
    const bool known = (op >= 1 && op <= 14) || (op >= 16 && op <= 24) || op == 26 || op == 29 ||
                       op == 30 || op == 32 || (op >= 34 && op <= 46);
    EXPECT_EQ(KnownOperation(op), known) << op;
    if (!known) {
      EXPECT_EQ(requestPayloadField(op), 0u) << op;
      EXPECT_FALSE(IsMutation(op)) << op;
    }
  }
  // For these operations the payload fields run in pairs, request then response: operation 40 uses
  // 78 and 79, operation 45 uses 88 and 89.
  for (Operation op = 40; op <= 45; ++op) {
    EXPECT_EQ(requestPayloadField(op), 2 * op - 2);
    EXPECT_EQ(responsePayloadField(op), 2 * op - 1);
  }
  // Unlike the request side, which gives 0 for an unknown number, the response side falls back to
  // 39 for 15, 25 and 1000. Operation 19 is in the table and has 0, meaning that its successful
  // response carries no payload.
  EXPECT_EQ(responsePayloadField(15), 39u);
  EXPECT_EQ(responsePayloadField(25), 39u);
  EXPECT_EQ(responsePayloadField(1000), 39u);
  EXPECT_EQ(responsePayloadField(19), 0u);
  EXPECT_EQ(responsePayloadField(12), 41u);
  // Compared in both directions: the loop also runs over the numbers that aren't listed, so an
  // operation wrongly marked as a mutation fails just as a missing one does. A new mutation has to
  // be added here, or this test breaks.
  const std::vector<Operation> mutations = {3,  5,  7,  8,  12, 13, 14, 16, 19, 21, 22, 24,
                                            30, 32, 34, 38, 40, 41, 42, 43, 44, 45};
  for (Operation op = 0; op < 50; ++op) {
    EXPECT_EQ(IsMutation(op), std::find(mutations.begin(), mutations.end(), op) != mutations.end())
        << op;
  }
}

// One row an operation, found by its number; the minors that brought
// operations, and the Workshop steps, which the envelope rules and the
// session gate, exactly 40 to 45.
TEST(OperationTable, OneRowAnOperationWithItsMinor) {
  const std::span<const OperationProtocol> rows = OperationProtocols();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares addresses, not contents: the lookup must return the very row in the table. Together
    // with the strictly rising numbers this rules out duplicate rows, since a lookup can return
    // only one of two rows with the same number.
    EXPECT_EQ(ProtocolOf(rows[i].Operation), &rows[i]) << rows[i].Operation;
    if (i > 0) EXPECT_LT(rows[i - 1].Operation, rows[i].Operation);
  }
  for (Operation op : {0u, 25u, 47u, 63u, 64u, 1000u}) EXPECT_EQ(ProtocolOf(op), nullptr) << op;
  // Lists only the operations that ask for a minor above 0; a row not named here must have 0. An
  // operation with 19, such as 44, is refused when the envelope says 18 and accepted when it says
  // 19.
  const std::map<Operation, std::uint32_t> minors = {{22, 9},  {29, 10}, {30, 10}, {32, 11}, {35, 13},
                                                     {39, 16}, {40, 18}, {41, 18}, {42, 18}, {43, 18},
                                                     {44, 19}, {45, 19}, {46, 20}};
  for (const OperationProtocol& row : rows) {
    const auto minor = minors.find(row.Operation);
    EXPECT_EQ(row.MinimumMinor, minor == minors.end() ? 0u : minor->second) << row.Operation;
    EXPECT_EQ(row.Workshop, row.Operation >= 40 && row.Operation <= 45) << row.Operation;
  }
}

TEST(Envelope, RoundTrips) {
  Envelope req = request(OperationActivateRoom);
  req.Payload = {1, 2, 3};
  Envelope err = errorResponse(OperationGetHealth);
  err.Error->Retryable = true;
  // A delay of 0 is not the same as no delay given. The optional must come back holding 0, so the
  // encoder has to write the field even though its value is zero.
  err.Error->RetryAfterMilliseconds = 0;
  err.Error->Details = {{"a", "1"}, {"b", ""}};
  // The payload is empty but its field number is set. The field must still be written with length
  // 0, because without it the decoder would find no payload and refuse the request.
  Envelope empty_payload = request(OperationGetHealth);
  for (const Envelope& e : {req, err, empty_payload, event(), response(OperationBindLocalGameHost)}) {
    auto bytes = MarshalEnvelope(e);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    auto back = UnmarshalEnvelope(*bytes);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, e);
  }
}

// Encoding validates first and returns the same error as validation would, so an envelope that
// breaks a rule never becomes bytes.
TEST(Envelope, MarshalRefusesWhatTheRulesRefuse) {
  Envelope e = request(OperationGetHealth);
  e.RequestID.clear();
  auto bytes = MarshalEnvelope(e);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(), kM + "request header is incomplete");
}

// The header of a valid request for op 2, without its payload field.
Bytes header(Operation op = OperationGetHealth) {
  Envelope e = request(op);
  e.PayloadField = 0;
  Bytes out;
  // Encoded by hand, because MarshalEnvelope would refuse a request without its payload field. The
  // small numbers are the wire field numbers: protocol major and minor, kind, operation, three IDs
  // and the deadline.
  appendVarint(out, 1, 1);
  appendVarint(out, 2, 20);
  appendVarint(out, 3, KindRequest);
  appendVarint(out, 4, op);
  appendBytes(out, 5, e.RequestID);
  appendBytes(out, 6, e.CorrelationID);
  appendBytes(out, 7, e.ClientOperationID);
  appendVarint(out, 8, 1'700'000'000'000);
  return out;
}

Bytes plus(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The decoding counterpart of verdict: it returns an empty string on success, else the error text,
// and checks that the error is one of the two sorts a caller can tell apart.
std::string decodeVerdict(const Bytes& data) {
  auto e = UnmarshalEnvelope(data);
  if (e) return "";
  EXPECT_TRUE(e.error() == ErrIncompatibleProtocol || Is(e.error(), ErrMalformedEnvelope))
      << e.error().Message();
  return e.error().Message();
}

TEST(UnmarshalEnvelope, WireRules) {
  // Writes a tag and then the value bytes just as given, with no length added. For a
  // length-delimited field the caller supplies the length, so {0} is an empty value. That freedom
  // is what lets the cases below pair a known field with the wrong wire type or cut a value short.
  auto field = [](std::uint32_t n, wire::WireType t, Bytes value) {
    Bytes out;
    wire::AppendTag(out, n, t);
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  const Bytes payload22 = field(22, wire::WireType::Bytes, {0});  // empty message
  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  const std::string mal = "malformed IPC envelope";
  // Validation sees the last value of a repeated header field: operation 41 arrives with minor 20,
  // a later field 2 sets 17, and the envelope is refused because 41 needs 18. The five-byte major
  // is 1 + 16 * 2^28, or 2^32 + 1, whose low 32 bits are 1. In the truncated case, 0xB2 0x01 is
  // the tag of field 22 (22 * 8 + 2 = 178), followed by a length of 5 with just one byte behind
  // it. Unknown fields are skipped, but a repeated payload is refused.
  const std::vector<Case> cases = {
      {"empty payload message is valid", plus(header(), payload22), ""},
      {"no payload field", header(), kM + "request payload does not match operation"},
      {"two payload fields, same number", plus(plus(header(), payload22), payload22), mal},
      {"two payload fields, different numbers",
       plus(plus(header(), payload22), field(23, wire::WireType::Bytes, {0})), mal},
      {"payload field as varint", plus(header(), field(22, wire::WireType::Varint, {0})), mal},
      {"field 58 is skipped, leaving no payload",
       plus(header(25), field(58, wire::WireType::Bytes, {0})), ""},
      {"field 55 is the payload of op 25",
       plus(header(25), field(55, wire::WireType::Bytes, {0})), ""},
      {"field 12 of any type is skipped",
       plus(plus(header(), field(12, wire::WireType::Fixed32, {1, 2, 3, 4})), payload22), ""},
      {"group skipped", plus(plus(header(), field(100, wire::WireType::StartGroup, {})),
                             plus(field(100, wire::WireType::EndGroup, {}), payload22)),
       ""},
      {"unterminated group", plus(plus(header(), payload22), field(100, wire::WireType::StartGroup, {})),
       mal},
      {"kind as bytes", plus(field(3, wire::WireType::Bytes, {0}), plus(header(), payload22)), mal},
      {"request ID as varint",
       plus(plus(header(), payload22), field(5, wire::WireType::Varint, {1})), mal},
      {"truncated tag", plus(plus(header(), payload22), Bytes{0x80}), mal},
      {"field number 0", plus(plus(header(), payload22), Bytes{0x00, 0x00}), mal},
      {"truncated length", plus(header(), Bytes{0xB2, 0x01, 0x05, 0x00}), mal},
      {"repeated header overwrites",
       plus(plus(header(), payload22), field(4, wire::WireType::Varint, {2})), ""},
      {"major from low 32 bits",
       plus(plus(header(), payload22),
            field(1, wire::WireType::Varint, {0x81, 0x80, 0x80, 0x80, 0x10})),
       ""},
      {"minor 17 on op 41 after decoding",
       plus(plus(header(41), field(80, wire::WireType::Bytes, {0})),
            field(2, wire::WireType::Varint, {17})),
       "incompatible IPC protocol"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeVerdict(c.data), c.want) << c.name;
  }
}

TEST(UnmarshalEnvelope, IntoOneEnvelopeKeepsNothingOfTheOneBefore) {
  // A reader decodes every request into one envelope: each decoding is the
  // envelope alone, whatever the one before carried, and a refused one
  // leaves it empty.
  Envelope mutation = request(OperationActivateRoom);
  mutation.Payload = {0x0a, 0x01, 'x'};
  Envelope withError = errorResponse(OperationGetHealth);
  withError.ClientOperationID = id16(0x44);
  Envelope health = request(OperationGetHealth);
  health.RequestID = id16(0x55);
  // Neighbours differ in which optional parts they fill, so a leftover would show: an error after
  // a payload, a plain request after an error, an event without a request ID after a request.
  const std::vector<Envelope> sequence = {mutation, withError, health, event(), mutation};
  Envelope into;
  for (const Envelope& e : sequence) {
    // The two-argument form returns an error, which is false on success. The encoded bytes are a
    // temporary that is gone by the next statement, so the envelope must own what it decoded.
    ASSERT_FALSE(UnmarshalEnvelope(MarshalEnvelope(e).value(), into));
    EXPECT_EQ(into, e);
    EXPECT_EQ(into, UnmarshalEnvelope(MarshalEnvelope(e).value()).value());
  }
  // Everything before the added byte is a valid envelope, so fields may already be stored when the
  // decoder reaches the cut tag. The result must still equal a default Envelope, or a caller could
  // act on half of a refused message.
  Bytes refused = MarshalEnvelope(mutation).value();
  refused.push_back(0x80);  // a cut tag
  EXPECT_TRUE(Is(UnmarshalEnvelope(refused, into), ErrMalformedEnvelope));
  EXPECT_EQ(into, Envelope());
}

TEST(MarshalEnvelope, IntoOneBufferReplacesWhatItHeld) {
  // The buffer starts with unrelated bytes and is never cleared between calls. Encoding must
  // replace them, not append, which AppendFrame does on purpose.
  Bytes out = {1, 2, 3};
  for (const Envelope& e : {request(OperationActivateRoom), errorResponse(OperationGetHealth), event()}) {
    ASSERT_FALSE(MarshalEnvelope(e, out));
    EXPECT_EQ(out, MarshalEnvelope(e).value());
  }
  // The buffer still holds the event encoded last. A failed encoding must empty it, so that a
  // caller who goes on to send it can't repeat the earlier message.
  Envelope bad = response(OperationGetHealth);
  bad.RequestID.clear();
  EXPECT_TRUE(Is(MarshalEnvelope(bad, out), ErrMalformedEnvelope));
  EXPECT_TRUE(out.empty());
}

TEST(UnmarshalEnvelope, ErrorMessageDecoding) {
  // An error response for op 2 carrying the given Error message bytes.
  auto errorResponseWith = [](const Bytes& error) {
    // Takes only the IDs from a valid response and writes the rest by hand, since the encoder
    // would refuse the broken errors used below. Field 10 is the status and field 11 holds the
    // error message.
    const Envelope h = response(OperationGetHealth);
    Bytes head;
    appendVarint(head, 1, 1);
    appendVarint(head, 2, 20);
    appendVarint(head, 3, KindResponse);
    appendVarint(head, 4, OperationGetHealth);
    appendBytes(head, 5, h.RequestID);
    appendBytes(head, 6, h.CorrelationID);
    appendVarint(head, 10, StatusError);
    appendMessage(head, 11, error);
    return head;
  };
  // One entry of the details map in protobuf's form: a small message with the key in field 1 and
  // the value in field 2. The map itself is field 6 of the error, repeated once per entry.
  auto entry = [](std::string_view k, std::string_view v) {
    Bytes out;
    appendBytes(out, 1, k);
    appendBytes(out, 2, v);
    return out;
  };
  Bytes good;
  appendVarint(good, 1, ErrorTimeout);
  appendBytes(good, 2, std::string_view("DEADLINE_EXCEEDED"));
  appendBytes(good, 3, std::string_view("error.deadline_exceeded"));
  appendVarint(good, 4, 7);  // any non-zero value is true
  appendVarint(good, 5, 0);
  // The same key twice is allowed and the later entry wins, so k ends as "second". The entry with
  // an empty value must be kept, not dropped.
  appendMessage(good, 6, entry("k", "first"));
  appendMessage(good, 6, entry("k", "second"));
  appendMessage(good, 6, entry("v", ""));
  appendVarint(good, 9, 1);  // unknown, skipped
  auto e = UnmarshalEnvelope(errorResponseWith(good));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_TRUE(e->Error->Retryable);
  EXPECT_EQ(e->Error->RetryAfterMilliseconds, std::optional<std::uint32_t>(0));
  EXPECT_EQ(e->Error->Details, (std::map<std::string, std::string>{{"k", "second"}, {"v", ""}}));

  // A category with wire type 2 is skipped, so the error has none.
  Bytes bad_category;
  appendMessage(bad_category, 1, Bytes{5});
  appendBytes(bad_category, 2, std::string_view("X"));
  appendBytes(bad_category, 3, std::string_view("error.x"));
  // In the envelope header a known field with the wrong wire type is refused at once. Inside the
  // error it is passed over, and the refusal comes later from validation, which finds no category;
  // hence the text with a reason.
  EXPECT_EQ(decodeVerdict(errorResponseWith(bad_category)), kM + "invalid error");

  // This error has no code and no message key either, so validation would answer "invalid error".
  // The bare text shows that the empty key was refused while decoding, before validation ran.
  Bytes no_key;
  appendVarint(no_key, 1, 1);
  appendMessage(no_key, 6, entry("", "value"));
  EXPECT_EQ(decodeVerdict(errorResponseWith(no_key)), "malformed IPC envelope");

  Bytes varint_in_entry;
  // An extra varint inside a map entry is refused, although the unknown varint field 9 in the
  // error above was skipped. Entries are read more strictly than the message around them.
  Bytes ent = entry("k", "v");
  appendVarint(ent, 3, 1);
  appendMessage(varint_in_entry, 6, ent);
  EXPECT_EQ(decodeVerdict(errorResponseWith(varint_in_entry)), "malformed IPC envelope");
}

// Our bytes, read by protobuf's own decoder.
std::string decodeRaw(const Bytes& data) {
  test::TempDir dir;
  // The string is built with an explicit size because the encoded bytes may contain zeros. The
  // directory object lives until the function returns, so the file is still there while protoc
  // reads it.
  const std::string in =
      dir.Write("in.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size()))
          .string();
  // Raw decoding needs no schema and prints field numbers only, so the comparison doesn't depend
  // on any names. The error output is merged in, so a missing or failing protoc shows up in the
  // mismatch text.
  const std::string cmd = "protoc --decode_raw < '" + in + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(MarshalEnvelope, MatchesProtobufDecoder) {
  Envelope e = errorResponse(OperationActivateRoom);
  // Without a schema protoc has to guess whether a length-delimited field is text or a nested
  // message. A run of 'r' (0x72) reads as field 14 with a length of 114, more than the bytes left,
  // so it is printed as a string.
  e.RequestID = Bytes(16, 'r');
  e.CorrelationID = Bytes(16, 'c');
  e.ClientOperationID = Bytes(16, 'k');
  e.Error->Retryable = true;
  e.Error->RetryAfterMilliseconds = 1500;
  e.Error->Details = {{"job", "42"}};
  EXPECT_EQ(decodeRaw(*MarshalEnvelope(e)),
            "1: 1\n"
            "2: 20\n"
            "3: 2\n"
            "4: 7\n"
            "5: \"rrrrrrrrrrrrrrrr\"\n"
            "6: \"cccccccccccccccc\"\n"
            "7: \"kkkkkkkkkkkkkkkk\"\n"
            "10: 3\n"
            "11 {\n"
            "  1: 6\n"
            "  2: \"DEADLINE_EXCEEDED\"\n"
            "  3: \"error.deadline_exceeded\"\n"
            "  4: 1\n"
            "  5: 1500\n"
            "  6 {\n"
            "    1: \"job\"\n"
            "    2: \"42\"\n"
            "  }\n"
            "}\n");

  Envelope r = request(OperationActivateRoom);
  r.RequestID = Bytes(16, 'r');
  r.CorrelationID = Bytes(16, 'c');
  r.ClientOperationID = Bytes(16, 'k');
  r.DeadlineUnixMilliseconds = 1'700'000'000'123;
  // 0x0a is the tag of field 1 as length-delimited, 3 its length. The payload goes unchanged into
  // the operation's own field, 31 for operation 7, so protoc shows it as a nested message.
  r.Payload = {0x0a, 0x03, 'a', 'b', 'c'};
  EXPECT_EQ(decodeRaw(*MarshalEnvelope(r)),
            "1: 1\n"
            "2: 20\n"
            "3: 1\n"
            "4: 7\n"
            "5: \"rrrrrrrrrrrrrrrr\"\n"
            "6: \"cccccccccccccccc\"\n"
            "7: \"kkkkkkkkkkkkkkkk\"\n"
            "8: 1700000000123\n"
            "31 {\n"
            "  1: \"abc\"\n"
            "}\n");
}

// ---- frames

class MemoryStream : public Stream {
 public:
  // The chunk size caps what a single read or write moves, which forces callers to loop. The
  // default is large enough to leave these tests uncapped.
  explicit MemoryStream(Bytes in = {}, std::size_t chunk = 1 << 30) : in_(std::move(in)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == in_.size()) return Fail(ErrEndOfStream);
    std::size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(ByteView data) override {
    if (fail_writes || out.size() >= fail_after) return Fail(Error::New("broken pipe"));
    ++writes;
    // Also capped so that exactly fail_after bytes get out before the break. With a limit of 2 and
    // a four-byte header, the first call takes 2 bytes and the next one fails. Only calls that
    // took bytes are counted.
    std::size_t n = std::min({data.size(), chunk_, fail_after - out.size()});
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Error Close() override { return {}; }
  Error WaitHangUp() override { return {}; }
  NativePeerSource* NativePeer() override { return nullptr; }
  std::size_t consumed() const { return pos_; }

  Bytes out;
  bool fail_writes = false;
  std::size_t fail_after = std::numeric_limits<std::size_t>::max();  // writes fail once this many bytes are out
  int writes = 0;                     // calls that took bytes

 private:
  Bytes in_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// The length as four bytes, lowest first: 1'048'577 is 0x00100001 and becomes 01 00 10 00.
Bytes frameHeader(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

TEST(Frame, Lengths) {
  {
    MemoryStream s(plus(frameHeader(0), Bytes(8, 1)));
    EXPECT_EQ(ReadFrame(s).error(), ErrInvalidFrameLength);
    // Just the header has been read. A bad length is refused before any payload is read, or memory
    // would be sized by a number that the other side chose.
    EXPECT_EQ(s.consumed(), 4u);
  }
  {
    MemoryStream s(plus(frameHeader(1'048'577), Bytes(8, 1)));
    EXPECT_EQ(ReadFrame(s).error(), ErrInvalidFrameLength);
    EXPECT_EQ(s.consumed(), 4u);
  }
  {
    MemoryStream s(plus(frameHeader(1'048'576), Bytes(1'048'576, 7)), 1000);
    auto f = ReadFrame(s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 1'048'576u);
  }
  MemoryStream w;
  EXPECT_EQ(WriteFrame(w, Bytes{}), ErrInvalidFrameLength);
  EXPECT_EQ(WriteFrame(w, Bytes(1'048'577, 0)), ErrInvalidFrameLength);
  EXPECT_TRUE(w.out.empty());
}

TEST(Frame, EndsOfStream) {
  MemoryStream empty;
  // Only a stream that ends before the first byte of a frame counts as a clean close. Two bytes of
  // a header are already a cut frame, and an end within the payload also gets a prefix, so it must
  // be matched with Is, not by equality.
  EXPECT_EQ(ReadFrame(empty).error(), ErrEndOfStream);
  MemoryStream half(Bytes{5, 0});
  EXPECT_EQ(ReadFrame(half).error(), ErrUnexpectedEndOfStream);
  MemoryStream cut(plus(frameHeader(5), Bytes{1, 2}));
  auto err = ReadFrame(cut).error();
  EXPECT_EQ(err.Message(), "read IPC frame payload: unexpected EOF");
  EXPECT_TRUE(Is(err, ErrUnexpectedEndOfStream));
  // A frame cut right after its header is cut short too, not a clean close.
  MemoryStream none(frameHeader(5));
  EXPECT_EQ(ReadFrame(none).error().Message(), "read IPC frame payload: unexpected EOF");
}

TEST(Frame, WritesWholeFramesOverShortWrites) {
  // Nine bytes in pieces of at most three: the writer must carry on from where a short write
  // stopped, even when a piece spans the end of the header.
  MemoryStream w({}, 3);
  ASSERT_FALSE(WriteFrame(w, Bytes{9, 8, 7, 6, 5}));
  EXPECT_EQ(w.out, (Bytes{5, 0, 0, 0, 9, 8, 7, 6, 5}));
  MemoryStream r(w.out, 2);
  EXPECT_EQ(*ReadFrame(r), (Bytes{9, 8, 7, 6, 5}));

  MemoryStream broken;
  broken.fail_writes = true;
  EXPECT_EQ(WriteFrame(broken, Bytes{1}).Message(), "write IPC frame header: broken pipe");
  // A failure is named by the part of the frame it cut.
  MemoryStream cutHeader;
  cutHeader.fail_after = 2;
  EXPECT_EQ(WriteFrame(cutHeader, Bytes{1, 2}).Message(), "write IPC frame header: broken pipe");
  MemoryStream cutPayload;
  // Five bytes are the whole header and one byte of payload, so the payload is named, even though
  // a frame this small is offered to the stream in one piece.
  cutPayload.fail_after = 5;
  EXPECT_EQ(WriteFrame(cutPayload, Bytes{1, 2}).Message(), "write IPC frame payload: broken pipe");
}

TEST(Frame, SmallFramesLeaveInOneWriteLargeOnesWhole) {
  // A reader woken by a header alone waits again for the payload.
  for (std::size_t size : {std::size_t{1}, std::size_t{65'536}, std::size_t{65'537}, MaximumFrameBytes}) {
    SCOPED_TRACE(size);
    MemoryStream w;
    Bytes payload(size, 0xa5);
    ASSERT_FALSE(WriteFrame(w, payload));
    EXPECT_EQ(w.out, plus(frameHeader(static_cast<std::uint32_t>(size)), payload));
    // 65'536 and 65'537 lie on either side of the limit for a single write. Above it only the
    // bytes are checked, and the number of writes is left open.
    if (size <= 65'536) EXPECT_EQ(w.writes, 1);
    MemoryStream r(w.out);
    EXPECT_EQ(*ReadFrame(r), payload);
  }
}

TEST(FrameReader, FramesWhateverTheReadsCarry) {
  // Frames of every size class, a large one beyond the read-ahead room and
  // the largest allowed, each built as the writer frames it and read back
  // byte for byte however the stream cuts its reads.
  std::vector<Bytes> payloads;
  // With its header the 65'532-byte frame takes exactly 65'536 bytes. Small frames follow large
  // ones, so the reader must also recover its position after its buffer has grown. The fill
  // depends on both index and size, so a shifted or mixed-up frame doesn't compare equal.
  for (std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{70'000}, std::size_t{3},
                           MaximumFrameBytes, std::size_t{65'532}, std::size_t{2}}) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + size);
    payloads.push_back(std::move(p));
  }
  Bytes wire;
  for (const Bytes& p : payloads) {
    MemoryStream w;
    ASSERT_FALSE(WriteFrame(w, p));
    Bytes appended;
    ASSERT_FALSE(AppendFrame(appended, p));
    EXPECT_EQ(appended, w.out);
    wire = plus(wire, appended);
  }
  // Reads of 3 bytes split even the four-byte header, while the largest chunk lets one read bring
  // in several frames at once.
  for (std::size_t chunk : {std::size_t{3}, std::size_t{4099}, std::size_t{1} << 30}) {
    SCOPED_TRACE(chunk);
    MemoryStream r(wire, chunk);
    FrameReader frames(r);
    for (const Bytes& p : payloads) {
      auto f = frames.Next();
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_TRUE(std::ranges::equal(*f, p));
    }
    EXPECT_FALSE(frames.FrameBuffered());
    EXPECT_EQ(frames.Next().error(), ErrEndOfStream);
  }
}

TEST(FrameReader, TellsWhetherAWholeFrameWaits) {
  // Two whole frames and a third that announces 2 bytes but has 1. FrameBuffered speaks only of
  // bytes already taken from the stream: it is false before the first read and false again when
  // just the cut frame is left.
  Bytes two = plus(plus(frameHeader(2), Bytes{1, 2}), plus(frameHeader(3), Bytes{3, 4, 5}));
  MemoryStream r(plus(two, plus(frameHeader(2), Bytes{6})));
  FrameReader frames(r);
  EXPECT_FALSE(frames.FrameBuffered());  // nothing read yet
  ASSERT_TRUE(frames.Next());            // one read takes everything there
  EXPECT_TRUE(frames.FrameBuffered());
  EXPECT_TRUE(std::ranges::equal(*frames.Next(), Bytes{3, 4, 5}));
  EXPECT_FALSE(frames.FrameBuffered());  // the last frame is cut
  EXPECT_EQ(frames.Next().error().Message(), "read IPC frame payload: unexpected EOF");
}

// Frames that carry a secret, the large one making the buffer move its
// rest to the front and grow: once handed out and let go, no copy of the
// secret is left in this process's memory (the kernel's socket buffers are
// not its).
TEST(FrameReader, LeavesNoCopyOfWhatItHandedOut) {
  static constexpr std::string_view kSecret = "frame-secret-7c1e9a2b4d6f8a0c3e5b";
  auto [service, client] = ipctest::SocketPair();
  // Writing needs its own thread: the three frames come to 100'172 bytes, which the socket may not
  // hold, and the write would then wait for a reader that never starts.
  std::jthread writer([client = client] {
    Bytes wire;
    for (std::size_t size : {std::size_t{100}, std::size_t{100'000}, std::size_t{60}}) {
      Bytes payload(size, 0x2a);
      std::copy(kSecret.begin(), kSecret.end(), payload.end() - static_cast<std::ptrdiff_t>(kSecret.size()));
      (void)AppendFrame(wire, payload);
      // The writer lives in the process that is scanned, so it wipes its payloads and its wire
      // buffer; otherwise the scan could find those instead of copies left by the reader.
      crypto::Wipe(payload);
    }
    EXPECT_FALSE(writeAll(*client, wire));
    crypto::Wipe(wire);
  });
  {
    FrameReader frames(*service);
    for (std::size_t size : {std::size_t{100}, std::size_t{100'000}, std::size_t{60}}) {
      auto frame = frames.Next();
      ASSERT_TRUE(frame) << frame.error().Message();
      ASSERT_EQ(frame->size(), size);
      EXPECT_TRUE(std::ranges::equal(frame->last(kSecret.size()), kSecret,
                                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }
    // Joined by hand before the scan, since the thread's destructor would wait only at the end of
    // the test and the writer might still be wiping. The reader is still alive during the scan, so
    // it is Forget that has to clear the last frame, not the destructor.
    writer.join();
    frames.Forget();
    const auto live = test::LiveSecretCopies(kSecret);
    EXPECT_TRUE(live.empty()) << test::DescribeLiveCopies(live);
  }
}

TEST(FrameReader, ErrorsAsReadFrame) {
  struct Case {
    const char* name;
    Bytes in;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, ErrEndOfStream.Message()},
      {"cut header", {5, 0}, ErrUnexpectedEndOfStream.Message()},
      {"cut payload", plus(frameHeader(5), Bytes{1, 2}), "read IPC frame payload: unexpected EOF"},
      {"header alone", frameHeader(5), "read IPC frame payload: unexpected EOF"},
      {"length 0", plus(frameHeader(0), Bytes(8, 1)), ErrInvalidFrameLength.Message()},
      {"length above the limit", plus(frameHeader(1'048'577), Bytes(8, 1)), ErrInvalidFrameLength.Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream old(c.in);
    auto expected = ReadFrame(old);
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error().Message(), c.message);
    MemoryStream r(c.in);
    FrameReader frames(r);
    auto got = frames.Next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    // An error that wraps nothing must be equal to the one from ReadFrame. The two cut payload
    // cases wrap the unexpected end behind a prefix, so they are matched by text and through Is.
    if (expected.error().Unwrap().empty()) {
      EXPECT_EQ(got.error(), expected.error());
    } else {
      EXPECT_TRUE(Is(got.error(), ErrUnexpectedEndOfStream));
    }
  }
  // The buffer already holds a byte, and a refused append must leave it untouched. Earlier frames
  // collected in the same buffer thus survive a bad one, unlike with MarshalEnvelope, which
  // empties its buffer on failure.
  Bytes out{9};
  EXPECT_EQ(AppendFrame(out, Bytes{}), ErrInvalidFrameLength);
  EXPECT_EQ(AppendFrame(out, Bytes(1'048'577, 0)), ErrInvalidFrameLength);
  EXPECT_EQ(out, Bytes{9});
}

}  // namespace
}  // namespace qb::desktop::ipc
