// The Steam Workshop provider: one reviewed snapshot (pin) of a Workshop
// package turned into a download description for the Workshop tool. The
// provider confirms the package belongs to the source's pinned mapping,
// asks the Steam Web API (IPublishedFileService/GetDetails) whether the live
// item is still exactly the reviewed snapshot, and names the item and
// manifest; content itself is only ever fetched by the tool, never over
// HTTP, so the returned download has no URL.
//
//   auto p = QB_TRY(providers::steam::ConnectPinned(source, gameID, qualify, scope, mapping, policy, options));
//   providers::Download d;
//   Error err = p->ResolveDownload(ctx, scope, identity, versionID, d);
//   p->Close();
//
// It lives apart from the pin records because it needs the signed source
// documents, which themselves depend on the pins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "modmanager/domain/package.h"
#include "modmanager/integration/integration.h"
#include "modmanager/ports/values.h"
#include "modmanager/providers/download.h"
#include "modmanager/providers/http.h"
#include "modmanager/providers/steam/pin.h"

namespace qb::modmanager::providers::steam {

// The compatibility of a version when no qualifier answers for it.
inline constexpr std::string_view kUnknownCompatibility =
    R"({"installability":"UNKNOWN","runtime":"UNKNOWN","client_requirement":"UNKNOWN","issues":[{"code":"QUALIFICATION_UNKNOWN","severity":"UNKNOWN","message_key":"mod_management.qualification_unknown","package_refs":[],"evidence_refs":[],"dependency_path":null,"relative_path":null}]})";

// Whether a reviewed version may be acquired, and its compatibility object.
struct Eligibility {
  json::RawJSON Compatibility;
  bool AcquisitionAllowed = false;
};

// The packages of a source and their reviewed pins.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual Result<domain::PackageIdentity> Identity(const Context& ctx, const providers::Scope& scope,
                                                   const std::string& item) const = 0;
  virtual Result<std::vector<Pin>> Pins(const Context& ctx, const providers::Scope& scope,
                                        const domain::PackageIdentity& identity) const = 0;
};

class Qualifier {
 public:
  virtual ~Qualifier() = default;
  virtual Result<Eligibility> Qualify(const Context& ctx, const providers::Scope& scope,
                                      const domain::PackageIdentity& identity, const Pin& pin) const = 0;
};

struct Config {
  providers::HTTPPolicy HTTP;  // exactly one host: the Steam Web API's
  std::string ConsumerAppID;
  std::string CreatorAppID;
  std::string ServerAppID;
  std::optional<ports::CredentialHandle> Credential;  // absent: anonymous
};

class Provider {
 public:
  // ErrInvalidValue for a configuration outside its rules; the client's
  // construction error unchanged. Without a qualifier no version is ever
  // eligible.
  static Result<std::unique_ptr<Provider>> New(const providers::HTTPOptions& options,
                                               std::shared_ptr<const Registry> registry,
                                               std::shared_ptr<const Qualifier> qualifier, const Config& config);
  // Drops the client's idle connections.
  void Close() const { http_->Close(); }

  // The Workshop download of one reviewed pin, checked against the live
  // item; download stays empty on every error.
  Error ResolveDownload(const Context& ctx, const providers::Scope& scope, const domain::PackageIdentity& identity,
                        const std::string& version, providers::Download& download) const;

  // The decoded live item and a resolution (internal).
  struct file;
  struct resolved;

 private:
  Provider() = default;
  Error check(const Context& ctx, const providers::Scope& scope) const;
  Result<domain::PackageIdentity> identity(const Context& ctx, const providers::Scope& scope,
                                           const std::string& item) const;
  Result<std::vector<Pin>> pins(const Context& ctx, const providers::Scope& scope,
                                const domain::PackageIdentity& identity) const;
  Result<file> details(const Context& ctx, const providers::Scope& scope, const std::string& item) const;
  Result<resolved> resolve(const Context& ctx, const providers::Scope& scope, const domain::PackageIdentity& identity,
                           const std::string& version) const;

  Config config_;
  std::shared_ptr<providers::HTTP> http_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const Qualifier> qualifier_;
};

// The qualify function a pinned connection answers eligibility with.
using EligibilityFunc = std::function<Result<Eligibility>(const Context&, const providers::Scope&,
                                                          const domain::PackageIdentity&, const Pin&)>;

// A provider over one source's pinned mapping for one scope:
// MOD_SOURCE_UNAVAILABLE unless the source document authorises anonymous
// downloads for a "STEAM_WORKSHOP" binding of the game, the mapping
// validates for the scope's source and a qualify function is given.
Result<std::unique_ptr<Provider>> ConnectPinned(const integration::Document& source, const std::string& gameID,
                                                EligibilityFunc qualify, const providers::Scope& scope,
                                                const PinnedMapping& mapping, const providers::HTTPPolicy& policy,
                                                const providers::HTTPOptions& options);

// ---- exposed for tests

// Every JSON number of an upstream answer turned into a string of its exact
// text, then canonicalised; INVALID_RESPONSE for a body above 2 MiB, one
// that is not JSON, or a canonical form above 3 MiB.
Result<std::string> upstreamJSON(std::string_view body);
// A title as shown: control characters dropped, markup characters blanked,
// trimmed and cut to limit code points.
std::string plainText(std::string_view text, std::size_t limit);

}  // namespace qb::modmanager::providers::steam
