// Where tool archives come from: the candidate loop that tries, for
// SteamCMD, the product's own download mirror and then the official URL,
// each with a budget of its own, and the HTTPS archive source that fetches
// one candidate. The source speaks HTTPS only, asks for the archive
// uncompressed, follows no redirect but the Temurin release-asset redirect,
// pins SteamCMD downloads to one public address on a fresh connection, and
// tells a plain download failure from one that looks intercepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"

namespace qb::gamehost::toolworkspace {

// A failed request reads "<sentinel>: phase=<p> kind=<k> status=<n>
// target=<scope>" and carries a tools::toolDownloadFailure.
using tools::toolDownloadFailure;

struct HTTPToolArchiveSourceOptions {
  // Trust exactly these roots instead of the system's (tests).
  std::optional<std::string> rootCAPEM;
  // Every download connects only to a public address
  // (http::kDownloadRefusedAddresses); a test's loopback mirror is admitted
  // with this set, and nothing else.
  bool admitLoopbackForTests = false;
  // No byte received for this long ends a download (tests shorten it).
  Duration idleTimeout = http::kDownloadIdleTimeout;
  // Nor may a body's rate stay under http::kDownloadRateFloor for this long
  // (tests shorten it).
  Duration rateWindow = http::kDownloadRateWindow;
  // The hosts of the Temurin release site and of its release assets.
  std::string temurinReleaseHost = "github.com";
  std::string temurinAssetHost = "objects.githubusercontent.com";
};

Result<ToolArchiveSource> NewHTTPToolArchiveSource(HTTPToolArchiveSourceOptions options = {});

// Whether a Temurin download that began at first may be redirected to target.
bool temurinToolRedirectAllowed(std::string_view first, std::string_view target, std::optional<std::int64_t> major,
                                const HTTPToolArchiveSourceOptions& options);
// An https URL on port 443 without user information or fragment, with a
// clean non-empty path.
bool temurinToolHTTPSURL(std::string_view url);

// The candidate of one attempt, carried in its context for the source.
struct toolArchiveCandidate {
  std::string packageID;
  std::string endpoint;
  std::string kind;  // "CDN" or "OFFICIAL"
  Duration budget{};
};
Context WithToolArchiveCandidate(const Context& ctx, toolArchiveCandidate candidate);
const toolArchiveCandidate* ToolArchiveCandidateFrom(const Context& ctx);

}  // namespace qb::gamehost::toolworkspace
