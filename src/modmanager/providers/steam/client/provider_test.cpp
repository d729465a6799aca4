#include "modmanager/providers/steam/client/provider.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/time/clock.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/providers_test_network.h"
#include "support/steam_web_api.h"
#include "support/test_ca.h"

namespace qb::modmanager::providers::steam {
namespace {

namespace td = ::qb::modmanager::integration::testdocs;
using namespace std::chrono_literals;

// Serves as consumer app, creator app and game ID at once, so an edit to any one of them in a test
// breaks the match.
constexpr const char* kApp = "1623730";
// Twenty digits within 64 bits: a double would lose it.
constexpr const char* kItem = "17446744073709551615";
// The mapping's second package: an item that lists it as a child still resolves, while a child
// such as 3000000009 does not.
constexpr const char* kChild = "3000000001";
// The same instant as the UpdatedAt of pin(). The two must move together, or the answers meant to
// succeed become INDEX_CONFLICT.
constexpr std::uint64_t kUpdated = 1790841600;  // 2026-10-01T08:00:00Z
constexpr const char* kInstallable =
    R"({"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]})";

// The failure kind if the error carries one, otherwise its message, so a failed comparison still
// prints what went wrong.
std::string kindOf(const Error& err) {
  const providers::Failure* f = providers::FailureOf(err);
  return f != nullptr ? f->Kind : err.Message();
}

integration::Document authorizedSource() { return integration::Validate("source", td::kPinnedWorkshopSource).value(); }

// Built anew on each call but with equal values, so the policy, the connection and the resolve
// call all agree on it. Source revision 7 comes back as "7" in the resolved identity.
providers::Scope scope() {
  providers::Scope s;
  s.AccountID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
  s.InstanceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02";
  s.Source = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62", domain::NewDecimal(7).value()};
  s.EcosystemID = "palworld-workshop";
  s.AuthorizationRevision = domain::NewDecimal(4).value();
  s.ContextDigest = std::string(64, 'c');
  return s;
}

// Source and ecosystem come from scope(), which keeps the identity within the source that the
// mapping is validated for.
domain::PackageIdentity identity(std::string item, std::string ref) {
  return {.PackageRef = std::move(ref), .SourceID = scope().Source.ID, .EcosystemID = scope().EcosystemID,
          .PackageID = std::move(item), .RuntimeIdentity = std::nullopt};
}

// Manifest 5550001 and content handle 7770001 differ on purpose, so a test can see which of them
// ends up in a result. The version ID is "steam:1623730:17446744073709551615:5550001".
Pin pin() {
  return {.ConsumerAppID = kApp, .PublishedFileID = kItem, .ManifestID = "5550001", .HContentFile = "7770001",
          .UpdatedAt = "2026-10-01T08:00:00Z", .Size = 4096, .SHA256 = std::string(64, 'a')};
}

