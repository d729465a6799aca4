/*
 * Turns the JSON of plans and plan commands into typed records and back. Package records are read
 * in two steps: a private struct of fields keeps the version as raw JSON, then a read model is
 * built from that text and the public record is filled. A whole plan is decoded strictly, and the
 * JSONDecode overloads hand each nested package record back to its byte decoder, so that record's
 * own rules apply inside the document. Commands pass a model check first, then rules that span
 * several items.
 */
#include "modmanager/planner/plan.h"

#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::planner {

namespace {

// What the package records read before their version is checked: the
// version stays raw JSON until it is validated as a read model.
struct planPackageFields {
  PackageIdentity Identity;
  json::RawJSON Version;
  bool Enabled = false;
  std::optional<Decimal> Order;
};
// Must list the same keys as the table for PlanPackage in the header, which writes the record.
// Since this side is read leniently, a key added only there would be written but silently dropped
// on reading.
QB_JSON_FIELDS(planPackageFields, field("identity", &planPackageFields::Identity),
               field("version", &planPackageFields::Version), field("enabled", &planPackageFields::Enabled),
               field("order", &planPackageFields::Order));

// Raw counterpart of Resolved, with the version still unchecked; its keys must stay in step with
// the header's table for the same reason.
struct resolvedFields {
  PackageIdentity Identity;
  std::optional<std::string> VersionID;
  std::optional<Digest> ContentSHA256;
  bool Enabled = false;
  json::RawJSON Version;
  std::vector<std::string> VersionOrderEvidenceRefs;
};
QB_JSON_FIELDS(resolvedFields, field("identity", &resolvedFields::Identity),
               field("version_id", &resolvedFields::VersionID),
               field("content_sha256", &resolvedFields::ContentSHA256), field("enabled", &resolvedFields::Enabled),
               field("version", &resolvedFields::Version),
               field("version_order_evidence_refs", &resolvedFields::VersionOrderEvidenceRefs));

// Read strictly, unlike the two structs above: a key missing from this table makes the whole
// candidate fail to decode.
struct candidateFields {
  json::RawJSON Version;
  std::string OS;
  std::string Arch;
  std::string RuntimeVariant;
  std::string Loader;
  std::optional<std::uint64_t> Ordinal;
  std::vector<std::string> OrdinalEvidenceRefs;
};
QB_JSON_FIELDS(candidateFields, field("Version", &candidateFields::Version), field("OS", &candidateFields::OS),
               field("Arch", &candidateFields::Arch), field("RuntimeVariant", &candidateFields::RuntimeVariant),
               field("Loader", &candidateFields::Loader), field("Ordinal", &candidateFields::Ordinal),
               field("OrdinalEvidenceRefs", &candidateFields::OrdinalEvidenceRefs));

// Unknown keys skipped, names matched regardless of case.
json::DecodeOptions lenient() { return json::DecodeOptions::Lenient(); }

// Unknown keys refused; names matched exactly first, then regardless of
// case, as the server's decoder matches them.
json::DecodeOptions strict() {
  json::DecodeOptions opts = json::DecodeOptions::Strict();
  opts.fold_case = true;
  return opts;
}

// A version captured as raw JSON: none when absent or null, else it must
// be a valid package version read model.
Result<std::optional<providers::Model>> versionModel(const json::RawJSON& raw) {
  // Only absence and a literal null give none; any other text, even an empty object, goes to the
  // model check and can fail there.
  if (raw.empty() || raw.text == "null") return std::optional<providers::Model>();
  providers::Model m = QB_TRY(providers::NewModel("ModPackageVersion", raw.text));
  return std::optional<providers::Model>(std::move(m));
}

// Gives a nested value back as text, so the byte decoders can parse it again with their own
// options instead of those of the enclosing decode.
Result<std::string> rawText(const json::Value& in, json::DecodeContext& ctx) {
  json::RawJSON raw;
  QB_CHECK(ctx.Decode(in, raw));
  return raw.text;
}

}  // namespace

// The record is built in a local and moved to out last, because each QB_TRY may return early and
// must leave out untouched.
Error DecodePlanPackage(std::string_view bytes, PlanPackage& out) {
  planPackageFields f = QB_TRY(json::Unmarshal<planPackageFields>(bytes, lenient()));
  PlanPackage p;
  p.Version = QB_TRY(versionModel(f.Version));
  p.Identity = std::move(f.Identity);
  p.Enabled = f.Enabled;
  p.Order = f.Order;
  out = std::move(p);
  return {};
}

Error DecodeResolved(std::string_view bytes, Resolved& out) {
  resolvedFields f = QB_TRY(json::Unmarshal<resolvedFields>(bytes, lenient()));
  Resolved r;
  r.Version = QB_TRY(versionModel(f.Version));
  r.Identity = std::move(f.Identity);
  r.VersionID = std::move(f.VersionID);
  r.ContentSHA256 = std::move(f.ContentSHA256);
  r.Enabled = f.Enabled;
  r.VersionOrderEvidenceRefs = std::move(f.VersionOrderEvidenceRefs);
  out = std::move(r);
  return {};
}

