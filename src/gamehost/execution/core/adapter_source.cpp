/*
 * Gives the roads the verified adapter revision an instance's desired state names, from the caches
 * on disk or, when something is absent there, through the control endpoint. A load passes through
 * three steps: loadForInstance takes the revision and purpose from the journal, loadVerified
 * supplies the evidence, and loadOnce reads the cache or fetches the bundle. Loads running at the
 * same time share their fetches through joinFlight, whose map flights_ is guarded by flightsMu_.
 * OpenAdapterSourceParts makes the caches and fetchers that the source is given.
 */
#include "gamehost/execution/core/adapter_source.h"

#include <set>

#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/adapter/bundle_client.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/adapter/capabilities.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost::execution {

// Each lookup asks the verifier again at the clock's current time, so a key's standing is judged
// when it is used. An unopened verifier, an unknown key and a failed lookup all give none, which
// the caller cannot tell apart. The lookup runs under Background and does not end with the load's
// context.
std::optional<std::vector<std::uint8_t>> VerifierAdapterKeyring::LookupAdapterKey(std::string_view keyID) const {
  if (!verifier_ || !verifier_->Opened()) return std::nullopt;
  Result<crypto::Ed25519PublicKey> key = verifier_->LookupKey(Background(), "adapter", keyID, clock_.Now());
  if (!key) return std::nullopt;
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

Error AdapterSource::prepareNativeModRuntime(const Context& ctx, std::string_view instance_id, const fs::Dir& root,
                                             const runtime::InstancePaths& paths, const adapter::Loaded& loaded,
                                             bool enabled) const {
  // The pointer needs no check here, because New refuses a source without the tools.
  return nativeModTools_->PrepareNativeModInstaller(ctx, instance_id, root, paths, loaded, enabled);
}

Result<std::unique_ptr<AdapterSource>> AdapterSource::New(Journal& journal, AdapterSourceParts parts,
                                                          std::optional<trust::Verifier> verifier,
                                                          std::string node_version, hostplatform::Info platform,
                                                          bool distribution_ready, const Clock& clock,
                                                          std::shared_ptr<NativeModTools> native_mod_tools) {
  // Of the parts only the cache is required. Without Fetch a revision that is not cached stays not
  // found, and without Evidence or FetchEvidence no evidence is fetched.
  if (parts.Cache == nullptr || !verifier || !verifier->Opened() || node_version.empty()) {
    return Fail(Error::New("game host adapter source requires cache, trust verifier, and node version"));
  }
  if (native_mod_tools == nullptr) return Fail(Error::New("game host adapter source requires the native mod tools"));
  return std::unique_ptr<AdapterSource>(new AdapterSource(journal, std::move(parts), std::move(verifier),
                                                          std::move(node_version), std::move(platform),
                                                          distribution_ready, clock, std::move(native_mod_tools)));
}

// Describes this node to the adapter loader. The evidence registries are not set here:
// loadVerified sets both before it loads.
adapter::LoadOptions AdapterSource::loadOptions(adapter::LoadPurpose purpose) const {
  adapter::LoadOptions o;
  o.RequireCreationProfile = true;
  o.Purpose = purpose;
  o.Node.AdapterProtocolVersion = {1, 19};
  o.Node.NodeVersion = nodeVersion_;
  o.Node.OSFamily = platform_.OSFamily;
  o.Node.OSRelease = platform_.OSRelease;
  o.Node.Architecture = platform_.Architecture;
  for (std::string& name : adapter::PrimitiveCapabilityNamesForDistribution(distributionReady_)) {
    o.Node.PrimitiveCapabilities.insert(std::move(name));
  }
  // Points into this object, so the options must not be kept beyond the source's life.
  o.Keyring = &keyring_;
  return o;
}

// Lets one caller per key do the work while the others wait for it. The first to insert the key
// leads and calls run on its own thread; the rest wait until done is closed and then read the same
// Flight. Only the leader writes the Flight, and only before the close, so the waiters need no
// lock to read it.
Result<std::shared_ptr<const AdapterSource::Flight>> AdapterSource::joinFlight(
    const Context& ctx, const std::string& key, const std::function<void(Flight&)>& run) {
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      sync::MutexLock lock(flightsMu_);
      // The new entry is null until the next line fills it. Both happen under one lock, so no
      // other caller can see the null.
      auto [it, inserted] = flights_.try_emplace(key);
      if (inserted) it->second = std::make_shared<Flight>();
      // This reference keeps the Flight alive for its waiters after the leader has erased the map
      // entry.
      flight = it->second;
      leader = inserted;
    }
    if (leader) {
      // Runs without the lock, so a slow fetch for one key does not hold up loads of others.
      run(*flight);
      {
        sync::MutexLock lock(flightsMu_);
        flights_.erase(key);
      }
      // Closed after the erase: whoever comes later starts afresh and finds
      // in the caches what this flight stored.
      flight->done.Close();
      return std::shared_ptr<const Flight>(std::move(flight));
    }
    bool ended = false;
    chan::Select(sync::SignalCase(flight->done), DoneCase(ctx, [&] { ended = true; }));
    if (ended) return Fail(Errorf("wait for the adapter fetch in progress: %w", Cause(ctx)));
    // A leader whose own context ended says nothing about the revision. If, say, its user
    // cancelled while this caller still has time, the loop starts again and this caller leads or
    // joins a new flight. A caller whose own context has ended as well takes the flight as it is
    // and does not loop.
    const bool leaderGaveUp = Is(flight->err, ErrCanceled) || Is(flight->err, ErrDeadlineExceeded);
    if (!leaderGaveUp || ctx.Err()) return std::shared_ptr<const Flight>(std::move(flight));
  }
}

