/*
 * Checks the two encodings of an observed public endpoint, the canonical bytes that get signed and
 * the payload that carries the fields together with the signature, as well as the public IPv4
 * test. The encoding tests start from one valid observation, edit it, and look at which encoding
 * changes or which error comes back. The last test goes through outside tools: it signs the
 * canonical bytes with a fresh key, decodes the payload with protoc and verifies the signature
 * against those same bytes.
 */
#include "gamehost/nodestate/publicendpoint/publicendpoint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/encoding/hex.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::publicendpoint {
namespace {

const Time kObserved = FromUnixMilli(1704067200123);  // 0x0000018cc251f47b
// The text is 36 characters long, which the expected layout spells as the length 00000024.
// Dropping one character gives the refused instance of 35 bytes.
const std::string kInstance = "01890a5d-ac96-774b-bcce-b302099a8057";

// The text must parse, because the result is dereferenced without a check.
netip::Addr addr(const char* text) { return *netip::ParseAddr(text); }

// The valid baseline of the encoding tests. It is built anew on each call, so an edit in one case
// cannot leak into the next.
Observation observation() {
  Observation o;
  o.InstanceID = kInstance;
  o.EndpointRevision = 5;
  o.IPv4 = addr("8.8.4.4");
  // An entry reads purpose key, protocol, public port, listen port. Both entries share the key and
  // port 27015, so the protocol alone decides their sorted order, and UDP stands first so that the
  // canonical order differs from the given one.
  o.Ports = {{"game", "UDP", 27015, 7777}, {"game", "TCP", 27015, 7778}};
  o.ObservedAt = kObserved;
  o.ObserverID = "obs-1";
  o.Nonce.assign(16, 0xab);
  // Filler of the right length, not a real signature. The tests that marshal it unchanged rely on
  // the length being enough.
  o.HostSignature.assign(64, 0x5a);
  return o;
}

TEST(PublicEndpointTest, IsPublicIPv4) {
  for (const char* text : {"100.64.1.1", "192.168.1.1", "198.18.0.1", "203.0.113.5", "255.255.255.255", "0.0.0.0",
                           "::ffff:8.8.8.8", "10.0.0.1", "172.16.5.5", "127.0.0.1", "169.254.1.1", "224.0.0.9",
                           "240.0.0.1", "192.0.2.1", "2001:4860::8888"}) {
    EXPECT_FALSE(IsPublicIPv4(addr(text))) << text;
  }
  // A default address holds no value and must be refused like the others.
  EXPECT_FALSE(IsPublicIPv4(netip::Addr()));
  for (const char* text : {"8.8.8.8", "1.1.1.1", "100.128.0.1", "172.32.0.1"}) {
    EXPECT_TRUE(IsPublicIPv4(addr(text))) << text;
  }
}

TEST(PublicEndpointTest, CanonicalBytesAreTheSignedLayout) {
  auto o = observation();
  auto canonical = Canonical(o);
  ASSERT_TRUE(canonical) << canonical.error().Message();
  // Written out field by field: the TCP port sorts before the UDP one with
  // the same purpose key, and listen ports are not signed.
  std::string want = "00000035" + encoding::HexEncode(encoding::AsBytes(canonicalSchema)) + "00000024" +
         encoding::HexEncode(encoding::AsBytes(kInstance)) + "0000000000000005" + "08080404" + "0002" + "00000004" +
         "67616d65" + "00000003" + "544350" + "6987" + "00000004" + "67616d65" + "00000003" + "554450" + "6987" +
         "00000005" + "6f62732d31" + "00000010" + "abababababababababababababababab" + "0000018cc251f47b";
  EXPECT_EQ(encoding::HexEncode(*canonical), want);

  // The port order does not change the signed bytes, but the payload keeps it.
  auto swapped = o;
  std::swap(swapped.Ports[0], swapped.Ports[1]);
  EXPECT_EQ(*Canonical(swapped), *canonical);
  EXPECT_NE(*Marshal(swapped), *Marshal(o));

  // A private address is fine here; only the observation source insists on
  // a public one.
  auto private_addr = o;
  private_addr.IPv4 = addr("192.168.1.1");
  EXPECT_TRUE(Canonical(private_addr));
}

// A row makes a single edit to the valid observation, so the refusal can be traced to that field.
// Several sizes sit one step past a limit, such as the nonce of 15 bytes where the baseline's 16
// are accepted.
TEST(PublicEndpointTest, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(Observation&);
    Error want;
  };
  const Case cases[] = {
      {"instance of 35 bytes", [](Observation& o) { o.InstanceID.pop_back(); }, ErrInvalidObservation},
      {"revision 0", [](Observation& o) { o.EndpointRevision = 0; }, ErrInvalidObservation},
      {"IPv6 address", [](Observation& o) { o.IPv4 = addr("2001:db8::1"); }, ErrInvalidObservation},
      {"mapped address", [](Observation& o) { o.IPv4 = addr("::ffff:8.8.8.8"); }, ErrInvalidObservation},
      {"no address", [](Observation& o) { o.IPv4 = netip::Addr(); }, ErrInvalidObservation},
      {"no ports", [](Observation& o) { o.Ports.clear(); }, ErrInvalidObservation},
      {"65 ports", [](Observation& o) { o.Ports.resize(65, o.Ports[0]); }, ErrInvalidObservation},
      {"nonce of 15 bytes", [](Observation& o) { o.Nonce.resize(15); }, ErrInvalidObservation},
      {"nonce of 65 bytes", [](Observation& o) { o.Nonce.resize(65); }, ErrInvalidObservation},
      {"observer of 65 bytes", [](Observation& o) { o.ObserverID.assign(65, 'o'); }, ErrInvalidObservation},
      {"no observer", [](Observation& o) { o.ObserverID.clear(); }, ErrInvalidObservation},
      {"no time", [](Observation& o) { o.ObservedAt = Time{}; }, ErrInvalidObservation},
      {"lower-case protocol", [](Observation& o) { o.Ports[1].Protocol = "tcp"; }, ErrInvalidPort},
      {"port 0", [](Observation& o) { o.Ports[0].Port = 0; }, ErrInvalidPort},
      {"no purpose key", [](Observation& o) { o.Ports[0].PurposeKey.clear(); }, ErrInvalidPort},
      {"purpose key of 129 bytes", [](Observation& o) { o.Ports[0].PurposeKey.assign(129, 'k'); }, ErrInvalidPort},
      {"signature of 63 bytes", [](Observation& o) { o.HostSignature.resize(63); }, ErrSignatureMissing},
      {"no listen port", [](Observation& o) { o.Ports[1].ListenPort = 0; }, ErrListenLeaseMissing},
  };
  for (const auto& tc : cases) {
    auto o = observation();
    tc.edit(o);
    auto bytes = Marshal(o);
    // Stops the test when an edit is accepted, since there would be no error to read below.
    ASSERT_FALSE(bytes) << tc.name;
    EXPECT_TRUE(Is(bytes.error(), tc.want)) << tc.name << ": " << bytes.error().Message();
  }
  // Signature and listen ports are the payload's business, not the signed bytes'.
  auto unsigned_o = observation();
  unsigned_o.HostSignature.clear();
  unsigned_o.Ports[0].ListenPort = 0;
  EXPECT_TRUE(Canonical(unsigned_o));
}