Error DecodeCandidate(std::string_view bytes, Candidate& out) {
  // The size limit and canonical form come first; the field decode below reads the canonical text,
  // not the caller's bytes.
  std::string canonical = QB_TRY(signing::CanonicalJSON(bytes, providers::kModelBytes));
  Result<candidateFields> f = json::Unmarshal<candidateFields>(canonical, strict());
  // Field errors collapse into one invalid-value error, while errors from canonicalising or from
  // the version model are returned unchanged.
  if (!f) return domain::ErrInvalidValue;
  Candidate c;
  // Candidate holds a model, not an optional one, so this skips versionModel and has no case for
  // none.
  c.Version = QB_TRY(providers::NewModel("ModPackageVersion", f->Version.text));
  c.OS = std::move(f->OS);
  c.Arch = std::move(f->Arch);
  c.RuntimeVariant = std::move(f->RuntimeVariant);
  c.Loader = std::move(f->Loader);
  c.Ordinal = f->Ordinal;
  c.OrdinalEvidenceRefs = std::move(f->OrdinalEvidenceRefs);
  out = std::move(c);
  return {};
}

Error JSONDecode(const json::Value& in, PlanPackage& out, json::DecodeContext& ctx) {
  std::string raw = QB_TRY(rawText(in, ctx));
  return DecodePlanPackage(raw, out);
}

Error JSONDecode(const json::Value& in, Resolved& out, json::DecodeContext& ctx) {
  std::string raw = QB_TRY(rawText(in, ctx));
  return DecodeResolved(raw, out);
}

Error JSONDecode(const json::Value& in, Candidate& out, json::DecodeContext& ctx) {
  std::string raw = QB_TRY(rawText(in, ctx));
  return DecodeCandidate(raw, out);
}

// One nested version model that fails its check refuses the whole document.
Result<PlanDocument> DecodePlanDocument(std::string_view text) {
  Result<PlanDocument> doc = json::Unmarshal<PlanDocument>(text, strict());
  if (!doc) {
    // A read-model schema that cannot be used is the host's fault, not
    // the plan's; say so rather than blame the document.
    if (domain::HasCode(doc.error(), domain::CodeSourceUnavailable)) return Fail(doc.error());
    return Fail(domain::ErrInvalidValue);
  }
  return doc;
}

Result<std::string> EncodePlanDocument(const PlanDocument& doc) { return json::Marshal(doc); }

Result<PlanCommand> ParsePlanCommand(std::string_view bytes) {
  // The typed decode reads the validated model's canonical text, so both steps see the same
  // content.
  providers::Model body = QB_TRY(providers::NewModel("ModCreatePlanBody", bytes));
  Result<PlanCommand> cmd = json::Unmarshal<PlanCommand>(body.canonical(), strict());
  if (!cmd) return Fail(domain::ErrInvalidValue);
  std::set<std::string> refs;
  std::set<std::uint64_t> orders;
  for (const PlanSelection& item : cmd->Items) {
    // References are compared by their string form; insert reports false for a repeat, which
    // refuses the command.
    if (!refs.insert(item.PackageRef.String()).second) return Fail(domain::ErrInvalidValue);
    // An absent version is accepted, but this word is not; the match is exact and case-sensitive.
    if (item.VersionID && *item.VersionID == "latest") return Fail(domain::ErrInvalidValue);
    if (item.Order) {
      // Orders are compared as numbers and must fit in 64 unsigned bits. Items with orders 1, 2
      // and 1 fail at the third, while items without an order never clash.
      Result<std::uint64_t> order = item.Order->Uint64();
      if (!order || !orders.insert(*order).second) return Fail(domain::ErrInvalidValue);
    }
  }
  if (cmd->InstanceRevision.Validate() || cmd->Generation.Validate()) return Fail(domain::ErrInvalidValue);
  return cmd;
}

Digest contentDigest(std::string_view bytes) { return Digest(encoding::HexEncode(crypto::Sha256Sum(bytes))); }

// The result is a map key, so its bytes must match exactly: there is no space after the comma.
// Reference pkg with version 1.0 gives ["pkg","1.0"].
std::string NativeInfoKey(const ID& package_ref, std::string_view version_id) {
  std::string out = "[";
  // The Go-style string form escapes <, > and &, U+2028 and U+2029, and
  // replaces invalid UTF-8, as the server writes these keys.
  (void)json::AppendString(out, package_ref.String());
  out += ',';
  (void)json::AppendString(out, version_id);
  out += ']';
  return out;
}

}  // namespace qb::modmanager::planner
