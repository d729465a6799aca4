/*
 * Checks certificate parsing, chain verification, leaf pinning and certificate requests, using the
 * openssl command line as a second opinion. The fixture builds a fresh root and an intermediate
 * signed by it; a test issues leaves from the intermediate, parses their DER and compares the
 * result with what the issuer recorded. The verification tests vary one input at a time, such as
 * the roots, the time or the wanted usage, and expect a particular error. Request tests run the
 * other way: the library writes DER and PEM to a temporary directory and openssl reads them back.
 * The openssl tool must therefore be on the PATH.
 */
#include "base/crypto/x509.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "base/crypto/crypto_test_util.h"
#include "base/encoding/ascii.h"
#include "base/encoding/base64.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::crypto {
namespace {

using testutil::Hex;
using testutil::Text;
using testutil::ToHex;
using namespace std::chrono_literals;
using test::CertOptions;
using test::KeyType;
using test::TestCA;

// The tests use this OID as an extension the library does not understand: harmless when it is not
// critical, fatal to verification when it is.
constexpr std::string_view kPrivateOid = "1.3.6.1.4.1.55555.7.1";

// Runs the openssl tool, an implementation independent of our parsing, and
// returns its exit status and standard output.
std::pair<int, std::string> openssl(const std::string& args) {
  // The arguments go through the shell unquoted, so callers can build pipelines, and file paths
  // must contain no blanks. In a pipeline the redirection covers the last command only.
  std::string cmd = "openssl " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = pclose(p);
  // A tool ended by a signal has no exit code and is reported as -1, like a failed popen. For a
  // pipeline this is the status of its last command.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// For DER that has to parse: the result is unwrapped without a check, so inputs expected to fail
// must call ParseDER directly.
Certificate Parse(const std::string& der) { return Certificate::ParseDER(Text(der)).value(); }

// Certificates store whole seconds. A clock value with a fraction would not equal the time read
// back from the certificate.
Time Seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

class X509Test : public ::testing::Test {
 protected:
  // Members are initialised in this order, and each later one needs an earlier one: the root signs
  // the intermediate, and both must exist before their certificates are parsed. gtest constructs
  // the fixture anew for each test, so no keys carry over.
  TestCA root_{"QuillBrook Test Root"};
  TestCA intermediate_ = root_.IssueIntermediate("QuillBrook Test Intermediate");
  Certificate root_cert_ = Parse(root_.cert_der());
  Certificate intermediate_cert_ = Parse(intermediate_.cert_der());
};

TEST_F(X509Test, ParsesDERAndPEM) {
  auto issued = intermediate_.IssueClient({.common_name = "node-1"});
  Certificate der = Parse(issued.cert_der);
  Certificate pem = Certificate::ParsePEM(issued.cert_pem).value();
  // The certificate keeps the exact bytes it was parsed from. The comparisons by DER in the later
  // tests depend on that.
  EXPECT_EQ(encoding::ToString(der.DER()), issued.cert_der);
  EXPECT_EQ(pem.DER(), der.DER());
  EXPECT_EQ(Certificate::ParsePEM(der.PEM()).value().DER(), der.DER());

  auto chain = Certificate::ParsePEMChain(issued.chain_pem).value();
  // The issued chain holds the leaf and then its issuer. The root is left out, hence two entries
  // and not three.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].SubjectCommonName(), "node-1");
  EXPECT_EQ(chain[1].SubjectCommonName(), "QuillBrook Test Intermediate");

  // The last two inputs are a valid certificate with one byte too many and one byte too few.
  // ParseDER must consume its input exactly, so trailing data is an error and is not ignored.
  for (const std::string& bad : {std::string(), std::string("not a certificate"), issued.cert_der + "x",
                                 issued.cert_der.substr(0, issued.cert_der.size() - 1)}) {
    auto r = Certificate::ParseDER(Text(bad));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCertificateParse)) << r.error().Message();
  }
  EXPECT_TRUE(Is(Certificate::ParsePEM("no pem here").error(), ErrCertificateParse));
  EXPECT_TRUE(Is(Certificate::ParsePEMChain("").error(), ErrCertificateParse));
  // A damaged second block fails the chain instead of silently ending it.
  std::string damaged = issued.cert_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // AAAA is valid base64 for three zero bytes, so the block is well-formed PEM whose content is no
  // certificate.
  EXPECT_TRUE(Is(Certificate::ParsePEMChain(damaged).error(), ErrCertificateParse));
}

