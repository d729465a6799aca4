/*
 * Converts node claims to and from their one DER encoding and verifies the certificates that carry
 * them. The Verifier methods check their arguments, then work inside a store read where current
 * must pass before the configuration is used. All of them end in verifyCertificate, which checks
 * the leaf against the expected claims and node key, then its validity, then the signatures up to
 * a configured root. VerifyBundle does this for two chains and also ties both leaves to each other
 * and to the bundle. ErrInvalid mostly marks malformed input, ErrUntrusted well-formed input that
 * does not prove what is expected.
 */
#include "gamehost/nodestate/trust/credential.h"

#include <algorithm>

#include "base/encoding/hex.h"
#include "base/uuid/uuid.h"
#include "gamehost/nodestate/trust/closed_decode.h"
#include "gamehost/nodestate/trust/trust_internal.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::trust {

namespace {

constexpr std::string_view kClaimsOID = "1.3.6.1.4.1.57264.8.1";
// Shared by control and local control, so a certificate's usages cannot tell these two apart; the
// purpose inside the claims does.
constexpr std::string_view kControlEKU = "1.3.6.1.4.1.57264.7.1";
constexpr std::string_view kTransferEKU = "1.3.6.1.4.1.57264.7.2";
constexpr std::size_t kMaxChain = 4;
// The shortest non-empty padded base64 text is one group of four characters.
constexpr std::size_t kMinCertificateText = 4;
constexpr std::size_t kMaxCertificateText = 16384;
// A coarse cap before parsing. With an eight-byte epoch the fields take 3 + 18 + 34 + 18 + 18 + 10
// + 3 = 104 bytes, so the largest canonical claims are 106 bytes with the sequence header.
constexpr std::size_t kMaxClaimsDER = 256;

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagEnumerated = 0x0a;
constexpr std::uint8_t kTagSequence = 0x30;

// Zero means unknown and is never encoded. These numbers are part of the encoding and must stay
// the inverse of purposeName, or claims would not survive being decoded and encoded again.
int purposeNumber(std::string_view purpose) {
  if (purpose == PurposeControl) return 1;
  if (purpose == PurposeTransfer) return 2;
  if (purpose == PurposeLocalControl) return 3;
  return 0;
}

std::string_view purposeName(std::int64_t n) {
  switch (n) {
    case 1: return PurposeControl;
    case 2: return PurposeTransfer;
    case 3: return PurposeLocalControl;
    default: return {};
  }
}

// DER writing of the few universal types the claims use.
void putLength(crypto::Bytes& out, std::size_t n) {
  // Below 128 the length is a single byte; from 128 on, the first byte holds 0x80 plus the number
  // of length bytes. 300 becomes 0x82 0x01 0x2c.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  crypto::Bytes digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xff));
  out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

void putTLV(crypto::Bytes& out, std::uint8_t tag, crypto::ByteView content) {
  out.push_back(tag);
  putLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// The minimal two's-complement form of a non-negative integer.
void putInteger(crypto::Bytes& out, std::uint8_t tag, std::int64_t v) {
  crypto::Bytes content;
  auto u = static_cast<std::uint64_t>(v);
  // The body runs at least once, so zero still gets one content byte.
  do {
    content.insert(content.begin(), static_cast<std::uint8_t>(u & 0xff));
    u >>= 8;
  } while (u > 0);
  // A set top bit would read as a negative number, so a zero byte goes in front: 127 is 02 01 7f,
  // but 128 is 02 02 00 80.
  if (content.front() & 0x80) content.insert(content.begin(), 0);
  putTLV(out, tag, content);
}

// A reader of definite-length TLVs; whether the encoding was the canonical
// one is settled by encoding the result again.
struct derReader {
  crypto::ByteView in;
  std::size_t pos = 0;

  // On success content is a view into the input, so it must not outlive those bytes. On failure
  // pos may already have moved, so the reader is not to be used further.
  bool read(std::uint8_t tag, crypto::ByteView& content) {
    if (pos >= in.size() || in[pos] != tag) return false;
    ++pos;
    if (pos >= in.size()) return false;
    std::size_t n = in[pos++];
    // The long form: 0x82 0x01 0x2c gives 300. A length written longer than needed, such as 0x81
    // 0x05, is taken here and only refused when DecodeClaims compares the encodings.
    if (n & 0x80) {
      const std::size_t count = n & 0x7f;
      if (count == 0 || count > 2) return false;  // indefinite, or far beyond the size cap
      n = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (pos >= in.size()) return false;
        n = (n << 8) | in[pos++];
      }
    }
    // pos never exceeds the input size, so this subtraction cannot wrap, whereas pos + n would
    // need its own overflow check.
    if (n > in.size() - pos) return false;
    content = in.subspan(pos, n);
    pos += n;
    return true;
  }

  bool readInteger(std::uint8_t tag, std::int64_t& v) {
    crypto::ByteView c;
    if (!read(tag, c) || c.empty() || c.size() > 8) return false;
    // Starts with all ones for a negative value so that short contents are sign-extended: the
    // single byte 0xff becomes -1, not 255. More than eight bytes were refused above, so no bits
    // are lost.
    std::uint64_t u = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::uint8_t b : c) u = (u << 8) | b;
    v = static_cast<std::int64_t>(u);
    return true;
  }

  bool readOctets(std::size_t size, crypto::ByteView& c) { return read(kTagOctetString, c) && c.size() == size; }

  // Callers ask this after the last field; without it, trailing bytes would go unnoticed by the
  // reader.
  bool done() const { return pos == in.size(); }
};

Error invalid(std::string_view reason) { return Errorf("%w: %s", ErrInvalid, reason); }
Error untrusted(std::string_view reason) { return Errorf("%w: %s", ErrUntrusted, reason); }

Result<std::array<std::uint8_t, 16>> uuidBytes(std::string_view text) {
  Result<uuid::UUID> id = uuid::Parse(text);
  // Comparing with the text written back leaves one accepted spelling per UUID, so equal bytes
  // mean equal claim strings.
  if (!id || id->IsNil() || id->String() != text) {
    return Fail(Errorf("%w: %q is not a canonical non-nil UUID", ErrInvalid, text));
  }
  return id->Bytes();
}

// The one place where claim values are checked. DecodeClaims runs it on what it has read and
// verifyCertificate on the expected claims, so a rule added here holds for both directions.
Result<crypto::Bytes> claimsDERValue(const Claims& c) {
  if (c.Version != 1) return Fail(invalid("claims version is not 1"));
  if (c.CredentialEpoch < 1) return Fail(invalid("claims credential epoch is below 1"));
  if (c.HostID != c.NodeID) return Fail(invalid("claims host and node differ"));
  const auto owner = QB_TRY(uuidBytes(c.OwnerAccountID));
  const auto host = QB_TRY(uuidBytes(c.HostID));
  Result<crypto::Bytes> installation = encoding::HexDecodeLower(c.InstallationIdentityDigest);
  // Encoding the bytes again and comparing keeps the digest to the single lower-case spelling.
  if (!installation || installation->size() != 32 || encoding::HexEncode(*installation) != c.InstallationIdentityDigest) {
    return Fail(invalid("claims installation identity digest is not 32 bytes of lower-case hexadecimal"));
  }
  const int purpose = purposeNumber(c.Purpose);
  if (purpose == 0) return Fail(Errorf("%w: claims purpose %q is unknown", ErrInvalid, c.Purpose));
  crypto::Bytes body;
  // The order of these fields must match the order in which DecodeClaims reads them.
  putInteger(body, kTagInteger, c.Version);
  putTLV(body, kTagOctetString, owner);
  putTLV(body, kTagOctetString, *installation);
  // Host and node have separate fields but were found equal above, so the same bytes fill both.
  putTLV(body, kTagOctetString, host);
  putTLV(body, kTagOctetString, host);
  putInteger(body, kTagInteger, c.CredentialEpoch);
  putInteger(body, kTagEnumerated, purpose);
  crypto::Bytes out;
  putTLV(out, kTagSequence, body);
  return out;
}

// The view must be at most 16 bytes, since it is copied into a fixed array; DecodeClaims gets it
// from readOctets(16).
std::string uuidText(crypto::ByteView b) {
  std::array<std::uint8_t, 16> raw{};
  std::copy(b.begin(), b.end(), raw.begin());
  return uuid::UUID(raw).String();
}

Result<Claims> decodeLeafClaims(const crypto::Certificate& leaf) {
  std::vector<crypto::CertificateExtension> found;
  for (crypto::CertificateExtension& e : leaf.Extensions()) {
    if (e.oid == kClaimsOID) found.push_back(std::move(e));
  }
  // A second claims extension is refused instead of one being picked, as it would leave open which
  // claims the certificate carries.
  if (found.size() != 1) return Fail(Errorf("%w: leaf has %d claims extensions, not 1", ErrUntrusted, found.size()));
  if (found[0].critical) return Fail(untrusted("leaf claims extension is critical"));
  Result<Claims> claims = DecodeClaims(found[0].value);
  // Claims that fail to decode inside a certificate count as an untrusted leaf, with the decoding
  // error kept as the cause.
  if (!claims) return Fail(Errorf("%w: leaf claims: %w", ErrUntrusted, claims.error()));
  return claims;
}

Result<crypto::Certificate> parseChainEntry(std::string_view text) {
  // Checked on the text, before any decoding: 16384 characters can give at most 12288 bytes of
  // DER.
  if (text.size() < kMinCertificateText || text.size() > kMaxCertificateText) {
    return Fail(Errorf("%w: chain entry is %d characters, not %d to %d", ErrInvalid, text.size(), kMinCertificateText,
                       kMaxCertificateText));
  }
  encoding::Bytes der = QB_TRY(decodeBase64(text, -1));
  Result<crypto::Certificate> cert = crypto::Certificate::ParseDER(der);
  if (!cert) return Fail(Errorf("%w: chain entry: %w", ErrUntrusted, cert.error()));
  return cert;
}

// The leaf's key, usages and claims for the expected purpose.
Error checkLeaf(const crypto::Certificate& leaf, const CertificateOptions& options) {
  // The leaf must hold the very key the caller names, so a valid certificate issued for another
  // node's key does not pass.
  std::optional<crypto::Ed25519PublicKey> key = leaf.Ed25519Public();
  if (!key || !crypto::ConstantTimeEqual(encoding::ByteView(key->data(), key->size()), options.NodePublicKey)) {
    return untrusted("leaf does not hold the node key");
  }
  if (leaf.IsCA()) return untrusted("leaf is a CA");
  // Compared as a whole value, so a missing key usage and any additional bit are both refused.
  if (leaf.KeyUsage() != std::optional<unsigned>(crypto::kKeyUsageDigitalSignature)) {
    return untrusted("leaf key usage is not exactly digital signature");
  }
  const std::string_view want = PurposeEKU(options.Expected.Purpose);
  std::optional<std::vector<std::string>> eku = leaf.ExtendedKeyUsage();
  // want is empty for a purpose without a usage, which would otherwise only be caught by the
  // comparison below.
  if (!eku || eku->size() != 2 || want.empty()) return untrusted("leaf extended key usages are not client and purpose");
  // The two usages may come in either order. For purpose then client, client_first is false and
  // the second entry is taken as client. Client twice fails because the other one is then not the
  // purpose.
  const bool client_first = (*eku)[0] == crypto::kOidClientAuth;
  const std::string& other = client_first ? (*eku)[1] : (*eku)[0];
  const std::string& client = client_first ? (*eku)[0] : (*eku)[1];
  if (client != crypto::kOidClientAuth || other != want) {
    return Errorf("%w: leaf extended key usages are not client and %s", ErrUntrusted, options.Expected.Purpose);
  }
  Claims claims = QB_TRY(decodeLeafClaims(leaf));
  // Every field counts, so a certificate for an older epoch or another owner fails even when its
  // key and signatures are right.
  if (claims != options.Expected) return untrusted("leaf claims differ from the expected ones");
  return {};
}

Result<VerifiedCertificate> verifyCertificate(const PublicConfig& config, const std::vector<std::string>& chain,
                                              const CertificateOptions& options) {
  if (chain.empty() || chain.size() > kMaxChain) {
    return Fail(Errorf("%w: chain has %d certificates, not 1 to %d", ErrInvalid, chain.size(), kMaxChain));
  }
  if (options.Now == Time{}) return Fail(invalid("no time"));
  if (options.NodePublicKey.size() != crypto::kEd25519PublicKeySize) return Fail(invalid("node key is not 32 bytes"));
  // Refuses expected claims that could not be encoded before any certificate is parsed.
  QB_CHECK(EncodeClaims(options.Expected));

  std::vector<crypto::Certificate> certs;
  for (const std::string& entry : chain) certs.push_back(QB_TRY(parseChainEntry(entry)));
  const crypto::Certificate& leaf = certs.front();
  QB_CHECK(checkLeaf(leaf, options));
  // NotAfter itself is already expired, while a time equal to NotBefore is accepted. The joined
  // error lets a caller tell an expired leaf from other untrusted ones.
  if (!(options.Now < leaf.NotAfter())) return Fail(Join(untrusted("leaf is expired"), ErrCertificateExpired));
  if (leaf.NotBefore() > options.Now) {
    return Fail(Join(untrusted("leaf is not yet valid"), ErrCertificateNotYetValid));
  }

  std::vector<crypto::Certificate> roots;
  for (const CARoot& r : config.HostCARoots) roots.push_back(QB_TRY(parseCA(r.CertificateDER)));
  // Each entry must be signed by the one after it: four certificates give three checks, and a
  // single leaf gives none. The last entry is left to the path check below.
  for (std::size_t i = 0; i + 1 < certs.size(); ++i) {
    if (Error err = certs[i].CheckSignatureFrom(certs[i + 1]); err) {
      return Fail(Errorf("%w: chain entry %d is not signed by the next: %w", ErrUntrusted, i, err));
    }
  }
  crypto::VerifyOptions verify;
  // Roots come only from the configuration; what the chain brings along is passed as intermediates
  // and cannot vouch for itself.
  verify.roots = std::move(roots);
  verify.intermediates.assign(certs.begin() + 1, certs.end());
  verify.time = options.Now;
  verify.extended_key_usage = std::string(crypto::kOidClientAuth);
  if (Result<std::vector<crypto::Certificate>> path = crypto::VerifyCertificateChain(leaf, verify); !path) {
    return Fail(Join(untrusted("chain does not lead to a host CA root"), path.error()));
  }
  // Decoded again for the result; checkLeaf has already found these claims equal to the expected
  // ones.
  Claims claims = QB_TRY(decodeLeafClaims(leaf));
  return VerifiedCertificate{leaf, std::move(claims), crypto::Sha256Sum(leaf.DER())};
}

}  // namespace

