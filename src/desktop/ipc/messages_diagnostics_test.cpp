/*
 * Checks which payloads the diagnostics decoders take, which error they give for the rest, and
 * which bytes the encoders write. Request tests build payloads with chained Payload calls and send
 * tables of them through runCases, where verdict reduces a result to a text that is compared with
 * the expected one. Encoder tests compare exact bytes or the output of a raw protobuf decoder,
 * which doesn't depend on the decoders under test. The last test joins both directions.
 */
#include "desktop/ipc/messages_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

// Must equal the message of ErrMalformedEnvelope, because verdict compares the two.
const std::string kM = "malformed IPC envelope";
// Exactly 36 bytes. Cases derive wrong lengths from it: substr(1) gives 35 and an appended "0"
// gives 37.
const std::string kID = "0190a8b4-7c3d-7e5f-8a9b-0c1d2e3f4a5b";
// Any 36 bytes pass the length-only check, control characters included.
const std::string kOdd36 = std::string("\x01\x7f\xff", 3) + std::string(33, 'q');

using Payload = ipctest::RawPayload;

// "" for success, else the error's text; only the envelope error's own text
// may match it.
template <typename T>
std::string verdict(const Result<T>& r) {
  if (r) return "";
  const std::string text = r.error().Message();
  // Holds in both directions: the envelope error must carry this text, and a broken rule must not
  // borrow it. Without this check a table could match on the text while callers that test with Is
  // see a different error.
  EXPECT_EQ(Is(r.error(), ErrMalformedEnvelope), text == kM) << text;
  return text;
}

struct Case {
  // Printed when the case fails, as the payload itself is not readable.
  std::string name;
  Payload payload;
  std::string want;
};

// The decoder is a template parameter because each one returns a Result of a different type;
// verdict takes any of them.
template <typename Decode>
void runCases(const std::vector<Case>& cases, Decode decode) {
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(decode(ByteView(c.payload.b))), c.want) << c.name;
  }
}

// ---- run diagnostics

Payload run(std::string_view scope) { return Payload{}.text(1, scope).varint(3, 1'700'000'000'000); }

TEST(UnmarshalRunDiagnosticsRequest, Rules) {
  const std::string bad = "diagnostic request is invalid";
  const std::string target = "diagnostic target identifier is invalid";
  // Sits exactly at the limit. The two payloads below are copies with one target more, so this one
  // stays at 100.
  Payload hundred = run("PEERS");
  for (int i = 0; i < 100; ++i) hundred.text(2, kID);
  Payload over = hundred;
  over.text(2, kID);
  Payload over_bad_target = hundred;
  // Target 101 is also too short. The expected error is that of the count, which fixes the order
  // of the two checks.
  over_bad_target.text(2, "short");
  // Rows that expect bad or target are readable payloads that break a rule; rows that expect kM
  // fail during the walk. ~0ull is read as a deadline of -1. In the truncated row, 0x12 opens
  // field 2 with a stated length of 3 and one byte follows.
  runCases(
      {
          {"all scopes, no targets", run("ALL"), ""},
          {"each scope", run("CONTROL"), ""},
          {"adapter", run("ADAPTER"), ""},
          {"routes", run("ROUTES"), ""},
          {"relay", run("RELAY"), ""},
          {"100 targets", hundred, ""},
          {"101 targets", over, bad},
          {"count before each target", over_bad_target, bad},
          {"lower-case scope", run("all"), bad},
          {"repair scope", run("CACHE"), bad},
          {"no scope", Payload{}.varint(3, 1), bad},
          {"deadline 0", Payload{}.text(1, "ALL").varint(3, 0), bad},
          {"no deadline", Payload{}.text(1, "ALL"), bad},
          {"negative deadline", Payload{}.text(1, "ALL").varint(3, ~0ull), bad},
          {"target of any 36 bytes", run("PEERS").text(2, kOdd36), ""},
          {"target of 35", run("PEERS").text(2, kID).text(2, kID.substr(1)), target},
          {"empty target", run("PEERS").text(2, ""), target},
          {"later scope wins", run("ALL").text(1, "all"), bad},
          {"field 4", run("ALL").varint(4, 1), kM},
          {"unknown text field", run("ALL").text(9, "x"), kM},
          {"scope as varint", Payload{}.varint(1, 1).varint(3, 1), kM},
          {"deadline as fixed64", Payload{}.text(1, "ALL").fixed64(3, 1), kM},
          {"truncated", run("ALL").raw({0x12, 0x03, 'a'}), kM},
      },
      UnmarshalRunDiagnosticsRequest);
  // The same target twice is accepted and both are kept, since the decoder doesn't remove
  // duplicates.
  auto r = UnmarshalRunDiagnosticsRequest(run("PEERS").text(2, kID).text(2, kID).b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (RunDiagnosticsRequest{"PEERS", {kID, kID}, 1'700'000'000'000}));
}