TEST_F(X509Test, ReadsNamesSerialValidityAndKey) {
  // The window runs from two hours ago to 46 hours ahead. Explicit times let both ends be compared
  // for equality.
  Time not_before = Seconds(std::chrono::system_clock::now()) - 2h;
  Time not_after = not_before + 48h;
  auto issued = intermediate_.IssueServer({.common_name = "pin.example", .not_before = not_before,
                                           .not_after = not_after});
  Certificate cert = Parse(issued.cert_der);
  EXPECT_EQ(cert.Subject(), "CN=pin.example");
  EXPECT_EQ(cert.Issuer(), "CN=QuillBrook Test Intermediate");
  EXPECT_EQ(cert.NotBefore(), not_before);
  EXPECT_EQ(cert.NotAfter(), not_after);
  EXPECT_EQ(encoding::ToString(cert.SubjectPublicKeyInfoSHA256()), issued.spki_sha256);
  // The server leaf gets an Ed25519 key when no key type is given. The assertion guards the
  // dereference below.
  ASSERT_TRUE(cert.Ed25519Public());
  EXPECT_EQ(encoding::ToString(*cert.Ed25519Public()), issued.ed25519_public_key);

  // Serial and key digest, as the openssl tool reads them.
  auto [rc, serial] = openssl("x509 -noout -serial -in " + issued.cert_path.string());
  ASSERT_EQ(rc, 0) << serial;
  // The tool prints the serial as upper-case hex after a fixed prefix and ends the line, so the
  // whole output can be compared.
  EXPECT_EQ("serial=" + encoding::ToUpperASCII(ToHex(cert.SerialNumber())) + "\n", serial);
  // The tool extracts the public key, converts it to DER and hashes that, which is the same digest
  // taken over the SubjectPublicKeyInfo. Its output has a label before the digest, so the test
  // searches for the hex.
  auto [rc2, pub_der] = openssl("x509 -noout -pubkey -in " + issued.cert_path.string() +
                                " | openssl pkey -pubin -outform DER | openssl dgst -sha256 -hex");
  ASSERT_EQ(rc2, 0) << pub_der;
  EXPECT_NE(pub_der.find(ToHex(cert.SubjectPublicKeyInfoSHA256())), std::string::npos) << pub_der;

  Certificate ecdsa = Parse(intermediate_.IssueServer({.key = KeyType::EcdsaP256}).cert_der);
  EXPECT_FALSE(ecdsa.Ed25519Public());
  // A P-256 key takes 26 bytes of DER headers and algorithm identifiers plus a 65-byte
  // uncompressed point, 91 in all.
  EXPECT_EQ(ecdsa.SubjectPublicKeyInfo().size(), 91u);  // P-256 SPKI
}

TEST_F(X509Test, ReadsExtensionsAndUsages) {
  // The value is itself DER. FindExtension hands it back undecoded, so it must equal these bytes,
  // tag and length included.
  const std::string value = test::DerUtf8String("node-7");
  auto issued = intermediate_.IssueClient(
      {.common_name = "node-7", .key_usage = "critical,digitalSignature,keyAgreement",
       .extended_key_usage = "clientAuth,serverAuth", .extensions = {{std::string(kPrivateOid), value, false}}});
  Certificate cert = Parse(issued.cert_der);

  auto ext = cert.FindExtension(kPrivateOid);
  ASSERT_TRUE(ext);
  EXPECT_EQ(encoding::ToString(ext->value), value);
  EXPECT_FALSE(ext->critical);
  // This is the standard OID of keyUsage. The critical flag comes from the word at the front of
  // the key_usage option above.
  auto ku = cert.FindExtension("2.5.29.15");
  ASSERT_TRUE(ku);
  EXPECT_TRUE(ku->critical);
  EXPECT_FALSE(cert.FindExtension("1.3.6.1.4.1.55555.7.2"));

  // An optional is compared with a plain mask here, so the check fails both when the extension is
  // absent and when any further bit is set.
  EXPECT_EQ(cert.KeyUsage(), kKeyUsageDigitalSignature | kKeyUsageKeyAgreement);
  // The usages come back in the order in which the certificate lists them, client before server.
  EXPECT_EQ(cert.ExtendedKeyUsage(), (std::vector<std::string>{std::string(kOidClientAuth), std::string(kOidServerAuth)}));
  EXPECT_EQ(root_cert_.KeyUsage(), kKeyUsageKeyCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature);
  EXPECT_FALSE(root_cert_.ExtendedKeyUsage());

  // Without the extensions both getters give no value, which callers can tell apart from a zero
  // mask or an empty list.
  Certificate bare = Parse(intermediate_.Issue({.key_usage = "", .extended_key_usage = ""}).cert_der);
  EXPECT_FALSE(bare.KeyUsage());
  EXPECT_FALSE(bare.ExtendedKeyUsage());
}

