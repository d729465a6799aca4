// Native preparations: a committed native plan leaves, with its SUCCEEDED
// receipt, everything the next game start needs, stored under the plan's
// operation and the instance's new prepared generation.
#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::int64_t kMaxDocument = 512 * 1024;

// The keys of a deployment document the journal reads; the rest is the
// native coordinator's.
struct DeploymentHeader {
  std::string Driver;
  std::string Mode;
  std::optional<domain::Decimal> ApplicationRevision;
  std::optional<domain::Decimal> PreparedGeneration;
  std::optional<domain::Decimal> LastAppliedGeneration;
  std::string PolicySHA256;
  std::string TargetSetSHA256;
};
QB_JSON_FIELDS(DeploymentHeader, field("driver", &DeploymentHeader::Driver), field("mode", &DeploymentHeader::Mode),
               field("application_revision", &DeploymentHeader::ApplicationRevision),
               field("prepared_generation", &DeploymentHeader::PreparedGeneration),
               field("last_applied_generation", &DeploymentHeader::LastAppliedGeneration),
               field("policy_sha256", &DeploymentHeader::PolicySHA256),
               field("target_set_sha256", &DeploymentHeader::TargetSetSHA256));

json::DecodeOptions lenient() {
  json::DecodeOptions o = json::DecodeOptions::Lenient();
  o.fold_case = false;
  return o;
}

// The prepared generation the deployment was made against; nullopt when it
// is missing, unreadable or too large to be followed by another.
std::optional<std::uint64_t> preparedOf(const json::RawJSON& deployment) {
  Result<DeploymentHeader> h = json::Unmarshal<DeploymentHeader>(deployment.text, lenient());
  if (!h || !h->PreparedGeneration) return std::nullopt;
  Result<std::uint64_t> g = h->PreparedGeneration->Uint64();
  if (!g || *g >= kMaxCounter) return std::nullopt;
  return *g;
}

Error canonicalise(json::RawJSON& doc) {
  if (doc.empty()) return {};
  Result<std::string> c = signing::CanonicalJSON(doc.text, kMaxDocument);
  if (!c) return domain::ErrInvalidValue;
  doc.text = std::move(*c);
  return {};
}

const std::set<std::string> kActions = {"", "ENABLE", "UPDATE", "DISABLE", "INSTALL", "UNINSTALL"};

}  // namespace

Result<Receipt> RecordPrepared(Journal& journal, const Context& ctx, const ReceiptBody& body,
                               const journal::NativePreparation& given) {
  const modwire::Event& ev = body.Event;
  journal::NativePreparation p = given;
  if (ev.Status.State != "SUCCEEDED" || !body.Actual || p.HostID != ev.Binding.HostID || p.AccountID.Validate() ||
      p.ExpectedRevision < 1 || p.ExpectedRevision > kMaxCounter - 1 || p.AppliedGeneration > kMaxCounter ||
      p.SetSHA256.Validate() || p.PolicySHA256.Validate() || (p.ActivationSHA256 && p.ActivationSHA256->Validate()) ||
      !kActions.contains(p.Action)) {
    return Fail(domain::ErrInvalidValue);
  }
  QB_CHECK(canonicalise(p.RetainedPackages));
  QB_CHECK(canonicalise(p.DynamicPackages));
  QB_CHECK(canonicalise(p.NativeApplied));
  Result<std::string> policy = signing::CanonicalJSON(p.Policy.text, kMaxDocument);
  if (!policy || digest(*policy) != p.PolicySHA256.String()) return Fail(domain::ErrInvalidValue);
  p.Policy.text = std::move(*policy);
  p.Deployment.text = QB_TRY(signing::CanonicalJSON(p.Deployment.text, kMaxDocument));

  Result<DeploymentHeader> h = json::Unmarshal<DeploymentHeader>(p.Deployment.text, lenient());
  if (!h || h->Driver != "PALWORLD_WORKSHOP_V1" || h->Mode != "ON_USER_START" || !h->ApplicationRevision ||
      !h->PreparedGeneration || !h->LastAppliedGeneration) {
    return Fail(domain::ErrInvalidValue);
  }
  Result<std::uint64_t> revision = h->ApplicationRevision->Uint64();
  Result<std::uint64_t> applied = h->LastAppliedGeneration->Uint64();
  Result<std::uint64_t> prepared = h->PreparedGeneration->Uint64();
  if (!revision || *revision != p.ExpectedRevision || !applied || *applied != p.AppliedGeneration || !prepared ||
      *prepared >= kMaxCounter || ev.Generation != *prepared + 1 || h->PolicySHA256 != p.PolicySHA256.String() ||
      h->TargetSetSHA256 != p.SetSHA256.String()) {
    return Fail(domain::ErrInvalidValue);
  }
  return recordReceipt(journal, ctx, body, std::nullopt, &p);
}