namespace {

// Registries that know nothing: a load that needs evidence fails until the
// evidence is fetched.
class EmptyEvidence final : public adapter::EvidenceRegistry, public adapter::CapabilityEvidenceRegistry {
 public:
  std::optional<adapter::ReleaseEvidence> LookupReleaseEvidence(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<adapter::CapabilityEvidence> LookupCapabilityEvidence(std::string_view) const override {
    return std::nullopt;
  }
};

// One instance for the life of the program. Its address also serves as a mark: loadOnce compares
// the options' registry with it to see whether the load was given evidence.
const EmptyEvidence* emptyEvidence() {
  static const EmptyEvidence kEmpty;
  return &kEmpty;
}

}  // namespace

// Reads the revision from the cache and fetches it only if it is not there. Other failures, such
// as a failed verification, are returned at once, since a fetch is meant for absence alone.
Result<adapter::Loaded> AdapterSource::loadOnce(const Context& ctx, std::string_view revision,
                                                const adapter::LoadOptions& opts) {
  Result<adapter::Loaded> loaded = parts_.Cache->Load(ctx, revision, opts);
  if (loaded || !Is(loaded.error(), fs::ErrNotFound) || !parts_.Fetch) return loaded;
  // What the fetch verifies with: for one revision and node, its purpose
  // and whether release evidence is given decide whether it can pass.
  const std::string terms = std::to_string(static_cast<int>(opts.Purpose)) + (opts.Evidence == emptyEvidence() ? "/none" : "/given");
  // Example: a leader fails under terms ending in "/none". A waiter with the same purpose and no
  // evidence returns that failure, because its own fetch would meet the same one. A waiter with
  // the same purpose whose terms end in "/given" goes round again and fetches with its evidence.
  for (;;) {
    // Filled only if this call led the flight, which is how the code below tells leader from
    // waiter.
    std::optional<Result<adapter::Loaded>> mine;
    Result<std::shared_ptr<const Flight>> flight =
        joinFlight(ctx, "bundle/" + std::string(revision), [&](Flight& f) {
          f.terms = terms;
          // A fetch that ended while this load read the cache has activated
          // the revision already.
          Result<adapter::Loaded> again = parts_.Cache->Load(ctx, revision, opts);
          if (!again && Is(again.error(), fs::ErrNotFound)) again = parts_.Fetch(ctx, revision, opts);
          // Kept for the waiters. The leader itself returns the whole result through mine.
          if (!again) f.err = again.error();
          mine = std::move(again);
        });
    // joinFlight itself fails only when this caller's context ended while it waited. A failed
    // fetch arrives in the flight's err.
    if (!flight) return Fail(flight.error());
    if (mine) return std::move(*mine);
    // Another load fetched: read what it activated with this load's own
    // options (purpose and evidence may differ from the fetcher's).
    Result<adapter::Loaded> activated = parts_.Cache->Load(ctx, revision, opts);
    // Only a revision still absent after a failed fetch goes on. If the leader reported success
    // and the cache still has nothing, not found is returned, as another round would have no
    // reason to end differently.
    if (activated || !Is(activated.error(), fs::ErrNotFound) || !(*flight)->err) return activated;
    // A fetch verifies before it activates: one that failed under other
    // terms (a measurement without evidence yet, another purpose) says
    // nothing about this load, which fetches under its own.
    if ((*flight)->terms == terms) return Fail((*flight)->err);
  }
}

// Tries at most twice: first with the cached evidence or none, then, if the manifest asks for
// evidence and none was cached, with evidence fetched for it. An adapter that needs no evidence
// therefore costs no evidence request.
Result<adapter::Loaded> AdapterSource::loadVerified(const Context& ctx, std::string_view revision,
                                                    adapter::LoadPurpose purpose) {
  adapter::LoadOptions opts = loadOptions(purpose);
  opts.Evidence = emptyEvidence();
  opts.CapabilityEvidence = emptyEvidence();
  // The registries the options point at while a load runs.
  std::pair<adapter::StaticEvidenceRegistry, adapter::StaticCapabilityEvidenceRegistry> registries;
  // The options hold plain pointers into registries, a local of this function, so they are good
  // only until it returns.
  auto apply = [&](const adapter::RevisionEvidence& evidence) {
    registries = evidence.Registries();
    opts.Evidence = &registries.first;
    opts.CapabilityEvidence = &registries.second;
  };
  bool fromCache = false;
  if (parts_.Evidence) {
    // A cache that cannot be read counts as one without the record.
    Result<std::optional<adapter::RevisionEvidence>> got = parts_.Evidence->Lookup(revision);
    if (got && *got) {
      apply(**got);
      fromCache = true;
    }
  }
  Result<adapter::Loaded> first = loadOnce(ctx, revision, opts);
  // Evidence that came from the cache is not fetched again: if the load fails with it, that
  // failure stands. Failures of any other kind do not lead to a fetch either.
  if (!first && Is(first.error(), adapter::ErrManifestEvidence) && !fromCache && parts_.Evidence &&
      parts_.FetchEvidence) {
    // The "evidence/" prefix keeps this flight apart from the "bundle/" flight of the same
    // revision, which leaves the evidence field empty.
    Result<std::shared_ptr<const Flight>> flight =
        joinFlight(ctx, "evidence/" + std::string(revision), [&](Flight& f) {
          // Stored by a fetch that ended while this load read the cache.
          Result<std::optional<adapter::RevisionEvidence>> got = parts_.Evidence->Lookup(revision);
          if (got && *got) {
            f.evidence = std::move(**got);
            return;
          }
          Result<adapter::RevisionEvidence> fetched = parts_.FetchEvidence(ctx, revision);
          if (!fetched) {
            // Evidence that was fetched but could not be stored is treated as a failure and not
            // used, so the load does not pass on evidence the cache lacks.
            f.err = fetched.error();
          } else if (Error stored = parts_.Evidence->Store(revision, *fetched); stored) {
            f.err = stored;
          } else {
            f.evidence = std::move(*fetched);
          }
        });
    // A failed fetch or store leaves the first failure standing.
    if (flight && (*flight)->evidence) {
      // Copied and not moved, because other waiters may be reading the same flight.
      const adapter::RevisionEvidence evidence = *(*flight)->evidence;
      apply(evidence);
      // The terms now end in "/given", so a bundle fetch that failed without evidence no longer
      // decides the outcome, and the bundle is fetched again if it is still not cached.
      first = loadOnce(ctx, revision, opts);
    }
  }
  // Wraps both errors, so a caller can test for the adapter being unavailable and for the cause
  // beneath it, a cancelled context for example.
  if (!first) return Fail(Errorf("%w: %w", ErrAdapterUnavailable, first.error()));
  return first;
}

// Finds the instance in the signed desired state and loads the revision named there. A
// force_purpose of zero leaves the purpose to the desired state.
Result<AdapterSource::Loaded> AdapterSource::loadForInstance(const Context& ctx, std::string_view host_id,
                                                            std::string_view instance_id,
                                                            adapter::LoadPurpose force_purpose) {
  // A node that holds no credential pair, or no signed desired state yet,
  // has no adapter to give: that is the adapter being unavailable, not a
  // fault of the journal.
  auto absent = [](const Error& err) {
    return Is(err, ErrRecordNotFound) ? Errorf("%w: %w", ErrAdapterUnavailable, err) : err;
  };
  Result<InstalledCredentialPair> pair = LoadInstalledCredentialPair(journal_, ctx);
  if (!pair) return Fail(absent(pair.error()));
  // Credentials installed for another host fence the request off, before any of that host's state
  // is read.
  if (pair->HostID != host_id) return Fail(ErrControlFenced);
  Result<CurrentSnapshotPair> snapshots = CurrentSnapshots(journal_, ctx, host_id);
  if (!snapshots) return Fail(absent(snapshots.error()));
  const DesiredInstance* desired = nullptr;
  for (const DesiredInstance& in : snapshots->first.Instances) {
    if (in.InstanceID == instance_id) {
      desired = &in;
      break;
    }
  }
  if (desired == nullptr) {
    return Fail(Errorf("%w: instance is outside the signed desired state", ErrAdapterUnavailable));
  }
  // A deleted instance is refused even if its entry still names a revision.
  if (desired->State == DesiredDeleted || desired->AdapterRevision.empty()) {
    return Fail(Errorf("%w: instance has no active adapter revision", ErrAdapterUnavailable));
  }
  adapter::LoadPurpose purpose = force_purpose;
  // An instance meant to run is loaded for a start, one in any other state for configuring.
  if (purpose == 0) purpose = desired->State == DesiredRunning ? adapter::PurposeStart : adapter::PurposeConfigure;
  adapter::Loaded loaded = QB_TRY(loadVerified(ctx, desired->AdapterRevision, purpose));
  // desired points into the local snapshots, so the instance is copied into the result.
  return Loaded{std::move(loaded), *desired};
}

Result<AdapterSource::Loaded> AdapterSource::LoadForInstance(const Context& ctx, std::string_view host_id,
                                                            std::string_view instance_id) {
  return loadForInstance(ctx, host_id, instance_id, adapter::LoadPurpose{});
}

Result<AdapterSource::Loaded> AdapterSource::LoadForInstall(const Context& ctx, std::string_view host_id,
                                                           std::string_view instance_id) {
  return loadForInstance(ctx, host_id, instance_id, adapter::PurposeCreate);
}

// Asks for the start purpose whatever the desired state is. For an instance that is to stay
// stopped, LoadForInstance would choose the configure purpose instead.
Result<AdapterSource::Loaded> AdapterSource::LoadForUpdate(const Context& ctx, std::string_view host_id,
                                                          std::string_view instance_id) {
  return loadForInstance(ctx, host_id, instance_id, adapter::PurposeStart);
}

namespace {

// Puts the file cache behind the interface the source loads through. The context goes unused, as
// the cache call takes none.
class fileRevisionCache final : public AdapterRevisionCache {
 public:
  explicit fileRevisionCache(std::unique_ptr<adapter::FileCache> cache) : cache_(std::move(cache)) {}
  Result<adapter::Loaded> Load(const Context&, std::string_view revision,
                               const adapter::LoadOptions& options) override {
    return cache_->LoadCached(revision, options);
  }
  // Lends the cache to the bundle client, which activates what it fetches into it. This object
  // keeps the ownership.
  adapter::FileCache* files() { return cache_.get(); }