TEST_F(X509Test, VerifiesChainToGivenRoots) {
  auto issued = intermediate_.IssueServer();
  Certificate leaf = Parse(issued.cert_der);

  // The chain comes back from the leaf up to the anchor: leaf, intermediate, root. Intermediates
  // only help to build that path.
  auto chain = VerifyCertificateChain(leaf, {.roots = {root_cert_}, .intermediates = {intermediate_cert_}});
  ASSERT_TRUE(chain) << chain.error().Message();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].DER(), leaf.DER());
  EXPECT_EQ((*chain)[1].DER(), intermediate_cert_.DER());
  EXPECT_EQ((*chain)[2].DER(), root_cert_.DER());

  // An intermediate given as a root anchors the chain by itself.
  EXPECT_TRUE(VerifyCertificateChain(leaf, {.roots = {intermediate_cert_}}));

  // Each case changes only the options, while the leaf stays valid. An error must match both the
  // general ErrCertificateInvalid and the specific reason, so callers may test for either.
  struct Refusal {
    const char* name;
    VerifyOptions options;
    Error reason;
  };
  // A sound CA that signed nothing in this chain. The last case below puts the real root among the
  // intermediates, where it must not count as an anchor.
  TestCA stranger("Someone Else's Root");
  Refusal refusals[] = {
      {"missing intermediate", {.roots = {root_cert_}}, ErrUnknownAuthority},
      {"wrong root", {.roots = {Parse(stranger.cert_der())}, .intermediates = {intermediate_cert_}}, ErrUnknownAuthority},
      {"no roots", {.intermediates = {intermediate_cert_}}, ErrUnknownAuthority},
      {"intermediate is not trusted by being present", {.roots = {}, .intermediates = {intermediate_cert_, root_cert_}},
       ErrUnknownAuthority},
  };
  for (const auto& r : refusals) {
    // The assertion in the loop ends the whole test, so the trace is what tells which case failed.
    SCOPED_TRACE(r.name);
    auto result = VerifyCertificateChain(leaf, r.options);
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrCertificateInvalid)) << result.error().Message();
    EXPECT_TRUE(Is(result.error(), r.reason)) << result.error().Message();
  }
}

TEST_F(X509Test, ChecksValidityAtTheGivenTime) {
  Time now = Seconds(std::chrono::system_clock::now());
  // This leaf ended a day ago, and options.time stays unset for the first check.
  auto expired = intermediate_.IssueServer({.not_before = now - 72h, .not_after = now - 24h});
  Certificate leaf = Parse(expired.cert_der);
  VerifyOptions options{.roots = {root_cert_}, .intermediates = {intermediate_cert_}};

  auto r = VerifyCertificateChain(leaf, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCertificateExpired)) << r.error().Message();

  // A verification time inside the leaf's window passes, one on either side
  // fails (the CAs are valid from an hour ago for thirty days).
  auto fresh = intermediate_.IssueServer({.not_before = now - 30min, .not_after = now + 30min});
  // The leaf is valid from 30 minutes before now to 30 minutes after. Plus 45 minutes is 15 past
  // its end; minus 45 is 15 before its start but still inside the CAs' hour, so the leaf alone
  // causes the failure.
  options.time = now + 15min;
  EXPECT_TRUE(VerifyCertificateChain(Parse(fresh.cert_der), options));
  options.time = now + 45min;
  EXPECT_TRUE(Is(VerifyCertificateChain(Parse(fresh.cert_der), options).error(), ErrCertificateExpired));
  options.time = now - 45min;
  EXPECT_TRUE(Is(VerifyCertificateChain(Parse(fresh.cert_der), options).error(), ErrCertificateNotYetValid));
}

