/*
 * Finds one downloadable file for a mod and streams it to a writer under tight bounds. Resolve
 * asks the source's channel for metadata through the short-timeout client, checks each answer
 * strictly and returns an artifact; Download takes that artifact, follows redirects itself on the
 * long-timeout client and accepts the body only if its byte count matches. A CurseForge key is
 * opened separately, before Resolve, which consumes and wipes it. Most failures collapse into one
 * generic error, while an ended context is reported as itself.
 */
#include "gamehost/mods/modchannel/channel_client.h"

#include <charconv>
#include <optional>
#include <set>

#include "base/crypto/hpke.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/time/format.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/trust/errors.h"

namespace qb::gamehost::modchannel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCredentialTag = "quillbrook/gamehosting/mod-source-credential/v1";
constexpr std::size_t kMaximumCredentialBytes = 16384;
constexpr std::size_t kMaximumMetadataBytes = 1048576;
constexpr std::size_t kMaximumMetadataDepth = 16;
constexpr int kMaximumPages = 100;
// Equals 100 pages of 100 files, so a listing with full pages reaches both limits together.
constexpr std::int64_t kMaximumFiles = 10000;
constexpr int kMaximumRequests = 6;  // the first and five redirects

Error refuse() { return ErrModSourceFailed; }

// A failed exchange: the caller's own end comes back as itself.
Error transportFailure(const Context& ctx) {
  // The context is asked first, so a caller who cancelled or ran out of time sees that and not a
  // mod source failure.
  if (Error e = ctx.Err()) return e;
  return refuse();
}

std::string steamEndpoint() {
  return std::string(trust::SteamWebAPIOrigin) + std::string(trust::SteamPublishedFileDetailsPath);
}

