// Signed mod source descriptors: where the mods of one source come from (the
// channel type, the exact API endpoint, the hosts downloads may come from
// and, for a channel that needs one, a sealed credential that stays sealed
// here). The service API signs them with keys of the mod_source trust
// manifest; Verifier::AcceptModSource checks them and keeps a revision
// watermark per source, and AllowsDownloadURL tells the mod channel which
// download URLs (and redirect targets) it may fetch.
//
//   trust::ModSource source = QB_TRY(verifier.AcceptModSource(ctx, wire, "curseforge_asa", clock.Now()));
//   if (!source.AllowsDownloadURL(url)) return refuse();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"

namespace qb::gamehost::trust {

// The API endpoints a descriptor must name exactly, by channel type.
inline constexpr std::string_view CurseForgeAPIOrigin = "https://api.curseforge.com";
inline constexpr std::string_view SteamWebAPIOrigin = "https://api.steampowered.com";
inline constexpr std::string_view SteamPublishedFileDetailsPath = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";

// The sealed credential of a channel: opaque here, opened by whoever holds
// its key.
struct ModSourceCredential {
  std::string Enc;         // canonical standard base64 of 32 bytes
  std::string Ciphertext;  // canonical standard base64 of 17 to 16,400 bytes
  friend bool operator==(const ModSourceCredential&, const ModSourceCredential&) = default;
};
QB_JSON_FIELDS(ModSourceCredential, field("enc", &ModSourceCredential::Enc),
               field("ciphertext", &ModSourceCredential::Ciphertext));

struct ModSource {
  std::string SourceID;
  std::string ChannelType;  // CURSEFORGE_ASA_V1 or STEAM_WORKSHOP_V1
  std::int64_t Revision = 0;
  std::string SignedAt;
  std::string SigningKeyID;
  std::string Signature;
  std::string APIEndpoint;
  std::vector<std::string> DownloadHostAllowlist;
  std::optional<ModSourceCredential> SealedCredential;  // CURSEFORGE_ASA_V1 only

  // Whether raw is an https URL without user information, port or
  // fragment whose host is an allowlisted suffix or a sub-domain of one.
  // Never fails; the path and query are not restricted.
  bool AllowsDownloadURL(std::string_view raw) const;

  friend bool operator==(const ModSource&, const ModSource&) = default;
};
QB_JSON_FIELDS(ModSource, field("source_id", &ModSource::SourceID), field("channel_type", &ModSource::ChannelType),
               field("revision", &ModSource::Revision), field("signed_at", &ModSource::SignedAt),
               field("signing_key_id", &ModSource::SigningKeyID), field("signature", &ModSource::Signature),
               field("api_endpoint", &ModSource::APIEndpoint),
               field("download_host_allowlist", &ModSource::DownloadHostAllowlist),
               field("sealed_credential", &ModSource::SealedCredential, omitempty));

struct CanonicalModSourceResult {
  ModSource Source;
  std::string Canonical;     // the whole object, signature included
  std::string SigningInput;  // context tag, zero byte, the object without signature
};

// Reads and checks a descriptor; every failure is ErrInvalid.
Result<CanonicalModSourceResult> CanonicalModSource(std::string_view wire);

// A host suffix of an allowlist: at most 253 characters, not an IP address,
// two or more labels of lower-case letters, digits and inner hyphens.
bool validDownloadSuffix(std::string_view host);

}  // namespace qb::gamehost::trust