TEST_F(X509Test, APinnedLeafIsThatCertificateInsideItsValidity) {
  Time now = Seconds(std::chrono::system_clock::now());
  auto leaf = intermediate_.IssueServer({.not_before = now - 30min, .not_after = now + 30min});
  // This leaf has the same issuer and window as the pinned one, so only its digest can tell the
  // two apart.
  auto other = intermediate_.IssueServer({.not_before = now - 30min, .not_after = now + 30min});
  // The pin as openssl computes it over the same DER.
  test::TempDir dir;
  dir.Write("leaf.der", leaf.cert_der);
  auto [status, out] = openssl("dgst -sha256 -r " + dir.File("leaf.der"));
  ASSERT_EQ(status, 0) << out;
  // With -r the digest comes first on the line, followed by the file name. SHA-256 is 32 bytes, so
  // its hex takes 64 characters.
  const std::string pin = out.substr(0, 64);
  std::string upper = pin;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ByteView der = Text(leaf.cert_der);
  // The cases fix the edges of the check. The pin is compared as lower-case hex, so the same
  // digest in upper case is another certificate. The end of validity is exclusive: one second
  // before it matches, the end itself does not. The two malformed inputs do not have the pinned
  // digest either, yet they report kMalformed, so a parse failure outranks a mismatch.
  const struct {
    const char* name;
    ByteView der;
    std::string pin;
    std::optional<Time> at;
    PinnedLeaf want;
  } cases[] = {
      {"now", der, pin, std::nullopt, PinnedLeaf::kMatches},
      {"at a time inside", der, pin, now + 15min, PinnedLeaf::kMatches},
      {"the pin in upper case", der, upper, now, PinnedLeaf::kOtherCertificate},
      {"a second before its end", der, pin, now + 30min - 1s, PinnedLeaf::kMatches},
      {"before its start", der, pin, now - 45min, PinnedLeaf::kOutsideValidity},
      {"at its end", der, pin, now + 30min, PinnedLeaf::kOutsideValidity},
      {"another certificate", Text(other.cert_der), pin, now, PinnedLeaf::kOtherCertificate},
      {"no bytes", ByteView{}, pin, now, PinnedLeaf::kMalformed},
      {"not a certificate", Text("not DER at all"), pin, now, PinnedLeaf::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPinnedLeaf(c.der, c.pin, c.at), c.want);
  }
}

TEST_F(X509Test, ChecksIssuanceLinks) {
  Certificate leaf = Parse(intermediate_.IssueServer().cert_der);
  EXPECT_FALSE(leaf.IsCA());
  EXPECT_TRUE(intermediate_cert_.IsCA());
  EXPECT_TRUE(root_cert_.IsCA());
  // CheckSignatureFrom returns an Error, so false means that the signature holds.
  EXPECT_FALSE(leaf.CheckSignatureFrom(intermediate_cert_));
  EXPECT_FALSE(intermediate_cert_.CheckSignatureFrom(root_cert_));
  EXPECT_FALSE(root_cert_.CheckSignatureFrom(root_cert_));  // self-signed
  EXPECT_EQ(root_cert_.RawSubject(), root_cert_.RawIssuer());  // self-issued
  // Issuer and subject are compared as raw bytes, the link that joins a certificate to the one
  // above it.
  EXPECT_EQ(leaf.RawIssuer(), intermediate_cert_.RawSubject());
  EXPECT_NE(leaf.RawSubject(), leaf.RawIssuer());

  // Signed by someone else, or "signed" by a certificate that may not sign.
  EXPECT_TRUE(Is(leaf.CheckSignatureFrom(root_cert_), ErrCertificateSignature));
  // This certificate comes from the same CA as the leaf but is not a CA itself. The refusal
  // carries the same error as a wrong signature.
  Certificate other_leaf = Parse(intermediate_.IssueServer().cert_der);
  EXPECT_TRUE(Is(leaf.CheckSignatureFrom(other_leaf), ErrCertificateSignature));
}

TEST_F(X509Test, ChecksExtendedKeyUsageAndCriticalExtensions) {
  Certificate client = Parse(intermediate_.IssueClient().cert_der);
  VerifyOptions options{.roots = {root_cert_}, .intermediates = {intermediate_cert_}};
  options.extended_key_usage = std::string(kOidClientAuth);
  EXPECT_TRUE(VerifyCertificateChain(client, options));
  // Same certificate and chain, other purpose: the failure can only come from the usage.
  options.extended_key_usage = std::string(kOidServerAuth);
  auto r = VerifyCertificateChain(client, options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCertificateUsage));
  // No extendedKeyUsage extension: any usage.
  Certificate bare = Parse(intermediate_.Issue({.extended_key_usage = ""}).cert_der);
  // The options still ask for server use from the step above, so this passes only because a
  // missing extension places no limit.
  EXPECT_TRUE(VerifyCertificateChain(bare, options));

  // A critical extension nobody understands makes the certificate unusable.
  Certificate critical = Parse(
      intermediate_.IssueClient({.extensions = {{std::string(kPrivateOid), test::DerUtf8String("x"), true}}}).cert_der);
  // Parsing succeeds and reports the flag. It is the chain verification that turns the certificate
  // down.
  EXPECT_TRUE(critical.FindExtension(kPrivateOid)->critical);
  auto c = VerifyCertificateChain(critical, {.roots = {root_cert_}, .intermediates = {intermediate_cert_}});
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCertificateInvalid));
}

