/*
 * Holds the rules between fields that a read model must keep beyond its schema. Three recursive
 * checks, general, Workshop and native, share one pattern: walk() steps through lists and calls an
 * object function, which sends its members back into the same check. These rules are chosen by
 * which members an object has, so they apply at any depth. Update batches, plans and the event
 * digest are instead checked from the top of a document of a given kind. The functions keep no
 * state between calls and answer false at the first broken rule, without saying which one.
 */
#include "modmanager/providers/read_model_rules.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "base/time/format.h"
#include "modmanager/domain/values.h"
#include "modmanager/providers/read_model.h"

namespace qb::modmanager::providers::rules {

namespace {

using json::Value;

// Returns null for a missing key and for a value that is no object, so lookups can be chained
// without checks between them. A member that holds JSON null still gives a pointer, which is where
// present() differs.
const Value* field(const Value& o, std::string_view key) { return o.is_object() ? o.Find(key) : nullptr; }
const Value* field(const Value* o, std::string_view key) { return o == nullptr ? nullptr : field(*o, key); }

// The key with a non-null value.
bool present(const Value& o, std::string_view key) {
  const Value* m = field(o, key);
  return m != nullptr && !m->is_null();
}

bool isObject(const Value* v) { return v != nullptr && v->is_object(); }
bool isList(const Value* v) { return v != nullptr && v->is_array(); }
bool isText(const Value* v) { return v != nullptr && v->is_string(); }
bool isText(const Value* v, std::string_view s) { return isText(v) && v->string_value() == s; }
// A missing or non-text value becomes empty text, which matches none of the state names compared
// below. The view points into the document and must not outlive it.
std::string_view textOr(const Value* v) { return isText(v) ? std::string_view(v->string_value()) : std::string_view(); }

// Same JSON type and content; a missing value equals nothing.
bool equal(const Value* a, const Value* b) { return a != nullptr && b != nullptr && *a == *b; }

std::optional<std::int64_t> decimal(const Value* v) {
  // Decimals travel as JSON strings such as "10"; a bare JSON number is refused here and belongs
  // to jsonInt.
  if (!isText(v)) return std::nullopt;
  auto d = domain::ParseDecimal(v->string_value());
  if (!d) return std::nullopt;
  auto n = d->Uint64();
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}
bool decimalText(const Value* v) { return decimal(v).has_value(); }

// Ends in "Z" and parses as RFC 3339 with at most nine fraction digits.
bool utcTimestamp(const Value& v) {
  if (!v.is_string() || v.string_value().empty() || v.string_value().back() != 'Z') return false;
  const std::string& s = v.string_value();
  // The 2 leaves out the dot and the final "Z". With "05.123456789Z" nine digits remain and pass;
  // a tenth is refused. As the text ends in "Z", the dot is at least two from the end and the
  // subtraction cannot wrap.
  if (std::size_t dot = s.find('.'); dot != std::string::npos && s.size() - dot - 2 > 9) return false;
  return ParseRFC3339(s).has_value();
}

// A JSON number that is a base-10 integer within 64 bits.
std::optional<std::int64_t> jsonInt(const Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  auto n = v->Int64();
  if (!n) return std::nullopt;
  return *n;
}

bool nullOrMissing(const Value& o, std::string_view key) { return !present(o, key); }

// A list of objects whose `key` texts are all different (read at path).
template <class Key>
bool uniqueObjects(const Value* list, Key key) {
  // A missing list fails, while an empty one passes. Callers rely on this and use list->array()
  // afterwards without another check.
  if (!isList(list)) return false;
  std::unordered_set<std::string> seen;
  seen.reserve(list->array().size());
  for (const Value& e : list->array()) {
    if (!e.is_object()) return false;
    const Value* k = key(e);
    // insert() reports false for a text already seen, so this one line refuses both a missing key
    // and a duplicate.
    if (!isText(k) || !seen.insert(k->string_value()).second) return false;
  }
  return true;
}

bool contains(const Value* list, std::string_view text) {
  if (!isList(list)) return false;
  for (const Value& e : list->array()) {
    if (isText(&e, text)) return true;
  }
  return false;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (s == v) return true;
  }
  return false;
}

// ---- general rules

constexpr std::string_view kDecimalFields[] = {
    "value", "attempt", "revision", "event_seq", "size_bytes", "generation", "total_bytes", "source_revision",
    "index_generation", "resource_version", "bytes_per_second", "downloaded_bytes", "expected_revision",
    "recovery_revision", "target_size_bytes", "current_size_bytes", "expected_generation",
    "expected_resource_version", "expected_instance_revision", "expected_recovery_revision"};
// Both name tables are matched by key alone, at any depth. A plan's expires_at is not listed;
// planSemantics parses it itself.
constexpr std::string_view kTimestampFields[] = {"created_at",   "updated_at",          "finished_at",
                                                 "observed_at",  "published_at",        "target_published_at",
                                                 "current_published_at"};

template <std::size_t N>
bool named(const std::string_view (&names)[N], std::string_view key) {
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

bool generalObject(const Value& o) {
  for (const json::Member& m : o.object()) {
    // Null is allowed for the listed names. Whether a member may be null or missing at all is not
    // decided here.
    if (!m.value.is_null()) {
      if (named(kDecimalFields, m.key) && !decimalText(&m.value)) return false;
      if (named(kTimestampFields, m.key) && !utcTimestamp(m.value)) return false;
    }
    // Goes back through modelSemantics, so nested objects and lists have passed their own rules
    // before the rules of this object run.
    if (!modelSemantics(m.value)) return false;
  }
  // A candidate describes the package of the item that offers it.
  if (const Value* candidate = field(o, "candidate"); isObject(candidate)) {
    // An item without an identity fails as well, because sameIdentity needs an object on both
    // sides.
    if (!sameIdentity(field(o, "identity"), field(candidate, "identity"))) return false;
  }
  // A collection's items belong to its generation.
  const Value* items = field(o, "items");
  if (isText(field(o, "generation")) && isList(items)) {
    for (const Value& item : items->array()) {
      if (!item.is_object()) return false;
      const Value* g = item.Find("generation");
      // An item that has no generation of its own passes; one that has it must repeat the
      // collection's text exactly.
      if (g != nullptr && !equal(g, field(o, "generation"))) return false;
    }
  }
  // An update check's state agrees with what it could resolve.
  if (field(o, "check_id") != nullptr && present(o, "items")) {
    if (!isList(items)) return false;
    bool unresolved = false;
    for (const Value& item : items->array()) {
      if (!item.is_object()) return false;
      const std::string_view s = textOr(item.Find("state"));
      unresolved = unresolved || s == "UNKNOWN" || s == "SOURCE_UNAVAILABLE";
    }
    const std::string_view state = textOr(field(o, "state"));
    // With one item in SOURCE_UNAVAILABLE, COMPLETED is refused and PARTIAL fits; with none
    // unresolved it is the reverse. FAILED depends on the error alone, and other states are not
    // restricted.
    if (state == "COMPLETED" && (unresolved || present(o, "error"))) return false;
    if (state == "PARTIAL" && !unresolved) return false;
    if (state == "FAILED" && !present(o, "error")) return false;
  }
  // A download identity pins the version it comes with.
  if (const Value* download = field(o, "download_identity"); isObject(download)) {
    // equal() is false when either side is missing, so a download identity cannot stand beside an
    // object without a version_id.
    if (!equal(field(o, "version_id"), field(download, "version_id"))) return false;
  }
  // A catalogue page holds only packages of the source revision it covers.
  if (const Value* coverage = field(o, "coverage"); isObject(coverage)) {
    if (!isList(items)) return false;
    const Value* source = field(coverage, "source_ref");
    for (const Value& item : items->array()) {
      const Value* candidate = field(item, "candidate");
      if (!item.is_object() || !isObject(candidate)) return false;
      const Value* identity = field(item, "identity");
      if (!equal(field(source, "id"), field(identity, "source_id"))) return false;
      if (!equal(field(coverage, "ecosystem_id"), field(identity, "ecosystem_id"))) return false;
      // A candidate whose download_identity is null has no source revision to compare, so it is
      // refused on a page with coverage.
      if (!equal(field(source, "revision"), field(field(candidate, "download_identity"), "source_revision"))) {
        return false;
      }
    }
  }
  return true;
}

// ---- Workshop rules

// The tag, without its quotes, names the operation and its resource version,
// optionally followed by ":" and more.
bool tagNames(const Value* etag, const Value* id, const Value* version) {
  if (!isText(id) || !isText(version)) return false;
  std::string_view tag = textOr(etag);
  while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
  while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
  const std::string want = id->string_value() + ":" + version->string_value();
  // For operation "op" at version "3", the tags op:3 and op:3:x match. The tag op:31 starts with
  // the same text but is refused, because the next character must be a colon.
  return tag == want || (tag.size() > want.size() && tag.starts_with(want) && tag[want.size()] == ':');
}

bool workshopObject(const Value& o) {
  if (const Value* app = field(o, "consumer_app_id"); isText(app) && !domain::ValidSteamAppID(app->string_value())) {
    return false;
  }
  for (const json::Member& m : o.object()) {
    if (!workshopModelSemantics(m.value)) return false;
  }
  if (const Value* onDemand = field(o, "on_demand"); isObject(onDemand)) {
    if (!equal(field(o, "published_file_id"), field(onDemand, "item_id"))) return false;
  }
  // Operations of another kind are left alone here, and their tags are not compared.
  if (const Value* op = field(o, "operation"); isObject(op) && isText(field(op, "kind"), "WORKSHOP")) {
    if (!tagNames(field(o, "etag"), field(op, "operation_id"), field(op, "resource_version"))) return false;
  }
  const Value* items = field(o, "items");
  if (isList(items) && present(o, "instance_id")) {
    std::unordered_set<std::string> seen;
    seen.reserve(items->array().size());
    for (const Value& item : items->array()) {
      // A page may mix kinds. Items of another kind are skipped, so neither their ids nor their
      // instance are compared.
      if (!item.is_object() || !isText(item.Find("kind"), "WORKSHOP")) continue;
      const Value* id = item.Find("operation_id");
      if (!isText(id) || !seen.insert(id->string_value()).second) return false;
      if (!equal(item.Find("instance_id"), field(o, "instance_id"))) return false;
    }
  }
  return true;
}

// ---- native rules

bool nativeObject(const Value& o) {
  for (const json::Member& m : o.object()) {
    if (!nativeModelSemantics(m.value)) return false;
  }
  // 1. An application summary.
  if (field(o, "applied_generation") != nullptr) {
    auto prepared = decimal(field(o, "prepared_generation"));
    auto applied = decimal(field(o, "applied_generation"));
    // With prepared "5", an applied "4" is a change still to come and "6" is impossible. The state
    // APPLIED is accepted only when both are equal.
    if (!prepared || !applied || *applied > *prepared) return false;
    const std::string_view state = textOr(field(o, "state"));
    if (state == "APPLIED" && *applied != *prepared) return false;
    const Value* actions = field(o, "allowed_actions");
    if (!isList(actions)) return false;
    // Without an application nothing has run yet: the state is limited to two values, no run,
    // observation or error may be recorded, the recovery revision is the text "0" and no action is
    // offered.
    if (nullOrMissing(o, "application_id")) {
      if (state != "PENDING" && state != "APPLIED") return false;
      if (present(o, "run_generation") || present(o, "observed_at") || present(o, "error")) return false;
      if (!isText(field(o, "recovery_revision"), "0") || !actions->array().empty()) return false;
    }
    // This holds in one direction: RECOVERY_REQUIRED may come without the action, but the action
    // needs that state.
    if (contains(actions, "RECOVER") && state != "RECOVERY_REQUIRED") return false;
  }
  // 2. A package result.
  if (const Value* r = field(o, "deployment_result"); isText(r)) {
    const std::string_view result = r->string_value();
    const Value* desired = field(o, "desired_enabled");
    // A missing desired_enabled counts as disabled, so such a package cannot be LOADED.
    const bool enabled = desired != nullptr && desired->is_bool() && desired->bool_value();
    const Value* pending = field(o, "pending_removal");
    if (pending != nullptr && pending->is_bool() && pending->bool_value() && present(o, "prepared_version")) return false;
    if (result == "REMOVED" && present(o, "applied_version")) return false;
    // The two disabled results differ in what is left behind: NOT_DEPLOYED_DISABLED forbids an
    // applied version, and PRESERVED_DISABLED requires one.
    if (result == "NOT_DEPLOYED_DISABLED" && (enabled || present(o, "applied_version"))) return false;
    if (result == "PRESERVED_DISABLED" && (enabled || !present(o, "applied_version"))) return false;
    if (result == "VERIFIED") {
      if (!present(o, "applied_version") || !present(o, "prepared_version")) return false;
      // Presence is tested first because two JSON nulls could otherwise compare as the same
      // version.
      if (!equal(field(o, "applied_version"), field(o, "prepared_version"))) return false;
    }
    if (isText(field(o, "load_state"), "LOADED") && (!enabled || result != "VERIFIED")) return false;
  }
  // 3. An event's binding names its application.
  if (const Value* binding = field(o, "binding"); isObject(binding)) {
    if (!equal(field(o, "application_id"), field(binding, "application_id"))) return false;
  }
  // 4. An event's packages.
  if (field(o, "event_sha256") != nullptr && present(o, "packages")) {
    const Value* packages = field(o, "packages");
    // Also proves that packages is a list of objects, which the loop below depends on.
    if (!uniqueObjects(packages, [](const Value& p) { return p.Find("package_ref"); })) return false;
    if (isText(field(o, "kind"), "APPLY_VERIFIED")) {
      for (const Value& p : packages->array()) {
        // A verified application leaves no doubt about a package: one unknown result or one error
        // contradicts the event's kind.
        if (isText(p.Find("deployment_result"), "UNKNOWN") || present(p, "error")) return false;
      }
    }
  }
  // 5. An application response.
  if (const Value* summary = field(o, "summary"); isObject(summary)) {
    if (!present(*summary, "application_id")) return false;
    // The packages list is required beside a summary; it may be empty, but it cannot be missing.
    if (!uniqueObjects(field(o, "packages"), [](const Value& p) { return p.Find("package_ref"); })) return false;
  }
  // 6. The native deployment of a plan mirrors the plan's outcome.
  if (const Value* nd = field(o, "native_deployment"); isObject(nd)) {
    if (!oneOf(textOr(field(o, "action")), {"INSTALL", "UPDATE", "ENABLE", "DISABLE", "UNINSTALL"})) return false;
    const Value* packages = field(nd, "packages");
    if (!uniqueObjects(packages, [](const Value& p) { return field(p.Find("identity"), "package_ref"); })) return false;
    const Value* after = field(o, "after");
    // The sizes must match before the loop, which pairs the two lists by position and reads both
    // with one index.
    if (!isList(after) || after->array().size() != packages->array().size()) return false;
    for (std::size_t i = 0; i < after->array().size(); ++i) {
      const Value& n = packages->array()[i];
      const Value& a = after->array()[i];
      // The four members must be there on both sides, since equal() refuses missing ones. The same
      // packages in a different order fail too.
      for (std::string_view k : {"identity", "version", "enabled", "order"}) {
        if (!equal(field(n, k), field(a, k))) return false;
      }
    }
  }
  // 7. A result prepared for the native application at the next start.
  if (isText(field(o, "completion_scope"), "PREPARED_FOR_NATIVE_APPLY")) {
    const Value* n = field(o, "native_application");
    const Value* v = field(o, "empty_baseline_verified");
    if (!isObject(n) || v == nullptr || !v->is_bool()) return false;
    if (!equal(field(o, "generation"), field(n, "prepared_generation"))) return false;
    // For generation "4", a verified empty baseline needs state APPLIED, applied generation "4"
    // and no application id, as nothing is left to apply. Otherwise the state has to be PENDING.
    if (v->bool_value()) {
      if (!isText(field(n, "state"), "APPLIED") || present(*n, "application_id")) return false;
      if (!equal(field(o, "generation"), field(n, "applied_generation"))) return false;
    } else if (!isText(field(n, "state"), "PENDING")) {
      return false;
    }
  }
  // 8. An operation that only prepared succeeded consistently.
  if (const Value* result = field(o, "result");
      isObject(result) && isText(field(result, "completion_scope"), "PREPARED_FOR_NATIVE_APPLY")) {
    // This sees the operation from outside its result; the result's own members were checked when
    // the walk reached it.
    if (!isText(field(o, "state"), "SUCCEEDED") || !isText(field(o, "consistency"), "CONSISTENT")) return false;
  }
  return true;
}

template <class Object>
bool walk(const Value& v, bool (*self)(const Value&), Object object) {
  // Scalars pass untouched and list elements go back to self. The members of an object are not
  // visited here, so an object function that left out its loop would end the descent.
  if (v.is_array()) {
    for (const Value& e : v.array()) {
      if (!self(e)) return false;
    }
    return true;
  }
  return !v.is_object() || object(v);
}

// ---- plan rules

bool planPackages(const Value* list, bool ready, bool after, std::unordered_set<std::string>& refs) {
  if (!isList(list)) return false;
  std::unordered_set<std::string> seen, orders;
  for (const Value& e : list->array()) {
    const Value* ref = field(field(e, "identity"), "package_ref");
    // seen is new for each call, so a package may stand in both before and after but not twice in
    // one of them.
    if (!e.is_object() || !isText(ref) || !seen.insert(ref->string_value()).second) return false;
    // refs is shared by the two calls and gathers the packages of both lists, which bounds the
    // dependency graph later.
    refs.insert(ref->string_value());
    if (present(e, "order")) {
      const Value* order = e.Find("order");
      if (!decimalText(order)) return false;
      // Two packages with the same order are refused only in the after list of a ready plan;
      // elsewhere a repeated order passes.
      if (after && ready && !orders.insert(order->string_value()).second) return false;
    }
    if (const Value* version = e.Find("version"); isObject(version)) {
      if (!sameIdentity(e.Find("identity"), version->Find("identity"))) return false;
      // A version in the after list must say what to download, while one in the before list may
      // lack it.
      if (after && !present(*version, "download_identity")) return false;
    }
  }
  return true;
}

}  // namespace

bool sameIdentity(const Value* a, const Value* b) {
  if (!isObject(a) || !isObject(b)) return false;
  for (std::string_view k : {"package_ref", "source_id", "ecosystem_id", "package_id"}) {
    const Value* x = a->Find(k);
    const Value* y = b->Find(k);
    // A member missing on both sides counts as agreement, and one missing on a single side does
    // not. Members outside these four are not compared, so they may differ.
    if (x == nullptr && y == nullptr) continue;
    if (!equal(x, y)) return false;
  }
  return true;
}

bool modelSemantics(const Value& v) { return walk(v, modelSemantics, generalObject); }
bool workshopModelSemantics(const Value& v) { return walk(v, workshopModelSemantics, workshopObject); }
bool nativeModelSemantics(const Value& v) { return walk(v, nativeModelSemantics, nativeObject); }

bool validUpdateBatchMap(const Value& batch) {
  const Value* items = field(batch, "items");
  if (!isList(items)) return false;
  // The counts of a batch are JSON numbers, unlike the decimals kept as text, hence jsonInt.
  auto total = jsonInt(field(batch, "total_count"));
  if (!total || *total != static_cast<std::int64_t>(items->array().size())) return false;
  std::unordered_set<std::string> ids, refs;
  std::int64_t succeeded = 0, failed = 0, skipped = 0, actionRequired = 0;
  for (std::size_t i = 0; i < items->array().size(); ++i) {
    const Value& item = items->array()[i];
    if (!item.is_object()) return false;
    auto order = jsonInt(item.Find("execution_order"));
    // Orders count from 1 in list position, so the item at index 0 must carry 1. Gaps, repeats and
    // a shuffled list fail alike.
    if (!order || *order != static_cast<std::int64_t>(i) + 1) return false;
    // A missing item_id becomes empty text, so a second item without one is refused as a
    // duplicate.
    if (!ids.insert(std::string(textOr(item.Find("item_id")))).second) return false;
    const Value* identity = item.Find("identity");
    if (!isObject(identity)) return false;
    if (!refs.insert(std::string(textOr(identity->Find("package_ref")))).second) return false;
    const std::string_view state = textOr(item.Find("state"));
    // A comparison adds 1 or 0. Items in other states are not counted, so the four sums may stay
    // below the total.
    succeeded += state == "SUCCEEDED";
    failed += state == "FAILED";
    skipped += state == "SKIPPED_DEPENDENCY_FAILED";
    actionRequired += state == "ACTION_REQUIRED";
  }
  // The left side is an optional: a missing count is unequal even to 0, so it has to be written
  // out.
  return jsonInt(field(batch, "succeeded_count")) == succeeded && jsonInt(field(batch, "failed_count")) == failed &&
         jsonInt(field(batch, "skipped_count")) == skipped &&
         jsonInt(field(batch, "action_required_count")) == actionRequired;
}

bool updateBatchModelSemantics(std::string_view kind, const Value& body) {
  if (kind == "ModUpdateBatch") return validUpdateBatchMap(body);
  if (kind == "ModUpdateBatchList") {
    const Value* items = field(body, "items");
    if (!isList(items)) return false;
    std::unordered_set<std::string> seen;
    int active = 0;
    for (const Value& batch : items->array()) {
      if (!batch.is_object() || !validUpdateBatchMap(batch)) return false;
      if (!isText(batch.Find("instance_id")) || !equal(batch.Find("instance_id"), field(body, "instance_id"))) {
        return false;
      }
      if (!seen.insert(std::string(textOr(batch.Find("batch_id")))).second) return false;
      // Counts batches that are queued or running; the list is refused when an instance has more
      // than one of them.
      active += oneOf(textOr(batch.Find("state")), {"QUEUED", "RUNNING"});
    }
    return active <= 1;
  }
  if (kind == "ModCreateUpdateBatchBody") {
    return uniqueObjects(field(body, "items"), [](const Value& s) { return s.Find("package_ref"); });
  }
  if (kind == "ModUpdateBatchReadResult") {
    const Value* batch = field(body, "batch");
    // A result without a batch passes, and its etag is then not looked at.
    if (!isObject(batch)) return true;
    if (!validUpdateBatchMap(*batch)) return false;
    const std::string_view etag = textOr(field(body, "etag"));
    // The length test keeps a single quote mark from serving as both the opening and the closing
    // one.
    if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
    const Value* id = batch->Find("batch_id");
    const Value* version = batch->Find("resource_version");
    if (!isText(id) || !isText(version)) return false;
    const std::string b = id->string_value() + ":" + version->string_value();
    const std::string_view inner = etag.substr(1, etag.size() - 2);
    if (inner == b) return true;
    // After the tag b1:3 a further part is allowed, as in b1:3:digest, but it must not be empty
    // and must be a valid digest. Validate returns an error, so the negation means valid.
    return inner.size() > b.size() + 1 && inner.starts_with(b) && inner[b.size()] == ':' &&
           !domain::Digest(std::string(inner.substr(b.size() + 1))).Validate();
  }
  // Other kinds have no batch rules and pass, as rulesHold asks this for any kind.
  return true;
}

bool nativeEventDigest(const Value& event) {
  if (!event.is_object()) return false;
  const Value* digest = event.Find("event_sha256");
  if (!isText(digest)) return false;
  Result<std::string> sum = NativeEventSHA256(event);
  // A digest that could not be computed is a refusal, the same as one that differs.
  return sum && *sum == digest->string_value();
}

bool planSemantics(const Value& plan) {
  if (!plan.is_object()) return false;
  // 1. A plan lives exactly ten minutes.
  const Value* created = plan.Find("created_at");
  const Value* expires = plan.Find("expires_at");
  if (!isText(created) || !isText(expires)) return false;
  auto from = ParseRFC3339(created->string_value());
  auto until = ParseRFC3339(expires->string_value());
  // Created at 03:04:05, a plan must expire at 03:14:05; one second more or less fails. The
  // subtraction saturates, so dates far apart cannot wrap round to 600 s.
  if (!from || !until || SaturatingSub(*until, *from) != std::chrono::seconds(600)) return false;
  // 2-4. Its revisions and budget are decimals.
  if (!decimalText(plan.Find("revision"))) return false;
  const Value* context = plan.Find("context");
  if (!isObject(context)) return false;
  for (std::string_view k : {"instance_revision", "config_revision", "mod_generation"}) {
    if (!decimalText(context->Find(k))) return false;
  }
  const Value* budget = plan.Find("resource_budget");
  if (!isObject(budget)) return false;
  for (std::string_view k : {"installed_bytes", "backup_bytes", "required_free_bytes"}) {
    if (!decimalText(budget->Find(k))) return false;
  }
  // The download size alone may be null or missing; the three budget members above are required.
  if (present(*budget, "download_bytes") && !decimalText(budget->Find("download_bytes"))) return false;
  // 5. Package lists.
  const bool ready = isText(plan.Find("state"), "READY");
  std::unordered_set<std::string> refs;
  const Value* before = plan.Find("before");
  const Value* after = plan.Find("after");
  // Filling refs from both lists comes before the graph check, which also accepts packages that
  // the plan removes.
  if (!planPackages(before, ready, false, refs) || !planPackages(after, ready, true, refs)) return false;
  // 6. Every version a ready plan changes to is installable.
  for (const Value& a : after->array()) {
    const Value* version = a.Find("version");
    if (!isObject(version)) continue;
    const Value* ref = field(a.Find("identity"), "package_ref");
    const Value* old = nullptr;
    for (const Value& b : before->array()) {
      if (equal(field(b.Find("identity"), "package_ref"), ref)) old = b.Find("version");
    }
    // A package without an earlier version counts as changed, and so does one whose download
    // identity differs under the same version_id. An unchanged version may stay in a ready plan
    // even if it is no longer installable.
    const bool changed = !isObject(old) || !equal(old->Find("version_id"), version->Find("version_id")) ||
                         !equal(old->Find("download_identity"), version->Find("download_identity"));
    if (ready && changed && !isText(field(version->Find("compatibility"), "installability"), "INSTALLABLE")) {
      return false;
    }
  }
  // 7. The dependency graph stays within the plan's packages.
  const Value* graph = plan.Find("dependency_graph");
  if (!isObject(graph) || !isList(graph->Find("nodes")) || !isList(graph->Find("edges"))) return false;
  std::unordered_set<std::string> nodes;
  for (const Value& n : graph->Find("nodes")->array()) {
    // A node must name a package from either list, and only once.
    if (!n.is_string() || !refs.contains(n.string_value()) || !nodes.insert(n.string_value()).second) return false;
  }
  if (ready) {
    for (const Value& a : after->array()) {
      // A ready plan must have each resulting package as a node; packages found only in the before
      // list may be left out.
      if (!nodes.contains(std::string(textOr(field(a.Find("identity"), "package_ref"))))) return false;
    }
  }
  for (const Value& e : graph->Find("edges")->array()) {
    const Value* from_ref = field(e, "from_package_ref");
    const Value* to_ref = field(e, "to_package_ref");
    if (!isText(from_ref) || !isText(to_ref)) return false;
    // Edges are tested against the nodes and not against refs, so a known package that is no node
    // cannot be an end of an edge.
    if (!nodes.contains(from_ref->string_value()) || !nodes.contains(to_ref->string_value())) return false;
  }
  // 8. Issues, and the state they decide.
  const Value* issues = plan.Find("issues");
  if (!uniqueObjects(issues, [](const Value& i) { return i.Find("issue_id"); })) return false;
  bool blocked = false;
  std::unordered_set<std::string> warnings;
  for (const Value& i : issues->array()) {
    const std::string_view severity = textOr(i.Find("severity"));
    blocked = blocked || severity == "BLOCK";
    // issue_id can be read without a test, because uniqueObjects has just proved it to be text in
    // each issue.
    if (severity == "WARNING") warnings.insert(i.Find("issue_id")->string_value());
  }
  // Works both ways: a blocking issue demands the state BLOCKED, and that state demands at least
  // one such issue.
  if (blocked != isText(plan.Find("state"), "BLOCKED")) return false;
  // 9. Exactly the warnings are to be acknowledged.
  const Value* acks = plan.Find("acknowledgement_ids");
  // Equal sizes, together with the loop's test that the ids are known and distinct, make the two
  // sets the same. With two warnings, repeating one id twice has the right size but fails on the
  // second insert.
  if (!isList(acks) || acks->array().size() != warnings.size()) return false;
  std::unordered_set<std::string> acked;
  for (const Value& a : acks->array()) {
    if (!a.is_string() || !warnings.contains(a.string_value()) || !acked.insert(a.string_value()).second) return false;
  }
  return true;
}

}  // namespace qb::modmanager::providers::rules

namespace qb::modmanager::providers {

Result<std::string> NativeEventSHA256(const json::Value& event) {
  if (!event.is_object()) return Fail(domain::ErrInvalidValue);
  json::Value::Object rest;
  rest.reserve(event.object().size());
  for (const json::Member& m : event.object()) {
    // Only the member at the top is left out, since a digest cannot cover itself; the same key
    // deeper down stays in the hashed text.
    if (m.key != "event_sha256") rest.push_back(m);
  }
  // Sorting the keys makes the digest independent of the order in which the event's members
  // arrived.
  const std::string text = QB_TRY(json::WriteSorted(json::Value::ObjectOf(std::move(rest)), json::StringStyle::kGo));
  const crypto::Sha256Digest sum = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(sum));
}

}  // namespace qb::modmanager::providers
