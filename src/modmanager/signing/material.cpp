/*
 * Decides whether a signed material or authorization is the one the caller expects, and computes
 * the digest that identifies a native set. The three Verifier methods share one path: detail::body
 * yields canonical text, closed decoding turns it into a record, the record is held against its
 * own rules and the caller's expectation, and verify() runs last on that same text. Only then is
 * the record moved into the result. The validate methods return a set Error on refusal, so a true
 * result leads to the failure branch. ValidateMaterial also works without an envelope and keeps
 * the finer errors that VerifyMaterial folds into ErrUntrusted.
 */
#include "modmanager/signing/material.h"

#include <algorithm>
#include <charconv>

#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {

namespace {

// A document names its tutorial by id and revision, read with the ordinary
// (not closed) rules: unknown members are ignored.
struct TutorialRef {
  domain::ID ID;
  domain::Decimal Revision;
};
QB_JSON_FIELDS(TutorialRef, field("id", &TutorialRef::ID), field("revision", &TutorialRef::Revision));

// Returns a pointer into object, usable only while that object lives unchanged. A member that is
// present but null gives a non-null pointer, so callers that treat null as absent must test
// is_null() too.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.Find(key) : nullptr;
}

}  // namespace

// A missing id and one that is not a string both give empty text, so a caller that must tell them
// apart has to read the member itself.
std::string Document::ID() const {
  const json::Value* v = member(Object, Kind + "_id");
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

Result<domain::Decimal> Document::Revision() const {
  const json::Value* v = member(Object, "revision");
  // A JSON number is refused: "revision":"3" goes on to the parser, "revision":3 does not.
  if (v == nullptr || !v->is_string()) return Fail(domain::ErrInvalidValue);
  return domain::ParseDecimal(v->string_value());
}

Result<std::pair<Document, std::vector<Document>>> ValidateMaterial(const DocumentValidator& documents,
                                                                    std::string_view purpose, const Material& m) {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  std::string kind;
  if (purpose == PurposeSource) {
    kind = "source";
  } else if (purpose == PurposeIntegration) {
    kind = "integration";
  } else {
    return invalid();
  }
  // The upper bound on tutorials is checked before a document is validated; whether zero or one is
  // right depends on tutorial_ref, read further down.
  if (m.Header.validate() || m.Tutorials.size() > 1) return invalid();
  Document doc = QB_TRY(documents.Validate(kind, m.Document.text));
  Result<domain::Decimal> revision = doc.Revision();
  // The failed result is tested first because *revision may only be read on success. The document
  // must repeat the header: revision 3 there refuses a document that says "2".
  if (!revision || doc.ID() != m.Header.ID.String() || *revision != m.Header.Revision) return invalid();

  const json::Value* ref_value = member(doc.Object, "tutorial_ref");
  // An absent tutorial_ref and a null one mean the same: no tutorial is named, so one carried
  // along is refused rather than ignored.
  if (ref_value == nullptr || ref_value->is_null()) {
    if (!m.Tutorials.empty()) return invalid();
    return std::pair<Document, std::vector<Document>>(std::move(doc), {});
  }
  TutorialRef ref;
  // Decoded before the tutorials are counted again, so a malformed reference reports its decoding
  // error even if no tutorial came with it.
  QB_CHECK(json::Decode(*ref_value, ref, json::DecodeOptions::Lenient()));
  // After the bound at the top only a count of zero can fail here; past this line Tutorials[0]
  // exists.
  if (m.Tutorials.size() != 1) return invalid();
  Document tutorial = QB_TRY(documents.Validate("tutorial", m.Tutorials[0].text));
  Result<domain::Decimal> tutorial_revision = tutorial.Revision();
  if (!tutorial_revision || *tutorial_revision != ref.Revision) return invalid();
  // Read by its literal key instead of through ID(), so the check does not depend on the Kind the
  // validator stored, and an id that is not a string is refused rather than read as empty text.
  const json::Value* tutorial_id = member(tutorial.Object, "tutorial_id");
  if (tutorial_id == nullptr || !tutorial_id->is_string() || tutorial_id->string_value() != ref.ID.String()) {
    return invalid();
  }
  std::vector<Document> tutorials;
  tutorials.push_back(std::move(tutorial));
  return std::pair<Document, std::vector<Document>>(std::move(doc), std::move(tutorials));
}

Error NativeRecoveryBinding::Validate() const {
  for (const domain::ID* id :
       {&AccountID, &HostID, &InstanceID, &ApplicationID, &StartCommandID, &RecoveryJobID, &CommandID}) {
    if (id->Validate()) return domain::ErrInvalidValue;
  }
  // Zero is a valid Decimal, so these members need a minimum of 1 on top. PreparedGeneration below
  // gets only the Decimal's own check and may be 0.
  for (const domain::Decimal* d :
       {&CommandSequence, &RecoveryRevision, &Attempt, &CredentialEpoch, &AuthorizationRevision}) {
    if (!detail::atLeastOne(*d)) return domain::ErrInvalidValue;
  }
  if (PreparedGeneration.Validate()) return domain::ErrInvalidValue;
  for (const domain::Digest* d : {&SetSHA256, &PolicySHA256, &SnapshotSHA256, &JournalSHA256}) {
    if (d->Validate()) return domain::ErrInvalidValue;
  }
  return {};
}

Error NativeRecoveryAuthorization::validate() const {
  if (Header.validate() || NativeRecoveryBinding::Validate()) return domain::ErrInvalidValue;
  // The header carries an id and revision of its own; without this check a header for one
  // application could stand beside the binding of another.
  if (Header.ID != ApplicationID || Header.Revision != RecoveryRevision) return domain::ErrInvalidValue;
  // A lifetime of exactly the limit passes. Two times far apart could overflow a plain difference,
  // hence the saturating subtraction.
  if (SaturatingSub(Header.ExpiresAt, Header.IssuedAt) > kAuthorizationLifetime) return domain::ErrInvalidValue;
  return {};
}

Error AcquisitionBinding::validate() const {
  if (Scope.validate() || SessionRevision.Validate() || Audience != "WINDOWS_SERVICE" || Target.Validate() ||
      MaximumBytes.Validate() || MaximumFiles.Validate()) {
    return domain::ErrInvalidValue;
  }
  if (Actions.empty() || Actions.size() > 2) return domain::ErrInvalidValue;
  for (const std::string& a : Actions) {
    if (a != ActionAnonymousDownload && a != ActionUserHandoff) return domain::ErrInvalidValue;
  }
  // Strict order settles sequence and duplicates at once: "ANONYMOUS_DOWNLOAD" < "USER_HANDOFF"
  // holds, the reverse or the same action twice does not. A single accepted order matters because
  // bindings are compared element by element.
  if (Actions.size() == 2 && !(Actions[0] < Actions[1])) return domain::ErrInvalidValue;
  if (!detail::atLeastOne(SessionRevision) || !detail::atLeastOne(MaximumBytes) || !detail::atLeastOne(MaximumFiles)) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Error AcquisitionAuthorization::validate() const {
  if (Header.validate() || Binding.validate()) return domain::ErrInvalidValue;
  // The header's revision is the attempt here, so an authorization for attempt 1 does not serve
  // attempt 2 of the same operation.
  if (Header.ID != Binding.Scope.OperationID || Header.Revision != Binding.Scope.Attempt) {
    return domain::ErrInvalidValue;
  }
  if (SaturatingSub(Header.ExpiresAt, Header.IssuedAt) > kAuthorizationLifetime) return domain::ErrInvalidValue;
  return {};
}

Result<domain::Digest> NativeSetDigest(std::string_view encoded) {
  std::string canonical = QB_TRY(CanonicalJSON(encoded, kMaxNativeSet));
  json::Value set;
  QB_CHECK(detail::decodeCanonicalValue(canonical, set));
  if (!set.is_object()) return Fail(domain::ErrInvalidValue);
  // Only presence counts, so a null value passes. observed_at is required although the digest
  // leaves it out. Members outside this list are neither refused nor dropped: they enter the
  // digest and change it.
  for (std::string_view key : {"instance_id", "generation", "items", "files", "consistency", "observed_at"}) {
    if (set.Find(key) == nullptr) return Fail(domain::ErrInvalidValue);
  }
  json::Value::Object& members = set.object();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.key == "observed_at"; }),
                members.end());
  // The canonical form maps to itself, so writing the rest again keeps
  // every value exactly as it stood in the canonical text.
  Result<std::string> rest = json::WriteSorted(set, json::StringStyle::kGo);
  if (!rest) return Fail(domain::ErrInvalidValue);
  return digest(*rest);
}