std::string_view ClaimsOID() { return kClaimsOID; }

std::string_view PurposeEKU(std::string_view purpose) {
  if (purpose == PurposeControl || purpose == PurposeLocalControl) return kControlEKU;
  if (purpose == PurposeTransfer) return kTransferEKU;
  // checkLeaf relies on the empty result to refuse an unknown purpose.
  return {};
}

Result<crypto::Bytes> EncodeClaims(const Claims& claims) { return claimsDERValue(claims); }

Result<Claims> DecodeClaims(crypto::ByteView der) {
  if (der.empty() || der.size() > kMaxClaimsDER) return Fail(invalid("claims are not 1 to 256 bytes"));
  derReader outer{der};
  crypto::ByteView body;
  // Bytes after the sequence are refused here, bytes after the last field by the inner reader's
  // done.
  if (!outer.read(kTagSequence, body) || !outer.done()) return Fail(invalid("claims are not one sequence"));
  derReader r{body};
  std::int64_t version = 0, epoch = 0, purpose = 0;
  crypto::ByteView owner, installation, host, node;
  if (!r.readInteger(kTagInteger, version) || !r.readOctets(16, owner) || !r.readOctets(32, installation) ||
      !r.readOctets(16, host) || !r.readOctets(16, node) || !r.readInteger(kTagInteger, epoch) ||
      !r.readInteger(kTagEnumerated, purpose) || !r.done()) {
    return Fail(invalid("claims sequence is malformed"));
  }
  const std::string_view name = purposeName(purpose);
  if (name.empty()) return Fail(invalid("claims purpose is unknown"));
  Claims c;
  c.Version = version;
  c.OwnerAccountID = uuidText(owner);
  c.InstallationIdentityDigest = encoding::HexEncode(installation);
  c.HostID = uuidText(host);
  c.NodeID = uuidText(node);
  c.CredentialEpoch = epoch;
  c.Purpose = std::string(name);
  // Encoding the result again checks the values, such as version, epoch and equal host and node,
  // and gives the canonical bytes. An epoch of 5 written as 02 02 00 05 is read as 5 but comes
  // back as 02 01 05, so the comparison below fails.
  Result<crypto::Bytes> again = EncodeClaims(c);
  if (!again) return Fail(Errorf("%w: claims: %w", ErrInvalid, again.error()));
  // The form with both ends also compares the lengths.
  if (!std::equal(again->begin(), again->end(), der.begin(), der.end())) {
    return Fail(invalid("claims are not in their canonical encoding"));
  }
  return c;
}

