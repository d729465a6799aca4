#include "gamehost/protocol/consolequery/consolequery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::consolequery {
namespace {

using encoding::Bytes;

const std::string kRequestID = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kInstanceID = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr std::uint64_t kDeadlineMS = 1704067210000;

// A request payload with the given fields; a negative deadline leaves it out.
Bytes requestPayload(const std::string& id, const std::string& instance, const std::string& cursor,
                     std::int64_t deadline_ms = kDeadlineMS) {
  Bytes out;
  wire::AppendStringField(out, 1, id);
  wire::AppendStringField(out, 2, instance);
  if (!cursor.empty()) wire::AppendStringField(out, 3, cursor);
  if (deadline_ms >= 0) wire::AppendVarintField(out, 4, static_cast<std::uint64_t>(deadline_ms));
  return out;
}

TEST(ConsoleRequest, Decoding) {
  struct Case {
    const char* name;
    Bytes (*payload)() = nullptr;
    bool ok;
  };
  const Case cases[] = {
      {"without cursor", [] { return requestPayload(kRequestID, kInstanceID, ""); }, true},
      {"cursor of 100 bytes", [] { return requestPayload(kRequestID, kInstanceID, std::string(100, 'c')); }, true},
      {"deadline 2^53-1", [] { return requestPayload(kRequestID, kInstanceID, "", (std::int64_t{1} << 53) - 1); },
       true},
      {"cursor of 101 bytes", [] { return requestPayload(kRequestID, kInstanceID, std::string(101, 'c')); }, false},
      {"cursor with a space", [] { return requestPayload(kRequestID, kInstanceID, "page 2"); }, false},
      {"cursor with a slash", [] { return requestPayload(kRequestID, kInstanceID, "a/b"); }, false},
      {"cursor with a line feed", [] { return requestPayload(kRequestID, kInstanceID, "a\nb"); }, false},
      {"cursor not UTF-8", [] { return requestPayload(kRequestID, kInstanceID, "\xff"); }, false},
      {"upper-case request ID",
       [] { return requestPayload("01890A5D-AC96-774B-BCCE-B302099A8057", kInstanceID, ""); }, false},
      {"instance ID of version 4",
       [] { return requestPayload(kRequestID, "01890a5d-ac96-474b-bcce-b302099a8058", ""); }, false},
      {"deadline 0", [] { return requestPayload(kRequestID, kInstanceID, "", 0); }, false},
      {"deadline 2^53", [] { return requestPayload(kRequestID, kInstanceID, "", std::int64_t{1} << 53); }, false},
      {"no deadline", [] { return requestPayload(kRequestID, kInstanceID, "", -1); }, false},
      {"deadline twice",
       [] {
         Bytes b = requestPayload(kRequestID, kInstanceID, "");
         wire::AppendVarintField(b, 4, kDeadlineMS);
         return b;
       },
       false},
      {"deadline as bytes",
       [] {
         Bytes b = requestPayload(kRequestID, kInstanceID, "", -1);
         wire::AppendStringField(b, 4, "1");
         return b;
       },
       false},
      {"request ID as varint",
       [] {
         Bytes b;
         wire::AppendVarintField(b, 1, 7);
         return b;
       },
       false},
      {"unknown field 5",
       [] {
         Bytes b = requestPayload(kRequestID, kInstanceID, "");
         wire::AppendStringField(b, 5, "x");
         return b;
       },
       false},
      {"over 2048 bytes",
       [] {
         Bytes b = requestPayload(kRequestID, kInstanceID, "");
         wire::AppendStringField(b, 3, std::string(2048, 'c'));
         return b;
       },
       false},
      {"empty", [] { return Bytes{}; }, false},
  };
  for (const auto& tc : cases) {
    auto request = UnmarshalRequest(tc.payload());
    EXPECT_EQ(request.has_value(), tc.ok) << tc.name;
    if (!request) {
      EXPECT_TRUE(Is(request.error(), ErrWire)) << tc.name;
    }
  }

  auto request = UnmarshalRequest(requestPayload(kRequestID, kInstanceID, "c-2"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->RequestID, kRequestID);
  EXPECT_EQ(request->InstanceID, kInstanceID);
  EXPECT_EQ(request->Cursor, "c-2");
  EXPECT_EQ(request->Deadline, FromUnixMilli(kDeadlineMS));
  auto encoded = MarshalRequest(*request);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID +
                                                 "\"\n3: \"c-2\"\n4: " + std::to_string(kDeadlineMS) + "\n");
}

Page okPage() {
  Page page;
  page.RunID = "run-1";
  page.Lines = {{.ObservedAtUnixMS = 1704067200001, .Source = "STDOUT", .Text = "ready"},
                {.ObservedAtUnixMS = 1704067200002, .Source = "GAME_FILE", .Text = "saved", .Gap = true}};
  page.NextCursor = "c-3";
  page.HasMore = true;
  page.Gap = true;
  page.ObservedAtUnixMS = 1704067200005;
  page.ProcessState = "RUNNING";
  return page;
}

Response okResponse() { return {kRequestID, kInstanceID, "OK", okPage()}; }

TEST(ConsoleResponse, EncodesEveryFieldOfAnOKPage) {
  auto encoded = MarshalResponse(okResponse());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID +
                "\"\n3: \"OK\"\n4 {\n  1: \"run-1\"\n  2 {\n    1: 1704067200001\n    2: \"STDOUT\"\n"
                "    3: \"ready\"\n  }\n  2 {\n    1: 1704067200002\n    2: \"GAME_FILE\"\n    3: \"saved\"\n"
                "    4: 1\n  }\n  3: \"c-3\"\n  4: 1\n  5: 1\n  6: 1704067200005\n  7: \"RUNNING\"\n}\n");

