/*
 * Tests the request and response codec, the row parser and the snapshot store, mostly at the last
 * accepted value and the first refused one. Requests are built field by field with the wire
 * helpers, while responses start from one valid page that each case edits. The store tests run on
 * a manual clock and also pass the time to each call, which lets them tell a refusal by time from
 * a snapshot removed by its timer.
 */
#include "gamehost/protocol/playerquery/playerquery.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/wire/wire.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::playerquery {
namespace {

using namespace std::chrono_literals;
using encoding::Bytes;

// The two identifiers differ in their last digit, so swapped fields would show up in the expected
// output.
const std::string kRequestID = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kInstanceID = "01890a5d-ac96-774b-bcce-b302099a8058";
// Midnight UTC on 1 January 2024. The default deadline of requestPayload is 10 s later.
const Time kT0 = FromUnixMilli(1704067200000);

// Written without MarshalRequest, which would refuse the invalid values that the cases need.
Bytes requestPayload(const std::string& cursor, std::size_t scope_bytes = 32, std::uint64_t deadline_ms = 1704067210000) {
  Bytes out;
  wire::AppendStringField(out, 1, kRequestID);
  wire::AppendStringField(out, 2, kInstanceID);
  if (!cursor.empty()) wire::AppendStringField(out, 3, cursor);
  wire::AppendBytesField(out, 4, Bytes(scope_bytes, 7));
  wire::AppendVarintField(out, 5, deadline_ms);
  return out;
}

TEST(PlayerRequest, Decoding) {
  struct Case {
    const char* name;
    Bytes (*payload)() = nullptr;
    bool ok;
  };
  const Case cases[] = {
      {"first page", [] { return requestPayload(""); }, true},
      {"cursor of 512 bytes", [] { return requestPayload(std::string(512, 'c')); }, true},
      // No UTF-8 check on the text fields of this kind.
      {"cursor not UTF-8", [] { return requestPayload("\xff\xfe"); }, true},
      {"cursor of 513 bytes", [] { return requestPayload(std::string(513, 'c')); }, false},
      {"scope of 31 bytes", [] { return requestPayload("", 31); }, false},
      {"scope of 33 bytes", [] { return requestPayload("", 33); }, false},
      {"deadline 0", [] { return requestPayload("", 32, 0); }, false},
      {"deadline negative as signed", [] { return requestPayload("", 32, std::uint64_t{1} << 63); }, false},
      {"deadline as bytes",
       [] {
         // Built by hand because requestPayload writes field 5 as a varint. All else is valid, so
         // the wire type decides.
         Bytes b;
         wire::AppendStringField(b, 1, kRequestID);
         wire::AppendStringField(b, 2, kInstanceID);
         wire::AppendBytesField(b, 4, Bytes(32, 7));
         wire::AppendStringField(b, 5, "1");
         return b;
       },
       false},
      {"scope twice",
       [] {
         // The second scope is valid by itself and would simply replace the first in the field
         // handler, so this refusal has to come from querywire::Decode.
         Bytes b = requestPayload("");
         wire::AppendBytesField(b, 4, Bytes(32, 7));
         return b;
       },
       false},
      {"unknown field 6",
       [] {
         // The payload is complete before the extra field is added, so nothing else can cause the
         // refusal.
         Bytes b = requestPayload("");
         wire::AppendVarintField(b, 6, 1);
         return b;
       },
       false},
  };
  for (const auto& tc : cases) {
    auto request = UnmarshalRequest(tc.payload());
    EXPECT_EQ(request.has_value(), tc.ok) << tc.name;
    if (!request) {
      EXPECT_TRUE(Is(request.error(), ErrWire)) << tc.name;
    }
  }
  // A far deadline decodes (and is refused by the session's admission).
  auto far = UnmarshalRequest(requestPayload("", 32, (std::uint64_t{1} << 63) - 1));
  ASSERT_TRUE(far);
  // 2^63 - 1 ms is the largest value the decoder lets through, and the conversion is expected to
  // clamp it to Time::max() and not wrap.
  EXPECT_EQ(far->Deadline, Time::max());

  auto request = UnmarshalRequest(requestPayload("abc"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Cursor, "abc");
  EXPECT_EQ(request->Scope, Bytes(32, 7));
  EXPECT_EQ(request->Deadline, FromUnixMilli(1704067210000));
  auto encoded = MarshalRequest(*request);
  ASSERT_TRUE(encoded);
  // Encoding what was decoded gives the same bytes, so field order and number encoding match the
  // hand-built payload.
  EXPECT_EQ(*encoded, requestPayload("abc"));
}

// A valid page that the cases edit. It covers an entry with and one without a join time, a name
// with a comma and quotes, and an expiry exactly at the 300 s limit.
Response okResponse() {
  Response r{kRequestID, kInstanceID, "OK", {}};
  r.Page.Items = {{"ref-a", "76561198000000001", "Ann", kT0 - 60s}, {"ref-b", "42", "Bo, the \"Brave\"", Time{}}};
  r.Page.NextCursor = "next";
  r.Page.ObservedAt = kT0;
  r.Page.ExpiresAt = kT0 + 300s;
  return r;
}

TEST(PlayerResponse, EncodesAnOKPage) {
  auto encoded = MarshalResponse(okResponse());
  ASSERT_TRUE(encoded);
  // The raw decoder knows no field names, so this pins the numbers on the wire. The first entry's
  // field 4 is kT0 less 60 s, the second entry has none, and field 7 is kT0 plus 300 s.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID +
                "\"\n3: \"OK\"\n4 {\n  1: \"ref-a\"\n  2: \"76561198000000001\"\n  3: \"Ann\"\n  4: 1704067140000\n}\n"
                "4 {\n  1: \"ref-b\"\n  2: \"42\"\n  3: \"Bo, the \\\"Brave\\\"\"\n}\n5: \"next\"\n"
                "6: 1704067200000\n7: 1704067500000\n");
  // A status other than "OK" with an empty page yields just the first three fields.
  encoded = MarshalResponse({kRequestID, kInstanceID, "CURSOR_EXPIRED", {}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded),
            "1: \"" + kRequestID + "\"\n2: \"" + kInstanceID + "\"\n3: \"CURSOR_EXPIRED\"\n");
}

// Each case changes the valid page in one respect, so the refusal can be put down to that change.
// The first case changes nothing and shows that the starting page passes.
TEST(PlayerResponse, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(Response&) = nullptr;
    bool ok;
  };
  const Case cases[] = {
      {"expiry 300 s after observation", [](Response&) {}, true},
      {"expiry 300 s and 1 ms after", [](Response& r) { r.Page.ExpiresAt += 1ms; }, false},
      {"expiry equal to observation", [](Response& r) { r.Page.ExpiresAt = r.Page.ObservedAt; }, false},
      {"no observation time",
       [](Response& r) {
         // The expiry moves along to keep a legal window of 1 s, which leaves the missing
         // observation time as the reason.
         r.Page.ObservedAt = Time{};
         r.Page.ExpiresAt = Time{} + 1s;
       },
       false},
      {"100 items",
       [](Response& r) {
         r.Page.Items.clear();
         // References and platform IDs are numbered because duplicates would be refused whatever
         // the count.
         for (int i = 0; i < 100; ++i) r.Page.Items.push_back({"r" + std::to_string(i), std::to_string(i), "p", {}});
       },
       true},
      {"101 items",
       [](Response& r) {
         r.Page.Items.clear();
         for (int i = 0; i < 101; ++i) r.Page.Items.push_back({"r" + std::to_string(i), std::to_string(i), "p", {}});
       },
       false},
      {"repeated session ref", [](Response& r) { r.Page.Items[1].SessionRef = "ref-a"; }, false},
      {"repeated platform ID", [](Response& r) { r.Page.Items[1].PlatformID = "76561198000000001"; }, false},
      {"platform ID of 33 digits", [](Response& r) { r.Page.Items[0].PlatformID.assign(33, '1'); }, false},
      {"platform ID with a letter", [](Response& r) { r.Page.Items[0].PlatformID = "12a"; }, false},
      {"display name of 64 characters", [](Response& r) { r.Page.Items[0].DisplayName = std::string(32, 'a') + [] {
                                           std::string s;
                                           // Each of these characters takes two bytes, so the name
                                           // has 96 bytes but 64 code points. It passes because
                                           // the limit counts code points.
                                           for (int i = 0; i < 32; ++i) s += "\xc3\xa9";
                                           return s;
                                         }(); },
       true},
      {"display name of 65 characters", [](Response& r) { r.Page.Items[0].DisplayName.assign(65, 'a'); }, false},
      {"empty display name", [](Response& r) { r.Page.Items[0].DisplayName.clear(); }, false},
      {"display name with a tab", [](Response& r) { r.Page.Items[0].DisplayName = "a\tb"; }, false},
      {"display name with U+0085", [](Response& r) { r.Page.Items[0].DisplayName = "a\xc2\x85"; }, false},
      {"session ref of 129 bytes", [](Response& r) { r.Page.Items[0].SessionRef.assign(129, 's'); }, false},
      {"joined after observation", [](Response& r) { r.Page.Items[0].JoinedAt = r.Page.ObservedAt + 1ms; }, false},
      {"cursor of 513 bytes", [](Response& r) { r.Page.NextCursor.assign(513, 'c'); }, false},
      {"CURSOR_EXPIRED with an item",
       [](Response& r) {
         r.Status = "CURSOR_EXPIRED";
         // Keeps the items and clears cursor and times, so the items alone cause the refusal. The
         // new page is built in full before it replaces the old one, so copying from the old one
         // works.
         r.Page = {.Items = r.Page.Items};
       },
       false},
      {"BUSY with times", [](Response& r) { r.Status = "BUSY"; }, false},
      {"unknown status", [](Response& r) { r.Status = "LATER"; }, false},
  };
  for (const auto& tc : cases) {
    // A fresh page for every case keeps one edit from leaking into the next.
    Response response = okResponse();
    tc.edit(response);
    auto encoded = MarshalResponse(response);
    EXPECT_EQ(encoded.has_value(), tc.ok) << tc.name;
  }
}

