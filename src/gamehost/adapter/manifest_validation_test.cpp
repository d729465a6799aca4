/*
 * Sends manifest documents through the reading and checking that loading uses, and compares the
 * text of the first refusal word for word. The table rows share one path: copy a valid fixture
 * tree, apply a change, run check, turn its error into a short text with detail, compare.
 * Validation stops at the first failing rule, so a row must keep the earlier rules satisfied; that
 * is why many changes also add capabilities, ports or locale entries the row is not about. A few
 * tests leave the fixture aside and call the value derivation, the public probe query or the JSON
 * codecs directly.
 */
#include "gamehost/adapter/manifest_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gamehost/adapter/capability_token.h"
#include "gamehost/adapter/errors.h"
#include "base/crypto/sha256.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/adapter/ports_render.h"
#include "gamehost/adapter/process_profiles.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {
namespace {

using json::Value;
using testutil::Drop;
using testutil::Parse;
using testutil::Put;
using Change = std::function<void(Value&)>;

// The fixture body with the three members signing fills in, read once and
// copied for each case.
Value shaped() {
  // Handing out a copy of a const static keeps the rows independent: an edit made for one case
  // lives in that case's own tree and cannot reach the next one. Returning a reference here would
  // either fail to compile against the changes, which take a mutable tree, or make the order of
  // the rows matter.
  static const Value body = [] {
    Value b = Parse(testutil::kManifestBody);
    // The digests only have to look right. validate matches them against a pattern, and the rows
    // that end in (valid) pass with 64 letters a, so no row has to recompute a digest of the whole
    // body after editing it. The locale digests are different: they are compared with their
    // entries, and withEntries keeps them current.
    testutil::Set(b, "adapter_revision", Value::String(std::string(64, 'a')));
    testutil::Set(b, "canonical_sha256", Value::String(std::string(64, 'a')));
    testutil::Set(b, "signature", Value::String(std::string(86, 'A')));
    return b;
  }();
  return body;
}

// The whole check as Load runs it: one strict reading, whose tree serves the
// typed decoding and the raw shape, then validate.
Error check(const Value& body) {
  // The changed tree is written out as text and read again, so a change is judged as a document
  // would be, by the strict reader and the typed decoder as well as by validate. The text is kept
  // in a local variable because the decoding takes it together with the tree made from it.
  std::string payload = testutil::Pretty(body);
  Result<Value> doc = canonicaljson::detail::readOneDocument(payload);
  // Failures of the two reading stages get a marker of their own, so a row can demand that a
  // document is refused while it is being read. An argv token of kind ENV, for example, never
  // becomes a Manifest at all, and its row expects the marker in front of the decoder's message.
  if (!doc) return Errorf("(does not read) %v", doc.error());
  Manifest m;
  if (Error err = canonicaljson::decodeStrictDocument(*doc, payload, m)) return Errorf("(does not read) %v", err);
  // The raw shape has to pass before validate is asked. A body at minor 4 that lost its display
  // member therefore answers with the raw check's words, creation profile shape is incomplete, and
  // never gets as far as the creation profile rules of validate.
  QB_CHECK(validateRawShape(*doc));
  return m.validate();
}

// An Error that tests false means success and maps to (valid). For a failure two things must hold
// before the common prefix is cut off: the text starts with it and Is finds ErrManifestInvalid in
// the error. Any other error stays whole behind (not invalid). A row that expects a plain rule
// text thus also proves the kind of the error, since the right words on an error of another kind
// would not compare equal.
std::string detail(const Error& err) {
  if (!err) return "(valid)";
  // The prefix is built from the error's own message and not written out, so rewording
  // ErrManifestInvalid does not touch the tables. Only the rule's text after the colon and the
  // blank is left: prefix, colon, blank, port bundle entry is invalid becomes port bundle entry is
  // invalid.
  std::string prefix = std::string(ErrManifestInvalid.Message()) + ": ";
  std::string m = err.Message();
  return m.starts_with(prefix) && Is(err, ErrManifestInvalid) ? m.substr(prefix.size()) : "(not invalid) " + m;
}

// Both arguments are captured by value, because the change runs long after the call that made it.
// The second one is JSON text, so a string value needs its own quotes inside the C++ literal, and
// it is parsed only when the change is applied, within the try block of runCases. The path is
// split at slashes, with numbers picking array elements, as in
// configuration_schema/fields/1/order.
Change put(std::string path, std::string json) {
  return [path, json](Value& b) { Put(b, path, Parse(json)); };
}
// Takes a member out altogether. That is a different case from setting it to null or to an empty
// value: the raw shape check looks for missing required keys and for null separately, so the three
// can end in different refusals.
Change drop(std::string path) {
  return [path](Value& b) { Drop(b, path); };
}
// Runs the changes strictly from left to right on the same tree, so a later one can rely on what
// an earlier one made. A row that adds a second group and then edits groups/1 only works in that
// order. The result is itself a Change, so combined changes can be nested, as the prepared RCON
// and mod set-ups further down do.
Change all(std::vector<Change> changes) {
  return [changes](Value& b) {
    for (const Change& c : changes) c(b);
  };
}

// The entries of a locale (made as a copy of zh-CN when missing) changed
// by edit, and the digest brought up to date by python3, so only the
// intended rule breaks.
Change withEntries(std::string locale, std::function<void(Value&)> edit) {
  // The edit is passed the entries object alone, not the whole body, and the digest is written
  // afterwards. Calling it twice for different keys is fine, as each call hashes the entries as
  // they stand at its end. A change that edits entries by put instead leaves the old digest
  // behind, which is what the stale hash row uses.
  return [locale, edit](Value& b) {
    if (testutil::At(b, "locales").Find(locale) == nullptr) {
      // The new locale starts as a full copy, so it has the keys the other checks look up in it.
      // Its locale member must be rewritten before it is stored under the new name, because a
      // resource whose member differs from its key is refused with locale resource header is
      // invalid.
      Value resource = testutil::At(b, "locales/zh-CN");
      Put(resource, "locale", Value::String(locale));
      Put(b, "locales/" + locale, std::move(resource));
    }
    // The reference is taken only after the locale may have been inserted, and it is last read
    // before the digest is put in place. Inserting into the tree while still holding a reference
    // into it could leave that reference pointing at moved storage.
    Value& entries = testutil::At(b, "locales/" + locale + "/entries");
    edit(entries);
    // The digest comes from the independent helper and not from the project's own canonical form.
    // If both sides used the same code, a mistake in the canonical form would cancel itself out
    // and the valid rows would still pass.
    testutil::Canonical c = testutil::IndependentCanonical(testutil::Pretty(entries));
    Put(b, "locales/" + locale + "/entries_sha256", Value::String(c.sha256));
  };
}

// The locale entries with one key added (or replaced).
Change withEntry(std::string key, std::string text, std::string locale = "zh-CN") {
  // Chinese is the default because several rules look their keys up in zh-CN in particular, such
  // as those for group labels, help keys and unit keys. Naming another locale adds an entry there
  // only, which is how the rows build a key that exists in English but is still counted as
  // missing.
  return withEntries(locale, [key, text](Value& entries) { testutil::Set(entries, key, Value::String(text)); });
}

// One row of a table: a label, the change that breaks or keeps a rule, and the full text that
// detail must give. The text is compared whole, so a reworded message in the validators has to be
// followed here. (valid) stands for a manifest that passes the last step too, not merely the rule
// the row is named after.
struct Case {
  std::string name;
  Change change;
  std::string detail;
};

// Rows do not stop each other. Each gets a new copy of the fixture, and both kinds of failure
// below are recorded without leaving the loop, so one run shows all the rows that disagree. The
// label is added to the output because the compared texts alone are often the same for many rows.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Value b = shaped();
    try {
      // A change can fail on its own account, for instance when its path no longer exists after an
      // edit to the fixture. Catching that here keeps it apart from a wrong verdict of the
      // validator; without the catch, the exception would end the test and hide the rows after it.
      c.change(b);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": the change does not apply: " << e.what();
      // The tree may be half changed at this point, as a combined change stops at the part that
      // threw. Checking it would only add a second, misleading message for the same row.
      continue;
    }
    EXPECT_EQ(detail(check(b)), c.detail) << c.name;
  }
}

// Everything else in these tables rests on this: if the untouched fixture were refused, the rows
// would report that refusal instead of their own. It is tried in two forms because validate
// branches on the minor. Below 7 it checks distribution artifacts and finishes with their platform
// coverage, while from 7 on it skips both, so one form alone would leave a branch without a
// passing example.
TEST(ManifestValidation, FixtureIsValid) {
  EXPECT_EQ(detail(check(shaped())), "(valid)");
  Value legacy = shaped();
  // The helper rewrites the body into the older form as a whole. Lowering the number alone would
  // not do, because from minor 7 installation profiles and a stop profile are in use, and below it
  // they are refused.
  testutil::ToLegacyMinor(legacy, 6);
  EXPECT_EQ(detail(check(legacy)), "(valid)");
}

// Both rules of the first two steps are wide conditions with a single message, so the rows change
// one member at a time to show that each part counts. The pair of 128 and 129 bytes fixes the
// limit of the signing key id as inclusive. The node range from 1.0.0 up to but not including
// 1.0.0 holds no version and is therefore refused, although both ends are well formed.
TEST(ManifestValidation, IdentityAndVersions) {
  runCases({
      {"manifest version 2", put("manifest_version", "2"), "manifest identity fields are invalid"},
      {"upper-case revision", put("adapter_revision", "\"" + std::string(64, 'A') + "\""),
       "manifest identity fields are invalid"},
      {"short digest", put("canonical_sha256", "\"abc\""), "manifest identity fields are invalid"},
      {"game id", put("game_id", "\"Valheim\""), "manifest identity fields are invalid"},
      {"evidence id", put("release_evidence_id", "\"0190f5d2-6c3e-0a41-9b7e-2f6d8c1a4b5e\""),
       "manifest identity fields are invalid"},
      {"signing key of 129 bytes", put("signing_key_id", "\"" + std::string(129, 'k') + "\""),
       "manifest identity fields are invalid"},
      {"signing key of 128 bytes", put("signing_key_id", "\"" + std::string(128, 'k') + "\""), "(valid)"},
      {"protocol 2.0", put("adapter_protocol_version", R"({"major": 2, "minor": 19})"),
       "protocol or node version range is invalid"},
      {"empty node range", put("node_version_range", R"({"minimum": "1.0.0", "maximum_exclusive": "1.0.0"})"),
       "protocol or node version range is invalid"},
  });
}

// Covers the header, groups, fields, dependencies, constraints, defaults and the advanced grammar.
// In the fixture field 0 is server_name and field 1 is rate; a good many rows lean on that order,
// because a dependency may only point at a field that comes earlier in the list.
TEST(ManifestValidation, ConfigurationSchema) {
  const std::string fields = "configuration_schema/fields";
  // Brings the list to n groups in total. The loop starts at 1 since the fixture already has one:
  // for n = 20 it adds g1 to g19 with orders 2 to 20. Both members must be new for each copy,
  // because a repeated id and a repeated order are refused by rules of their own before the count
  // could be shown to be accepted.
  auto manyGroups = [](int n) {
    return [n](Value& b) {
      Value& groups = testutil::At(b, "configuration_schema/groups");
      for (int i = 1; i < n; ++i) {
        // The first group is copied into a variable of its own before it is changed, so the
        // template stays as it was and the later push cannot disturb the element being read.
        Value g = groups.array()[0];
        Put(g, "group_id", Value::String("g" + std::to_string(i)));
        Put(g, "order", Value::Int(i + 1));
        groups.Push(std::move(g));
      }
    };
  };
  // Brings the list to n fields in total at the given minor. Two fields exist, so the loop starts
  // at 2 and gives the copies orders from 3 on; for n = 200 it adds 198. The limit moves with the
  // protocol: 200 fields pass and 201 fail at minor 13, while 1024 pass and 1025 fail at minor 14.
  auto manyFields = [](int n, std::int64_t minor) {
    return [n, minor](Value& b) {
      testutil::ToMinor(b, minor);
      Value& list = testutil::At(b, "configuration_schema/fields");
      for (int i = 2; i < n; ++i) {
        // The copies are made from rate and lose any dependencies it has, so that a long list
        // stays valid for one reason only, its length. The label key can be shared, as nothing
        // demands that labels differ between fields.
        Value f = list.array()[1];
        Put(f, "field_id", Value::String("f" + std::to_string(i)));
        Put(f, "order", Value::Int(i + 1));
        Put(f, "depends_on", Value::ArrayOf());
        list.Push(std::move(f));
      }
    };
  };
  // A complete boolean field that passes as it stands. It borrows the label key field.rate because
  // the key has to exist in the locale, and takes order 9, which no fixture field of the group
  // uses. Rows turn it into an enum, an integer or a repeated id by editing one or two members.
  const std::string boolField = R"({"field_id": "flag", "group_id": "general", "label_key": "field.rate",
      "value_kind": "BOOLEAN", "required": false, "depends_on": [], "secret": false, "restart_required": false,
      "ui_hint": "AUTO", "order": 9})";
  // The edits run on the new field before it is added, so their paths are relative to the field:
  // put with enum_options reaches that member directly and needs no index. The field is placed
  // last, which makes the existing ones earlier fields for it.
  auto addField = [fields](std::string json, std::vector<Change> edits = {}) -> Change {
    return [fields, json, edits](Value& b) {
      Value f = Parse(json);
      for (const Change& e : edits) e(f);
      testutil::At(b, fields).Push(std::move(f));
    };
  };
  // The dependency is always written to field 1. A reference to server_name is thus a legal look
  // back, and a reference to rate is the field depending on itself.
  auto dependency = [fields](std::string json) { return put(fields + "/1/depends_on", "[" + json + "]"); };
  const std::string secretField = R"({"field_id": "admin_password", "group_id": "general",
      "label_key": "field.rate", "value_kind": "STRING", "required": false,
      "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"},
      "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 0})";
  // Placing the secret at the front makes it an earlier field for rate, so the refusal of EQUALS
  // on it can only come from its being secret. Order 0 keeps it clear of the orders in use. Every
  // index moves up by one, so in these rows the dependency set on fields/1 belongs to server_name
  // and no longer to rate.
  auto secretFirst = [fields, secretField](Value& b) {
    Value& list = testutil::At(b, fields);
    list.array().insert(list.array().begin(), Parse(secretField));
  };
  // Limits come in pairs, the last accepted value next to the first refused one. Capability names
  // are normalised before they are compared, so PLAYER_COUNT and player-count count as a
  // duplicate. An order has to be unique only within its group. The integer row uses
  // 9007199254740992, which is 2^53 and one above the largest accepted whole number. Default
  // errors carry the field id and the inner reason, so those rows expect the longer text.
  runCases({
      {"upper-case schema revision", put("configuration_schema/schema_revision", "\"" + std::string(64, 'F') + "\""),
       "configuration schema header is invalid"},
      {"20 groups", manyGroups(20), "(valid)"},
      {"21 groups", manyGroups(21), "configuration schema header is invalid"},
      {"200 fields under minor 13", manyFields(200, 13), "(valid)"},
      {"201 fields under minor 13", manyFields(201, 13), "configuration schema header is invalid"},
      {"1024 fields from minor 14", manyFields(1024, 14), "(valid)"},
      {"1025 fields from minor 14", manyFields(1025, 14), "configuration schema header is invalid"},
      {"unavailable capability", put("configuration_schema/capability_requirements", R"(["SAVE_RESTORE"])"),
       "configuration schema requires an unavailable or duplicate capability"},
      {"duplicate capability", put("configuration_schema/capability_requirements", R"(["PLAYER_COUNT", "player-count"])"),
       "configuration schema requires an unavailable or duplicate capability"},
      {"offered capability", put("configuration_schema/capability_requirements", R"(["player_count"])"), "(valid)"},
      {"group label missing from zh-CN", put("configuration_schema/groups/0/label_key", "\"group.other\""),
       "configuration group is invalid"},
      {"no zh-CN locale at all",
       [](Value& b) {
         // The resource is copied out before locales is replaced by an empty object, as it would
         // be gone otherwise. The expected message belongs to the creation profile, because that
         // step runs third and needs the display keys in zh-CN; the configuration schema, which is
         // the seventh, is never reached.
         Value resource = testutil::At(b, "locales/zh-CN");
         Put(resource, "locale", Value::String("en"));
         Put(b, "locales", Value::ObjectOf());
         Put(b, "locales/en", std::move(resource));
       },
       "creation display key is missing"},
      {"two groups of order 1", all({manyGroups(2), put("configuration_schema/groups/1/order", "1")}),
       "configuration group is invalid"},
      {"repeated group id",
       all({manyGroups(2), put("configuration_schema/groups/1/group_id", "\"general\"")}),
       "configuration group identifiers are duplicated"},
      {"field of no group", put(fields + "/0/group_id", "\"other\""), "configuration field header is invalid"},
      {"unknown ui hint", put(fields + "/0/ui_hint", "\"TEXT\""), "configuration field header is invalid"},
      {"help key missing from zh-CN", put(fields + "/0/help_key", "\"field.help\""),
       "configuration field header is invalid"},
      {"same order in the same group", put(fields + "/1/order", "1"),
       "configuration field identifier or order is duplicated"},
      {"same order in another group",
       all({manyGroups(2), put(fields + "/1/group_id", "\"g1\""), put(fields + "/1/order", "1")}), "(valid)"},
      {"repeated field id", addField(boolField, {put("field_id", "\"rate\"")}),
       "configuration field identifier or order is duplicated"},
      {"depends on itself", dependency(R"({"field_id": "rate", "operator": "IS_SET", "values": []})"),
       "field dependency must reference a compatible earlier field"},
      {"depends on a later field", put(fields + "/0/depends_on", R"([{"field_id": "rate", "operator": "IS_SET", "values": []}])"),
       "field dependency must reference a compatible earlier field"},
      {"EQUALS with two values", dependency(R"({"field_id": "server_name", "operator": "EQUALS", "values": ["a", "b"]})"),
       "field dependency must reference a compatible earlier field"},
      {"EQUALS with one value", dependency(R"({"field_id": "server_name", "operator": "EQUALS", "values": ["a"]})"),
       "(valid)"},
      {"IN with 101 values",
       [fields](Value& b) {
         // The list is built in code because 101 values would be unreadable as a literal. All of
         // them are different and fit the string field, so the number of values is the only thing
         // left to object to.
         Value values = Value::ArrayOf();
         for (int i = 0; i < 101; ++i) values.Push(Value::String("v" + std::to_string(i)));
         Value d = Parse(R"({"field_id": "server_name", "operator": "IN"})");
         Put(d, "values", std::move(values));
         Value list = Value::ArrayOf();
         list.Push(std::move(d));
         Put(b, fields + "/1/depends_on", std::move(list));
       },
       "field dependency must reference a compatible earlier field"},
      {"IS_SET with a value", dependency(R"({"field_id": "server_name", "operator": "IS_SET", "values": ["a"]})"),
       "field dependency must reference a compatible earlier field"},
      {"dependency value out of its field", dependency(R"({"field_id": "server_name", "operator": "EQUALS", "values": [""]})"),
       "field dependency must reference a compatible earlier field"},
      {"EQUALS on a secret field",
       all({secretFirst, dependency(R"({"field_id": "admin_password", "operator": "EQUALS", "values": ["x"]})")}),
       "field dependency must reference a compatible earlier field"},
      {"IS_SET on a secret field",
       all({secretFirst, dependency(R"({"field_id": "admin_password", "operator": "IS_SET", "values": []})")}),
       "(valid)"},
      {"string with number constraints too",
       put(fields + "/0/number_constraints", R"({"minimum": 0, "maximum": 1, "step": 1})"),
       "string field constraint is invalid"},
      {"string of max length 16384", put(fields + "/0/string_constraints/max_length", "16384"), "(valid)"},
      {"string of max length 16385", put(fields + "/0/string_constraints/max_length", "16385"),
       "string field constraint is invalid"},
      {"string with min above max", put(fields + "/0/string_constraints/min_length", "65"),
       "string field constraint is invalid"},
      {"decimal ids under minor 7",
       all({[](Value& b) { testutil::ToLegacyMinor(b, 7 - 1); },
            put(fields + "/0/string_constraints", R"({"min_length": 0, "max_length": 64, "format": "DECIMAL_IDS_CSV"})"),
            drop(fields + "/0/default_value")}),
       "decimal ID list fields require protocol minor 8"},
      {"file name token under minor 14",
       all({[](Value& b) { testutil::ToMinor(b, 14); },
            put(fields + "/0/string_constraints/format", "\"FILE_NAME_TOKEN\"")}),
       "file name token fields require protocol minor 15"},
      {"boolean with enum options", addField(boolField, {put("enum_options", R"([{"value": "a", "label_key": "field.rate"}])")}),
       "boolean field carries an unrelated constraint"},
      {"integer of step 0.5",
       put(fields + "/1", R"({"field_id": "rate", "group_id": "general", "label_key": "field.rate",
           "value_kind": "INTEGER", "required": false, "number_constraints": {"minimum": 0, "maximum": 10, "step": 0.5},
           "depends_on": [], "secret": false, "restart_required": false, "ui_hint": "AUTO", "order": 2})"),
       "integer field constraint contains a fractional value"},
      {"integer of maximum 2^53",
       put(fields + "/1", R"({"field_id": "rate", "group_id": "general", "label_key": "field.rate",
           "value_kind": "INTEGER", "required": false,
           "number_constraints": {"minimum": 0, "maximum": 9007199254740992, "step": 1},
           "depends_on": [], "secret": false, "restart_required": false, "ui_hint": "AUTO", "order": 2})"),
       "integer field constraint contains a fractional value"},
      {"decimal of step 0", put(fields + "/1/number_constraints/step", "0"), "numeric field constraint is invalid"},
      {"decimal with min above max", put(fields + "/1/number_constraints/minimum", "3"),
       "numeric field constraint is invalid"},
      {"unit key missing from zh-CN", put(fields + "/1/number_constraints/unit_key", "\"unit.x\""),
       "numeric field constraint is invalid"},
      {"enum without options",
       addField(boolField, {put("value_kind", "\"ENUM\"")}), "enum field options are invalid"},
      {"enum with a repeated option",
       addField(boolField, {put("value_kind", "\"ENUM\""),
                            put("enum_options", R"([{"value": "a", "label_key": "field.rate"},
                                                   {"value": "a", "label_key": "field.rate"}])")}),
       "enum field option is invalid or duplicated"},
      {"secret with a default",
       addField(secretField, {put("order", "9"), put("default_value", "\"hunter2\"")}),
       "secret field must be a default-free string"},
      {"secret integer",
       addField(boolField, {put("value_kind", "\"INTEGER\""), put("secret", "true"),
                            put("number_constraints", R"({"minimum": 0, "maximum": 1, "step": 1})")}),
       "secret field must be a default-free string"},
      {"default out of range", put(fields + "/1/default_value", "3"),
       "field \"rate\" default does not satisfy its own constraint: value is outside the allowed range"},
      {"default off the step", put(fields + "/1/default_value", "0.6"),
       "field \"rate\" default does not satisfy its own constraint: value does not satisfy the configured step"},
      {"nine dependencies",
       [fields](Value& b) {
         // Nine conditions that would each be accepted alone. The row expects the message about
         // the count and not the one about a compatible earlier field, which shows that the length
         // is judged for itself.
         Value list = Value::ArrayOf();
         for (int i = 0; i < 9; ++i) list.Push(Parse(R"({"field_id": "server_name", "operator": "IS_SET", "values": []})"));
         Put(b, fields + "/1/depends_on", std::move(list));
       },
       "field dependency count exceeds the schema limit"},
      {"grammar of 201 entries", put("configuration_schema/advanced_grammar/max_entries", "201"),
       "advanced grammar bounds are invalid"},
      {"grammar of negative entries", put("configuration_schema/advanced_grammar/max_entries", "-1"),
       "advanced grammar bounds are invalid"},
      {"grammar of unknown name kind", put("configuration_schema/advanced_grammar/name_kind", "\"ANY\""),
       "advanced grammar bounds are invalid"},
      {"grammar value kind twice", put("configuration_schema/advanced_grammar/allowed_value_kinds", R"(["STRING", "STRING"])"),
       "advanced grammar value kind is invalid or duplicated"},
      {"disabled grammar of one entry", put("configuration_schema/advanced_grammar/max_entries", "1"),
       "disabled advanced grammar must accept zero entries"},
      {"disabled grammar with kinds", put("configuration_schema/advanced_grammar/allowed_value_kinds", R"(["STRING"])"),
       "(valid)"},
      {"enabled grammar without kinds",
       all({put("configuration_schema/advanced_grammar/enabled", "true"),
            put("configuration_schema/advanced_grammar/max_entries", "4")}),
       "enabled advanced grammar cannot accept any value"},
  });
}

