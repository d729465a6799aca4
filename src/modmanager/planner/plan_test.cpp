/*
 * Exercises the plan parsers with JSON text put together in place: command() and item() build a
 * plan command, and document() wraps such a command in a whole plan document. The tests pass that
 * text, or a slightly altered copy, to ParsePlanCommand, DecodePlanDocument and DecodeCandidate,
 * then check either the decoded fields or the kind of error. One test also encodes a decoded
 * document and decodes it again to show that records survive the trip. The last test pins the
 * exact text of native info keys, escapes included, and one content digest. The helpers keep no
 * state, so the tests can run in any order.
 */
#include "modmanager/planner/plan.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/planner/planner_test_plans.h"

namespace qb::modmanager::planner {
namespace {

using testutil::Dec;
using testutil::VersionJSON;
using testutil::kIdempotency;
using testutil::kOtherRef;
using testutil::kPackageRef;
using testutil::kSourceID;

// Splices items in unchanged, so several items are passed as objects already joined by commas. The
// revision "4" and generation "2" are fixed here, and the assertions on the parsed reorder command
// read back those same numbers.
std::string command(const std::string& action, const std::string& items) {
  return R"({"action":")" + action + R"(","items":[)" + items +
         R"(],"expected_instance_revision":"4","expected_generation":"2","idempotency_key":")" + kIdempotency +
         R"("})";
}
// Only ref is quoted here. The other three arguments are raw JSON, so the caller chooses the type:
// "null" gives a JSON null, "true" a boolean, and "\"1.0\"" a string.
std::string item(const std::string& ref, const std::string& version, const std::string& enabled,
                 const std::string& order) {
  return R"({"package_ref":")" + ref + R"(","version_id":)" + version + R"(,"enabled":)" + enabled +
         R"(,"order":)" + order + "}";
}

TEST(PlanCommand, ParsesEveryShapeAndRefusesRepeats) {
  const std::string a = kPackageRef;
  const std::string b = kOtherRef;
  struct Case {
    const char* name;
    std::string body;
    // Whether the parser must accept the body. The refused bodies are well-formed JSON too, so
    // they fail on the rules for commands and not on syntax.
    bool ok;
  } cases[] = {
      {"install", command("INSTALL", item(a, "\"1.0\"", "null", "null")), true},
      {"enable", command("ENABLE", item(a, "null", "true", "null")), true},
      {"disable", command("DISABLE", item(a, "null", "false", "null")), true},
      {"uninstall", command("UNINSTALL", item(a, "null", "null", "null")), true},
      {"reorder distinct", command("REORDER", item(a, "null", "null", "\"1\"") + "," + item(b, "null", "null", "\"2\"")),
       true},
      {"change loader", command("CHANGE_LOADER", item(a, "\"2.0\"", "null", "null")), true},
      {"same package twice", command("UNINSTALL", item(a, "null", "null", "null") + "," + item(a, "null", "null", "null")),
       false},
      {"same order twice",
       command("REORDER", item(a, "null", "null", "\"3\"") + "," + item(b, "null", "null", "\"3\"")), false},
      {"latest", command("INSTALL", item(a, "\"latest\"", "null", "null")), false},
      {"enable with version", command("ENABLE", item(a, "\"1.0\"", "true", "null")), false},
      {"reorder without order", command("REORDER", item(a, "null", "null", "null")), false},
      {"two loaders", command("CHANGE_LOADER", item(a, "\"1\"", "null", "null") + "," + item(b, "\"1\"", "null", "null")),
       false},
      {"missing selection key", command("UNINSTALL", R"({"package_ref":")" + a + R"(","version_id":null,"enabled":null})"),
       false},
      {"null generation",
       R"({"action":"UNINSTALL","items":[)" + item(a, "null", "null", "null") +
           R"(],"expected_instance_revision":"4","expected_generation":null,"idempotency_key":")" + kIdempotency + "\"}",
       false},
  };
  for (const Case& c : cases) {
    Result<PlanCommand> got = ParsePlanCommand(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // The error is read only when there is one. If a bad body were accepted, the line above has
    // already reported it, and the loop goes on to the next case.
    if (!c.ok && !got) EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << c.name;
  }
  Result<PlanCommand> reorder =
      ParsePlanCommand(command("REORDER", item(a, "null", "null", "\"1\"") + "," + item(b, "null", "null", "\"2\"")));
  ASSERT_TRUE(reorder);
  EXPECT_EQ(reorder->Action, "REORDER");
  // The size must hold before Items[1] is read, so this stops the test where an EXPECT would let
  // it run on past the end.
  ASSERT_EQ(reorder->Items.size(), 2u);
  // The order was sent as the string "2" and arrives as a decimal. Items keep the order of the
  // request: the second one sent is the second one here.
  EXPECT_EQ(reorder->Items[1].Order, Dec(2));
  EXPECT_EQ(reorder->Generation, Dec(2));
  EXPECT_EQ(reorder->InstanceRevision, Dec(4));
}

