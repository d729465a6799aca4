/*
 * Exercises the payload codecs in both directions. Encoders are compared with exact bytes or
 * decoded text, and decoders are fed hand-built payloads, including ones the encoders would refuse
 * to write. Most cases start from an accepted record or payload and alter one thing, often by a
 * single byte or millisecond around a limit, so a failure points at one rule. The identifiers at
 * the top are shared by the tests, and the tables print a case name on failure.
 */
#include "desktop/ipc/messages_directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "support/protoc_raw.h"

namespace qb::desktop::ipc {
namespace {

// The three accepted identifiers differ only in their last digit, so a codec that swapped two
// fields would fail the comparisons.
const std::string kHost = "0190f5b2-7c3d-7a4e-8f00-0123456789a1";
const std::string kInstance = "0190f5b2-7c3d-7a4e-8f00-0123456789a2";
const std::string kPackage = "0190f5b2-7c3d-7a4e-8f00-0123456789a3";
// Equal to kInstance except for the version digit, 4 in place of 7, so a refusal can only come
// from the version rule.
const std::string kVersion4 = "0190f5b2-7c3d-4a4e-8f00-0123456789a2";

using P = ipctest::RawPayload;

// Wraps any text as field 1 without checking its size or its JSON, which lets the tests reach the
// decoders with documents no encoder produces.
Bytes jsonPayload(std::string_view text) {
  Bytes out;
  wire::AppendStringField(out, 1, text);
  return out;
}

TEST(ConsoleMessages, ReadRequest) {
  // The fields are written in the order 3, 2, 1 to show that order does not matter, and 4352 is
  // the lowest accepted limit.
  auto got = UnmarshalReadInstanceConsoleRequest(P{}.varint(3, 4352).text(2, "a b").text(1, kInstance).b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->InstanceID, kInstance);
  EXPECT_EQ(got->Cursor, "a b");
  EXPECT_EQ(got->LimitBytes, 4352u);

  // Holds the instance but no limit, so it is refused as it stands and each accepted case has to
  // add field 3. Every call builds a fresh payload, so cases do not affect each other.
  auto base = [] { return P{}.text(1, kInstance); };
  struct Case {
    const char* name;
    P payload;
    bool ok;
  };
  // The NUL case passes an explicit length of 3, because a string built from the bare literal
  // would end at the NUL and leave the acceptable cursor "a". The repeated fields carry equal
  // values, which shows that repetition itself is refused and not just a conflict.
  const std::vector<Case> cases = {
      {"limit 65536", base().varint(3, 65536), true},
      {"limit 4351", base().varint(3, 4351), false},
      {"limit 65537", base().varint(3, 65537), false},
      {"no limit", base(), false},
      {"empty cursor", base().text(2, "").varint(3, 5000), true},
      {"cursor of 100", base().text(2, std::string(100, 'c')).varint(3, 5000), true},
      {"cursor of 101", base().text(2, std::string(101, 'c')).varint(3, 5000), false},
      {"cursor with NUL", base().text(2, std::string("a\0b", 3)).varint(3, 5000), false},
      {"cursor with LF", base().text(2, "a\nb").varint(3, 5000), false},
      {"cursor with CR", base().text(2, "a\rb").varint(3, 5000), false},
      {"cursor with slash", base().text(2, "a/b").varint(3, 5000), false},
      {"cursor with backslash", base().text(2, "a\\b").varint(3, 5000), false},
      {"cursor with tab", base().text(2, "a\tb").varint(3, 5000), true},
      {"cursor not UTF-8", base().text(2, "\xff").varint(3, 5000), false},
      {"field 4", base().varint(3, 5000).varint(4, 1), false},
      {"limit twice", base().varint(3, 5000).varint(3, 5000), false},
      {"instance twice", base().text(1, kInstance).varint(3, 5000), false},
      {"version 4 instance", P{}.text(1, kVersion4).varint(3, 5000), false},
      {"no instance", P{}.varint(3, 5000), false},
      {"limit as text", base().text(3, "5000"), false},
      {"instance as varint", P{}.varint(1, 1).varint(3, 5000), false},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalReadInstanceConsoleRequest(c.payload.b);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ErrMalformedEnvelope) << c.name;
    }
  }
}