Result<VerifiedMaterial> Verifier::VerifyMaterial(const Context& ctx, const Envelope& e,
                                                  const MaterialReference& expected,
                                                  const domain::Decimal& minimum_trust) const {
  if (expected.ID.Validate() || expected.Revision.Validate() || expected.SHA256.Validate()) {
    return Fail(ErrUntrusted);
  }
  if (expected.Purpose != PurposeIntegration && expected.Purpose != PurposeSource) return Fail(ErrUntrusted);
  // The purpose comes from the caller's reference, not from the envelope, so the envelope does not
  // choose the kind of document it is checked as.
  std::string canonical = QB_TRY(detail::body(e, expected.Purpose.String(), kMaxMaterialBody));
  Material m;
  if (detail::decodeClosed(canonical, m, kMaxMaterialBody)) return Fail(ErrUntrusted);
  if (m.Header.ID != expected.ID || m.Header.Revision != expected.Revision) return Fail(ErrUntrusted);
  // Without a document validator no material can be accepted; the other two verifications do not
  // use one.
  if (!documents_) return Fail(ErrUntrusted);
  Result<std::pair<Document, std::vector<Document>>> validated =
      ValidateMaterial(*documents_, expected.Purpose.String(), m);
  if (!validated) return Fail(ErrUntrusted);
  // Bytes may hold spacing or another key order, so the document is canonicalized on its own
  // before it is hashed.
  Result<std::string> document = CanonicalJSON(validated->first.Bytes, kMaxMaterialDocument);
  if (!document || digest(*document) != expected.SHA256) return Fail(ErrUntrusted);
  Evidence evidence = QB_TRY(verify(ctx, e, canonical, m.Header, minimum_trust));
  return VerifiedMaterial{std::move(validated->first), std::move(validated->second), std::move(evidence)};
}

