// Validate end to end over documents of every kind: the strict reader, the
// schema stage and the semantic rules, each refusal where it belongs.
#include <gtest/gtest.h>

#include "modmanager/integration/integration.h"
#include "modmanager/integration/internal.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// True when the reader let the document through and the schema stage turned it down. The kind in
// the prefix must match too, so a driver refused with "mod family schema: " does not count.
bool schemaRefusal(const Error& err, std::string_view kind) {
  return Is(err, domain::ErrInvalidValue) && err.Message().starts_with("mod " + std::string(kind) + " schema: ");
}
// Looks at the message alone. The error's class is left to the caller, which checks it with Is()
// separately.
bool semanticRefusal(const Error& err, std::string_view kind) {
  return err.Message().starts_with("mod " + std::string(kind) + " semantics: ");
}

// Driver, source and integration are each tried in two shapes, since one valid document of those
// kinds would leave the other shape's fields untouched.
TEST(MaterialValidate, AcceptsAValidDocumentOfEveryKind) {
  const std::pair<const char*, const char*> docs[] = {
      {"driver", testdocs::kDriver},         {"driver", testdocs::kDoorstopDriver},
      {"family", testdocs::kFamily},         {"source", testdocs::kSource},
      {"source", testdocs::kWorkshopSource}, {"tutorial", testdocs::kTutorial},
      {"ruleset", testdocs::kRuleset},       {"integration", testdocs::kIntegration},
      {"integration", testdocs::kGuided},
  };
  for (const auto& [kind, text] : docs) {
    Result<Document> d = Validate(kind, text);
    // ASSERT rather than EXPECT, because the next line reads through d, which holds no document
    // after a refusal.
    ASSERT_TRUE(d) << kind << ": " << d.error().Message();
    EXPECT_EQ(d->Kind(), kind);
  }
  Result<Document> source = Validate("source", testdocs::kSource);
  // ID() and Revision() are read out of the document's own fields. The revision is a Result, so it
  // is dereferenced before String().
  EXPECT_EQ(source->ID(), domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61"));
  EXPECT_EQ(source->Revision()->String(), "3");
  EXPECT_EQ(source->JSON(), testdocs::kSource);  // the bytes as received
  Result<Document> family = Validate("family", testdocs::kFamily);
  // A family document carries neither an ID nor a revision. The missing ID shows as an empty one,
  // while the missing revision is an error that callers have to test for.
  EXPECT_TRUE(family->ID().empty());
  EXPECT_TRUE(Is(family->Revision().error(), domain::ErrInvalidValue));
}

// A reader refusal has the same error class as a schema refusal, so the test tells them apart by
// the absence of the schema prefix. Moving a check from the reader to the schema stage would fail
// here even though the document is still refused.
TEST(MaterialValidate, TheReaderRefusesBeforeTheSchema) {
  const std::string good = testdocs::kDriver;
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {good + " \n\t", true},
      {good + "{}", false},
      {"\xEF\xBB\xBF" + good, false},  // a byte-order mark
      {Edit(good, R"("driver": "STRUCTURED_FILE_V1",)", R"("driver": "STRUCTURED_FILE_V1", "driver": "STRUCTURED_FILE_V1",)"), false},
      {Edit(good, R"("driver": "STRUCTURED_FILE_V1",)", R"("driver": "STRUCTURED_FILE_V1", "\u0064river": "STRUCTURED_FILE_V1",)"), false},
      {Edit(good, R"({"field_ref": "enabled", "value_type": "BOOLEAN"})",
            R"({"field_ref": "enabled", "value_type": "BOOLEAN", "value_type": "BOOLEAN"})"), false},
      {"", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty() && c.ok);
    Result<Document> d = Validate("driver", c.text);
    EXPECT_EQ(bool(d), c.ok) << c.text;
    if (!d && !c.ok) {
      EXPECT_TRUE(Is(d.error(), domain::ErrInvalidValue)) << d.error().Message();
      // A schema prefix here would mean the reader had passed the text on.
      EXPECT_FALSE(schemaRefusal(d.error(), "driver")) << c.text << ": " << d.error().Message();
    }
  }
  // Numbers: one to four digits, nothing else.
  for (const auto& [number, ok] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"9999", true}, {"10000", false}, {"-1", false}, {"1.0", false}, {"1e2", false}}) {
    // Calls the reader directly, because through Validate a bare array would be refused by the
    // schema whatever its number. 9999 is the largest value admitted and 10000 has a fifth digit.
    Result<json::Value> v = readJSON("[" + number + "]");
    EXPECT_EQ(bool(v), ok) << number;
  }
  // Nesting: a value at level 64 is read, one at level 65 is not.
  const auto nested = [](int levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); };
  // Levels count from 0 at the outermost value, so the 0 inside 64 arrays is at level 64 and the
  // one inside 65 arrays is at level 65.
  EXPECT_TRUE(readJSON(nested(64)));
  EXPECT_FALSE(readJSON(nested(65)));
  // Without an inner value the innermost array is itself the deepest one. Of 64 arrays it is at
  // level 63, of 65 at level 64, which is still read, and of 66 at level 65, which is refused.
  // Arrays are thus held to the same limit as the numbers above.
  EXPECT_TRUE(readJSON(std::string(64, '[') + std::string(64, ']')));
  EXPECT_TRUE(readJSON(std::string(65, '[') + std::string(65, ']')));
  EXPECT_FALSE(readJSON(std::string(66, '[') + std::string(66, ']')));
}