// The locale check is the 23rd step, so a text that the creation profile displays would be refused
// long before it. The rows therefore use the key game.long, which no display binding names. The
// same markup put into game.name ends in creation display text is invalid instead.
TEST(ManifestValidation, Locales) {
  runCases({
      {"entry of 240 characters", withEntry("game.long", std::string(240 * 3 / 3, 'x')), "(valid)"},
      {"entry of 240 multi-byte characters",
       withEntry("game.long", [] {
         // The limit counts characters and not bytes: this character takes three bytes in UTF-8,
         // so the accepted text is 720 bytes long, while 241 plain letters are already too many.
         std::string s;
         for (int i = 0; i < 240; ++i) s += "名";
         return s;
       }()),
       "(valid)"},
      {"entry of 241 characters", withEntry("game.long", std::string(241, 'x')),
       "locale resource contains an unsafe key or value"},
      {"entry with markup", withEntry("game.long", "<b>x</b>"), "locale resource contains an unsafe key or value"},
      {"entry with an upper-case key", withEntry("Game.Long", "x"), "locale resource contains an unsafe key or value"},
      {"locale differs from its key", put("locales/zh-CN/locale", "\"zh-TW\""), "locale resource header is invalid"},
      {"second locale of a bad tag",
       [](Value& b) {
         // The member and the key agree here and the entries keep their right digest, so what is
         // refused is the tag itself. An underscore is not accepted between language and region.
         Value resource = testutil::At(b, "locales/zh-CN");
         Put(resource, "locale", Value::String("en_US"));
         Put(b, "locales/en_US", std::move(resource));
       },
       "locale resource header is invalid"},
      {"hash over spaced JSON",
       [](Value& b) {
         // This digest is computed correctly but over the indented text. It is refused because the
         // digest is defined over the canonical form, in which the layout of the document does not
         // count.
         std::string spaced = testutil::Pretty(testutil::At(b, "locales/zh-CN/entries"));
         Put(b, "locales/zh-CN/entries_sha256",
             Value::String(encoding::HexEncode(crypto::Sha256Sum(spaced))));
       },
       "locale resource hash does not match its entries"},
      {"stale hash", put("locales/zh-CN/entries/port.game", "\"端口\""),
       "locale resource hash does not match its entries"},
  });
}

// A mod profile whose load list is the field mods, read by the launch step.
Change withMods(std::int64_t maxLength = 4096, bool consumed = true) {
  // A mod profile is only valid with several other parts in place, and this change supplies them
  // together: the MODS capability with its declaration, the MOD_V1 primitive, the field that holds
  // the load list and an argv token that passes it on. Leaving one out would stop the manifest at
  // a different rule from the one a row is about.
  return [maxLength, consumed](Value& b) {
    Put(b, "mod_profiles", Parse(R"([{"mod_profile_id": "workshop", "official_source_id": "steam_workshop",
        "source_profile": "STEAM_WORKSHOP_V1", "mod_id_kind": "UNSIGNED_INTEGER", "install_relative_path": "install/mods",
        "operations": ["INSTALL"], "publisher_signature_policy": "REQUIRED", "allow_install_scripts": false,
        "rollback_required": true, "load_binding": {"config_field": "mods", "encoding": "DECIMAL_IDS_CSV"}}])"));
    Value field = Parse(R"({"field_id": "mods", "group_id": "general", "label_key": "field.rate",
        "value_kind": "STRING", "required": false, "string_constraints": {"min_length": 0, "format": "PLAIN"},
        "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "MULTILINE", "order": 5})");
    // The length is set as a number after parsing, so the rows can move it without composing JSON.
    // Below a certain size the field is refused as a load list: 3299 is the smallest length the
    // rows show accepted and 3298 is refused.
    Put(field, "string_constraints/max_length", Value::Int(maxLength));
    testutil::Declare(b, "MODS");
    // MOD_V1 goes to the end of the list, and one row in the recipe tests depends on that: it
    // takes the last primitive away again to get mod profiles without their primitive.
    testutil::At(b, "required_capabilities").Push(Value::String("MOD_V1"));
    testutil::At(b, "configuration_schema/fields").Push(std::move(field));
    // The token is what makes START use the field. With consumed set to false the manifest is
    // complete but for this link, and the refusal names it.
    if (consumed) {
      testutil::At(b, "process_profiles/0/argv")
          .Push(Parse(R"({"kind": "FIELD_VALUE", "field_id": "mods", "prefix": "-mods=", "suffix": "",
                          "omit_if_unset": true})"));
    }
  };
}

// The binding ties a mod profile to a configuration field, so these rows break either end. A field
// with a dependency is refused like a missing one, both with mod load field is invalid. They all
// run within the loop over mod profiles in Manifest::validate, after the profiles themselves have
// passed.
TEST(ManifestValidation, ModLoadBindings) {
  runCases({
      {"bound and consumed", withMods(), "(valid)"},
      {"max length 3299", withMods(3299), "(valid)"},
      {"max length 3298", withMods(3298), "mod load field is invalid"},
      {"without a binding", all({withMods(), drop("mod_profiles/0/load_binding")}), "mod load binding is required"},
      {"another encoding", all({withMods(), put("mod_profiles/0/load_binding/encoding", "\"CSV\"")}),
       "mod load binding is required"},
      {"unknown field", all({withMods(), put("mod_profiles/0/load_binding/config_field", "\"nothing\"")}),
       "mod load field is invalid"},
      {"field with a dependency",
       all({withMods(), put("configuration_schema/fields/2/depends_on",
                            R"([{"field_id": "server_name", "operator": "IS_SET", "values": []}])")}),
       "mod load field is invalid"},
      {"not consumed", withMods(4096, false), "mod load field must be consumed by START"},
      {"consumed only inside a composite token",
       all({withMods(4096, false),
            [](Value& b) {
              // The field does appear in the process arguments here, but as a segment of a
              // composite token. That does not count as consumption: the rule asks for a token of
              // its own that carries the value.
              testutil::At(b, "process_profiles/0/argv")
                  .Push(Parse(R"({"kind": "COMPOSITE", "segments": [{"kind": "LITERAL", "value": "-mods="},
                                 {"kind": "FIELD_VALUE", "field_id": "mods", "prefix": "", "suffix": "",
                                  "omit_if_unset": true}]})"));
            }}),
       "mod load field must be consumed by START"},
      {"two profiles bound to one field",
       all({withMods(), [](Value& b) {
              // The second profile is a copy with a new id, so it passes the check for repeated
              // identifiers. In validate the first profile puts mods into the set of load fields
              // and passes, and for the second one the insertion reports that the name is there
              // already. The refusal comes before the binding of the second profile is looked at.
              Value second = testutil::At(b, "mod_profiles/0");
              Put(second, "mod_profile_id", Value::String("workshop2"));
              testutil::At(b, "mod_profiles").Push(std::move(second));
            }}),
       "mod load fields must be unique"},
  });
}

// Identifiers must differ between ports, while the listen port and the purpose may be shared, as
// 32 copies that differ only in port_id pass. Two of the rows are answered by the creation
// profile, because it compares purposes with their labels at step 3 and the ports themselves are
// checked at step 10.
TEST(ManifestValidation, Ports) {
  auto ports = [](int n) {
    // Brings the bundle to n ports in total, starting at 1 for the one the fixture has. Only the
    // id changes, so all copies keep the purpose GAME and the single label in the display bindings
    // still covers them.
    return [n](Value& b) {
      Value& bundle = testutil::At(b, "port_bundle");
      for (int i = 1; i < n; ++i) {
        Value p = bundle.array()[0];
        Put(p, "port_id", Value::String("p" + std::to_string(i)));
        bundle.Push(std::move(p));
      }
    };
  };
  runCases({
      {"32 ports sharing a listen port and purpose", ports(32), "(valid)"},
      {"33 ports", ports(33), "port bundle count is outside the schema limit"},
      // The display bindings of the creation profile are checked first.
      {"no port", put("port_bundle", "[]"), "port purpose display bindings must match declared purposes"},
      {"port 0", put("port_bundle/0/default_listen_port", "0"), "port bundle entry is invalid"},
      {"port 65536", put("port_bundle/0/default_join_port", "65536"), "port bundle entry is invalid"},
      {"lower-case protocol", put("port_bundle/0/protocol", "\"tcp\""), "port bundle entry is invalid"},
      {"exposure LAN", put("port_bundle/0/exposure", "\"LAN\""), "port bundle entry is invalid"},
      {"purpose with a hyphen", put("port_bundle/0/purpose", "\"game-port\""), "unknown port purpose display binding"},
      {"repeated port id", all({ports(2), put("port_bundle/1/port_id", "\"game\"")}), "port identifiers are duplicated"},
  });
}

TEST(ManifestValidation, RenderProfiles) {
  // In the fixture profile the mapping at index 0 takes its value from the field server_name, the
  // one at index 1 from a port and the one at index 2 from a literal. The rows edit them by index,
  // so reordering the fixture's mappings would change what they test.
  const std::string p = "config_render_profiles/0";
  const std::string m = p + "/mappings";
  // n mappings, all from sources that minor 13 already knows.
  auto mappings = [m](int n, std::int64_t minor) {
    // Brings the list to n mappings. The literal one at the end has to go first, because literals
    // need minor 14 and would be refused at 13 before the count matters. Two mappings are left,
    // the loop starts at 2, and for n = 200 it adds K2 to K199. The key has to be new each time,
    // as a repeated destination is refused.
    return [m, n, minor](Value& b) {
      Value& list = testutil::At(b, m);
      list.array().pop_back();
      for (int i = 2; i < n; ++i) {
        list.Push(Parse(R"({"destination_key": "K)" + std::to_string(i) +
                        R"(", "value_encoding": "INTEGER", "missing_value_behavior": "FAIL",
                            "system_value_source": {"value": "JVM_MAX_HEAP"}})"));
      }
      // The minor is lowered last, once the body holds nothing that the older protocol does not
      // know. The limits shown are 200 mappings at minor 13 and 1024 at minor 14.
      testutil::ToMinor(b, minor);
    };
  };
  // Adds to the first profile only. A row that needs the mapping in a second profile has to move
  // it there itself.
  auto mapping = [m](std::string json) {
    return [m, json](Value& b) { testutil::At(b, m).Push(Parse(json)); };
  };
  // A valid second profile for the struct line renderer, with its own id and target and no
  // mappings. Rows that need one broken member add it first and then edit it as
  // config_render_profiles/1.
  const std::string ue = R"({"render_profile_id": "engine", "renderer": "UE_INI_STRUCT_V1",
      "target_relative_path": "install/Engine.ini", "struct_line_section": "/Script/Game.Settings",
      "struct_line_key": "OptionSettings", "mappings": []})";
  auto addProfile = [](std::string json) {
    return [json](Value& b) { testutil::At(b, "config_render_profiles").Push(Parse(json)); };
  };
  // A mapping takes its value from exactly one source, so most rows add a second source or make
  // the one source disagree with its encoding. Duplicates are judged by the line they would
  // produce: the key Server.Name without a section meets the key Name in section Server. An
  // optional field without a default cannot be combined with FAIL, since an unset value would then
  // have nothing to render.
  runCases({
      {"200 mappings at minor 13", mappings(200, 13), "(valid)"},
      {"201 mappings at minor 13", mappings(201, 13), "config render profile is invalid"},
      {"1024 mappings at minor 14", mappings(1024, 14), "(valid)"},
      {"1025 mappings at minor 14", mappings(1025, 14), "config render profile is invalid"},
      {"unknown renderer", put(p + "/renderer", "\"YAML\""), "config render profile is invalid"},
      {"unsafe target", put(p + "/target_relative_path", "\"../server.cfg\""), "config render profile is invalid"},
      {"repeated profile id",
       [p](Value& b) { testutil::At(b, "config_render_profiles").Push(testutil::At(b, p)); },
       "config render profile identifiers are duplicated"},
      {"UE renderer at minor 11",
       all({[](Value& b) { testutil::ToMinor(b, 11); }, addProfile(ue)}),
       "the UE struct line renderer requires protocol minor 12"},
      {"UE renderer at minor 19", addProfile(ue), "(valid)"},
      {"UE renderer in section Advanced",
       all({addProfile(ue), put("config_render_profiles/1/struct_line_section", "\"Advanced\"")}),
       "UE struct line renderer is missing a valid section or line key"},
      {"struct line key on INI", put(p + "/struct_line_key", "\"Line\""),
       "struct line fields require the UE struct line renderer"},
      {"UE mapping with a section",
       all({addProfile(ue), mapping(R"({"destination_key": "X", "destination_section": "S",
            "value_encoding": "BOOLEAN", "missing_value_behavior": "FAIL", "literal_value": true})"),
            [](Value& b) {
              // The mapping was pushed onto the first profile and is moved to the second one here:
              // copied from the end, removed, then added. The copy comes first because the removal
              // destroys the element. The section it carries is allowed on an INI profile and
              // refused on this renderer, so the place is what breaks the rule.
              Value moved = testutil::At(b, "config_render_profiles/0/mappings").array().back();
              testutil::At(b, "config_render_profiles/0/mappings").array().pop_back();
              testutil::At(b, "config_render_profiles/1/mappings").Push(std::move(moved));
            }}),
       "config render mapping section override is invalid"},
      {"managed save path",
       all({mapping(R"({"destination_key": "SaveDir", "value_encoding": "STRING", "missing_value_behavior": "FAIL",
                        "managed_path_source": {"instance_relative_path": "save/worlds"}})"),
            [](Value& b) {
              // Writable and a save root on every installation platform.
              for (std::string i : {"0", "1"}) {
                // The path save/worlds has to lie below both a save root and a mutable root, and
                // in each installation profile, because the rendered file is shared by the
                // platforms. With only one of the two profiles prepared the mapping would still be
                // refused.
                testutil::At(b, "installation_profiles/" + i + "/layout/save_roots").Push(Value::String("save"));
                testutil::At(b, "installation_profiles/" + i + "/layout/mutable_roots")
                    .Push(Parse(R"({"relative_path": "save", "purpose": "DATA"})"));
              }
            }}),
       "(valid)"},
      {"managed save path outside the save roots",
       mapping(R"({"destination_key": "SaveDir", "value_encoding": "STRING", "missing_value_behavior": "FAIL",
                   "managed_path_source": {"instance_relative_path": "save/worlds"}})"),
       "managed save path must be writable on every installation platform"},
      {"managed path under saves/",
       mapping(R"({"destination_key": "SaveDir", "value_encoding": "STRING", "missing_value_behavior": "FAIL",
                   "managed_path_source": {"instance_relative_path": "saves/worlds"}})"),
       "managed save paths require protocol minor 10 and a fixed save path"},
      {"literal that may be omitted", put(m + "/2/missing_value_behavior", "\"OMIT\""),
       "literal render sources require protocol minor 14"},
      {"literal true as BOOLEAN",
       mapping(R"({"destination_key": "On", "value_encoding": "BOOLEAN", "missing_value_behavior": "FAIL",
                   "literal_value": true})"),
       "(valid)"},
      {"literal 3.5 as INTEGER", all({put(m + "/2/value_encoding", "\"INTEGER\""), put(m + "/2/literal_value", "3.5")}),
       "literal render source is invalid"},
      {"field and port source", put(m + "/1/field_id", "\"server_name\""),
       "config render mapping value sources are not exclusive"},
      {"two sources", put(m + "/1/system_value_source", R"({"value": "JVM_MAX_HEAP"})"),
       "config render mapping value sources are not exclusive"},
      {"unknown port", put(m + "/1/port_value_source/port_id", "\"query\""), "port value source is invalid"},
      {"port as a string", put(m + "/1/value_encoding", "\"STRING\""), "port value source is invalid"},
      {"unknown system value",
       mapping(R"({"destination_key": "Heap", "value_encoding": "STRING", "missing_value_behavior": "FAIL",
                   "system_value_source": {"value": "CPU_COUNT"}})"),
       "system value source is unknown"},
      {"licence as a string",
       mapping(R"({"destination_key": "Eula", "value_encoding": "STRING", "missing_value_behavior": "FAIL",
                   "license_acceptance_source": {"license_id": "minecraft_eula"}})"),
       "license acceptance source is invalid"},
      {"field of another kind", put(m + "/0/value_encoding", "\"ENUM\""), "config render mapping is invalid or duplicated"},
      {"field mapped twice",
       mapping(R"({"field_id": "server_name", "destination_key": "Name2", "value_encoding": "STRING",
                   "missing_value_behavior": "FAIL"})"),
       "config render mapping is invalid or duplicated"},
      {"optional field without default required",
       all({drop("configuration_schema/fields/1/default_value"),
            mapping(R"({"field_id": "rate", "destination_key": "R", "value_encoding": "DECIMAL",
                        "missing_value_behavior": "FAIL"})")}),
       "optional render field without a default cannot require a value"},
      {"repeated decimal values",
       mapping(R"({"field_id": "rate", "destination_key": "R", "destination_section": "Server",
                   "repeated_values": true, "value_encoding": "DECIMAL", "missing_value_behavior": "FAIL"})"),
       "repeated INI values require a non-secret string and protocol minor 14"},
      {"repeated values of a string", put(m + "/0/repeated_values", "true"), "(valid)"},
      {"repeated values with an unsafe default",
       all({put(m + "/0/repeated_values", "true"), put("configuration_schema/fields/0/default_value", "\"a\\nb\\n\"")}),
       "repeated INI default is unsafe"},
      {"repeated values from a port", put(m + "/1/repeated_values", "true"), "repeated INI values require a field source"},
      {"indexed key with a section", put(m + "/0/destination_key", "\"Name[1]\""), "(valid)"},
      {"indexed key without a section", put(m + "/1/destination_key", "\"Port[1]\""),
       "config render mapping is invalid or duplicated"},
      {"same key in another section",
       all({put(m + "/1/destination_key", "\"Name\""), put(m + "/1/destination_section", "\"Network\"")}),
       "config render mapping is invalid or duplicated"},
      {"section Advanced", put(m + "/0/destination_section", "\"Advanced\""),
       "config render mapping section override is invalid"},
      {"dotted key meets its section", put(m + "/1/destination_key", "\"Server.Name\""),
       "config render mappings produce a duplicated INI line"},
      {"section on a KEY_VALUE profile", put(p + "/renderer", "\"KEY_VALUE\""),
       "config render mapping section override is invalid"},
  });
}

// Tries the literal conversion on its own, without a manifest around it. The struct is local and
// has its own shape, so it hides the table type of the same name used elsewhere here.
TEST(RenderValues, LiteralsByScalarEncoding) {
  // Kinds are not converted into each other: the text true is no BOOLEAN and the number 1 is no
  // STRING. A whole number may be written as 5.0, and numbers stop at 2^53 - 1 in size, so
  // 9007199254740992 fails where -9007199254740991 passes. Text must be free of line breaks and
  // zero characters and be in composed form; the letter e followed by a combining accent is
  // refused.
  struct Case {
    std::string literal, encoding;
    bool ok;
  } cases[] = {
      {"\"x\"", "STRING", true},        {"\"x\"", "ENUM", true},         {"\"a\\nb\"", "STRING", false},
      {"\"a\\u0000\"", "STRING", false}, {"\"e\\u0301\"", "STRING", false}, {"1", "STRING", false},
      {"true", "BOOLEAN", true},        {"\"true\"", "BOOLEAN", false},  {"5.0", "INTEGER", true},
      {"3.5", "INTEGER", false},        {"9007199254740992", "INTEGER", false}, {"3.5", "DECIMAL", true},
      {"-9007199254740991", "DECIMAL", true}, {"1e300", "DECIMAL", false}, {"1", "SECRET", false},
  };
  for (const Case& c : cases) {
    Result<ConfigValue> r = normalizeRenderLiteral(Parse(c.literal), c.encoding);
    EXPECT_EQ(r.has_value(), c.ok) << c.literal << " " << c.encoding;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "literal render source does not match its declared scalar encoding");
      // The helper answers with a plain error and leaves the kind to its caller. In a manifest the
      // same mismatch shows up as literal render source is invalid, with the manifest kind, as the
      // row with 3.5 as INTEGER expects.
      EXPECT_FALSE(Is(r.error(), ErrManifestInvalid));
    }
  }
}

