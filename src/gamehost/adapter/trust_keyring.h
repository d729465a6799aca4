// The keyring loading checks manifest signatures with, answered from the
// trust verifier: keys of trust purpose "adapter" that are ACTIVE and inside
// their window at the moment given. Made for one load (or one batch of loads
// at the same moment) and not kept.
//
//   adapter::TrustKeyring keys(verifier, ctx, clock.Now());
//   opts.Keyring = &keys;
#pragma once

#include "base/context/context.h"
#include "base/time/time.h"
#include "gamehost/adapter/load.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::adapter {

inline constexpr std::string_view AdapterTrustPurpose = "adapter";

class TrustKeyring : public Keyring {
 public:
  TrustKeyring(trust::Verifier verifier, Context ctx, Time now)
      : verifier_(std::move(verifier)), ctx_(std::move(ctx)), now_(now) {}

  // Nothing for a key the verifier does not hand out, whatever the reason
  // (unknown, retired, outside its window, a store that cannot be read):
  // loading then refuses the manifest's signature as unverifiable.
  std::optional<std::vector<std::uint8_t>> LookupAdapterKey(std::string_view keyID) const override;

 private:
  trust::Verifier verifier_;
  Context ctx_;
  Time now_;
};

}  // namespace qb::gamehost::adapter
