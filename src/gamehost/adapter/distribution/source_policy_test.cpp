/*
 * Builds signed source policies in memory and checks which ones decoding, validation and
 * verification accept, and with which error they refuse the rest. Small builder functions give one
 * accepted SteamCMD, managed mirror and official catalog policy; tests change a member or two of
 * these, sign the result with a key shared by the suite and pass the wire text to
 * DecodeSourcePolicy or VerifySourcePolicy. Two tables carry most of the coverage, pairing an
 * input with the exact error text, so rewording a validator message means updating them.
 * ManagedMirrorScope is tested on plain addresses, without signing.
 */
#include "gamehost/adapter/distribution/source_policy.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/distribution/distribution_test_util.h"

namespace qb::gamehost::distribution {
namespace {

using namespace testobjects;

// The game segment has to equal the game_id in catalog(), since a managed root of another game is
// refused. The tests also expect ManagedMirrorIdentity to give back "valheim", "production" and
// this exact string.
const std::string kMirrorRoot = "https://mirror.example.com/downloads/games/valheim/production";
// Serves as both catalog_url and the one metadata allowlist entry, so the provider's own catalog
// address is always covered by its allowlist.
const std::string kCatalogURL = "https://catalog.example.com/valheim/index.json";

// A managed kind needs a tool and a version range, and leaves out the detector and help address
// that belong to the "SYSTEM" kind. It names windows-amd64 alone, although managedPolicy() has two
// platforms and is still accepted, so a dependency need not cover every platform of its policy.
TestObject managedDependency() {
  return TestObject{{
      {"dependency_id", q("java")},
      {"kind", q("MANAGED_RUNTIME")},
      {"tool_id", q("temurin-jdk")},
      {"allowed_version_range", TestObject{{{"minimum", q("21")}, {"maximum_exclusive", q("22")}}}.body()},
      {"platforms", arr({q("windows-amd64")})},
  }};
}

// Both platform maps must have exactly the platforms that managedPolicy() lists: a missing key or
// a foreign one is refused. There is no artifact_mirrors member because a managed mirror may not
// carry one, not even as an empty list. A platform added to the policy therefore has to be added
// in both maps here.
TestObject catalog() {
  return TestObject{{
      {"game_id", q("valheim")},
      {"catalog_index", "0"},
      {"filename_prefix", q("valheim-server-")},
      {"version_encoding", q("COMPACT_FOUR_PART_V1")},
      {"download_base_url", q("https://downloads.example.com/valheim")},
      {"platform_subdirectories", TestObject{{{"windows-amd64", q("win")}, {"ubuntu-amd64", q("linux")}}}.body()},
      {"platform_executables", TestObject{{{"windows-amd64", arr({q("valheim_server.exe")})},
                                           {"ubuntu-amd64", arr({q("valheim_server.x86_64")})}}}
                                   .body()},
      {"mirror_base_url", q(kMirrorRoot)},
  }};
}

// The SteamCMD members are left out altogether rather than set empty, since an allowed_depots of
// [] already counts as carrying SteamCMD fields. The artifact allowlist holds the managed mirror
// root, so a caller with archives elsewhere has to replace it, as officialPolicy() does.
TestObject httpProvider(const TestObject& withCatalog) {
  return TestObject{{
      {"provider", q("OFFICIAL_HTTP")},
      {"catalog_url", q(kCatalogURL)},
      {"metadata_source_allowlist", arr({q(kCatalogURL)})},
      {"artifact_source_allowlist", arr({q(kMirrorRoot)})},
      {"stable_release_type", q("release")},
      {"filename_catalog", withCatalog.body()},
  }};
}

// Starts from the SteamCMD policy and replaces what depends on the provider; members not named
// here, such as the schema version, issue time, licences and signing key id, stay as steamPolicy()
// sets them. The compatibility part has to change too: a SteamCMD source may not require
// artifacts, and a managed mirror needs a download budget above 0.
TestObject managedPolicy() {
  return steamPolicy()
      .with("source_id", q("valheim_mirror"))
      .with("provider", q("OFFICIAL_HTTP"))
      .with("discovery_profile", q("MANAGED_FILENAME_CATALOG_V1"))
      .with("platform_ids", arr({q("windows-amd64"), q("ubuntu-amd64")}))
      .with("provider_config", httpProvider(catalog()).body())
      .with("dependency_policy", arr({managedDependency().body()}))
      .with("compatibility_policy", compatibility(arr({q("server-zip")})).with("max_download_bytes", "1000000").body());
}

// An official filename catalog at the maker's site with one pinned archive.
TestObject officialCatalog() {
  // The mirror root has to go, because a catalog under the official profile is refused when it
  // carries one. The pinned file name begins with the catalog's prefix "valheim-server-" and ends
  // in a lower-case ".zip"; the table below shows that breaking either rule is refused. One pinned
  // archive for one of the two platforms is enough for the policy to be accepted.
  return catalog().without("mirror_base_url").with(
      "artifact_mirrors", arr({TestObject{{{"platform_id", q("windows-amd64")},
                                           {"filename", q("valheim-server-1.0.0.1.zip")},
                                           {"url", q("https://downloads.example.com/valheim/1.zip")},
                                           {"sha256", hex64('c')},
                                           {"size_bytes", "123"}}}
                                   .body()}));
}

// The profile and the provider configuration change together, since the profile decides which
// catalog rules apply. The allowlist moves to the download site that holds the pinned archive.
// Passing an altered catalog keeps the rest of the policy valid, so a refusal can be traced to the
// catalog.
TestObject officialPolicy(const TestObject& withCatalog = officialCatalog()) {
  return managedPolicy()
      .with("discovery_profile", q("OFFICIAL_FILENAME_CATALOG_V1"))
      .with("provider_config", httpProvider(withCatalog)
                                   .with("artifact_source_allowlist", arr({q("https://downloads.example.com/")}))
                                   .body());
}

// The signing key lives as long as the suite, while Google Test makes a new fixture object, and
// with it a new keyring, for each test. A test can thus change its keyring without affecting the
// others, but must leave the key alone.
class SourcePolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }
  // The id must match the signing_key_id that steamPolicy() carries, because verification looks
  // the key up by it. Under another id, the policies expected to verify would be refused as
  // untrusted.
  void SetUp() override { keyring_.Add("dist-1", *key_); }