// A small valid document as text, so that tests can change its text.
std::string document(const std::string& before_version = "null", const std::string& extra_top = "",
                     const std::string& extra_entry = "", const std::string& infos = "") {
  // The same identity text goes into the solver's after entry and the top-level before entry, so
  // both describe one package.
  const std::string id = R"({"package_ref":")" + std::string(kPackageRef) + R"(","source_id":")" + kSourceID +
                         R"(","ecosystem_id":"palworld","package_id":"pkg-ab"})";
  // before_version sets only the version of the top-level before entry; the solver's entry has a
  // full version in every case. extra_entry lands in both of these entries, infos follows
  // native_deployment, and extra_top comes last before the closing brace. Each extra must begin
  // with its own comma, as in ,"unknown":1, or the text stops being JSON.
  return R"({"routing_scope":"TEST","command":)" + command("INSTALL", item(kPackageRef, "\"1.0.0\"", "null", "null")) +
         R"(,"session_version":"3","materials":[],"solver":{"before":[],"after":[{"identity":)" + id +
         R"(,"version_id":"1.0.0","content_sha256":")" + std::string(64, 'a') + R"(","enabled":true,"version":)" +
         VersionJSON() + extra_entry + R"(}],"edges":[],"issues":[],"blocked":false,"digest":")" + std::string(64, 'b') +
         R"("},"before":[{"identity":)" + id + R"(,"version":)" + before_version + extra_entry +
         R"(,"enabled":false}],"after":[],"issues":[],"file_intents":[{"kind":"EXPAND","root":"INSTALL","relative_path":"game/Mods/a","package_refs":[")" +
         kPackageRef + R"("],"mapping":{"family":"DIRECTORY_PACKAGE_V1"}}],"field_intents":[],)"
         R"("resource_budget":{"download_bytes":null,"installed_bytes":"10","backup_bytes":"0","required_free_bytes":"100"},)"
         R"("native_deployment":null)" + infos + R"(,"node_recheck_required":true)" + extra_top + "}";
}

TEST(PlanDocument, DecodesTheRecordsWithTheirOwnRules) {
  Result<PlanDocument> doc = DecodePlanDocument(document());
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->RoutingScope, "TEST");
  EXPECT_TRUE(doc->NodeRecheck);
  // The list itself may be absent, so its presence is tested before its size, and both before the
  // element is read below.
  ASSERT_TRUE(doc->Before && doc->Before->size() == 1);
  EXPECT_FALSE((*doc->Before)[0].Version) << "a null version is a package without one";
  ASSERT_TRUE(doc->Solver.After && doc->Solver.After->size() == 1);
  ASSERT_TRUE((*doc->Solver.After)[0].Version);
  EXPECT_EQ((*doc->Solver.After)[0].Version->Kind(), "ModPackageVersion");
  EXPECT_TRUE(doc->After && doc->After->empty()) << "an empty list is present";
  // A null download size decodes to no value, which differs from a size of zero such as
  // backup_bytes has.
  EXPECT_FALSE(doc->Budget.DownloadBytes);
  EXPECT_EQ(doc->Budget.InstalledBytes, Dec(10));
  ASSERT_TRUE(doc->Files);
  // The mapping is kept as raw JSON text, so it is compared as a string, byte for byte.
  EXPECT_EQ((*doc->Files)[0].Mapping.text, R"({"family":"DIRECTORY_PACKAGE_V1"})");

  // Encoding and decoding again gives the same records.
  Result<std::string> again = EncodePlanDocument(*doc);
  ASSERT_TRUE(again) << again.error().Message();
  Result<PlanDocument> back = DecodePlanDocument(*again);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *again;
  EXPECT_EQ(back->Before, doc->Before);
  EXPECT_EQ(back->Solver.After, doc->Solver.After);
}