// The first three values are the ones ParseRows insists on; the last is the text it takes to mean
// that nobody is connected.
const adapter::PlayerListQuery kListQuery{.Command = "ListPlayers",
                                          .ResponseFormat = "ORDINAL_NAME_ID_LINES_V1",
                                          .PlatformIDFormat = "DECIMAL_1_32",
                                          .EmptyResponse = "No Players Connected"};

TEST(ParseRows, Rows) {
  // Covers white space around the whole text, a "\r\n" and a "\n" line end, a comma inside a name,
  // a gap in the ordinals from 2 to 10, and a name that is not ASCII.
  auto players = ParseRows(kListQuery, "\n 1. Ann, 76561198000000001\r\n2. Smith, John, 42\n10. \xc3\xa9ric, 7  \n");
  ASSERT_TRUE(players) << players.error().Message();
  ASSERT_EQ(players->size(), 3u);
  EXPECT_EQ((*players)[0].DisplayName, "Ann");
  EXPECT_EQ((*players)[0].PlatformID, "76561198000000001");
  // Everything between ". " and the last ", " is the name.
  EXPECT_EQ((*players)[1].DisplayName, "Smith, John");
  EXPECT_EQ((*players)[1].PlatformID, "42");
  EXPECT_EQ((*players)[2].DisplayName, "\xc3\xa9ric");

  // The padding is trimmed before the comparison, so the text need not match byte for byte.
  auto none = ParseRows(kListQuery, "  No Players Connected\r\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* name;
    std::string response;
  };
  // Each answer breaks one rule. 4294967296 is 2^32, the first ordinal that no longer fits, and
  // the blank line fails because it has no ordinal.
  const Case bad[] = {
      {"empty", ""},
      {"white space only", " \r\n\t "},
      {"no space after the comma", "1. Ann,42"},
      {"no space after the full stop", "1.Ann, 42"},
      {"no ordinal", "Ann, 42"},
      {"ordinal of 11 digits", "12345678901. Ann, 42"},
      {"ordinal above 32 bits", "4294967296. Ann, 42"},
      {"repeated ordinal", "1. Ann, 42\n1. Bo, 43"},
      {"repeated platform ID", "1. Ann, 42\n2. Bo, 42"},
      {"platform ID of 33 digits", "1. Ann, 123456789012345678901234567890123"},
      {"platform ID with a letter", "1. Ann, 42a"},
      {"empty name", "1. , 42"},
      {"blank line between rows", "1. Ann, 42\n\n2. Bo, 43"},
      {"name with a control character", "1. A\x01nn, 42"},
      {"name of 65 characters", "1. " + std::string(65, 'a') + ", 42"},
      {"not UTF-8", "1. \xff, 42"},
  };
  for (const auto& tc : bad) {
    auto parsed = ParseRows(kListQuery, tc.response);
    ASSERT_FALSE(parsed) << tc.name;
    EXPECT_TRUE(Is(parsed.error(), ErrInvalidResponse)) << tc.name;
  }
  // The accepted side of two limits refused above: 64 characters, and 2^32 - 1 as the ordinal.
  EXPECT_TRUE(ParseRows(kListQuery, "1. " + std::string(64, 'a') + ", 42"));
  EXPECT_TRUE(ParseRows(kListQuery, "4294967295. Ann, 42"));

  std::string many;
  // The final line end is trimmed, leaving 4097 lines, one too many. At about 14 bytes a row the
  // text stays far below the 262144-byte limit, so the row count decides.
  for (int i = 1; i <= 4097; ++i) many += std::to_string(i) + ". p, " + std::to_string(i) + "\n";
  EXPECT_FALSE(ParseRows(kListQuery, many));

  adapter::PlayerListQuery other = kListQuery;
  other.ResponseFormat = "JSON_V1";
  EXPECT_FALSE(ParseRows(other, "1. Ann, 42"));
  other = kListQuery;
  // The rows would parse, but a query without an empty response is refused before the text is
  // looked at.
  other.EmptyResponse.clear();
  EXPECT_FALSE(ParseRows(other, "1. Ann, 42"));
}

