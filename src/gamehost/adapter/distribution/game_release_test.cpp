/*
 * Exercises release decoding, verification and identity hashing on objects built from JSON
 * fragments. Small builders return maps from member name to ready JSON text, release() joins them
 * into a valid Steam release by default, and each test swaps single members to reach one rule. The
 * fixture signs the object and supplies a keyring that knows the key. Since the base objects are
 * valid, a refusal can be traced to the member that was changed.
 */
#include "gamehost/adapter/distribution/game_release.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"

namespace qb::gamehost::distribution {
namespace {

using testobjects::MapKeyring;
using testobjects::T0;
using testobjects::TestObject;
using testobjects::hex64;
using testobjects::q;
using testobjects::stamp;
using namespace std::chrono_literals;
using Members = std::map<std::string, std::string>;

// Written out again rather than shared with the code under test, so a changed tag there makes
// these tests fail.
constexpr std::string_view kTag = "quillbrook/game-release/v1";

// An object's canonical text: members sorted by name, no white space.
std::string obj(const Members& m) {
  // A length of 1 means that just the opening brace is there, so the first member gets no comma.
  // The map's own order supplies the sorting by name.
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + q(k) + ":" + v;
  return out + "}";
}

// Keeps the order it is given, unlike obj, which lets cases build lists that are out of order on
// purpose.
std::string arr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
  return out + "]";
}

std::string depot(std::string id, std::string manifest) {
  return obj({{"depot_id", q(id)}, {"manifest_id", q(manifest)}});
}

// Depots stand in byte order, "1006" before "998", as the validator demands. The HTTP members are
// left out and so stay empty or absent in the record.
Members steamIdentity() {
  return {{"identity_type", q("STEAM_APP_BUILD")}, {"app_id", q("2394010")}, {"branch", q("public")},
          {"target_os", q("windows")},             {"build_id", q("17000000")},
          {"depots", arr({depot("1006", "11"), depot("998", "22")})}};
}

// Restates the app, branch, build and depots of steamIdentity(). A change to one has to be made in
// the other, or the default release stops validating.
Members steamPayload() {
  return {{"payload_type", q("STEAM_APP_INFO")}, {"app_id", q("2394010")}, {"branch", q("public")},
          {"build_id", q("17000000")},           {"app_info_sha256", hex64('c')},
          {"depot_manifests", arr({depot("1006", "11"), depot("998", "22")})}};
}

// The second argument is the digit repeated through the SHA-256, which makes it easy to match
// artifacts with the identity's digests. Values from hex64 are used without q because they are
// already quoted JSON text. The optional members are left out.
Members artifact(std::string id, char digest) {
  return {{"artifact_id", q(id)},
          {"url", q("https://piston-data.example.com/v1/objects/" + id + "/server.jar")},
          {"filename", q("server.jar")},
          {"format", q("FILE")},
          {"size_bytes", "0"},
          {"sha256", hex64(digest)},
          {"metadata_sha256", hex64('e')},
          {"install_target", q("server.jar")}};
}

// The digests are ascending, as the identity rules require.
Members httpIdentity() {
  return {{"identity_type", q("HTTP_VERSION")},
          {"version_metadata_sha256", hex64('d')},
          {"version_id", q("1.21.4")},
          {"artifact_digests", arr({hex64('1'), hex64('2')})}};
}

// Lists digest 2 before digest 1, the reverse of the identity, so a passing release also shows
// that the order of artifacts is free.
Members httpPayload() {
  return {{"payload_type", q("OFFICIAL_HTTP_ARTIFACTS")},
          {"artifacts", arr({obj(artifact("server", '2')), obj(artifact("extras", '1'))})}};
}

// Leaves out download_bytes, so the optional budget is absent in the default release.
Members budget() {
  return {{"installed_bytes", "1000"},
          {"runtime_copy_bytes", "0"},
          {"temporary_peak_bytes", "0"},
          {"protected_data_reserve_bytes", "0"}};
}

// Identity and payload are separate arguments, so a test can pair halves that are each valid alone
// but do not belong together. No signature member is set here; it comes with wire().
TestObject release(const Members& identity = steamIdentity(), const Members& payload = steamPayload()) {
  return TestObject{{
      {"release_id", q("0190f5a2-4c1d-7b3e-8a9f-00000000000a")},
      {"game_id", q("palworld")},
      {"source_id", q("palworld_steam")},
      {"source_revision", "2"},
      {"platform_id", q("windows-amd64")},
      {"upstream_version", q("v0.4.11")},
      {"upstream_identity", obj(identity)},
      {"release_sequence", "7"},
      {"upstream_published_at", stamp(T0() - 24h)},
      {"observed_at", stamp(T0())},
      {"provider_payload", obj(payload)},
      {"runtime_packages", arr({obj({{"package_id", hex64('f')}, {"version", q("21.0.5")}, {"size_bytes", "0"}})})},
      {"size_budget", obj(budget())},
      {"compatibility_profile_id", q("palworld-win64")},
      {"license_revision", hex64('9')},
      {"signing_key_id", q("dist-1")},
  }};
}

// Takes the map by value, so the caller's object is unchanged and calls can be nested. The value
// must already be JSON text, and an existing member is replaced.
template <class M>
M with(M m, std::string k, std::string v) {
  m[std::move(k)] = std::move(v);
  return m;
}
template <class M>
M without(M m, const std::string& k) {
  m.erase(k);
  return m;
}

// The key is made once for the suite and shared by its tests, while each test gets its own
// keyring.
class GameReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }
  // The id has to equal signing_key_id in release(), or the verifying tests would not find the
  // key.
  void SetUp() override { keyring_.Add("dist-1", *key_); }
  static std::string wire(const TestObject& o) { return o.wire(*key_, kTag); }

  static test::CliEd25519Key* key_;
  MapKeyring keyring_;
};

