/*
 * Turns signed mod source descriptors into checked structs and decides whether to trust them.
 * CanonicalModSource parses the wire text, checks its shape and yields two canonical texts: the
 * whole object, which is hashed and stored, and the signing input, which the signature covers.
 * AcceptModSource runs that first, then checks the manifest key, the signature and the stored
 * watermark inside one store Update, which also writes the new watermark. AllowsDownloadURL works
 * from the struct's allowlist alone and needs no store.
 */
#include "gamehost/nodestate/trust/mod_source.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/netip/netip.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"
#include "gamehost/nodestate/trust/closed_decode.h"
#include "gamehost/nodestate/trust/manifest.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::trust {

namespace {

// Part of the signed bytes: a signer that uses another tag, or a change here, makes signatures
// fail to verify.
constexpr std::string_view kSigningContext = "quillbrook/game-mod-source/v1";
constexpr std::string_view kModSourcePurpose = "mod_source";
constexpr std::string_view kCurseForge = "CURSEFORGE_ASA_V1";
constexpr std::string_view kSteamWorkshop = "STEAM_WORKSHOP_V1";
// The bound is inclusive, and the refusal in AcceptModSource spells it out as 5 minutes, so change
// both together.
constexpr auto kSignedAtSkew = std::chrono::seconds(300);
constexpr std::size_t kMaxAllowlist = 64;
// The size of this array also fixes the member count in CanonicalModSource: eight names, or nine
// with sealed_credential.
constexpr std::array<std::string_view, 8> kRequired = {"source_id",      "channel_type", "revision",
                                                       "signed_at",      "signing_key_id", "signature",
                                                       "api_endpoint",   "download_host_allowlist"};

// The reason continues the words "mod source", so it is written without a subject, as in "is not
// an object".
Error invalid(std::string_view reason) { return Errorf("%w: mod source %s", ErrInvalid, reason); }

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z_][A-Za-z0-9_-]{0,127}$
bool validModSourceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (!(isLower(id[0]) || isUpper(id[0]) || id[0] == '_')) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return isLower(c) || isUpper(c) || isDigit(c) || c == '_' || c == '-'; });
}

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool validDNSLabel(std::string_view label) {
  // The empty test comes first because front() and back() need a character. It also refuses "a..b"
  // and a trailing dot, which both give an empty label.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

std::string steamEndpoint() { return std::string(SteamWebAPIOrigin) + std::string(SteamPublishedFileDetailsPath); }

// The tag holds no zero byte, so the first zero marks where the body starts and a tag cannot run
// into the text after it.
std::string withContext(std::string_view body) {
  std::string out;
  out.reserve(kSigningContext.size() + 1 + body.size());
  out.append(kSigningContext);
  out.push_back('\0');
  out.append(body);
  return out;
}

bool memberAllowed(std::string_view name) {
  return name == "sealed_credential" || std::find(kRequired.begin(), kRequired.end(), name) != kRequired.end();
}

Error checkCredential(const json::Value& v) {
  // Two members with both names found leaves no room for an unknown or repeated one, and makes the
  // two dereferences below valid.
  if (!v.is_object() || v.object().size() != 2 || v.Find("enc") == nullptr || v.Find("ciphertext") == nullptr) {
    return invalid("sealed credential does not have exactly enc and ciphertext");
  }
  const json::Value& enc = *v.Find("enc");
  const json::Value& ciphertext = *v.Find("ciphertext");
  if (!enc.is_string() || !decodeBase64(enc.string_value(), 32)) return invalid("sealed credential enc is invalid");
  if (!ciphertext.is_string()) return invalid("sealed credential ciphertext is invalid");
  Result<encoding::Bytes> ct = decodeBase64(ciphertext.string_value(), -1);
  // The limits apply to the decoded bytes, not to the base64 text: 16 bytes fail, 17 pass.
  if (!ct || ct->size() < 17 || ct->size() > 16400) return invalid("sealed credential ciphertext is invalid");
  return {};
}

}  // namespace

bool validDownloadSuffix(std::string_view host) {
  if (host.empty() || host.size() > 253 || netip::ParseAddr(host)) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  // Walks the labels from left to right. For "cdn.example.org" start takes 0, 4 and 12, which
  // gives three labels. After a trailing dot start equals the size, and substr then yields an
  // empty label that is refused.
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (!validDNSLabel(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool ModSource::AllowsDownloadURL(std::string_view raw) const {
  // Some URL parsers read a backslash as a slash and would find another host than the one cut out
  // below.
  if (raw.find_first_of("\\\r\n") != std::string_view::npos) return false;
  // A URL parser refuses control characters anywhere.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  constexpr std::string_view scheme = "https://";
  if (raw.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), raw.begin(),
                  [](char want, char got) { return want == (isUpper(got) ? static_cast<char>(got - 'A' + 'a') : got); })) {
    return false;  // another scheme, or an opaque "https:" form
  }
  if (raw.find('#') != std::string_view::npos) return false;
  const std::string_view rest = raw.substr(scheme.size());
  // With neither "/" nor "?" the search gives npos and the whole rest is the host. A "#" was
  // refused above, so it cannot end the host here.
  const std::string_view host = rest.substr(0, rest.find_first_of("/?"));
  // No user information, no port (which also keeps IPv6 literals out).
  if (host.find_first_of("@:[]") != std::string_view::npos) return false;
  if (!validDownloadSuffix(host)) return false;
  return std::any_of(DownloadHostAllowlist.begin(), DownloadHostAllowlist.end(), [&](const std::string& entry) {
    // Entries are checked again because a ModSource can be filled in without passing through
    // CanonicalModSource. A bad entry is skipped and the others still count.
    if (!validDownloadSuffix(entry)) return false;
    // The character before the suffix must be a dot. For "evilforgecdn.net" and "forgecdn.net" the
    // index is 16 - 12 - 1 = 3, an "l", so it fails; for "edge.forgecdn.net" it is 4, the dot. The
    // size test keeps the index from wrapping below zero.
    return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                             host[host.size() - entry.size() - 1] == '.');
  });
}

