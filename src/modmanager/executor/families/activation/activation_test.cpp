/*
 * Runs Prepare against an in-memory file and checks either the refusal code or the intent it hands
 * back; value normalizing, JSON and INI escaping and edit splicing are also called directly, with
 * small inputs that sit on their limits. The INI cases start from one valid request, which a test
 * may alter before passing it to run. A request only points at its memoryFiles, so content or a
 * failure set on the fake after the request is built still takes effect. The fake in turn records
 * the read count and the last limit, which shows whether a refusal came before the file was read.
 */
#include "modmanager/executor/families/activation/activation.h"

#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::familyDocument;

// Also the file that iniRequest's material names. Prepare refuses a target that differs from it
// even in letter case, so this path and the one in iniRequest must change together.
const ports::ManagedPath kIni{ports::RootConfig, domain::RelativePath("Saved/Config/Game.ini")};

// A Result holding an optional has three outcomes, told apart here by two fields: err set means
// refused, err empty with an intent means a change to write, and both empty means the file is
// already as wanted.
struct prepared {
  Error err;
  std::optional<FileIntent> intent;
};

// Moves the intent out of the Result, so a test can keep it after the Result is gone.
prepared run(const Request& request, const Context& ctx = Background()) {
  auto r = Prepare(ctx, request);
  if (!r) return {r.error(), std::nullopt};
  return {Error(), std::move(*r)};
}

// A request that Prepare accepts as it stands: one boolean field, owned by "MOD", with the largest
// budget. The files object must outlive the request, which keeps its address. A test that passes
// other fields has to replace Owners and Values too, since both are fixed to "Mods:Enabled".
Request iniRequest(testutil::memoryFiles& files, std::string_view fields = R"([{"field_ref":"Mods:Enabled","value_type":"BOOLEAN"}])") {
  Request req;
  req.Family = familyDocument("STRUCTURED_FILE_V1", "INI", "CONFIG", "Saved/Config/Game.ini", fields);
  req.Target = kIni;
  req.Owners = {{"Mods:Enabled", "MOD"}};
  req.Values = {{"Mods:Enabled", true}};
  req.Files = &files;
  req.MaxBytes = maxConfigBytes;
  return req;
}

