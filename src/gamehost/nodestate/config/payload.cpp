/*
 * Checks an incoming configuration payload and computes the digest over its content.
 * ValidateControlSnapshot first settles the revision, counts and documents, then examines the
 * envelopes, pairs them with the markers and compares the digest last. Its failures return the
 * same ErrInvalidControlFrame, with no hint of which check failed. The digest covers the documents
 * as raw bytes, which is why canonicalConfigObject insists on fixed key order, spacing and string
 * escapes.
 */
#include "gamehost/nodestate/config/payload.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/config/secrets.h"

namespace qb::gamehost {

namespace {

constexpr std::size_t kMaxCanonicalObjectBytes = 262144;
constexpr std::size_t kMaxCanonicalStringBytes = 65536;
constexpr std::size_t kMaxMarkers = 64;
constexpr std::size_t kMaxEnvelopes = 64;
constexpr std::size_t kMaxCiphertextBytes = 16384;
// Equals 12 times 16384, so twelve ciphertexts of the largest size use it up although 64 envelopes
// are allowed.
constexpr std::size_t kCiphertextBudget = 196608;
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;

// Writes the most significant byte first whatever the machine's byte order, so 258 is hashed as 0,
// 0, 1, 2.
void putBE32(crypto::Sha256& h, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  h.Update(encoding::ByteView(b, 4));
}

// Digits only, leading zeros allowed, 1 to 2^63 - 1.
std::optional<std::uint64_t> parseRevision(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 922337203685477580, a digit 7 gives exactly
    // 2^63 - 1 and passes, while for 8 the quotient drops to 922337203685477579 and the text is
    // refused.
    if (v > (kMaxRevision - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Refuses "0" and "000", which the loop accepts.
  if (v == 0) return std::nullopt;
  return v;
}

bool lowerHex64(std::string_view s) { return encoding::IsSHA256Hex(s); }

// Accepts only booleans, numbers and strings; null, arrays and objects reach the default.
// Exponents and "-0" are refused because they are second spellings of numbers such as 1000 and 0.
bool canonicalValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      return true;
    case json::Kind::kNumber: {
      const std::string& t = v.number_text();
      return t.find_first_of("eE") == std::string::npos && t != "-0";
    }
    case json::Kind::kString: {
      const std::string& s = v.string_value();
      if (s.size() > kMaxCanonicalStringBytes || encoding::ContainsControl(s, encoding::kAllControls)) return false;
      auto nfc = unicode::IsNFC(s);
      // A normalization check that itself fails counts as not canonical.
      return nfc && *nfc;
    }
    default:
      return false;
  }
}

}  // namespace

// The length prefix keeps neighbouring fields apart: without it "ab" then "c" would hash like "a"
// then "bc". Data must be shorter than 2^32 bytes for the prefix to hold its length.
void configLP32(crypto::Sha256& h, encoding::ByteView data) {
  putBE32(h, static_cast<std::uint32_t>(data.size()));
  h.Update(data);
}

// The field order is part of the result, and so is the order of the markers. The config revision
// and the envelopes are not hashed, so sealing the same secret anew leaves the digest unchanged.
Digest ConfigApplyDigest(const ApplyConfigPayload& p) {
  crypto::Sha256 h;
  h.Update(kConfigApplyTag);
  const std::uint8_t zero = 0;
  h.Update(encoding::ByteView(&zero, 1));
  configLP32(h, encoding::AsBytes(p.AdapterSchemaRevision));
  configLP32(h, p.CanonicalKnownValuesJSON);
  configLP32(h, p.CanonicalAdvancedValuesJSON);
  putBE32(h, static_cast<std::uint32_t>(p.SecretMarkers.size()));
  for (const ConfigSecretMarker& m : p.SecretMarkers) {
    configLP32(h, encoding::AsBytes(m.FieldID));
    const std::uint8_t flag = m.IsSet ? 1 : 0;
    h.Update(encoding::ByteView(&flag, 1));
  }
  return h.Final();
}

// Rebuilds the text from the parsed members and demands an exact match. {"b":1,"a":true} is
// rebuilt as {"a":true,"b":1} and refused, as is any text with blanks between tokens.
bool canonicalConfigObject(encoding::ByteView data) {
  std::string_view text = encoding::AsText(data);
  if (text.empty() || text.size() > kMaxCanonicalObjectBytes || !encoding::ValidUTF8(text)) return false;
  json::ReadOptions opts;
  opts.max_bytes = kMaxCanonicalObjectBytes;
  opts.max_depth = 2;  // the object and, at most, one refused container inside it
  // The final comparison would not catch duplicates: {"a":1,"a":1} would be rebuilt to the same
  // text.
  opts.allow_duplicate_keys = false;
  auto doc = json::Parse(text, opts);
  if (!doc || !doc->is_object()) return false;
  // Points into doc, which must stay alive until the text has been rebuilt.
  std::vector<const json::Member*> members;
  for (const json::Member& m : doc->object()) {
    if (!validConfigField(m.key) || !canonicalValue(m.value)) return false;
    members.push_back(&m);
  }
  std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::string canonical = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) canonical += ',';
    if (json::AppendString(canonical, members[i]->key)) return false;
    canonical += ':';
    const json::Value& v = members[i]->value;
    if (v.is_bool()) {
      canonical += v.bool_value() ? "true" : "false";
    } else if (v.is_number()) {
      canonical += v.number_text();
    } else if (json::AppendString(canonical, v.string_value())) {
      return false;
    }
  }
  canonical += '}';
  return canonical == text;
}