// Builds a page that passes every rule while lines is at most 200 and the encoded size stays
// within the cap. Tests vary the two arguments to reach those limits, or change one member
// afterwards.
InstanceConsolePage page(std::size_t lines, std::size_t text_bytes = 5) {
  InstanceConsolePage p;
  p.RunID = "run-7";
  p.ObservedAtUnixMS = 1'700'000'000'000;
  p.ProcessState = "RUNNING";
  for (std::size_t i = 0; i < lines; ++i) p.Lines.push_back({1'700'000'000'000, "STDOUT", std::string(text_bytes, 'x'), false});
  return p;
}

TEST(ConsoleMessages, PageEncoding) {
  InstanceConsolePage p = page(0);
  // The first line has a gap and a two-byte character, the second has neither, so both the written
  // and the omitted form of the flag appear in one page.
  p.Lines = {{1000, "STDERR", "line \xc3\xa9", true}, {1001, "SYSTEM", "started", false}};
  p.NextCursor = "c-2";
  p.HasMore = true;
  auto bytes = MarshalInstanceConsolePage(p);
  ASSERT_TRUE(bytes);
  // The raw decoder prints the bytes C3 A9 as octal 303 251. Field 5 is missing from the expected
  // text because the page's own Gap is false, and the second line has no field 4 for the same
  // reason.
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: \"run-7\"\n"
            "2 {\n  1: 1000\n  2: \"STDERR\"\n  3: \"line \\303\\251\"\n  4: 1\n}\n"
            "2 {\n  1: 1001\n  2: \"SYSTEM\"\n  3: \"started\"\n}\n"
            "3: \"c-2\"\n"
            "4: 1\n"
            "6: 1700000000000\n"
            "7: \"RUNNING\"\n");

  // Exactly the maximum number of lines; with 5 bytes of text each, the page stays far below the
  // byte cap, so only the count is at its limit.
  EXPECT_TRUE(MarshalInstanceConsolePage(page(200)));
  // 32 lines of 4096 bytes fit; 33 pass every line rule but not the page's.
  EXPECT_TRUE(MarshalInstanceConsolePage(page(31, 4096)));
  // Each of these lines takes 4117 bytes: 4096 of text and 21 for the time, source, tags and
  // lengths. The lines alone make 127627 bytes for 31, under the cap of 131072, and 135861 for 33,
  // over it.
  EXPECT_EQ(MarshalInstanceConsolePage(page(33, 4096)).error(), ErrMalformedEnvelope);

  // Applies one change to an otherwise valid page of two lines. Several changes touch the second
  // line, which proves that checking goes on past the first.
  auto broken = [](auto change) {
    InstanceConsolePage p = page(2);
    change(p);
    return MarshalInstanceConsolePage(p);
  };
  // The value "\xc3" is the lead byte of a two-byte character without its second byte. The lengths
  // 4097, 65 and 101 are each one above their limit.
  const std::vector<std::pair<const char*, Result<Bytes>>> refused = {
      {"201 lines", MarshalInstanceConsolePage(page(201))},
      {"empty text", broken([](InstanceConsolePage& p) { p.Lines[1].Text.clear(); })},
      {"4097-byte text", broken([](InstanceConsolePage& p) { p.Lines[1].Text = std::string(4097, 'x'); })},
      {"text not UTF-8", broken([](InstanceConsolePage& p) { p.Lines[1].Text = "\xc3"; })},
      {"lower-case source", broken([](InstanceConsolePage& p) { p.Lines[0].Source = "stdout"; })},
      {"line time 0", broken([](InstanceConsolePage& p) { p.Lines[0].ObservedAtUnixMS = 0; })},
      {"page time 0", broken([](InstanceConsolePage& p) { p.ObservedAtUnixMS = 0; })},
      {"process state", broken([](InstanceConsolePage& p) { p.ProcessState = "EXITED"; })},
      {"65-byte run ID", broken([](InstanceConsolePage& p) { p.RunID = std::string(65, 'r'); })},
      {"101-byte cursor", broken([](InstanceConsolePage& p) { p.NextCursor = std::string(101, 'c'); })},
  };
  for (const auto& [name, got] : refused) {
    // ASSERT ends the test here if a page was accepted, so error() below is read only from a
    // failed result.
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), ErrMalformedEnvelope) << name;
  }
}