Result<CanonicalModSourceResult> CanonicalModSource(std::string_view wire) {
  json::Value value = QB_TRY(detail::readClosed(wire));
  if (!value.is_object()) return Fail(invalid("is not an object"));
  const json::Value::Object& members = value.object();
  for (std::string_view name : kRequired) {
    if (value.Find(name) == nullptr) return Fail(Errorf("%w: mod source lacks %q", ErrInvalid, name));
  }
  // Ten members stop here. Nine members with a stranger in place of the credential pass the count
  // and are caught by the name loop below.
  if (members.size() != kRequired.size() && members.size() != kRequired.size() + 1) {
    return Fail(invalid("has an unknown member"));
  }
  for (const json::Member& m : members) {
    if (!memberAllowed(m.key)) return Fail(Errorf("%w: mod source member %q is unknown", ErrInvalid, m.key));
  }
  const json::Value& revision = *value.Find("revision");
  if (!revision.is_number() || !exactInteger(revision.number_text()) || !revision.Int64()) {
    return Fail(invalid("revision is not a positive integer"));
  }
  ModSource source;
  if (Error err = json::Decode(value, source, json::DecodeOptions::Strict()); err) {
    return Fail(Errorf("%w: mod source: %w", ErrInvalid, err));
  }
  if (!validModSourceID(source.SourceID)) return Fail(invalid("id is invalid"));
  if (!stableID(source.SigningKeyID)) return Fail(invalid("signing key id is not a stable identifier"));
  // The parsed time and the decoded signature are dropped: this step settles only that they are
  // well formed, and AcceptModSource parses them again when it needs the values.
  QB_CHECK(parseTime(source.SignedAt));
  QB_CHECK(decodeBase64(source.Signature, 64));
  // Looked up in the JSON tree rather than in source.SealedCredential, so that a member written as
  // null still counts as present.
  const json::Value* credential = value.Find("sealed_credential");
  if (source.ChannelType == kCurseForge) {
    if (source.APIEndpoint != CurseForgeAPIOrigin) return Fail(invalid("endpoint is not the CurseForge API origin"));
  } else if (source.ChannelType == kSteamWorkshop) {
    if (source.APIEndpoint != steamEndpoint()) return Fail(invalid("endpoint is not the Steam Web API endpoint"));
    if (credential != nullptr) return Fail(invalid("of the Steam Workshop carries a credential"));
  } else {
    return Fail(Errorf("%w: mod source channel type %q is unknown", ErrInvalid, source.ChannelType));
  }
  // A credential is optional for CurseForge, so its absence is no error.
  if (credential != nullptr) QB_CHECK(checkCredential(*credential));
  const std::vector<std::string>& allow = source.DownloadHostAllowlist;
  if (allow.empty() || allow.size() > kMaxAllowlist) return Fail(invalid("allowlist is not 1 to 64 entries"));
  // Holds views into the strings of source, so source may be moved only after this loop.
  std::set<std::string_view> seen;
  for (const std::string& entry : allow) {
    if (!validDownloadSuffix(entry)) return Fail(Errorf("%w: mod source allowlist entry %q is invalid", ErrInvalid, entry));
    if (!seen.insert(entry).second) return Fail(Errorf("%w: mod source allowlist entry %q repeats", ErrInvalid, entry));
  }

  // Built from the parsed JSON rather than from the struct, so two wires that differ only in white
  // space or member order get the same text and the same digest.
  Result<std::string> canonical = canonicaljson::CanonicalJSON(value);
  if (!canonical) return Fail(Errorf("%w: mod source canonical form: %w", ErrInvalid, canonical.error()));
  // A signature cannot cover itself, so it is removed from a copy; value stays whole.
  json::Value body = value;
  std::erase_if(body.object(), [](const json::Member& m) { return m.key == "signature"; });
  Result<std::string> signed_body = canonicaljson::CanonicalJSON(body);
  if (!signed_body) return Fail(Errorf("%w: mod source canonical form: %w", ErrInvalid, signed_body.error()));
  CanonicalModSourceResult out;
  out.Source = std::move(source);
  out.Canonical = std::move(*canonical);
  out.SigningInput = withContext(*signed_body);
  return out;
}

