/*
 * Exercises the tool package and bootstrap binding functions on objects that the tests build,
 * alter by one member and sign with a throwaway key. The fixture makes one key for the whole suite
 * and a new keyring for each test, and its wire helper signs an object under a tag. Rule tests
 * call the Decode functions, where no key is involved; tests of trust and time call the Verify
 * functions. File name and URL tests edit a decoded record directly and so bypass validation.
 */
#include "gamehost/adapter/distribution/tool_package.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/distribution/distribution_test_util.h"

namespace qb::gamehost::distribution {
namespace {

using namespace testobjects;

class ToolPackageTest : public ::testing::Test {
 protected:
  // The key is made once and shared by the tests, which only read it. It must exist before SetUp
  // runs, since SetUp dereferences it for the keyring.
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }
  void SetUp() override { keyring_.Add("dist-1", *key_); }

  // The tag defaults to the tool package's. A test of bindings has to pass kBindingTag, or the
  // signature is made over the wrong tag and verification ends in ErrUntrusted.
  static std::string wire(const TestObject& o, std::string_view tag = kToolTag) { return o.wire(*key_, tag); }

  static test::CliEd25519Key* key_;
  MapKeyring keyring_;
};

test::CliEd25519Key* ToolPackageTest::key_ = nullptr;

TEST_F(ToolPackageTest, VerifiesWithAnyClock) {
  // The clock stands ten years of 365 days before T0 and the package still verifies, because a
  // tool package has no signing time to compare with it.
  auto p = VerifyToolPackage(wire(steamcmdPackage()), &keyring_, T0() - 24h * 365 * 10);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Record.Tool, "STEAMCMD");
  EXPECT_FALSE(p->Record.JavaMajor.has_value());
  // The signing input rebuilt from the wire must equal the one the test object signed, or the
  // signature could not match.
  EXPECT_EQ(p->Signed.SigningInput, steamcmdPackage().signingInput(kToolTag));
  auto jdk = VerifyToolPackage(wire(jdkPackage()), &keyring_, T0());
  ASSERT_TRUE(jdk.has_value()) << jdk.error().Message();
  EXPECT_EQ(jdk->Record.JavaMajor, 21);
  // An unset clock is refused even though no signing time is compared: "any clock" means any real
  // time.
  EXPECT_EQ(VerifyToolPackage(wire(steamcmdPackage()), &keyring_, Time{}).error(), ErrUntrusted);
  // An empty keyring does not know the key. The package is well formed, so the error is
  // ErrUntrusted and not ErrInvalid.
  MapKeyring other;
  EXPECT_EQ(VerifyToolPackage(wire(steamcmdPackage()), &other, T0()).error(), ErrUntrusted);
  // 64 characters of a two-byte script are 128 bytes, and still a valid version.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(DecodeToolPackage(wire(steamcmdPackage().with("version", q(wide)))).has_value());
}