// The maximum heap is checked against three quarters of the memory limit in whole MiB. For 4 GiB
// that is 4096 * 3 / 4 = 3072 MiB. The result must not fall below 512 MiB, and the two limits
// around that point are tried: 683 MiB gives 512.25, cut to 512, and passes, while 682 MiB gives
// 511.5 and is refused.
TEST(RenderValues, SystemValuesFromMemoryLimit) {
  Result<SystemValues> four = DeriveSystemValues(4ULL << 30);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->at("JVM_MAX_HEAP"), 3072LL << 20);
  EXPECT_EQ(four->at("JVM_INITIAL_HEAP"), 512LL << 20);
  Result<SystemValues> least = DeriveSystemValues(683ULL << 20);
  ASSERT_TRUE(least);
  EXPECT_EQ(least->at("JVM_MAX_HEAP"), 512LL << 20);
  // The largest 64-bit value guards the arithmetic: multiplying it by three before dividing would
  // wrap around. The test only asks that a result exists and sets no figure for it.
  Result<SystemValues> huge = DeriveSystemValues(~0ULL);
  EXPECT_TRUE(huge);
  // Zero and a limit just too small take the same way out. The error is of a kind of its own, so a
  // caller can tell a node with too little memory from a faulty manifest, and its text names the
  // limit in bytes.
  for (std::uint64_t limit : {682ULL << 20, 0ULL}) {
    Result<SystemValues> r = DeriveSystemValues(limit);
    // This has to be an assertion that ends the test, since the lines after it read the error, and
    // a result that holds a value has none to read.
    ASSERT_FALSE(r) << limit;
    EXPECT_TRUE(Is(r.error(), ErrSystemValueUnavailable));
    EXPECT_EQ(r.error().Message(), "system value cannot be derived from node facts: memory limit " +
                                       std::to_string(limit) + " bytes cannot back a 512 MiB maximum heap");
  }
}

// A process profile names one executable source and a list of argument tokens. The first rows go
// through the source, the middle ones through the bounds of the profile, and the rest add a single
// token each, so the refusal can be traced to that token.
TEST(ManifestValidation, ProcessProfiles) {
  const std::string p = "process_profiles/0";
  auto token = [p](std::string json) {
    return [p, json](Value& b) { testutil::At(b, p + "/argv").Push(Parse(json)); };
  };
  // Fills the list up to n tokens, counting those already there, so the result does not depend on
  // how many the fixture has. The number 256 is accepted and 257 is not.
  auto tokens = [p](int n) {
    return [p, n](Value& b) {
      Value& argv = testutil::At(b, p + "/argv");
      while (argv.array().size() < static_cast<std::size_t>(n)) argv.Push(Parse(R"({"kind": "LITERAL", "value": "-x"})"));
    };
  };
  // Writes the JSON of a composite token with the wanted number of literal segments; the comma is
  // put in front of every segment but the first. One segment is too few, 64 pass at the newest
  // minor, and 17 are refused at minor 13.
  auto composite = [](int segments) {
    std::string json = R"({"kind": "COMPOSITE", "segments": [)";
    for (int i = 0; i < segments; ++i) json += std::string(i ? "," : "") + R"({"kind": "LITERAL", "value": "a"})";
    return json + "]}";
  };
  // The secret takes order 7 and the flag field below takes order 8, so they can be added to the
  // fixture's fields alone or together without meeting the rule on repeated orders.
  const std::string secretField = R"({"field_id": "admin_password", "group_id": "general",
      "label_key": "field.rate", "value_kind": "STRING", "required": false,
      "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"},
      "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 7})";
  const std::string flagField = R"({"field_id": "public", "group_id": "general", "label_key": "field.rate",
      "value_kind": "BOOLEAN", "required": false, "depends_on": [], "secret": false, "restart_required": false,
      "ui_hint": "AUTO", "order": 8})";
  auto field = [](std::string json) {
    return [json](Value& b) { testutil::At(b, "configuration_schema/fields").Push(Parse(json)); };
  };
  const std::string flag = R"({"kind": "FIELD_FLAG", "field_id": "public", "value": "-public"})";
  // An executable bound to the installation entrypoint needs one in every installation profile,
  // and the second profile of the fixture has none, so the accepted row adds it. At minor 8 that
  // very addition is refused first, by the installation step. An instance file argument likewise
  // has to be declared by all installation profiles. Secrets may not appear in an argument. Tokens
  // with an unknown kind or a key of another kind fail while being read, which the last two rows
  // show by their marker.
  runCases({
      {"no profile", put("process_profiles", "[]"), "process profile count is outside the schema limit"},
      {"path and binding", put(p + "/executable_binding", R"({"kind": "GAME_FILE", "game_file_path": "a.exe"})"),
       "process profile must declare exactly one executable source"},
      {"neither path nor binding", drop(p + "/executable_relative_path"),
       "process profile must declare exactly one executable source"},
      {"unsafe path", put(p + "/executable_relative_path", "\"install/../x.exe\""), "process executable path is unsafe"},
      {"game file binding",
       all({drop(p + "/executable_relative_path"),
            put(p + "/executable_binding", R"({"kind": "GAME_FILE", "game_file_path": "valheim_server.exe"})")}),
       "(valid)"},
      {"unsafe game file binding",
       all({drop(p + "/executable_relative_path"),
            put(p + "/executable_binding", R"({"kind": "GAME_FILE", "game_file_path": "/bin/sh"})")}),
       "managed game executable path is unsafe"},
      {"entrypoint binding with a profile lacking one",
       all({drop(p + "/executable_relative_path"), put(p + "/executable_binding", R"({"kind": "INSTALLATION_ENTRYPOINT"})")}),
       "platform executable binding lacks an entrypoint"},
      {"entrypoint binding at minor 9",
       all({[](Value& b) { testutil::ToMinor(b, 9); }, drop(p + "/executable_relative_path"),
            put(p + "/executable_binding", R"({"kind": "INSTALLATION_ENTRYPOINT"})"),
            put("installation_profiles/1/game_entrypoint", "\"valheim_server.x86_64\"")}),
       "(valid)"},
      {"entrypoint binding at minor 8",
       all({[](Value& b) { testutil::ToMinor(b, 8); }, drop(p + "/executable_relative_path"),
            put(p + "/executable_binding", R"({"kind": "INSTALLATION_ENTRYPOINT"})"),
            put("installation_profiles/1/game_entrypoint", "\"valheim_server.x86_64\"")}),
       "platform game entrypoint requires minor 9 and a safe path"},
      {"dependency binding with a bad id",
       all({drop(p + "/executable_relative_path"),
            put(p + "/executable_binding", R"({"kind": "MANAGED_DEPENDENCY", "dependency_id": "java-17"})")}),
       "managed dependency executable binding is invalid"},
      {"timeout 29", put(p + "/graceful_stop_timeout_seconds", "29"), "process profile is invalid"},
      {"timeout 30", put(p + "/graceful_stop_timeout_seconds", "30"), "(valid)"},
      {"timeout 600", put(p + "/graceful_stop_timeout_seconds", "600"), "(valid)"},
      {"timeout 601", put(p + "/graceful_stop_timeout_seconds", "601"), "process profile is invalid"},
      {"inherited environment", put(p + "/inherit_environment", "true"), "process profile is invalid"},
      {"256 tokens", tokens(256), "(valid)"},
      {"257 tokens", tokens(257), "process profile is invalid"},
      {"repeated id", [p](Value& b) { testutil::At(b, "process_profiles").Push(testutil::At(b, p)); },
       "process profile identifiers are duplicated"},
      {"literal with a tab", token(R"({"kind": "LITERAL", "value": "a\tb"})"), "literal argv token is unsafe"},
      {"field value of a secret", all({field(secretField), token(R"({"kind": "FIELD_VALUE", "field_id": "admin_password",
           "prefix": "", "suffix": "", "omit_if_unset": true})")}),
       "field argv token is invalid or exposes a secret"},
      {"field value with a line feed suffix", put(p + "/argv/1/suffix", "\"\\n\""),
       "field argv token is invalid or exposes a secret"},
      {"composite of one segment", token(composite(1)), "composite argv token segment count is invalid"},
      {"composite of 64 segments", token(composite(64)), "(valid)"},
      {"composite of 17 segments at minor 13", all({[](Value& b) { testutil::ToMinor(b, 13); }, token(composite(17))}),
       "composite argv token segment count is invalid"},
      {"nested composite",
       token(R"({"kind": "COMPOSITE", "segments": [{"kind": "LITERAL", "value": "a"},
                 {"kind": "COMPOSITE", "segments": []}]})"),
       "composite argv tokens must not nest"},
      {"segment with a preceding literal",
       token(R"({"kind": "COMPOSITE", "segments": [{"kind": "LITERAL", "value": "a"},
                 {"kind": "FIELD_VALUE", "field_id": "server_name", "prefix": "", "suffix": "", "omit_if_unset": true,
                  "preceding_literal": "-n"}]})"),
       "paired field arguments require protocol minor 9"},
      {"flag", all({field(flagField), token(flag)}), "(valid)"},
      {"flag at minor 13", all({[](Value& b) { testutil::ToMinor(b, 13); }, field(flagField), token(flag)}),
       "boolean argv flags require a fixed token and protocol minor 14"},
      {"flag without its token",
       all({field(flagField), token(R"({"kind": "FIELD_FLAG", "field_id": "public", "value": ""})")}),
       "boolean argv flags require a fixed token and protocol minor 14"},
      {"flag of a string field", token(R"({"kind": "FIELD_FLAG", "field_id": "server_name", "value": "-x"})"),
       "boolean argv flags require a fixed token and protocol minor 14"},
      {"port of the bundle", token(R"({"kind": "PORT_VALUE", "port_id": "game", "port_value": "JOIN_PORT",
           "prefix": "-port=", "suffix": ""})"),
       "(valid)"},
      {"port of no bundle entry", token(R"({"kind": "PORT_VALUE", "port_id": "query", "port_value": "LISTEN_PORT",
           "prefix": "", "suffix": ""})"),
       "port argv token is invalid"},
      {"unbound dependency", token(R"({"kind": "MANAGED_PATH", "source": "DEPENDENCY_ENTRYPOINT",
           "dependency_id": "java", "prefix": "", "suffix": ""})"),
       "managed dependency argv token is invalid"},
      {"bound dependency",
       all({put("installation_profiles/0/dependency_bindings", R"([{"dependency_id": "java"}])"),
            token(R"({"kind": "MANAGED_PATH", "source": "DEPENDENCY_ENTRYPOINT", "dependency_id": "java",
                      "prefix": "", "suffix": ""})")}),
       "(valid)"},
      {"unsafe game file", token(R"({"kind": "MANAGED_PATH", "source": "GAME_FILE", "game_file_path": "a//b",
           "prefix": "", "suffix": ""})"),
       "managed game file argv token is invalid"},
      {"instance file of one profile only",
       token(R"({"kind": "MANAGED_PATH", "source": "INSTANCE_FILE", "instance_file_path": "install/config/server.cfg",
                 "prefix": "", "suffix": ""})"),
       "instance configuration argv path is undeclared or unsafe"},
      {"instance file of every profile",
       all({put("installation_profiles/1/layout/config_bindings",
                R"([{"render_profile_id": "server_config", "target_relative_path": "install/config/server.cfg"}])"),
            put("installation_profiles/1/layout/mutable_roots",
                R"([{"relative_path": "install/config", "purpose": "CONFIG_EFFECTIVE"}])"),
            token(R"({"kind": "MANAGED_PATH", "source": "INSTANCE_FILE", "instance_file_path": "install/config/server.cfg",
                      "prefix": "", "suffix": ""})")}),
       "(valid)"},
      {"unknown managed source", token(R"({"kind": "MANAGED_PATH", "source": "TEMP", "prefix": "", "suffix": ""})"),
       "managed path argv token source is unknown"},
      {"unknown system value", token(R"({"kind": "SYSTEM_VALUE", "value": "CPU", "prefix": "", "suffix": ""})"),
       "system value argv token is invalid"},
      {"heap size", token(R"({"kind": "SYSTEM_VALUE", "value": "JVM_MAX_HEAP", "prefix": "-Xmx", "suffix": ""})"),
       "(valid)"},
      {"unknown kind", token(R"({"kind": "ENV", "value": "x"})"),
       "(not invalid) (does not read) unknown argv token kind \"ENV\""},
      {"literal with a prefix", token(R"({"kind": "LITERAL", "value": "x", "prefix": ""})"),
       "(not invalid) (does not read) unknown union field \"prefix\""},
  });
}

TEST(ManifestValidation, PublicProbeProfile) {
  // The capability and the public port go together here, and the result is still refused without a
  // probe profile. The port is changed along with the capability so that the later rows have a
  // port they may refer to.
  Change reachable = all({[](Value& b) { testutil::Declare(b, "PUBLIC_REACHABILITY"); },
                          put("port_bundle/0/exposure", "\"PUBLIC\"")});
  // The port is judged before the protocol. The fixture port is UDP, so TCP_CONNECT is wrong for
  // it in the room and optional rows as well, yet those rows expect the message about the port.
  // Only the row with a required public port gets as far as the mismatch of protocol and
  // transport.
  runCases({
      {"probe without the capability", put("public_probe_profile", R"({"checks": [{"port_id": "game",
           "protocol": "SOURCE_A2S_INFO_V1"}]})"),
       "public probe profile requires public reachability capability"},
      {"capability without probe", reachable, "public probe checks are required"},
      {"A2S on a public UDP port",
       all({reachable, put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "SOURCE_A2S_INFO_V1"}]})")}),
       "(valid)"},
      {"TCP connect on UDP",
       all({reachable, put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "TCP_CONNECT"}]})")}),
       "public probe protocol is unsupported or mismatched"},
      {"room port", all({reachable, put("port_bundle/0/exposure", "\"ROOM\""),
                         put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "TCP_CONNECT"}]})")}),
       "public probe must reference distinct required public ports"},
      {"optional port", all({reachable, put("port_bundle/0/required", "false"),
                             put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "TCP_CONNECT"}]})")}),
       "public probe must reference distinct required public ports"},
      {"port twice",
       all({reachable, put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "SOURCE_A2S_INFO_V1"},
                                                                    {"port_id": "game", "protocol": "SOURCE_A2S_INFO_V1"}]})")}),
       "public probe must reference distinct required public ports"},
  });
}

// The query works on a record filled by hand, without validation, so it has to hold its own
// against incomplete data. It needs minor 5 and the capability together, and the probe profile
// alone is not enough once the capabilities are cleared. A null pointer is answered with false.
TEST(ManifestValidation, SupportsPublicProbe) {
  Manifest m;
  m.AdapterProtocolVersion.Minor = 4;
  m.Capabilities = {Capability{"PUBLIC_REACHABILITY"}};
  m.PublicProbeProfile = PublicProbeProfile{{{"game", "TCP_CONNECT"}}};
  EXPECT_FALSE(SupportsPublicProbe(&m));
  m.AdapterProtocolVersion.Minor = 5;
  EXPECT_TRUE(SupportsPublicProbe(&m));
  m.Capabilities.clear();
  EXPECT_FALSE(SupportsPublicProbe(&m));
  EXPECT_FALSE(SupportsPublicProbe(nullptr));
}