// ---- repair owned network resources

TEST(UnmarshalRepairOwnedNetworkResourcesRequest, Rules) {
  const std::string bad = "repair request is invalid";
  // A confirmation of 0 is a readable request that is refused by rule, but 2 is malformed. CONTROL
  // is a valid scope for diagnostics and still fails here. Field 3 is refused even though its
  // value is 0, so sending a default does not excuse an unknown number.
  runCases(
      {
          {"cache, confirmed", Payload{}.text(1, "CACHE").varint(2, 1), ""},
          {"log index", Payload{}.text(1, "LOG_INDEX").varint(2, 1), ""},
          {"adapter", Payload{}.text(1, "ADAPTER").varint(2, 1), ""},
          {"routes", Payload{}.text(1, "ROUTES").varint(2, 1), ""},
          {"not confirmed", Payload{}.text(1, "CACHE"), bad},
          {"confirmed 0", Payload{}.text(1, "CACHE").varint(2, 0), bad},
          {"confirmed 2", Payload{}.text(1, "CACHE").varint(2, 2), kM},
          {"diagnostic scope", Payload{}.text(1, "CONTROL").varint(2, 1), bad},
          {"lower case", Payload{}.text(1, "cache").varint(2, 1), bad},
          {"later confirmation wins", Payload{}.text(1, "CACHE").varint(2, 1).varint(2, 0), bad},
          {"field 3", Payload{}.text(1, "CACHE").varint(2, 1).varint(3, 0), kM},
          {"confirmation as text", Payload{}.text(1, "CACHE").text(2, "1"), kM},
      },
      UnmarshalRepairOwnedNetworkResourcesRequest);
  auto r = UnmarshalRepairOwnedNetworkResourcesRequest(Payload{}.text(1, "ROUTES").varint(2, 1).b);
  ASSERT_TRUE(r);
  // Compares the whole record, which the table can't do, as it sees success or an error text and
  // no values.
  EXPECT_EQ(*r, (RepairOwnedNetworkResourcesRequest{"ROUTES", true}));
}

// ---- build service diagnostic part

Payload part(std::uint64_t max_bytes) {
  // A valid request apart from the given limit, with LOGS as its first selection. Cases append
  // fields to it, so part(1).text(2, "logs") has two selections, of which the second is wrong.
  return Payload{}.text(1, kID).text(2, "LOGS").varint(3, 1'700'000'000'000).varint(4, max_bytes);
}