TEST(PublicEndpointTest, PayloadCarriesASignatureOpenSSLVerifies) {
  test::CliEd25519Key key;
  auto o = observation();
  // The bytes can be taken before the real signature is set, because the signature is not part of
  // them.
  auto canonical = Canonical(o);
  ASSERT_TRUE(canonical);
  auto signature = key.Sign(*canonical);
  o.HostSignature.assign(signature.begin(), signature.end());
  auto payload = Marshal(o);
  ASSERT_TRUE(payload) << payload.error().Message();

  // protoc's C escaping of a bytes field.
  auto octal = [](const std::vector<std::uint8_t>& bytes) {
    std::string s;
    // Room for the longest escape: a backslash, three octal digits and the terminating null.
    char buf[5];
    for (std::uint8_t b : bytes) {
      switch (b) {
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        case '"': s += "\\\""; break;
        case '\'': s += "\\'"; break;
        case '\\': s += "\\\\"; break;
        default:
          if (b >= 0x20 && b < 0x7f) {
            s += static_cast<char>(b);
          } else {
            // The fixed three digits keep a following digit from being read as part of the escape.
            // The nonce byte 0xab, for example, becomes \253.
            std::snprintf(buf, sizeof buf, "\\%03o", b);
            s += buf;
          }
      }
    }
    return s;
  };
  // The signature of a fresh key is 64 random bytes, which protoc prints
  // as a nested message when they happen to parse as one: its line is
  // protoc's own reading of field 8 alone, encoded here by hand.
  std::vector<std::uint8_t> signatureOnly = {0x42, static_cast<std::uint8_t>(o.HostSignature.size())};
  // The two header bytes are the tag 0x42, which is field 8 shifted left by three plus wire type
  // 2, and the length 64, which fits one varint byte because it is below 128.
  signatureOnly.insert(signatureOnly.end(), o.HostSignature.begin(), o.HostSignature.end());
  // Unlike the signed bytes, the payload lists UDP first, as given, and carries the listen port as
  // field 3 before the public port as field 4. The signature's text can simply be appended because
  // field 8 comes last.
  EXPECT_EQ(test::ProtocDecodeRaw(*payload),
            "1: \"" + kInstance +
                "\"\n2: 5\n3: \"8.8.4.4\"\n"
                "4 {\n  1: \"game\"\n  2: \"UDP\"\n  3: 7777\n  4: 27015\n}\n"
                "4 {\n  1: \"game\"\n  2: \"TCP\"\n  3: 7778\n  4: 27015\n}\n"
                "5: 1704067200123\n6: \"obs-1\"\n7: \"" +
                octal(o.Nonce) + "\"\n" + test::ProtocDecodeRaw(signatureOnly));
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), *canonical, o.HostSignature));
  // A changed port is another signed statement.
  auto moved = o;
  // Only the public port will do for this check: a changed listen port would leave the canonical
  // bytes, and so the verification, as they were.
  moved.Ports[0].Port = 27016;
  EXPECT_FALSE(test::CliEd25519Verify(key.PublicKey(), *Canonical(moved), o.HostSignature));
}

}  // namespace
}  // namespace qb::gamehost::publicendpoint
