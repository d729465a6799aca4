/*
 * Decodes a trust document into records, checks them as a whole and answers key lookups by
 * scanning them. OpenHostTrust reads the scope's floor and hands it to NewHostTrust, which parses
 * first and then wraps the accepted records in a trustSnapshot. The lookup leans on that order: it
 * unwraps minimum revisions without a check and expects no repeated record, because the parse has
 * refused both. The records do not change after construction, so lookups share no mutable state.
 */
#include "modmanager/signing/trust_snapshot.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::signing {

namespace {

constexpr std::int64_t kMaxTrustDocument = 1024 * 1024;
// Also bounds the cost of a lookup, which may walk the full list: 1024 records pass, 1025 are
// refused.
constexpr std::size_t kMaxRecords = 1024;

struct trustRecord {
  std::string Purpose;
  std::string KeyID;
  std::string ObjectID;  // empty: any object of the purpose
  json::Bytes PublicKey;
  Time NotBefore{};
  Time NotAfter{};
  bool KeyRevoked = false;
  bool ObjectRevoked = false;
  domain::Decimal MinimumRevision;
  domain::Decimal TrustRevision;
};
QB_JSON_FIELDS(trustRecord, field("purpose", &trustRecord::Purpose), field("key_id", &trustRecord::KeyID),
               field("object_id", &trustRecord::ObjectID), field("public_key", &trustRecord::PublicKey),
               field("not_before", &trustRecord::NotBefore), field("not_after", &trustRecord::NotAfter),
               field("key_revoked", &trustRecord::KeyRevoked), field("object_revoked", &trustRecord::ObjectRevoked),
               field("minimum_revision", &trustRecord::MinimumRevision),
               field("trust_revision", &trustRecord::TrustRevision));

struct trustDocument {
  std::uint64_t SchemaVersion = 0;
  std::vector<trustRecord> Records;
};
QB_JSON_FIELDS(trustDocument, field("schema_version", &trustDocument::SchemaVersion),
               field("records", &trustDocument::Records));

bool materialPurpose(std::string_view p) { return p == PurposeSource || p == PurposeIntegration; }
bool recoveryPurpose(std::string_view p) { return p == PurposeRecovery || p == PurposeNativeRecovery; }

class trustSnapshot final : public ModTrust {
 public:
  explicit trustSnapshot(std::vector<trustRecord> records) : records_(std::move(records)) {}

  // Keeps walking after a match, since a later record can still revoke the object or raise its
  // minimum. The key's window and KeyRevoked are handed back for the caller to judge; they do not
  // fail the lookup.
  Result<ModTrustRecord> LookupModTrust(const Context& ctx, const ModTrustQuery& query) const override {
    if (Error err = ctx.Err()) return Fail(err);
    const trustRecord* exact = nullptr;
    const trustRecord* any_object = nullptr;
    std::uint64_t object_minimum = 0;
    for (const trustRecord& r : records_) {
      if (r.Purpose != query.Purpose.String()) continue;
      if (r.ObjectID == query.ObjectID) {
        // One revoked record of a purpose and object revokes the object
        // under that purpose for every key.
        if (r.ObjectRevoked) return Fail(ErrUntrusted);
        // Records of other keys count too. With k1 for any plan at minimum 2 and k2 for plan 7 at
        // minimum 9, a query for k1 and plan 7 gets 9, while k1 and plan 8 gets 2.
        object_minimum = std::max(object_minimum, *r.MinimumRevision.Uint64());
        if (r.KeyID == query.KeyID) exact = &r;
      } else if (r.KeyID == query.KeyID && r.ObjectID.empty()) {
        // Reached only when the query names an object: an empty query object equals a wildcard's
        // empty ObjectID and is taken as exact above.
        any_object = &r;
      }
    }
    const trustRecord* match = exact;
    // Validate returns an error, so the negation means a well-formed id. Without this test a
    // malformed object id would be accepted through the wildcard record.
    if (match == nullptr && !domain::ID(query.ObjectID).Validate()) match = any_object;
    if (match == nullptr) return Fail(ErrUntrusted);
    ModTrustRecord out;
    out.Query = query;
    out.PublicKey = match->PublicKey;
    out.NotBefore = match->NotBefore;
    out.NotAfter = match->NotAfter;
    out.KeyRevoked = match->KeyRevoked;
    out.ObjectRevoked = match->ObjectRevoked;
    // A wildcard match has not been counted in object_minimum, so its own minimum joins here.
    out.MinimumRevision = *domain::NewDecimal(std::max(object_minimum, *match->MinimumRevision.Uint64()));
    out.TrustRevision = match->TrustRevision;
    return out;
  }

