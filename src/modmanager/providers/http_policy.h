// What a guarded source client serves: the request scope (account,
// instance, source, ecosystem, authorisation revision, context digest) it
// refuses everything outside of, and the policy of allowed hosts, the one
// credential host, the time-out and the response cap.
//
//   HTTPPolicy p{.Scope = scope, .Hosts = {"releases.example.org"}};
//   QB_CHECK(validateHTTPPolicy(p));   // defaults filled in
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::providers {

// A signed source document by identifier and revision.
using SourceRef = domain::Reference;

struct Scope {
  domain::ID AccountID;
  domain::ID InstanceID;
  SourceRef Source;
  std::string EcosystemID;
  domain::Decimal AuthorizationRevision;
  domain::Digest ContextDigest;

  // ErrInvalidValue unless every field holds its rule.
  Error Validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};
// The members in this order under these names: the artifact cache derives
// its entry names from this encoding.
QB_JSON_FIELDS(Scope, field("AccountID", &Scope::AccountID), field("InstanceID", &Scope::InstanceID),
               field("Source", &Scope::Source), field("EcosystemID", &Scope::EcosystemID),
               field("AuthorizationRevision", &Scope::AuthorizationRevision),
               field("ContextDigest", &Scope::ContextDigest));

struct HTTPPolicy {
  providers::Scope Scope;
  std::vector<std::string> Hosts;
  std::string CredentialHost;
  std::chrono::nanoseconds Timeout{0};  // 0: 30 s
  std::int64_t MaxResponseBytes = 0;    // 0: 2 MiB
};

inline constexpr std::chrono::seconds kDefaultHTTPTimeout{30};
inline constexpr std::int64_t kDefaultMaxResponseBytes = 2 * 1024 * 1024;

// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"
bool validKey(std::string_view text);
// A lower-case DNS name of at least two labels (1 to 63 characters each,
// not beginning or ending with "-"), at most 253 bytes, not "localhost"
// and not under ".local" or ".localhost".
bool validHost(std::string_view host);

// Checks the policy and fills in its defaults: a valid scope, 1 to 32
// distinct valid hosts, a credential host that is empty or one of them, a
// time-out of 1 ns to 120 s and a response cap of 1 byte to 32 MiB.
// ErrInvalidValue otherwise.
Error validateHTTPPolicy(HTTPPolicy& policy);

}  // namespace qb::modmanager::providers