 private:
  std::unique_ptr<adapter::FileCache> cache_;
};

class fileEvidenceCache final : public AdapterEvidenceCache {
 public:
  explicit fileEvidenceCache(std::unique_ptr<adapter::EvidenceCache> cache) : cache_(std::move(cache)) {}
  Result<std::optional<adapter::RevisionEvidence>> Lookup(std::string_view revision) override {
    return cache_->Load(revision);
  }
  Error Store(std::string_view revision, const adapter::RevisionEvidence& evidence) override {
    return cache_->Store(revision, evidence);
  }

 private:
  std::unique_ptr<adapter::EvidenceCache> cache_;
};

}  // namespace

// Opens two separate directories under cache_root, one for bundles and one for evidence. A failure
// to open either fails the whole call, with or without a client factory.
Result<AdapterSourceParts> OpenAdapterSourceParts(const std::string& cache_root, AuthenticatedClientFactory factory) {
  std::unique_ptr<adapter::FileCache> files = QB_TRY(adapter::NewFileCache(cache_root + "/adapters"));
  std::unique_ptr<adapter::EvidenceCache> evidence =
      QB_TRY(adapter::NewEvidenceCache(cache_root + "/adapter-evidence"));
  // Kept under its concrete type, because the fetcher below needs files(), which the interface
  // does not offer.
  auto revisions = std::make_shared<fileRevisionCache>(std::move(files));
  AdapterSourceParts parts;
  parts.Cache = revisions;
  parts.Evidence = std::make_shared<fileEvidenceCache>(std::move(evidence));
  if (!factory) return parts;  // loads from the caches only
  // The fetcher holds the cache it activates into, so neither outlives the other.
  parts.Fetch = [factory, revisions](const Context& ctx, std::string_view revision,
                                     const adapter::LoadOptions& options) -> Result<adapter::Loaded> {
    // Each fetch gets its own client, so it works with the credentials and endpoint the factory
    // gives at that time.
    AuthenticatedClient client = QB_TRY(factory(ctx));
    // Gives the client back on every way out, including a failed QB_TRY below, and only after the
    // fetch has ended.
    ReleaseOnExit release(std::move(client.Release));
    adapter::BundleClient bundles =
        QB_TRY(adapter::NewBundleClient(client.Pair.ControlEndpoint, client.HTTP(), revisions->files()));
    return bundles.FetchAndActivate(ctx, revision, options);
  };
  parts.FetchEvidence = [factory](const Context& ctx,
                                  std::string_view revision) -> Result<adapter::RevisionEvidence> {
    AuthenticatedClient client = QB_TRY(factory(ctx));
    ReleaseOnExit release(std::move(client.Release));
    adapter::EvidenceClient evidence =
        QB_TRY(adapter::NewEvidenceClient(client.Pair.ControlEndpoint, client.HTTP()));
    // Returns the evidence without storing it. loadVerified stores it before any load uses it.
    return evidence.FetchEvidence(ctx, revision);
  };
  return parts;
}

}  // namespace qb::gamehost::execution