  // Signing happens here, after a test has made its changes, so an altered policy still carries a
  // signature over its altered content. Without that, a verification test could fail on a stale
  // signature instead of the rule it aims at.
  static std::string wire(const TestObject& o) { return o.wire(*key_, kPolicyTag); }

  static test::CliEd25519Key* key_;
  MapKeyring keyring_;
};

// A static data member that isn't inline needs this definition outside the class, or the program
// does not link.
test::CliEd25519Key* SourcePolicyTest::key_ = nullptr;

// Follows one accepted policy of each kind through its accessors, then checks the two outside
// conditions of trust: the clock and the keyring.
TEST_F(SourcePolicyTest, VerifiesAndGivesEachProvidersView) {
  auto steam = VerifySourcePolicy(wire(steamPolicy()), &keyring_, T0());
  // ASSERT stops the test before the record is read from a failed result. Google Test evaluates
  // the streamed text only when the assertion fails, so error() is not called on a success.
  ASSERT_TRUE(steam.has_value()) << steam.error().Message();
  // Compares the bytes reported as signed with those the test builds for itself from the same
  // members, which pins the canonical form and not just a signature that happens to match.
  EXPECT_EQ(steam->Signed.SigningInput, steamPolicy().signingInput(kPolicyTag));
  auto view = steam->Record.ProviderConfig.Steam();
  ASSERT_TRUE(view.has_value());
  // The view holds a plain list where ProviderConfig holds an optional one. Nothing is lost,
  // because validation has already refused a SteamCMD configuration without depots.
  EXPECT_EQ(view->AllowedDepots, (std::vector<std::string>{"2394011", "2394012"}));
  EXPECT_FALSE(steam->Record.ProviderConfig.HTTP().has_value());
  EXPECT_FALSE(steam->Record.IsManagedMirror());
  // Asking a policy that is no managed mirror for its identity gives an error, not a tuple of
  // empty strings, so callers have to check the result or ask IsManagedMirror first.
  EXPECT_FALSE(steam->Record.ManagedMirrorIdentity().has_value());

  auto managed = VerifySourcePolicy(wire(managedPolicy()), &keyring_, T0());
  ASSERT_TRUE(managed.has_value()) << managed.error().Message();
  EXPECT_TRUE(managed->Record.IsManagedMirror());
  auto http = managed->Record.ProviderConfig.HTTP();
  ASSERT_TRUE(http.has_value());
  ASSERT_TRUE(http->FilenameCatalog.has_value());
  EXPECT_EQ(http->FilenameCatalog->PlatformSubdirectories.at("ubuntu-amd64"), "linux");
  auto identity = managed->Record.ManagedMirrorIdentity();
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  // The first two parts are taken from the end of the root's path, .../games/valheim/production,
  // and the third is the root exactly as the policy spells it.
  EXPECT_EQ(*identity, std::make_tuple(std::string("valheim"), std::string("production"), kMirrorRoot));

  // Decoding alone is enough here, since the point is the structure: a filename catalog by itself
  // does not make a source a managed mirror.
  auto official = DecodeSourcePolicy(wire(officialPolicy()));
  ASSERT_TRUE(official.has_value()) << official.error().Message();
  EXPECT_FALSE(official->Record.IsManagedMirror());

  // Signed more than five minutes ahead of the clock, or by an unknown key.
  EXPECT_EQ(VerifySourcePolicy(wire(steamPolicy()), &keyring_, T0() - 301s).error(), ErrUntrusted);
  // The limit is inclusive. With the clock at T0 - 300s the issue time lies exactly five minutes
  // ahead and is accepted; one second more, as in the check above, is refused.
  EXPECT_TRUE(VerifySourcePolicy(wire(steamPolicy()), &keyring_, T0() - 300s).has_value());
  // The key id is changed before signing, so the signature matches the content and the refusal
  // comes from the keyring having no "dist-2".
  EXPECT_EQ(VerifySourcePolicy(wire(steamPolicy().with("signing_key_id", q("dist-2"))), &keyring_, T0()).error(),
            ErrUntrusted);
}