PinnedMapping mapping() {
  PinnedMapping m{.ConsumerAppID = kApp, .CreatorAppID = kApp, .ServerAppID = "2394010", .Packages = {}};
  m.Packages.push_back({.Identity = identity(kItem, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81"), .Pins = {pin()}});
  // The child reuses the first pin's manifest and content handle. That is valid because manifests
  // and handles need to be unique only within one package, while package references and items must
  // differ across the mapping.
  Pin child = pin();
  child.PublishedFileID = kChild;
  m.Packages.push_back({.Identity = identity(kChild, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a82"), .Pins = {child}});
  return m;
}

// Holds the certificate authority and the server. The authority has to stay declared above the
// server, since members are built in declaration order and the server is constructed from it.
class SteamProvider : public ::testing::Test {
 protected:
  SteamProvider() : steam(ca) {}

  // Connects over the loopback network with the test authority as root, so requests for the Web
  // API host end at the fixture's server. The source document and the qualify function are the
  // only parts a test varies.
  Result<std::unique_ptr<Provider>> connect(const integration::Document& source, EligibilityFunc qualify) {
    providers::HTTPPolicy policy{.Scope = scope(), .Hosts = {test::kSteamWebAPIHost}};
    providers::HTTPOptions options{.Network = providers::testutil::LoopbackNetwork(steam.Hosts()),
                                   .RootCAs = ca.cert_pem(), .Clock = &SystemClockInstance()};
    return ConnectPinned(source, kApp, std::move(qualify), scope(), mapping(), policy, options);
  }
  // Connects anew and resolves the mapping's first package. The qualify answer is fixed by the
  // arguments, which the lambda copies. A refused connection is returned like a failed resolve, so
  // callers check one error for both.
  Error resolve(providers::Download& d, std::string compatibility = kInstallable, bool allowed = true) {
    auto p = connect(authorizedSource(), [=](const Context&, const providers::Scope&, const domain::PackageIdentity&,
                                             const Pin&) -> Result<Eligibility> {
      return Eligibility{.Compatibility = json::RawJSON{compatibility}, .AcquisitionAllowed = allowed};
    });
    if (!p) return p.error();
    Error err = (*p)->ResolveDownload(Background(), scope(), mapping().Packages[0].Identity, pin().VersionID(), d);
    (*p)->Close();
    return err;
  }
  // Both arguments go into the JSON text unquoted and unchecked, which lets a test send malformed
  // or out-of-range values. The outer result speaks for the whole answer; each file carries a
  // result of its own.
  void answer(const std::string& file, const std::string& result = "1") {
    steam.SetResponse(R"({"result":)" + result + R"(,"total":1,"publishedfiledetails":[)" + file + "]}");
  }

  test::TestCA ca;
  test::SteamWebAPI steam;
};

TEST_F(SteamProvider, ResolvesAReviewedPinToAWorkshopDownloadWithoutAURL) {
  answer(test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated, {kChild}));
  // Taken before the call, so that together with the clock read afterwards it brackets the moment
  // of resolving.
  const Time before = SystemClockInstance().Now();
  providers::Download d;
  Error err = resolve(d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(steam.Requests(), 1u);
  // Compared as exact text: the keys are in alphabetical order and the app ID is a string, not a
  // number.
  EXPECT_EQ(steam.LastInput(), std::string(R"({"appid":"1623730","includechildren":true,"publishedfileids":[")") +
                                   kItem + R"("],"short_description":true,"strip_description_bbcode":true})");
  EXPECT_TRUE(d.URL.empty());
  ASSERT_TRUE(d.Workshop);
  EXPECT_EQ(d.Workshop->ConsumerAppID, kApp);
  EXPECT_EQ(d.Workshop->PublishedFileID, kItem);
  // The manifest of the reviewed pin, not the content handle 7770001 that the live answer carries.
  EXPECT_EQ(d.Workshop->ContentRevision, "5550001");
  // The download lasts 300 seconds, with one second of slack below. If the call ran from second
  // 10.0 to 10.4, the expiry must lie between 309.0 and 310.4.
  EXPECT_GE(d.ExpiresAt, before + 299s);
  EXPECT_LE(d.ExpiresAt, SystemClockInstance().Now() + 300s);
  auto identity = json::Parse(d.Identity.canonical());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->Find("version_id")->string_value(), pin().VersionID());
  EXPECT_EQ(identity->Find("content_revision")->string_value(), "5550001");
  EXPECT_EQ(identity->Find("artifact_id")->string_value(), kItem);
  EXPECT_EQ(identity->Find("source_revision")->string_value(), "7");
  EXPECT_EQ(identity->Find("pinning")->string_value(), "REVIEWED_SNAPSHOT");
}

TEST_F(SteamProvider, RefusesWhatTheLiveItemOrTheAnswerNoLongerSays) {
  const std::string good = test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated);
  struct Case {
    const char* name;
    std::string file;
    std::string result;
    std::string kind;
  };
  // Three groups of refusal. Steam's own result codes map to a kind, at answer level and at file
  // level. A well-formed item that differs from the pin in time, size or content handle is
  // INDEX_CONFLICT. An answer that contradicts itself or holds a value out of range is
  // INVALID_RESPONSE. The title "*_[ ]" belongs to the last group because nothing is left of it
  // once markup is blanked and the ends are trimmed.
  const std::vector<Case> cases = {
      {"answer result 25 as 15", good, "25", "ACCESS_DENIED"},
      {"answer result 15", good, "15", "ACCESS_DENIED"},
      {"answer result 84", good, "84", "RATE_LIMITED"},
      {"answer result 2", good, "2", "SOURCE_UNAVAILABLE"},
      {"file result 9", td::Edit(good, R"({"result":1)", R"({"result":9)"), "1", "NOT_FOUND"},
      {"no file result", td::Edit(good, R"({"result":1,)", "{"), "1", "INVALID_RESPONSE"},
      {"update moved one second", test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated + 1), "1",
       "INDEX_CONFLICT"},
      {"size differs", test::SteamWorkshopFile(kItem, kApp, "7770001", 4097, kUpdated), "1", "INDEX_CONFLICT"},
      {"another content handle", test::SteamWorkshopFile(kItem, kApp, "7770002", 4096, kUpdated), "1",
       "INDEX_CONFLICT"},
      {"two children counted as two of three",
       td::Edit(test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated, {kChild, "3000000002", "3000000003"}),
                R"("num_children":3)", R"("num_children":2)"),
       "1", "INVALID_RESPONSE"},
      {"child is the item itself", test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated, {kItem}), "1",
       "INVALID_RESPONSE"},
      {"same child twice", test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated, {kChild, kChild}), "1",
       "INVALID_RESPONSE"},
      {"child outside the mapping", test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated, {"3000000009"}),
       "1", "SOURCE_UNAVAILABLE"},
      {"title of markup only", td::Edit(good, R"("Quill [Mod]")", R"("*_[ ]")"), "1", "INVALID_RESPONSE"},
      {"banned", td::Edit(good, R"("banned":false)", R"("banned":true)"), "1", "ACCESS_DENIED"},
      {"not public", td::Edit(good, R"("visibility":0)", R"("visibility":2)"), "1", "ACCESS_DENIED"},
      {"another file type", td::Edit(good, R"("file_type":0,"num)", R"("file_type":1,"num)"), "1", "NOT_FOUND"},
      // App numbers are 32 bits, the creator 64: one past either is no longer
      // a number of its kind, whatever it is compared with.
      {"creator app past 32 bits",
       td::Edit(good, std::string(R"("creator_appid":)") + kApp, R"("creator_appid":4294967296)"), "1",
       "INVALID_RESPONSE"},
      {"creator past 64 bits", td::Edit(good, "76561198000000001", "18446744073709551616"), "1", "INVALID_RESPONSE"},
      {"item id with a leading zero", td::Edit(good, std::string(R"("publishedfileid":)") + kItem,
                                               std::string(R"("publishedfileid":"0)") + kItem + "\""),
       "1", "INVALID_RESPONSE"},
  };
  for (const Case& c : cases) {
    // An empty text would leave the details array without an item, and the case would no longer
    // test what its name says.
    ASSERT_FALSE(c.file.empty()) << c.name;
    answer(c.file, c.result);
    // A fresh download for each case, so the check below notices one that was partly filled before
    // the error.
    providers::Download d;
    Error err = resolve(d);
    EXPECT_EQ(kindOf(err), c.kind) << c.name;
    EXPECT_TRUE(d.Identity.empty() && !d.Workshop) << c.name;
  }
}