 private:
  std::vector<trustRecord> records_;
};

Result<std::vector<trustRecord>> parseTrustSnapshot(std::string_view document,
                                                    const domain::Decimal& minimum_revision) {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  trustDocument doc;
  if (detail::decodeClosed(document, doc, kMaxTrustDocument)) return invalid();
  // A floor that does not convert refuses the document instead of counting as zero.
  Result<std::uint64_t> minimum = minimum_revision.Uint64();
  if (!minimum) return invalid();
  if (doc.SchemaVersion != 1 || doc.Records.empty() || doc.Records.size() > kMaxRecords) return invalid();

  std::set<std::tuple<std::string, std::string, std::string>> triples;
  std::map<std::pair<std::string, std::string>, json::Bytes> key_of;  // (purpose, key id) to key
  struct keyUse {
    std::string purpose;
    bool revoked;
  };
  std::map<json::Bytes, keyUse> use_of;  // key to its first purpose and revocation
  for (const trustRecord& r : doc.Records) {
    if (!ModSignaturePurpose(r.Purpose).Known() || !modwire::ValidKeyID(r.KeyID)) return invalid();
    if (r.ObjectID.empty()) {
      // Material keys always name their document.
      if (materialPurpose(r.Purpose) || r.ObjectRevoked) return invalid();
    } else if (domain::ID(r.ObjectID).Validate()) {
      return invalid();
    }
    if (r.PublicKey.size() != 32) return invalid();
    // Settles the conversion of the minimum here, which lets LookupModTrust dereference Uint64
    // directly.
    Result<std::uint64_t> record_minimum = r.MinimumRevision.Uint64();
    Result<std::uint64_t> trust_revision = r.TrustRevision.Uint64();
    if (!record_minimum || !trust_revision) return invalid();
    // The first record sets the revision for the whole document, so a document has one age to hold
    // against the floor: with floor 5, revision 5 passes and 4 is refused.
    if (r.TrustRevision != doc.Records.front().TrustRevision || *trust_revision < *minimum) return invalid();
    if (!triples.insert({r.Purpose, r.KeyID, r.ObjectID}).second) return invalid();
    // A zero start counts as absent, and equal ends are refused as an empty window.
    if (r.NotBefore == Time{} || !(r.NotBefore < r.NotAfter)) return invalid();
    // try_emplace keeps the first key stored for this purpose and key id; a later record may
    // repeat that key but not replace it. The same id may name another key under a different
    // purpose.
    auto [named, fresh_name] = key_of.try_emplace({r.Purpose, r.KeyID}, r.PublicKey);
    if (!fresh_name && named->second != r.PublicKey) return invalid();
    auto [used, fresh_key] = use_of.try_emplace(r.PublicKey, keyUse{r.Purpose, r.KeyRevoked});
    if (!fresh_key) {
      // A plan or acquisition key serves its purpose alone; recovery keys
      // and material keys may each serve their two purposes.
      if (used->second.revoked != r.KeyRevoked) return invalid();
      // Comparing with the first purpose is enough, because the two pairs do not overlap: a key
      // first seen for source may return for integration, but not for plan or recovery.
      if (used->second.purpose != r.Purpose &&
          !(materialPurpose(used->second.purpose) && materialPurpose(r.Purpose)) &&
          !(recoveryPurpose(used->second.purpose) && recoveryPurpose(r.Purpose))) {
        return invalid();
      }
    }
  }
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(doc.Records);
}

}  // namespace

Result<std::shared_ptr<const ModTrust>> NewHostTrust(std::string_view document,
                                                      const domain::Decimal& minimum_revision) {
  std::vector<trustRecord> records = QB_TRY(parseTrustSnapshot(document, minimum_revision));
  return std::shared_ptr<const ModTrust>(std::make_shared<trustSnapshot>(std::move(records)));
}

Result<std::shared_ptr<const ModTrust>> OpenHostTrust(std::string_view document, std::string_view scope,
                                                       TrustFloors& floors) {
  // The floor is compared once, at opening; a snapshot already open is not rechecked when the
  // floor rises.
  domain::Decimal floor = QB_TRY(floors.TrustFloor(scope));
  return NewHostTrust(document, floor);
}

}  // namespace qb::modmanager::signing