// Accepts space to tilde in ASCII. An empty span passes, so callers that need at least one byte
// must check that themselves.
bool printable(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

// No value may lie more than 16 levels below the top-level value.
bool withinDepth(const json::Value& v, std::size_t depth) {
  // The top-level value is at depth 0, so a value at depth 16 passes and one at depth 17 fails the
  // whole document.
  if (depth > kMaximumMetadataDepth) return false;
  if (v.is_object()) {
    for (const json::Member& m : v.object()) {
      if (!withinDepth(m.value, depth + 1)) return false;
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.array()) {
      if (!withinDepth(e, depth + 1)) return false;
    }
  }
  return true;
}

Result<json::Value> readModMetadata(std::string_view body) {
  json::ReadOptions options;
  // The parser's limit is set a little looser than the walk in withinDepth, which has the final
  // say on depth. Duplicate keys are refused so that a lookup by name can have only one answer.
  options.max_depth = kMaximumMetadataDepth + 2;
  options.allow_duplicate_keys = false;
  options.max_bytes = kMaximumMetadataBytes;
  Result<json::Value> doc = json::Parse(body, options);
  if (!doc || !withinDepth(*doc, 0)) return Fail(refuse());
  return doc;
}

// A JSON number whose text is a signed 64-bit decimal integer.
std::optional<std::int64_t> metadataInteger(const json::Value* v) {
  // The whole text must be consumed: 12 gives 12, while 1.0 and 1e3 leave characters unread and
  // give nothing, as does a number beyond 64 bits. No value passes through floating point, so
  // large identifiers stay exact.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->number_text();
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A missing or non-string member becomes an empty string, so callers must still compare or check
// the result.
std::string metadataString(const json::Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

// Equal counts plus every key found means there is no extra key; this relies on readModMetadata
// having refused duplicates.
bool exactKeys(const json::Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object() || v.object().size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (v.Find(k) == nullptr) return false;
  }
  return true;
}

// Only the brackets are escaped, so publishedfileids[0] becomes publishedfileids%5B0%5D. Other
// reserved characters pass through unchanged, which makes this unfit for arbitrary form keys.
std::string formEncodeBrackets(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

// Clears the credential's bytes when the call ends, whatever its path.
struct WipeOnExit {
  // A view of the caller's memory, not a copy, so the caller's own buffer is cleared and must
  // outlive this object.
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { crypto::Wipe(bytes); }
};

}  // namespace

Result<ModChannelClient> NewModChannelClient(const http::Client& client) {
  http::Options options = client.options();
  if (options.client_certificate.has_value()) return Fail(refuse());
  // The bytes hashed must be the bytes served: no content decoding.
  options.identity_encoding = true;
  options.total_timeout = 30s;
  Result<http::Client> api = http::Client::New(options);
  if (!api) return Fail(refuse());
  // The same options serve both clients; only the time limit differs, because a large file needs
  // far longer than a metadata answer.
  options.total_timeout = 30min;
  Result<http::Client> download = http::Client::New(options);
  if (!download) return Fail(refuse());
  return ModChannelClient(std::move(*api), std::move(*download));
}

Result<http::Response> ModChannelClient::exchange(const Context& ctx, const http::Request& request) const {
  // Works on a copy so that the body cap can be set and this copy's headers wiped; the caller
  // still has to wipe its own.
  http::Request r = request;
  r.max_body_bytes = kMaximumMetadataBytes;
  Result<http::Response> res = api_.Do(ctx, r);
  // Done before the result is examined, so the key is cleared from the headers on failure too.
  r.headers.Wipe();
  if (!res) {
    // An oversized body is the channel's fault, so it is a refusal even if the context has ended
    // meanwhile.
    if (Is(res.error(), http::ErrBodyTooLarge)) return Fail(refuse());
    return Fail(transportFailure(ctx));
  }
  return res;
}

namespace {

// One request whose answer must be one JSON object of at most 1 MiB.
Result<json::Value> metadata(const std::function<Result<http::Response>(const http::Request&)>& send,
                             std::string_view method, std::string target, std::string body,
                             std::span<const std::uint8_t> credential) {
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(target);
  req.body = std::move(body);
  req.headers.Set("Accept", "application/json");
  if (method == "POST") req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  crypto::SecretBytes key(credential);
  // An empty credential sends no key header at all, which is how the Steam request goes out.
  if (!key.empty()) req.headers.Set("x-api-key", std::string(key.text()));
  Result<http::Response> res = send(req);
  req.headers.Wipe();
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(refuse());
  // A malformed or too large announced length is refused. The header may be absent, so the
  // received size is checked again below.
  if (auto length = res->Header("Content-Length")) {
    auto n = http::ParseContentLength(*length);
    if (!n || *n > kMaximumMetadataBytes) return Fail(refuse());
  }
  if (res->body.size() > kMaximumMetadataBytes || !encoding::ValidUTF8(res->body)) return Fail(refuse());
  json::Value doc = QB_TRY(readModMetadata(res->body));
  if (!doc.is_object()) return Fail(refuse());
  return doc;
}

}  // namespace

Result<ModArtifact> ModChannelClient::Resolve(const Context& ctx, const trust::ModSource& source,
                                              std::string_view modID, std::span<std::uint8_t> credential) const {
  // Declared before the first check, so that every return below, including the early ones inside
  // QB_TRY, clears the credential.
  WipeOnExit wipe{credential};
  if (!decimalModID(modID)) return Fail(refuse());
  auto send = [&](const http::Request& r) { return exchange(ctx, r); };
  if (source.ChannelType == kSteamWorkshopChannel) {
    // The endpoint must match the built-in one exactly, and a credential supplied for this channel
    // is refused, not ignored.
    if (source.APIEndpoint != steamEndpoint() || !credential.empty()) return Fail(refuse());
    std::string form = "itemcount=1&" + formEncodeBrackets("publishedfileids[0]") + "=" + std::string(modID);
    json::Value doc = QB_TRY(metadata(send, "POST", source.APIEndpoint, std::move(form), {}));
    if (!exactKeys(doc, {"response"})) return Fail(refuse());
    const json::Value* response = doc.Find("response");
    if (!response->is_object()) return Fail(refuse());
    const json::Value* details = response->Find("publishedfiledetails");
    if (details == nullptr || !details->is_array() || details->array().size() != 1 ||
        !details->array()[0].is_object()) {
      return Fail(refuse());
    }
    const json::Value& entry = details->array()[0];
    std::string fileID = metadataString(entry.Find("publishedfileid"));
    // These stay optional until the combined check below. An absent result compares unequal to 1
    // and is refused like any other value, and the size and time are dereferenced only after their
    // presence is tested.
    auto result = metadataInteger(entry.Find("result"));
    auto size = metadataInteger(entry.Find("file_size"));
    auto updated = metadataInteger(entry.Find("time_updated"));
    std::string url = metadataString(entry.Find("file_url"));
    // An update time past what Time holds (about 2262) is no time either.
    if (fileID != modID || result != 1 || !size || *size < 1 || *size > kMaximumModSizeBytes || !updated ||
        *updated <= 0 || *updated > kMaxUnixMilli / 1000 || !source.AllowsDownloadURL(url)) {
      return Fail(refuse());
    }
    return ModArtifact{std::string(modID), fileID, url, *size, Time(std::chrono::seconds(*updated))};
  }
  if (source.ChannelType != kCurseForgeChannel) return Fail(refuse());
  // The key goes into a request header, so it must be printable; an empty one passes here and is
  // simply not sent.
  if (source.APIEndpoint != trust::CurseForgeAPIOrigin || credential.size() > kMaximumCredentialBytes ||
      !printable(credential)) {
    return Fail(refuse());
  }
  // State carried across pages: index counts the files received so far and is the next page's
  // offset, total is the count claimed by the previous page, and seen holds every file id met.
  std::int64_t index = 0;
  std::optional<std::int64_t> total;
  std::set<std::int64_t> seen;
  std::optional<ModArtifact> selection;
  std::int64_t selectedID = 0;
  for (int page = 0;; ++page) {
    // Bounds the loop whatever the server claims. With pages of only 50 files, the page limit ends
    // it after 5,000 files, before the file limit does.
    if (page >= kMaximumPages || index >= kMaximumFiles) return Fail(refuse());
    std::string target = source.APIEndpoint + "/v1/mods/" + std::string(modID) +
                         "/files?index=" + std::to_string(index) + "&pageSize=100";
    json::Value doc = QB_TRY(metadata(send, "GET", std::move(target), "", credential));
    if (!exactKeys(doc, {"data", "pagination"})) return Fail(refuse());
    const json::Value* data = doc.Find("data");
    const json::Value* pagination = doc.Find("pagination");
    if (!data->is_array() || data->array().size() > 100 || !pagination->is_object()) return Fail(refuse());
    auto pIndex = metadataInteger(pagination->Find("index"));
    auto pCount = metadataInteger(pagination->Find("resultCount"));
    auto pTotal = metadataInteger(pagination->Find("totalCount"));
    auto pSize = metadataInteger(pagination->Find("pageSize"));
    // The page must echo the offset and page size that were requested, and its count must match
    // the array, since index advances by that count.
    if (!pIndex || !pCount || !pTotal || !pSize || *pSize != 100 || *pIndex != index ||
        *pCount != static_cast<std::int64_t>(data->array().size()) || *pTotal > kMaximumFiles) {
      return Fail(refuse());
    }
    index += *pCount;
    // The claimed total may not fall below what has arrived or change between pages. A total of
    // 250 is read as 100, 100 and 50 files, moving index to 100, 200 and 250.
    if (*pTotal < index || (total && *total != *pTotal)) return Fail(refuse());
    for (const json::Value& file : data->array()) {
      if (!file.is_object()) return Fail(refuse());
      auto id = metadataInteger(file.Find("id"));
      auto mod = metadataInteger(file.Find("modId"));
      auto release = metadataInteger(file.Find("releaseType"));
      const json::Value* available = file.Find("isAvailable");
      // A repeated id would mean overlapping pages, so it fails the lookup. The mod id is compared
      // as text, so it must match the requested spelling exactly.
      if (!id || *id <= 0 || seen.contains(*id) || !mod || std::to_string(*mod) != modID || !release ||
          available == nullptr || !available->is_bool()) {
        return Fail(refuse());
      }
      seen.insert(*id);
      // Skipped files have passed only the checks above; their date, length and URL are never
      // examined.
      if (*release != 1 || !available->bool_value()) continue;
      const json::Value* date = file.Find("fileDate");
      if (date == nullptr || !date->is_string()) return Fail(refuse());
      Result<Time> when = ParseRFC3339(date->string_value());
      auto length = metadataInteger(file.Find("fileLength"));
      std::string url = metadataString(file.Find("downloadUrl"));
      // An eligible file with a bad field fails the whole lookup. Skipping it would silently
      // select an older file.
      if (!when || !length || *length < 1 || *length > kMaximumModSizeBytes || !source.AllowsDownloadURL(url)) {
        return Fail(refuse());
      }
      // The newest date wins and the higher id breaks a tie, so the choice doesn't depend on
      // listing order: of ids 7 and 9 with equal dates, 9 is chosen.
      if (!selection || *when > selection->UpdatedAt || (*when == selection->UpdatedAt && *id > selectedID)) {
        selection = ModArtifact{std::string(modID), std::to_string(*id), url, *length, *when};
        selectedID = *id;
      }
    }
    // A selection is returned only once the full listing has been read, since a later page may
    // hold a newer file.
    if (index == *pTotal) {
      if (!selection) return Fail(refuse());
      return *selection;
    }
    // An empty page with files still outstanding would leave index unchanged and request the same
    // page again.
    if (*pCount == 0) return Fail(refuse());
    total = *pTotal;
  }
}

Result<std::string> ModChannelClient::Download(const Context& ctx, const trust::ModSource& source,
                                               const ModArtifact& artifact, const ModStagingWriter& writer) const {
  if (!writer || artifact.SizeBytes < 1 || artifact.SizeBytes > kMaximumModSizeBytes ||
      !source.AllowsDownloadURL(artifact.URL)) {
    return Fail(refuse());
  }
  // Real time: it bounds the download's HTTPS exchanges on the network.
  auto [dctx, cancel] = WithTimeout(ctx, 30min);
  const auto want = static_cast<std::uint64_t>(artifact.SizeBytes);
  std::string url = artifact.URL;
  // A redirect on the sixth request leaves the loop and reaches the refusal at the end.
  for (int hop = 0; hop < kMaximumRequests; ++hop) {
    if (!source.AllowsDownloadURL(url)) {
      cancel();
      return Fail(refuse());
    }
    // Hash, count and flags start afresh on each hop, so nothing from a redirect answer carries
    // over.
    crypto::Sha256 hash;
    std::uint64_t copied = 0;
    bool redirect = false;
    bool refused = false;
    http::BodyHandler handler;
    handler.on_response = [&](const http::Response& head) -> Error {
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        // Returning no error lets the exchange finish, so that the redirect target can be read
        // from the result. The body of the redirect is dropped in on_body.
        return {};
      }
      // Only a complete answer is acceptable, as a partial range would give a digest of something
      // other than the whole file.
      if (head.status != 200 || head.Header("Content-Range").has_value()) {
        refused = true;
        return refuse();
      }
      if (auto length = head.Header("Content-Length")) {
        auto n = http::ParseContentLength(*length);
        // Only an excess is refused this early. With 1,000 bytes wanted, an announced 1,001 fails
        // here, while 900 passes and fails at the final count.
        if (!n || *n > want) {
          refused = true;
          return refuse();
        }
      }
      return {};
    };
    handler.on_body = [&](std::string_view chunk) -> Error {
      if (redirect) return {};
      // Checked before hashing and writing, so the writer never receives more than the expected
      // size, even when no length was announced.
      if (copied + chunk.size() > want) {
        refused = true;
        return refuse();
      }
      hash.Update(chunk);
      copied += chunk.size();
      if (Error e = writer(chunk)) {
        refused = true;
        return refuse();
      }
      return {};
    };
    http::Request req;
    req.url = url;
    Result<http::Response> res = download_.Do(dctx, req, handler);
    if (!res) {
      // The flag separates a refusal made in the handlers from a network failure. For the latter,
      // dctx is consulted, so the overall 30-minute limit running out is reported as the context's
      // own error.
      Error why = refused ? refuse() : transportFailure(dctx);
      cancel();
      return Fail(why);
    }
    if (redirect) {
      if (res->redirect_url.empty()) {
        cancel();
        return Fail(refuse());
      }
      // The new URL is not trusted yet; the check at the top of the loop runs before it is
      // requested.
      url = res->redirect_url;
      continue;
    }
    cancel();
    // Catches a body that ended early. By then the writer has already received bytes, so the
    // caller must discard what was staged whenever this method fails.
    if (copied != want) return Fail(refuse());
    return encoding::HexEncode(hash.Final());
  }
  cancel();
  return Fail(refuse());
}

// The length prefix keeps the boundary between identifier and revision unambiguous. A 14-byte
// identifier is preceded by 00 00 00 0E and gives 47 + 4 + 14 + 8 = 73 bytes. The sealing side
// must build identical bytes, or opening fails.
Result<encoding::Bytes> ModSourceCredentialAAD(std::string_view sourceID, std::int64_t revision) {
  if (!modCredentialSourceID(sourceID) || revision <= 0) return Fail(trust::ErrInvalid);
  encoding::Bytes out(kCredentialTag.begin(), kCredentialTag.end());
  const auto n = static_cast<std::uint32_t>(sourceID.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), sourceID.begin(), sourceID.end());
  const auto r = static_cast<std::uint64_t>(revision);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(r >> shift));
  return out;
}