TEST_F(SteamProvider, RefusesAnswersOfAnotherMediaTypeOrEncoding) {
  // Sent as it stands by SetRaw, so it includes the outer "response" object that answer() leaves
  // out.
  const std::string body = R"({"response":{"result":1,"publishedfiledetails":[)" +
                           test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated) + "]}}";
  // The body is valid JSON in each case; only the headers differ. Even application/problem+json is
  // refused, and so is a gzip label.
  for (auto [type, encoding] : std::vector<std::pair<std::string, std::string>>{
           {"text/html", ""}, {"application/json", "gzip"}, {"application/problem+json", ""}}) {
    steam.SetRaw(200, type, body, encoding);
    providers::Download d;
    EXPECT_EQ(kindOf(resolve(d)), "INVALID_RESPONSE") << type << " " << encoding;
  }
  // The same body under the plain media type resolves, which shows that the headers alone caused
  // the refusals above.
  steam.SetRaw(200, "application/json", body);
  providers::Download d;
  EXPECT_FALSE(resolve(d));
}

TEST_F(SteamProvider, AVersionThatMayNotBeAcquiredIsNotSupported) {
  answer(test::SteamWorkshopFile(kItem, kApp, "7770001", 4096, kUpdated));
  providers::Download d;
  // Permission and compatibility must both hold: first an installable version without permission,
  // then a permitted one of unknown compatibility.
  EXPECT_EQ(kindOf(resolve(d, kInstallable, false)), "NOT_SUPPORTED");
  EXPECT_EQ(kindOf(resolve(d, std::string(kUnknownCompatibility), true)), "NOT_SUPPORTED");
  // A version outside the pins is never asked for upstream.
  const std::size_t asked = steam.Requests();
  auto p = connect(authorizedSource(), [](const Context&, const providers::Scope&, const domain::PackageIdentity&,
                                          const Pin&) -> Result<Eligibility> { return Eligibility{}; });
  ASSERT_TRUE(p) << p.error().Message();
  // Differs from the pinned version only in the manifest, 5550009 instead of 5550001.
  EXPECT_EQ(kindOf((*p)->ResolveDownload(Background(), scope(), mapping().Packages[0].Identity,
                                         "steam:1623730:" + std::string(kItem) + ":5550009", d)),
            "NOT_SUPPORTED");
  // Counted from after the two refusals above, so it does not matter whether those reached the
  // server.
  EXPECT_EQ(steam.Requests(), asked);
}