// One record serves all kinds of token, so a member may hold a value that its present kind does
// not use. The codec picks the keys by kind, and the test proves it by leaving such values in
// place while the kind changes.
TEST(ArgvTokenCodec, WritesTheKeysOfItsKindAndReadsThemBack) {
  ArgvToken t;
  t.Kind = "FIELD_VALUE";
  t.FieldID = "server_name";
  t.Prefix = "-name=";
  // Value belongs to other kinds, and the text below must not contain it. The text also fixes
  // which empty members are written: suffix and omit_if_unset appear even when empty or false,
  // whereas an empty preceding literal is left out.
  t.Value = "ignored";
  std::string text = json::Marshal(t).value();
  EXPECT_EQ(text, R"({"kind":"FIELD_VALUE","field_id":"server_name","prefix":"-name=","suffix":"","omit_if_unset":false})");
  // FieldID keeps its value from before and PrecedingLiteral is given one, though a managed path
  // to a game file uses neither. If the codec wrote every filled member, strict reading would
  // refuse the result as an unknown key for this kind.
  t.PrecedingLiteral = "-n";
  t.Kind = "MANAGED_PATH";
  t.Source = "GAME_FILE";
  t.GameFilePath = "a.exe";
  EXPECT_EQ(json::Marshal(t).value(),
            R"({"kind":"MANAGED_PATH","source":"GAME_FILE","prefix":"-name=","suffix":"","game_file_path":"a.exe"})");
  ArgvToken back;
  // An Error that tests true is a failure, so the assertion asks for false to mean that reading
  // worked. A fresh record is used, which makes the empty preceding literal below a proof that the
  // key was not in the text.
  ASSERT_FALSE(canonicaljson::decodeStrict(json::Marshal(t).value(), back));
  EXPECT_EQ(back.GameFilePath, "a.exe");
  EXPECT_TRUE(back.PrecedingLiteral.empty());
  // A kind the codec does not know cannot be written at all. It is better for writing to fail than
  // to produce a token that strict reading would turn down later.
  t.Kind = "ENV";
  EXPECT_FALSE(json::Marshal(t));
}

}  // namespace
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::adapter {
namespace {

// One broken rule per step of the validation frame, in the frame's order;
// each mutation leaves every earlier step valid, so the detail names the
// step that refused it.
TEST(ManifestValidation, FrameRefusesEachStepWithItsDetail) {
  // The conversion to minor 6 has to come before the change, because it is what puts the
  // distribution artifacts into the body; a path into them would not exist otherwise.
  auto legacy = [](Change then) -> Change {
    return [then](Value& b) {
      testutil::ToLegacyMinor(b, 6);
      then(b);
    };
  };
  auto declare = [](std::string capability) -> Change {
    return [capability](Value& b) { testutil::Declare(b, capability); };
  };
  // The number in front of each name is the step number in Manifest::validate. Steps 9 and 25 are
  // reached only below minor 7. Steps 18 and 21 add the shape profiles without declaring their
  // capabilities, which is enough here because that match is not made until step 22. When a step
  // is added or moved in validate, a row here shows whether an earlier rule now answers in place
  // of the intended one.
  runCases({
      {"1 identity", put("manifest_version", "2"), "manifest identity fields are invalid"},
      {"2 protocol", put("adapter_protocol_version", R"({"major": 2, "minor": 19})"),
       "protocol or node version range is invalid"},
      {"3 creation", put("creation_profile/resource_policy/cpu_weight", "0"), "creation resource policy is invalid"},
      {"3 icon", put("display/icon_png_base64", "\"aGVsbG8=\""),
       "display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side"},
      {"4 capabilities", put("capabilities", R"(["PLAYER_COUNT", "player-count"])"),
       "product capabilities contain an unknown or duplicate value"},
      {"5 declarations", put("capability_declarations/0/revocation/status", "\"PAUSED\""),
       "capability revocation status is unknown"},
      {"6 platforms", put("supported_platforms/0/architecture", "\"ARM64\""), "platform declaration is invalid"},
      {"7 configuration schema", put("configuration_schema/schema_revision", "\"x\""),
       "configuration schema header is invalid"},
      {"8 installation profiles", put("installation_profiles/0/update_policy", "\"AUTOMATIC\""),
       "installation profile header is invalid"},
      {"9 legacy artifacts", legacy(put("distribution_artifacts/0/integrity/size_bytes", "0")),
       "distribution artifact declaration is invalid"},
      {"10 ports", put("port_bundle/0/default_listen_port", "0"), "port bundle entry is invalid"},
      {"11 player count", put("player_count_profiles/0/kind", "\"SOURCE_A2S_COUNT_V1\""),
       "player count parser does not match the game"},
      {"12 public probe", put("public_probe_profile", R"({"checks": [{"port_id": "game", "protocol": "SOURCE_A2S_INFO_V1"}]})"),
       "public probe profile requires public reachability capability"},
      {"13 render profiles", put("config_render_profiles/0/target_relative_path", "\"../server.cfg\""),
       "config render profile is invalid"},
      {"14 process profiles", put("process_profiles/0/graceful_stop_timeout_seconds", "5"),
       "process profile is invalid"},
      {"15 health profiles", put("health_profiles/1/timeout_milliseconds", "99"), "UDP health profile is invalid"},
      {"16 layout contract", put("installation_profiles/0/layout/config_bindings/0/target_relative_path", "\"install/other.cfg\""),
       "installation config binding must target a declared mutable root"},
      {"17 stop profile", put("stop_profile/signal", "\"SIGKILL\""), "OS signal stop profile is invalid"},
      {"18 save profiles",
       all({[](Value& b) { testutil::WithShapeProfiles(b); }, put("save_profiles/0/restore_scope", "\"ANY\"")}),
       "save profile is invalid"},
      {"19 mod profiles", all({withMods(), put("mod_profiles/0/allow_install_scripts", "true")}), "mod profile is invalid"},
      {"20 mod load fields",
       all({withMods(), [](Value& b) {
              // The copy differs only by its id, so steps 18 and 19 pass and the shared load field
              // is the first thing wrong.
              Value second = testutil::At(b, "mod_profiles/0");
              Put(second, "mod_profile_id", Value::String("second"));
              testutil::At(b, "mod_profiles").Push(std::move(second));
            }}),
       "mod load fields must be unique"},
      {"21 player profiles",
       all({[](Value& b) { testutil::WithShapeProfiles(b); }, put("player_profiles/0/protocol_profile", "\"TELNET\"")}),
       "player profile is invalid"},
      {"22 profile capabilities", declare("BACKUP"), "save profiles do not match declared backup capabilities"},
      {"23 locales", put("locales/zh-CN/entries_sha256", "\"" + std::string(64, '0') + "\""),
       "locale resource hash does not match its entries"},
      {"24 recipes", put("recipes/stop/steps/0/operation", "\"START\""),
       "recipe contains an operation outside its lifecycle purpose"},
      {"24 recipe step", put("recipes/install/steps/0/step_id", "\"mod-install\""), "recipe step identifier is invalid"},
      {"25 platform coverage", legacy(put("distribution_artifacts/0/platform_ids", R"(["windows-amd64"])")),
       "recipe artifact does not cover every available platform"},
  });
}

}  // namespace
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::adapter {
namespace {

// n copies of the element at path, the copies numbered by key when given.
Change copies(std::string path, int n, std::string key = "", std::string prefix = "") {
  // The list grows until it has n elements, the existing ones included; when it is already that
  // long nothing happens. It must hold at least one element, which serves as the model. With key
  // platform_id, prefix p and n = 33 a list of two gains p2 to p32, because the number is the
  // length of the list before each addition. Without a key the copies are exact, which is how
  // repeated identifiers are made.
  return [path, n, key, prefix](Value& b) {
    Value& list = testutil::At(b, path);
    // The model is a copy and not a reference into the list, since adding to the list can move its
    // elements.
    Value first = list.array()[0];
    while (list.array().size() < static_cast<std::size_t>(n)) {
      Value c = first;
      if (!key.empty()) Put(c, key, Value::String(prefix + std::to_string(list.array().size())));
      list.Push(std::move(c));
    }
  };
}
Change minor(std::int64_t m) {
  // Chooses the helper by the boundary at which the form of a manifest changes: below minor 7 the
  // body is rewritten to the legacy form with distribution artifacts, and from 7 on it keeps its
  // installation profiles.
  return [m](Value& b) { m >= 7 ? testutil::ToMinor(b, m) : testutil::ToLegacyMinor(b, m); };
}

// Every rule of the capability, declaration, platform and legacy artifact
// checks, one broken at a time.
TEST(ManifestValidation, CapabilitiesPlatformsAndArtifacts) {
  // The rows go through steps 4, 5, 6 and 9 of validate. The three paths are the first
  // declaration, the first platform and the first artifact; in the fixture the first platform is
  // the Windows one and the second is Ubuntu, which the rows on release sets depend on.
  const std::string d = "capability_declarations/0";
  const std::string pl = "supported_platforms/0";
  const std::string a = "distribution_artifacts/0";
  auto legacy = [](Change then) { return all({minor(6), then}); };
  // Minor 0 offering two capabilities (neither needs a profile).
  Change minorZeroTwo = all({minor(0), put("capabilities", R"(["CONFIGURATION", "GAME_UPDATE"])")});
  auto declarationOf = [d](std::string capability) {
    return [d, capability](Value& b) {
      // The model comes from a fresh fixture and not from the body being changed, because that
      // body may have no declaration to copy after being taken to minor 0. Only the capability
      // name is replaced; the evidence, the signature and the revocation stay valid.
      Value fixture = shaped();
      Value decl = testutil::At(fixture, d);
      Put(decl, "capability", Value::String(capability));
      testutil::At(b, "capability_declarations").Push(std::move(decl));
    };
  };
  // Minor 0 may leave out all declarations, but once there is one they must cover every
  // capability: none of two passes, one of two fails, both pass. A revocation time equal to the
  // time of the check is accepted and one second later is not. An artifact may be as large as 1
  // TiB, which is 1099511627776 bytes, and one byte more is refused. A display key must exist in
  // zh-CN, so having it in English alone does not help.
  runCases({
      // Product and primitive capabilities.
      {"unknown product capability", put("capabilities", R"(["player-count", "TELEPORT"])"),
       "product capabilities contain an unknown or duplicate value"},
      {"product capability twice", put("capabilities", R"(["PLAYER_COUNT", "player-count"])"),
       "product capabilities contain an unknown or duplicate value"},
      {"product capability twice at minor 0", all({minor(0), put("capabilities", R"(["BACKUP", "BACKUP"])")}),
       "product capabilities contain an unknown or duplicate value"},
      {"no primitive capability", put("required_capabilities", "[]"), "required primitive capabilities are empty"},
      {"unknown primitive capability", put("required_capabilities", R"(["PROCESS_V2", "TELEPORT_V1"])"),
       "primitive capabilities contain an unknown or duplicate value"},
      {"primitive capability twice", put("required_capabilities", R"(["PROCESS_V2", "process-v2"])"),
       "primitive capabilities contain an unknown or duplicate value"},
      // Declarations.
      {"14 declarations", copies("capability_declarations", 14), "capability declaration count exceeds the schema limit"},
      {"14 declarations at minor 0", all({minor(0), put("capability_declarations", "[]"), declarationOf("BACKUP"),
                                          copies("capability_declarations", 14)}),
       "capability declaration count exceeds the schema limit"},
      {"no declaration from minor 1", put("capability_declarations", "[]"),
       "protocol minor one requires exactly one declaration for every capability"},
      {"minor 0 without declarations", minorZeroTwo, "(valid)"},
      {"minor 0 declaring one of two", all({minorZeroTwo, declarationOf("CONFIGURATION")}),
       "capability declaration coverage is incomplete"},
      {"minor 0 declaring both", all({minorZeroTwo, declarationOf("CONFIGURATION"), declarationOf("GAME_UPDATE")}),
       "(valid)"},
      {"declaration of an unoffered capability", put(d + "/capability", "\"MODS\""),
       "capability declaration is extra or duplicated"},
      {"declaration twice",
       all({[](Value& b) { testutil::Declare(b, "GAME_UPDATE"); },
            put("capability_declarations/1/capability", "\"PLAYER_COUNT\"")}),
       "capability declaration is extra or duplicated"},
      {"evidence id of version 0", put(d + "/official_evidence/evidence_id", "\"0190f5d2-6c3e-0a41-9b7e-2f6d8c1a4b60\""),
       "capability official evidence is invalid"},
      {"evidence of a mirror source", put(d + "/official_evidence/official_source_id", "\"valve_mirror\""),
       "capability official evidence is invalid"},
      {"evidence digest in upper case",
       put(d + "/official_evidence/content_sha256", "\"" + std::string(64, 'A') + "\""),
       "capability official evidence is invalid"},
      {"evidence observed without a zone", put(d + "/official_evidence/observed_at", "\"2026-11-02T08:00:00\""),
       "capability official evidence is invalid"},
      {"signature algorithm RSA", put(d + "/signature/algorithm", "\"RSA\""),
       "capability signature declaration is invalid"},
      {"empty signing key", put(d + "/signature/signing_key_id", "\"\""), "capability signature declaration is invalid"},
      {"signing key of 129 bytes", put(d + "/signature/signing_key_id", "\"" + std::string(129, 'k') + "\""),
       "capability signature declaration is invalid"},
      {"signature of 85 characters", put(d + "/signature/signature", "\"" + std::string(85, 'A') + "\""),
       "capability signature declaration is invalid"},
      {"registry revision 0", put(d + "/revocation/registry_revision", "0"), "capability revocation gate is invalid"},
      {"checked at no time", put(d + "/revocation/checked_at", "\"yesterday\""), "capability revocation gate is invalid"},
      {"active with a revocation time", put(d + "/revocation/revoked_at", "\"2026-11-03T08:00:00Z\""),
       "active capability cannot carry a revocation time"},
      {"revoked when checked",
       all({put(d + "/revocation/status", "\"REVOKED\""), put(d + "/revocation/revoked_at", "\"2026-11-03T08:00:00Z\"")}),
       "(valid)"},
      {"revoked a second after the check",
       all({put(d + "/revocation/status", "\"REVOKED\""), put(d + "/revocation/revoked_at", "\"2026-11-03T08:00:01Z\"")}),
       "revoked capability has an invalid revocation time"},
      {"revoked without a time", put(d + "/revocation/status", "\"REVOKED\""),
       "revoked capability has an invalid revocation time"},
      {"unknown revocation status", put(d + "/revocation/status", "\"PAUSED\""), "capability revocation status is unknown"},
      // Platforms.
      {"no platform", put("supported_platforms", "[]"), "platform count is outside the schema limit"},
      {"33 platforms", copies("supported_platforms", 33, "platform_id", "p"), "platform count is outside the schema limit"},
      {"upper-case platform id", put(pl + "/platform_id", "\"Windows-amd64\""), "platform declaration is invalid"},
      {"architecture ARM64", put(pl + "/architecture", "\"ARM64\""), "platform declaration is invalid"},
      {"family DEBIAN", put(pl + "/os_family", "\"DEBIAN\""), "platform declaration is invalid"},
      {"empty release", put(pl + "/os_release", "\"\""), "platform declaration is invalid"},
      {"release of 65 bytes", put(pl + "/os_release", "\"" + std::string(65, '1') + "\""), "platform declaration is invalid"},
      {"display key in upper case", put(pl + "/display_key", "\"Platform.Windows\""), "platform declaration is invalid"},
      {"availability MAYBE", put(pl + "/availability", "\"MAYBE\""), "platform declaration is invalid"},
      {"release set on Windows", put(pl + "/os_release", "\"10.0,11.0\""), "platform release set is invalid"},
      {"Ubuntu release set with a trailing comma", put("supported_platforms/1/os_release", "\"22.04,\""),
       "platform release set is invalid"},
      {"available with a reason", put(pl + "/unavailable_reason_key", "\"platform.windows\""),
       "available platform carries an unavailable reason"},
      {"unverified without a reason", put(pl + "/availability", "\"UNVERIFIED\""),
       "unavailable platform lacks a safe reason key"},
      {"unavailable with an unsafe reason",
       all({put(pl + "/availability", "\"UNAVAILABLE\""), put(pl + "/unavailable_reason_key", "\"No Reason\"")}),
       "unavailable platform lacks a safe reason key"},
      {"unavailable with an unlocalized reason",
       all({put(pl + "/availability", "\"UNAVAILABLE\""), put(pl + "/unavailable_reason_key", "\"platform.gone\"")}),
       "platform references a missing localized string"},
      {"repeated platform id", put("supported_platforms/1/platform_id", "\"windows-amd64\""),
       "platform identifiers are duplicated"},
      {"display key only in English",
       all({withEntry("platform.mac", "Mac", "en"), put(pl + "/display_key", "\"platform.mac\"")}),
       "platform references a missing localized string"},
      // Legacy artifacts (below minor 7).
      {"no artifact", legacy(put("distribution_artifacts", "[]")), "distribution artifact count is outside the schema limit"},
      {"33 artifacts", legacy(copies("distribution_artifacts", 33, "distribution_artifact_id", "a")),
       "distribution artifact count is outside the schema limit"},
      {"artifact id with a hyphen", legacy(put(a + "/distribution_artifact_id", "\"server-1\"")),
       "distribution artifact declaration is invalid"},
      {"artifact of a community source", legacy(put(a + "/official_source_id", "\"valheim_community\"")),
       "distribution artifact declaration is invalid"},
      {"artifact reference with a blank", legacy(put(a + "/artifact_reference", "\"valheim server\"")),
       "distribution artifact declaration is invalid"},
      {"artifact reference of an HTTPS scheme", legacy(put(a + "/artifact_reference", "\"https:example.com\"")),
       "distribution artifact declaration is invalid"},
      {"artifact of no platform", legacy(put(a + "/platform_ids", "[]")), "distribution artifact declaration is invalid"},
      {"artifact of 0 bytes", legacy(put(a + "/integrity/size_bytes", "0")), "distribution artifact declaration is invalid"},
      {"artifact of 1 TiB", legacy(put(a + "/integrity/size_bytes", "1099511627776")), "(valid)"},
      {"artifact of 1 TiB and a byte", legacy(put(a + "/integrity/size_bytes", "1099511627777")),
       "distribution artifact declaration is invalid"},
      {"artifact digest of 63 digits", legacy(put(a + "/integrity/sha256", "\"" + std::string(63, 'a') + "\"")),
       "distribution artifact declaration is invalid"},
      {"artifact signature optional", legacy(put(a + "/integrity/publisher_signature_policy", "\"OPTIONAL\"")),
       "distribution artifact declaration is invalid"},
      {"artifact key reference with a hyphen", legacy(put(a + "/integrity/publisher_key_reference", "\"valheim-release\"")),
       "distribution artifact declaration is invalid"},
      {"repeated artifact id", legacy(copies("distribution_artifacts", 2)), "distribution artifact identifiers are duplicated"},
      {"artifact of an unknown platform", legacy(put(a + "/platform_ids", R"(["windows-amd64", "ubuntu-amd64", "mac"])")),
       "distribution artifact references an unknown or duplicate platform"},
      {"artifact listing a platform twice",
       legacy(put(a + "/platform_ids", R"(["windows-amd64", "ubuntu-amd64", "windows-amd64"])")),
       "distribution artifact references an unknown or duplicate platform"},
  });
}

// A PNG made by python3 (zlib and struct): w by h grey pixels and any extra
// bytes after its end, in standard Base64.
std::string pngBase64(int w, int h, int extra = 0) {
  // The image is built from its parts so that its size and its tail can be chosen freely. Each row
  // of the image is one filter byte and w grey pixels, hence w + 1 zero bytes; 64 by 64 gives 64 *
  // 65 = 4160 bytes before compression. The extra bytes go after the closing chunk, where a reader
  // that stops at the end of the image would not notice them.
  auto [rc, out] = test::RunCommand(
      "python3 -c 'import zlib,struct,base64,sys\n"
      "w,h,x=map(int,sys.argv[1:4])\n"
      "def chunk(t,d): return struct.pack(\">I\",len(d))+t+d+struct.pack(\">I\",zlib.crc32(t+d))\n"
      "raw=b\"\".join(b\"\\0\"*(w+1) for _ in range(h))\n"
      "png=b\"\\x89PNG\\r\\n\\x1a\\n\"+chunk(b\"IHDR\",struct.pack(\">IIBBBBB\",w,h,8,0,0,0,0))+"
      "chunk(b\"IDAT\",zlib.compress(raw))+chunk(b\"IEND\",b\"\")+b\"\\0\"*x\n"
      "sys.stdout.write(base64.b64encode(png).decode())' " +
      std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(extra));
  // This runs while the table is being built, outside the try block of runCases, so a missing
  // python3 ends the whole test with this text and does not count as a failed row.
  if (rc != 0) throw std::runtime_error("python3 png failed: " + out);
  return out;
}

// The text becomes a string value directly, without passing through JSON source as put would need.
// That allows a real line break inside it, which would not be legal in a JSON literal; the break
// is escaped when the body is written out and restored when it is read.
Change icon(std::string base64) {
  return [base64](Value& b) { Put(b, "display/icon_png_base64", Value::String(base64)); };
}

// Every rule of the creation profile, display bindings and game icon.
TEST(ManifestValidation, CreationProfileAndIcon) {
  // Everything here belongs to step 3 of validate, apart from the row that the raw shape check
  // answers first. The later steps still have to pass in the rows that expect (valid).
  const std::string r = "creation_profile/resource_policy";
  const std::string w = "creation_profile/workload_estimate";
  const std::string bp = "creation_profile/backup_policy";
  const std::string disabled = R"({"enabled": false, "retention_count": 0, "retention_days": 0, "capacity_bytes": 0})";
  // Bytes whose standard form ends in "==", with a padding bit set.
  std::string padded = encoding::StdEncoding.Encode(std::string_view("abcd"));
  // Four bytes encode to eight characters, the last two of them equals signs. The character before
  // those carries only two bits of data, the other four being padding that must be zero. Adding
  // one turns the A there into a B and sets the lowest padding bit, so a lenient decoder would
  // still return the same four bytes. The row demands that such a second spelling is refused.
  std::string paddingBit = padded;
  paddingBit[paddingBit.size() - 3] = static_cast<char>(paddingBit[paddingBit.size() - 3] + 1);
  // A valid image with one line break inside, as tools that wrap long lines would produce. Nothing
  // else is wrong with it, so the refusal concerns the whitespace only.
  std::string wrapped = pngBase64(64, 64);
  wrapped.insert(40, "\n");
  // A second port of the fixture's purpose and one of another purpose.
  Change secondPort = [](Value& b) {
    // A port with its own id and listen port but the purpose of the first, so it needs no further
    // label. The change made from it below gives it the purpose RCON, which then has a label
    // missing.
    Value p = testutil::At(b, "port_bundle/0");
    Put(p, "port_id", Value::String("query"));
    Put(p, "default_listen_port", Value::Int(2457));
    testutil::At(b, "port_bundle").Push(std::move(p));
  };
  Change rconPort = all({secondPort, put("port_bundle/1/purpose", "\"RCON\"")});
  // Memory counts in steps of 64 MiB, which is 67108864 bytes. Sums are checked as well as single
  // values: 2^52 + 2^52 is 2^53 and refused, while one byte less passes. A disabled backup policy
  // must have zeros throughout. An icon may decode to 4608 bytes, that is 4608 * 4 / 3 = 6144
  // characters, so 6145 are too many whatever they contain. Labels and purposes have to match in
  // both directions.
  runCases({
      // Protocol gates.
      {"minor 3 without either", minor(3), "(valid)"},
      {"minor 3 with display bindings",
       [](Value& b) {
         // The conversion to minor 3 takes the display member away, so it is saved first and put
         // back afterwards. What remains is a body that is right for minor 3 but for this one
         // member.
         Value display = testutil::At(b, "display");
         testutil::ToLegacyMinor(b, 3);
         Put(b, "display", std::move(display));
       },
       "creation profile requires adapter protocol minor 4"},
      {"minor 4 without a creation profile", all({minor(4), drop("creation_profile")}),
       "creation profile and display bindings are required"},
      // The raw shape check already refuses a creation profile without display.
      {"minor 4 without display bindings", all({minor(4), drop("display")}), "creation profile shape is incomplete"},
      // The icon.
      {"minor 18 with an icon", all({minor(18), icon(pngBase64(64, 64))}),
       "display.icon_png_base64 requires adapter protocol minor 19"},
      {"minor 19 without an icon", drop("display/icon_png_base64"),
       "display.icon_png_base64 is required and must not exceed 4608 bytes decoded"},
      {"icon of 6145 bytes", icon(std::string(6145, 'A')),
       "display.icon_png_base64 is required and must not exceed 4608 bytes decoded"},
      {"icon with a line break", icon(wrapped), "display.icon_png_base64 must use standard Base64 without whitespace"},
      {"icon with a padding bit set", icon(paddingBit), "display.icon_png_base64 must use standard Base64 without whitespace"},
      {"icon in the URL alphabet", icon("-_-_"), "display.icon_png_base64 must use standard Base64 without whitespace"},
      {"64 by 64 icon", icon(pngBase64(64, 64)), "(valid)"},
      {"32 by 32 icon", icon(pngBase64(32, 32)), "(valid)"},
      {"128 by 128 icon", icon(pngBase64(128, 128)), "(valid)"},
      {"64 by 32 icon", icon(pngBase64(64, 32)),
       "display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side"},
      {"16 by 16 icon", icon(pngBase64(16, 16)),
       "display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side"},
      {"129 by 129 icon", icon(pngBase64(129, 129)),
       "display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side"},
      {"icon of text", icon(padded), "display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side"},
      {"icon with a byte after its end", icon(pngBase64(64, 64, 1)), "display.icon_png_base64 contains invalid PNG data"},
      // Resource policy.
      {"memory of 64 MiB", put(r + "/memory_limit_bytes", "67108864"), "(valid)"},
      {"memory of 0", put(r + "/memory_limit_bytes", "0"), "creation resource policy is invalid"},
      {"memory off the 64 MiB grain", put(r + "/memory_limit_bytes", "100000000"), "creation resource policy is invalid"},
      {"memory of 2^53", put(r + "/memory_limit_bytes", "9007199254740992"), "creation resource policy is invalid"},
      {"cpu weight 0", put(r + "/cpu_weight", "0"), "creation resource policy is invalid"},
      {"cpu weight 101", put(r + "/cpu_weight", "101"), "creation resource policy is invalid"},
      {"cpu limit 0", put(r + "/cpu_limit_millicores", "0"), "(valid)"},
      {"cpu limit 150", put(r + "/cpu_limit_millicores", "150"), "creation resource policy is invalid"},
      {"cpu limit -100", put(r + "/cpu_limit_millicores", "-100"), "creation resource policy is invalid"},
      {"disk reserve of 5 GiB less a byte", put(r + "/disk_reserve_bytes", "5368709119"),
       "creation resource policy is invalid"},
      {"disk reserve of 4 percent", put(r + "/disk_reserve_percent", "4"), "creation resource policy is invalid"},
      {"disk reserve of 100 percent", put(r + "/disk_reserve_percent", "100"), "(valid)"},
      {"disk reserve of 101 percent", put(r + "/disk_reserve_percent", "101"), "creation resource policy is invalid"},
      {"estimate revision 0", put(r + "/estimate_revision", "0"), "creation resource policy is invalid"},
      // Workload estimate.
      {"install of 0 bytes", put(w + "/install_bytes", "0"), "creation workload estimate is invalid"},
      {"saves of -1 bytes", put(w + "/save_bytes", "-1"), "creation workload estimate is invalid"},
      {"temporary of 2^53 bytes", put(w + "/temporary_bytes", "9007199254740992"), "creation workload estimate is invalid"},
      {"sum above 2^53 - 1",
       put(w, R"({"install_bytes": 4503599627370496, "save_bytes": 4503599627370496, "temporary_bytes": 0})"),
       "creation workload estimate is invalid"},
      {"sum of 2^53 - 1",
       put(w, R"({"install_bytes": 4503599627370496, "save_bytes": 4503599627370495, "temporary_bytes": 0})"),
       "(valid)"},
      // Backup policy.
      {"disabled and empty", put(bp, disabled), "(valid)"},
      {"disabled with retention days", all({put(bp, disabled), put(bp + "/retention_days", "7")}),
       "creation backup policy is invalid"},
      {"disabled with retention count", all({put(bp, disabled), put(bp + "/retention_count", "1")}),
       "creation backup policy is invalid"},
      {"disabled with capacity", all({put(bp, disabled), put(bp + "/capacity_bytes", "1")}),
       "creation backup policy is invalid"},
      {"enabled keeping none", put(bp + "/retention_count", "0"), "creation backup policy is invalid"},
      {"enabled keeping 31", put(bp + "/retention_count", "31"), "creation backup policy is invalid"},
      {"enabled for 91 days", put(bp + "/retention_days", "91"), "creation backup policy is invalid"},
      {"enabled of 500 GiB", put(bp + "/capacity_bytes", "536870912000"), "(valid)"},
      {"enabled above 500 GiB", put(bp + "/capacity_bytes", "536870912001"), "creation backup policy is invalid"},
      // Port purposes.
      {"two ports of one purpose", secondPort, "(valid)"},
      {"no label key", put("display/port_purpose_label_keys", "{}"),
       "port purpose display bindings must match declared purposes"},
      {"a purpose without a label", rconPort, "port purpose display bindings must match declared purposes"},
      {"a label of no purpose", put("display/port_purpose_label_keys", R"({"GAME": "port.game", "RCON": "port.game"})"),
       "port purpose display bindings must match declared purposes"},
      {"the label of another purpose", put("display/port_purpose_label_keys", R"({"RCON": "port.game"})"),
       "unknown port purpose display binding"},
      // Display keys and texts.
      {"display key in upper case", put("display/display_name_key", "\"Game.Name\""), "creation display key is missing"},
      {"display key missing from zh-CN", put("display/publisher_label_key", "\"game.maker\""),
       "creation display key is missing"},
      {"port label missing from zh-CN", put("display/port_purpose_label_keys/GAME", "\"port.other\""),
       "creation display key is missing"},
      {"display key only in English", all({withEntry("game.maker", "Iron Gate", "en"),
                                           put("display/publisher_label_key", "\"game.maker\"")}),
       "creation display key is missing"},
      {"name of 64 code points", withEntry("game.name", [] {
         // Lengths count code points: these 64 take 192 bytes in UTF-8 and are accepted, while 65
         // plain letters are not. The limits differ by text, with 64 for names and the publisher,
         // 240 for the description and 80 for a port label. They hold for each locale, as the rows
         // with a second one show.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "名";
         return s;
       }()),
       "(valid)"},
      {"name of 65 code points", withEntry("game.name", std::string(65, 'n')), "creation display text is invalid"},
      {"description of 240 code points", withEntry("game.description", std::string(240, 'd')), "(valid)"},
      {"description of 241 code points", withEntry("game.description", std::string(241, 'd')),
       "creation display text is invalid"},
      {"publisher of 65 code points", withEntry("game.publisher", std::string(65, 'p')), "creation display text is invalid"},
      {"instance name of 65 code points", withEntry("game.instance", std::string(65, 'i')),
       "creation display text is invalid"},
      {"port label of 80 code points", withEntry("port.game", std::string(80, 'g')), "(valid)"},
      {"port label of 81 code points", withEntry("port.game", std::string(81, 'g')), "creation display text is invalid"},
      {"name with a trailing blank", withEntry("game.name", "Valheim "), "creation display text is invalid"},
      {"name with a trailing line feed", withEntry("game.name", "Valheim\n"), "creation display text is invalid"},
      {"name with a leading ideographic space", withEntry("game.name", "\u3000Valheim"), "creation display text is invalid"},
      {"empty name", withEntry("game.name", ""), "creation display text is invalid"},
      {"name with markup", withEntry("game.name", "<b>Valheim</b>"), "creation display text is invalid"},
      {"name with a right-to-left override", withEntry("game.name", "Val\u202Eheim"), "creation display text is invalid"},
      {"name not in NFC", withEntry("game.name", "Valhe\u0301im"), "creation display text is invalid"},
      {"name in a second locale too", withEntry("game.name", "Valheim", "en"), "(valid)"},
      {"name missing from a second locale",
       withEntries("en", [](Value& entries) { testutil::Remove(entries, "game.name"); }),
       "creation display text is invalid"},
      {"name too long in a second locale", withEntry("game.name", std::string(65, 'n'), "en"),
       "creation display text is invalid"},
  });
}

}  // namespace
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::adapter {
namespace {

// Every rule of the installation profiles, the layout contract and the stop
// profile, one broken at a time.
TEST(ManifestValidation, InstallationLayoutAndStop) {
  // Profile 0 is the Windows installation and profile 1 the Ubuntu one. Rows that need an
  // entrypoint environment use profile 1, since the only variable shown as accepted,
  // LD_LIBRARY_PATH, is refused for Windows.
  const std::string ip = "installation_profiles/0";
  const std::string l = ip + "/layout";
  const std::string secretField = R"({"field_id": "admin_password", "group_id": "general",
      "label_key": "field.rate", "value_kind": "STRING", "required": false,
      "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"},
      "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 7})";
  // Adds one element to the list at a path and leaves the others in place. Changes that replace a
  // whole list use put instead, so the rows can choose between an extra entry and a list of their
  // own.
  auto push = [](std::string path, std::string json) {
    return [path, json](Value& b) { testutil::At(b, path).Push(Parse(json)); };
  };
  auto stop = [](std::string json) { return put("stop_profile", json); };
  // A TCP port and a secret field for RCON, and a valid RCON stop profile.
  Change rcon = all({push("port_bundle", R"({"port_id": "rcon", "purpose": "GAME", "protocol": "TCP",
                         "default_listen_port": 2458, "default_join_port": 2458, "exposure": "INSTANCE_LOCAL",
                         "required": false})"),
                     push("configuration_schema/fields", secretField),
                     stop(R"({"mechanism": "SOURCE_RCON", "port_id": "rcon", "credential_field": "admin_password",
                              "commands": ["save", "quit"], "timeout_seconds": 900})")});
  // A valid stop by an input line, with the timeout at the highest value that this mechanism
  // allows. The rows therefore need only one edit to pass the limit, from 600 to 601.
  const std::string stdinLine = R"({"mechanism": "STDIN_LINE", "line": "quit", "timeout_seconds": 600})";
  // The encodings are given as JSON text and set in a parsed copy, so that an object, an empty
  // object and null can all be tried through the same way. The result goes back to text because
  // put expects it in that form.
  auto stdinWith = [stdinLine](std::string encodings) {
    Value v = Parse(stdinLine);
    Put(v, "stdin_encoding_by_platform", Parse(encodings));
    return put("stop_profile", testutil::Pretty(v));
  };
  auto copiesOf = [ip](std::string json) { return put(ip + "/file_copies", json); };
  auto environment = [](std::string json) { return put("installation_profiles/1/entrypoint_environment", json); };
  Change ubuntuEntrypoint = put("installation_profiles/1/game_entrypoint", "\"game/valheim_server.x86_64\"");
  // Writes a list of n items from one pattern, in which each hash sign becomes the number of the
  // item. With n = 2 and the pattern a# the list holds a0 and a1, and a pattern with two hash
  // signs gets the same number in both places. The inner loop ends because the digits put in never
  // contain another hash sign.
  auto many = [](int n, std::string item) {
    std::string json = "[";
    for (int i = 0; i < n; ++i) {
      std::string one = item;
      for (std::size_t at; (at = one.find('#')) != std::string::npos;) one.replace(at, 1, std::to_string(i));
      json += (i ? "," : "") + one;
    }
    return json + "]";
  };
  // Paths are compared by whole segments: install/configX lies beside install/config and not below
  // it. Mutable roots that differ only in case count as overlapping, whereas a config binding must
  // match the case of its root. Copy and entrypoint paths are written without the leading install,
  // so the copy target game/server.exe meets the executable install/game/server.exe. A stop by
  // RCON may take 900 seconds, the other two mechanisms 600. Commands of several words need minor
  // 18, with single blanks between the words.
  runCases({
      // Protocol gates; below minor 7 the raw shape check sees the keys first.
      {"minor 6 with an empty profile list", all({minor(6), put("installation_profiles", "[]")}),
       "installation profiles require protocol minor seven"},
      {"minor 6 with a stop profile", all({minor(6), stop(stdinLine)}), "stop profile requires protocol minor seven"},
      {"minor 7", minor(7), "(valid)"},
      {"minor 7 with legacy artifacts",
       [](Value& b) {
         // A second body is taken to the legacy form only to obtain valid artifacts, which are
         // then put into the body at the newer minor. The artifacts are correct in themselves, so
         // what is refused is their presence from minor 7 on.
         Value legacy = b;
         testutil::ToLegacyMinor(legacy, 6);
         Put(b, "distribution_artifacts", testutil::At(legacy, "distribution_artifacts"));
       },
       "minor seven manifests must not carry legacy distribution artifacts"},
      {"no profile", put("installation_profiles", "[]"), "installation profile count is outside the schema limit"},
      {"33 profiles", copies("installation_profiles", 33, "profile_id", "p"),
       "installation profile count is outside the schema limit"},
      // Header.
      {"profile id with a hyphen", put(ip + "/profile_id", "\"steam-windows\""), "installation profile header is invalid"},
      {"profile id SELECTED_PLATFORM", put(ip + "/profile_id", "\"SELECTED_PLATFORM\""),
       "installation profile header is invalid"},
      {"mirror source", put(ip + "/source_id", "\"steam_mirror\""), "installation profile header is invalid"},
      {"provider HTTP", put(ip + "/provider", "\"HTTP\""), "installation profile header is invalid"},
      {"compatibility id with a hyphen", put(ip + "/compatibility_profile_id", "\"valheim-1\""),
       "installation profile header is invalid"},
      {"automatic updates", put(ip + "/update_policy", "\"AUTOMATIC\""), "installation profile header is invalid"},
      {"repeated profile id", put("installation_profiles/1/profile_id", "\"steam_windows\""),
       "installation profile identifiers are duplicated"},
      // Platforms.
      {"no platform", put(ip + "/platform_ids", "[]"), "installation profile platform set is invalid"},
      {"33 platforms", put(ip + "/platform_ids", many(33, "\"p#\"")), "installation profile platform set is invalid"},
      {"unknown platform", put(ip + "/platform_ids", R"(["mac-arm64"])"),
       "installation profile references an unknown platform"},
      {"platform twice in one profile", put(ip + "/platform_ids", R"(["windows-amd64", "windows-amd64"])"),
       "installation profiles must not share a platform"},
      {"platform in two profiles", put("installation_profiles/1/platform_ids", R"(["windows-amd64"])"),
       "installation profiles must not share a platform"},
      // Bindings.
      {"STEAMCMD with an artifact", put(ip + "/artifact_bindings", R"([{"artifact_id": "server", "install_target": "game"}])"),
       "installation artifact bindings are outside the schema limit"},
      {"OFFICIAL_HTTP without an artifact", put(ip + "/provider", "\"OFFICIAL_HTTP\""),
       "installation artifact bindings are outside the schema limit"},
      {"OFFICIAL_HTTP with 17 artifacts",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", many(17, R"({"artifact_id": "a#", "install_target": "game/a#"})"))}),
       "installation artifact bindings are outside the schema limit"},
      {"OFFICIAL_HTTP with 16 artifacts",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", many(16, R"({"artifact_id": "a#", "install_target": "game/a#"})"))}),
       "(valid)"},
      {"artifact id with a hyphen",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", R"([{"artifact_id": "server-1", "install_target": "game"}])")}),
       "installation artifact binding is invalid or duplicated"},
      {"artifact id twice",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", R"([{"artifact_id": "a", "install_target": "game/a"},
                                               {"artifact_id": "a", "install_target": "game/b"}])")}),
       "installation artifact binding is invalid or duplicated"},
      {"artifact target twice",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", R"([{"artifact_id": "a", "install_target": "game/a"},
                                               {"artifact_id": "b", "install_target": "game/a"}])")}),
       "installation artifact binding is invalid or duplicated"},
      {"unsafe artifact target",
       all({put(ip + "/provider", "\"OFFICIAL_HTTP\""),
            put(ip + "/artifact_bindings", R"([{"artifact_id": "a", "install_target": "game/../a"}])")}),
       "installation artifact binding is invalid or duplicated"},
      {"9 dependencies", put(ip + "/dependency_bindings", many(9, R"({"dependency_id": "d#"})")),
       "installation dependency bindings exceed the schema limit"},
      {"dependency id with a hyphen", put(ip + "/dependency_bindings", R"([{"dependency_id": "java-17"}])"),
       "installation dependency binding is invalid or duplicated"},
      {"dependency twice", put(ip + "/dependency_bindings", R"([{"dependency_id": "java"}, {"dependency_id": "java"}])"),
       "installation dependency binding is invalid or duplicated"},
      {"Java 8 and 21", put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "java_majors": [8, 21],
           "managed_entrypoint": "java/bin/java"}])"),
       "(valid)"},
      {"9 Java majors", put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "java_majors": [8, 9, 10, 11, 12, 13, 14, 15, 16]}])"),
       "installation dependency Java majors exceed the schema limit"},
      {"Java 0", put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "java_majors": [0]}])"),
       "installation dependency Java majors are invalid"},
      {"Java 32768", put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "java_majors": [32768]}])"),
       "installation dependency Java majors are invalid"},
      {"Java 17 twice", put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "java_majors": [17, 17]}])"),
       "installation dependency Java majors are invalid"},
      {"unsafe managed entrypoint",
       put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "managed_entrypoint": "/usr/bin/java"}])"),
       "installation dependency entrypoint is not a safe relative path"},
      {"unsafe game entrypoint", put(ip + "/game_entrypoint", "\"game\\\\server.exe\""),
       "platform game entrypoint requires minor 9 and a safe path"},
      // Layout shape.
      {"17 mutable roots", put(l + "/mutable_roots", many(17, R"({"relative_path": "install/r#", "purpose": "DATA"})")),
       "installation layout exceeds the schema limit"},
      {"17 save roots", put(l + "/save_roots", many(17, "\"install/worlds/s#\"")), "installation layout exceeds the schema limit"},
      {"17 log roots", put(l + "/log_roots", many(17, "\"install/logs/l#\"")), "installation layout exceeds the schema limit"},
      {"65 config bindings",
       put(l + "/config_bindings",
           many(65, R"({"render_profile_id": "server_config", "target_relative_path": "install/config/c#.cfg"})")),
       "installation layout exceeds the schema limit"},
      {"unsafe mutable root", put(l + "/mutable_roots/0/relative_path", "\"install//worlds\""),
       "installation mutable root is invalid"},
      {"mutable root twice", put(l + "/mutable_roots/1/relative_path", "\"install/worlds\""),
       "installation mutable root is invalid"},
      {"mutable root for TEMP", put(l + "/mutable_roots/0/purpose", "\"TEMP\""), "installation mutable root is invalid"},
      {"mutable roots overlapping in another case",
       put(l + "/mutable_roots", R"([{"relative_path": "install/game/Saved", "purpose": "DATA"},
                                     {"relative_path": "install/game/saved/Config", "purpose": "CACHE"},
                                     {"relative_path": "install/config", "purpose": "CONFIG_EFFECTIVE"}])"),
       "installation mutable roots overlap"},
      {"save root twice", put(l + "/save_roots", R"(["install/worlds", "install/worlds"])"),
       "installation save or log roots are invalid"},
      {"unsafe log root", put(l + "/log_roots", R"(["install/../logs"])"), "installation save or log roots are invalid"},
      // Preparation.
      {"entrypoint arguments", put(ip + "/entrypoint_argv", R"(["-batchmode"])"), "(valid)"},
      {"entrypoint arguments at minor 12", all({minor(12), put(ip + "/game_entrypoint", "\"valheim_server.exe\""),
                                                put(ip + "/entrypoint_argv", R"(["-batchmode"])")}),
       "installation preparation requires minor 13 and bounded declarations with a game entrypoint"},
      {"entrypoint arguments without an entrypoint",
       put("installation_profiles/1/entrypoint_argv", R"(["-batchmode"])"),
       "installation preparation requires minor 13 and bounded declarations with a game entrypoint"},
      {"17 entrypoint arguments", put(ip + "/entrypoint_argv", many(17, "\"-a#\"")),
       "installation preparation requires minor 13 and bounded declarations with a game entrypoint"},
      {"17 file copies",
       copiesOf(many(17, R"({"source_relative_path": "game/s#", "target_relative_path": "game/t#"})")),
       "installation preparation requires minor 13 and bounded declarations with a game entrypoint"},
      {"empty entrypoint argument", put(ip + "/entrypoint_argv", R"([""])"), "installation entrypoint argument is invalid"},
      {"entrypoint argument with a tab", put(ip + "/entrypoint_argv", R"(["a\tb"])"),
       "installation entrypoint argument is invalid"},
      {"file copy", copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/b"}])"), "(valid)"},
      {"file copy into its own source",
       copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/a/b"}])"),
       "installation file copy paths are invalid or duplicated"},
      {"file copy from outside game/",
       copiesOf(R"([{"source_relative_path": "tools/a", "target_relative_path": "game/b"}])"),
       "installation file copy paths are invalid or duplicated"},
      {"file copy target twice",
       copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/c"},
                    {"source_relative_path": "game/b", "target_relative_path": "game/c"}])"),
       "installation file copy paths are invalid or duplicated"},
      {"file copy into mutable data",
       all({push(l + "/mutable_roots", R"({"relative_path": "install/game/saves", "purpose": "DATA"})"),
            copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/saves/a"}])")}),
       "installation file copies must exclude mutable data"},
      {"file copy chain",
       copiesOf(R"([{"source_relative_path": "game/x", "target_relative_path": "game/y"},
                    {"source_relative_path": "game/y", "target_relative_path": "game/z"}])"),
       "installation file copies must not overlap or form a chain"},
      {"file copy targets nested",
       copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/t"},
                    {"source_relative_path": "game/b", "target_relative_path": "game/t/u"}])"),
       "installation file copies must not overlap or form a chain"},
      {"file copy onto the game entrypoint",
       all({put(ip + "/game_entrypoint", "\"game/server.exe\""),
            copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/server.exe"}])")}),
       "installation file copy must not replace the game entrypoint"},
      // Environment.
      {"library path on Ubuntu",
       all({ubuntuEntrypoint, environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/linux64"]}])")}),
       "(valid)"},
      {"library path at minor 14",
       all({minor(14), ubuntuEntrypoint,
            environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/linux64"]}])")}),
       "installation entrypoint environment requires minor 15 and a bounded declaration with a game entrypoint"},
      {"library path without an entrypoint",
       environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/linux64"]}])"),
       "installation entrypoint environment requires minor 15 and a bounded declaration with a game entrypoint"},
      {"5 variables",
       all({ubuntuEntrypoint, environment(many(5, R"({"name": "LD_LIBRARY_PATH", "game_directories": ["game/l#"]})"))}),
       "installation entrypoint environment requires minor 15 and a bounded declaration with a game entrypoint"},
      {"variable PATH", all({ubuntuEntrypoint, environment(R"([{"name": "PATH", "game_directories": ["game/bin"]}])")}),
       "installation entrypoint environment variable is not allowed or duplicated"},
      {"library path twice",
       all({ubuntuEntrypoint, environment(many(2, R"({"name": "LD_LIBRARY_PATH", "game_directories": ["game/l#"]})"))}),
       "installation entrypoint environment variable is not allowed or duplicated"},
      {"library path on Windows",
       put(ip + "/entrypoint_environment", R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/linux64"]}])"),
       "installation entrypoint environment variable does not apply to the declared platform"},
      {"library path of no directory",
       all({ubuntuEntrypoint, environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": []}])")}),
       "installation entrypoint environment directories are outside the schema limit"},
      {"library path of 9 directories",
       all({ubuntuEntrypoint, environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": )" +
                                          many(9, "\"game/d#\"") + "}]")}),
       "installation entrypoint environment directories are outside the schema limit"},
      {"library path outside game/",
       all({ubuntuEntrypoint, environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["lib"]}])")}),
       "installation entrypoint environment directory is unsafe or duplicated"},
      {"library directory twice",
       all({ubuntuEntrypoint,
            environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/lib", "game/lib"]}])")}),
       "installation entrypoint environment directory is unsafe or duplicated"},
      {"library directory in mutable data",
       all({ubuntuEntrypoint,
            put("installation_profiles/1/layout/mutable_roots", R"([{"relative_path": "install/game/lib", "purpose": "CACHE"}])"),
            environment(R"([{"name": "LD_LIBRARY_PATH", "game_directories": ["game/lib"]}])")}),
       "installation entrypoint environment directory must exclude mutable data"},
      // Layout contract.
      {"file copy onto the process executable",
       all({put("process_profiles/0/executable_relative_path", "\"install/game/server.exe\""),
            copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/server.exe"}])")}),
       "installation file copy must not replace a process entrypoint"},
      {"file copy onto a dependency entrypoint",
       all({put(ip + "/dependency_bindings", R"([{"dependency_id": "java", "managed_entrypoint": "game/java"}])"),
            copiesOf(R"([{"source_relative_path": "game/a", "target_relative_path": "game/java"}])")}),
       "installation file copy must not replace a process entrypoint"},
      {"mutable root over the executable",
       push(l + "/mutable_roots", R"({"relative_path": "install/valheim_server.exe", "purpose": "DATA"})"),
       "installation mutable root covers an executable entrypoint"},
      {"mutable root over the game entrypoint of another profile",
       all({ubuntuEntrypoint, push(l + "/mutable_roots", R"({"relative_path": "install/game", "purpose": "CACHE"})")}),
       "installation mutable root covers an executable entrypoint"},
      {"config binding of a hyphenated profile id", put(l + "/config_bindings/0/render_profile_id", "\"server-config\""),
       "installation config binding is invalid or duplicated"},
      {"config binding target twice",
       push(l + "/config_bindings", R"({"render_profile_id": "server_config", "target_relative_path": "install/config/server.cfg"})"),
       "installation config binding is invalid or duplicated"},
      {"config binding of an unknown profile", put(l + "/config_bindings/0/render_profile_id", "\"engine\""),
       "installation config binding references an unknown render profile"},
      {"config binding equal to its root", put(l + "/config_bindings/0/target_relative_path", "\"install/config\""),
       "(valid)"},
      {"config binding beside its root", put(l + "/config_bindings/0/target_relative_path", "\"install/configX/server.cfg\""),
       "installation config binding must target a declared mutable root"},
      {"config binding in another case", put(l + "/config_bindings/0/target_relative_path", "\"install/Config/server.cfg\""),
       "installation config binding must target a declared mutable root"},
      {"save root over the configuration root", put(l + "/save_roots", R"(["install/worlds", "install/config/saves"])"),
       "installation save roots must exclude configuration and log roots"},
      {"save root over a LOG mutable root",
       all({push(l + "/mutable_roots", R"({"relative_path": "install/logs", "purpose": "LOG"})"),
            put(l + "/save_roots", R"(["install/logs"])")}),
       "installation save roots must exclude configuration and log roots"},
      {"save root over a log root", put(l + "/save_roots", R"(["install/worlds", "install/logs/old"])"),
       "installation save roots must exclude log roots"},
      // Stop profile.
      {"SIGINT", put("stop_profile/signal", "\"SIGINT\""), "(valid)"},
      {"SIGKILL", put("stop_profile/signal", "\"SIGKILL\""), "OS signal stop profile is invalid"},
      {"signal within 29 s", put("stop_profile/timeout_seconds", "29"), "OS signal stop profile is invalid"},
      {"signal within 600 s", put("stop_profile/timeout_seconds", "600"), "(valid)"},
      {"signal within 601 s", put("stop_profile/timeout_seconds", "601"), "OS signal stop profile is invalid"},
      {"signal with a line", put("stop_profile/line", "\"quit\""), "(not invalid) (does not read) unknown union field \"line\""},
      {"signal with encodings", put("stop_profile/stdin_encoding_by_platform", R"({"windows-amd64": "UTF8"})"),
       "(not invalid) (does not read) unknown union field \"stdin_encoding_by_platform\""},
      {"stdin line", stop(stdinLine), "(valid)"},
      {"stdin line of two words", all({stop(stdinLine), put("stop_profile/line", "\"save quit\"")}),
       "stdin line stop profile is invalid"},
      {"stdin line of 128 bytes", all({stop(stdinLine), put("stop_profile/line", "\"" + std::string(128, 'q') + "\"")}),
       "(valid)"},
      {"stdin line of 129 bytes", all({stop(stdinLine), put("stop_profile/line", "\"" + std::string(129, 'q') + "\"")}),
       "stdin line stop profile is invalid"},
      {"empty stdin line", all({stop(stdinLine), put("stop_profile/line", "\"\"")}), "stdin line stop profile is invalid"},
      {"stdin line within 601 s", all({stop(stdinLine), put("stop_profile/timeout_seconds", "601")}),
       "stdin line stop profile is invalid"},
      {"stdin line without its line", stop(R"({"mechanism": "STDIN_LINE", "timeout_seconds": 60})"),
       "(not invalid) (does not read) required union field \"line\" is missing"},
      {"stdin encodings", stdinWith(R"({"windows-amd64": "UTF16LE", "ubuntu-amd64": "UTF8"})"), "(valid)"},
      {"stdin encodings at minor 10", all({minor(10), stdinWith(R"({"windows-amd64": "UTF8"})")}),
       "stdin encoding overrides require protocol minor 11 and a bounded stdin profile"},
      {"stdin encodings empty", stdinWith("{}"),
       "stdin encoding overrides require protocol minor 11 and a bounded stdin profile"},
      {"stdin encodings null", stdinWith("null"), "(not invalid) (does not read) stdin encoding overrides cannot be null"},
      {"stdin encoding of an unknown platform", stdinWith(R"({"mac-arm64": "UTF8"})"),
       "stdin encoding must reference a declared platform and supported encoding"},
      {"stdin encoding UTF16", stdinWith(R"({"windows-amd64": "UTF16"})"),
       "stdin encoding must reference a declared platform and supported encoding"},
      {"RCON within 900 s", rcon, "(valid)"},
      {"RCON within 901 s", all({rcon, put("stop_profile/timeout_seconds", "901")}), "source RCON stop profile is invalid"},
      {"RCON within 29 s", all({rcon, put("stop_profile/timeout_seconds", "29")}), "source RCON stop profile is invalid"},
      {"RCON on a UDP port", all({rcon, put("stop_profile/port_id", "\"game\"")}), "source RCON stop profile is invalid"},
      {"RCON on an unknown port", all({rcon, put("stop_profile/port_id", "\"query\"")}), "source RCON stop profile is invalid"},
      {"RCON with a plain credential", all({rcon, put("stop_profile/credential_field", "\"server_name\"")}),
       "source RCON stop profile is invalid"},
      {"RCON without commands", all({rcon, put("stop_profile/commands", "[]")}), "source RCON stop profile is invalid"},
      {"RCON with 9 commands", all({rcon, put("stop_profile/commands", many(9, "\"c#\""))}),
       "source RCON stop profile is invalid"},
      {"RCON command of two words at minor 17", all({minor(17), rcon, put("stop_profile/commands", R"(["save world"])")}),
       "source RCON stop commands are invalid"},
      {"RCON command of two words at minor 18", all({minor(18), rcon, put("stop_profile/commands", R"(["save world"])")}),
       "(valid)"},
      {"RCON command with a leading blank", all({rcon, put("stop_profile/commands", R"([" quit"])")}),
       "source RCON stop commands are invalid"},
      {"RCON command with a trailing blank", all({rcon, put("stop_profile/commands", R"(["quit "])")}),
       "source RCON stop commands are invalid"},
      {"RCON command with a double blank", all({rcon, put("stop_profile/commands", R"(["save  world"])")}),
       "source RCON stop commands are invalid"},
      {"RCON command of 64 bytes", all({rcon, put("stop_profile/commands", "[\"" + std::string(64, 'q') + "\"]")}),
       "(valid)"},
      {"RCON command of 65 bytes", all({rcon, put("stop_profile/commands", "[\"" + std::string(65, 'q') + "\"]")}),
       "source RCON stop commands are invalid"},
      {"RCON command with a tab", all({rcon, put("stop_profile/commands", R"(["save\tworld"])")}),
       "source RCON stop commands are invalid"},
      {"unknown mechanism", stop(R"({"mechanism": "SIGNAL", "timeout_seconds": 30})"),
       "(not invalid) (does not read) unknown stop mechanism \"SIGNAL\""},
      // Executable bindings as read.
      {"entrypoint binding with a file",
       all({drop("process_profiles/0/executable_relative_path"),
            put("process_profiles/0/executable_binding", R"({"kind": "INSTALLATION_ENTRYPOINT", "game_file_path": "a.exe"})")}),
       "(not invalid) (does not read) unknown union field \"game_file_path\""},
      {"game file binding without its file",
       all({drop("process_profiles/0/executable_relative_path"),
            put("process_profiles/0/executable_binding", R"({"kind": "GAME_FILE"})")}),
       "(not invalid) (does not read) required union field \"game_file_path\" is missing"},
      {"unknown binding kind",
       all({drop("process_profiles/0/executable_relative_path"),
            put("process_profiles/0/executable_binding", R"({"kind": "SYSTEM_FILE"})")}),
       "(not invalid) (does not read) unknown executable binding kind \"SYSTEM_FILE\""},
  });
}