Result<Verified<NativeRecoveryAuthorization>> Verifier::VerifyNativeRecovery(
    const Context& ctx, const Envelope& e, const NativeRecoveryBinding& expected,
    const domain::Decimal& minimum_trust) const {
  std::string canonical = QB_TRY(detail::body(e, PurposeNativeRecovery, kMaxAuthorizationBody));
  NativeRecoveryAuthorization a;
  if (detail::decodeClosed(canonical, a, kMaxAuthorizationBody) || a.validate()) return Fail(ErrUntrusted);
  // Equality spans the whole binding, so one differing digest or epoch refuses the authorization.
  // Binding() refers to the base part of the record, which spares a copy.
  if (expected.Validate() || !(a.Binding() == expected)) return Fail(ErrUntrusted);
  Evidence evidence = QB_TRY(verify(ctx, e, canonical, a.Header, minimum_trust));
  return Verified<NativeRecoveryAuthorization>{std::move(a), std::move(evidence)};
}

Result<Verified<AcquisitionAuthorization>> Verifier::VerifyAcquisition(const Context& ctx, const Envelope& e,
                                                                       const AcquisitionBinding& expected,
                                                                       const domain::Decimal& minimum_trust) const {
  std::string canonical = QB_TRY(detail::body(e, PurposeWorkshopAcquisition, kMaxAuthorizationBody));
  AcquisitionAuthorization a;
  if (detail::decodeClosed(canonical, a, kMaxAuthorizationBody) || a.validate()) return Fail(ErrUntrusted);
  // Actions must match as a whole: an authorization for both is refused when the caller expects
  // only ANONYMOUS_DOWNLOAD, though that action is among them.
  if (expected.validate() || !(a.Binding == expected)) return Fail(ErrUntrusted);
  Evidence evidence = QB_TRY(verify(ctx, e, canonical, a.Header, minimum_trust));
  return Verified<AcquisitionAuthorization>{std::move(a), std::move(evidence)};
}

}  // namespace qb::modmanager::signing
