/*
 * Checks the rules of DynamicArtifactGrant::Validate and the JSON form of a grant. Two builders
 * make grants that pass, a plain one and a native one; the table test applies a case's change to a
 * fresh plain grant and compares the outcome with the expected one. A refusal is the same
 * ErrInvalidValue whichever rule was broken, so a refusing case proves its rule only while the
 * rest of the grant stays valid. The JSON test marshals both grants and reads the native one back.
 */
#include "modmanager/hostaccess/dynamic_grant.h"

#include <gtest/gtest.h>

#include <functional>

namespace qb::modmanager::hostaccess {
namespace {

// Lower case matters: the table expects a digest of 64 'A' to be refused.
const std::string kSHA = std::string(64, 'a');
// The case "url of 1025 bytes" pads this URL from its own size: 61 bytes, a slash and 1024 - 61 =
// 963 letters make 1025, one over the limit, while the path stays acceptable otherwise.
const std::string kURL = "https://cdn.example.net/downloads/mods/production/pkg/1.2.zip";

DynamicArtifactGrant grant() {
  DynamicArtifactGrant g;
  g.PackageRef = "01890a5d-ac96-774b-bcce-b302099a8001";
  g.SourceID = "01890a5d-ac96-774b-bcce-b302099a8002";
  // The inner space is deliberate: white space is refused only at the ends of a version.
  g.VersionID = "1.2 beta";
  g.CDNURL = kURL;
  g.CDNHost = "cdn.example.net";
  g.SizeBytes = 1024;
  g.SHA256 = kSHA;
  g.ArchiveFormat = "ZIP";
  return g;
}

// Content and profile are set together because Validate refuses one without the other.
DynamicArtifactGrant nativeGrant() {
  DynamicArtifactGrant g = grant();
  // Two bytes is the shortest Info that Validate accepts.
  g.NativeContent = PackageContent{{'{', '}'}, {NativeSourceFile{"Mods/a.pak", 3, kSHA}}};
  // The spaces around the object show that the profile is trimmed before it is judged and parsed.
  g.OutputProfile.text = " {} ";
  return g;
}

TEST(DynamicArtifactGrant, Rules) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; kURL is reachable
    // because it is a namespace-scope constant.
    void (*change)(DynamicArtifactGrant&) = nullptr;
    bool ok;
    // Cases that leave out scope and hosts run against PRODUCTION with the allow-list skipped.
    std::string scope = "PRODUCTION";
    std::vector<std::string> hosts = {};
  } cases[] = {
      {"plain grant", [](DynamicArtifactGrant&) {}, true},
      {"native grant", [](DynamicArtifactGrant& g) { g = nativeGrant(); }, true},
      {"size 0", [](DynamicArtifactGrant& g) { g.SizeBytes = 0; }, false},
      {"size 1 GiB", [](DynamicArtifactGrant& g) { g.SizeBytes = kMaxDynamicArtifactBytes; }, true},
      {"size 1 GiB and a byte", [](DynamicArtifactGrant& g) { g.SizeBytes = kMaxDynamicArtifactBytes + 1; }, false},
      {"format in lower case", [](DynamicArtifactGrant& g) { g.ArchiveFormat = "zip"; }, false},
      {"tar gz", [](DynamicArtifactGrant& g) { g.ArchiveFormat = "TAR_GZ"; }, true},
      {"strip prefix invalid", [](DynamicArtifactGrant& g) { g.ArchiveStripPrefix = "../x"; }, false},
      {"strip prefix", [](DynamicArtifactGrant& g) { g.ArchiveStripPrefix = "pkg"; }, true},
      {"version latest", [](DynamicArtifactGrant& g) { g.VersionID = "latest"; }, false},
      {"version Latest", [](DynamicArtifactGrant& g) { g.VersionID = "Latest"; }, true},
      {"version of 513 bytes", [](DynamicArtifactGrant& g) { g.VersionID = std::string(513, 'v'); }, false},
      {"version of 512 bytes", [](DynamicArtifactGrant& g) { g.VersionID = std::string(512, 'v'); }, true},
      {"version ending in a tab", [](DynamicArtifactGrant& g) { g.VersionID = "1.2\t"; }, false},
      {"version ending in a no-break space", [](DynamicArtifactGrant& g) { g.VersionID = "1.2\xC2\xA0"; }, false},
      {"version with delete", [](DynamicArtifactGrant& g) { g.VersionID = "1.\x7F"; }, false},
      {"invalid digest", [](DynamicArtifactGrant& g) { g.SHA256 = std::string(64, 'A'); }, false},
      {"invalid package", [](DynamicArtifactGrant& g) { g.PackageRef = "x"; }, false},
      {"test area under production", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://cdn.example.net/downloads/mods/testing/pkg/1.zip";
       }, false},
      {"production area under test", [](DynamicArtifactGrant&) {}, false, "TEST"},
      {"production area, any scope", [](DynamicArtifactGrant&) {}, true, ""},
      {"test area, any scope", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://cdn.example.net/downloads/mods/testing/pkg/1.zip";
       }, true, ""},
      {"other area, any scope", [](DynamicArtifactGrant& g) {
         // Lies below the common mods prefix, yet an empty scope still demands the testing or
         // production area.
         g.CDNURL = "https://cdn.example.net/downloads/mods/other/pkg/1.zip";
       }, false, ""},
      {"unknown scope", [](DynamicArtifactGrant&) {}, false, "STAGING"},
      {"port 443", [](DynamicArtifactGrant& g) {
         // The authority keeps its ":443", and a colon there is refused even for the default https
         // port.
         g.CDNURL = "https://cdn.example.net:443/downloads/mods/production/pkg/1.zip";
       }, false},
      {"trailing colon", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://cdn.example.net:/downloads/mods/production/pkg/1.zip";
       }, false},
      {"bare query", [](DynamicArtifactGrant& g) { g.CDNURL = kURL + "?"; }, false},
      {"query", [](DynamicArtifactGrant& g) { g.CDNURL = kURL + "?a=1"; }, false},
      {"fragment", [](DynamicArtifactGrant& g) { g.CDNURL = kURL + "#x"; }, false},
      {"user info", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://u@cdn.example.net/downloads/mods/production/pkg/1.zip";
       }, false},
      {"http", [](DynamicArtifactGrant& g) {
         g.CDNURL = "http://cdn.example.net/downloads/mods/production/pkg/1.zip";
       }, false},
      {"opaque", [](DynamicArtifactGrant& g) { g.CDNURL = "https:cdn.example.net/downloads/mods/production/x"; }, false},
      {"percent-encoded", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://cdn.example.net/downloads/mods/production/pkg/1%2e2.zip";
       }, false},
      {"space in path", [](DynamicArtifactGrant& g) {
         // A space passes the control character check in parseURL and is refused later as a byte
         // that would need escaping.
         g.CDNURL = "https://cdn.example.net/downloads/mods/production/pkg/1 2.zip";
       }, false},
      {"double slash", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://cdn.example.net/downloads/mods/production/pkg//1.zip";
       }, false},
      {"dot dot segment", [](DynamicArtifactGrant& g) {
         // Every byte here is plain and the prefix matches, so only the walk over the segments
         // catches the "..".
         g.CDNURL = "https://cdn.example.net/downloads/mods/production/pkg/../1.zip";
       }, false},
      {"ending in a slash", [](DynamicArtifactGrant& g) { g.CDNURL = kURL + "/"; }, false},
      {"prefix alone", [](DynamicArtifactGrant& g) {
         // The path is exactly as long as the prefix, 27 bytes, so it names nothing below the
         // area.
         g.CDNURL = "https://cdn.example.net/downloads/mods/production/";
       }, false},
      {"url of 1025 bytes", [](DynamicArtifactGrant& g) { g.CDNURL = kURL + "/" + std::string(1024 - kURL.size(), 'x'); }, false},
      {"host in upper case", [](DynamicArtifactGrant& g) {
         g.CDNURL = "https://CDN.Example.NET/downloads/mods/production/pkg/1.zip";
       }, true},
      {"other host", [](DynamicArtifactGrant& g) { g.CDNHost = "cdn.example.org"; }, false},
      {"cdn host with a port", [](DynamicArtifactGrant& g) { g.CDNHost = "cdn.example.net:443"; }, false},
      {"allow-list entry with spaces", [](DynamicArtifactGrant&) {}, true, "PRODUCTION", {"  CDN.example.net "}},
      {"not on the allow-list", [](DynamicArtifactGrant&) {}, false, "PRODUCTION", {"other.example.net"}},
      {"profile null with content", [](DynamicArtifactGrant& g) {
         g = nativeGrant();
         // The text "null" counts as no profile, which contradicts the content that is present.
         g.OutputProfile.text = "null";
       }, false},
      {"profile without content", [](DynamicArtifactGrant& g) { g.OutputProfile.text = "{}"; }, false},
      {"profile an array", [](DynamicArtifactGrant& g) {
         g = nativeGrant();
         // Counts as a profile and parses, so the refusal comes from the last check, that the
         // value is an object.
         g.OutputProfile.text = "[]";
       }, false},
      {"info of one byte", [](DynamicArtifactGrant& g) {
         g = nativeGrant();
         g.NativeContent->Info = {'{'};
       }, false},
      {"no file", [](DynamicArtifactGrant& g) {
         g = nativeGrant();
         g.NativeContent->Files.clear();
       }, false},
      {"file path invalid", [](DynamicArtifactGrant& g) {
         g = nativeGrant();
         g.NativeContent->Files[0].Path = "/abs";
       }, false},
  };
  for (const auto& c : cases) {
    DynamicArtifactGrant g = grant();
    c.change(g);
    Error err = g.Validate(c.scope, c.hosts);
    if (c.ok) {
      EXPECT_FALSE(err) << c.name;
    } else {
      // The case name is the only hint to which rule failed, as the error value is shared.
      EXPECT_EQ(err, domain::ErrInvalidValue) << c.name;
    }
  }
}

TEST(DynamicArtifactGrant, JSONForm) {
  std::string text = *json::Marshal(grant());
  // The optional fields must be left out when empty, not written as null or an empty value.
  EXPECT_EQ(text.find("archive_strip_prefix"), std::string::npos);
  EXPECT_EQ(text.find("native_content"), std::string::npos);
  EXPECT_EQ(text.find("output_profile"), std::string::npos);
  Result<DynamicArtifactGrant> back = json::Unmarshal<DynamicArtifactGrant>(*json::Marshal(nativeGrant()));
  // Stops the test here on a failed parse, since the next line dereferences the result.
  ASSERT_TRUE(back.has_value());
  // Covers Info's trip through base64 as well as the file list; the profile is not compared.
  EXPECT_EQ(back->NativeContent, nativeGrant().NativeContent);
}

}  // namespace
}  // namespace qb::modmanager::hostaccess