TEST(MaterialValidate, SizeKindAndSchemaStage) {
  // Exactly 1 MiB is read (and fails at the schema); one byte more is refused unread.
  std::string big = R"({"driver": ")" + std::string((1 << 20) - 14, 'x') + R"("})";
  // The 14 bytes left out of the filler are the 12 before it, {"driver": " with its blank, and the
  // 2 after it, "}. The check keeps the boundary exact if that text is ever changed.
  ASSERT_EQ(big.size(), size_t(1 << 20));
  // The schema prefix proves that the reader accepted all of the 1 MiB.
  EXPECT_TRUE(schemaRefusal(Validate("driver", big).error(), "driver"));
  // The blank goes in just before the closing brace, where JSON allows it. The text stays well
  // formed, so its size is the one thing that can have it refused by the reader.
  big.insert(big.size() - 1, " ");
  Result<Document> over = Validate("driver", big);
  EXPECT_TRUE(Is(over.error(), domain::ErrInvalidValue));
  EXPECT_FALSE(schemaRefusal(over.error(), "driver"));

  // An empty object is well-formed JSON, so it gets past the reader, and each kind's schema must
  // then demand something of it.
  for (std::string_view kind : kKinds) EXPECT_TRUE(schemaRefusal(Validate(kind, "{}").error(), kind)) << kind;
  // Kinds are matched with case: a valid driver document under the name "Driver" is refused.
  EXPECT_TRUE(Is(Validate("Driver", testdocs::kDriver).error(), domain::ErrInvalidValue));
  // The string "1" is not taken for the number 1; the schema does not convert between types.
  EXPECT_TRUE(schemaRefusal(
      Validate("source", Edit(testdocs::kSource, R"("schema_version": 1)", R"("schema_version": "1")")).error(),
      "source"));
}

// Unlike a source, whose JSON() returns the bytes as received, a ruleset is rewritten. Two texts
// with the same content therefore have to give equal bytes, or one ruleset would have two
// identities.
TEST(MaterialValidate, ARulesetIsIdentifiedByItsCanonicalBytes) {
  // The same ruleset as kRuleset with its members in another order, at the top and inside the
  // nested objects, and with blanks around and between them. The order of allowed_rules is kept,
  // because array order is content.
  const std::string shuffled = R"(  { "allowed_rules": [{"type": "Paks"}, {"type": "Lua"}],
    "limits": {"max_mutable_bytes": "0", "max_output_files": "500", "max_output_bytes": "268435456"},
    "evidence_sha256": "4444444444444444444444444444444444444444444444444444444444444444",
    "builds": {"identities": ["25247047"], "kind": "EXACT"}, "test_only": false,
    "ecosystem_id": "palworld-official-workshop",
    "runtime_variant": "dedicated", "game_id": "palworld", "revision": "2",
    "ruleset_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", "schema_version": 2 }
)";
  Result<Document> a = Validate("ruleset", testdocs::kRuleset);
  Result<Document> b = Validate("ruleset", shuffled);
  // Prints the error of whichever document was refused; b's is read when a was accepted.
  ASSERT_TRUE(a && b) << (a ? b.error().Message() : a.error().Message());
  EXPECT_EQ(a->JSON(), b->JSON());
  // Searching the whole text works because no string value in this ruleset contains a blank.
  EXPECT_EQ(a->JSON().find(' '), std::string::npos);
  // Members follow a fixed order, here allowed_rules before builds, but array elements stay where
  // they were: sorting would have put Lua before Paks.
  EXPECT_TRUE(a->JSON().starts_with(R"({"allowed_rules":[{"type":"Paks"},{"type":"Lua"}],"builds":)")) << a->JSON();
}