TEST(CertificateRequest, Ed25519RequestVerifiesWithOpenSSL) {
  // A fixed seed gives a fixed public key, whose first bytes are looked for further down.
  auto key = Ed25519PrivateKey::FromSeed(Hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f")).value();
  const std::string installation = "0123456789abcdef0123456789abcdef";
  auto csr = CreateCertificateRequest(key, {{"CN", installation}}).value();

  // Deterministic: the same key and subject give the same request.
  EXPECT_EQ(CreateCertificateRequest(key, {{"CN", installation}}).value().der, csr.der);
  // The PEM is the DER.
  std::string body;
  std::string_view pem = csr.pem;
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  // The loop runs once, over everything before the END line. It drops the BEGIN line and then the
  // line breaks, which leaves one base64 string.
  for (std::string_view line : {pem.substr(0, pem.find("-----END"))}) {
    line.remove_prefix(line.find('\n') + 1);
    for (char ch : line) {
      if (ch != '\n') body.push_back(ch);
    }
  }
  EXPECT_EQ(encoding::StdEncoding.Decode(body).value(), csr.der);

  test::TempDir dir;
  auto der_path = dir.Write("req.der", encoding::AsText(csr.der));
  auto pem_path = dir.Write("req.pem", csr.pem);
  // The request is signed with the key it carries, so openssl can verify it without any other
  // input.
  auto [rc, out] = openssl("req -verify -noout -inform DER -in " + der_path.string());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  auto [rc2, text] = openssl("req -noout -text -subject -in " + pem_path.string());
  ASSERT_EQ(rc2, 0) << text;
  // These searches follow the tool's text layout, down to the blanks around the equals sign.
  EXPECT_NE(text.find("subject=CN = " + installation), std::string::npos) << text;
  EXPECT_NE(text.find("ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("Attributes:\n            (none)"), std::string::npos) << text;
  // The request carries the key's public half.
  auto [rc3, pub] = openssl("req -noout -pubkey -in " + pem_path.string() + " | openssl pkey -pubin -text -noout");
  ASSERT_EQ(rc3, 0) << pub;
  // The tool prints the key as hex pairs joined by colons. Its first four bytes are enough to
  // recognise the key made from the seed.
  EXPECT_NE(pub.find("d7:5a:98:01"), std::string::npos) << pub;
  // A printable value is a PrintableString, as Go writes it; others UTF8String.
  auto [rc4, asn1] = openssl("asn1parse -inform DER -in " + der_path.string());
  EXPECT_NE(asn1.find("PRINTABLESTRING   :" + installation), std::string::npos) << asn1;
  // Neither value fits a PrintableString: the first holds a check mark of three UTF-8 bytes, the
  // second an at sign. That is why no PRINTABLESTRING may appear in the dump.
  auto utf8 = CreateCertificateRequest(key, {{"O", "Quill Brook \xe2\x9c\x93"}, {"CN", "a@b"}}).value();
  auto utf8_path = dir.Write("utf8.der", encoding::AsText(utf8.der));
  auto [rc5, asn1b] = openssl("asn1parse -inform DER -in " + utf8_path.string());
  EXPECT_NE(asn1b.find("UTF8STRING"), std::string::npos) << asn1b;
  EXPECT_EQ(asn1b.find("PRINTABLESTRING"), std::string::npos) << asn1b;

  // The byte 0xff never occurs in UTF-8, so the value cannot be encoded. An unknown attribute name
  // is likewise an error and is not dropped from the subject.
  EXPECT_TRUE(Is(CreateCertificateRequest(key, {{"CN", "bad \xff"}}).error(), ErrCertificateRequest));
  EXPECT_TRUE(Is(CreateCertificateRequest(key, {{"NoSuchType", "x"}}).error(), ErrCertificateRequest));
}

}  // namespace
}  // namespace qb::crypto
