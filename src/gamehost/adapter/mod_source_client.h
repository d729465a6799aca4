// The transport of signed mod source descriptors: ModSourceClient fetches
// the bytes of one descriptor from the game host service API and checks
// only the exchange. It neither decodes nor verifies the body, which goes
// unchanged to the trust verifier's AcceptModSource.
//
//   auto client = QB_TRY(adapter::NewModSourceClient(pair.ControlEndpoint, http));
//   std::string wire = QB_TRY(client.FetchUntrustedDescriptor(ctx, "curseforge_asa"));
//   trust::ModSource source = QB_TRY(verifier.AcceptModSource(ctx, wire, "curseforge_asa", now));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "gamehost/adapter/source_descriptor.h"

namespace qb::gamehost::adapter {

inline constexpr std::size_t kMaximumModSourceDescriptorBytes = 65536;

class ModSourceClient {
 public:
  // GET /game-host/v1/mod-sources/<id>. The caller's cancellation or
  // deadline comes back as itself; other transport and read failures carry
  // no detail of the transport.
  Result<std::string> FetchUntrustedDescriptor(const Context& ctx, std::string_view sourceID) const;

 private:
  friend Result<ModSourceClient> NewModSourceClient(std::string_view, const std::optional<http::Client>&);
  explicit ModSourceClient(DistributionSourceClient transport) : transport_(std::move(transport)) {}
  DistributionSourceClient transport_;
};

// The distribution source client's checks and failure, unchanged.
Result<ModSourceClient> NewModSourceClient(std::string_view controlEndpoint, const std::optional<http::Client>& client);

}  // namespace qb::gamehost::adapter