  // No run, no cursor, no flags: fields 1, 3, 4 and 5 of the page are left out.
  Response bare = okResponse();
  bare.Page = {.ObservedAtUnixMS = 1704067200005, .ProcessState = "UNKNOWN"};
  encoded = MarshalResponse(bare);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID +
                                                 "\"\n3: \"OK\"\n4 {\n  6: 1704067200005\n  7: \"UNKNOWN\"\n}\n");

  encoded = MarshalResponse({kRequestID, kInstanceID, "BUSY", {}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID + "\"\n3: \"BUSY\"\n");
}

TEST(ConsoleResponse, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Response&)> edit;
    bool ok;
  };
  const Line line{.ObservedAtUnixMS = 1704067200001, .Source = "SYSTEM", .Text = "x"};
  const Case cases[] = {
      {"200 lines", [&](Response& r) { r.Page.Lines.assign(200, line); }, true},
      {"201 lines", [&](Response& r) { r.Page.Lines.assign(201, line); }, false},
      {"line of 4096 bytes", [](Response& r) { r.Page.Lines[0].Text.assign(4096, 'x'); }, true},
      {"line of 4097 bytes", [](Response& r) { r.Page.Lines[0].Text.assign(4097, 'x'); }, false},
      {"line with empty text", [](Response& r) { r.Page.Lines[0].Text.clear(); }, false},
      {"line not UTF-8", [](Response& r) { r.Page.Lines[0].Text = "\xc3"; }, false},
      {"unknown source", [](Response& r) { r.Page.Lines[0].Source = "STDIN"; }, false},
      {"line time 0", [](Response& r) { r.Page.Lines[0].ObservedAtUnixMS = 0; }, false},
      {"unknown process state", [](Response& r) { r.Page.ProcessState = "PAUSED"; }, false},
      {"no process state", [](Response& r) { r.Page.ProcessState.clear(); }, false},
      {"page time 2^53", [](Response& r) { r.Page.ObservedAtUnixMS = std::int64_t{1} << 53; }, false},
      {"run of 65 bytes", [](Response& r) { r.Page.RunID.assign(65, 'r'); }, false},
      {"cursor of 101 bytes", [](Response& r) { r.Page.NextCursor.assign(101, 'c'); }, false},
      {"page over 131072 bytes",
       [&](Response& r) {
         Line big = line;
         big.Text.assign(4096, 'x');
         r.Page.Lines.assign(33, big);
       },
       false},
      {"unknown status", [](Response& r) { r.Status = "DENIED"; }, false},
      {"request ID not UUIDv7", [](Response& r) { r.RequestID = "req-1"; }, false},
      {"BUSY with a page", [](Response& r) { r.Status = "BUSY"; }, false},
      {"UNAVAILABLE with only a process state",
       [](Response& r) {
         r.Status = "UNAVAILABLE";
         r.Page = {.ProcessState = "RUNNING"};
       },
       false},
      {"CAPABILITY_UNAVAILABLE with only the gap flag",
       [](Response& r) {
         r.Status = "CAPABILITY_UNAVAILABLE";
         r.Page = {.Gap = true};
       },
       false},
      {"UNAVAILABLE with an empty page",
       [](Response& r) {
         r.Status = "UNAVAILABLE";
         r.Page = {};
       },
       true},
  };
  for (const auto& tc : cases) {
    Response response = okResponse();
    tc.edit(response);
    auto encoded = MarshalResponse(response);
    EXPECT_EQ(encoded.has_value(), tc.ok) << tc.name;
    if (!encoded) {
      EXPECT_TRUE(Is(encoded.error(), ErrWire)) << tc.name;
    }
  }
}

}  // namespace
}  // namespace qb::gamehost::consolequery
