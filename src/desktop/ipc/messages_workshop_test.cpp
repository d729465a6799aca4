/*
 * Exercises the Workshop codec with JSON texts built by hand and framed by hand, so that decoding
 * is tested without help from the encoder. The helpers build accepted texts, and the tests alter
 * one part at a time or move a number across its limit to show which rule refuses it. Rules on
 * time, receipt stages and the prepare answer have tests of their own. The last two tests cover
 * encoding, first by reading the output back with protoc and with the decoder, then by giving the
 * encoder records it must refuse.
 */
#include "desktop/ipc/messages_workshop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

namespace dt = gamehost::distribution::testobjects;

// The six identifiers differ only in their last digit. The third group of each starts with 7; the
// cases named v4 change that digit to 4 and expect a refusal.
const std::string kAccount = "0190f5a2-7b3c-7d4e-8f10-000000000001";
const std::string kHost = "0190f5a2-7b3c-7d4e-8f10-000000000002";
const std::string kInstance = "0190f5a2-7b3c-7d4e-8f10-000000000003";
const std::string kOperation = "0190f5a2-7b3c-7d4e-8f10-000000000004";
const std::string kAttemptID = "0190f5a2-7b3c-7d4e-8f10-000000000005";
const std::string kSource = "0190f5a2-7b3c-7d4e-8f10-000000000006";

// Standard base64 with padding. For 31, 32 and 33 bytes the text is 44 characters long each time,
// ending in two, one and no padding signs, so the ticket cases differ in decoded length and not in
// text length.
std::string b64(std::size_t n, std::uint8_t fill = 7) {
  return encoding::StdEncoding.Encode(std::vector<std::uint8_t>(n, fill));
}
const std::string kTicket = b64(32);
// The keys stand in the order the record lists them and without white space, because the encoding
// test compares whole texts built from this one. The constants it joins must be defined above it,
// since they are initialised in file order.
const std::string kBinding = R"({"account_id":")" + kAccount + R"(","host_id":")" + kHost + R"(","instance_id":")" +
                             kInstance + R"(","operation_id":")" + kOperation +
                             R"(","attempt":"1","session_revision":"3"})";

// Field 1, wire type 2, framed by hand.
Bytes frame(std::string_view text, std::uint8_t tag = 0x0a) {
  Bytes out{tag};
  std::size_t n = text.size();
  // The length goes out as a varint, seven bits at a time with the low bits first, and the cast
  // keeps only the low byte. A text of 300 bytes gives 0xac 0x02.
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The frame is always well formed here, so a false result comes from the operation, the JSON or a
// rule of the record.
bool decodes(Operation op, std::string_view text, bool response) {
  return UnmarshalWorkshopAcquisition(op, frame(text), response).has_value();
}

// The two times are JSON numbers, unlike the decimals of the binding, which are quoted strings.
std::string claimAnswer(std::int64_t issued, std::int64_t expires, const std::string& ticket = kTicket) {
  return R"({"binding":)" + kBinding + R"(,"ticket":")" + ticket +
         R"(","inbox_path":"/var/lib/QuillBrook/workshop-handoff/t1","issued_at_unix_ms":)" + std::to_string(issued) +
         R"(,"expires_at_unix_ms":)" + std::to_string(expires) + "}";
}

std::string toolPackage(const dt::TestObject& object) {
  // Signed by nobody: the codec only decodes it, the desktop verifies it.
  std::string out = "{";
  // The signature is 64 equal bytes, enough for the package to decode.
  for (const auto& [name, value] : object.with("signature", dt::q(b64(64))).members) {
    // The opening brace makes the length 1, so the first member gets no comma before it.
    out += (out.size() > 1 ? "," : "") + dt::q(name) + ":" + value;
  }
  return out + "}";
}

// The default manifest is empty, which a prepare target may have; the manifest of operation 42 may
// not be empty.
std::string target(const std::string& appID = "1623730", const std::string& manifest = "") {
  return R"({"source_id":")" + kSource + R"(","source_revision":"2","app_id":")" + appID +
         R"(","item_id":"3000001","observation_version":"4","manifest":")" + manifest + R"("})";
}