// One change each to a valid document, refused by a semantic rule.
TEST(MaterialValidate, SemanticRulesRefuseWhatTheSchemaAdmits) {
  // An edit must leave the document well formed and valid under the schema, or the refusal comes
  // from an earlier stage and the prefix check below fails. Several edits sit right at a bound:
  // the tutorial's range starts at 1449, so a maximum of 1448 is one too low, and 100001 files is
  // one above what the valid Workshop source asks for.
  const struct {
    const char* kind;
    std::string doc;
  } cases[] = {
      // A range whose maximum is below its minimum.
      {"tutorial", Edit(testdocs::kTutorial, R"("maximum": "1449")", R"("maximum": "1448")")},
      // An identity with a blank at an end.
      {"integration", Edit(testdocs::kIntegration, R"(["0.218.21"])", R"(["0.218.21 "])")},
      {"source", Edit(testdocs::kSource, R"("max_files": "10000")", R"("max_files": "0")")},
      // URLs: a port, an address, one label, upper case, a query, an origin with "/".
      {"source", Edit(testdocs::kSource, R"("https://thunderstore.io/terms")", R"("https://thunderstore.io:443/terms")")},
      {"source", Edit(testdocs::kSource, R"("https://thunderstore.io/terms")", R"("https://192.168.1.1/terms")")},
      {"source", Edit(testdocs::kSource, R"("https://thunderstore.io/terms")", R"("https://localhost/terms")")},
      {"source", Edit(testdocs::kSource, R"("https://thunderstore.io/terms")", R"("https://Thunderstore.io/terms")")},
      {"source", Edit(testdocs::kSource, R"("https://thunderstore.io/terms")", R"("https://thunderstore.io/terms%zz")")},
      {"source", Edit(testdocs::kSource, R"(["https://thunderstore.io"])", R"(["https://thunderstore.io/"])")},
      {"source", Edit(testdocs::kSource, R"("repositories": [])", R"("repositories": ["owner/repo"])")},
      {"source", Edit(testdocs::kSource, R"("license_evidence": ["https://thunderstore.io/terms"])", R"("license_evidence": [])")},
      {"source", Edit(Edit(testdocs::kSource, R"("THUNDERSTORE")", R"("GITHUB_RELEASES")"), R"("repositories": [])",
                      R"("repositories": ["owner/.."])")},
      {"source", Edit(testdocs::kWorkshopSource, R"("max_files": "100000")", R"("max_files": "100001")")},
      {"source", Edit(testdocs::kWorkshopSource, R"("trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63")",
                      R"("trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64")")},
      // Drivers and families.
      {"driver", Edit(testdocs::kDriver, R"("field_ref": "names")", R"("field_ref": "enabled")")},
      {"driver", Edit(testdocs::kDoorstopDriver, R"({"root": "INSTALL", "relative": "doorstop)", R"({"root": "CONFIG", "relative": "doorstop)")},
      {"driver", Edit(testdocs::kDoorstopDriver, R"("doorstop/libdoorstop.so")", R"("bepinex/core/bepinex.preloader.DLL")")},
      {"family", Edit(testdocs::kFamily, R"(["README.md"])", R"(["README.md", "readme.md/x"])")},
      {"family", Edit(testdocs::kFamily, R"([".dll", ".cfg"])", R"([".dll", ".dll"])")},
      {"family", Edit(testdocs::kFamily, R"("BepInEx/plugins"}}])",
                      R"("BepInEx/plugins"}}, {"source": "x", "target": {"root": "INSTALL", "relative": "bepinex/plugins/x"}}])")},
      // Integrations.
      {"integration", Edit(testdocs::kIntegration, R"("BepInEx/core"}}])", R"("BepInEx/plugins/core"}}])")},
      {"integration", Edit(testdocs::kIntegration, R"("drivers": ["DOORSTOP_MONO_V1"])", R"("drivers": [])")},
      {"integration", Edit(testdocs::kIntegration, R"("platform": {"os": "linux", "arch": "amd64"}, "drivers")",
                           R"("platform": {"os": "windows", "arch": "amd64"}, "drivers")")},
      {"integration", Edit(testdocs::kIntegration, R"("synthetic": false)", R"("synthetic": true)")},
      {"integration", Edit(testdocs::kIntegration, R"("UNINSTALL", "CHANGE_LOADER"])", R"("UNINSTALL", "INSTALL"])")},
      // Catalog qualifications: "latest", unbound source, repeated entry, undeclared family.
      {"integration", Edit(testdocs::kIntegration, R"("version_id": "5.4.2202")", R"("version_id": "latest")")},
      {"integration", Edit(testdocs::kIntegration, R"("package_id": "denikson-BepInExPack_Valheim")",
                           R"("package_id": "denikson-BepInExPack_Valheim ")")},
      {"integration", Edit(testdocs::kIntegration, R"("install_family": "LOADER_PLUGIN_V1")", R"("install_family": "NATIVE_SYNC_V1")")},
      // Tutorials.
      {"tutorial", Edit(testdocs::kTutorial, R"("field_refs": [], "image_state": "AVAILABLE")",
                        R"("field_refs": [], "image_state": "MISSING")")},
      {"tutorial", Edit(testdocs::kTutorial, R"("steps/Save.png")", R"("steps/open.PNG")")},
      {"tutorial", Edit(testdocs::kTutorial, R"("field_refs": ["world_size"])", R"("field_refs": ["world_size", "world_size"])")},
      {"tutorial", Edit(testdocs::kTutorial, R"("step_id": "save")", R"("step_id": "open")")},
      {"tutorial", Edit(testdocs::kTutorial, R"("provenance": "CAPTURED")", R"("provenance": "PLACEHOLDER")")},
      // Rulesets.
      // A repeated rule type, and types or a game the built-in game specs do not know.
      {"ruleset", Edit(testdocs::kRuleset, R"({"type": "Lua"})", R"({"type": "Paks"})")},
      {"ruleset", Edit(testdocs::kRuleset, R"({"type": "Lua"})", R"({"type": "UE4SS"})")},
      {"ruleset", Edit(testdocs::kRuleset, R"("palworld-official-workshop")", R"("palworld-workshop")")},
      {"ruleset", Edit(testdocs::kRuleset, R"("runtime_variant": "dedicated")", R"("runtime_variant": "client")")},
      {"ruleset", Edit(testdocs::kRuleset, R"("max_output_files": "500")", R"("max_output_files": "2")")},
      {"ruleset", Edit(testdocs::kRuleset, R"("max_mutable_bytes": "0")", R"("max_mutable_bytes": "67108865")")},
  };
  for (const auto& c : cases) {
    // An empty text means that an edit found nothing to replace. Without this stop the reader
    // would refuse it, and the failure would point at the rule instead of the edit.
    ASSERT_FALSE(c.doc.empty()) << "a case's edit does not apply";
    Result<Document> d = Validate(c.kind, c.doc);
    ASSERT_FALSE(d) << c.kind << ": " << c.doc;
    // The prefix shows that the schema admitted the document and that a semantic rule refused it.
    EXPECT_TRUE(semanticRefusal(d.error(), c.kind)) << d.error().Message() << "\n" << c.doc;
    EXPECT_TRUE(Is(d.error(), domain::ErrInvalidValue)) << d.error().Message();
  }
  // Bounds that are admitted.
  EXPECT_TRUE(Validate("tutorial", Edit(testdocs::kTutorial, R"("maximum": "1449")", R"("maximum": "1450")")));
  // The counterpart of two refusals above: repositories go with GITHUB_RELEASES though not with
  // THUNDERSTORE, and a dot within a repository name is fine while the name ".." is not.
  EXPECT_TRUE(Validate("source", Edit(Edit(Edit(testdocs::kSource, R"("THUNDERSTORE")", R"("GITHUB_RELEASES")"),
                                          R"("repositories": [])", R"("repositories": ["owner/repo.x"])"),
                                     R"(["https://thunderstore.io"])", R"(["https://api.github.com"])")));
}

// The second argument of validURL asks for an origin, which is stricter than a plain URL: even the
// path "/" rules it out.
TEST(MaterialValidate, URLRule) {
  // An upper-case scheme passes as a plain URL but not as an origin. In the last row the host is
  // 250 + 4 = 254 characters long, and its first label alone is far beyond the 63 that DNS allows.
  const struct {
    std::string url;
    bool plain, origin;
  } cases[] = {
      {"https://example.org", true, true},
      {"https://example.org/", true, false},
      {"https://example.org/a/b.html", true, false},
      {"HTTPS://example.org", true, false},
      {"https://example.org%2e", false, false},
      {"https://user@example.org", false, false},
      {"https://example.org?", false, false},
      {"https://example.org/#x", false, false},
      {"https://example.org:8443", false, false},
      {"https://10.0.0.1", false, false},
      {"https://[::1]", false, false},
      {"https://example", false, false},
      {"https://-example.org", false, false},
      {"http://example.org", false, false},
      {"https://" + std::string(250, 'a') + ".org", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validURL(c.url, false), c.plain) << c.url;
    EXPECT_EQ(validURL(c.url, true), c.origin) << c.url;
  }
}

TEST(MaterialValidate, SharedPredicates) {
  const json::Value range = *readJSON(R"({"kind": "DECIMAL_RANGE", "identities": [], "minimum": "10", "maximum": "10"})");
  const json::Value exact = *readJSON(R"({"kind": "EXACT", "identities": ["10", "x"], "minimum": null, "maximum": null})");
  // Both ends of a range belong to it, so 10 to 10 holds exactly "10". "010" has the same value
  // but is another spelling, and is not matched.
  EXPECT_TRUE(containsBuild(&range, "10"));
  EXPECT_FALSE(containsBuild(&range, "11"));
  EXPECT_FALSE(containsBuild(&range, "010"));
  EXPECT_TRUE(containsBuild(&exact, "x"));
  // The first argument has to cover the second. A list does not cover a range, even this one,
  // whose sole member "10" is on the list.
  EXPECT_FALSE(coversBuilds(&exact, &range));
  EXPECT_FALSE(coversBuilds(&range, &exact));  // "x" has no decimal value
  // Paths overlap when one lies within the other, judged by whole components. "game/modsx" merely
  // begins with the same letters as "game/mods".
  EXPECT_TRUE(pathsOverlap("INSTALL:game/mods", "INSTALL:game/mods/x"));
  EXPECT_FALSE(pathsOverlap("INSTALL:game/mods", "INSTALL:game/modsx"));
  const json::Value p = *readJSON(R"({"root": "INSTALL", "relative": "Game/Mods"})");
  // The relative path is lowered, so paths that differ in case alone get the same key and are
  // found to collide.
  EXPECT_EQ(pathKey(&p), "INSTALL:game/mods");

  Result<Document> tutorial = Validate("tutorial", testdocs::kTutorial);
  ASSERT_TRUE(tutorial);
  // The tutorial covers builds 1449 to 1449, so this identity is its one match.
  Target t{.GameID = "terraria", .RuntimeVariant = "vanilla", .OS = "linux", .Arch = "amd64", .BuildIdentity = "1449"};
  EXPECT_TRUE(tutorial->Matches(t));
  // A target whose build is unknown does not match; a missing identity is not read as any build.
  t.BuildIdentity.reset();
  EXPECT_FALSE(tutorial->Matches(t));
}

TEST(MaterialSchemas, AReferenceOutsideTheSixFailsTheCompileForGood) {
  // The edit changes this test's own map, and the last check compiles a set fetched anew.
  SchemaTexts texts = materialSchemaJSON();
  texts["tutorial"] = Edit(texts["tutorial"], R"("$ref": "driver.schema.json#/$defs/locale")",
                           R"("$ref": "https://elsewhere.invalid/locale.schema.json")");
  // Makes sure that the reference was found and replaced; otherwise the failed compile below would
  // say nothing about external references.
  ASSERT_FALSE(texts["tutorial"].empty());
  Result<SchemaTable> table = compileSchemas(texts);
  ASSERT_FALSE(table);
  // The error keeps its identity through the wrapping, and its text names both the kind being
  // compiled and the cause.
  EXPECT_TRUE(Is(table.error(), ErrExternalSchema)) << table.error().Message();
  EXPECT_NE(table.error().Message().find("compile mod tutorial schema: "), std::string::npos);
  EXPECT_NE(table.error().Message().find("mod schemas: external resources forbidden"), std::string::npos);
  // The embedded set compiles.
  EXPECT_TRUE(compileSchemas(materialSchemaJSON()));
}

}  // namespace
}  // namespace qb::modmanager::integration
