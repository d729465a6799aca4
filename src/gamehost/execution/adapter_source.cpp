/*
 * Finds the adapter revision that the signed desired state names for an instance and loads it with
 * this node's facts, keyring and evidence. The public loads differ only in the purpose they pass
 * to loadForInstance, which checks the host, picks the instance from the current snapshot and
 * hands its revision to loadVerified. That method loads with the evidence at hand and at most once
 * more with fetched evidence; each try asks the revision cache before the fetcher.
 */
#include "gamehost/execution/adapter_source.h"

#include <set>

#include "base/fs/fs.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/command/errors.h"
#include "gamehost/control/envelope.h"
#include "gamehost/execution/capabilities.h"
#include "gamehost/journal/snapshot_store.h"

namespace qb::gamehost::execution {

// Asks the verifier again on each call, at the clock's current time. A verifier that is absent or
// not opened and a lookup that fails all give nullopt, so the caller cannot tell an unknown key
// from a lookup error.
std::optional<std::vector<std::uint8_t>> VerifierAdapterKeyring::LookupAdapterKey(std::string_view keyID) const {
  if (!verifier_ || !verifier_->Opened()) return std::nullopt;
  Result<crypto::Ed25519PublicKey> key = verifier_->LookupKey(Background(), "adapter", keyID, clock_.Now());
  if (!key) return std::nullopt;
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

// The journal and the cache are checked here because the loads dereference them without another
// test. Fetch, Evidence and FetchEvidence may be left empty, as they are tested before use. The
// journal is not owned and must outlive the source.
Result<std::unique_ptr<AdapterSource>> AdapterSource::New(Journal* journal, AdapterSourceParts parts,
                                                          std::optional<trust::Verifier> verifier,
                                                          std::string node_version, platform::Info platform,
                                                          bool distribution_ready, const Clock& clock) {
  if (journal == nullptr || parts.Cache == nullptr || !verifier || !verifier->Opened() || node_version.empty()) {
    return Fail(Error::New("game host adapter source requires journal, cache, trust verifier, and node version"));
  }
  return std::unique_ptr<AdapterSource>(new AdapterSource(journal, std::move(parts), std::move(verifier),
                                                          std::move(node_version), std::move(platform),
                                                          distribution_ready, clock));
}

// Leaves the evidence registries to loadVerified. The result points at this object's keyring, so
// it must not be used after the source is gone.
adapter::LoadOptions AdapterSource::loadOptions(adapter::LoadPurpose purpose) const {
  adapter::LoadOptions o;
  o.RequireCreationProfile = true;
  o.Purpose = purpose;
  o.Node.AdapterProtocolVersion = {1, 19};
  o.Node.NodeVersion = nodeVersion_;
  o.Node.OSFamily = platform_.OSFamily;
  o.Node.OSRelease = platform_.OSRelease;
  o.Node.Architecture = platform_.Architecture;
  for (std::string& name : PrimitiveCapabilityNamesForDistribution(distributionReady_)) {
    o.Node.PrimitiveCapabilities.insert(std::move(name));
  }
  o.Keyring = &keyring_;
  return o;
}

// Fetches only a revision that the cache reports as not found; any other cache failure, such as
// ErrManifestEvidence, goes back unchanged. Both calls get the same opts, so a fetched revision is
// loaded under the same purpose and evidence as a cached one.
Result<adapter::Loaded> AdapterSource::loadOnce(const Context& ctx, std::string_view revision,
                                                const adapter::LoadOptions& opts) {
  Result<adapter::Loaded> loaded = parts_.Cache->Load(ctx, revision, opts);
  if (loaded || !Is(loaded.error(), fs::ErrNotFound) || !parts_.Fetch) return loaded;
  return parts_.Fetch(ctx, revision, opts);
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

// Replaces only the registries that the evidence holds, so a missing one keeps its earlier value.
// opts borrows plain pointers: the evidence must stay alive until the load returns.
void applyEvidence(adapter::LoadOptions& opts, const RevisionEvidence& evidence) {
  if (evidence.Release) opts.Evidence = evidence.Release.get();
  if (evidence.Capability) opts.CapabilityEvidence = evidence.Capability.get();
}

}  // namespace

Result<adapter::Loaded> AdapterSource::loadVerified(const Context& ctx, std::string_view revision,
                                                    adapter::LoadPurpose purpose) {
  // Static and without state, so calls can share it. It stands in for evidence not yet known,
  // which spares the loader a null registry.
  static const EmptyEvidence kEmpty;
  adapter::LoadOptions opts = loadOptions(purpose);
  opts.Evidence = &kEmpty;
  opts.CapabilityEvidence = &kEmpty;
  std::optional<RevisionEvidence> cached;
  if (parts_.Evidence) {
    Result<std::optional<RevisionEvidence>> got = parts_.Evidence->Lookup(revision);
    // A failed lookup counts as nothing cached, which leaves the way open to fetch the evidence
    // below.
    if (got && *got) cached = std::move(*got);
  }
  if (cached) applyEvidence(opts, *cached);
  Result<adapter::Loaded> first = loadOnce(ctx, revision, opts);
  // Evidence is fetched only when the load failed for lack of it and none was cached. Cached
  // evidence that does not satisfy the load is not replaced; that failure stands.
  if (!first && Is(first.error(), adapter::ErrManifestEvidence) && !cached && parts_.Evidence &&
      parts_.FetchEvidence) {
    Result<RevisionEvidence> fetched = parts_.FetchEvidence(ctx, revision);
    // Store's Error is true on failure, so the second load runs only after the evidence was kept.
    // If the fetch or the store fails, first still holds the evidence failure, and the caller sees
    // that one.
    if (fetched && !parts_.Evidence->Store(revision, *fetched)) {
      applyEvidence(opts, *fetched);
      first = loadOnce(ctx, revision, opts);
    }
  }
  // Wraps both errors, so Is matches ErrAdapterUnavailable as well as the cause, for instance
  // fs::ErrNotFound.
  if (!first) return Fail(Errorf("%w: %w", ErrAdapterUnavailable, first.error()));
  return first;
}

Result<AdapterSource::Loaded> AdapterSource::loadForInstance(const Context& ctx, std::string_view host_id,
                                                            std::string_view instance_id,
                                                            adapter::LoadPurpose force_purpose) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(*journal_, ctx));
  // Checked before the snapshots are read, so a host other than the bound one gets
  // ErrControlFenced whatever the desired state says.
  if (pair.HostID != host_id) return Fail(ErrControlFenced);
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(*journal_, ctx, host_id));
  // Points into snapshots, so it is valid only within this method; the return value takes a copy.
  const DesiredInstance* desired = nullptr;
  for (const DesiredInstance& in : snapshots.first.Instances) {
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
  // Zero means the caller left the purpose open: a desired state of running gives PurposeStart,
  // while any other state that gets this far, such as stopped, gives PurposeConfigure.
  if (purpose == 0) purpose = desired->State == DesiredRunning ? adapter::PurposeStart : adapter::PurposeConfigure;
  adapter::Loaded loaded = QB_TRY(loadVerified(ctx, desired->AdapterRevision, purpose));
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

// Keeps the start purpose even for an instance that is to stay stopped, where LoadForInstance
// would choose PurposeConfigure.
Result<AdapterSource::Loaded> AdapterSource::LoadForUpdate(const Context& ctx, std::string_view host_id,
                                                          std::string_view instance_id) {
  return loadForInstance(ctx, host_id, instance_id, adapter::PurposeStart);
}

}  // namespace qb::gamehost::execution