// The handoff, target and tool package go in as whole JSON objects, while the key and the two
// maxima are put in quotes here. The defaults are accepted values, so a case names only what it
// changes.
std::string prepareAnswer(const std::string& handoff, const std::string& tool, const std::string& key,
                          const std::string& maxBytes, const std::string& maxFiles,
                          const std::string& attempt = kAttemptID, const std::string& tgt = target()) {
  return R"({"handoff":)" + handoff + R"(,"attempt_id":")" + attempt + R"(","target":)" + tgt +
         R"(,"tool_package":)" + tool + R"(,"tool_public_key":")" + key + R"(","maximum_bytes":")" + maxBytes +
         R"(","maximum_files":")" + maxFiles + R"("})";
}

TEST(WorkshopMessages, ClaimRequestIsReadWhateverItsKeyOrderAndSpacing) {
  auto straight = UnmarshalWorkshopAcquisition(40, frame(R"({"binding":)" + kBinding + "}"), false);
  ASSERT_TRUE(straight);
  // The binding's keys run in reverse order, with spaces, a newline and a closing tab. Only order
  // and spacing differ from the first text; the values are the same.
  const std::string shuffled =
      " { \"binding\" : { \"session_revision\" : \"3\", \"attempt\" : \"1\", \"operation_id\" : \"" + kOperation +
      "\",\n \"instance_id\":\"" + kInstance + "\", \"host_id\":\"" + kHost + "\", \"account_id\":\"" + kAccount +
      "\" } }\t";
  auto other = UnmarshalWorkshopAcquisition(40, frame(shuffled), false);
  ASSERT_TRUE(other);
  // Compares the variants, so both the record type and each field of the binding have to agree.
  EXPECT_EQ(*straight, *other);
  const auto& claim = std::get<ClaimWorkshopAcquisitionRequest>(*other);
  EXPECT_EQ(claim.Binding.HostID.String(), kHost);
  EXPECT_EQ(claim.Binding.SessionRevision.String(), "3");
}

