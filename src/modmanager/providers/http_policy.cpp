// The scope and policy of a guarded source client.
#include "modmanager/providers/http_policy.h"

#include <set>

namespace qb::modmanager::providers {
namespace {

// Plain ASCII ranges keep the answer independent of the locale, and a byte above 0x7F fails
// whether char is signed or not.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The length test comes first because the unsigned subtraction would wrap for an s shorter than
// suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool validKey(std::string_view text) {
  if (text.empty() || text.size() > 128 || !alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host == "localhost" || endsWith(host, ".local") ||
      endsWith(host, ".localhost")) {
    return false;
  }
  int labels = 0;
  std::size_t start = 0;
  // The bound includes host.size() so that a trailing dot is caught: "a.b." leaves start at 4, the
  // label there is empty and the host is refused.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || !lowerAlnum(label.front()) || !lowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!lowerAlnum(c) && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

Error Scope::Validate() const {
  // Validate() yields an error that tests true on failure, while Present() and validKey() are true
  // on success, hence the mixed negations.
  if (AccountID.Validate() || InstanceID.Validate() || Source.ID.Validate() || !Source.Revision.Present() ||
      !validKey(EcosystemID) || !AuthorizationRevision.Present() || ContextDigest.Validate()) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Error validateHTTPPolicy(HTTPPolicy& policy) {
  if (policy.Scope.Validate()) return domain::ErrInvalidValue;
  if (policy.Hosts.empty() || policy.Hosts.size() > 32) return domain::ErrInvalidValue;
  std::set<std::string> seen;
  for (const std::string& host : policy.Hosts) {
    // Upper case is already refused, so exact comparison in the set finds every repeated name.
    if (!validHost(host) || !seen.insert(host).second) return domain::ErrInvalidValue;
  }
  if (!policy.CredentialHost.empty() && !seen.contains(policy.CredentialHost)) return domain::ErrInvalidValue;
  // Defaults go in before the range test, so 0 becomes 30 s while a negative time-out is still
  // refused. The caller's policy is changed in place, even when a later check fails.
  if (policy.Timeout == std::chrono::nanoseconds::zero()) policy.Timeout = kDefaultHTTPTimeout;
  if (policy.MaxResponseBytes == 0) policy.MaxResponseBytes = kDefaultMaxResponseBytes;
  if (policy.Timeout < std::chrono::nanoseconds(1) || policy.Timeout > std::chrono::seconds(120) ||
      policy.MaxResponseBytes < 1 || policy.MaxResponseBytes > 32 * 1024 * 1024) {
    return domain::ErrInvalidValue;
  }
  return {};
}

}  // namespace qb::modmanager::providers