TEST(StoragePayload, FormAndStrictJSON) {
  auto payload = MarshalReadInstanceInstallDirectoryRequest(kHost, kInstance);
  ASSERT_TRUE(payload);
  // The expected text has no white space, and its keys follow the order in which the record lists
  // its fields.
  const std::string json = R"({"host_id":")" + kHost + R"(","instance_id":")" + kInstance + R"("})";
  EXPECT_EQ(*payload, jsonPayload(json));
  auto back = UnmarshalReadInstanceInstallDirectoryRequest(*payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->HostID, kHost);
  EXPECT_EQ(back->InstanceID, kInstance);

  // Each payload below damages the wrapping and leaves the JSON text alone, apart from the varint
  // one, which has no text at all. In the cut payload the length prefix promises one byte more
  // than is there.
  Bytes trailing_byte = jsonPayload(json);
  trailing_byte.push_back(0);
  Bytes second_field = jsonPayload(json);
  wire::AppendStringField(second_field, 2, "x");
  Bytes wrong_field;
  wire::AppendStringField(wrong_field, 2, json);
  Bytes varint_field;
  wire::AppendVarintField(varint_field, 1, 1);
  Bytes cut = jsonPayload(json);
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  };
  // The oversized case is padded with spaces. White space after the value is accepted, as the
  // first case shows, so only the size can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"trailing white space", jsonPayload(json + " \n\t"), true},
      {"second JSON value", jsonPayload(json + " {}"), false},
      {"unknown key", jsonPayload(R"({"host_id":")" + kHost + R"(","instance_id":")" + kInstance + R"(","x":1})"), false},
      {"repeated key", jsonPayload(R"({"host_id":")" + kHost + R"(","host_id":")" + kHost + R"(","instance_id":")" + kInstance + R"("})"), false},
      {"not an object", jsonPayload("[]"), false},
      {"trailing byte", trailing_byte, false},
      {"second field", second_field, false},
      {"field 2", wrong_field, false},
      {"varint field 1", varint_field, false},
      {"cut", cut, false},
      {"empty", Bytes{}, false},
      {"version 4 instance", jsonPayload(R"({"host_id":")" + kHost + R"(","instance_id":")" + kVersion4 + R"("})"), false},
      {"over 262144 bytes", jsonPayload(json + std::string(maximumStoragePayloadBytes, ' ')), false},
  };
  for (const Case& c : cases) {
    auto got = UnmarshalReadInstanceInstallDirectoryRequest(c.payload);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), ErrMalformedEnvelope) << c.name;
    }
  }
  EXPECT_EQ(MarshalReadInstanceInstallDirectoryRequest(kHost, kVersion4).error(), ErrMalformedEnvelope);
  // A record whose JSON passes the size cap is refused by the encoder too.
  InstanceStorageRequest huge;
  // The parent alone reaches the cap, and the quotes and keys around it take the JSON past it. The
  // identifiers are empty, but marshalStoragePayload does not look at them.
  huge.Parent = std::string(maximumStoragePayloadBytes, 'p');
  EXPECT_EQ(marshalStoragePayload(huge).error(), ErrMalformedEnvelope);
}