TEST(WorkshopMessages, MalformedRequestsAreRefused) {
  const std::string b = kBinding;
  // The searched text must occur in the binding: if find returned npos, replace would throw
  // std::out_of_range instead of building a case.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = b;
    s.replace(s.find(from), from.size(), to);
    return R"({"binding":)" + s + "}";
  };
  // Most cases break one rule of an otherwise complete request. For the unpadded ticket, b64(31)
  // ends in two padding signs, so its first 42 of 44 characters are the same data without them.
  // The last case carries a valid claim, and only its operation number lies outside 40 to 45.
  const struct {
    const char* name;
    Operation op;
    std::string text;
  } cases[] = {
      {"no session revision", 40, replace(R"(,"session_revision":"3")", "")},
      {"attempt 0", 40, replace(R"("attempt":"1")", R"("attempt":"0")")},
      {"attempt 01", 40, replace(R"("attempt":"1")", R"("attempt":"01")")},
      {"attempt as a number", 40, replace(R"("attempt":"1")", R"("attempt":1)")},
      {"an extra key", 40, R"({"binding":)" + b + R"(,"extra":"x"})"},
      {"Binding spelled otherwise", 40, R"({"Binding":)" + b + "}"},
      {"an upper-case identifier", 40, replace(kHost, "0190F5A2-7B3C-7D4E-8F10-000000000002")},
      {"a duplicate key", 40, R"({"binding":)" + b + R"(,"binding":)" + b + "}"},
      {"a negative number", 40, R"({"binding":)" + b + R"(,"n":-1})"},
      {"a fraction", 40, R"({"binding":)" + b + R"(,"n":1.5})"},
      {"a trailing value", 40, R"({"binding":)" + b + "} {}"},
      {"a 31-byte ticket", 41, R"({"binding":)" + b + R"(,"ticket":")" + b64(31) + R"(","stage":"USER_DOWNLOADING"})"},
      {"a 33-byte ticket", 41, R"({"binding":)" + b + R"(,"ticket":")" + b64(33) + R"(","stage":"USER_DOWNLOADING"})"},
      {"a null ticket", 41, R"({"binding":)" + b + R"(,"ticket":null,"stage":"USER_DOWNLOADING"})"},
      {"an unpadded ticket", 41,
       R"({"binding":)" + b + R"(,"ticket":")" + b64(31).substr(0, 42) + R"(","stage":"USER_DOWNLOADING"})"},
      {"a report stage SEALED", 41, R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","stage":"SEALED"})"},
      {"manifest 0", 42,
       R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","manifest":"0","observation_version":"0"})"},
      {"manifest 007", 42,
       R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","manifest":"007","observation_version":"0"})"},
      {"an empty manifest", 42,
       R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","manifest":"","observation_version":"0"})"},
      {"no observation version", 42, R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","manifest":"9"})"},
      {"a v4 attempt identifier", 44,
       R"({"account_id":")" + kAccount + R"(","instance_id":")" + kInstance + R"(","operation_id":")" + kOperation +
           R"(","attempt_id":"0190f5a2-7b3c-4d4e-8f10-000000000005"})"},
      {"finish in lower case", 45,
       R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","reason":"user_canceled"})"},
      {"finish UNKNOWN", 45, R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","reason":"UNKNOWN"})"},
      {"a claim on operation 46", 46, R"({"binding":)" + b + "}"},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalWorkshopAcquisition(c.op, frame(c.text), false);
    // Stops at the first case that decodes, since error() is read next and needs a failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), ErrMalformedEnvelope) << c.name;
  }
  // The accepted counterparts of the cases above. An observation version of 0 passes because
  // operation 42 asks only that it be present, so the manifest cases fail through their manifest.
  EXPECT_TRUE(decodes(42, R"({"binding":)" + b + R"(,"ticket":")" + kTicket +
                              R"(","manifest":"9","observation_version":"0"})",
                      false));
  // This reason is accepted through the list of acquisition failure reasons, while USER_CANCELED
  // is allowed by a comparison of its own.
  EXPECT_TRUE(decodes(45, R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","reason":"GUARD_TIMEOUT"})", false));
  EXPECT_TRUE(decodes(45, R"({"binding":)" + b + R"(,"ticket":")" + kTicket + R"(","reason":"USER_CANCELED"})", false));
}

TEST(WorkshopMessages, OnlyOneField1CarriesTheText) {
  const std::string text = R"({"binding":)" + kBinding + "}";
  // The tag 0x12 is 2 * 8 + 2: the wire type is still the length-delimited one, so the field
  // number alone causes the refusal.
  EXPECT_FALSE(UnmarshalWorkshopAcquisition(40, frame(text, 0x12), false));  // field 2
  Bytes twice = frame(text);
  // The two added bytes are a complete varint field with the value 1. The payload remains valid
  // protobuf, yet it is refused because the reader is not at its end after field 1.
  twice.insert(twice.end(), {0x10, 0x01});  // field 2 after it
  EXPECT_FALSE(UnmarshalWorkshopAcquisition(40, twice, false));
  Bytes cut = frame(text);
  // The length prefix now promises one byte more than is left.
  cut.pop_back();
  EXPECT_FALSE(UnmarshalWorkshopAcquisition(40, cut, false));
}

