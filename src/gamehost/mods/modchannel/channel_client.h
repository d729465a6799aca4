// The mod channel of a signed mod source: resolves a decimal mod identifier
// through the CurseForge API (with the source's sealed API key) or the Steam
// Web API's published-file details into one downloadable file, and streams
// that file into a staging writer while hashing it. Every URL touched, each
// redirect hop included, must be allowed by the source; the announced size
// is enforced exactly, since neither channel publishes a digest, and the
// SHA-256 computed here becomes the content's identity.
//
//   ModChannelClient channel = QB_TRY(NewModChannelClient(http));
//   ModArtifact file = QB_TRY(channel.Resolve(ctx, source, "1234", key));   // key wiped
//   std::string sha = QB_TRY(channel.Download(ctx, source, file, writer));
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "gamehost/nodestate/trust/mod_source.h"

namespace qb::gamehost::modchannel {

// Every refusal of construction, resolution and download; it carries no
// detail of what the channel answered.
inline const Error ErrModSourceFailed = Error::New("mod source operation failed");
inline const Error ErrCredentialAuthentication = Error::New("mod source credential authentication failed");

inline constexpr std::string_view kCurseForgeChannel = "CURSEFORGE_ASA_V1";
inline constexpr std::string_view kSteamWorkshopChannel = "STEAM_WORKSHOP_V1";

struct ModArtifact {
  std::string ModID;
  std::string FileID;
  std::string URL;
  std::int64_t SizeBytes = 0;
  Time UpdatedAt{};
};

// Receives the downloaded bytes in order; an error aborts the download.
using ModStagingWriter = std::function<Error(std::string_view)>;

class ModChannelClient {
 public:
  // Resolves the mod through the source's channel. The credential bytes are
  // overwritten with zeros before it returns, on every path.
  Result<ModArtifact> Resolve(const Context& ctx, const trust::ModSource& source, std::string_view modID,
                              std::span<std::uint8_t> credential) const;
  // Streams exactly SizeBytes bytes into the writer (at most 5 redirects,
  // each hop allowed by the source, 30 minutes at most) and returns their
  // lower-case hex SHA-256.
  Result<std::string> Download(const Context& ctx, const trust::ModSource& source, const ModArtifact& artifact,
                               const ModStagingWriter& writer) const;

 private:
  friend Result<ModChannelClient> NewModChannelClient(const http::Client& client);
  ModChannelClient(http::Client api, http::Client download) : api_(std::move(api)), download_(std::move(download)) {}
  Result<http::Response> exchange(const Context& ctx, const http::Request& request) const;
  http::Client api_;       // 30 s per request
  http::Client download_;  // 30 min per request
};

// Refuses a client that presents a client certificate (the channels are
// outside services and never see the node's identity); otherwise copies its
// settings with the channel's own time limits. Redirects are never followed
// by the HTTP client, so each hop comes back here to be checked.
Result<ModChannelClient> NewModChannelClient(const http::Client& client);

// The associated data binding a sealed key to one source and revision: the
// 47-byte tag, the source identifier's length (4 bytes, big-endian), the
// identifier, the revision (8 bytes, big-endian).
Result<encoding::Bytes> ModSourceCredentialAAD(std::string_view sourceID, std::int64_t revision);

// Opens the sealed API key of a CurseForge source with the host's X25519
// key (HPKE base mode). trust::ErrInvalid for a malformed input,
// trust::ErrUntrusted (joined with ErrCredentialAuthentication) when it does
// not authenticate.
Result<crypto::SecretBytes> OpenModSourceCredential(const crypto::X25519PrivateKey* hostKey,
                                                    const trust::ModSource& source);

}  // namespace qb::gamehost::modchannel