Result<VerifiedCertificate> Verifier::VerifyCertificate(const Context& ctx, const std::vector<std::string>& chain,
                                                        const CertificateOptions& options) const {
  if (!store_) return Fail(invalid("no verifier"));
  std::optional<VerifiedCertificate> out;
  QB_CHECK(store_->Read(ctx, [&](const State& s) -> Error {
    // Comes before the configuration is used, so a state that fails this check verifies nothing.
    QB_CHECK(current(s));
    out = QB_TRY(verifyCertificate(s.Config, chain, options));
    return {};
  }));
  // Set whenever this line is reached, because a failure inside the callback has already returned.
  return std::move(*out);
}

// For callers that do not know the claims beforehand. The leaf's own claims are taken as the
// expected ones, so that comparison holds by itself, but key, usages, validity and signatures are
// still checked in full. The caller must judge whether the claims are the ones it wants.
Result<Claims> Verifier::InspectLeafClaims(const Context& ctx, const std::vector<std::string>& chain,
                                           crypto::ByteView nodePublicKey, Time now) const {
  if (!store_) return Fail(invalid("no verifier"));
  if (chain.empty() || chain.size() > kMaxChain) {
    return Fail(Errorf("%w: chain has %d certificates, not 1 to %d", ErrInvalid, chain.size(), kMaxChain));
  }
  if (nodePublicKey.size() != crypto::kEd25519PublicKeySize) return Fail(invalid("node key is not 32 bytes"));
  if (now == Time{}) return Fail(invalid("no time"));
  Claims out;
  QB_CHECK(store_->Read(ctx, [&](const State& s) -> Error {
    QB_CHECK(current(s));
    encoding::Bytes der = QB_TRY(decodeBase64(chain.front(), -1));
    Result<crypto::Certificate> leaf = crypto::Certificate::ParseDER(der);
    if (!leaf) return Errorf("%w: leaf: %w", ErrUntrusted, leaf.error());
    Claims claims = QB_TRY(decodeLeafClaims(*leaf));
    CertificateOptions options{claims, encoding::Bytes(nodePublicKey.begin(), nodePublicKey.end()), now};
    QB_CHECK(verifyCertificate(s.Config, chain, options));
    // Assigned only after the chain has been verified; until then the claims are merely what the
    // leaf says.
    out = std::move(claims);
    return {};
  }));
  return out;
}