TEST(DirectoryMessages, InstallAndModDirectories) {
  // The window from 1000 to 6000 is exactly 5000 ms, the widest one accepted.
  InstanceInstallDirectory d{kHost, kInstance, "/srv/games/one", {}, 1000, 6000};
  auto bytes = MarshalInstanceInstallDirectory(d);
  ASSERT_TRUE(bytes);  // a zero identity is encoded for the game's directory
  // The file identity is written as an array of sixteen numbers, not as text, and a zero identity
  // is still written out in full.
  EXPECT_EQ(*bytes, jsonPayload(R"({"host_id":")" + kHost + R"(","instance_id":")" + kInstance +
                                R"(","install_path":"/srv/games/one","identity":{"volume_serial":0,"file_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]},"observed_at_unix_ms":1000,"expires_at_unix_ms":6000})"));
  // Works on a copy, so a change made by one expectation does not carry over to the next.
  auto with = [&](auto change) {
    InstanceInstallDirectory copy = d;
    change(copy);
    return MarshalInstanceInstallDirectory(copy);
  };
  // The window is 5001 ms here, one too many, and has no width at all in the next case.
  EXPECT_FALSE(with([](auto& x) { x.ExpiresAtUnixMS = 6001; }));
  EXPECT_FALSE(with([](auto& x) { x.ExpiresAtUnixMS = 1000; }));
  // The window of 10 ms would be fine by itself, so the refusal comes from the observation time of
  // 0.
  EXPECT_FALSE(with([](auto& x) { x.ObservedAtUnixMS = 0; x.ExpiresAtUnixMS = 10; }));
  // The accepted paths in this test are POSIX ones; a drive path and a path with a ".." part are
  // both refused.
  EXPECT_FALSE(with([](auto& x) { x.InstallPath = "C:\\Games"; }));
  EXPECT_FALSE(with([](auto& x) { x.InstallPath = "/srv/../etc"; }));
  EXPECT_FALSE(with([&](auto& x) { x.HostID = kVersion4; }));

  ModInstallDirectory m{kHost, kInstance, kPackage, "/srv/mods/p", {9, {1}}, 1000, 6000};
  EXPECT_TRUE(MarshalModInstallDirectory(m));
  // The same empty identity that the game's directory was encoded with above is refused for a mod.
  ModInstallDirectory zero = m;
  zero.Identity = {};
  EXPECT_EQ(MarshalModInstallDirectory(zero).error(), ErrMalformedEnvelope);
  ModInstallDirectory late = m;
  late.ExpiresAtUnixMS = 6001;
  EXPECT_EQ(MarshalModInstallDirectory(late).error(), ErrMalformedEnvelope);

  auto request = MarshalReadModInstallDirectoryRequest(kHost, kInstance, kPackage);
  ASSERT_TRUE(request);
  auto back = UnmarshalReadModInstallDirectoryRequest(*request);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PackageRef, kPackage);
  EXPECT_EQ(MarshalReadModInstallDirectoryRequest(kHost, kInstance, kVersion4).error(), ErrMalformedEnvelope);
  // The JSON is written by hand because the request encoder would itself refuse "p" as a package,
  // and the point is that the decoder checks it too.
  EXPECT_EQ(UnmarshalReadModInstallDirectoryRequest(jsonPayload(R"({"host_id":")" + kHost + R"(","instance_id":")" +
                                                                kInstance + R"(","package_ref":"p"})"))
                .error(),
            ErrMalformedEnvelope);
}