// Platform IDs start at 1000, so an ID shows its position: "1100" is the player at index 100.
std::vector<Player> playersOf(int n) {
  std::vector<Player> players;
  for (int i = 0; i < n; ++i) players.push_back({std::to_string(1000 + i), "p" + std::to_string(i)});
  return players;
}

TEST(Pages, OnePageIsNotStoredAndLongerListsPageThroughCursors) {
  ManualClock clock(kT0);
  auto pages = NewPages(clock);
  ASSERT_TRUE(pages);

  // Exactly one full page, so there is no cursor and no timer, though the expiry is still filled
  // in.
  auto page = (*pages)->First("bind", playersOf(100), kT0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items.size(), 100u);
  EXPECT_TRUE(page->NextCursor.empty());
  EXPECT_EQ(page->ObservedAt, kT0);
  EXPECT_EQ(page->ExpiresAt, kT0 + Lifetime);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // nothing stored

  // 201 players make pages of 100, 100 and 1, so the last page holds a single entry.
  page = (*pages)->First("bind", playersOf(201), kT0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 100u);
  // 67 characters of unpadded base64 hold 50 bytes: 18 bytes of content and a 32-byte MAC. The
  // next test takes such a cursor apart.
  ASSERT_EQ(page->NextCursor.size(), 67u);
  EXPECT_EQ(page->Items[0].SessionRef.size(), 22u);
  auto second = (*pages)->Next("bind", page->NextCursor, kT0 + 1s);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Items.size(), 100u);
  EXPECT_EQ(second->Items[0].PlatformID, "1100");
  // Later pages keep the time at which the list was read, not the time of the call.
  EXPECT_EQ(second->ObservedAt, kT0);
  auto third = (*pages)->Next("bind", second->NextCursor, kT0 + 2s);
  ASSERT_TRUE(third);
  ASSERT_EQ(third->Items.size(), 1u);
  EXPECT_EQ(third->Items[0].PlatformID, "1200");
  EXPECT_TRUE(third->NextCursor.empty());
  // Every entry of the snapshot has its own reference, and the page encodes.
  std::set<std::string> refs;
  for (const auto* p : {&*page, &*second, &*third}) {
    for (const auto& e : p->Items) refs.insert(e.SessionRef);
  }
  EXPECT_EQ(refs.size(), 201u);
  // Passes a page from the store through the encoder, so its references, times and cursor must
  // meet the encoder's rules too.
  EXPECT_TRUE(MarshalResponse({kRequestID, kInstanceID, "OK", *second}));

  // A cursor keeps working after its last page was served, until 300 s
  // after the observation.
  EXPECT_TRUE((*pages)->Next("bind", page->NextCursor, kT0 + 299s));
  EXPECT_TRUE(Is((*pages)->Next("other", page->NextCursor, kT0 + 299s).error(), ErrCursor));
  // A time before the observation is refused as well as one after the end.
  EXPECT_TRUE(Is((*pages)->Next("bind", page->NextCursor, kT0 - 1s).error(), ErrCursor));
  // The end is exclusive: 299 s works and 300 s does not. The manual clock still stands at kT0, so
  // the time passed in decides here, not a timer.
  EXPECT_TRUE(Is((*pages)->Next("bind", page->NextCursor, kT0 + 300s).error(), ErrCursor));
}