TEST(PlanDocument, UnknownKeysFailOutsideThePackageRecords) {
  // The surplus key sits beside the version in the before entry and in the solver's after entry,
  // so both kinds of record have to tolerate it.
  EXPECT_TRUE(DecodePlanDocument(document("null", "", R"(,"later_key":1)"))) << "package records skip what they do not know";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"top level", document("null", R"(,"unknown":1)")},
      {"empty version object", document("{}")},
      {"invalid base64 info", document("null", "", "", R"(,"native_infos":{"k":"not base64!"})")},
      {"command key", [] {
         std::string d = document();
         // Replacing zero characters at the found position is an insertion, so the surplus key
         // lands inside the command object, just before expected_generation.
         d.replace(d.find("\"expected_generation\""), 0, "\"surplus\":1,");
         return d;
       }()},
      {"file intent key", [] {
         std::string d = document();
         d.replace(d.find("\"kind\":\"EXPAND\""), 0, "\"extra\":true,");
         return d;
       }()},
  };
  for (const Case& c : cases) {
    Result<PlanDocument> got = DecodePlanDocument(c.text);
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << c.name;
  }
  Result<PlanDocument> infos = DecodePlanDocument(document("null", "", "", R"(,"native_infos":{"k":"aGk="})"));
  ASSERT_TRUE(infos);
  // The base64 text aGk= stands for the two bytes h and i, so the map holds decoded bytes and not
  // the encoded text.
  EXPECT_EQ(infos->NativeInfos->at("k"), (json::Bytes{'h', 'i'}));
}

TEST(PlanDocument, CandidatesDecodeWhateverTheKeysCase) {
  const std::string upper = R"({"Version":)" + VersionJSON() + R"(,"OS":"linux","Ordinal":3})";
  const std::string lower = R"({"version":)" + VersionJSON() + R"(,"os":"linux","ordinal":3})";
  Candidate a, b;
  // DecodeCandidate returns an error that tests true on failure, so ASSERT_FALSE means the decode
  // succeeded.
  ASSERT_FALSE(DecodeCandidate(upper, a));
  ASSERT_FALSE(DecodeCandidate(lower, b));
  EXPECT_EQ(a.OS, "linux");
  EXPECT_EQ(b.Ordinal, std::optional<std::uint64_t>(3));
  EXPECT_EQ(a.Version, b.Version);

  // Shared by the four failing decodes below. Its OS is set beforehand, so the final check shows
  // that a failed decode leaves the target's OS as it was, even where the input carried "linux".
  Candidate untouched;
  untouched.OS = "kept";
  // A second JSON value after the first is refused, although the first alone decodes.
  EXPECT_TRUE(DecodeCandidate(upper + " {}", untouched));
  EXPECT_TRUE(DecodeCandidate(R"({"Version":)" + VersionJSON() + R"(,"Colour":"red"})", untouched));
  EXPECT_TRUE(DecodeCandidate(R"({"OS":"linux"})", untouched)) << "the version is required";
  // The loader text alone is 2,097,152 characters long, and a candidate of that size is refused.
  EXPECT_TRUE(DecodeCandidate(R"({"Version":)" + VersionJSON() + R"(,"Loader":")" + std::string(2 * 1024 * 1024, 'x') +
                                  "\"}",
                              untouched));
  EXPECT_EQ(untouched.OS, "kept");
}

TEST(PlanDocument, KeysAndDigests) {
  EXPECT_EQ(NativeInfoKey(kPackageRef, "1.0"), std::string("[\"") + kPackageRef + "\",\"1.0\"]");
  EXPECT_EQ(NativeInfoKey(kPackageRef, "a&b<c>"), std::string("[\"") + kPackageRef + "\",\"a\\u0026b\\u003cc\\u003e\"]");
  EXPECT_NE(NativeInfoKey(kPackageRef, "a&b"), std::string("[\"") + kPackageRef + "\",\"a&b\"]");
  EXPECT_EQ(NativeInfoKey(kPackageRef, "x\xff"), std::string("[\"") + kPackageRef + "\",\"x\\ufffd\"]");
  EXPECT_EQ(contentDigest(""), Digest("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace
}  // namespace qb::modmanager::planner