Error saveNativePreparation(sqlite::Tx& tx, const ReceiptBody& body, const NativePreparation& p) {
  const ActualSet& set = *body.Actual;
  const modwire::Event& ev = body.Event;
  for (const SetMember& m : set.Items) {
    if (!m.Package.InstalledVersion) return domain::ErrInvalidValue;
  }
  Result<domain::Digest> sum = nativeSetDigest(set);
  if (!sum || *sum != p.SetSHA256) return ErrConflict.AsError();
  NativeHead head = QB_TRY(readNativeHead(tx.Conn(), set.InstanceID));
  if (head.AppliedGeneration != p.AppliedGeneration || ev.Generation != head.PreparedGeneration + 1 ||
      p.ExpectedRevision != head.Revision) {
    return ErrConflict.AsError();
  }
  if (p.EmptyBaselineVerified &&
      (!set.Items.empty() || !set.Files.empty() || head.LastAppliedApplicationID || head.InventorySHA256)) {
    return ErrConflict.AsError();
  }
  QB_CHECK(prepareNative(tx, set.InstanceID, p.HostID, p.AccountID, p.ExpectedRevision, set, p.PolicySHA256));
  if (p.EmptyBaselineVerified) {
    head = QB_TRY(readNativeHead(tx.Conn(), set.InstanceID));
    head.State = "APPLIED";
    head.AppliedGeneration = ev.Generation;
    head.AppliedSetSHA256 = *sum;
    QB_CHECK(writeNativeHead(tx, head));
  }
  const NativeEncoded e = QB_TRY(nativeEncode(p));
  return tx.Exec("INSERT INTO native_preparations (operation_id, instance_id, generation, body, digest)"
                 " VALUES (?, ?, ?, ?, ?)",
                 ev.Binding.OperationID.String(), set.InstanceID.String(), static_cast<std::int64_t>(ev.Generation),
                 encoding::AsBytes(e.body), e.sum);
}

Result<journal::NativePreparation> GetNativePreparation(Journal& journal, const Context& ctx,
                                                        const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  journal::NativePreparation out;
  // One transaction so that the preparation and the head belong to one
  // moment; it writes nothing.
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    out = QB_TRY(nativeRead<journal::NativePreparation>(
        tx.Conn(),
        "SELECT p.body, p.digest FROM native_preparations p JOIN actual_heads h"
        " ON h.instance_id = p.instance_id AND h.operation_id = p.operation_id AND h.generation = p.generation"
        " WHERE p.instance_id = ?",
        instance_id.String()));
    const journal::NativeHead head = QB_TRY(readNativeHead(tx.Conn(), instance_id));
    const std::optional<std::uint64_t> prepared = preparedOf(out.Deployment);
    if (!prepared || head.PreparedGeneration != *prepared + 1 || head.SetSHA256 != out.SetSHA256 ||
        head.PolicySHA256 != out.PolicySHA256) {
      return ErrConflict.AsError();
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<journal::NativePreparation> NativePreparationGeneration(Journal& journal, const Context& ctx,
                                                               const domain::ID& instance_id,
                                                               std::uint64_t generation) {
  if (instance_id.Validate() || generation < 1 || generation > kMaxCounter) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) {
    return nativeRead<journal::NativePreparation>(
        c, "SELECT body, digest FROM native_preparations WHERE instance_id = ? AND generation = ?",
        instance_id.String(), static_cast<std::int64_t>(generation));
  });
}

}  // namespace qb::modmanager::journal