// Every identifier field of the desktop operations that carry the game
// host's identifiers takes the game host's rule: canonical lower-case text
// of version 7, the variant digit not looked at.
TEST(DirectoryMessages, EachIdentifierFieldTakesTheGameHostRule) {
  using Decode = std::function<bool(const std::string& host, const std::string& instance, const std::string& package)>;
  struct Operation {
    const char* name;
    std::vector<int> fields;  // of host (0), instance (1) and package (2), those the request carries
    Decode decode;
  };
  // Each decoder takes all three identifiers and ignores those its request does not carry. The
  // storage request leaves out the parent and the key version, so it also shows that missing keys
  // are accepted there.
  const Operation operations[] = {
      {"35 instance storage", {0, 1},
       [](const std::string& host, const std::string& instance, const std::string&) {
         return bool(UnmarshalInstanceStorageRequest(jsonPayload(R"({"host_id":")" + host + R"(","instance_id":")" +
                                                                 instance + R"(","action":"REFRESH"})")));
       }},
      {"36 console", {1},
       [](const std::string&, const std::string& instance, const std::string&) {
         return bool(UnmarshalReadInstanceConsoleRequest(P{}.varint(3, 4352).text(1, instance).b));
       }},
      {"39 install directory", {0, 1},
       [](const std::string& host, const std::string& instance, const std::string&) {
         return bool(UnmarshalReadInstanceInstallDirectoryRequest(
             jsonPayload(R"({"host_id":")" + host + R"(","instance_id":")" + instance + R"("})")));
       }},
      {"46 mod directory", {0, 1, 2},
       [](const std::string& host, const std::string& instance, const std::string& package) {
         return bool(UnmarshalReadModInstallDirectoryRequest(jsonPayload(
             R"({"host_id":")" + host + R"(","instance_id":")" + instance + R"(","package_ref":")" + package + R"("})")));
       }},
  };
  struct Text {
    std::string id;
    bool ok;
  };
  // The first three texts vary the digit that opens the fourth group, b, c and 0, and all pass.
  // The rest fail for the version, for upper case and for missing hyphens.
  const Text texts[] = {
      {"0190f5b2-7c3d-7a4e-bf00-0123456789a4", true},
      {"0190f5b2-7c3d-7a4e-cf00-0123456789a4", true},  // another variant
      {"0190f5b2-7c3d-7a4e-0f00-0123456789a4", true},
      {kVersion4, false},
      {"0190F5B2-7C3D-7A4E-8F00-0123456789A4", false},
      {"0190f5b27c3d7a4e8f000123456789a4", false},
  };
  for (const Operation& op : operations) {
    // Proves that the request is accepted with good identifiers first; otherwise the refusals
    // below could have some other cause.
    ASSERT_TRUE(op.decode(kHost, kInstance, kPackage)) << op.name;
    for (int field : op.fields) {
      for (const Text& t : texts) {
        // Reset for every text so that exactly one field departs from the accepted values. The
        // eight listed fields and six texts make 48 decodes.
        std::string ids[3] = {kHost, kInstance, kPackage};
        ids[field] = t.id;
        EXPECT_EQ(op.decode(ids[0], ids[1], ids[2]), t.ok) << op.name << ", field " << field << ": " << t.id;
      }
    }
  }
}

// The extra text goes in right after the action and must bring its own leading comma, as in
// ,"parent":"/srv/x". Without it the result is a valid request for any known action.
std::string storageRequest(std::string_view action, std::string_view extra = "") {
  return R"({"host_id":")" + kHost + R"(","instance_id":")" + kInstance + R"(","action":")" +
         std::string(action) + "\"" + std::string(extra) + R"(,"host_key_version":3})";
}