TEST(UnmarshalBuildServiceDiagnosticPartRequest, Rules) {
  const std::string bad = "diagnostic part request is invalid";
  const std::string selection = "diagnostic selection is invalid";
  // Starts without a selection, so the loop brings it to exactly 32. Start and limit are 1, the
  // lowest accepted values.
  Payload thirty_two = Payload{}.text(1, kID).varint(3, 1).varint(4, 1);
  for (int i = 0; i < 32; ++i) thirty_two.text(2, "JOBS");
  Payload thirty_three = thirty_two;
  thirty_three.text(2, "JOBS");
  // 50 MiB is 50 * 1024 * 1024 = 52'428'800, and one more is refused. The 65-byte selection gives
  // the same error as an unknown word, as there is no length rule of its own. "request rules
  // first" breaks two rules, the limit and the word, and expects the error of the first check.
  runCases(
      {
          {"valid", part(1024), ""},
          {"50 MiB", part(52'428'800), ""},
          {"one byte more", part(52'428'801), bad},
          {"one byte", part(1), ""},
          {"zero bytes", part(0), bad},
          {"32 selections, repeated", thirty_two, ""},
          {"33 selections", thirty_three, bad},
          {"no selection", Payload{}.text(1, kID).varint(3, 1).varint(4, 1), bad},
          {"identifier of 37", Payload{}.text(1, kID + "0").text(2, "LOGS").varint(3, 1).varint(4, 1), bad},
          {"identifier of any 36 bytes", Payload{}.text(1, kOdd36).text(2, "LOGS").varint(3, 1).varint(4, 1), ""},
          {"start 0", Payload{}.text(1, kID).text(2, "LOGS").varint(3, 0).varint(4, 1), bad},
          {"negative start", Payload{}.text(1, kID).text(2, "LOGS").varint(3, ~0ull).varint(4, 1), bad},
          {"every selection",
           part(1).text(2, "HEALTH").text(2, "COMPONENTS").text(2, "NETWORK").text(2, "JOBS"), ""},
          {"lower-case selection", part(1).text(2, "logs"), selection},
          {"empty selection", part(1).text(2, ""), selection},
          {"selection of 65 bytes", part(1).text(2, std::string(65, 'L')), selection},
          {"request rules first", Payload{}.text(1, kID).text(2, "logs").varint(3, 1).varint(4, 0), bad},
          {"field 5 varint", part(1).varint(5, 0), kM},
          {"field 5 text", part(1).text(5, ""), kM},
          {"maximum as text", Payload{}.text(1, kID).text(2, "LOGS").varint(3, 1).text(4, "1"), kM},
      },
      UnmarshalBuildServiceDiagnosticPartRequest);
  // Selections keep their order on the wire: LOGS from part, then NETWORK.
  auto r = UnmarshalBuildServiceDiagnosticPartRequest(part(4096).text(2, "NETWORK").b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r,
            (BuildServiceDiagnosticPartRequest{kID, {"LOGS", "NETWORK"}, 1'700'000'000'000, 4096}));
}

// ---- support mode

TEST(UnmarshalSetSupportModeRequest, Rules) {
  // Compared as whole results because a plain truth test would show only that decoding worked, not
  // whether the flag is false or true.
  EXPECT_EQ(UnmarshalSetSupportModeRequest(Payload{}.b), Result<bool>(false));
  EXPECT_EQ(UnmarshalSetSupportModeRequest(Payload{}.varint(1, 1).b), Result<bool>(true));
  EXPECT_EQ(UnmarshalSetSupportModeRequest(Payload{}.varint(1, 0).b), Result<bool>(false));
  EXPECT_EQ(UnmarshalSetSupportModeRequest(Payload{}.varint(1, 1).varint(1, 0).b), Result<bool>(false));
  // In the cut varint, 0x08 is the tag of field 1, and 0x80 announces another byte that never
  // comes.
  runCases(
      {
          {"enabled 2", Payload{}.varint(1, 2), kM},
          {"field 2", Payload{}.varint(1, 1).varint(2, 1), kM},
          {"enabled as text", Payload{}.text(1, "1"), kM},
          {"cut varint", Payload{}.raw({0x08, 0x80}), kM},
      },
      UnmarshalSetSupportModeRequest);
}

TEST(MarshalSupportModeResponse, MatchesProtobufDecoder) {
  // The raw decoder knows no field names and prints number and value, so this fixes the numbers
  // and wire types other clients depend on.
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalSupportModeResponse({true, 1'700'000'000'000})),
            "1: 1\n2: 1700000000000\n");
  EXPECT_TRUE(MarshalSupportModeResponse({false, 0}).empty());
  // 0x10 is field 2 as a varint. The first byte of the payload is already this tag, so the false
  // flag was left out.
  EXPECT_EQ(MarshalSupportModeResponse({false, 5}), (Bytes{0x10, 0x05}));
}

// ---- diagnostic event

