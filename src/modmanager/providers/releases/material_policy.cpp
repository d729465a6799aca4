// The HTTP policy of a source's material document.
#include "modmanager/providers/releases/material_policy.h"

#include <algorithm>
#include <optional>

#include "base/json/bind.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::releases {
namespace {

// The limits stay decimals here until MaterialHTTPPolicy has tested that each is present and fits
// its integer.
struct limitsMembers {
  domain::Decimal MaxDownloadBytes;
  domain::Decimal MaxExpandedBytes;
  domain::Decimal MaxFiles;
};
QB_JSON_FIELDS(limitsMembers, field("max_download_bytes", &limitsMembers::MaxDownloadBytes),
               field("max_expanded_bytes", &limitsMembers::MaxExpandedBytes),
               field("max_files", &limitsMembers::MaxFiles));

struct policyMembers {
  std::vector<std::string> Origins;
  std::vector<std::string> Repositories;
  limitsMembers Limits;
};
QB_JSON_FIELDS(policyMembers, field("origins", &policyMembers::Origins),
               field("repositories", &policyMembers::Repositories), field("limits", &policyMembers::Limits));

}  // namespace

std::optional<std::string> materialOriginHost(std::string_view origin) {
  const std::size_t colon = origin.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(origin.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return std::nullopt;
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // A port after the host (or after a bracketed literal) is refused.
  const std::size_t bracket = host.rfind(']');
  const std::size_t port = host.rfind(':');
  // Colons inside brackets belong to the address. In "[::1]" the last colon is before the bracket,
  // so it passes; in "[::1]:8080" it comes after and is refused.
  if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket)) return std::nullopt;
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  // Tested again because "[]" is not empty until its brackets are removed.
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // The cast keeps bytes above 0x7f from being negative where char is signed, which would refuse
    // them as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  return std::string(host);
}

// Every failure gives the same source-unavailable error, and no partly filled policy is returned.
Result<MaterialPolicy> MaterialHTTPPolicy(const integration::Document& document, const providers::Scope& scope) {
  const Error unavailable = domain::CodeSourceUnavailable.AsError();
  json::DecodeOptions options = json::DecodeOptions::Lenient();
  // Other members of the document are passed over, unlike in DecodeMappingConfig.
  options.refuse_unknown_keys = false;
  Result<policyMembers> members = json::Unmarshal<policyMembers>(document.JSON(), options);
  if (!members) return Fail(unavailable);

  MaterialPolicy out;
  out.HTTP.Scope = scope;
  out.HTTP.Timeout = providers::kDefaultHTTPTimeout;
  for (const std::string& origin : members->Origins) {
    std::optional<std::string> host = materialOriginHost(origin);
    if (!host) return Fail(unavailable);
    // Origins that give the same host, such as one with and one without a final slash, add it
    // once, in order of first appearance.
    if (std::find(out.HTTP.Hosts.begin(), out.HTTP.Hosts.end(), *host) == out.HTTP.Hosts.end()) {
      out.HTTP.Hosts.push_back(std::move(*host));
    }
  }
  // An absent limit, one that does not fit 64 bits and a limit of zero all fail alike, so a
  // returned policy has three positive limits.
  auto limit = [&](const domain::Decimal& d, std::uint64_t& into) {
    Result<std::uint64_t> v = d.Present() ? d.Uint64() : Result<std::uint64_t>(Fail(unavailable));
    if (!v || *v == 0) return false;
    into = *v;
    return true;
  };
  if (!limit(members->Limits.MaxDownloadBytes, out.MaxDownloadBytes) ||
      !limit(members->Limits.MaxExpandedBytes, out.MaxExpandedBytes) ||
      !limit(members->Limits.MaxFiles, out.MaxFiles)) {
    return Fail(unavailable);
  }
  out.Repositories = std::move(members->Repositories);
  return out;
}

}  // namespace qb::modmanager::releases