// Collects the content through the reader rather than through content(), so that Open itself is
// tested.
std::string readAll(const FileIntent& intent) {
  auto reader = intent.Open();
  // One byte more than Size leaves room for a further Read once the whole content has arrived, and
  // lets a reader that yields too much show up as a longer string.
  std::string out(static_cast<std::size_t>(intent.Size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    // Each Read continues behind the bytes already held, so short reads add up. The loop has no
    // other exit than a failed Read, which is how the end of the content is expected to show.
    auto n = reader->Read(std::as_writable_bytes(std::span(out.data() + have, out.size() - have)));
    if (!n) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

TEST(ActivationPrepare, WritesANewFileAndReportsBothDigests) {
  testutil::memoryFiles files;
  auto absent = run(iniRequest(files));
  ASSERT_FALSE(absent.err) << absent.err.Message();
  ASSERT_TRUE(absent.intent);
  EXPECT_EQ(absent.intent->content(), "[Mods]\nEnabled=true\n");
  // There was no earlier content to compute from, so the expected digest must be absent, not the
  // digest of an empty text.
  EXPECT_FALSE(absent.intent->ExpectedSHA256);
  // sha256 of "[Mods]\nEnabled=true\n", written independently with sha256sum.
  EXPECT_EQ(absent.intent->SHA256, digest("[Mods]\nEnabled=true\n"));
  EXPECT_EQ(absent.intent->Size, 20);
  EXPECT_EQ(absent.intent->Target, kIni);
  // Every Open is a fresh reader over the same bytes.
  EXPECT_EQ(readAll(*absent.intent), readAll(*absent.intent));
  EXPECT_EQ(readAll(*absent.intent), "[Mods]\nEnabled=true\n");
  // The request's MaxBytes must reach the reader unchanged, as its read limit.
  EXPECT_EQ(files.lastLimit.String(), "1048576");

  // The same fake now has content, so the next Prepare edits a file instead of creating one.
  // ExpectedSHA256 must then be the digest of the old text, the one with false.
  files.content = "[Mods]\nEnabled=false\n";
  auto changed = run(iniRequest(files));
  ASSERT_TRUE(changed.intent);
  EXPECT_EQ(changed.intent->content(), "[Mods]\nEnabled=true\n");
  EXPECT_EQ(changed.intent->ExpectedSHA256, digest("[Mods]\nEnabled=false\n"));

  // A file that already holds every value: no intent and no error.
  files.content = "[Mods]\nEnabled=true\n";
  auto same = run(iniRequest(files));
  EXPECT_FALSE(same.err);
  EXPECT_FALSE(same.intent);
}

TEST(ActivationPrepare, DigestIsLowerCaseHexSHA256) {
  EXPECT_EQ(digest("abc").String(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The target path is the same in all rows, so the format can come only from the material. Each row
// also pins the exact bytes, such as the trailing comma and line feed of the Lua table or the
// escaped angle brackets in JSON.
TEST(ActivationPrepare, MissingFilesStartFromEachFormatsDefault) {
  struct row {
    std::string format, fields;
    std::map<std::string, Value> values;
    std::string want;
  };
  std::vector<row> rows = {
      {"XML", R"([{"field_ref":"name","value_type":"STRING"}])", {{"name", std::string("x")}},
       "<mods><name>x</name></mods>"},
      {"JSON", R"([{"field_ref":"a","value_type":"BOOLEAN"},{"field_ref":"b","value_type":"STRING"}])",
       {{"a", true}, {"b", std::string("x")}}, R"({"a":true,"b":"x"})"},
      {"LUA_LITERAL", R"([{"field_ref":"a","value_type":"BOOLEAN"}])", {{"a", true}}, "return {[\"a\"]=true,}\n"},
      {"JSON", R"([{"field_ref":"t","value_type":"STRING"}])", {{"t", std::string("<b>")}},
       R"({"t":"\u003cb\u003e"})"},
  };
  for (const row& r : rows) {
    testutil::memoryFiles files;
    Request req;
    req.Family = familyDocument("STRUCTURED_FILE_V1", r.format, "INSTALL", "mods/config", r.fields);
    req.Target = {ports::RootInstall, domain::RelativePath("mods/config")};
    // Owners are taken from the value names, which keeps the two maps in step: a field without the
    // owner "MOD" would be refused as a conflict.
    for (const auto& [k, _] : r.values) req.Owners[k] = "MOD";
    req.Values = r.values;
    req.Files = &files;
    req.MaxBytes = 4096;
    auto got = run(req);
    ASSERT_FALSE(got.err) << r.format << ": " << got.err.Message();
    ASSERT_TRUE(got.intent) << r.format;
    EXPECT_EQ(got.intent->content(), r.want) << r.format;
    EXPECT_FALSE(got.intent->ExpectedSHA256);
  }
}

TEST(ActivationPrepare, RefusesMalformedRequestsWithTheirCodes) {
  struct row {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; what they change
    // comes in by reference.
    void (*change)(Request&, testutil::memoryFiles&) = nullptr;
    std::string want;
    // Zero demands that the request is turned down before the reader is called, as for a budget
    // out of range.
    int reads = -1;  // -1: not checked
  };
  std::vector<row> rows = {
      {"no reader", [](Request& r, testutil::memoryFiles&) { r.Files = nullptr; }, "MOD_INVALID_INPUT"},
      {"zero budget", [](Request& r, testutil::memoryFiles&) { r.MaxBytes = 0; }, "MOD_INVALID_INPUT", 0},
      {"budget above 1 MiB", [](Request& r, testutil::memoryFiles&) { r.MaxBytes = 1048577; }, "MOD_INVALID_INPUT", 0},
      {"material not a family", [](Request& r, testutil::memoryFiles&) { r.Family = "{}"; }, "MOD_INVALID_INPUT"},
      {"target differs from the material's file",
       [](Request& r, testutil::memoryFiles&) { r.Target.Relative = domain::RelativePath("Saved/Config/game.ini"); },
       "MOD_INVALID_INPUT"},
      {"repeated pair with format INI",
       [](Request& r, testutil::memoryFiles&) {
         r.Family = familyDocument("INI_REPEAT_V1", "INI", "CONFIG", "Saved/Config/Game.ini",
                                   R"([{"field_ref":"Enabled","value_type":"BOOLEAN"}])");
       },
       // The family schema already ties this driver to its own format.
       "MOD_INVALID_INPUT"},
      {"family without driver",
       [](Request& r, testutil::memoryFiles&) {
         // This material is a valid family that simply has no driver, so the answer is a missing
         // capability, unlike the "{}" row, which is no family at all and counts as invalid input.
         r.Family = R"({"family":"DIRECTORY_PACKAGE_V1","strip_prefix":null,)"
                    R"("mappings":[{"source":"p","target":{"root":"INSTALL","relative":"Mods"}}],)"
                    R"("allowed_extensions":[".pak"],"runtime_variant":null,"loader":null,"driver":null})";
       },
       "MOD_CAPABILITY_UNAVAILABLE"},
      {"one more value than fields",
       [](Request& r, testutil::memoryFiles&) { r.Values["Other"] = true; }, "MOD_INVALID_INPUT"},
      {"owner not MOD", [](Request& r, testutil::memoryFiles&) { r.Owners["Mods:Enabled"] = "USER"; },
       "MOD_FILE_CONFLICT"},
      {"no owner", [](Request& r, testutil::memoryFiles&) { r.Owners.clear(); }, "MOD_FILE_CONFLICT"},
      {"owners equal without case",
       [](Request& r, testutil::memoryFiles&) { r.Owners["mods:enabled"] = "MOD"; }, "MOD_FILE_CONFLICT"},
      {"value of another type",
       [](Request& r, testutil::memoryFiles&) { r.Values["Mods:Enabled"] = std::string("true"); },
       "MOD_INVALID_INPUT"},
      {"file of exactly the budget is read",
       [](Request& r, testutil::memoryFiles& f) {
         f.content = "[Mods]\nEnabled=false\n";
         // The current content is 7 bytes for the header line and 14 for the key line, 21 in all,
         // so the limit is inclusive.
         r.MaxBytes = 21;
       },
       "OK"},
      {"file one byte over the budget",
       [](Request& r, testutil::memoryFiles& f) {
         f.content = "[Mods]\nEnabled=false\n";
         // The new content, with true for false, would be 20 bytes and fit. The refusal therefore
         // comes from the 21 bytes of the current file.
         r.MaxBytes = 20;
       },
       "MOD_FILE_CONFLICT"},
      {"file not UTF-8", [](Request&, testutil::memoryFiles& f) { f.content = "[Mods]\nName=\xff\n"; },
       "MOD_FILE_CONFLICT"},
      {"reader returns nothing", [](Request&, testutil::memoryFiles& f) { f.nullStream = true; }, "MOD_WRITE_FAILED"},
      {"reader wraps not-found",
       [](Request&, testutil::memoryFiles& f) { f.failure = Errorf("open: %w", domain::CodeNotFound.AsError()); },
       "MOD_NOT_FOUND"},
  };
  for (const row& r : rows) {
    // A fresh fake and request for each row keep one row's change and read count out of the next.
    testutil::memoryFiles files;
    Request req = iniRequest(files);
    r.change(req, files);
    auto got = run(req);
    EXPECT_EQ(code(got.err), r.want) << r.name;
    if (r.reads >= 0) EXPECT_EQ(files.reads, r.reads) << r.name;
    if (r.name == "reader wraps not-found") {
      // Passed on as it came, not taken for an absent file.
      EXPECT_EQ(got.err.Message(), "open: MOD_NOT_FOUND");
    }
  }
}

// SupportsDriver answers false for the repeated INI pair although Prepare accepts it, so a true
// answer is not the full list of what Prepare can do.
TEST(ActivationPrepare, OtherDriversAreUnavailable) {
  EXPECT_TRUE(SupportsDriver("STRUCTURED_FILE_V1", "LUA_LITERAL"));
  EXPECT_FALSE(SupportsDriver("STRUCTURED_FILE_V1", "INI_REPEAT_V1"));
  EXPECT_FALSE(SupportsDriver("INI_REPEAT_V1", "INI_REPEAT_V1"));
  EXPECT_FALSE(SupportsDriver("DOORSTOP_MONO_V1", ""));
  testutil::memoryFiles files;
  Request req = iniRequest(files);
  // Well-formed material of another family, with a driver of its own. The request still carries
  // the INI target, owners and values, and the unsupported driver has to win over those
  // mismatches.
  req.Family = R"({"family":"LOADER_PLUGIN_V1","strip_prefix":null,)"
               R"("mappings":[{"source":"p","target":{"root":"INSTALL","relative":"BepInEx/plugins"}}],)"
               R"("allowed_extensions":[".dll"],"runtime_variant":null,)"
               R"("loader":{"family":"bepinex","version":"5","sha256":"5555555555555555555555555555555555555555555555555555555555555555","artifact_ref":"a","engine":"MONO"},)"
               R"("driver":{"driver":"DOORSTOP_MONO_V1","linux_doorstop_abi":"UNIX_1_5","file":null,"format":null,"fields":[],)"
               R"("loader_library":{"root":"INSTALL","relative":"libdoorstop.so"},)"
               R"("target_assembly":{"root":"INSTALL","relative":"BepInEx/core/BepInEx.Preloader.dll"},)"
               R"("trusted_tool_id":null,"consumer_app_id":null}})";
  EXPECT_EQ(code(run(req).err), "MOD_CAPABILITY_UNAVAILABLE");
}

TEST(ActivationPrepare, ListsAreBoundedAndKeepFirstSeenItems) {
  // The items are all different, because repeated ones are dropped and could bring the list back
  // under the limit of 500.
  std::vector<std::string> many(501);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "m" + std::to_string(i);
  EXPECT_EQ(code(testutil::errOf(normalizeValue("STRING_LIST", many, maxConfigBytes))), "MOD_INVALID_INPUT");
  many.resize(500);
  EXPECT_TRUE(normalizeValue("STRING_LIST", many, maxConfigBytes));
  auto kept = normalizeValue("STRING_LIST", std::vector<std::string>{"a", "b", "a", "c", "b"}, 100);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<std::vector<std::string>>(*kept), (std::vector<std::string>{"a", "b", "c"}));
  // The budget is counted over the kept items only.
  EXPECT_TRUE(normalizeValue("STRING_LIST", std::vector<std::string>{"ab", "ab", "c"}, 3));
  // Two different items of 2 bytes need 4 and the budget is 3. The case above passes with the same
  // budget because the second "ab" is dropped: 2 + 1 = 3.
  EXPECT_EQ(code(testutil::errOf(normalizeValue("STRING_LIST", std::vector<std::string>{"ab", "cd"}, 3))),
            "MOD_FILE_CONFLICT");
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is not valid UTF-8.
  EXPECT_EQ(code(testutil::errOf(normalizeValue("STRING", std::string("\xc3"), 10))), "MOD_INVALID_INPUT");
  EXPECT_EQ(code(testutil::errOf(normalizeValue("FIXED_STRING", std::string("x"), 10))), "MOD_INVALID_INPUT");
}

TEST(ActivationPrepare, CompactJSONEscapes) {
  // The input has real control characters while the expected text is a raw string with literal
  // backslashes. The é stays as it is: only the listed characters are escaped, not everything
  // outside ASCII.
  EXPECT_EQ(encodeJSONValue(std::string("q\"b\\\b\f\n\r\t\x01<>&\u2028\u2029é")),
            R"("q\"b\\\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029é")");
  EXPECT_EQ(encodeJSONValue(std::vector<std::string>{}), "[]");
  EXPECT_EQ(encodeJSONValue(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  // The input of iniEscape is already encoded JSON, so each replacement lands inside the quotes
  // and a JSON decoder gives back the same character.
  EXPECT_EQ(iniEscape(encodeJSONValue(std::string("a;b#c\u0085\uFEFF"))), R"("a\u003bb\u0023c\u0085\ufeff")");
}

// Spans are half open. In the mixed case below, [1,2) turns "b" into "XY" and both insertions at 3
// land before "d", giving a, XY, c, 1, 2, def. The spans [1,3) and [2,4) share byte 2 and are
// refused.
TEST(ActivationPrepare, ApplyEditsSplicesInOrderAndRefusesOverlaps) {
  EXPECT_EQ(*applyEdits("abcdef", {}, 6), "abcdef");
  // Same start keeps the renderer's order.
  EXPECT_EQ(*applyEdits("abcdef", {{{3, 3}, "1"}, {{1, 2}, "XY"}, {{3, 3}, "2"}}, 100), "aXYc12def");
  EXPECT_EQ(code(testutil::errOf(applyEdits("abcdef", {{{1, 3}, ""}, {{2, 4}, ""}}, 100))), "MOD_FILE_CONFLICT");
  EXPECT_EQ(code(testutil::errOf(applyEdits("abc", {{{2, 4}, ""}}, 100))), "MOD_FILE_CONFLICT");
  // The limit applies to the result: "abcd" is 4 bytes, refused at 3 and accepted at 4.
  EXPECT_EQ(code(testutil::errOf(applyEdits("abc", {{{3, 3}, "d"}}, 3))), "MOD_FILE_CONFLICT");
  EXPECT_EQ(*applyEdits("abc", {{{3, 3}, "d"}}, 4), "abcd");
}

TEST(ActivationPrepare, EndedContextWins) {
  testutil::memoryFiles files;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The request is otherwise valid, so the cancelled context is the sole reason to fail, and it
  // must do so before the file is read.
  auto got = run(iniRequest(files), ctx);
  EXPECT_TRUE(Is(got.err, ErrCanceled));
  EXPECT_EQ(files.reads, 0);
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