TEST(Pages, RefusesAlteredAndForeignCursors) {
  ManualClock clock(kT0);
  auto pages = NewPages(clock);
  auto other = NewPages(clock);
  ASSERT_TRUE(pages && other);
  // 250 players give pages at offsets 0, 100 and 200, so the altered cursor below points to a page
  // that exists.
  auto page = (*pages)->First("bind", playersOf(250), kT0);
  ASSERT_TRUE(page);
  const std::string cursor = page->NextCursor;
  // 150 players are enough for the other store to hand out a cursor.
  auto foreign = (*other)->First("bind", playersOf(150), kT0);
  ASSERT_TRUE(foreign);

  std::string flipped = cursor;
  // Character 30 carries bits 180 to 185, which lie in bytes 22 and 23, so this alters the MAC and
  // leaves the 18 bytes before it alone.
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  // The same snapshot at another offset that exists (100 -> 200), sealed
  // under another key.
  auto raw = encoding::RawURLEncoding.Decode(cursor);
  ASSERT_TRUE(raw);
  // Byte 17 holds the offset of the next page. Both 100 and 200 fit in that one byte, so changing
  // it is enough to move the cursor.
  ASSERT_EQ((*raw)[17], 100);
  // Keeps the 18 content bytes and leaves off the old MAC; a new one of the same length is
  // appended below.
  Bytes forged(raw->begin(), raw->begin() + 18);
  forged[17] = 200;
  const Bytes attacker_key(32, 9);
  auto mac = crypto::HmacSha256(attacker_key, forged);
  forged.insert(forged.end(), mac.begin(), mac.end());

  // Besides the altered cursors, this tries one character too few, one too many, a cursor from the
  // other store, and one of the right length with characters outside the base64 alphabet.
  for (const std::string& bad : {flipped, cursor.substr(0, 66), cursor + "A", foreign->NextCursor,
                                 encoding::RawURLEncoding.Encode(encoding::ByteView(forged)), std::string(67, '!')}) {
    auto next = (*pages)->Next("bind", bad, kT0);
    ASSERT_FALSE(next) << bad;
    EXPECT_TRUE(Is(next.error(), ErrCursor)) << bad;
  }
  // The refused attempts did not use up or remove the snapshot.
  ASSERT_TRUE((*pages)->Next("bind", cursor, kT0));

  (*pages)->Close();
  EXPECT_TRUE(Is((*pages)->Next("bind", cursor, kT0).error(), ErrCursor));
  // After Close even a list of one page is refused, although it would not be stored.
  EXPECT_TRUE(Is((*pages)->First("bind", playersOf(1), kT0).error(), ErrCursor));
}