TEST(WorkshopMessages, ClaimAnswerTimes) {
  // 601000 - 1000 is exactly the 600000 milliseconds allowed, and one more is refused. The last
  // two show that the issue must be above 0 and the expiry later than the issue.
  EXPECT_TRUE(decodes(40, claimAnswer(1000, 601000), true));
  EXPECT_FALSE(decodes(40, claimAnswer(1000, 601001), true));
  EXPECT_FALSE(decodes(40, claimAnswer(0, 1000), true));
  EXPECT_FALSE(decodes(40, claimAnswer(1000, 1000), true));

  auto answer = UnmarshalWorkshopAcquisition(40, frame(claimAnswer(1000, 601000)), true);
  ASSERT_TRUE(answer);
  const auto& claim = std::get<ClaimWorkshopAcquisitionResponse>(*answer);
  // The claim's own binding is the expected one, so the results up to the changed binding below
  // depend on the times alone.
  const WorkshopBinding& expected = claim.Binding;
  auto at = [](std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); };
  // ValidateAt returns an Error, so false means accepted. This call sits on two limits at once:
  // now equals the issue, and the authorization ends together with the claim.
  EXPECT_FALSE(claim.ValidateAt(expected, at(1000), at(601000)));
  // The last millisecond in which the claim holds.
  EXPECT_FALSE(claim.ValidateAt(expected, at(600999), at(700000)));
  EXPECT_TRUE(claim.ValidateAt(expected, at(601000), at(700000)));  // at the expiry
  EXPECT_TRUE(claim.ValidateAt(expected, at(999), at(700000)));     // before the issue
  EXPECT_TRUE(claim.ValidateAt(expected, at(2000), at(600999)));    // the authorization ends first
  EXPECT_TRUE(claim.ValidateAt(expected, Time{}, at(700000)));
  WorkshopBinding other = expected;
  // Attempt 2 against the claim's 1, at a time that is otherwise accepted, leaves the binding as
  // the only cause of the refusal.
  other.Attempt = *modmanager::domain::NewDecimal(2);
  EXPECT_TRUE(claim.ValidateAt(other, at(2000), at(700000)));
}

TEST(WorkshopMessages, ReceiptStagesAndSequences) {
  auto receipt = [](const std::string& seq, const std::string& stage) {
    return R"({"binding":)" + kBinding + R"(,"event_seq":")" + seq + R"(","stage":")" + stage + R"("})";
  };
  // Each operation is tried with its own stages and with a foreign one. The sequence "0" is
  // refused for 41, 42 and 43 but accepted for 45, where it need only be present.
  const struct {
    Operation op;
    std::string seq, stage;
    bool ok;
  } cases[] = {
      {41, "5", "WAITING_GUARD", true},  {41, "5", "USER_DOWNLOADING", true}, {41, "5", "SEALED", false},
      {42, "5", "SEALED", true},         {42, "5", "REVOKED", false},         {43, "5", "REVOKED", true},
      {41, "0", "WAITING_GUARD", false}, {42, "0", "SEALED", false},          {43, "0", "REVOKED", false},
      {45, "0", "FAILED", true},         {45, "5", "REVOKED", true},          {45, "5", "SEALED", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodes(c.op, receipt(c.seq, c.stage), true), c.ok) << c.op << " " << c.seq << " " << c.stage;
  }
  // A receipt is no answer of operation 44, nor a request.
  EXPECT_FALSE(decodes(44, receipt("5", "SEALED"), true));
  // As a request, operation 42 is decoded as a complete record, which has no event_seq key and
  // needs a ticket.
  EXPECT_FALSE(decodes(42, receipt("5", "SEALED"), false));
}

