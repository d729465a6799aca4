// The game adapter source: the one place that turns an instance of the
// signed desired state into a verified, loaded adapter. It finds the
// revision the desired state assigns, loads it from the content cache or
// fetches it, verifies it with this node's environment and the adapter keys
// of the trust verifier, and fetches release evidence when the first load
// proves it missing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/time.h"
#include "gamehost/execution/core/authenticated_client.h"
#include "gamehost/adapter/evidence.h"
#include "gamehost/adapter/load.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/nodestate/trust/verifier.h"

namespace qb::gamehost::execution {

// An authenticated HTTPS client for the game host service API: the
// installed pair, the client and the release to call when done (also on the
// caller's own failure). On failure nothing is to be released.
struct AuthenticatedClient {
  InstalledCredentialPair Pair;
  std::shared_ptr<http::Client> Client;
  std::function<void()> Release;

  // A copy of the client for the service API clients, which keep their own.
  std::optional<http::Client> HTTP() const {
    if (Client == nullptr) return std::nullopt;
    return *Client;
  }
};

// Calls a release once, when the holder goes out of scope: a fetch releases
// its client on every way out.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// The content-addressed adapter cache: a missing revision is fs::ErrNotFound.
class AdapterRevisionCache {
 public:
  virtual ~AdapterRevisionCache() = default;
  virtual Result<adapter::Loaded> Load(const Context& ctx, std::string_view revision,
                                       const adapter::LoadOptions& options) = 0;
};
// The release and capability evidence of adapter revisions.
class AdapterEvidenceCache {
 public:
  virtual ~AdapterEvidenceCache() = default;
  // Nothing when no record is stored.
  virtual Result<std::optional<adapter::RevisionEvidence>> Lookup(std::string_view revision) = 0;
  virtual Error Store(std::string_view revision, const adapter::RevisionEvidence& evidence) = 0;
};
// Fetches a revision the cache lacks, verifies it and activates it into the cache.
using AdapterRevisionFetcher =
    std::function<Result<adapter::Loaded>(const Context&, std::string_view revision, const adapter::LoadOptions&)>;
using AdapterEvidenceFetcher =
    std::function<Result<adapter::RevisionEvidence>(const Context&, std::string_view revision)>;

// The caches and fetchers the source is made from; only Cache is required.
struct AdapterSourceParts {
  std::shared_ptr<AdapterRevisionCache> Cache;
  AdapterRevisionFetcher Fetch;
  std::shared_ptr<AdapterEvidenceCache> Evidence;
  AdapterEvidenceFetcher FetchEvidence;
};

// The parts the service runs with: the manifest cache in "adapters" and the
// evidence cache in "adapter-evidence" under cache_root (each created
// owner-only when missing), a bundle fetcher and an evidence fetcher that
// reach the service API through the client factory, one client per fetch,
// released on every way out.
Result<AdapterSourceParts> OpenAdapterSourceParts(const std::string& cache_root, AuthenticatedClientFactory factory);

// The adapter keyring over the trust verifier: keys of purpose "adapter"
// valid now; only a 32-byte key counts.
class VerifierAdapterKeyring final : public adapter::Keyring {
 public:
  VerifierAdapterKeyring(std::optional<trust::Verifier> verifier, const Clock& clock)
      : verifier_(std::move(verifier)), clock_(clock) {}
  std::optional<std::vector<std::uint8_t>> LookupAdapterKey(std::string_view keyID) const override;

 private:
  std::optional<trust::Verifier> verifier_;
  const Clock& clock_;
};

class AdapterSource {
 public:
  // "game host adapter source requires cache, trust verifier, and node
  // version" when one is missing. native_mod_tools: what a start of
  // an adapter of this source hands a self-installing server's native mod
  // runtime (core/native_mod_tools_slot.h); required.
  static Result<std::unique_ptr<AdapterSource>> New(Journal& journal, AdapterSourceParts parts,
                                                    std::optional<trust::Verifier> verifier,
                                                    std::string node_version, hostplatform::Info platform,
                                                    bool distribution_ready, const Clock& clock,
                                                    std::shared_ptr<NativeModTools> native_mod_tools);

  using Loaded = std::pair<adapter::Loaded, DesiredInstance>;
  // Purpose 4 for an instance desired running, 3 otherwise.
  Result<Loaded> LoadForInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  Result<Loaded> LoadForInstall(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  Result<Loaded> LoadForUpdate(const Context& ctx, std::string_view host_id, std::string_view instance_id);
  // force_purpose 0: the desired state chooses.
  Result<Loaded> loadForInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id,
                                 adapter::LoadPurpose force_purpose);

  // The native mod tools' answer for a start of one of this source's adapters.
  Error prepareNativeModRuntime(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                bool enabled) const;

  adapter::LoadOptions loadOptions(adapter::LoadPurpose purpose) const;
  Result<adapter::Loaded> loadVerified(const Context& ctx, std::string_view revision, adapter::LoadPurpose purpose);

 private:
  AdapterSource(Journal& journal, AdapterSourceParts parts, std::optional<trust::Verifier> verifier,
                std::string node_version, hostplatform::Info platform, bool distribution_ready, const Clock& clock,
                std::shared_ptr<NativeModTools> native_mod_tools)
      : journal_(journal),
        parts_(std::move(parts)),
        keyring_(std::move(verifier), clock),
        nodeVersion_(std::move(node_version)),
        platform_(std::move(platform)),
        distributionReady_(distribution_ready),
        nativeModTools_(std::move(native_mod_tools)) {}
  Result<adapter::Loaded> loadOnce(const Context& ctx, std::string_view revision, const adapter::LoadOptions& opts);

  // One network fetch of a revision's bundle or evidence at a time: the
  // heartbeat's save measurement and a command often load the same adapter
  // together, and the second must not fetch what the first is fetching.
  struct Flight {
    sync::Signal done;
    Error err;                                          // the fetch failed
    std::optional<adapter::RevisionEvidence> evidence;  // evidence flights only
    std::string terms;                                  // bundle flights: what the fetch verified with
  };
  // Runs run as the flight of key, or waits for the flight of key in
  // progress (or for ctx to end) and hands back what it left. A flight
  // that ended with its own context's end is no answer for a caller whose
  // context lives on: that caller fetches again.
  Result<std::shared_ptr<const Flight>> joinFlight(const Context& ctx, const std::string& key,
                                                   const std::function<void(Flight&)>& run);

  Journal& journal_;
  AdapterSourceParts parts_;
  VerifierAdapterKeyring keyring_;
  std::string nodeVersion_;
  hostplatform::Info platform_;
  bool distributionReady_;
  std::shared_ptr<NativeModTools> nativeModTools_;
  sync::Mutex flightsMu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flightsMu_);
};

}  // namespace qb::gamehost::execution