// Errors of shape come back before the store is touched. The caller names the source it wants, so
// a validly signed descriptor of another source is refused.
Result<ModSource> Verifier::AcceptModSource(const Context& ctx, std::string_view wire, std::string_view sourceID,
                                            Time now) const {
  CanonicalModSourceResult c = QB_TRY(CanonicalModSource(wire));
  if (!store_) return Fail(Errorf("%w: no verifier", ErrUntrusted));
  if (c.Source.SourceID != sourceID) {
    return Fail(Errorf("%w: mod source %q is not the requested %q", ErrUntrusted, c.Source.SourceID, sourceID));
  }
  if (now == Time{}) return Fail(Errorf("%w: no time", ErrUntrusted));
  const Time signedAt = QB_TRY(parseTime(c.Source.SignedAt));
  // With now at 13:00:00, a stamp of 13:05:00 passes and 13:05:01 fails. Age is not limited here;
  // old descriptors are held back by the revision watermark.
  if (signedAt > now + kSignedAtSkew) {
    return Fail(Errorf("%w: mod source signed at %s, more than 5 minutes ahead", ErrUntrusted, c.Source.SignedAt));
  }
  // Covers the signature too, so the same body signed by another key has another digest.
  const Digest digest = crypto::Sha256Sum(c.Canonical);
  // The checks and the write work on the same State, so the watermark compared is the one
  // replaced.
  QB_CHECK(store_->Update(ctx, [&](State& s) -> Error {
    QB_CHECK(current(s));
    const Watermark* manifest = nullptr;
    if (s.Manifests) {
      if (auto it = s.Manifests->find(std::string(kModSourcePurpose)); it != s.Manifests->end()) {
        manifest = &it->second;
      }
    }
    if (manifest == nullptr) return Errorf("%w: no trust manifest for %q", ErrUntrusted, kModSourcePurpose);
    // The stored manifest is verified again at the present time against the configured roots,
    // instead of relying on its having passed when it was stored.
    VerifiedManifest v = QB_TRY(verifyManifest(encoding::AsText(manifest->Wire), s.Config.ManifestRoots,
                                               kModSourcePurpose, kModSourcePurpose, now));
    if (v.Digest != manifest->Digest || v.Manifest.Revision != manifest->Revision) {
      return Errorf("%w: stored manifest of %q does not match its watermark", ErrRollback, kModSourcePurpose);
    }
    auto key = std::find_if(v.Manifest.Keys.begin(), v.Manifest.Keys.end(),
                            [&](const ManifestKey& k) { return k.KeyID == c.Source.SigningKeyID; });
    if (key == v.Manifest.Keys.end()) {
      return Errorf("%w: no key %q for %q", ErrUntrusted, c.Source.SigningKeyID, kModSourcePurpose);
    }
    const Time from = QB_TRY(parseTime(key->ActiveFrom));
    const Time until = QB_TRY(parseTime(key->ActiveUntil));
    const encoding::Bytes raw = QB_TRY(decodeBase64(key->PublicKeyEd25519, 32));
    const encoding::Bytes sig = QB_TRY(decodeBase64(c.Source.Signature, 64));
    // The window includes its start and excludes its end: now equal to until is refused. Status
    // and window are tested before the signature, and one message covers all these failures.
    if (key->Status != "ACTIVE" || now < from || !(now < until) ||
        !crypto::Ed25519Verify(raw, encoding::AsBytes(c.SigningInput), sig)) {
      return Errorf("%w: mod source %q is signed by no active key", ErrUntrusted, sourceID);
    }

    const std::string id(sourceID);
    if (s.ModSources) {
      if (auto it = s.ModSources->find(id); it != s.ModSources->end()) {
        const Watermark& old = it->second;
        // The stored wire must still yield the same id, revision and digest before old.Revision is
        // used as the floor.
        Result<CanonicalModSourceResult> stored = CanonicalModSource(encoding::AsText(old.Wire));
        if (!stored || stored->Source.SourceID != id || stored->Source.Revision != old.Revision ||
            crypto::Sha256Sum(stored->Canonical) != old.Digest) {
          return Errorf("%w: stored mod source %q is damaged", ErrInvalid, id);
        }
        // With revision 3 stored, 2 is refused, 3 passes only with the same digest, and 4 passes.
        // A source with no entry yet has no floor.
        if (c.Source.Revision < old.Revision) {
          return Errorf("%w: mod source %q revision %d is below %d", ErrRollback, id, c.Source.Revision, old.Revision);
        }
        if (c.Source.Revision == old.Revision && digest != old.Digest) {
          return Errorf("%w: mod source %q revision %d has another digest", ErrRollback, id, c.Source.Revision);
        }
      }
    }
    if (!s.ModSources) s.ModSources.emplace();
    (*s.ModSources)[id] = Watermark{c.Source.Revision, digest, encoding::ToBytes(c.Canonical)};
    return {};
  }));
  // Moved only now, since the callback above reads c by reference.
  return std::move(c.Source);
}

}  // namespace qb::gamehost::trust