TEST(WorkshopMessages, PrepareAnswerRules) {
  const std::string good = claimAnswer(1000, 601000);
  const std::string steam = toolPackage(dt::steamcmdPackage());
  const std::string key = b64(32);
  // The valid case uses the largest file count, 100000, and the next count is refused. The app
  // 4294967296 is 2 to the power of 32, one more than a 32-bit number can hold. The package cases
  // separate a wrong tool, a wrong platform and a text that does not decode as a package.
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid", prepareAnswer(good, steam, key, "1073741824", "100000"), true},
      {"an empty manifest and a manifest", prepareAnswer(good, steam, key, "1", "1", kAttemptID, target("7", "42")),
       true},
      {"100001 files", prepareAnswer(good, steam, key, "1", "100001"), false},
      {"0 bytes", prepareAnswer(good, steam, key, "0", "1"), false},
      {"0 files", prepareAnswer(good, steam, key, "1", "0"), false},
      {"a JDK package", prepareAnswer(good, toolPackage(dt::jdkPackage()), key, "1", "1"), false},
      {"a package of another platform",
       prepareAnswer(good, toolPackage(dt::steamcmdPackage().with("platform_id", dt::q("ubuntu-amd64"))), key, "1",
                     "1"),
       false},
      {"a package that is no package", prepareAnswer(good, R"({"tool":"STEAMCMD"})", key, "1", "1"), false},
      {"a 31-byte key", prepareAnswer(good, steam, b64(31), "1", "1"), false},
      {"a handoff of more than ten minutes", prepareAnswer(claimAnswer(1000, 601001), steam, key, "1", "1"), false},
      {"an app beyond 32 bits", prepareAnswer(good, steam, key, "1", "1", kAttemptID, target("4294967296")), false},
      {"a v4 attempt", prepareAnswer(good, steam, key, "1", "1", "0190f5a2-7b3c-4d4e-8f10-000000000005"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodes(44, c.text, true), c.ok) << c.name;
}

TEST(WorkshopMessages, EncodingIsReadBackByProtocAndTheDecoder) {
  // The record comes from the decoder, so it already obeys the rules and a failure to encode it
  // would lie in the writing.
  auto claim = UnmarshalWorkshopAcquisition(40, frame(claimAnswer(1000, 601000)), true);
  ASSERT_TRUE(claim);
  auto payload = MarshalWorkshopAcquisition(40, *claim, true);
  ASSERT_TRUE(payload);
  // Keys in their listed order, no white space, escaped as protoc prints it.
  std::string expected = claimAnswer(1000, 601000);
  std::string escaped;
  // The double quote is the only character of this text that protoc prints escaped, so nothing
  // else needs replacing.
  for (char c : expected) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  // Comparing the whole output also proves that the payload holds field 1 once and no other field.
  EXPECT_EQ(test::ProtocDecodeRaw(*payload), "1: \"" + escaped + "\"\n");
  auto again = UnmarshalWorkshopAcquisition(40, *payload, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *claim);

  // The prepare answer nests a claim answer, a target and a raw tool package, so this round trip
  // covers embedded records and the package text that is carried along.
  const std::string text = prepareAnswer(claimAnswer(1000, 601000), toolPackage(dt::steamcmdPackage()), b64(32),
                                         "1073741824", "100000");
  auto prepare = UnmarshalWorkshopAcquisition(44, frame(text), true);
  ASSERT_TRUE(prepare);
  auto written = MarshalWorkshopAcquisition(44, *prepare, true);
  ASSERT_TRUE(written);
  // Compares records and not payload bytes: what was written must decode to an equal record.
  EXPECT_EQ(*UnmarshalWorkshopAcquisition(44, *written, true), *prepare);
  // A record is written only for its own operation and direction.
  EXPECT_FALSE(MarshalWorkshopAcquisition(41, *claim, true));
  // The operation is right here and only the direction is wrong.
  EXPECT_FALSE(MarshalWorkshopAcquisition(40, *claim, false));
}

TEST(WorkshopMessages, EncodingRefusesWhatCannotBeWritten) {
  WorkshopAcquisitionReceipt receipt;  // identifiers and decimals absent
  // The stage is the one operation 42 wants, so the refusal comes from the fields left unset.
  receipt.Stage = "SEALED";
  EXPECT_EQ(MarshalWorkshopAcquisition(42, receipt, true).error(), ErrMalformedEnvelope);

  auto claim = UnmarshalWorkshopAcquisition(40, frame(claimAnswer(1000, 601000)), true);
  ASSERT_TRUE(claim);
  auto& answer = std::get<ClaimWorkshopAcquisitionResponse>(*claim);
  // The path has 16301 characters, which leaves 83 of the 16384 bytes for the rest of the text;
  // the four identifiers of the binding alone take 144.
  answer.InboxPath = "/" + std::string(16300, 'a');  // a valid path, but too long a text
  // The record has to pass its own checks first, otherwise the next line would not show that the
  // size limit in the encoder is what refuses it.
  ASSERT_FALSE(validateWorkshopMessage(40, answer, true));
  EXPECT_EQ(MarshalWorkshopAcquisition(40, answer, true).error(), ErrMalformedEnvelope);
}

}  // namespace
}  // namespace qb::desktop::ipc