TEST(Pages, FirstRefusals) {
  ManualClock clock(kT0);
  auto pages = NewPages(clock);
  ASSERT_TRUE(pages);
  EXPECT_TRUE(Is((*pages)->First("", playersOf(1), kT0).error(), ErrCursor));
  EXPECT_TRUE(Is((*pages)->First(std::string(513, 'b'), playersOf(1), kT0).error(), ErrCursor));
  // 512 bytes is the longest binding accepted, just as 4096 is the longest list below.
  EXPECT_TRUE((*pages)->First(std::string(512, 'b'), playersOf(1), kT0));
  EXPECT_TRUE(Is((*pages)->First("bind", playersOf(1), Time{}).error(), ErrCursor));
  EXPECT_TRUE(Is((*pages)->First("bind", playersOf(4097), kT0).error(), ErrCursor));
  EXPECT_TRUE((*pages)->First("bind", playersOf(4096), kT0));
}

TEST(Pages, SixteenSnapshotsLiveAtMostAndTimersForgetThem) {
  ManualClock clock(kT0);
  auto pages = NewPages(clock);
  ASSERT_TRUE(pages);
  std::string first_cursor;
  for (int i = 0; i < 16; ++i) {
    // 101 players is the shortest list that gets stored. The clock moves 1 s per round, so the
    // snapshots expire one at a time, from kT0 + 300 s to kT0 + 315 s.
    auto page = (*pages)->First("bind", playersOf(101), clock.Now());
    ASSERT_TRUE(page) << i;
    if (i == 0) first_cursor = page->NextCursor;
    clock.Advance(1s);
  }
  EXPECT_TRUE(Is((*pages)->First("bind", playersOf(101), clock.Now()).error(), ErrCapacity));
  // A list of one page needs no room but is refused too while the store is full.
  EXPECT_TRUE(Is((*pages)->First("bind", playersOf(1), clock.Now()).error(), ErrCapacity));

  // The oldest snapshot's timer removes it 300 s after its observation, even
  // with no call to prune it; then there is room.
  clock.Set(kT0 + 300s);
  // Just the first of the 16 snapshots has reached its end; the second still has 1 s left.
  EXPECT_EQ(clock.PendingTimers(), 15u);
  // The time passed in is well within the snapshot's life, so the refusal shows that the timer
  // removed it.
  EXPECT_TRUE(Is((*pages)->Next("bind", first_cursor, kT0 + 1s).error(), ErrCursor));
  EXPECT_TRUE((*pages)->First("bind", playersOf(101), clock.Now()));
}

// Random bytes that repeat, so two snapshots draw one identifier.
class RepeatingRandom final : public crypto::RandomSource {
 public:
  // Every fill gives the same bytes and reports success, so the store draws the same snapshot
  // identifier each time.
  Error Fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{5});
    return {};
  }
};

TEST(Pages, CollidingSnapshotIdentifierIsCapacity) {
  ManualClock clock(kT0);
  RepeatingRandom random;
  auto pages = NewPages(clock, random);
  ASSERT_TRUE(pages);
  ASSERT_TRUE((*pages)->First("bind", {{"1", "a"}, {"2", "b"}}, kT0));  // not stored: no collision later
  auto players = playersOf(101);
  // This would already fail if the two-player list above had taken the identifier.
  ASSERT_TRUE((*pages)->First("bind", players, kT0));
  // A taken identifier is reported as a lack of room; the new list does not replace the stored
  // one.
  EXPECT_TRUE(Is((*pages)->First("bind", players, kT0).error(), ErrCapacity));
}

}  // namespace
}  // namespace qb::gamehost::playerquery
