// The evidence the service API publishes for an adapter revision: which
// game and platforms its release evidence covers, and what each capability
// evidence record holds. Loading checks a manifest against it through the
// two registries it fills. EvidenceClient fetches a revision's document,
// EvidenceCache keeps it on disk, once per revision and never changed.
//
//   auto [release, capability] = evidence.Registries();
//   options.Evidence = &release;
//   options.CapabilityEvidence = &capability;
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "gamehost/adapter/load.h"

namespace qb::gamehost::adapter {

// The largest evidence document taken from the wire: 256 KiB.
inline constexpr std::size_t kMaximumEvidenceBytes = 262144;

struct EvidenceRelease {
  std::string GameID;
  std::vector<std::string> PlatformIDs;
};
QB_JSON_FIELDS(EvidenceRelease, field("game_id", &EvidenceRelease::GameID),
               field("platform_ids", &EvidenceRelease::PlatformIDs));

struct EvidenceCapability {
  std::string EvidenceID;
  std::string GameID;
  std::string Capability;
  std::string OfficialSourceID;
  std::string ContentSHA256;
  std::string ObservedAt;
};
QB_JSON_FIELDS(EvidenceCapability, field("evidence_id", &EvidenceCapability::EvidenceID),
               field("game_id", &EvidenceCapability::GameID), field("capability", &EvidenceCapability::Capability),
               field("official_source_id", &EvidenceCapability::OfficialSourceID),
               field("content_sha256", &EvidenceCapability::ContentSHA256),
               field("observed_at", &EvidenceCapability::ObservedAt));

class StaticEvidenceRegistry final : public EvidenceRegistry {
 public:
  std::map<std::string, ReleaseEvidence, std::less<>> Entries;
  // A copy: changing it does not change the registry.
  std::optional<ReleaseEvidence> LookupReleaseEvidence(std::string_view evidenceID) const override;
};

class StaticCapabilityEvidenceRegistry final : public CapabilityEvidenceRegistry {
 public:
  std::map<std::string, CapabilityEvidence, std::less<>> Entries;
  std::optional<CapabilityEvidence> LookupCapabilityEvidence(std::string_view evidenceID) const override;
};

struct RevisionEvidence {
  std::string ReleaseEvidenceID;
  EvidenceRelease ReleaseEvidence;
  std::vector<EvidenceCapability> CapabilityEvidence;

  // The release registry of one entry (repeated platforms collapse) and
  // the capability registry of one entry per record.
  std::pair<StaticEvidenceRegistry, StaticCapabilityEvidenceRegistry> Registries() const;
};
QB_JSON_FIELDS(RevisionEvidence, field("release_evidence_id", &RevisionEvidence::ReleaseEvidenceID),
               field("release_evidence", &RevisionEvidence::ReleaseEvidence),
               field("capability_evidence", &RevisionEvidence::CapabilityEvidence));

// Reads wire bytes closed ("adapter evidence payload is not closed JSON"),
// requires them to be their own canonical JSON ("... is not canonical
// JSON") and complete; the canonical bytes (the input) and the document.
Result<std::pair<std::string, RevisionEvidence>> decodeEvidenceWire(std::string_view wire);

class EvidenceClient {
 public:
  // GET /game-host/v1/adapters/revisions/<revision>/evidence, checked
  // (status 200, no range, declared length 1 to 256 KiB, JSON, the exact
  // body, canonical, entity tag of its SHA-256).
  Result<RevisionEvidence> FetchEvidence(const Context& ctx, std::string_view revision) const;

 private:
  friend Result<EvidenceClient> NewEvidenceClient(std::string_view, const std::optional<http::Client>&);
  EvidenceClient(http::Client client, std::string origin) : client_(std::move(client)), origin_(std::move(origin)) {}
  http::Client client_;
  std::string origin_;
};

// "evidence client requires a verified control endpoint and mTLS client".
Result<EvidenceClient> NewEvidenceClient(std::string_view controlEndpoint, const std::optional<http::Client>& client);

class EvidenceCache {
 public:
  EvidenceCache(const EvidenceCache&) = delete;
  EvidenceCache& operator=(const EvidenceCache&) = delete;

  // The stored document; nothing when none is stored or the stored file no
  // longer reads as one (the next Store replaces it).
  Result<std::optional<RevisionEvidence>> Load(std::string_view revision);
  // Stores the document's canonical form once per revision; a different
  // valid document for a stored revision is "immutable cached evidence
  // changed".
  Error Store(std::string_view revision, const RevisionEvidence& evidence);

 private:
  friend Result<std::unique_ptr<EvidenceCache>> NewEvidenceCache(const std::string& root);
  explicit EvidenceCache(std::string root) : root_(std::move(root)) {}
  const std::string root_;
  // Guards no data: one Load or Store of the folder's files at a time, so
  // two stores of a revision never both find it unstored.
  sync::Mutex mu_;
};

// "adapter evidence cache root must be canonical and absolute", "adapter
// evidence cache root is unsafe".
Result<std::unique_ptr<EvidenceCache>> NewEvidenceCache(const std::string& root);

}  // namespace qb::gamehost::adapter