TEST(MarshalDiagnosticEvent, MatchesProtobufDecoder) {
  DiagnosticEvent e;
  // ErrorCode stays empty in this event, so the expected text goes from field 4 straight to field
  // 6.
  e.Type = EventJobTerminal;
  e.JobID = kID;
  e.State = "SUCCEEDED";
  e.Progress = 100;
  e.PartPath = "/var/lib/quillbrook/temp/diagnostics/part.zip";
  e.SHA256 = std::string(64, 'a');
  e.SizeBytes = 2048;
  e.ExpiresAtUnixMilliseconds = 1'700'000'600'000;
  // The empty entry in the middle must vanish: the expected text has field 10 twice, not three
  // times.
  e.Results = {"CONTROL:OK", "", "ROUTES:FAILED"};
  EXPECT_EQ(test::ProtocDecodeRaw(MarshalDiagnosticEvent(e)),
            "1: 8\n2: \"" + kID +
                "\"\n3: \"SUCCEEDED\"\n4: 100\n"
                "6: \"/var/lib/quillbrook/temp/diagnostics/part.zip\"\n7: \"" +
                std::string(64, 'a') +
                "\"\n8: 2048\n9: 1700000600000\n10: \"CONTROL:OK\"\n10: \"ROUTES:FAILED\"\n");
}

TEST(MarshalDiagnosticEvent, DefaultsAndOmissions) {
  // No type is progress; progress 0 is still written; no size, no expiry.
  EXPECT_EQ(MarshalDiagnosticEvent({}), (Bytes{0x08, 0x06, 0x20, 0x00}));
  DiagnosticEvent failed;
  failed.Type = EventJobTerminal;
  failed.Progress = 100;
  failed.ErrorCode = "E";
  // 0x2a is field 5, length-delimited, followed by length 1 and the byte itself. The strings
  // before and after it are empty and leave no trace.
  EXPECT_EQ(MarshalDiagnosticEvent(failed), (Bytes{0x08, 0x08, 0x20, 100, 0x2a, 0x01, 'E'}));
}

TEST(UnmarshalDiagnosticEvent, ReadsWhatTheServiceWritesAndSkipsTheUnknown) {
  DiagnosticEvent e;
  e.Type = EventJobTerminal;
  e.JobID = kID;
  e.State = "FAILED";
  e.Progress = 100;
  e.ErrorCode = "DIAGNOSTIC_OPERATION_FAILED";
  e.PartPath = "/p.zip";
  e.SHA256 = std::string(64, 'b');
  e.SizeBytes = 7;
  e.ExpiresAtUnixMilliseconds = 1'700'000'600'000;
  // No empty entry here, because the encoder would drop it and the comparison with the decoded
  // list would fail.
  e.Results = {"CONTROL:OK", "ROUTES:FAILED"};
  Bytes payload = MarshalDiagnosticEvent(e);
  // One is a varint and the other a text, so skipping has to work out the length of each by its
  // wire type.
  payload.insert(payload.end(), {0x58, 0x01, 0x62, 0x01, 'x'});  // fields 11 and 12, unknown to this client
  auto decoded = UnmarshalDiagnosticEvent(payload);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Compared field by field because DiagnosticEvent defines no equality, unlike the request
  // records.
  EXPECT_EQ(decoded->Type, EventJobTerminal);
  EXPECT_EQ(decoded->JobID, kID);
  EXPECT_EQ(decoded->State, "FAILED");
  EXPECT_EQ(decoded->Progress, 100u);
  EXPECT_EQ(decoded->ErrorCode, "DIAGNOSTIC_OPERATION_FAILED");
  EXPECT_EQ(decoded->PartPath, "/p.zip");
  EXPECT_EQ(decoded->SHA256, std::string(64, 'b'));
  EXPECT_EQ(decoded->SizeBytes, 7u);
  EXPECT_EQ(decoded->ExpiresAtUnixMilliseconds, 1'700'000'600'000);
  EXPECT_EQ(decoded->Results, (std::vector<std::string>{"CONTROL:OK", "ROUTES:FAILED"}));
  // Field 2 announces five bytes and one follows. Skipping unknown fields doesn't make this
  // decoder accept broken ones.
  EXPECT_FALSE(UnmarshalDiagnosticEvent(Bytes{0x12, 0x05, 'a'})) << "a cut field";

  auto mode = UnmarshalSupportModeResponse(MarshalSupportModeResponse({true, 1'700'000'000'000}));
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->Enabled);
  EXPECT_EQ(mode->ExpiresAtUnixMilliseconds, 1'700'000'000'000);
  // An empty payload is a complete response: it is what the encoder writes for support mode off
  // without an expiry.
  auto off = UnmarshalSupportModeResponse({});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
}

}  // namespace
}  // namespace qb::desktop::ipc