// Does for stop profiles and executable bindings what the argv codec test does for tokens: the
// kind decides which keys are written, leftover values of other kinds stay out, and an unknown
// kind is an error.
TEST(ManifestValidation, StopProfileAndBindingCodecsWriteTheKeysOfTheirKind) {
  StopProfile s;
  s.Mechanism = "STDIN_LINE";
  s.Line = "quit";
  s.TimeoutSeconds = 60;
  // A signal has no place in a stop by input line. It must neither appear in the text nor come
  // back when the text is read, which the check on the empty Signal below confirms.
  s.Signal = "ignored";
  EXPECT_EQ(json::Marshal(s).value(), R"({"mechanism":"STDIN_LINE","line":"quit","timeout_seconds":60})");
  // The encodings are written only when there are some, between the line and the timeout. The
  // first text, made while the map was empty, has no such key at all; an empty object would be
  // refused by validation.
  s.StdinEncodingByPlatform = {{"windows-amd64", "UTF16LE"}};
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"mechanism":"STDIN_LINE","line":"quit","stdin_encoding_by_platform":{"windows-amd64":"UTF16LE"},"timeout_seconds":60})");
  StopProfile back;
  ASSERT_FALSE(canonicaljson::decodeStrict(json::Marshal(s).value(), back));
  EXPECT_EQ(back.StdinEncodingByPlatform, s.StdinEncodingByPlatform);
  EXPECT_TRUE(back.Signal.empty());
  // Line and the encodings are still filled from before. The expected text has only the port, the
  // credential field, the commands and the shared timeout, so the switch of mechanism alone must
  // drop them.
  s.Mechanism = "SOURCE_RCON";
  s.PortID = "rcon";
  s.CredentialField = "admin_password";
  s.Commands = {"quit"};
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"mechanism":"SOURCE_RCON","port_id":"rcon","credential_field":"admin_password","commands":["quit"],"timeout_seconds":60})");
  s.Mechanism = "SIGNAL";
  EXPECT_FALSE(json::Marshal(s));

  ExecutableBinding b;
  b.Kind = "MANAGED_DEPENDENCY";
  b.DependencyID = "java";
  // The file path belongs to the kind GAME_FILE. After the next change of kind the dependency id
  // is left over too, and the text must shrink to the kind alone.
  b.GameFilePath = "ignored";
  EXPECT_EQ(json::Marshal(b).value(), R"({"kind":"MANAGED_DEPENDENCY","dependency_id":"java"})");
  b.Kind = "INSTALLATION_ENTRYPOINT";
  EXPECT_EQ(json::Marshal(b).value(), R"({"kind":"INSTALLATION_ENTRYPOINT"})");
  b.Kind = "SYSTEM_FILE";
  EXPECT_FALSE(json::Marshal(b));
}

}  // namespace
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::adapter {
namespace {

// Every rule of the player count profiles, one broken at a time, for each
// parser kind of the game table.
TEST(ManifestValidation, PlayerCountProfiles) {
  // Each game has its one parser kind, and the kind decides what else a profile may name: a port,
  // a credential or a log path. The prepared changes below turn the fixture into a valid manifest
  // for one game after another, and the rows then break one part of it.
  const std::string pc = "player_count_profiles/0";
  // The credential has to be a required secret, and so its minimum length is 1 and not 0. The
  // field lands at index 2, behind the two of the fixture, which the row with the optional secret
  // uses to loosen both members again.
  const std::string secretRequired = R"({"field_id": "admin_password", "group_id": "general",
      "label_key": "field.rate", "value_kind": "STRING", "required": true,
      "string_constraints": {"min_length": 1, "max_length": 64, "format": "PLAIN"},
      "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 7})";
  auto push = [](std::string path, std::string json) {
    return [path, json](Value& b) { testutil::At(b, path).Push(Parse(json)); };
  };
  // The new port keeps the purpose GAME, so the display bindings need no further label. By default
  // it is required and visible only to the instance, which is what a port with a credential needs;
  // the rows change the exposure afterwards when they want it refused. It becomes port 1 of the
  // bundle.
  auto tcpPort = [push](std::string id, std::string exposure = "INSTANCE_LOCAL", bool required = true) {
    return push("port_bundle", R"({"port_id": ")" + id + R"(", "purpose": "GAME", "protocol": "TCP",
        "default_listen_port": 8212, "default_join_port": 8212, "exposure": ")" + exposure +
                                   R"(", "required": )" + (required ? "true" : "false") + "}");
  };
  // The log path has to go along with the change of game, because the fixture counts players from
  // a log and the other kinds refuse a profile that still names one.
  auto game = [pc](std::string id, std::string kind) {
    return all({put("game_id", "\"" + id + "\""), put(pc + "/kind", "\"" + kind + "\""), drop(pc + "/log_relative_path")});
  };
  Change a2s = all({game("ark_survival_evolved", "SOURCE_A2S_COUNT_V1"), put(pc + "/port_id", "\"game\"")});
  Change minecraft = all({game("minecraft_java", "MINECRAFT_STATUS_COUNT_V1"), tcpPort("status"),
                          put(pc + "/port_id", "\"status\"")});
  // The field is added before the profile refers to it, though only the finished body matters to
  // validate. Port, secret and credential must all be present for this kind to pass, and the
  // following rows take them away or alter them singly.
  Change ark = all({game("ark_survival_ascended", "ARK_RCON_COUNT_V1"), tcpPort("rcon"),
                    push("configuration_schema/fields", secretRequired), put(pc + "/port_id", "\"rcon\""),
                    put(pc + "/credential_field", "\"admin_password\"")});
  auto mapping = [push](std::string json) { return push("config_render_profiles/0/mappings", json); };
  // The two mappings show that the game really serves the interface the counter reads: one
  // switches it on with a literal true and the other writes the port from the bundle. Their
  // destination names are matched exactly, and a further mapping of the same name in another
  // section must agree as well.
  const std::string restEnabled = R"({"destination_key": "RESTAPIEnabled", "value_encoding": "BOOLEAN",
      "missing_value_behavior": "FAIL", "literal_value": true})";
  const std::string restPort = R"({"destination_key": "RESTAPIPort", "value_encoding": "INTEGER",
      "missing_value_behavior": "FAIL", "port_value_source": {"port_id": "restapi_port", "port_value": "LISTEN_PORT"}})";
  Change palworld = all({game("palworld", "PALWORLD_REST_METRICS_V1"), tcpPort("restapi_port"),
                         push("configuration_schema/fields", secretRequired), put(pc + "/port_id", "\"restapi_port\""),
                         put(pc + "/credential_field", "\"admin_password\""), mapping(restEnabled), mapping(restPort)});
  // This kind talks to the process through its console, so the stop profile is changed to one that
  // keeps standard input managed. With the stop by signal the same counting profile is refused.
  Change terraria = all({game("terraria", "TERRARIA_CONSOLE_PLAYING_V1"),
                         put("stop_profile", R"({"mechanism": "STDIN_LINE", "line": "exit", "timeout_seconds": 30})")});
  // One profile per platform.
  Change split = [pc](Value& b) {
    // The copy is taken before the first profile is narrowed to Windows; together the two then
    // cover both platforms exactly once. Covering a platform twice is ambiguous and leaving an
    // available one out is refused, so both lists have to change.
    Value second = testutil::At(b, pc);
    Put(second, "profile_id", Value::String("valheim-log-ubuntu"));
    Put(second, "platform_ids", Parse(R"(["ubuntu-amd64"])"));
    Put(b, pc + "/platform_ids", Parse(R"(["windows-amd64"])"));
    testutil::At(b, "player_count_profiles").Push(std::move(second));
  };
  // Makes n different version strings, since a repeated version is refused by a later rule and
  // would hide the result for the count. The rows use it at 64, which passes, and at 65.
  auto versions = [](int n) {
    Value list = Value::ArrayOf();
    for (int i = 0; i < n; ++i) list.Push(Value::String("0.217." + std::to_string(i)));
    return list;
  };
  // The log path is relative to the installation, so logs/server.log lies below the root
  // install/logs. It must be below the root and not the root itself, and logsX is no match since
  // whole segments are compared. A root outside install does not count. Only platforms that are
  // available have to be covered. A port used with a credential must stay local to the instance,
  // while the A2S query, which has none, may use a room port.
  runCases({
      // Capability and protocol.
      {"neither capability nor profiles",
       all({put("capabilities", "[]"), put("capability_declarations", "[]"), drop("player_count_profiles")}), "(valid)"},
      {"profiles without the capability", all({put("capabilities", "[]"), put("capability_declarations", "[]")}),
       "player count capability requires versioned profiles"},
      {"capability without profiles", put("player_count_profiles", "[]"),
       "player count capability requires versioned profiles"},
      {"capability at minor 15",
       [](Value& b) {
         // Going to minor 15 strips the parts that belong to player counting, so they are kept
         // aside and put back. The body then asks for the capability at a minor that does not have
         // it, and the refusal comes from the player count step.
         Value keep = b;
         testutil::ToMinor(b, 15);
         for (const char* key : {"capabilities", "capability_declarations", "player_count_profiles"}) {
           Put(b, key, testutil::At(keep, key));
         }
       },
       "player count capability requires versioned profiles"},
      {"17 profiles", copies("player_count_profiles", 17, "profile_id", "p"),
       "player count capability requires versioned profiles"},
      // Parser kind by game.
      {"valheim counting by A2S", put(pc + "/kind", "\"SOURCE_A2S_COUNT_V1\""), "player count parser does not match the game"},
      {"a game outside the table", put("game_id", "\"factorio\""), "player count parser does not match the game"},
      // Profile header.
      {"profile id of 128 characters", put(pc + "/profile_id", "\"" + std::string(128, 'v') + "\""), "(valid)"},
      {"profile id of 129 characters", put(pc + "/profile_id", "\"" + std::string(129, 'v') + "\""),
       "player count profile is invalid"},
      {"profile id in upper case", put(pc + "/profile_id", "\"Valheim-log\""), "player count profile is invalid"},
      {"profile id beginning with a dot", put(pc + "/profile_id", "\".log\""), "player count profile is invalid"},
      {"one profile per platform", split, "(valid)"},
      {"repeated profile id", all({split, put("player_count_profiles/1/profile_id", "\"valheim-log\"")}),
       "player count profile is invalid"},
      {"no platform", put(pc + "/platform_ids", "[]"), "player count profile is invalid"},
      {"17 platforms", [pc](Value& b) {
         // None of these platforms is declared either, yet the expected text is that of the
         // profile header. The number of platforms is thus judged before the names are looked up.
         Value list = Value::ArrayOf();
         for (int i = 0; i < 17; ++i) list.Push(Value::String("p" + std::to_string(i)));
         Put(b, pc + "/platform_ids", std::move(list));
       },
       "player count profile is invalid"},
      {"no version", put(pc + "/upstream_versions", "[]"), "player count profile is invalid"},
      {"64 versions", [pc, versions](Value& b) { Put(b, pc + "/upstream_versions", versions(64)); }, "(valid)"},
      {"65 versions", [pc, versions](Value& b) { Put(b, pc + "/upstream_versions", versions(65)); },
       "player count profile is invalid"},
      // Versions.
      {"empty version", put(pc + "/upstream_versions", R"([""])"), "player count version range is invalid"},
      {"version of 128 bytes", put(pc + "/upstream_versions", "[\"" + std::string(128, '1') + "\"]"), "(valid)"},
      {"version of 129 bytes", put(pc + "/upstream_versions", "[\"" + std::string(129, '1') + "\"]"),
       "player count version range is invalid"},
      {"version twice", put(pc + "/upstream_versions", R"(["0.217.46", "0.217.46"])"),
       "player count version range is invalid"},
      // Platforms.
      {"undeclared platform", put(pc + "/platform_ids", R"(["windows-amd64", "ubuntu-amd64", "mac-arm64"])"),
       "player count platform is missing or ambiguous"},
      {"platform twice in one profile", put(pc + "/platform_ids", R"(["windows-amd64", "ubuntu-amd64", "ubuntu-amd64"])"),
       "player count platform is missing or ambiguous"},
      {"platform in two profiles", all({split, put("player_count_profiles/1/platform_ids", R"(["windows-amd64"])")}),
       "player count platform is missing or ambiguous"},
      // Network kinds.
      {"A2S on the UDP game port", a2s, "(valid)"},
      {"A2S on a TCP port", all({a2s, tcpPort("query"), put(pc + "/port_id", "\"query\"")}),
       "player count port binding is invalid"},
      {"A2S on an optional port", all({a2s, put("port_bundle/0/required", "false")}), "player count port binding is invalid"},
      {"A2S on an unknown port", all({a2s, put(pc + "/port_id", "\"query\"")}), "player count port binding is invalid"},
      {"A2S with a log path", all({a2s, put(pc + "/log_relative_path", "\"logs/server.log\"")}),
       "player count port binding is invalid"},
      {"A2S with a credential", all({a2s, put(pc + "/credential_field", "\"server_name\"")}),
       "player count protocol does not accept credentials"},
      {"A2S on a room port", all({a2s, put("port_bundle/0/exposure", "\"ROOM\"")}), "(valid)"},
      {"Minecraft status on a TCP port", minecraft, "(valid)"},
      {"Minecraft status on the UDP port", all({minecraft, put(pc + "/port_id", "\"game\"")}),
       "player count port binding is invalid"},
      {"ARK RCON", ark, "(valid)"},
      {"ARK RCON on a room port",
       all({ark, put("port_bundle/1/exposure", "\"ROOM\"")}),
       "authenticated player count ports must remain instance local"},
      {"ARK RCON without a credential", all({ark, drop(pc + "/credential_field")}),
       "player count requires a declared secret credential"},
      {"ARK RCON with a plain credential", all({ark, put(pc + "/credential_field", "\"server_name\"")}),
       "player count requires a declared secret credential"},
      {"ARK RCON with an optional secret", all({ark, put("configuration_schema/fields/2/required", "false"),
                                                 put("configuration_schema/fields/2/string_constraints/min_length", "0")}),
       "player count requires a declared secret credential"},
      // Palworld.
      {"Palworld metrics", palworld, "(valid)"},
      {"Palworld on another TCP port", all({palworld, tcpPort("rest"), put(pc + "/port_id", "\"rest\"")}),
       "Palworld metrics must use its managed REST lease"},
      {"Palworld with an editable REST switch",
       all({palworld, push("configuration_schema/fields", R"({"field_id": "restapi_enabled", "group_id": "general",
            "label_key": "field.rate", "value_kind": "BOOLEAN", "required": false, "depends_on": [], "secret": false,
            "restart_required": false, "ui_hint": "AUTO", "order": 9})")}),
       "managed REST settings cannot remain editable fields"},
      {"Palworld with REST disabled",
       all({palworld, mapping(R"({"destination_key": "RESTAPIEnabled", "destination_section": "Other",
            "value_encoding": "BOOLEAN", "missing_value_behavior": "FAIL", "literal_value": false})")}),
       "Palworld metrics requires enabled REST and a leased port"},
      {"Palworld with its REST port from the game port",
       all({palworld, mapping(R"({"destination_key": "RESTAPIPort", "destination_section": "Other",
            "value_encoding": "INTEGER", "missing_value_behavior": "FAIL",
            "port_value_source": {"port_id": "game", "port_value": "LISTEN_PORT"}})")}),
       "Palworld metrics requires enabled REST and a leased port"},
      {"Palworld without a REST port mapping",
       all({palworld, [](Value& b) { testutil::RemoveMapping(b, "RESTAPIPort"); }}),
       "Palworld metrics requires enabled REST and a leased port"},
      // Local kinds.
      {"valheim log with a port", put(pc + "/port_id", "\"game\""),
       "local player count profile cannot contain a network target"},
      {"valheim log with a credential", put(pc + "/credential_field", "\"server_name\""),
       "local player count profile cannot contain a network target"},
      {"valheim without a log path", drop(pc + "/log_relative_path"), "player count log is outside the signed log roots"},
      {"valheim log climbing out", put(pc + "/log_relative_path", "\"logs/../server.log\""),
       "player count log is outside the signed log roots"},
      {"valheim log of another root", put(pc + "/log_relative_path", "\"other/server.log\""),
       "player count log is outside the signed log roots"},
      {"valheim log sharing a prefix with its root", put(pc + "/log_relative_path", "\"logsX/server.log\""),
       "player count log is outside the signed log roots"},
      {"valheim log at the root itself", put(pc + "/log_relative_path", "\"logs\""),
       "player count log is outside the signed log roots"},
      {"valheim log of a root outside install/",
       all({put("installation_profiles/0/layout/log_roots", R"(["var/logs"])"),
            put(pc + "/log_relative_path", "\"var/logs/server.log\"")}),
       "player count log is outside the signed log roots"},
      {"Terraria console with managed stdin", terraria, "(valid)"},
      {"Terraria console stopped by signal",
       all({terraria, put("stop_profile", R"({"mechanism": "OS_SIGNAL", "signal": "SIGTERM", "timeout_seconds": 30})")}),
       "console player count requires managed stdin"},
      {"Terraria console with a log path", all({terraria, put(pc + "/log_relative_path", "\"logs/server.log\"")}),
       "player count protocol does not accept a log path"},
      // Coverage.
      {"an available platform left out", put(pc + "/platform_ids", R"(["windows-amd64"])"),
       "player count must cover every available platform"},
      {"an unavailable platform left out",
       all({put(pc + "/platform_ids", R"(["windows-amd64"])"), put("supported_platforms/1/availability", "\"UNAVAILABLE\""),
            put("supported_platforms/1/unavailable_reason_key", "\"platform.ubuntu\"")}),
       "(valid)"},
  });
}

}  // namespace
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::adapter {
namespace {

// The text with every from replaced by to.
std::string replace_op(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, as an empty one is found at every
  // position. It works on plain characters and knows nothing of JSON, so the callers pick words
  // that occur only where they mean them, such as SNAPSHOT in a step whose id is snap.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The value is parsed when the change runs, so a string element needs its own quotes, as in the
// primitive names below. The element goes to the end, and some rows count on finding it there.
Change pushAt(std::string path, std::string json) {
  return [path, json](Value& b) { testutil::At(b, path).Push(Parse(json)); };
}

// The body without a product capability and its declaration.
Change undeclare(std::string capability) {
  // Both lists have to be shortened together, because from minor 1 on each capability needs
  // exactly one declaration; removing it from one list alone would stop the manifest at step 5.
  // The primitives are left as they are, so the result shows a mismatch between profiles and
  // product capabilities.
  return [capability](Value& b) {
    auto drop = [&](std::string_view path, std::string_view key) {
      // An empty key means that the elements are the names themselves, and otherwise the name is a
      // member of each element. The comparison is exact and does not normalise, so the capability
      // has to be given in the spelling the lists use.
      std::erase_if(testutil::At(b, path).array(), [&](const Value& v) {
        const Value* t = key.empty() ? &v : v.Find(key);
        return t != nullptr && t->is_string() && t->string_value() == capability;
      });
    };
    drop("capabilities", "");
    drop("capability_declarations", "capability");
  };
}

// The shape profiles made valid: the save profile under BACKUP, the player
// profile under PLAYER_LIST and PLAYER_KICK with its optional TCP RCON port
// and secret credential.
Change validShapes() {
  return all({[](Value& b) {
                // The three capabilities go with the profiles added just before them: BACKUP for
                // the save profile, the two player ones for the actions LIST and KICK.
                // PLAYER_ACTION_V1 is the last primitive added, and a later row removes it by
                // taking the last element off that list. The new purpose RCON needs a label as
                // well, and it borrows the text of the game port.
                testutil::WithShapeProfiles(b);
                for (const char* c : {"BACKUP", "PLAYER_LIST", "PLAYER_KICK"}) testutil::Declare(b, c);
              },
              pushAt("required_capabilities", "\"PLAYER_ACTION_V1\""),
              pushAt("port_bundle", R"({"port_id": "rcon", "purpose": "RCON", "protocol": "TCP",
                  "default_listen_port": 2458, "default_join_port": 2458, "exposure": "INSTANCE_LOCAL", "required": false})"),
              put("display/port_purpose_label_keys/RCON", "\"port.game\""),
              pushAt("configuration_schema/fields", R"({"field_id": "admin_password", "group_id": "general",
                  "label_key": "field.rate", "value_kind": "STRING", "required": false,
                  "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"},
                  "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 7})")});
}

// Every rule of the health, save, mod and player profiles (with the player
// list query), one broken at a time.
TEST(ManifestValidation, HealthSaveModAndPlayerProfiles) {
  // These are steps 15, 18, 19 and 21 of validate. The paths lead to the health list and to the
  // first save, mod and player profile; in the fixture the health profile at index 0 watches the
  // process and the one at index 1 queries the UDP port.
  const std::string h = "health_profiles";
  const std::string s = "save_profiles/0";
  const std::string md = "mod_profiles/0";
  const std::string pp = "player_profiles/0";
  // Built once and shared by the rows. That is fine because a change holds no state of its own and
  // only works on the tree it is given.
  Change shapes = validShapes();
  auto health = [h](std::string json) { return pushAt(h, json); };
  // One builder serves the kinds that differ only in name, since TCP connect and the Minecraft
  // status query take the same keys. Timeout and results are passed as JSON text, so the rows can
  // give a number at either limit or a list of any length.
  auto tcp = [](std::string kind, std::string port, std::string timeout, std::string results) {
    return R"({"health_profile_id": "h", "kind": ")" + kind + R"(", "port_id": ")" + port +
           R"(", "timeout_milliseconds": )" + timeout + R"(, "result_fields": )" + results + "}";
  };
  const std::string healthy = R"([{"field": "HEALTHY", "value_kind": "BOOLEAN"}])";
  // Nine results are more than a profile may have. Some of them are repeated, which would be
  // refused too, but the rows expect the message of the kind's own check, so the number is judged
  // before the single results.
  const std::string nine = R"([{"field": "HEALTHY", "value_kind": "BOOLEAN"}, {"field": "PLAYER_COUNT", "value_kind": "INTEGER"},
      {"field": "MAX_PLAYERS", "value_kind": "INTEGER"}, {"field": "SERVER_NAME", "value_kind": "STRING"},
      {"field": "MAP_NAME", "value_kind": "STRING"}, {"field": "GAME_VERSION", "value_kind": "STRING"},
      {"field": "HEALTHY", "value_kind": "BOOLEAN"}, {"field": "HEALTHY", "value_kind": "BOOLEAN"},
      {"field": "HEALTHY", "value_kind": "BOOLEAN"}])";
  // The six different results with the value kind that belongs to each. All of them together are
  // accepted for the UDP query, which shows that the pairs are right and that this many may be
  // asked for.
  const std::string six = R"([{"field": "HEALTHY", "value_kind": "BOOLEAN"}, {"field": "PLAYER_COUNT", "value_kind": "INTEGER"},
      {"field": "MAX_PLAYERS", "value_kind": "INTEGER"}, {"field": "SERVER_NAME", "value_kind": "STRING"},
      {"field": "MAP_NAME", "value_kind": "STRING"}, {"field": "GAME_VERSION", "value_kind": "STRING"}])";
  // The port is the one that the shape profiles add, so these rows need those first. Only the
  // credential varies: the secret field passes and an ordinary string field is refused with a
  // message of its own.
  auto rconReadiness = [](std::string credential) {
    return R"({"health_profile_id": "ready", "kind": "SOURCE_RCON_READINESS_V1", "port_id": "rcon",
        "credential_field": ")" + credential + R"(", "timeout_milliseconds": 2000,
        "result_fields": [{"field": "HEALTHY", "value_kind": "BOOLEAN"}]})";
  };
  auto saveSet = [s](std::string json) { return put(s + "/save_set", json); };
  // Returns a whole save set with a single entry, to replace the one in the profile. An entry that
  // is accepted or refused is then alone in the set and cannot clash with another one.
  auto entry = [](std::string path, std::string kind = "DIRECTORY", bool recursive = false) {
    return R"([{"relative_path": ")" + path + R"(", "kind": ")" + kind + R"(", "recursive": )" +
           (recursive ? "true" : "false") + "}]";
  };
  // The paths differ by their number and all lie below the same save folder, so they are neither
  // duplicates nor near a rendered file. 128 entries are accepted and 129 are not.
  auto entries = [](int n) {
    std::string json = "[";
    for (int i = 0; i < n; ++i) {
      json += (i ? "," : "") + std::string(R"({"relative_path": "install/worlds/w)") + std::to_string(i) +
              R"(", "kind": "DIRECTORY", "recursive": true})";
    }
    return json + "]";
  };
  // The command is placed between quotes and parsed as JSON, so a tab has to be written as an
  // escape in it. Action 1 is the kick; action 0 is the list action, which may not have a command
  // template.
  auto kick = [pp](std::string templ) { return put(pp + "/actions/1/command_template", "\"" + templ + "\""); };
  auto emptyResponse = [pp](std::string text) {
    return [pp, text](Value& b) { Put(b, pp + "/list_query/empty_response", Value::String(text)); };
  };
  // Bounds are inclusive, from 100 to 10000 milliseconds for a health query. A save set must keep
  // away from configuration and secrets: the segments Config and SECRETS are refused in any case,
  // configs is not, and a path may neither contain a rendered file nor lie inside it. In the
  // template rows the text kick {player_id} with its final blank is 17 bytes long, so 64 - 17 = 47
  // letters fill it to the limit of 64 bytes. Exactly one placeholder is allowed, and no second
  // command.
  runCases({
      // Health profiles.
      {"no health profile", put(h, "[]"), "health profile count is outside the schema limit"},
      {"32 health profiles", copies(h, 32, "health_profile_id", "h"), "(valid)"},
      {"33 health profiles", copies(h, 33, "health_profile_id", "h"), "health profile count is outside the schema limit"},
      {"health id with a hyphen", put(h + "/0/health_profile_id", "\"is-alive\""), "health profile is invalid"},
      {"no result field, whatever the kind", put(h + "/1/result_fields", "[]"), "health profile is invalid"},
      {"TCP connect", all({shapes, health(tcp("TCP_CONNECT", "rcon", "100", healthy))}), "(valid)"},
      {"TCP connect within 10000 ms", all({shapes, health(tcp("TCP_CONNECT", "rcon", "10000", healthy))}), "(valid)"},
      {"TCP connect within 99 ms", all({shapes, health(tcp("TCP_CONNECT", "rcon", "99", healthy))}),
       "TCP health profile is invalid"},
      {"TCP connect within 10001 ms", all({shapes, health(tcp("TCP_CONNECT", "rcon", "10001", healthy))}),
       "TCP health profile is invalid"},
      {"TCP connect to the UDP port", health(tcp("TCP_CONNECT", "game", "100", healthy)), "TCP health profile is invalid"},
      {"TCP connect of 9 results", all({shapes, health(tcp("TCP_CONNECT", "rcon", "100", nine))}),
       "TCP health profile is invalid"},
      {"process alive of an unknown process", put(h + "/0/process_profile_id", "\"client\""),
       "process health profile references an unknown process"},
      {"process alive of 9 results", put(h + "/0/result_fields", nine),
       "process health profile references an unknown process"},
      {"UDP query of six results", put(h + "/1/result_fields", six), "(valid)"},
      {"UDP query of a TCP port", all({shapes, put(h + "/1/port_id", "\"rcon\"")}), "UDP health profile is invalid"},
      {"UDP query of another profile", put(h + "/1/query_profile", "\"QUAKE3_STATUS_V1\""), "UDP health profile is invalid"},
      {"UDP query within 10001 ms", put(h + "/1/timeout_milliseconds", "10001"), "UDP health profile is invalid"},
      {"Minecraft status", all({shapes, health(tcp("MINECRAFT_STATUS_V1", "rcon", "2000", healthy))}), "(valid)"},
      {"Minecraft status at minor 6 on no port",
       all({minor(6), health(tcp("MINECRAFT_STATUS_V1", "nothing", "2000", healthy))}),
       "managed health queries require protocol minor 7"},
      {"Minecraft status on the UDP port", health(tcp("MINECRAFT_STATUS_V1", "game", "2000", healthy)),
       "managed health profile is invalid"},
      {"Minecraft status within 99 ms", all({shapes, health(tcp("MINECRAFT_STATUS_V1", "rcon", "99", healthy))}),
       "managed health profile is invalid"},
      {"RCON readiness", all({shapes, health(rconReadiness("admin_password"))}), "(valid)"},
      {"RCON readiness of a plain field", all({shapes, health(rconReadiness("server_name"))}),
       "RCON readiness profile requires a secret credential field"},
      {"unknown health kind", health(R"({"health_profile_id": "x", "kind": "PING", "result_fields": []})"),
       "(not invalid) (does not read) unknown health profile kind \"PING\""},
      {"HEALTHY as an integer", put(h + "/0/result_fields/0/value_kind", "\"INTEGER\""),
       "health result field is invalid or duplicated"},
      {"unknown result field", put(h + "/0/result_fields/0/field", "\"LATENCY\""),
       "health result field is invalid or duplicated"},
      {"PLAYER_COUNT twice", pushAt(h + "/1/result_fields", R"({"field": "PLAYER_COUNT", "value_kind": "INTEGER"})"),
       "health result field is invalid or duplicated"},
      {"repeated health id", put(h + "/1/health_profile_id", "\"alive\""), "health profile identifiers are duplicated"},
      // Save profiles.
      {"valid shapes", shapes, "(valid)"},
      {"17 save profiles", all({shapes, copies("save_profiles", 17, "save_profile_id", "s")}),
       "save profile count exceeds the schema limit"},
      {"save id with a hyphen", all({shapes, put(s + "/save_profile_id", "\"my-worlds\"")}), "save profile is invalid"},
      {"empty save set", all({shapes, saveSet("[]")}), "save profile is invalid"},
      {"save set of 128", all({shapes, saveSet(entries(128))}), "(valid)"},
      {"save set of 129", all({shapes, saveSet(entries(129))}), "save profile is invalid"},
      {"live consistency", all({shapes, put(s + "/consistency_profile", "\"LIVE\"")}), "save profile is invalid"},
      {"RCON save-world consistency", all({shapes, put(s + "/consistency_profile", "\"SOURCE_RCON_SAVE_WORLD_V1\"")}),
       "(valid)"},
      {"restore anywhere", all({shapes, put(s + "/restore_scope", "\"ANY_INSTANCE\"")}), "save profile is invalid"},
      {"tar archives", all({shapes, put(s + "/validation/archive_format", "\"TAR\"")}), "save profile is invalid"},
      {"no entries allowed", all({shapes, put(s + "/validation/max_entries", "0")}), "save profile is invalid"},
      {"a million entries", all({shapes, put(s + "/validation/max_entries", "1000000")}), "(valid)"},
      {"a million and one entries", all({shapes, put(s + "/validation/max_entries", "1000001")}), "save profile is invalid"},
      {"1 TiB uncompressed", all({shapes, put(s + "/validation/max_total_uncompressed_bytes", "1099511627776")}), "(valid)"},
      {"1 TiB and a byte uncompressed",
       all({shapes, put(s + "/validation/max_total_uncompressed_bytes", "1099511627777")}), "save profile is invalid"},
      {"links allowed", all({shapes, put(s + "/validation/forbid_links_and_devices", "false")}), "save profile is invalid"},
      {"configuration kept", all({shapes, put(s + "/validation/exclude_configuration", "false")}), "save profile is invalid"},
      {"secrets kept", all({shapes, put(s + "/validation/exclude_secrets", "false")}), "save profile is invalid"},
      {"unsafe save path", all({shapes, saveSet(entry("install/../worlds"))}), "save set contains an unsafe or duplicate entry"},
      {"save entry of a link", all({shapes, saveSet(entry("install/worlds", "LINK"))}),
       "save set contains an unsafe or duplicate entry"},
      {"recursive file", all({shapes, saveSet(entry("install/worlds/main.db", "FILE", true))}),
       "save set contains an unsafe or duplicate entry"},
      {"plain file", all({shapes, saveSet(entry("install/worlds/main.db", "FILE"))}), "(valid)"},
      {"middle segment Config", all({shapes, saveSet(entry("install/Config/worlds"))}),
       "save set contains an unsafe or duplicate entry"},
      {"segment SECRETS", all({shapes, saveSet(entry("install/SECRETS"))}), "save set contains an unsafe or duplicate entry"},
      {"segment configs", all({shapes, saveSet(entry("install/configs"))}), "(valid)"},
      {"the rendered file", all({shapes, saveSet(entry("install/server.cfg", "FILE"))}),
       "save set contains an unsafe or duplicate entry"},
      {"the rendered file in another case", all({shapes, saveSet(entry("install/Server.CFG", "FILE"))}),
       "save set contains an unsafe or duplicate entry"},
      {"a folder holding the rendered file", all({shapes, saveSet(entry("install", "DIRECTORY", true))}),
       "save set contains an unsafe or duplicate entry"},
      {"inside the rendered file", all({shapes, saveSet(entry("install/server.cfg/x", "FILE"))}),
       "save set contains an unsafe or duplicate entry"},
      {"save entry twice", all({shapes, pushAt(s + "/save_set", R"({"relative_path": "install/worlds",
           "kind": "DIRECTORY", "recursive": false})")}),
       "save set contains an unsafe or duplicate entry"},
      {"repeated save id", all({shapes, copies("save_profiles", 2)}), "save profile identifiers are duplicated"},
      // Mod profiles.
      {"17 mod profiles", all({withMods(), copies("mod_profiles", 17, "mod_profile_id", "m")}),
       "mod profile count exceeds the schema limit"},
      {"mod id with a hyphen", all({withMods(), put(md + "/mod_profile_id", "\"steam-workshop\"")}), "mod profile is invalid"},
      {"mod source of a mirror", all({withMods(), put(md + "/official_source_id", "\"workshop_mirror\"")}),
       "mod profile is invalid"},
      {"CurseForge from minor 1", all({withMods(), put(md + "/source_profile", "\"CURSEFORGE_ASA_V1\"")}), "(valid)"},
      {"GitHub mods", all({withMods(), put(md + "/source_profile", "\"GITHUB_RELEASES_V1\"")}), "mod profile is invalid"},
      {"mod ids as UUIDs", all({withMods(), put(md + "/mod_id_kind", "\"UUID\"")}), "mod profile is invalid"},
      {"ASCII mod ids", all({withMods(), put(md + "/mod_id_kind", "\"ASCII_TOKEN\"")}), "(valid)"},
      {"unsafe mod path", all({withMods(), put(md + "/install_relative_path", "\"/mods\"")}), "mod profile is invalid"},
      {"no mod operation", all({withMods(), put(md + "/operations", "[]")}), "mod profile is invalid"},
      {"unsigned mods", all({withMods(), put(md + "/publisher_signature_policy", "\"NONE\"")}), "mod profile is invalid"},
      {"hash identity with a warning",
       all({withMods(), put(md + "/publisher_signature_policy", "\"ALLOW_HASH_IDENTITY_WITH_WARNING\"")}), "(valid)"},
      {"install scripts", all({withMods(), put(md + "/allow_install_scripts", "true")}), "mod profile is invalid"},
      {"no rollback", all({withMods(), put(md + "/rollback_required", "false")}), "mod profile is invalid"},
      // Below minor 7 the legacy form drops the capabilities, so a mod
      // profile that passes its own check ends at the capability check.
      {"UPDATE at minor 2", all({withMods(), put(md + "/operations", R"(["INSTALL", "UPDATE"])"), minor(2)}),
       "mod update operation requires minor 3"},
      {"UPDATE at minor 3", all({withMods(), put(md + "/operations", R"(["INSTALL", "UPDATE"])"), minor(3)}),
       "mod profiles do not match declared mod capability"},
      {"unknown mod operation", all({withMods(), put(md + "/operations", R"(["INSTALL", "DELETE"])")}),
       "mod profile contains an unknown or duplicate operation"},
      {"mod operation twice", all({withMods(), put(md + "/operations", R"(["INSTALL", "INSTALL"])")}),
       "mod profile contains an unknown or duplicate operation"},
      {"repeated mod id", all({withMods(), copies("mod_profiles", 2)}), "mod profile identifiers are duplicated"},
      // Player profiles.
      {"17 player profiles", all({shapes, copies("player_profiles", 17, "player_profile_id", "p")}),
       "player profile count exceeds the schema limit"},
      {"player id with a hyphen", all({shapes, put(pp + "/player_profile_id", "\"rcon-admin\"")}), "player profile is invalid"},
      {"telnet players", all({shapes, put(pp + "/protocol_profile", "\"TELNET\"")}), "player profile is invalid"},
      {"no player action", all({shapes, put(pp + "/actions", "[]")}), "player profile is invalid"},
      {"action MUTE", all({shapes, put(pp + "/actions/1/action", "\"MUTE\"")}),
       "player profile contains an invalid or duplicate action"},
      {"risk NONE", all({shapes, put(pp + "/actions/1/risk_level", "\"NONE\"")}),
       "player profile contains an invalid or duplicate action"},
      {"KICK twice", all({shapes, pushAt(pp + "/actions", R"({"action": "KICK", "risk_level": "HIGH",
           "command_template": "kick {player_id}"})")}),
       "player profile contains an invalid or duplicate action"},
      {"KICK without a template", all({shapes, drop(pp + "/actions/1/command_template")}),
       "player action command template is invalid for the protocol version"},
      {"template of a second command", all({shapes, kick("kick {player_id};quit")}),
       "player action command template is invalid for the protocol version"},
      {"template with two placeholders", all({shapes, kick("kick {player_id} {player_id}")}),
       "player action command template is invalid for the protocol version"},
      {"template of 64 bytes", all({shapes, kick("kick {player_id} " + std::string(64 - 17, 'r'))}), "(valid)"},
      {"template of 65 bytes", all({shapes, kick("kick {player_id} " + std::string(65 - 17, 'r'))}),
       "player action command template is invalid for the protocol version"},
      {"template with a tab", all({shapes, kick("kick\\t{player_id}")}),
       "player action command template is invalid for the protocol version"},
      {"LIST with a template", all({shapes, put(pp + "/actions/0/command_template", "\"list {player_id}\"")}),
       "player action command template is invalid for the protocol version"},
      {"no RCON binding", all({shapes, drop(pp + "/rcon")}), "player rcon binding is invalid for the protocol version"},
      {"RCON purpose with a hyphen", all({shapes, put(pp + "/rcon/port_purpose", "\"RCON-PORT\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"RCON purpose of no port", all({shapes, put(pp + "/rcon/port_purpose", "\"QUERY\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"two RCON ports", all({shapes, copies("port_bundle", 1), [](Value& b) {
                                // The change before this one leaves the bundle alone, because it
                                // already has more than one port. The copy then shares the purpose
                                // RCON with the port it came from. A player profile finds its port
                                // by purpose, so two matches leave no single answer, and the
                                // binding is refused although either port would do.
                                Value p = testutil::At(b, "port_bundle/1");
                                Put(p, "port_id", Value::String("rcon2"));
                                testutil::At(b, "port_bundle").Push(std::move(p));
                              }}),
       "player rcon binding is invalid for the protocol version"},
      {"required RCON port", all({shapes, put("port_bundle/1/required", "true")}),
       "player rcon binding is invalid for the protocol version"},
      {"UDP RCON port", all({shapes, put("port_bundle/1/protocol", "\"UDP\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"RCON with a plain credential", all({shapes, put(pp + "/rcon/credential_field", "\"server_name\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"list reply of 128 bytes", all({shapes, emptyResponse(std::string(128, 'n'))}), "(valid)"},
      {"list reply of 129 bytes", all({shapes, emptyResponse(std::string(129, 'n'))}),
       "player rcon binding is invalid for the protocol version"},
      {"list reply with a tab", all({shapes, emptyResponse("No\tPlayers")}),
       "player rcon binding is invalid for the protocol version"},
      {"list reply with a non-ASCII letter", all({shapes, emptyResponse("Keine Spieler verbunden \u00e4")}),
       "player rcon binding is invalid for the protocol version"},
      {"list reply with a leading blank", all({shapes, emptyResponse(" No Players")}),
       "player rcon binding is invalid for the protocol version"},
      {"empty list reply", all({shapes, emptyResponse("")}), "player rcon binding is invalid for the protocol version"},
      {"list command Players", all({shapes, put(pp + "/list_query/command", "\"Players\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"list format of JSON", all({shapes, put(pp + "/list_query/response_format", "\"JSON_V1\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"list ids in hex", all({shapes, put(pp + "/list_query/platform_id_format", "\"HEX_1_16\"")}),
       "player rcon binding is invalid for the protocol version"},
      {"list query without a LIST action",
       all({shapes, undeclare("PLAYER_LIST"), [pp](Value& b) {
              // The list action is the first one and is removed together with its capability. The
              // list query of the profile stays behind without an action that uses it, and the
              // refusal is about that.
              Value& actions = testutil::At(b, pp + "/actions");
              actions.array().erase(actions.array().begin());
            }}),
       "player rcon binding is invalid for the protocol version"},
      {"repeated player id", all({shapes, copies("player_profiles", 2)}), "player profile identifiers are duplicated"},
  });
}

// Every rule of the profile capability check, the recipes and their steps.
TEST(ManifestValidation, ProfileCapabilitiesAndRecipes) {
  // The rows follow steps 22 and 24 of validate, with the last three on the coverage of platforms
  // below minor 7. Profiles and capabilities must agree in both directions: profiles without their
  // capability are refused, and so is a capability without profiles.
  const std::string r = "recipes";
  Change shapes = validShapes();
  // Adds a step at the end of a recipe, or at the end of its rollback steps when asked. The recipe
  // has to list the primitive that the step names, so for a new primitive this goes together with
  // needs.
  auto step = [](std::string recipe, std::string json, bool rollback = false) {
    return pushAt("recipes/" + recipe + (rollback ? "/rollback_steps" : "/steps"), json);
  };
  // A recipe may only use primitives that the manifest requires as a whole, so the capability is
  // added in both places. At the top level it is added only when absent, since a duplicate there
  // would be refused at step 4, long before the recipes.
  auto needs = [](std::string recipe, std::string capability) {
    return all({pushAt("recipes/" + recipe + "/required_capabilities", "\"" + capability + "\""),
                [capability](Value& b) {
                  for (const Value& c : testutil::At(b, "required_capabilities").array()) {
                    // The stored name is normalised before it is compared, because the lists
                    // accept spellings such as process-v2 for PROCESS_V2 and the duplicate rule
                    // sees through them. A name that cannot be normalised becomes an empty string
                    // and equals no capability.
                    if (capability::Normalize(c.string_value()).value_or("") == capability) return;
                  }
                  testutil::At(b, "required_capabilities").Push(Value::String(capability));
                }});
  };
  auto declare = [](std::string capability) {
    return Change([capability](Value& b) { testutil::Declare(b, capability); });
  };
  // Replaces a list by n copies of the recipe's first step. The key is the start of the ids and
  // also chooses the target: r writes the rollback steps, anything else the steps. With both
  // applied the ids run from s0 to s127 and from r0 to r127, which matters because an id must be
  // unique across the two lists.
  auto steps = [](std::string recipe, std::string key, int n) {
    return [recipe, key, n](Value& b) {
      Value& list = testutil::At(b, "recipes/" + recipe + "/steps");
      // The model is copied before the list is overwritten. It is taken from the ordinary steps
      // even for the rollback list, whose own first element need not exist.
      Value model = list.array()[0];
      Value out = Value::ArrayOf();
      for (int i = 0; i < n; ++i) {
        Value s = model;
        Put(s, "step_id", Value::String(key + std::to_string(i)));
        out.Push(std::move(s));
      }
      Put(b, "recipes/" + recipe + "/" + (key == "r" ? "rollback_steps" : "steps"), std::move(out));
    };
  };
  // This and the next four texts are valid steps for one primitive each. The rows use them as they
  // are or swap one word with replace_op, so a refused step differs from an accepted one in a
  // single place. The profiles they name come from the fixture, the shape profiles or the mod
  // set-up.
  const std::string halt = R"({"step_id": "stop_it", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
      "operation": "GRACEFUL_STOP", "process_profile_id": "server"})";
  const std::string render = R"({"step_id": "render", "primitive": "CONFIG_RENDER", "required_capability": "CONFIG_RENDER_V2",
      "operation": "RENDER_ATOMIC", "render_profile_id": "server_config"})";
  const std::string snapshot = R"({"step_id": "snap", "primitive": "SAVE", "required_capability": "SAVE_V1",
      "operation": "SNAPSHOT", "save_profile_id": "worlds"})";
  const std::string modInstall = R"({"step_id": "mods", "primitive": "MOD", "required_capability": "MOD_V1",
      "operation": "INSTALL", "mod_profile_id": "workshop"})";
  const std::string kick = R"({"step_id": "kick", "primitive": "PLAYER_ACTION", "required_capability": "PLAYER_ACTION_V1",
      "action": "KICK", "player_profile_id": "rcon"})";
  // Rendering needs three things at once: the product capability CONFIGURATION, the primitive in
  // the recipe and the step. The start recipe has two steps already, so the new one is at index 2,
  // where the later rows edit it.
  Change renderV2 = all({declare("CONFIGURATION"), needs("start", "CONFIG_RENDER_V2"), step("start", render)});
  // The save primitive is added to the update recipe only, because that is where a snapshot is
  // allowed; the same step in the install recipe is refused as outside its purpose.
  Change saves = all({shapes, needs("update", "SAVE_V1")});
  Change mods = all({withMods(), needs("install", "MOD_V1")});
  // What a step may do depends on its recipe. A start may be rolled back by a graceful stop but
  // not by another start, and the verify and health recipes may not have rollback steps. The same
  // mod step needs MODS in the install recipe and MOD_UPDATE in the update recipe. The first
  // versions of the primitives stay narrow: PROCESS_V1 refuses executable bindings and system
  // values, and CONFIG_RENDER_V1 refuses port sources, so the accepted row removes the port
  // mapping first.
  runCases({
      // Profile capabilities.
      {"BACKUP without save profiles", declare("BACKUP"), "save profiles do not match declared backup capabilities"},
      {"save profiles without BACKUP or RESTORE", all({shapes, undeclare("BACKUP")}),
       "save profiles do not match declared backup capabilities"},
      {"save profiles under RESTORE alone", all({shapes, undeclare("BACKUP"), declare("RESTORE")}), "(valid)"},
      {"MODS without mod profiles", all({declare("MODS"), pushAt("required_capabilities", "\"MOD_V1\"")}),
       "mod profiles do not match declared mod capability"},
      {"mod profiles without MODS", all({withMods(), undeclare("MODS")}), "mod profiles do not match declared mod capability"},
      {"mod profiles without MOD_V1",
       all({withMods(), [](Value& b) { testutil::At(b, "required_capabilities").array().pop_back(); }}),
       "mod profiles do not match the required mod primitive"},
      {"MOD_V1 without mod profiles", pushAt("required_capabilities", "\"MOD_V1\""),
       "mod profiles do not match the required mod primitive"},
      {"player profiles without player capabilities", all({shapes, undeclare("PLAYER_LIST"), undeclare("PLAYER_KICK")}),
       "player profiles do not match declared player capabilities"},
      {"PLAYER_BAN without player profiles", declare("PLAYER_BAN"),
       "player profiles do not match declared player capabilities"},
      {"player profiles without PLAYER_ACTION_V1",
       all({shapes, [](Value& b) { testutil::At(b, "required_capabilities").array().pop_back(); }}),
       "player profiles do not match the required player-action primitive"},
      {"PLAYER_ACTION_V1 without player profiles", pushAt("required_capabilities", "\"PLAYER_ACTION_V1\""),
       "player profiles do not match the required player-action primitive"},
      {"BAN offered under PLAYER_KICK only",
       all({shapes, pushAt("player_profiles/0/actions", R"({"action": "BAN", "risk_level": "HIGH",
            "command_template": "ban {player_id}"})")}),
       "player profile exposes an action without its product capability"},
      {"LIST offered without PLAYER_LIST", all({shapes, undeclare("PLAYER_LIST")}),
       "player profile exposes an action without its product capability"},
      // Recipe counts and capabilities.
      {"verify of no capability", put(r + "/verify/required_capabilities", "[]"), "recipe step or capability count is invalid"},
      {"verify of no step", put(r + "/verify/steps", "[]"), "recipe step or capability count is invalid"},
      {"update of 128 steps and 128 rollback steps", all({steps("update", "s", 128), steps("update", "r", 128)}), "(valid)"},
      {"update of 129 steps", steps("update", "s", 129), "recipe step or capability count is invalid"},
      {"update of 129 rollback steps", steps("update", "r", 129), "recipe step or capability count is invalid"},
      {"unknown recipe capability", put(r + "/verify/required_capabilities", R"(["PROCESS_V2", "TELEPORT_V1"])"),
       "recipe capability is unknown or duplicated"},
      {"recipe capability twice", put(r + "/verify/required_capabilities", R"(["PROCESS_V2", "process-v2"])"),
       "recipe capability is unknown or duplicated"},
      {"recipe capability absent from the top level", put(r + "/verify/required_capabilities", R"(["PROCESS_V2", "SAVE_V1"])"),
       "recipe capability is absent from the top-level capability set"},
      {"stop needing health queries too", put(r + "/stop/required_capabilities", R"(["PROCESS_V2", "HEALTH_QUERY_V1"])"),
       "stop recipe must require only the process safety capability"},
      {"stop needing health queries only", put(r + "/stop/required_capabilities", R"(["HEALTH_QUERY_V1"])"),
       "stop recipe lacks the process safety capability"},
      // Allowance.
      {"start rolled back by a start", step("start", replace_op(halt, "GRACEFUL_STOP", "START"), true),
       "recipe contains an operation outside its lifecycle purpose"},
      {"start rolled back by a graceful stop", step("start", halt, true), "(valid)"},
      {"verify with a rollback step",
       step("verify", R"({"step_id": "again", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
            "operation": "CHECK_ALIVE", "process_profile_id": "server"})", true),
       "recipe contains an operation outside its lifecycle purpose"},
      {"health with a rollback step",
       step("health", R"({"step_id": "again", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
            "operation": "QUERY", "health_profile_id": "alive"})", true),
       "recipe contains an operation outside its lifecycle purpose"},
      {"install rolled back by an activation",
       step("install", R"({"step_id": "undo", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
            "operation": "ACTIVATE", "installation_profile_id": "SELECTED_PLATFORM"})", true),
       "(valid)"},
      {"stop by a start", put(r + "/stop/steps/0/operation", "\"START\""),
       "recipe contains an operation outside its lifecycle purpose"},
      {"snapshot in update", all({saves, step("update", snapshot)}), "(valid)"},
      {"snapshot in install", all({shapes, needs("install", "SAVE_V1"), step("install", snapshot)}),
       "recipe contains an operation outside its lifecycle purpose"},
      {"kick in start", all({shapes, needs("start", "PLAYER_ACTION_V1"), step("start", kick)}),
       "recipe contains an operation outside its lifecycle purpose"},
      {"a step id in steps and rollback steps", put(r + "/start/rollback_steps/0/step_id", "\"launch\""),
       "recipe step identifiers are duplicated"},
      {"a step id twice in steps", put(r + "/update/steps/1/step_id", "\"halt\""), "recipe step identifiers are duplicated"},
      // Product capabilities of steps.
      {"render with CONFIGURATION", renderV2, "(valid)"},
      {"render without CONFIGURATION", all({needs("start", "CONFIG_RENDER_V2"), step("start", render)}),
       "recipe operation lacks its product capability"},
      {"snapshot without BACKUP", all({saves, undeclare("BACKUP"), declare("RESTORE"), step("update", snapshot)}),
       "recipe operation lacks its product capability"},
      {"restore under BACKUP only",
       all({saves, step("update", replace_op(snapshot, "SNAPSHOT", "RESTORE"))}),
       "recipe operation lacks its product capability"},
      {"restore under RESTORE", all({saves, declare("RESTORE"), step("update", replace_op(snapshot, "SNAPSHOT", "RESTORE"))}),
       "(valid)"},
      {"mods installed under MODS", all({mods, step("install", modInstall)}), "(valid)"},
      {"mods updated under MODS only",
       all({withMods(), needs("update", "MOD_V1"), step("update", modInstall)}),
       "recipe operation lacks its product capability"},
      {"mods updated under MOD_UPDATE",
       all({withMods(), declare("MOD_UPDATE"), needs("update", "MOD_V1"), step("update", modInstall)}), "(valid)"},
      // Steps.
      {"step id with a hyphen", put(r + "/install/steps/0/step_id", "\"fetch-it\""), "recipe step identifier is invalid"},
      {"process step of the health capability",
       all({put(r + "/verify/required_capabilities", R"(["PROCESS_V2", "HEALTH_QUERY_V1"])"),
            put(r + "/verify/steps/0/required_capability", "\"HEALTH_QUERY_V1\"")}),
       "recipe step primitive and capability do not match"},
      {"step capability outside its recipe", put(r + "/verify/steps/0/required_capability", "\"PROCESS_V1\""),
       "recipe step capability is not declared by its recipe"},
      {"mod step of an undeclared operation",
       all({mods, step("install", replace_op(modInstall, "INSTALL", "ENABLE"))}), "mod step is invalid"},
      {"mod step of an unknown profile",
       all({mods, step("install", replace_op(modInstall, "workshop", "github"))}), "mod step is invalid"},
      {"save step of an unknown operation", all({saves, step("update", replace_op(snapshot, "SNAPSHOT", "COPY"))}),
       "save step is invalid"},
      {"save step of an unknown profile", all({saves, step("update", replace_op(snapshot, "worlds", "maps"))}),
       "save step is invalid"},
      {"archive step from minor 7",
       all({needs("install", "ARCHIVE_V1"),
            step("install", R"({"step_id": "unpack", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
                 "operation": "EXTRACT", "distribution_artifact_id": "server", "target_relative_path": "install"})")}),
       "archive step is invalid"},
      {"archive step to an unsafe path",
       all({minor(6), put(r + "/install/steps/1/target_relative_path", "\"../install\"")}), "archive step is invalid"},
      {"archive step of an unknown operation", all({minor(6), put(r + "/install/steps/1/operation", "\"UNPACK\"")}),
       "archive step is invalid"},
      {"process step of an unknown operation", put(r + "/verify/steps/0/operation", "\"RESTART\""), "process step is invalid"},
      {"process step of an unknown profile", put(r + "/verify/steps/0/process_profile_id", "\"client\""),
       "process step is invalid"},
      {"PROCESS_V1 start of a plain profile",
       all({needs("start", "PROCESS_V1"), put(r + "/start/steps/0/required_capability", "\"PROCESS_V1\"")}), "(valid)"},
      {"PROCESS_V1 start of a heap-size argument",
       all({needs("start", "PROCESS_V1"), put(r + "/start/steps/0/required_capability", "\"PROCESS_V1\""),
            pushAt("process_profiles/0/argv", R"({"kind": "SYSTEM_VALUE", "value": "JVM_MAX_HEAP", "prefix": "-Xmx", "suffix": ""})")}),
       "managed process extensions require PROCESS_V2"},
      {"PROCESS_V1 start of an executable binding",
       all({needs("start", "PROCESS_V1"), put(r + "/start/steps/0/required_capability", "\"PROCESS_V1\""),
            drop("process_profiles/0/executable_relative_path"),
            put("process_profiles/0/executable_binding", R"({"kind": "GAME_FILE", "game_file_path": "valheim_server.exe"})")}),
       "managed process extensions require PROCESS_V2"},
      {"distribution v2 of FETCH", put(r + "/install/steps/0/operation", "\"FETCH\""), "distribution v2 step is invalid"},
      {"distribution v2 of an unknown profile", put(r + "/install/steps/1/installation_profile_id", "\"steam_mac\""),
       "distribution v2 step is invalid"},
      {"distribution v2 with an artifact", put(r + "/install/steps/0/distribution_artifact_id", "\"server\""),
       "(not invalid) (does not read) unknown union field \"distribution_artifact_id\""},
      {"distribution v1 from minor 7",
       all({needs("install", "DISTRIBUTION_V1"),
            step("install", R"({"step_id": "old", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
                 "operation": "FETCH", "distribution_artifact_id": "server"})")}),
       "distribution step is invalid"},
      {"distribution v1 of ACQUIRE", all({minor(6), put(r + "/install/steps/0/operation", "\"ACQUIRE\"")}),
       "distribution step is invalid"},
      {"distribution v1 of an unknown artifact", all({minor(6), put(r + "/update/steps/0/distribution_artifact_id", "\"client\"")}),
       "distribution step is invalid"},
      {"health step of PING", put(r + "/health/steps/0/operation", "\"PING\""), "health step is invalid"},
      {"health step of an unknown profile", put(r + "/health/steps/0/health_profile_id", "\"ready\""), "health step is invalid"},
      {"render step of RENDER", all({renderV2, put(r + "/start/steps/2/operation", "\"RENDER\"")}),
       "config render step is invalid"},
      {"render step of an unknown profile", all({renderV2, put(r + "/start/steps/2/render_profile_id", "\"engine\"")}),
       "config render step is invalid"},
      {"CONFIG_RENDER_V1 of a port source",
       all({declare("CONFIGURATION"), needs("start", "CONFIG_RENDER_V1"),
            step("start", replace_op(render, "CONFIG_RENDER_V2", "CONFIG_RENDER_V1"))}),
       "config render v2 value sources require CONFIG_RENDER_V2"},
      {"CONFIG_RENDER_V1 of literals only",
       all({declare("CONFIGURATION"), needs("start", "CONFIG_RENDER_V1"), [](Value& b) { testutil::RemoveMapping(b, "Port"); },
            step("start", replace_op(render, "CONFIG_RENDER_V2", "CONFIG_RENDER_V1"))}),
       "(valid)"},
      // Platform coverage below minor 7.
      {"artifact of one platform", all({minor(6), put("distribution_artifacts/0/platform_ids", R"(["windows-amd64"])")}),
       "recipe artifact does not cover every available platform"},
      {"artifact leaving out an unverified platform",
       all({minor(6), put("distribution_artifacts/0/platform_ids", R"(["windows-amd64"])"),
            put("supported_platforms/1/availability", "\"UNVERIFIED\""),
            put("supported_platforms/1/unavailable_reason_key", "\"platform.ubuntu\"")}),
       "(valid)"},
  });
}

}  // namespace
}  // namespace qb::gamehost::adapter