Error ValidateControlSnapshot(std::string_view host_id, std::string_view instance_id,
                              const ApplyConfigPayload& p) {
  const Error& bad = ErrInvalidControlFrame;
  auto revision = parseRevision(p.ConfigRevision);
  if (!revision || !lowerHex64(p.AdapterSchemaRevision)) return bad;
  if (!p.SecretEnvelopes.empty() || p.SecretMarkers.size() > kMaxMarkers ||
      p.TypedSecretEnvelopes.size() > kMaxEnvelopes) {
    return bad;
  }
  if (!canonicalConfigObject(p.CanonicalKnownValuesJSON) || !canonicalConfigObject(p.CanonicalAdvancedValuesJSON)) {
    return bad;
  }
  std::map<std::string_view, bool> envelopes;  // field ID -> matched by a marker
  std::size_t ciphertext_total = 0;
  for (const ConfigSecretEnvelope& e : p.TypedSecretEnvelopes) {
    if (envelopes.contains(e.FieldID) || !validConfigField(e.FieldID)) return bad;
    if (e.HostKeyVersion < 1 || e.HostKeyVersion > kMaxRevision) return bad;
    if (e.SourceConfigRevision < 1 || e.SourceConfigRevision > *revision) return bad;
    if (e.Enc.size() != 32 || e.Ciphertext.size() < 17 || e.Ciphertext.size() > kMaxCiphertextBytes) return bad;
    ciphertext_total += e.Ciphertext.size();
    if (ciphertext_total > kCiphertextBudget) return bad;
    // Recomputed from this host and instance, so an envelope whose hash was made for another host,
    // instance, field, key version or source revision is refused without opening it.
    auto aad = ConfigSecretAAD(host_id, instance_id, e.FieldID, e.HostKeyVersion, e.SourceConfigRevision);
    if (crypto::Sha256Sum(aad) != e.AADSHA256) return bad;
    envelopes.emplace(e.FieldID, false);
  }
  const std::string* previous = nullptr;
  for (const ConfigSecretMarker& m : p.SecretMarkers) {
    if (!validConfigField(m.FieldID)) return bad;
    // Strictly ascending order rules out duplicate markers and gives a set of markers one order,
    // and so one digest.
    if (previous && !(*previous < m.FieldID)) return bad;
    previous = &m.FieldID;
    auto it = envelopes.find(m.FieldID);
    // A set marker needs an envelope, and an unset one must have none.
    if (m.IsSet != (it != envelopes.end())) return bad;
    if (it != envelopes.end()) {
      if (it->second) return bad;
      it->second = true;
    }
  }
  // Finds envelopes that no marker named, which the loop over the markers cannot notice.
  for (const auto& [field, matched] : envelopes) {
    if (!matched) return bad;
  }
  // Comes last, when document sizes and the marker count are known to be within limits.
  if (ConfigApplyDigest(p) != p.ContentSHA256) return bad;
  return {};
}

}  // namespace qb::gamehost