TEST_F(SourcePolicyTest, WireIsAtMost65536Bytes) {
  std::string w = wire(steamPolicy());
  // The padding below is an unsigned subtraction, which would wrap to a huge count if the policy
  // were already longer than the limit.
  ASSERT_LT(w.size(), 65536u);
  // Spaces after the closing brace are JSON whitespace, so the padding changes the length and
  // leaves the policy's meaning alone.
  w.append(65536 - w.size(), ' ');
  EXPECT_TRUE(DecodeSourcePolicy(w).has_value());
  // Makes 65,537 bytes, one over the limit, with content that was accepted a moment ago; the
  // length is the sole reason for the refusal.
  w.push_back(' ');
  EXPECT_EQ(DecodeSourcePolicy(w).error(), ErrInvalid);
}

// Validation stops at the first failure, so the order of its checks is part of what is tested
// here. Moving a check in the validator can change the reported text even when the same policies
// are refused.
TEST_F(SourcePolicyTest, ValidationNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    TestObject object;
    std::string detail;  // empty: accepted; "-": refused by the closed decoder alone
  };
  const TestObject s = steamPolicy();
  const TestObject m = managedPolicy();
  const TestObject sp = steamProvider();
  const TestObject sc = compatibility("[]");
  // Repeats the compatibility part of managedPolicy(), so that a managed case built from it
  // differs in the one member it changes. Keep the two in step.
  const TestObject mc = compatibility(arr({q("server-zip")})).with("max_download_bytes", "1000000");
  const auto steamWith = [&](const TestObject& provider) { return s.with("provider_config", provider.body()); };
  const auto steamCompat = [&](const TestObject& c) { return s.with("compatibility_policy", c.body()); };
  // Takes a catalog and wraps it in the HTTP provider itself, unlike steamWith, which expects a
  // whole provider configuration.
  const auto managedWith = [&](const TestObject& c) { return m.with("provider_config", httpProvider(c).body()); };
  const auto managedCompat = [&](const TestObject& c) { return m.with("compatibility_policy", c.body()); };
  // Replaces the whole dependency list with a single entry, so the limit on the count and the rule
  // against repeated ids can't be what refuses the policy.
  const auto deps = [&](const TestObject& d) { return s.with("dependency_policy", arr({d.body()})); };
  std::string title128(128, 't');
  // Some inputs break two rules to fix their order. Platforms "-bad" twice report the set, not the
  // identity; nine equal dependencies report the bound, while two report the repeated id. Others
  // stand on either side of a limit: Java 32767 passes and 32768 fails. A download budget of 0
  // passes for SteamCMD but not for a managed mirror, and 2^53 is refused.
  const Case cases[] = {
      // Closed decoding.
      {"null catalog", m.with("provider_config", httpProvider(catalog()).with("filename_catalog", "null").body()),
       "-"},
      {"unknown member", s.with("notes", q("x")), "-"},
      // The top level, in order.
      {"schema version 1", s.with("schema_version", "1"), "schema version is not 2"},
      {"revision 0", s.with("revision", "0"), "revision is not positive"},
      {"issued at with a fraction", s.with("issued_at", q("2024-01-01T00:00:00.5Z")),
       "issued_at is not a UTC second timestamp"},
      {"unknown provider", s.with("provider", q("FTP")), "provider is unknown"},
      {"SteamCMD with an HTTP profile", s.with("discovery_profile", q("MOJANG_VERSION_MANIFEST_V1")),
       "SteamCMD source must use the Steam app-info profile"},
      {"HTTP with a Steam profile", m.with("discovery_profile", q("STEAM_APP_INFO_V1")),
       "official HTTP discovery profile is unknown"},
      {"Mojang profile with a catalog", m.with("discovery_profile", q("MOJANG_VERSION_MANIFEST_V1")),
       "HTTP discovery profile and catalog config disagree"},
      {"duplicate platform", s.with("platform_ids", arr({q("-bad"), q("-bad")})), "platform set is invalid"},
      {"bad platform", s.with("platform_ids", arr({q("-bad")})), "platform identity is invalid"},
      // SteamCMD configuration.
      {"beta branch", steamWith(sp.with("branch", q("beta"))), "SteamCMD provider config is invalid"},
      {"no depots", steamWith(sp.without("allowed_depots")), "SteamCMD provider config is invalid"},
      {"duplicate depots", steamWith(sp.with("allowed_depots", arr({q("x"), q("x")}))),
       "SteamCMD provider config is invalid"},
      {"bad depot", steamWith(sp.with("allowed_depots", arr({q("01")}))), "SteamCMD depot identity is invalid"},
      {"bad game binding", steamWith(sp.with("game_id", q("Palworld"))), "SteamCMD game binding is invalid"},
      {"empty metadata allowlist", steamWith(sp.with("metadata_source_allowlist", "[]")),
       "SteamCMD provider config carries HTTP fields"},
      // Official HTTP configuration.
      {"empty depots on HTTP",
       m.with("provider_config", httpProvider(catalog()).with("allowed_depots", "[]").body()),
       "official HTTP provider config carries SteamCMD fields"},
      {"no release type",
       m.with("provider_config", httpProvider(catalog()).without("stable_release_type").body()),
       "official HTTP provider config is invalid"},
      {"http allowlist entry",
       m.with("provider_config", httpProvider(catalog())
                                     .with("metadata_source_allowlist", arr({q("http://catalog.example.com/")}))
                                     .body()),
       "official HTTP source allowlist entry is invalid"},
      // Filename catalogs.
      {"catalog index 32", managedWith(catalog().with("catalog_index", "32")),
       "filename catalog configuration is invalid"},
      {"executables for one platform of two",
       managedWith(catalog().with("platform_executables",
                                  TestObject{{{"windows-amd64", "[]"}}}.body())),
       "filename catalog configuration is invalid"},
      {"executables for a platform the policy lacks",
       managedWith(catalog().with("platform_executables",
                                  TestObject{{{"windows-amd64", "[]"}, {"macos-arm64", "[]"}}}.body())),
       "filename catalog platform declaration is invalid"},
      {"unsafe executable",
       managedWith(catalog().with("platform_executables",
                                  TestObject{{{"windows-amd64", arr({q("../x.exe")})}, {"ubuntu-amd64", "[]"}}}
                                      .body())),
       "filename catalog executable is unsafe"},
      {"upper-case .ZIP mirror",
       officialPolicy(officialCatalog().with(
           "artifact_mirrors", arr({TestObject{{{"platform_id", q("windows-amd64")},
                                                {"filename", q("valheim-server-1.ZIP")},
                                                {"url", q("https://downloads.example.com/1.zip")},
                                                {"sha256", hex64('c')},
                                                {"size_bytes", "1"}}}
                                        .body()}))),
       "filename catalog mirror declaration is invalid"},
      {"mirror without the prefix",
       officialPolicy(officialCatalog().with(
           "artifact_mirrors", arr({TestObject{{{"platform_id", q("windows-amd64")},
                                                {"filename", q("server-1.zip")},
                                                {"url", q("https://downloads.example.com/1.zip")},
                                                {"sha256", hex64('c')},
                                                {"size_bytes", "1"}}}
                                        .body()}))),
       "filename catalog mirror declaration is invalid"},
      {"official catalog with a mirror root", officialPolicy(officialCatalog().with("mirror_base_url", q(kMirrorRoot))),
       "unmanaged catalog carries mirror root"},
      // Managed mirrors.
      {"managed with empty artifact mirrors", managedWith(catalog().with("artifact_mirrors", "[]")),
       "managed HTTP mirror source policy is invalid"},
      {"managed without a download budget", managedCompat(mc.without("max_download_bytes")),
       "managed HTTP mirror source policy is invalid"},
      {"managed with a download budget of 0", managedCompat(mc.with("max_download_bytes", "0")),
       "managed HTTP mirror source policy is invalid"},
      {"managed root of another game",
       m.with("provider_config",
              httpProvider(catalog().with("game_id", q("palworld"))).body()),
       "managed mirror root game does not match source game_id"},
      // Dependencies.
      {"nine dependencies",
       s.with("dependency_policy",
              arr({systemDependency().body(), systemDependency().body(), systemDependency().body(),
                   systemDependency().body(), systemDependency().body(), systemDependency().body(),
                   systemDependency().body(), systemDependency().body(), systemDependency().body()})),
       "dependency policy exceeds the bound"},
      {"two dependencies with one id", s.with("dependency_policy", arr({systemDependency().body(),
                                                                         systemDependency().body()})),
       "dependency identity is invalid"},
      {"system dependency with a tool", deps(systemDependency().with("tool_id", q("x"))),
       "system dependency declaration is invalid"},
      {"managed dependency without a range", deps(managedDependency().without("allowed_version_range")),
       "managed dependency declaration is invalid"},
      {"unknown dependency kind", deps(systemDependency().with("kind", q("OPTIONAL"))), "dependency kind is unknown"},
      {"dependency without platforms", deps(systemDependency().with("platforms", "[]")),
       "dependency platform set is invalid"},
      // Compatibility.
      {"Java 17 twice", steamCompat(sc.with("allowed_java_majors", "[17,17]")), "allowed Java majors are invalid"},
      {"Java 0", steamCompat(sc.with("allowed_java_majors", "[0]")), "allowed Java major is out of range"},
      {"Java 32768", steamCompat(sc.with("allowed_java_majors", "[32768]")), "allowed Java major is out of range"},
      {"Java 32767", steamCompat(sc.with("allowed_java_majors", "[32767]")), ""},
      {"SteamCMD without required artifacts", steamCompat(sc.without("required_artifact_ids")),
       "required artifact set is invalid"},
      {"SteamCMD with required artifacts", steamCompat(sc.with("required_artifact_ids", arr({q("zip")}))),
       "artifact requirements do not match provider"},
      {"unsafe entrypoint", steamCompat(sc.with("required_entrypoints", arr({q("/PalServer.exe")}))),
       "required entrypoint is not a safe relative path"},
      {"download budget 0", steamCompat(sc.with("max_download_bytes", "0")), ""},
      {"download budget -1", steamCompat(sc.with("max_download_bytes", "-1")), "download budget is out of range"},
      {"download budget 2^53", steamCompat(sc.with("max_download_bytes", "9007199254740992")),
       "download budget is out of range"},
      {"no file count", steamCompat(sc.without("max_file_count")), "expansion bounds are out of range"},
      {"not STABLE", steamCompat(sc.with("release_kind", q("BETA"))), "release kind is not STABLE"},
      // Licences.
      {"title of 128 bytes", s.with("license_documents", arr({license().with("title", q(title128)).body()})), ""},
      {"title of 129 bytes", s.with("license_documents", arr({license().with("title", q(title128 + "t")).body()})),
       "license document is invalid"},
      {"two licences with one id", s.with("license_documents", arr({license().body(), license().body()})),
       "license identity is invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Decoding already runs every rule in the table, so neither a clock nor a keyring is involved.
    auto r = DecodeSourcePolicy(wire(k.object));
    if (k.detail.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // Reading error() below needs a failed result, so a policy accepted by mistake ends the whole
    // test here and later cases do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
    // For "-" cases the decoder's wording is left open and the error class alone is checked. The
    // others compare the full message, prefix included.
    if (k.detail != "-") {
      EXPECT_EQ(r.error().Message(), "distribution signed object is invalid: " + k.detail);
    }
  }
}

// Needs no fixture, because the function works on the address text alone.
TEST(ManagedMirrorScopeTest, AcceptsExactlyOneGameAndEnvironmentRoot) {
  // Taken from the shared constant so that the cases follow the host the rule itself refers to;
  // the copy to a string allows joining with +.
  const std::string prod(productionDownloadMirrorHost);
  struct Case {
    std::string address;
    std::string want;  // "game/environment", or the error detail
  };
  // The scheme may be upper case but the host may not. An explicit :443 is refused although it is
  // the https default, and so is a bare "?" with nothing after it. "pal%77orld" would decode to
  // "palworld", yet it is refused, so a root has a single spelling. The production host serves the
  // production environment alone; "testing" on it is an error, while another host may carry
  // either.
  const Case cases[] = {
      {"https://mirror.example.com/downloads/games/palworld/production", "palworld/production"},
      {"HTTPS://mirror.example.com/downloads/games/palworld/testing", "palworld/testing"},
      {"https://" + prod + "/downloads/games/palworld/production", "palworld/production"},
      {"https://" + prod + "/downloads/games/palworld/testing", "testing mirror uses production host"},
      {"https://mirror.example.com/downloads/games/palworld/production/", "managed mirror path namespace is invalid"},
      {"https://mirror.example.com/downloads/games/palworld", "managed mirror path namespace is invalid"},
      {"https://mirror.example.com", "managed mirror path namespace is invalid"},
      {"https://mirror.example.com/downloads/tools/palworld/production", "managed mirror path namespace is invalid"},
      {"https://mirror.example.com/downloads/games/Palworld/production",
       "managed mirror game or environment is invalid"},
      {"https://mirror.example.com/downloads/games/palworld/staging", "managed mirror game or environment is invalid"},
      {"https://Mirror.example.com/downloads/games/palworld/production", "managed mirror URL is invalid"},
      {"https://mirror.example.com:443/downloads/games/palworld/production", "managed mirror URL is invalid"},
      {"https://user@mirror.example.com/downloads/games/palworld/production", "managed mirror URL is invalid"},
      {"https://mirror.example.com/downloads/games/palworld/production?", "managed mirror URL is invalid"},
      {"https://mirror.example.com/downloads/games/palworld/production#x", "managed mirror URL is invalid"},
      {"https://mirror.example.com/downloads/games/pal%77orld/production", "managed mirror URL is invalid"},
      {"https://mirror.example.com/downloads\\games/palworld/production", "managed mirror URL is invalid"},
      {"http://mirror.example.com/downloads/games/palworld/production", "managed mirror URL is invalid"},
      {"https:///downloads/games/palworld/production", "managed mirror URL is invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.address);
    auto scope = ManagedMirrorScope(k.address);
    // Branches on the actual outcome, not the expected one. An address accepted by mistake gives
    // "game/environment", which can't equal the error text in want, and one refused by mistake
    // fails the message comparison, so both directions are caught.
    if (scope) {
      EXPECT_EQ(scope->first + "/" + scope->second, k.want);
    } else {
      EXPECT_TRUE(Is(scope.error(), ErrInvalid));
      EXPECT_EQ(scope.error().Message(), "distribution signed object is invalid: " + k.want);
    }
  }
}

}  // namespace
}  // namespace qb::gamehost::distribution