TEST(InstanceStorageMessages, Request) {
  // The create body contains spaces on purpose: decoding keeps its text as it was sent, while
  // encoding it again below removes them.
  auto got = UnmarshalInstanceStorageRequest(
      jsonPayload(storageRequest("REQUEST", R"(,"create_body": {"a": [1, 2]},"create_operation":"op","game_id":"g")")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreateBody.text, R"({"a": [1, 2]})");
  EXPECT_EQ(got->CreateOperation, "op");
  EXPECT_EQ(got->GameID, "g");
  EXPECT_EQ(got->HostKeyVersion, 3u);
  // Empty optional keys are left out; the create body is written compacted.
  InstanceStorageRequest minimal{kHost, kInstance, "", {}, "", "", "DESCRIBE", 0};
  // The parent is written even when empty, whereas the game, create body and create operation keys
  // disappear, because only those three are marked omitempty.
  EXPECT_EQ(marshalStoragePayload(minimal),
            jsonPayload(R"({"host_id":")" + kHost + R"(","instance_id":")" + kInstance +
                        R"(","parent":"","action":"DESCRIBE","host_key_version":0})"));
  got->Parent.clear();
  // Goes through the encoder and back to show that the body changes only in its white space and
  // that the request is still accepted.
  auto again = marshalStoragePayload(*got);
  ASSERT_TRUE(again);
  auto reread = UnmarshalInstanceStorageRequest(*again);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->CreateBody.text, R"({"a":[1,2]})");

  // A create body of exactly n bytes of raw JSON.
  auto body = [](std::size_t n) { return R"(,"create_body":")" + std::string(n - 2, 'b') + "\""; };
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  // The body helper counts the two quotes, so body(131072) is 131070 letters and lands exactly on
  // the limit. An empty object still counts as a create body, which is why "PREPARE" with {} is
  // refused.
  const std::vector<Case> cases = {
      {"select with parent", storageRequest("SELECT", R"(,"parent":"/srv/x")"), true},
      {"check draft with parent", storageRequest("CHECK_DRAFT", R"(,"parent":"/srv/x")"), true},
      {"describe with parent", storageRequest("DESCRIBE", R"(,"parent":"/srv/x")"), false},
      {"prepare with create body", storageRequest("PREPARE", R"(,"create_body":{})"), false},
      {"prepare with create operation", storageRequest("PREPARE", R"(,"create_operation":"op")"), false},
      {"request body 131072", storageRequest("REQUEST", body(131072)), true},
      {"request body 131073", storageRequest("REQUEST", body(131073)), false},
      {"unknown action", storageRequest("describe"), false},
      {"unknown key", storageRequest("REFRESH", R"(,"extra":1)"), false},
      {"version 4 host", R"({"host_id":")" + kVersion4 + R"(","instance_id":")" + kInstance + R"(","action":"REFRESH"})", false},
      {"negative key version", storageRequest("RELEASE", R"(,"host_key_version":-1)"), false},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalInstanceStorageRequest(jsonPayload(c.json));
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ErrMalformedEnvelope) << c.name;
    }
  }
}

TEST(InstanceStorageMessages, ResponseJSON) {
  InstanceStorageResponse r;
  r.Reference = {kInstance, kPackage, 1};
  r.DisplayPath = "/srv/x";
  r.TotalBytes = 10;
  r.AvailableBytes = 4;
  // The half second checks how fractions are printed: 500 ms becomes ".5" with no trailing zeros,
  // while the whole second below gets no fraction.
  r.ObservedAt = FromUnixMilli(1'700'000'000'500);
  r.ExpiresAt = FromUnixMilli(1'700'000'030'000);
  auto bytes = marshalStoragePayload(r);
  ASSERT_TRUE(bytes);
  // The draft and both pending keys are left out when empty. The volume label stays as an empty
  // string and the proof becomes null, so a reader can count on finding those two keys.
  EXPECT_EQ(*bytes, jsonPayload(R"({"reference":{"instance_id":")" + kInstance + R"(","candidate_id":")" + kPackage +
                                R"(","candidate_revision":1},"display_path":"/srv/x","volume_label":"","total_bytes":10,"available_bytes":4,"observed_at":"2023-11-14T22:13:20.5Z","expires_at":"2023-11-14T22:13:50Z","proof":null})"));
  r.Draft = InstanceStorageDescription{"/home/p"};
  r.PendingBody.text = "{}";
  // These two bytes encode to "+/8=", which covers both characters that set standard base64 apart
  // from the URL-safe alphabet, and the padding as well.
  r.Proof = {0xfb, 0xff};
  auto full = marshalStoragePayload(r);
  ASSERT_TRUE(full);
  // Takes the JSON back out of the payload so that its two ends can be searched. The pending
  // operation is still empty, so the proof follows directly after the pending body.
  auto json = storagePayloadJSON(*full);
  ASSERT_TRUE(json);
  const std::string text(*json);
  EXPECT_NE(text.find(R"({"draft":{"default_parent":"/home/p"},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pending_body":{},"proof":"+/8="})"), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::desktop::ipc
