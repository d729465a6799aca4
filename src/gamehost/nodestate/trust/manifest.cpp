/*
 * Turns manifest bytes into a checked canonical form, verifies that form against the configured
 * roots, and keeps the accepted result in the trust state as one watermark per purpose plus two
 * maps that tie key ids and keys together. Accepting runs inside one store update, so the stored
 * state is read, compared and changed in a single step. A lookup trusts no earlier verdict: it
 * verifies the stored bytes again under the roots configured now. The client's part ends at the
 * response checks; it passes the body on unverified. A purpose yields keys after a manifest of it
 * was accepted.
 */
#include "gamehost/nodestate/trust/manifest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/trust/closed_decode.h"
#include "gamehost/nodestate/trust/control_endpoint.h"
#include "gamehost/nodestate/trust/trust_internal.h"

namespace qb::gamehost::trust {

namespace {

// Stands before the canonical form in the signed bytes, so a signature made for another kind of
// document does not fit a manifest. Changing it makes existing manifest signatures fail, including
// the stored ones that LookupKey verifies again.
constexpr std::string_view kSigningContext = "quillbrook/game-host-trust-manifest/v1";
constexpr std::size_t kMaxKeys = 64;
// Bounds how far ahead of now a manifest may be signed. There is no bound the other way: an old
// signing time is no reason for refusal.
constexpr auto kSignedAtSkew = std::chrono::seconds(300);
constexpr std::string_view kManifestPath = "/game-host/v1/trust-manifests/";
// Each name is also the last segment of the fetch path and the first part of a binding name, so it
// must hold no slash. Spelling is exact: "mod_source" has an underscore where others have hyphens.
constexpr std::array<std::string_view, 5> kPurposes = {"adapter", "node-release", "control-signing", "distribution",
                                                       "mod_source"};

// Says which words may stand in a manifest, not which keys may be used: UNKNOWN passes here, while
// LookupKey hands out a key with status ACTIVE alone.
bool validStatus(std::string_view s) { return s == "ACTIVE" || s == "RETIRED" || s == "REVOKED" || s == "UNKNOWN"; }

// The manifest as signed: without root_signature.
struct unsignedManifest {
  // These members are what the root's signature covers. A member added to Manifest but not here
  // would be read from the wire without being signed or counted in the digest.
  std::string Purpose;
  std::int64_t Revision = 0;
  std::vector<ManifestKey> Keys;
  std::string SignedAt;
};
QB_JSON_FIELDS(unsignedManifest, field("purpose", &unsignedManifest::Purpose),
               field("revision", &unsignedManifest::Revision), field("keys", &unsignedManifest::Keys),
               field("signed_at", &unsignedManifest::SignedAt));

// Gives "adapter/key-a" for key id "key-a" of "adapter". As no purpose holds a slash, the first
// one ends the purpose, and the same key id under two purposes makes two separate bindings.
std::string bindingName(std::string_view purpose, std::string_view keyID) {
  std::string name(purpose);
  name += '/';
  name += keyID;
  return name;
}

bool sameKey(const encoding::Bytes& a, const crypto::Ed25519PublicKey& b) {
  return crypto::ConstantTimeEqual(a, encoding::ByteView(b.data(), b.size()));
}

// Refuses what a manifest's key may not be or rebind; changes nothing.
Error checkKey(const State& s, std::string_view purpose, const ManifestKey& key) {
  const std::string name = bindingName(purpose, key.KeyID);
  // A binding outlives the manifest that made it, since accepting a manifest adds entries and
  // removes none. A key id dropped at revision 4 and back at revision 5 must still carry its first
  // key.
  if (auto it = s.KeyBindings->find(name); it != s.KeyBindings->end() && it->second != key.PublicKeyEd25519) {
    return Errorf("%w: key id %q of %q is bound to another key", ErrRollback, key.KeyID, purpose);
  }
  // The map runs from key to purpose, so one key cannot sign for two purposes, whatever id it is
  // given. Keys are looked up by their base64 text, which works because that text is canonical:
  // one key has one spelling.
  if (auto it = s.KeyPurposes->find(key.PublicKeyEd25519); it != s.KeyPurposes->end() && it->second != purpose) {
    return Errorf("%w: key %q serves purpose %q", ErrUntrusted, key.KeyID, it->second);
  }
  for (const ManifestRoot& root : s.Config.ManifestRoots) {
    if (root.PublicKeyEd25519 == key.PublicKeyEd25519) {
      return Errorf("%w: key %q is the key of manifest root %q", ErrUntrusted, key.KeyID, root.RootID);
    }
  }
  // The CA's key comes out of a certificate as raw bytes, so this comparison needs the decoded key
  // where the ones above use the text.
  encoding::Bytes raw = QB_TRY(decodeBase64(key.PublicKeyEd25519, 32));
  for (const CARoot& root : s.Config.HostCARoots) {
    crypto::Certificate ca = QB_TRY(parseCA(root.CertificateDER));
    // A CA whose certificate yields no Ed25519 key cannot share one with the manifest and is
    // passed over.
    if (auto ed = ca.Ed25519Public(); ed && sameKey(raw, *ed)) {
      return Errorf("%w: key %q is the key of host CA %q", ErrUntrusted, key.KeyID, root.CAID);
    }
  }
  return {};
}

Error untrusted(std::string_view reason) { return Errorf("%w: trust manifest response %s", ErrUntrusted, reason); }

}  // namespace

bool validPurpose(std::string_view purpose) {
  return std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
}

// Checks form alone: the root signature has to be 64 bytes of base64 here, and whether it fits is
// left to verifyManifest. The result depends on nothing but wire.
Result<CanonicalManifestResult> CanonicalManifest(std::string_view wire) {
  Manifest m;
  QB_CHECK(decodeClosed(wire, m));
  if (!validPurpose(m.Purpose)) return Fail(Errorf("%w: manifest purpose %q is unknown", ErrInvalid, m.Purpose));
  if (m.Revision < 1) return Fail(Errorf("%w: manifest revision %d is below 1", ErrInvalid, m.Revision));
  if (m.Keys.empty() || m.Keys.size() > kMaxKeys) {
    return Fail(Errorf("%w: manifest has %d keys, not 1 to %d", ErrInvalid, m.Keys.size(), kMaxKeys));
  }
  // The parsed time is dropped on purpose: the text as written is what gets signed, and
  // verifyManifest parses it again when it needs the value.
  QB_CHECK(parseTime(m.SignedAt));
  if (Result<encoding::Bytes> sig = decodeBase64(m.RootSignature, 64); !sig) {
    return Fail(Errorf("%w: manifest root signature: %w", ErrInvalid, sig.error()));
  }
  std::set<std::string> ids;
  for (const ManifestKey& k : m.Keys) {
    if (!stableID(k.KeyID)) return Fail(Errorf("%w: key id %q is not a stable identifier", ErrInvalid, k.KeyID));
    if (!ids.insert(k.KeyID).second) return Fail(Errorf("%w: key id %q repeats", ErrInvalid, k.KeyID));
    if (Result<encoding::Bytes> key = decodeBase64(k.PublicKeyEd25519, 32); !key) {
      return Fail(Errorf("%w: key %q: %w", ErrInvalid, k.KeyID, key.error()));
    }
    Time from = QB_TRY(parseTime(k.ActiveFrom));
    Time until = QB_TRY(parseTime(k.ActiveUntil));
    // The window includes its start and excludes its end, so equal times would leave a key that is
    // valid at no instant.
    if (!(from < until)) return Fail(Errorf("%w: key %q window is empty", ErrInvalid, k.KeyID));
    if (!validStatus(k.Status)) return Fail(Errorf("%w: key %q status %q is unknown", ErrInvalid, k.KeyID, k.Status));
  }
  // Makes the canonical form independent of the order on the wire: key-b, key-a and key-a, key-b
  // give the same bytes, digest and signing input. Ids are unique by now, so the order has no
  // ties.
  std::sort(m.Keys.begin(), m.Keys.end(), [](const ManifestKey& a, const ManifestKey& b) { return a.KeyID < b.KeyID; });
  unsignedManifest body{m.Purpose, m.Revision, m.Keys, m.SignedAt};
  Result<std::string> canonical = canonicaljson::CanonicalJSON(body);
  if (!canonical) return Fail(Errorf("%w: manifest canonical form: %w", ErrInvalid, canonical.error()));
  CanonicalManifestResult out;
  out.SigningInput.reserve(kSigningContext.size() + 1 + canonical->size());
  out.SigningInput.append(kSigningContext);
  // Pushed as a character, because appending the literal "\0" as a C string would add nothing. The
  // zero byte marks where the context ends.
  out.SigningInput.push_back('\0');
  out.SigningInput.append(*canonical);
  // Must come after the append above, which still reads the canonical text that this line moves
  // away.
  out.Canonical = std::move(*canonical);
  out.Manifest = std::move(m);
  return out;
}

// pathPurpose is what the manifest was fetched under and consumePurpose what it will be used for;
// the manifest has to match both. Malformed bytes give ErrInvalid, and the checks that follow the
// reading give ErrUntrusted.
Result<VerifiedManifest> verifyManifest(std::string_view wire, const std::vector<ManifestRoot>& roots,
                                        std::string_view pathPurpose, std::string_view consumePurpose, Time now) {
  CanonicalManifestResult c = QB_TRY(CanonicalManifest(wire));
  // LookupKey has no check of its own for a missing time and relies on this one.
  if (now == Time{}) return Fail(Errorf("%w: no time", ErrUntrusted));
  if (c.Manifest.Purpose != pathPurpose || c.Manifest.Purpose != consumePurpose) {
    return Fail(Errorf("%w: manifest purpose %q is not %q for %q", ErrUntrusted, c.Manifest.Purpose, pathPurpose,
                       consumePurpose));
  }
  Time signedAt = QB_TRY(parseTime(c.Manifest.SignedAt));
  // At 12:00:00 a manifest signed at 12:05:00 passes and one signed at 12:05:01 does not.
  if (signedAt > now + kSignedAtSkew) {
    return Fail(Errorf("%w: manifest signed at %s, more than 5 minutes ahead", ErrUntrusted, c.Manifest.SignedAt));
  }
  encoding::Bytes sig = QB_TRY(decodeBase64(c.Manifest.RootSignature, 64));
  // One matching root is enough, so a manifest stays valid while other roots are added or removed
  // around it. A root whose key does not decode counts as no match, and an empty list verifies
  // nothing.
  const bool verified = std::any_of(roots.begin(), roots.end(), [&](const ManifestRoot& root) {
    Result<encoding::Bytes> key = decodeBase64(root.PublicKeyEd25519, 32);
    return key && crypto::Ed25519Verify(*key, encoding::AsBytes(c.SigningInput), sig);
  });
  if (!verified) return Fail(Errorf("%w: manifest is signed by no manifest root", ErrUntrusted));
  VerifiedManifest out;
  // Taken over the canonical form, without the signature: the same content with other spacing,
  // another key order or another root's signature keeps its digest.
  out.Digest = crypto::Sha256Sum(c.Canonical);
  out.Manifest = std::move(c.Manifest);
  return out;
}

Error Verifier::AcceptManifest(const Context& ctx, std::string_view wire, std::string_view pathPurpose,
                               std::string_view consumePurpose, Time now) const {
  if (!store_) return Errorf("%w: no verifier", ErrInvalid);
  if (wire.empty() || wire.size() > maxWireBytes) {
    return Errorf("%w: manifest is %d bytes, not 1 to %d", ErrInvalid, wire.size(), maxWireBytes);
  }
  const std::string copy(wire);
  return store_->Update(ctx, [&](State& s) -> Error {
    QB_CHECK(current(s));
    // checkKey and the writes below use these maps without looking again, so a missing one has to
    // be refused here.
    if (!s.Manifests || !s.KeyBindings || !s.KeyPurposes) {
      return Errorf("%w: stored trust state lacks a map", ErrInvalid);
    }
    VerifiedManifest v = QB_TRY(verifyManifest(copy, s.Config.ManifestRoots, pathPurpose, consumePurpose, now));
    const std::string& purpose = v.Manifest.Purpose;
    // The first manifest of a purpose has nothing to be compared with and may start at any
    // revision from 1. Later ones may skip numbers: 7 can follow 2.
    if (auto it = s.Manifests->find(purpose); it != s.Manifests->end()) {
      const Watermark& old = it->second;
      if (v.Manifest.Revision < old.Revision) {
        return Errorf("%w: manifest revision %d of %q is below %d", ErrRollback, v.Manifest.Revision, purpose,
                      old.Revision);
      }
      // The same revision with the same digest goes through, so fetching an unchanged manifest
      // again is no error; it replaces the stored wire and leaves the watermark's revision and
      // digest as they were.
      if (v.Manifest.Revision == old.Revision && v.Digest != old.Digest) {
        return Errorf("%w: manifest revision %d of %q has another digest", ErrRollback, v.Manifest.Revision, purpose);
      }
    }
    // All keys are checked before the first write, so a refusal of the third key does not leave
    // the first two bound.
    for (const ManifestKey& k : v.Manifest.Keys) QB_CHECK(checkKey(s, purpose, k));
    // Keys are bound whatever their status, retired and revoked ones too. The wire is stored
    // beside the digest because LookupKey needs the signed bytes to verify again.
    for (const ManifestKey& k : v.Manifest.Keys) {
      (*s.KeyBindings)[bindingName(purpose, k.KeyID)] = k.PublicKeyEd25519;
      (*s.KeyPurposes)[k.PublicKeyEd25519] = purpose;
    }
    (*s.Manifests)[purpose] = Watermark{v.Manifest.Revision, v.Digest, encoding::ToBytes(copy)};
    return {};
  });
}

Result<crypto::Ed25519PublicKey> Verifier::LookupKey(const Context& ctx, std::string_view purpose,
                                                     std::string_view keyID, Time now) const {
  if (!store_) return Fail(Errorf("%w: no verifier", ErrInvalid));
  if (!validPurpose(purpose)) return Fail(Errorf("%w: purpose %q is unknown", ErrInvalid, purpose));
  if (!stableID(keyID)) return Fail(Errorf("%w: key id %q is not a stable identifier", ErrInvalid, keyID));
  crypto::Ed25519PublicKey out{};
  QB_CHECK(store_->Read(ctx, [&](const State& s) -> Error {
    QB_CHECK(current(s));
    const Watermark* stored = nullptr;
    if (s.Manifests) {
      if (auto it = s.Manifests->find(std::string(purpose)); it != s.Manifests->end()) stored = &it->second;
    }
    if (stored == nullptr) return Errorf("%w: no trust manifest for %q", ErrUntrusted, purpose);
    // Uses the roots of the present configuration, so a manifest signed by a root since removed
    // stops yielding keys without being deleted. The signing time is tested against this now as
    // well: a lookup set ten minutes before it is refused.
    VerifiedManifest v =
        QB_TRY(verifyManifest(encoding::AsText(stored->Wire), s.Config.ManifestRoots, purpose, purpose, now));
    // The wire can be validly signed and still not be the one the watermark was written for; this
    // ties the two together.
    if (v.Digest != stored->Digest || v.Manifest.Revision != stored->Revision) {
      return Errorf("%w: stored manifest of %q does not match its watermark", ErrRollback, purpose);
    }
    auto key = std::find_if(v.Manifest.Keys.begin(), v.Manifest.Keys.end(),
                            [&](const ManifestKey& k) { return k.KeyID == keyID; });
    if (key == v.Manifest.Keys.end()) return Errorf("%w: no key %q for %q", ErrUntrusted, keyID, purpose);
    Time from = QB_TRY(parseTime(key->ActiveFrom));
    Time until = QB_TRY(parseTime(key->ActiveUntil));
    if (key->Status != "ACTIVE") return Errorf("%w: key %q is %s", ErrUntrusted, keyID, key->Status);
    // A key valid from 10:00 until 11:00 is found at 10:00 and refused at 11:00.
    if (now < from || !(now < until)) return Errorf("%w: key %q is outside its window", ErrUntrusted, keyID);
    encoding::Bytes raw = QB_TRY(decodeBase64(key->PublicKeyEd25519, 32));
    // Fits exactly: the decoding above asked for 32 bytes, the size of the key.
    std::copy(raw.begin(), raw.end(), out.begin());
    return {};
  }));
  return out;
}

Result<ManifestClient> NewManifestClient(std::string_view controlEndpoint, const std::optional<http::Client>& client,
                                         Verifier verifier) {
  auto invalid = [&](std::string_view reason) {
    return Fail(Errorf("%w: control endpoint %q %s", ErrInvalid, controlEndpoint, reason));
  };
  std::optional<std::string> origin = ControlEndpointOrigin(controlEndpoint);
  if (!origin) return invalid("is not a plain wss control connect URL");
  if (!client) return Fail(Errorf("%w: no http client", ErrInvalid));
  if (!verifier.Opened()) return Fail(Errorf("%w: no verifier", ErrInvalid));
  ManifestClient out;
  // http::Client never follows a redirect: a 3xx comes back as the response.
  // Manifests are fetched with the identity encoding, so that the declared
  // length is the length of the manifest itself. A client that already asks
  // for it is shared as it is: a client with a certificate cannot be made
  // again from its options, whose private key was wiped once it was loaded.
  if (client->options().identity_encoding) {
    out.client_ = *client;
  } else {
    // Works on a copy of the options, so the caller's own client keeps the encoding it was made
    // with.
    http::Options options = client->options();
    options.identity_encoding = true;
    Result<http::Client> copy = http::Client::New(std::move(options));
    if (!copy) return Fail(Errorf("%w: http client: %w", ErrInvalid, copy.error()));
    out.client_ = std::move(*copy);
  }
  out.origin_ = std::move(*origin);
  out.verifier_ = std::move(verifier);
  return out;
}

Error ManifestClient::Refresh(const Context& ctx, std::string_view purpose, Time now) const {
  if (!client_) return Errorf("%w: no manifest client", ErrInvalid);
  // Must stay ahead of the fetch: fetchManifest puts purpose into the URL as it is, without
  // escaping.
  if (!validPurpose(purpose)) return Errorf("%w: purpose %q is unknown", ErrInvalid, purpose);
  if (now == Time{}) return Errorf("%w: no time", ErrInvalid);
  return fetchManifest(ctx, purpose, now);
}

Error ManifestClient::fetchManifest(const Context& ctx, std::string_view purpose, Time now) const {
  const std::string target = origin_ + std::string(kManifestPath) + std::string(purpose);
  http::Request request{.method = "GET", .url = target};
  request.headers.Set("Accept", "application/json");

  // Checked on the head, before any body byte is taken.
  std::optional<std::uint64_t> declared;
  // Filled by the handlers, which hold these variables by reference, and read once Do has
  // returned. Together, refused and overflow tell a refusal made here from a failure of the
  // transport.
  Error refused;
  std::string body;
  bool overflow = false;
  http::BodyHandler handler;
  handler.on_response = [&](const http::Response& res) -> Error {
    // The first test that fails names the reason, so a 302 with a target is reported as a redirect
    // and not as a bad status.
    if (!res.redirect_url.empty()) refused = untrusted("is a redirect");
    else if (res.status != 200) refused = Errorf("%w: trust manifest response status %d", ErrUntrusted, res.status);
    else if (res.Header("Content-Range")) refused = untrusted("carries Content-Range");
    else if (auto length = res.Header("Content-Length"); !length) refused = untrusted("declares no length");
    else if (declared = http::ParseContentLength(*length);
             !declared || *declared < 1 || *declared > maximumTrustManifestResponseBytes) {
      refused = untrusted("declares a length outside 1 to 65536");
    } else if (auto type = res.Header("Content-Type"); !type) {
      refused = untrusted("has no Content-Type");
    } else {
      // Parameters after the media type do not matter, but letter case does: "application/json;
      // charset=utf-8" passes and "Application/JSON" does not.
      if (http::MediaTypeAsWritten(*type) != "application/json") refused = untrusted("is not application/json");
    }
    return refused;
  };
  handler.on_body = [&](std::string_view chunk) -> Error {
    // Tested before appending, so body never grows past the limit: with 65530 bytes held, a chunk
    // of 6 fits and one of 7 is refused.
    if (body.size() + chunk.size() > maximumTrustManifestResponseBytes) {
      overflow = true;
      return untrusted("body exceeds 65536 bytes");
    }
    body.append(chunk);
    return {};
  };
  http::Request sent = request;
  // One byte above the handler's own limit, so that the 65537th byte reaches on_body and is
  // refused there as ErrUntrusted.
  sent.max_body_bytes = maximumTrustManifestResponseBytes + 1;
  Result<http::Response> res = client_->Do(ctx, sent, handler);
  if (!res) {
    if (refused || overflow) return res.error();
    const http::Failure* failure = As<http::Failure>(res.error());
    // A body that breaks off counts as a bad response, and the joined error still holds the
    // transport's cause. Failures in other phases, such as connecting, do not become ErrUntrusted,
    // so a caller can tell an unreachable service from a bad answer.
    if (failure != nullptr && failure->phase == http::Phase::kResponseBody) {
      return Join(untrusted("body could not be read"), res.error());
    }
    return Errorf("fetch game host trust manifest: %w", res.error());
  }
  // Catches a body that ended without an error but short of its length, such as 119 bytes where
  // 120 were declared.
  if (!declared || body.size() != *declared) return untrusted("body differs from its declared length");
  return verifier_.AcceptManifest(ctx, body, purpose, purpose, now);
}

}  // namespace qb::gamehost::trust