TEST_F(SteamProvider, ConnectsOnlyForAnAuthorisedAnonymousDownloadSource) {
  auto qualify = [](const Context&, const providers::Scope&, const domain::PackageIdentity&,
                    const Pin&) -> Result<Eligibility> { return Eligibility{}; };
  const std::string source = td::kPinnedWorkshopSource;
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"needs an application credential", td::Edit(source, R"("authentication": "NONE")", R"("authentication": "APPLICATION")")},
      {"not authorised", td::Edit(source, R"("authorization": "AUTHORIZED")", R"("authorization": "UNVERIFIED")")},
      {"no download", td::Edit(source, R"("download": true)", R"("download": false)")},
      {"another game", td::Edit(source, R"("provider_game_id": "1623730")", R"("provider_game_id": "1623731")")},
      {"the on-demand check source", td::kWorkshopSource},
  };
  for (const auto& [name, text] : refused) {
    auto doc = integration::Validate("source", text);
    // Each edited text must still be a valid source document, so that the refusal below comes from
    // ConnectPinned and not from validation.
    ASSERT_TRUE(doc) << name << ": " << doc.error().Message();
    auto p = connect(*doc, qualify);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(domain::HasCode(p.error(), domain::CodeSourceUnavailable)) << name;
  }
  // The null pointer becomes an empty function, which is refused at connection time and not at the
  // first resolve.
  EXPECT_TRUE(domain::HasCode(connect(authorizedSource(), nullptr).error(), domain::CodeSourceUnavailable));
  EXPECT_EQ(steam.Requests(), 0u);
}