Result<VerifiedBundle> Verifier::VerifyBundle(const Context& ctx, std::string_view wire,
                                              const CertificateOptions& options) const {
  if (!store_) return Fail(invalid("no verifier"));
  // The expected claims describe the control leaf; those for the transfer leaf are derived from
  // them below.
  if (options.Expected.Purpose != PurposeControl && options.Expected.Purpose != PurposeLocalControl) {
    return Fail(Errorf("%w: bundle purpose %q is neither CONTROL nor LOCAL_CONTROL", ErrInvalid,
                       options.Expected.Purpose));
  }
  CredentialBundle bundle;
  QB_CHECK(decodeClosed(wire, bundle));
  if (bundle.CredentialBundleVersion != 2) return Fail(untrusted("credential bundle version is not 2"));
  // Owner and installation digest are not compared here; the leaf claims cover them.
  if (bundle.HostID != options.Expected.HostID || bundle.NodeID != options.Expected.NodeID ||
      bundle.CredentialEpoch != options.Expected.CredentialEpoch) {
    return Fail(untrusted("credential bundle is for another host, node or epoch"));
  }
  const Time expires = QB_TRY(parseTime(bundle.ExpiresAt));
  std::optional<VerifiedBundle> out;
  QB_CHECK(store_->Read(ctx, [&](const State& s) -> Error {
    QB_CHECK(current(s));
    if (Error err = ValidateEndpoint(bundle.ControlEndpoint, s.Config.ControlEndpoint); err) {
      return Join(Errorf("control endpoint: %w", err), ErrEndpointMismatch);
    }
    if (Error err = ValidateEndpoint(bundle.TransferEndpoint, s.Config.TransferEndpoint); err) {
      return Join(Errorf("transfer endpoint: %w", err), ErrEndpointMismatch);
    }
    VerifiedCertificate control = QB_TRY(verifyCertificate(s.Config, bundle.CertificateChain, options));
    CertificateOptions transfer_options = options;
    // Only the purpose changes, so both leaves must carry the same node key, owner, installation,
    // host and epoch, and be valid at the same time.
    transfer_options.Expected.Purpose = std::string(PurposeTransfer);
    VerifiedCertificate transfer =
        QB_TRY(verifyCertificate(s.Config, bundle.TransferCertificateChain, transfer_options));
    const crypto::Certificate& c = control.Certificate;
    const crypto::Certificate& t = transfer.Certificate;
    // Either match is enough to refuse, so two different certificates that share a serial number
    // fail as well.
    if (c.SerialNumber() == t.SerialNumber() || control.Fingerprint == transfer.Fingerprint) {
      return untrusted("control and transfer leaves are one certificate");
    }
    if (c.NotBefore() != t.NotBefore() || c.NotAfter() != t.NotAfter()) {
      return untrusted("control and transfer leaves have different validity");
    }
    // The leaves share one NotAfter by now, so comparing with the control leaf covers both.
    if (expires != c.NotAfter()) return untrusted("bundle expiry is not the leaves' NotAfter");
    // The moves come last because c and t refer into control and transfer.
    out = VerifiedBundle{std::move(bundle), std::move(control), std::move(transfer)};
    return {};
  }));
  return std::move(*out);
}

}  // namespace qb::gamehost::trust
