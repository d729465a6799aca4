// The HTTP policy of a mod source from its signed material document: the
// hosts of the origins it may be fetched from, its repositories and its
// three size limits, under which its providers and artifact downloads run.
//
//   auto policy = QB_TRY(MaterialHTTPPolicy(sourceDocument, scope));
//   if (artifactBytes > policy.MaxDownloadBytes) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "modmanager/integration/integration.h"
#include "modmanager/providers/http_policy.h"

namespace qb::modmanager::releases {

struct MaterialPolicy {
  std::vector<std::string> Repositories;  // as the document lists them
  std::uint64_t MaxDownloadBytes = 0;
  std::uint64_t MaxExpandedBytes = 0;
  std::uint64_t MaxFiles = 0;
  providers::HTTPPolicy HTTP;  // the scope, the origins' hosts, 30 s
};

// The host of an origin "https://host" or "https://host/" (scheme in any
// case); nothing for user information, a port, another path, a query or a
// fragment.
std::optional<std::string> materialOriginHost(std::string_view origin);

// MOD_SOURCE_UNAVAILABLE for an unreadable document, an origin that is not
// a bare "https://host" (optionally with "/"), or a limit that is missing,
// not a decimal string, or zero. An empty origin list is left to the
// client built from the policy, which refuses it.
Result<MaterialPolicy> MaterialHTTPPolicy(const integration::Document& document, const providers::Scope& scope);

}  // namespace qb::modmanager::releases