// A registry of the test's own, for what a validated mapping never holds.
struct listedRegistry final : Registry {
  // Returned unchanged for every identity, so a test can plant lists that PinnedMapping::Validate
  // would refuse.
  std::vector<Pin> pins;
  Result<domain::PackageIdentity> Identity(const Context&, const providers::Scope&,
                                           const std::string& item) const override {
    return identity(item, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81");
  }
  Result<std::vector<Pin>> Pins(const Context&, const providers::Scope&, const domain::PackageIdentity&) const override {
    return pins;
  }
};

TEST_F(SteamProvider, RefusesConfigurationsScopesAndPinListsOutsideTheRules) {
  auto registry = std::make_shared<listedRegistry>();
  // Valid as it stands, as the successful New further down shows, so each refusal comes from the
  // one change made to a copy.
  Config config{.HTTP = {.Scope = scope(), .Hosts = {test::kSteamWebAPIHost}}, .ConsumerAppID = kApp,
                .CreatorAppID = kApp, .ServerAppID = "2394010", .Credential = std::nullopt};
  providers::HTTPOptions options{.Network = providers::testutil::LoopbackNetwork(steam.Hosts()), .RootCAs = ca.cert_pem(),
                                 .Clock = &SystemClockInstance()};
  const std::vector<std::pair<const char*, std::function<void(Config&)>>> refused = {
      {"two hosts", [](Config& c) { c.HTTP.Hosts.push_back("steamcommunity.com"); }},
      {"a credential host without a credential", [](Config& c) { c.HTTP.CredentialHost = test::kSteamWebAPIHost; }},
      {"a response cap above 2 MiB", [](Config& c) { c.HTTP.MaxResponseBytes = 2 * 1024 * 1024 + 1; }},
      {"a time-out above 30 s", [](Config& c) { c.HTTP.Timeout = 31s; }},
      {"an app of leading zero", [](Config& c) { c.ConsumerAppID = "01623730"; }},
  };
  for (const auto& [name, change] : refused) {
    Config c = config;
    change(c);
    auto p = Provider::New(options, registry, nullptr, c);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(Is(p.error(), domain::ErrInvalidValue)) << name;
  }
  // The registry is required; the qualifier may be null, as in the construction below.
  EXPECT_FALSE(Provider::New(options, nullptr, nullptr, config));

  // Two pins of one manifest spoil the list, even when a third is asked for.
  Pin second = pin();
  // The manifest stays 5550001 while handle and time change, so the manifest is the only clash
  // with the first pin, and both have the same version ID.
  second.HContentFile = "7770002";
  second.UpdatedAt = "2026-10-02T08:00:00Z";
  Pin third = pin();
  third.ManifestID = "5550003";
  third.HContentFile = "7770003";
  registry->pins = {pin(), second, third};
  auto p = Provider::New(options, registry, nullptr, config);
  ASSERT_TRUE(p) << p.error().Message();
  providers::Download d;
  EXPECT_EQ(kindOf((*p)->ResolveDownload(Background(), scope(), identity(kItem, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81"),
                                         third.VersionID(), d)),
            "INVALID_RESPONSE");
  // A scope that differs in its context digest alone is not the provider's.
  providers::Scope other = scope();
  other.ContextDigest = std::string(64, 'd');
  EXPECT_TRUE(Is((*p)->ResolveDownload(Background(), other, identity(kItem, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81"),
                                       pin().VersionID(), d),
                 domain::ErrInvalidValue));
  // Both the spoiled pin list and the foreign scope are refused before any request.
  EXPECT_EQ(steam.Requests(), 0u);
}

TEST(SteamUpstreamJSON, KeepsEveryNumberAsItsExactText) {
  // The keys come out sorted, and the 1 inside the string, after an escaped quote, must not be
  // taken for a number.
  auto out = upstreamJSON(R"({"b":[18446744073709551615,-1.5e3],"a":"x\"1"})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"a":"x\"1","b":["18446744073709551615","-1.5e3"]})");
  EXPECT_FALSE(upstreamJSON("{"));
  EXPECT_FALSE(upstreamJSON(std::string(2 * 1024 * 1024 + 1, ' ')));
  EXPECT_EQ(plainText("  *_[Quill]`  ", 200), "Quill");
  // The control characters go before the limit is counted, otherwise a limit of 2 would leave only
  // "a". The literal is split because b and c are hex digits and would extend the escapes.
  EXPECT_EQ(plainText("a\x01" "b\x7f" "c", 2), "ab");
}

}  // namespace
}  // namespace qb::modmanager::providers::steam