TEST_F(ToolPackageTest, ValidationNamesTheFirstBrokenRule) {
  // The detail is the exact text after the ErrInvalid prefix. Rewording a message in validate
  // therefore breaks the matching case here.
  struct Case {
    const char* name;
    TestObject object;
    std::string detail;
  };
  // 65 characters in 130 bytes, one character over the limit. Its counterpart with 64 characters
  // passes in the test above.
  std::string too_wide;
  for (int i = 0; i < 65; ++i) too_wide += "\xc3\xa9";
  const TestObject s = steamcmdPackage();
  const TestObject j = jdkPackage();
  // Each object differs from a valid one in a single member, so the message can only come from the
  // rule that member breaks. The sizes and majors sit right at the limits: 0 and 2^53 for the
  // size, 0 and 32768 for the Java major.
  const Case cases[] = {
      {"upper-case package id", s.with("package_id", q(std::string(64, 'A'))),
       "package content address or digest is invalid"},
      {"upper-case digest", s.with("sha256", q(std::string(64, 'A'))), "package content address or digest is invalid"},
      {"a bad platform", s.with("platform_id", q("-win")), "platform identity is invalid"},
      {"a version of 65 characters", s.with("version", q(too_wide)), "package version display is invalid"},
      {"an http URL", s.with("url", q("http://cdn.example.com/a")), "package URL is invalid"},
      {"size 0", s.with("size_bytes", "0"), "package size is out of range"},
      {"size 2^53", s.with("size_bytes", "9007199254740992"), "package size is out of range"},
      {"an entrypoint going up", s.with("entrypoint", q("../steamcmd.exe")),
       "package entrypoint is not a safe relative path"},
      {"a bad key id", s.with("signing_key_id", q("dist/1")), "signing key identity is invalid"},
      {"a short signature", s.with("signature", q("AAAA")), "signature encoding is invalid"},
      {"SteamCMD with a Java major", s.with("java_major", "0"), "non-JDK package must omit the Java major"},
      {"SteamCMD with an expanded size", s.with("expanded_size_bytes", "1"),
       "non-JDK package must omit the Java major"},
      {"JDK with Java major 32768", j.with("java_major", "32768"), "Temurin JDK package must declare a Java major"},
      {"JDK with Java major 0", j.with("java_major", "0"), "Temurin JDK package must declare a Java major"},
      {"JDK without a Java major", j.without("java_major"), "Temurin JDK package must declare a Java major"},
      {"JDK with a negative expanded size", j.with("expanded_size_bytes", "-1"),
       "Temurin JDK package must declare a Java major"},
      {"an unknown tool", s.with("tool", q("STEAMCMD2")), "tool kind is unknown"},
      {"an unknown archive format", s.with("archive_format", q("7Z")), "archive format is unknown"},
      {"an unknown update policy", s.with("native_self_update_policy", q("ALLOWED")),
       "native self update policy is unknown"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = DecodeToolPackage(wire(k.object));
    ASSERT_FALSE(r.has_value());
    // Is looks through the wrapping, while the full message shows that the detail was added behind
    // the text of ErrInvalid.
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
    EXPECT_EQ(r.error().Message(), "distribution signed object is invalid: " + k.detail);
  }
  // The highest Java major that passes, against 32768 in the cases above.
  EXPECT_TRUE(DecodeToolPackage(wire(j.with("java_major", "32767"))).has_value());
  // A member the record does not list is refused by the closed decoding, before validate runs, so
  // the error carries no detail from it.
  EXPECT_EQ(DecodeToolPackage(wire(s.with("extra", "1"))).error(), ErrInvalid);
}

TEST_F(ToolPackageTest, SteamBootstrapFileNamesAndMirrorURLs) {
  auto win = DecodeToolPackage(wire(steamcmdPackage()));
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(SteamBootstrapFilename(win->Record), "steamcmd.zip");
  // All three fields must change together, because the file name is looked up by platform, format
  // and entrypoint in one row.
  ToolPackageV1 linux_pkg = win->Record;
  linux_pkg.PlatformID = "ubuntu-amd64";
  linux_pkg.ArchiveFormat = "TAR_GZ";
  linux_pkg.Entrypoint = "steamcmd.sh";
  EXPECT_EQ(SteamBootstrapFilename(linux_pkg), "steamcmd_linux.tar.gz");

  // Applies one change to a fresh copy of the valid Windows package, so the cases do not affect
  // each other.
  auto refused = [&](auto f) {
    ToolPackageV1 p = win->Record;
    f(p);
    return p;
  };
  // In order: a digest that differs from the package id, a package that may not update itself, a
  // format and an entrypoint from the other platform's row, and another tool.
  const ToolPackageV1 no_name[] = {
      refused([](ToolPackageV1& p) { p.SHA256 = std::string(64, 'b'); }),
      refused([](ToolPackageV1& p) { p.NativeSelfUpdatePolicy = "FORBIDDEN"; }),
      refused([](ToolPackageV1& p) { p.ArchiveFormat = "TAR_GZ"; }),
      refused([](ToolPackageV1& p) { p.Entrypoint = "steamcmd.sh"; }),
      refused([](ToolPackageV1& p) { p.Tool = "TEMURIN_JDK"; }),
  };
  for (const ToolPackageV1& p : no_name) EXPECT_EQ(SteamBootstrapFilename(p).error(), ErrInvalid);

  const std::string production = "https://mirror.example.com/downloads/tools/steamcmd/production";
  auto url = SteamBootstrapMirrorURL(production, win->Record);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, production + "/windows-amd64/" + kDigest + "/steamcmd.zip");
  // An explicit 443 is accepted, as is the testing channel.
  EXPECT_TRUE(SteamBootstrapMirrorURL("https://mirror.example.com:443/downloads/tools/steamcmd/testing", win->Record)
                  .has_value());
  // Each base breaks one rule: a trailing slash, another port, an escaped letter (%63 is "c", so
  // the decoded path would fit), no channel at the end, a step upwards, characters that need
  // escaping, and plain http.
  for (const char* base : {
           "https://mirror.example.com/downloads/tools/steamcmd/production/",
           "https://mirror.example.com:8443/downloads/tools/steamcmd/production",
           "https://mirror.example.com/downloads/tools/steam%63md/production",
           "https://mirror.example.com/downloads/tools/steamcmd",
           "https://mirror.example.com/x/../downloads/tools/steamcmd/production",
           "https://mirror.example.com/a(b)/downloads/tools/steamcmd/production",
           "http://mirror.example.com/downloads/tools/steamcmd/production",
       }) {
    EXPECT_EQ(SteamBootstrapMirrorURL(base, win->Record).error(), ErrInvalid) << base;
  }
  // The base is good here, so the refusal comes from the file name lookup and is passed on
  // unchanged.
  ToolPackageV1 forbidden = win->Record;
  forbidden.NativeSelfUpdatePolicy = "FORBIDDEN";
  EXPECT_EQ(SteamBootstrapMirrorURL(production, forbidden).error(), ErrInvalid);
}