test::CliEd25519Key* GameReleaseTest::key_ = nullptr;

// Takes one valid release of each channel through the full check, then looks at the time limit and
// the length of the version text.
TEST_F(GameReleaseTest, BothChannelsVerify) {
  auto steam = VerifyGameRelease(wire(release()), &keyring_, T0());
  ASSERT_TRUE(steam.has_value()) << steam.error().Message();
  ASSERT_TRUE(steam->Record.UpstreamIdentity.Steam().has_value());
  // The typed views exclude each other: a Steam identity gives no HTTP view, and the HTTP payload
  // below gives no Steam view.
  EXPECT_FALSE(steam->Record.UpstreamIdentity.HTTP().has_value());
  EXPECT_EQ(steam->Record.ProviderPayload.Steam()->DepotManifests.size(), 2u);
  // Compares the signed bytes with those the test builds for itself from the same object and tag.
  EXPECT_EQ(steam->Signed.SigningInput, release().signingInput(kTag));

  auto http = VerifyGameRelease(wire(release(httpIdentity(), httpPayload())), &keyring_, T0());
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  ASSERT_TRUE(http->Record.ProviderPayload.HTTP().has_value());
  EXPECT_EQ(http->Record.ProviderPayload.HTTP()->Artifacts.size(), 2u);
  EXPECT_FALSE(http->Record.ProviderPayload.Steam().has_value());

  // The signing time lies 301 seconds after the verifier's clock. The object is otherwise valid,
  // so this refusal comes from the time and is reported as untrusted, not invalid.
  EXPECT_EQ(VerifyGameRelease(wire(release().with("observed_at", stamp(T0() + 301s))), &keyring_, T0()).error(),
            ErrUntrusted);
  // 128 characters of a two-byte script pass as a version; 129 do not.
  std::string wide;
  // Each round adds one character of two bytes, so the text ends at 256 bytes but 128 code points.
  // A limit counted in bytes would refuse it.
  for (int i = 0; i < 128; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(DecodeGameRelease(wire(release().with("upstream_version", q(wide)))).has_value());
  EXPECT_FALSE(DecodeGameRelease(wire(release().with("upstream_version", q(wide + "x")))).has_value());
}

// Each case changes a valid release and expects the exact message, which also pins the order of
// the checks where a change could trip more than one.
TEST_F(GameReleaseTest, RulesAndTheirMessages) {
  const Members http_art = artifact("server", '2');
  // Replaces the "server" artifact and keeps "extras" with digest 1. The argument should keep
  // digest 2, or the identity and payload would disagree as well.
  auto http_with_artifact = [&](const Members& a) {
    return release(httpIdentity(), with(httpPayload(), "artifacts", arr({obj(a), obj(artifact("extras", '1'))})));
  };
  struct Case {
    const char* name;
    TestObject object;
    // The text after the common ErrInvalid prefix, which the loop adds.
    std::string detail;
  };
  // Some cases depend on which check runs first. Type "GIT" beside a Steam payload is reported as
  // an unknown discriminator because the identity is validated before the channels are compared.
  // The two disagreeing channels are each valid alone, so that case does reach the comparison.
  const Case cases[] = {
      {"a version 4 release id", release().with("release_id", q("0190f5a2-4c1d-4b3e-8a9f-00000000000a")),
       "release identity is not a UUIDv7"},
      {"source revision 0", release().with("source_revision", "0"), "source binding is invalid"},
      {"release sequence 0", release().with("release_sequence", "0"), "release sequence is not positive"},
      {"depots 998 then 1006",
       release(with(steamIdentity(), "depots", arr({depot("998", "22"), depot("1006", "11")}))),
       "Steam depot list is not in ascending unique order"},
      {"depots 5 then 5", release(with(steamIdentity(), "depots", arr({depot("5", "1"), depot("5", "2")}))),
       "Steam depot list is not in ascending unique order"},
      {"a bad manifest id out of order",
       release(with(steamIdentity(), "depots", arr({depot("998", "22"), depot("1006", "x")}))),
       "Steam depot reference is invalid"},
      {"another manifest in the payload",
       release(steamIdentity(), with(steamPayload(), "depot_manifests", arr({depot("1006", "11"), depot("998", "23")}))),
       "Steam depot sets disagree between identity and payload"},
      {"another branch in the payload", release(steamIdentity(), with(steamPayload(), "branch", q("beta"))),
       "Steam identity and payload restate different facts"},
      {"a Steam payload with an empty artifact list",
       release(steamIdentity(), with(steamPayload(), "artifacts", "[]")), "Steam payload carries HTTP artifacts"},
      {"an HTTP identity with an empty depot list", release(with(httpIdentity(), "depots", "[]"), httpPayload()),
       "HTTP identity carries Steam fields"},
      {"unsorted artifact digests",
       release(with(httpIdentity(), "artifact_digests", arr({hex64('2'), hex64('1')})), httpPayload()),
       "HTTP artifact digest set is invalid"},
      {"two artifacts with one digest",
       release(httpIdentity(), with(httpPayload(), "artifacts",
                                    arr({obj(artifact("server", '2')), obj(artifact("extras", '2'))}))),
       "HTTP artifact digests disagree between identity and payload"},
      {"channels that disagree", release(steamIdentity(), httpPayload()),
       "upstream identity and provider payload disagree on channel"},
      {"an unknown identity type", release(with(steamIdentity(), "identity_type", q("GIT")), steamPayload()),
       "upstream identity discriminator is unknown"},
      {"an upper-case SHA-256 upstream digest",
       http_with_artifact(with(http_art, "upstream_digest",
                               obj({{"algorithm", q("SHA-256")}, {"value", q(std::string(64, 'A'))}}))),
       "upstream digest value does not match its algorithm"},
      {"an MD5 upstream digest",
       http_with_artifact(with(http_art, "upstream_digest",
                               obj({{"algorithm", q("MD5")}, {"value", q(std::string(32, 'a'))}}))),
       "upstream digest algorithm is unknown"},
      {"a subdirectory on a FILE artifact", http_with_artifact(with(http_art, "archive_subdirectory", q("bin"))),
       "artifact archive subdirectory is invalid"},
      {"an artifact of 2^53 bytes", http_with_artifact(with(http_art, "size_bytes", "9007199254740992")),
       "artifact declaration is invalid"},
      {"a repeated executable path",
       http_with_artifact(with(http_art, "executable_paths", arr({q("run.sh"), q("run.sh")}))),
       "artifact executable set is invalid"},
      {"nine runtime packages",
       release().with("runtime_packages",
                      arr(std::vector<std::string>(9, obj({{"package_id", hex64('f')}, {"version", q("1")},
                                                            {"size_bytes", "0"}})))),
       "runtime packages exceed the bound"},
      {"a negative installed size", release().with("size_budget", obj(with(budget(), "installed_bytes", "-1"))),
       "size budget is out of range"},
      {"a licence revision in upper case", release().with("license_revision", q(std::string(64, 'F'))),
       "compatibility or license binding is invalid"},
  };
  for (const auto& k : cases) {
    // Adds the case name to a failure, since all cases share the same assertions.
    SCOPED_TRACE(k.name);
    // Decoding alone is enough: these rules are applied before a signature is checked, so no
    // keyring is needed.
    auto r = DecodeGameRelease(wire(k.object));
    // Must stop the test here, because reading error() makes sense just for a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "distribution signed object is invalid: " + k.detail);
  }
  // A ZIP artifact may name its subdirectory.
  Members zip = with(with(http_art, "format", q("ZIP")), "archive_subdirectory", q("server"));
  // The same member that fails on a FILE artifact passes here, so the refusal above rests on the
  // format and not on the subdirectory.
  EXPECT_TRUE(DecodeGameRelease(wire(http_with_artifact(zip))).has_value());
  // Null is refused by the decoder, and so is a body over 256 KiB.
  EXPECT_EQ(DecodeGameRelease(wire(http_with_artifact(with(http_art, "upstream_digest", "null")))).error(), ErrInvalid);
  std::string big = wire(release());
  big.insert(big.size() - 3, std::string(262145 - big.size(), ' '));
  ASSERT_EQ(big.size(), 262145u);
  EXPECT_EQ(DecodeGameRelease(big).error(), ErrInvalid);
}

// Rebuilds the canonical text by hand and hashes it, so a change in member order, spacing or the
// treatment of unset members shows up as a different hash.
TEST_F(GameReleaseTest, IdentityHashCoversAllNineMembers) {
  auto r = DecodeGameRelease(wire(release(httpIdentity(), httpPayload())));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const UpstreamIdentity& id = r->Record.UpstreamIdentity;
  // Members stand in byte order without white space. The unset Steam strings appear as "", and the
  // absent depot list as null rather than being left out.
  const std::string canonical = R"({"app_id":"","artifact_digests":[")" + std::string(64, '1') + R"(",")" +
                                std::string(64, '2') +
                                R"("],"branch":"","build_id":"","depots":null,"identity_type":"HTTP_VERSION",)"
                                R"("target_os":"","version_id":"1.21.4","version_metadata_sha256":")" +
                                std::string(64, 'd') + R"("})";
  auto hash = id.IdentityHash();
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, crypto::Sha256Sum(canonical));
  // Works on a copy, so a single changed member, version 1.21.4 to 1.21.5, accounts for the
  // different hash.
  UpstreamIdentity other = id;
  other.VersionID = "1.21.5";
  EXPECT_NE(*other.IdentityHash(), *hash);
}

}  // namespace
}  // namespace qb::gamehost::distribution