Result<crypto::SecretBytes> OpenModSourceCredential(const crypto::X25519PrivateKey* hostKey,
                                                    const trust::ModSource& source) {
  if (hostKey == nullptr || source.ChannelType != kCurseForgeChannel || !source.SealedCredential) {
    return Fail(trust::ErrInvalid);
  }
  // Since the revision is bound in, a credential sealed for one revision does not open under
  // another and must be sealed again.
  encoding::Bytes aad = QB_TRY(ModSourceCredentialAAD(source.SourceID, source.Revision));
  auto strict = [](std::string_view text, std::size_t min, std::size_t max) -> std::optional<encoding::Bytes> {
    Result<encoding::Bytes> raw = encoding::StdEncoding.Decode(text);
    // Encoding the decoded bytes again must reproduce the text, so each value has just one
    // accepted spelling.
    if (!raw || raw->size() < min || raw->size() > max || encoding::StdEncoding.Encode(*raw) != text) {
      return std::nullopt;
    }
    return *raw;
  };
  auto enc = strict(source.SealedCredential->Enc, crypto::kHpkeEncSize, crypto::kHpkeEncSize);
  // The ciphertext includes a 16-byte authentication tag, so the minimum of 17 rules out an empty
  // key and the maximum allows 16,384 bytes of plaintext.
  auto ciphertext = strict(source.SealedCredential->Ciphertext, 17, kMaximumCredentialBytes + 16);
  if (!enc || !ciphertext) return Fail(trust::ErrInvalid);
  Result<crypto::HpkeRecipientContext> recipient =
      crypto::HpkeSetupBaseR(*enc, *hostKey, encoding::AsBytes(kCredentialTag));
  if (!recipient) return Fail(trust::ErrUntrusted);
  Result<crypto::SecretBytes> plain = recipient->Open(aad, *ciphertext);
  if (!plain) return Fail(Join(trust::ErrUntrusted, ErrCredentialAuthentication));
  // Authentication shows that the bytes are intact, not that they fit in a header; Resolve applies
  // the same rule. The rejected plaintext is wiped before returning.
  if (!printable(plain->view())) {
    crypto::Wipe(plain->span());
    return Fail(trust::ErrInvalid);
  }
  return plain;
}

}  // namespace qb::gamehost::modchannel