TEST_F(ToolPackageTest, BootstrapBindings) {
  auto b = VerifySteamBootstrapBinding(wire(binding(), kBindingTag), &keyring_, T0());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->Record.OperationID, "0190f5a2-4c1d-7b3e-8a9f-000000000002");
  EXPECT_EQ(b->Record.HeadRevision, 0);
  // The record decodes well, but its selected_at lies 301 seconds after the clock. That is a
  // matter of trust, so the error is ErrUntrusted.
  EXPECT_EQ(VerifySteamBootstrapBinding(wire(binding().with("selected_at", stamp(T0() + 301s)), kBindingTag),
                                        &keyring_, T0())
                .error(),
            ErrUntrusted);
  // Signed under the tool package's tag: the binding's own tag is part of what is signed.
  EXPECT_EQ(VerifySteamBootstrapBinding(wire(binding(), kToolTag), &keyring_, T0()).error(), ErrUntrusted);

  const TestObject d = binding();
  struct Case {
    const char* name;
    TestObject object;
  };
  // These cases fail at different stages, from the closed decoding to the timestamp check, yet
  // must look the same to the caller. The absent head_revision matters most: the field would read
  // as 0, which is a valid value.
  const Case cases[] = {
      {"no head_revision member", d.without("head_revision")},
      {"an upper-case UUID", d.with("instance_id", q("0190F5A2-4C1D-7B3E-8A9F-000000000003"))},
      {"a version 4 UUID", d.with("host_id", q("0190f5a2-4c1d-4b3e-8a9f-000000000004"))},
      {"schema version 2", d.with("schema_version", "2")},
      {"source revision 0", d.with("source_revision", "0")},
      {"a negative head revision", d.with("head_revision", "-1")},
      {"another platform", d.with("platform_id", q("macos-arm64"))},
      {"another bootstrap profile", d.with("bootstrap_profile_id", q("CUSTOM"))},
      {"a bad selected package", d.with("selected_package_id", q("b"))},
      {"a selected_at with a fraction", d.with("selected_at", q("2024-01-01T00:00:00.1Z"))},
      {"a null member", d.with("source_id", "null")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Signed under the binding's own tag, so that the altered member is the only thing wrong.
    auto r = DecodeSteamBootstrapBinding(wire(k.object, kBindingTag));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrInvalid);  // no detail
  }
}

}  // namespace
}  // namespace qb::gamehost::distribution
