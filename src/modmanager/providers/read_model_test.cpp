// Read models against documents written from their definitions: a valid
// document of each kind tested and the same broken one rule at a time, the
// embedded schema's verdicts held to Debian's python3-jsonschema, and the
// canonical form, size caps and kinds.
#include "modmanager/providers/read_model.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_versions.h"
#include "support/jsonschema_peer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::providers {
namespace {

using testutil::kPackageRef;
using testutil::kSourceID;
using testutil::VersionJSON;

// One change to a document; empty when the text to change is not in it, so
// a fixture that drifted fails its case instead of testing the original.
std::string edit(std::string s, const std::string& from, const std::string& to) {
  // Only the first occurrence changes, so callers quote enough neighbouring text to single out the
  // one they mean. In a plan, `"generation"` or `"issues"` alone could hit a nested object that
  // comes earlier in the text.
  const size_t at = s.find(from);
  if (at == std::string::npos) return "";
  // The replacement may be longer or shorter than the text it displaces, and nothing after it is
  // touched. Quotes, commas and brackets in the two strings therefore have to balance, or the case
  // would test broken JSON and not a broken rule.
  return s.replace(at, from.size(), to);
}
std::string edit(std::string s, std::initializer_list<std::pair<std::string, std::string>> changes) {
  // Changes run in the order given, each on the result of the one before, so a later change can
  // match text an earlier one put in. If one fails, the document becomes empty and the later ones
  // find nothing in it, so the result stays empty and the case is caught.
  for (const auto& [from, to] : changes) s = edit(s, from, to);
  return s;
}

// The second package of the fixtures. It has to differ from kPackageRef, because two-package plans
// and batches are expected to pass with it while the same package twice is refused.
const std::string kRef2 = "01890f4e-3c2a-7b1d-8e4f-0123456789ac";
// These identifiers differ in their last digit alone, so swapping one for another keeps the shape
// valid and breaks just the tie between fields. The page case, for example, passes kHost where an
// instance id belongs, and the refusal can't come from a malformed identifier.
const std::string kInstance = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61";
const std::string kHost = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
const std::string kApp = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63";
const std::string kOp = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64";
// Stands in wherever a well-formed identifier is needed that matches nothing else, such as the
// application of a foreign event or another catalogue source. It is also the issue id that the
// acknowledgement cases cite.
const std::string kOther = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a65";
// Parentheses matter here: they give 64 copies of the letter. With braces the arguments would be
// read as a list of characters, and the string would be the two characters "@a".
const std::string kHex(64, 'a');
// Same shape as kHex but another value, for the case in which prepared and applied content have to
// differ while both digests stay well formed.
const std::string kHex2(64, 'b');
// Equal to the created_at text written out in kPlan and in the update check case that swaps in an
// offset. Changing it here alone makes that edit miss, and the case then fails as an edit that
// does not apply.
const std::string kAt = "2026-12-17T10:00:00Z";

// The package id takes its ending from the reference, so two references give two package ids:
// kRef2 ends in "ac" and yields "pkg-ac". A reference shorter than 34 characters makes substr
// throw. The result is placed beside pinnedVersion of the same reference, and the catalogue case
// that pairs it with another package's version expects a refusal.
std::string identity(const std::string& ref = kPackageRef) {
  // runtime_identity is written as null and not left out, since a nullable property still has to
  // be present; the case that drops publisher_signature shows the same rule on a version.
  return R"({"package_ref":")" + ref + R"(","source_id":")" + kSourceID +
         R"(","ecosystem_id":"palworld","package_id":"pkg-)" + ref.substr(34) + R"(","runtime_identity":null})";
}

// A package version with a download identity of source revision 1.
std::string pinnedVersion(const std::string& ref = kPackageRef) {
  // The pin repeats version_id "1.0.0" from the surrounding version, and the case that changes
  // just the pin to "2.0" is refused. Its source_revision "1" also has to agree with the coverage
  // of kCatalog. If VersionJSON stops writing a null download_identity, this returns an empty
  // string and the documents built on it lose their version.
  return edit(VersionJSON(ref), R"("download_identity":null)",
              R"("download_identity":{"source_revision":"1","version_id":"1.0.0","artifact_id":"a","content_revision":"r","sha256":null,"pinning":"IMMUTABLE"})");
}

// The code appears twice, alone and as the end of message_key, and both have to name the same
// error. The case that breaks this searches for "errors.MOD_SOURCE_UNAVAILABLE", which matches the
// key but not the code. The retryable flag is tied to the code as well: the same error with false
// is refused.
const std::string kError =
    R"({"code":"MOD_SOURCE_UNAVAILABLE","message_key":"mod_management.errors.MOD_SOURCE_UNAVAILABLE","retryable":true,"correlation_id":")" +
    kOther + R"(","details":{"resource_version":null,"plan_ref":null,"native_reason_code":null}})";

// Both permissions are true because manage without view is refused. The revisions and the
// generation are decimal text, not JSON numbers.
const std::string kContext = R"({"instance_id":")" + kInstance + R"(","host_id":")" + kHost +
                             R"(","game_id":"palworld","runtime_variant":"steam","os":"linux","arch":"x86_64","build_identity":null,"instance_revision":"3","config_revision":"1","mod_generation":"2","owner_mode":"NEW","process_state":"STOPPED","permissions":{"view":true,"manage":true}})";

// The order is pasted in as raw JSON, so the caller supplies the quotes: `"1"` with them is a
// position, and null without them is no position. It stays the last member because several edits
// look for `"order":"1"}]` to find the final entry of a list.
std::string planEntry(const std::string& ref, const std::string& order) {
  return R"({"identity":)" + identity(ref) + R"(,"version":)" + pinnedVersion(ref) + R"(,"enabled":true,"order":)" +
         order + "}";
}
// The smallest plan that passes: one package, listed both in "after" and as the only graph node.
// Its lifetime is exactly the longest allowed, from 10:00:00 to 10:10:00, which is 600 seconds;
// the case ending at 10:10:01 is refused.
const std::string kPlan = R"({"plan_id":")" + kOp + R"(","revision":"1","digest":")" + kHex +
                          R"(","state":"READY","context":)" + kContext + R"(,"action":"INSTALL","before":[],"after":[)" +
                          planEntry(kPackageRef, R"("1")") + R"(],"dependency_graph":{"nodes":[")" + kPackageRef +
                          R"("],"edges":[]},"issues":[],"acknowledgement_ids":[],"resource_budget":{"download_bytes":"10","installed_bytes":"10","backup_bytes":"0","required_free_bytes":"10"},"created_at":"2026-12-17T10:00:00Z","expires_at":"2026-12-17T10:10:00Z","native_deployment":null})";
// Both entries have order "1", so this plan is refused as it stands while READY, and accepted once
// it is BLOCKED with a blocking issue. The valid case changes the text `"order":"1"}]` to "2"; the
// closing bracket makes it hit the second entry, because the first is followed by a comma. The
// second package has to join the graph nodes too.
const std::string kPlanTwo = edit(kPlan, {{R"(,"order":"1"}])", R"(,"order":"1"},)" + planEntry(kRef2, R"("1")") + "]"},
                                          {R"("nodes":[")" + std::string(kPackageRef) + R"("])",
                                           R"("nodes":[")" + std::string(kPackageRef) + R"(",")" + kRef2 + R"("])"}});
// The id is kOther, which the acknowledgement cases put in acknowledgement_ids. A warning has to
// be acknowledged there, while a blocking issue must not be. The version case that reuses this
// text cuts issue_id out first, since issues inside a package version are written without one.
std::string issue(const std::string& severity) {
  return R"({"issue_id":")" + kOther + R"(","code":"X","severity":")" + severity +
         R"(","message_key":"mod_management.plan.x","package_refs":[],"evidence_refs":[],"dependency_path":null,"relative_path":null})";
}

// The edges are part of the text so that the search passes over the `"issues":[]` inside each
// package version's compatibility, which comes earlier in the plan. Searching for the issues alone
// would change the version and leave the plan's own list empty.
const std::string kPlanIssues = R"("edges":[]},"issues":[])";
// Replaces kPlanIssues and repeats its edges prefix, so the dependency graph is unchanged and one
// issue of the given severity is added. READY goes with an acknowledged WARNING; BLOCK needs the
// state BLOCKED.
std::string planIssues(const std::string& severity) { return R"("edges":[]},"issues":[)" + issue(severity) + "]"; }

// A plan whose one package is applied natively at the next start.
const std::string kMaterial = R"({"package_origin":"AUTHOR_NATIVE","adapter_version":null,"source_directory_id":"12","upstream_artifacts":[],"info_sha256":")" +
                              kHex + R"(","package_tree_sha256":")" + kHex +
                              R"(","package_name":"Pkg","package_version":"1.0","min_revision":"1","server_rule_types":["UE4SS"],"dependency_bindings":[],"output_profile_ref":"o","shared_enablement_bindings":[]})";
// The identity, version, enabled flag and order repeat the plan's own "after" entry, because the
// native part has to describe the same packages in the same way. The order is null here, and the
// case that sets the plan entry to "1" without touching this one is refused.
const std::string kNativePackage = R"({"identity":)" + identity() + R"(,"version":)" + pinnedVersion() +
                                   R"(,"enabled":true,"order":null,"native_package":)" + kMaterial +
                                   R"(,"runtime_profile_ref":"r","output_profile_ref":"o","verification_profile_ref":"v"})";
// Two changes turn kPlan into a native plan: its entry loses its order to agree with
// kNativePackage, and the null native_deployment is filled in. The prepared generation "3" is
// above the last applied "2". The write scope is classified as CODE, which the cases refuse once
// it is also marked a mutable directory scope, and accept when it is MUTABLE_DATA.
const std::string kNativePlan = edit(kPlan, {{R"(,"order":"1"}])", R"(,"order":null}])"},
    {R"("native_deployment":null)",
     R"("native_deployment":{"driver":"PALWORLD_WORKSHOP_V1","mode":"ON_USER_START","application_revision":"1","prepared_generation":"3","last_applied_generation":"2","policy_sha256":")" +
         kHex + R"(","target_set_sha256":")" + kHex + R"(","runtime_profile_ref":"palworld","packages":[)" + kNativePackage +
         R"(],"write_scopes":[{"root":"INSTALL","relative_path":"game/Mods/NativeMods/UE4SS/Mods/Pkg","classification":"CODE"}],"budget":{"download_bytes":"1","source_bytes":"1","staging_bytes":"1","snapshot_bytes":"1","output_bytes":"1","mutable_bytes":"0","required_install_free_bytes":"1","required_cache_free_bytes":"1","required_journal_free_bytes":"1"},"confirmation_key":"mods.native.apply_on_next_manual_start"})"}});

// Builds a version on each side of the limit on dependency edges: 500 pass and 501 are refused.
// The edges are identical, so the number of entries decides, and repeating one is not in itself a
// violation.
std::string manyEdges(int n) {
  std::string edges;
  for (int i = 0; i < n; ++i) {
    // The separator is wrapped in std::string because two literals cannot be joined with +. It is
    // empty for the first edge, so the array neither starts nor ends with a comma.
    edges += std::string(i ? "," : "") + R"({"package_ref":")" + kRef2 +
             R"(","version_requirement":"*","resolved_version_id":null,"required":true})";
  }
  // With n of 0 the list would stay empty and the document would equal the plain version.
  return edit(VersionJSON(), R"("dependency_edges":[])", R"("dependency_edges":[)" + edges + "]");
}

// Waiting to be applied: generation "3" is prepared and "2" applied. Swapping them puts applied
// above prepared and is refused, and so is calling the state APPLIED while applied is still below
// prepared. Failed states need an error beside them.
const std::string kSummary = R"({"application_id":")" + kApp +
                             R"(","revision":"1","prepared_generation":"3","applied_generation":"2","state":"PENDING","run_generation":null,"observed_at":null,"stale":false,"error":null,"recovery_revision":"0","allowed_actions":["GET"]})";
// A summary with no application yet. Without an application_id there is nothing to act on, so the
// allowed actions have to go too; the cases show that a failed state, a recovery revision of "1"
// or a leftover GET is each refused in this form.
const std::string kFreshSummary = edit(kSummary, {{R"("application_id":")" + kApp + R"(")", R"("application_id":null)"},
                                                  {R"(["GET"])", "[]"}});

// The digest is a parameter so that a case can make two versions differ in content while their
// version_id stays equal.
std::string installed(const std::string& digest = kHex) {
  return R"({"version_id":"1.0.0","content_sha256":")" + digest + R"("})";
}
// VERIFIED means that what was prepared is what was applied, so both versions carry the same id
// and digest. The case that gives the applied one kHex2 is refused even though the version ids
// still match.
const std::string kVerified = R"({"package_ref":")" + std::string(kPackageRef) + R"(","prepared_version":)" +
                              installed() + R"(,"applied_version":)" + installed() +
                              R"(,"desired_enabled":true,"pending_removal":false,"deployment_result":"VERIFIED","load_state":"LOADED","error":null})";
// A disabled package whose files stay in place: the applied version has to be present, and the
// load state is NOT_CHECKED. Setting applied_version to null or the load state to LOADED is
// refused.
const std::string kPreserved = R"({"package_ref":")" + std::string(kPackageRef) + R"(","prepared_version":)" +
                               installed() + R"(,"applied_version":)" + installed() +
                               R"(,"desired_enabled":false,"pending_removal":false,"deployment_result":"PRESERVED_DISABLED","load_state":"NOT_CHECKED","error":null})";
// The packages are pasted in as the inside of a JSON array, so a caller joins several with a comma
// itself, as the case listing the same package twice does. The summary is kSummary, so the
// response as a whole stays PENDING whatever its packages say.
std::string applicationResponse(const std::string& packages) {
  return R"({"summary":)" + kSummary + R"(,"instance_id":")" + kInstance + R"(","start_command_id":")" + kOp +
         R"(","prepared_set_sha256":")" + kHex + R"(","policy_sha256":")" + kHex + R"(","packages":[)" + packages + "]}";
}

// The application here has to equal the one on the event that holds the binding. In an event the
// event's own application_id comes first in the text, so the case for another application changes
// that one and leaves this one alone.
const std::string kBinding = R"({"account_id":")" + kOther + R"(","host_id":")" + kHost + R"(","instance_id":")" +
                             kInstance + R"(","start_command_id":")" + kOp + R"(","application_id":")" + kApp +
                             R"(","prepared_generation":"3","set_sha256":")" + kHex + R"(","policy_sha256":")" + kHex +
                             R"(","credential_epoch":"1","authorization_revision":"1"})";
// A package whose result was not established. It is accepted under STOP_OBSERVED, and refused when
// the same event claims APPLY_VERIFIED, because a verified apply cannot leave a package unknown.
const std::string kUnknownPackage = R"({"package_ref":")" + std::string(kPackageRef) + R"(","prepared_version":)" +
                                    installed() +
                                    R"(,"applied_version":null,"desired_enabled":true,"pending_removal":false,"deployment_result":"UNKNOWN","load_state":"UNKNOWN","error":null})";
// The digest is a placeholder that withDigest fills in, so changes to the event come before that
// call. A change made afterwards leaves the old digest behind, which is how the case with
// file_count "3" gets a well-formed event whose digest no longer fits.
const std::string kEvent = R"({"application_id":")" + kApp + R"(","event_seq":"3","event_sha256":"@DIGEST@","kind":"STOP_OBSERVED","binding":)" +
                           kBinding + R"(,"run_generation":"1","state":"APPLIED","inventory_sha256":")" + kHex +
                           R"(","snapshot_sha256":")" + kHex + R"(","file_count":"2","byte_count":"20","packages":[)" +
                           kUnknownPackage + R"(],"error":null,"observed_at":")" + kAt +
                           R"(","recovery_revision":"0","journal_sha256":null})";

// The event with its digest as python3 computes it: SHA-256 of the compact
// sorted-key JSON of the event without event_sha256 (with spaces after the
// separators when spaced).
std::string withDigest(const std::string& event, bool spaced = false) {
  // The event goes through a file, so the JSON quotes need no escaping in the shell command; the
  // -I option keeps the interpreter free of environment settings and user packages. Computing the
  // digest outside our own code means a mistake in our canonical form cannot cancel itself out in
  // the test.
  test::TempDir dir;
  const std::string path = dir.Write("event.json", event).string();
  // The script drops event_sha256 before hashing, so the placeholder text has no effect on the
  // result. Sorted keys with "," and ":" as separators give the canonical form; the spaced variant
  // hashes the same members with ", " and ": ", and its digest has to be refused. The event holds
  // text, booleans and nulls but no bare numbers, so number formatting cannot make the two sides
  // differ.
  auto [rc, out] = test::RunCommand(
      std::string("/usr/bin/python3 -I -c 'import hashlib,json,sys; d=json.load(open(sys.argv[1])); "
                  "d.pop(\"event_sha256\"); print(hashlib.sha256(json.dumps(d, sort_keys=True, separators=") +
      (spaced ? "(\", \", \": \")" : "(\",\", \":\")") + ").encode()).hexdigest())' " + path);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a string.
  EXPECT_EQ(rc, 0) << out;
  // The first 64 characters are the hexadecimal digest; the cut removes the newline that print
  // adds. An event emptied by a failed edit has no placeholder, so the result is empty and the
  // table test reports it.
  return edit(event, "@DIGEST@", out.substr(0, 64));
}

// Identifiers are decimal text within a range. An app id of 4294967295, the largest 32-bit value,
// passes and 4294967296 is refused; an item id of "0" is refused.
const std::string kTarget = R"({"source_ref":{"id":")" + std::string(kSourceID) +
                            R"(","revision":"1"},"consumer_app_id":"1623730","item_id":"3012345678","observation_version":"1"})";
// The id and instance can be changed for the page cases: a page must not list one operation twice,
// nor one that belongs to another instance. The stage CHECKING needs checking_progress, so the
// case that moves on to ANONYMOUS_DOWNLOAD also sets the progress to null, which leaves the LOGIN
// action as its fault. The resource_version "5" is what the tags in the read results refer to.
std::string workshopOperation(const std::string& id = kOp, const std::string& instance = kInstance) {
  return R"({"kind":"WORKSHOP","feature":"STEAM_WORKSHOP_ON_DEMAND_V2","operation_id":")" + id +
         R"(","instance_id":")" + instance + R"(","target":)" + kTarget + R"(,"content_revision":null,"attempt_id":")" +
         kOther + R"(","resource_version":"5","event_seq":"2","observed_at":")" + kAt +
         R"(","state":"ACTIVE","stage":"CHECKING","reason":"NONE","allowed_actions":["CANCEL","RETRY"],"plan_ref":null,"installation_ref":null,"install_result":null,"native_application":null,"checking_progress":{"phase":"VERIFYING_RULES"}})";
}
// The backslashes are kept by the raw string and become JSON escapes, so the decoded tag includes
// its own double quotes. For the tag kOp + ":5" the value is the operation id, a colon and its
// resource_version, all in quotes. A digest may follow after another colon, while ":6" names
// another version and is refused.
std::string readResult(const std::string& tag) {
  return R"({"not_modified":false,"etag":"\")" + tag + R"(\"","operation":)" + workshopOperation() + "}";
}

// A finished operation: it has a result and no error, offers no actions and has no download in
// progress. The cases that add a CANCEL action or a download sample are refused.
const std::string kOperation = R"({"operation_id":")" + kOp + R"(","instance_id":")" + kInstance + R"(","host_id":")" +
                               kHost + R"(","kind":"INSTALL","state":"SUCCEEDED","stage":"FINISHED","resource_version":"4","event_seq":"9","observed_at":")" +
                               kAt + R"(","allowed_actions":[],"consistency":"CONSISTENT","job_id":")" + kOther +
                               R"(","retry_of":null,"plan_ref":")" + kApp +
                               R"(","attempt":"1","download":null,"recovery_revision":null,"rollback_cause":null,"result":{"generation":"3","consistency":"CONSISTENT","applied_versions":[],"retained_files":[],"completion_scope":"APPLIED"},"error":null})";
// The fields have to move together: state and stage, consistency, recovery revision with its
// cause, and the result giving way to an error. The consistency edit includes job_id to name the
// operation's own field, since the result holds another one. Changing the stage to COMMITTING
// afterwards is refused.
const std::string kRecovering = edit(kOperation, {{R"("state":"SUCCEEDED","stage":"FINISHED")", R"("state":"RECOVERY_REQUIRED","stage":"ROLLING_BACK")"},
                                                  {R"("consistency":"CONSISTENT","job_id")", R"("consistency":"RECOVERY_REQUIRED","job_id")"},
                                                  {R"("recovery_revision":null,"rollback_cause":null)", R"("recovery_revision":"1","rollback_cause":"FAILURE")"},
                                                  {R"("result":{"generation":"3","consistency":"CONSISTENT","applied_versions":[],"retained_files":[],"completion_scope":"APPLIED"},"error":null)",
                                                   R"("result":null,"error":)" + kError}});

// The order also ends the item id, so it has to be a single digit: 1 gives a 36-character
// identifier, while 10 would make it one character too long. Items of one batch get distinct ids
// this way.
std::string batchItem(int order, const std::string& ref, const std::string& state = "SUCCEEDED",
                      const std::string& stage = "DONE") {
  // Here execution_order is a bare JSON number, unlike the order in a plan entry, which is text.
  // The orders in a batch run from 1 without gaps, so 1 and 2 pass, and 1 and 3 are refused.
  return R"({"item_id":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5b0)" + std::to_string(order) + R"(","execution_order":)" +
         std::to_string(order) + R"(,"identity":)" + identity(ref) +
         R"(,"display_name":"Pkg","source_acceleration":{"delivery_channel":"DIRECT_ORIGIN","accelerated":false,"badge_key":"mod_management.source_badge.direct_origin"},"update_diff":{"delivery_channel":"DIRECT_ORIGIN","current_version_id":"1.0.0","current_display_version":"1.0","current_published_at":null,"current_size_bytes":null,"target_version_id":"1.1.0","target_display_version":"1.1","target_channel":"STABLE","target_published_at":null,"target_size_bytes":null,"target_sha256":null,"release_notes_summary":null,"may_require_steam_login":false},"state":")" +
         state + R"(","stage":")" + stage +
         R"(","operation_id":null,"workshop_operation_id":null,"blocked_by_package_ref":null,"retry_count":0,"can_retry":false,"error":null,"failure_stage":null,"action_required_reason":null})";
}
// The counters and the finish time have to follow from the items, so they are derived from the
// state instead of being passed in. The cases use SUCCEEDED, RUNNING and QUEUED; another finished
// state would still get two succeeded items and would need its own.
std::string batch(int n, const std::string& state = "SUCCEEDED") {
  // QUEUED is treated like RUNNING here: both are unfinished, so both get a null finish time and a
  // succeeded count of 0.
  const bool running = state == "RUNNING" || state == "QUEUED";
  // One digit of n completes the identifier, so n stays between 0 and 9. Batch 1 ends in "5c01",
  // which the read result cases spell out in their tags.
  const std::string id = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5c0" + std::to_string(n);
  // An unfinished batch has one item at work and one waiting, which leaves no item to count as
  // done. A finished one has two succeeded items, for a count of 2 out of 2; changing just
  // failed_count to 1 no longer adds up and is refused.
  const std::string items = running ? batchItem(1, kPackageRef, "RUNNING", "DOWNLOADING") + "," +
                                          batchItem(2, kRef2, "PENDING", "QUEUED")
                                    : batchItem(1, kPackageRef) + "," + batchItem(2, kRef2);
  // The resource_version is "2" for every batch, so a tag ending in ":2" matches batch 1 and one
  // ending in ":3" does not. The counts are bare numbers, and total_count written as text is
  // refused.
  return R"({"batch_id":")" + id + R"(","instance_id":")" + kInstance + R"(","resource_version":"2","state":")" +
         state + R"(","cancel_requested":false,"total_count":2,"succeeded_count":)" + (running ? "0" : "2") +
         R"(,"failed_count":0,"skipped_count":0,"action_required_count":0,"items":[)" + items +
         R"(],"created_at":")" + kAt + R"(","updated_at":")" + kAt + R"(","finished_at":)" +
         (running ? std::string("null") : "\"" + kAt + "\"") + "}";
}
// Serves the limits of a list: one running batch with five finished ones passes, and seven
// finished ones are refused. Two unfinished batches are refused as well, whether both are RUNNING
// or one is QUEUED, and so is the same batch listed twice.
std::string batchList(std::initializer_list<std::string> batches) {
  std::string items;
  // A comma is added once something has been written, so the first batch has none before it and
  // the last none after it.
  for (const std::string& b : batches) items += (items.empty() ? "" : ",") + b;
  return R"({"instance_id":")" + kInstance + R"(","items":[)" + items + "]}";
}

// Just the state varies; the reason code and the null candidate stay the same for each state
// passed in.
std::string checkItem(const std::string& state) {
  return R"({"identity":)" + identity() + R"(,"installed":)" + installed() + R"(,"state":")" + state +
         R"(","reason_code":"VERSION_UNKNOWN","candidate":null})";
}
// The error is raw JSON, so the default is the literal null and not an empty string. One UNKNOWN
// item decides between the states: COMPLETED is refused with it, PARTIAL accepted, and FAILED
// accepted when an error comes along. The finish time is set for each of these, as the check is
// over in all three.
std::string updateCheck(const std::string& state, const std::string& itemState, const std::string& error = "null") {
  return R"({"check_id":")" + kOp + R"(","instance_id":")" + kInstance + R"(","state":")" + state +
         R"(","items":[)" + checkItem(itemState) + R"(],"created_at":")" + kAt + R"(","finished_at":")" + kAt +
         R"(","error":)" + error + "}";
}

// Each item has to lie within the coverage: same source, same ecosystem, and a candidate pinned to
// the same source revision, "1" here. The cases change the coverage and leave the item alone, so
// their search text includes a neighbouring key; `"palworld","complete"`, for example, is found in
// the coverage but not in an identity. The candidate also has to be of the item's own package.
const std::string kCatalog = R"({"coverage":{"source_ref":{"id":")" + std::string(kSourceID) +
                             R"(","revision":"1"},"ecosystem_id":"palworld","complete":true},"items":[{"identity":)" +
                             identity() + R"(,"display_name":"P","summary":"","author":null,"candidate":)" +
                             pinnedVersion() + R"(,"popularity":null,"popularity_basis":"UNKNOWN","tags":[]}],"next_cursor":null})";
// The generation is written twice, for the page and for its item, and the two have to be equal.
// The failing case searches for the generation followed by "installed", which picks the item, and
// sets it to "3" against the page's "2".
const std::string kInstalledPage =
    R"({"instance_id":")" + kInstance + R"(","generation":"2","items":[{"identity":)" + identity() +
    R"(,"generation":"2","installed":)" + installed() +
    R"(,"enabled":true,"order":null,"display":{"display_name":"P","display_version":"1.0"},"dependencies":{"required_count":0,"missing_count":0},"candidate":null,"last_check":null}],"next_cursor":null})";

// The flag is the verdict of NewModel, which covers the schema and the rules in code together. A
// document may therefore be marked invalid here and still satisfy the schema alone, so the schema
// test does not use the flag. The two pointers refer to string literals, while the document is
// built at run time and is owned by the case.
struct Case {
  const char* name;
  const char* kind;
  std::string doc;
  bool valid;
};

// Most refused rows are a valid document with one change, next to the valid row they came from, so
// a wrong verdict points at one rule. A row that needs several changes makes them to keep the
// other rules satisfied: a plan turned BLOCKED also gets a blocking issue. When adding a row,
// check which occurrence the edit hits first. Each call builds the table anew and runs python3
// again for every event digest.
std::vector<Case> cases() {
  // The base of the version rows, with no download identity. As an example, replacing
  // `"size_bytes":"10"` by "010" keeps it text but adds a leading zero, and by a bare 10 keeps the
  // value but changes the type; both are refused.
  const std::string v = VersionJSON();
  return {
      {"package version", "ModPackageVersion", v, true},
      {"pinned package version", "ModPackageVersion", pinnedVersion(), true},
      {"pin of another version", "ModPackageVersion", edit(pinnedVersion(), R"("version_id":"1.0.0","artifact_id")", R"("version_id":"2.0","artifact_id")"), false},
      {"unknown release channel", "ModPackageVersion", edit(v, R"("STABLE")", R"("NIGHTLY")"), false},
      {"version latest", "ModPackageVersion", edit(v, R"("version_id":"1.0.0")", R"("version_id":"latest")"), false},
      {"size as number", "ModPackageVersion", edit(v, R"("size_bytes":"10")", R"("size_bytes":10)"), false},
      {"size with leading zero", "ModPackageVersion", edit(v, R"("size_bytes":"10")", R"("size_bytes":"010")"), false},
      {"extra property", "ModPackageVersion", edit(v, R"("size_bytes":"10")", R"("size_bytes":"10","extra":1)"), false},
      {"nested extra property", "ModPackageVersion", edit(v, R"("runtime_identity":null)", R"("runtime_identity":null,"x":null)"), false},
      {"nullable property missing", "ModPackageVersion", edit(v, R"(,"publisher_signature":null)", ""), false},
      {"timestamp with offset", "ModPackageVersion", edit(v, R"("2026-01-02T03:04:05Z")", R"("2026-01-02T03:04:05+00:00")"), false},
      {"timestamp month 13", "ModPackageVersion", edit(v, R"("2026-01-02T03:04:05Z")", R"("2026-13-02T03:04:05Z")"), false},
      {"published_at null", "ModPackageVersion", edit(v, R"("2026-01-02T03:04:05Z")", "null"), true},
      {"runtime unknown without warning", "ModPackageVersion", edit(v, R"("runtime":"VERIFIED")", R"("runtime":"UNKNOWN")"), false},
      {"runtime unknown with warning", "ModPackageVersion", edit(v, {{R"("runtime":"VERIFIED")", R"("runtime":"UNKNOWN")"}, {R"("issues":[])", R"("issues":[)" + edit(issue("WARNING"), R"("issue_id":")" + kOther + R"(",)", "") + "]"}}), true},
      {"download identity", "ModDownloadIdentity", R"({"source_revision":"1","version_id":"1.0.0","artifact_id":"a","content_revision":"r","sha256":null,"pinning":"IMMUTABLE"})", true},
      {"download identity unpinned", "ModDownloadIdentity", R"({"source_revision":"1","version_id":"1.0.0","artifact_id":"a","content_revision":"r","sha256":null,"pinning":"LATEST"})", false},

      {"error", "ModError", kError, true},
      {"error retryable false", "ModError", edit(kError, R"("retryable":true)", R"("retryable":false)"), false},
      {"error key of another code", "ModError", edit(kError, "errors.MOD_SOURCE_UNAVAILABLE", "errors.MOD_NOT_FOUND"), false},

      {"plan", "ModPlan", kPlan, true},
      {"plan 601 seconds", "ModPlan", edit(kPlan, "10:10:00Z", "10:10:01Z"), false},
      {"plan two packages", "ModPlan", edit(kPlanTwo, R"(,"order":"1"}])", R"(,"order":"2"}])"), true},
      {"ready plan shared order", "ModPlan", kPlanTwo, false},
      {"blocked plan shared order", "ModPlan", edit(kPlanTwo, {{R"("state":"READY")", R"("state":"BLOCKED")"}, {kPlanIssues, planIssues("BLOCK")}}), true},
      {"ready plan to unknown compatibility", "ModPlan", edit(kPlan, R"("installability":"INSTALLABLE")", R"("installability":"UNKNOWN")"), false},
      {"blocked plan to unknown compatibility", "ModPlan", edit(kPlan, {{R"("installability":"INSTALLABLE")", R"("installability":"UNKNOWN")"}, {R"("state":"READY")", R"("state":"BLOCKED")"}, {kPlanIssues, planIssues("BLOCK")}}), true},
      {"ready plan keeps unknown compatibility", "ModPlan", edit(edit(kPlan, R"("installability":"INSTALLABLE")", R"("installability":"UNKNOWN")"), R"("before":[])", R"("before":[)" + edit(planEntry(kPackageRef, R"("1")"), R"("installability":"INSTALLABLE")", R"("installability":"UNKNOWN")") + "]"), true},
      {"graph node outside the plan", "ModPlan", edit(kPlan, R"("nodes":[")", R"("nodes":[")" + kRef2 + R"(",")"), false},
      {"graph edge outside the nodes", "ModPlan", edit(kPlan, R"("edges":[])", R"("edges":[{"from_package_ref":")" + std::string(kPackageRef) + R"(","to_package_ref":")" + kRef2 + R"(","kind":"REQUIRED","version_requirement":"*"}])"), false},
      {"warning without acknowledgement", "ModPlan", edit(kPlan, kPlanIssues, planIssues("WARNING")), false},
      {"warning acknowledged", "ModPlan", edit(kPlan, {{kPlanIssues, planIssues("WARNING")}, {R"("acknowledgement_ids":[])", R"("acknowledgement_ids":[")" + kOther + R"("])"}}), true},
      {"block acknowledged", "ModPlan", edit(kPlan, {{R"("state":"READY")", R"("state":"BLOCKED")"}, {kPlanIssues, planIssues("BLOCK")}, {R"("acknowledgement_ids":[])", R"("acknowledgement_ids":[")" + kOther + R"("])"}}), false},
      {"ready plan with a block issue", "ModPlan", edit(kPlan, kPlanIssues, planIssues("BLOCK")), false},
      {"manage without view", "ModPlan", edit(kPlan, R"("view":true)", R"("view":false)"), false},

      {"native plan", "ModPlan", kNativePlan, true},
      {"native plan reordering", "ModPlan", edit(kNativePlan, R"("action":"INSTALL")", R"("action":"REORDER")"), false},
      {"native plan without its package", "ModPlan", edit(kNativePlan, R"("packages":[)" + kNativePackage + "]", R"("packages":[])"), false},
      {"native package ordered otherwise", "ModPlan", edit(kNativePlan, R"(,"order":null}])", R"(,"order":"1"}])"), false},
      {"author package with an adapter", "ModPlan", edit(kNativePlan, R"("adapter_version":null)", R"("adapter_version":"1.0.0")"), false},
      {"mutable scope of code", "ModPlan", edit(kNativePlan, R"("classification":"CODE")", R"("classification":"CODE","scope_kind":"MUTABLE_DIRECTORY_SCOPE")"), false},
      {"mutable scope of data", "ModPlan", edit(kNativePlan, R"("classification":"CODE")", R"("classification":"MUTABLE_DATA","scope_kind":"MUTABLE_DIRECTORY_SCOPE")"), true},
      {"500 dependency edges", "ModPackageVersion", manyEdges(500), true},
      {"501 dependency edges", "ModPackageVersion", manyEdges(501), false},
      {"plan body", "ModCreatePlanBody", R"({"action":"INSTALL","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","version_id":"1.0.0","enabled":null,"order":null}],"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"("})", true},
      {"enable with a version", "ModCreatePlanBody", R"({"action":"ENABLE","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","version_id":"1.0.0","enabled":true,"order":null}],"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"("})", false},
      {"reorder without order", "ModCreatePlanBody", R"({"action":"REORDER","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","version_id":null,"enabled":null,"order":null}],"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"("})", false},
      {"change loader twice", "ModCreatePlanBody", R"({"action":"CHANGE_LOADER","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","version_id":"1","enabled":null,"order":null},{"package_ref":")" + kRef2 + R"(","version_id":"1","enabled":null,"order":null}],"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"("})", false},

      {"summary pending", "ModNativeApplicationSummary", kSummary, true},
      {"summary applied above prepared", "ModNativeApplicationSummary", edit(kSummary, R"("prepared_generation":"3","applied_generation":"2")", R"("prepared_generation":"2","applied_generation":"3")"), false},
      {"summary applied below prepared", "ModNativeApplicationSummary", edit(kSummary, R"("state":"PENDING")", R"("state":"APPLIED")"), false},
      {"fresh summary", "ModNativeApplicationSummary", kFreshSummary, true},
      {"fresh summary failed", "ModNativeApplicationSummary", edit(kFreshSummary, {{R"("state":"PENDING")", R"("state":"FAILED_UNCHANGED")"}, {R"("error":null)", R"("error":)" + kError}}), false},
      {"fresh summary recovery revision", "ModNativeApplicationSummary", edit(kFreshSummary, R"("recovery_revision":"0")", R"("recovery_revision":"1")"), false},
      {"fresh summary actions", "ModNativeApplicationSummary", edit(kFreshSummary, R"("allowed_actions":[])", R"("allowed_actions":["GET"])"), false},
      {"recover when restored", "ModNativeApplicationSummary", edit(kSummary, {{R"("state":"PENDING")", R"("state":"FAILED_RESTORED")"}, {R"("error":null)", R"("error":)" + kError}, {R"(["GET"])", R"(["GET","RECOVER"])"}}), false},
      {"summary failed without error", "ModNativeApplicationSummary", edit(kSummary, R"("state":"PENDING")", R"("state":"FAILED_RESTORED")"), false},

      {"application response", "ModGetNativeApplicationResponse", applicationResponse(kVerified), true},
      {"verified versions differ", "ModGetNativeApplicationResponse", applicationResponse(edit(kVerified, R"("applied_version":)" + installed(), R"("applied_version":)" + installed(kHex2))), false},
      {"preserved without applied", "ModGetNativeApplicationResponse", applicationResponse(edit(kPreserved, R"("applied_version":)" + installed(), R"("applied_version":null)")), false},
      {"preserved disabled", "ModGetNativeApplicationResponse", applicationResponse(kPreserved), true},
      {"not deployed yet desired", "ModGetNativeApplicationResponse", applicationResponse(edit(kPreserved, {{R"("applied_version":)" + installed(), R"("applied_version":null)"}, {R"("desired_enabled":false)", R"("desired_enabled":true)"}, {"PRESERVED_DISABLED", "NOT_DEPLOYED_DISABLED"}})), false},
      {"preserved but loaded", "ModGetNativeApplicationResponse", applicationResponse(edit(kPreserved, R"("NOT_CHECKED")", R"("LOADED")")), false},
      {"package twice", "ModGetNativeApplicationResponse", applicationResponse(kVerified + "," + kVerified), false},

      {"stop observed with unknown package", "ModNativeApplicationEvent", withDigest(kEvent), true},
      {"apply verified with unknown package", "ModNativeApplicationEvent", withDigest(edit(kEvent, "STOP_OBSERVED", "APPLY_VERIFIED")), false},
      {"digest over spaced encoding", "ModNativeApplicationEvent", withDigest(kEvent, true), false},
      {"digest of another event", "ModNativeApplicationEvent", edit(withDigest(kEvent), R"("file_count":"2")", R"("file_count":"3")"), false},
      {"start intent second", "ModNativeApplicationEvent", withDigest(edit(kEvent, {{"STOP_OBSERVED", "START_INTENT"}, {R"("state":"APPLIED")", R"("state":"APPLYING")"}, {R"("run_generation":"1")", R"("run_generation":null)"}, {R"("event_seq":"3")", R"("event_seq":"2")"}})), false},
      {"start intent first", "ModNativeApplicationEvent", withDigest(edit(kEvent, {{"STOP_OBSERVED", "START_INTENT"}, {R"("state":"APPLIED")", R"("state":"APPLYING")"}, {R"("run_generation":"1")", R"("run_generation":null)"}, {R"("event_seq":"3")", R"("event_seq":"1")"}})), true},
      {"abort without error", "ModNativeApplicationEvent", withDigest(edit(kEvent, {{"STOP_OBSERVED", "ABORT_UNCHANGED"}, {R"("state":"APPLIED")", R"("state":"FAILED_UNCHANGED")"}, {R"("run_generation":"1")", R"("run_generation":null)"}})), false},
      {"event of another application", "ModNativeApplicationEvent", withDigest(edit(kEvent, R"("application_id":")" + kApp, R"("application_id":")" + kOther)), false},
      {"event acknowledgement", "ModNativeEventAck", R"({"application_id":")" + kApp + R"(","accepted_event_seq":"3","event_sha256":")" + kHex + R"(","revision":"2","state":"APPLIED"})", true},
      {"begin response", "ModBeginNativeApplicationResponse", R"({"application_id":")" + kApp + R"(","revision":"1","event_seq":"0","binding":)" + kBinding + "}", true},
      {"begin response later event", "ModBeginNativeApplicationResponse", R"({"application_id":")" + kApp + R"(","revision":"1","event_seq":"1","binding":)" + kBinding + "}", false},
      {"begin response zero revision", "ModBeginNativeApplicationResponse", R"({"application_id":")" + kApp + R"(","revision":"0","event_seq":"0","binding":)" + kBinding + "}", false},

      {"operation succeeded", "ModOperation", kOperation, true},
      {"succeeded with a download", "ModOperation", edit(kOperation, R"("download":null)", R"("download":{"downloaded_bytes":"1","total_bytes":null,"bytes_per_second":null,"sampled_at":")" + kAt + R"(","stale":false})"), false},
      {"succeeded offering cancel", "ModOperation", edit(kOperation, R"("allowed_actions":[])", R"("allowed_actions":["CANCEL"])"), false},
      {"recovery required", "ModOperation", kRecovering, true},
      {"recovery required committing", "ModOperation", edit(kRecovering, R"("stage":"ROLLING_BACK")", R"("stage":"COMMITTING")"), false},
      {"operation response", "ModOperationResponse", kOperation, true},

      {"workshop operation", "ModWorkshopOperation", workshopOperation(), true},
      {"failed while checking", "ModWorkshopOperation", edit(workshopOperation(), R"("state":"ACTIVE")", R"("state":"FAILED")"), false},
      {"login while downloading", "ModWorkshopOperation", edit(workshopOperation(), {{R"("stage":"CHECKING")", R"("stage":"ANONYMOUS_DOWNLOAD")"}, {R"(["CANCEL","RETRY"])", R"(["LOGIN"])"}, {R"({"phase":"VERIFYING_RULES"})", "null"}}), false},
      {"checking without progress", "ModWorkshopOperation", edit(workshopOperation(), R"({"phase":"VERIFYING_RULES"})", "null"), false},
      {"workshop operation response", "ModOperationResponse", workshopOperation(), true},
      {"tag of the operation", "ModWorkshopOperationReadResult", readResult(kOp + ":5"), true},
      {"tag with digest", "ModWorkshopOperationReadResult", readResult(kOp + ":5:" + kHex), true},
      {"tag of another version", "ModWorkshopOperationReadResult", readResult(kOp + ":6"), false},
      {"not modified with operation", "ModWorkshopOperationReadResult", edit(readResult(kOp + ":5"), R"("not_modified":false)", R"("not_modified":true)"), false},
      {"workshop page", "ModWorkshopOperationPage", R"({"instance_id":")" + kInstance + R"(","items":[)" + workshopOperation() + "," + workshopOperation(kOther) + R"(],"next_cursor":null})", true},
      {"page with an operation twice", "ModWorkshopOperationPage", R"({"instance_id":")" + kInstance + R"(","items":[)" + workshopOperation() + "," + workshopOperation() + R"(],"next_cursor":null})", false},
      {"page with another instance", "ModWorkshopOperationPage", R"({"instance_id":")" + kInstance + R"(","items":[)" + workshopOperation(kOp, kHost) + R"(],"next_cursor":null})", false},
      {"workshop target", "ModWorkshopTarget", kTarget, true},
      {"app id 4294967295", "ModWorkshopTarget", edit(kTarget, "1623730", "4294967295"), true},
      {"app id 4294967296", "ModWorkshopTarget", edit(kTarget, "1623730", "4294967296"), false},
      {"item id zero", "ModWorkshopTarget", edit(kTarget, "3012345678", "0"), false},

      {"batch", "ModUpdateBatch", batch(1), true},
      {"batch orders 1, 3", "ModUpdateBatch", edit(batch(1), R"("execution_order":2)", R"("execution_order":3)"), false},
      {"batch package twice", "ModUpdateBatch", edit(batch(1), identity(kRef2), identity()), false},
      {"batch failed count", "ModUpdateBatch", edit(batch(1), R"("failed_count":0)", R"("failed_count":1)"), false},
      {"batch total as text", "ModUpdateBatch", edit(batch(1), R"("total_count":2)", R"("total_count":"2")"), false},
      {"finished batch without finish time", "ModUpdateBatch", edit(batch(1), R"("finished_at":")" + kAt + R"(")", R"("finished_at":null)"), false},
      {"action required without reason", "ModUpdateBatch", edit(batch(1, "RUNNING"), R"("state":"RUNNING","stage":"DOWNLOADING")", R"("state":"ACTION_REQUIRED","stage":"DOWNLOADING")"), false},
      {"running with a reason", "ModUpdateBatch", edit(batch(1, "RUNNING"), R"("action_required_reason":null)", R"("action_required_reason":"STEAM_LOGIN_REQUIRED")"), false},
      {"batch list", "ModUpdateBatchList", batchList({batch(1, "RUNNING"), batch(2), batch(3), batch(4), batch(5), batch(6)}), true},
      {"batch list of seven", "ModUpdateBatchList", batchList({batch(1), batch(2), batch(3), batch(4), batch(5), batch(6), batch(7)}), false},
      {"two running batches", "ModUpdateBatchList", batchList({batch(1, "RUNNING"), batch(2, "RUNNING")}), false},
      {"queued and running batches", "ModUpdateBatchList", batchList({batch(1, "QUEUED"), batch(2, "RUNNING")}), false},
      {"batch listed twice", "ModUpdateBatchList", batchList({batch(1), batch(1)}), false},
      {"not modified batch", "ModUpdateBatchReadResult", R"({"not_modified":true,"etag":"\")" + kOp + R"(:9\"","batch":null})", true},
      {"batch read result", "ModUpdateBatchReadResult", R"({"not_modified":false,"etag":"\"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5c01:2\"","batch":)" + batch(1) + "}", true},
      {"batch tag of another version", "ModUpdateBatchReadResult", R"({"not_modified":false,"etag":"\"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5c01:3\"","batch":)" + batch(1) + "}", false},
      {"batch body", "ModCreateUpdateBatchBody", R"({"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"(","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","target_version_id":"2"}]})", true},
      {"batch body package twice", "ModCreateUpdateBatchBody", R"({"expected_instance_revision":"1","expected_generation":"1","idempotency_key":")" + kOp + R"(","items":[{"package_ref":")" + std::string(kPackageRef) + R"(","target_version_id":"2"},{"package_ref":")" + std::string(kPackageRef) + R"(","target_version_id":"3"}]})", false},

      {"completed check with unknown", "ModUpdateCheck", updateCheck("COMPLETED", "UNKNOWN"), false},
      {"partial check with unknown", "ModUpdateCheck", updateCheck("PARTIAL", "UNKNOWN"), true},
      {"partial check all up to date", "ModUpdateCheck", updateCheck("PARTIAL", "UP_TO_DATE"), false},
      {"failed check without error", "ModUpdateCheck", updateCheck("FAILED", "UNKNOWN"), false},
      {"failed check", "ModUpdateCheck", updateCheck("FAILED", "UNKNOWN", kError), true},
      {"check created with offset", "ModUpdateCheck", edit(updateCheck("PARTIAL", "UNKNOWN"), R"("created_at":"2026-12-17T10:00:00Z")", R"("created_at":"2026-12-17T11:00:00+01:00")"), false},

      {"catalogue page", "ModCatalogPage", kCatalog, true},
      {"catalogue item of another ecosystem", "ModCatalogPage", edit(kCatalog, R"("ecosystem_id":"palworld","complete")", R"("ecosystem_id":"other","complete")"), false},
      {"catalogue item of another revision", "ModCatalogPage", edit(kCatalog, R"("revision":"1"},"ecosystem_id")", R"("revision":"2"},"ecosystem_id")"), false},
      {"catalogue item of another source", "ModCatalogPage", edit(kCatalog, R"("source_ref":{"id":")" + std::string(kSourceID), R"("source_ref":{"id":")" + kOther), false},
      {"candidate of another package", "ModCatalogPage", edit(kCatalog, R"(,"candidate":)" + pinnedVersion(), R"(,"candidate":)" + pinnedVersion(kRef2)), false},
      {"installed page", "ModInstalledPage", kInstalledPage, true},
      {"installed item of another generation", "ModInstalledPage", edit(kInstalledPage, R"("generation":"2","installed")", R"("generation":"3","installed")"), false},
  };
}

TEST(ReadModel, DocumentsOfEveryRuleAreJudgedAsTheirDefinitionsSay) {
  // A wrong verdict is recorded and the loop goes on, so one run lists all rows that disagree.
  for (const Case& c : cases()) {
    // This has to come before the verdict. An empty document is no valid JSON, so a row that
    // expects a refusal would otherwise pass without testing its rule.
    ASSERT_FALSE(c.doc.empty()) << c.name << ": an edit does not apply";
    Result<Model> got = NewModel(c.kind, c.doc);
    EXPECT_EQ(got.has_value(), c.valid) << c.name << "\n" << c.doc;
    if (!got) {
      // Whatever a document breaks, the schema or a rule in code, the caller gets the same kind of
      // error and can treat it as bad input.
      EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << c.name;
    } else {
      EXPECT_EQ(got->Kind(), c.kind);
    }
  }
}

// The schema alone (without the rules checked in code), ours and the peer's,
// on every document of the table.
TEST(ReadModel, SchemaVerdictsMatchDebiansPython3JSONSchema) {
  Result<json::Value> doc = json::Parse(ReadModelSchema());
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->Find("$defs"));
  // The number of definitions is fixed on purpose, so that adding or removing one in the embedded
  // schema shows up here. It is larger than the number of model kinds, because shared parts such
  // as field types are definitions too.
  EXPECT_EQ(doc->Find("$defs")->object().size(), 185u);
  const std::string id = doc->Find("$id")->string_value();
  EXPECT_TRUE(id.starts_with("https://") && id.ends_with("/mod-management/v1/read-models.schema.json")) << id;
  // JSON Schema treats "format" as an annotation unless a validator is told to enforce it, so it
  // is switched on here for timestamps and the like to count. The x-mod-invariant keyword is
  // declared an annotation and so takes no part in the verdict. The loader is left empty, as the
  // one schema is added by hand below.
  jsonschema::Compiler compiler({.assert_format = true, .annotations = {"x-mod-invariant"}, .loader = {}});
  // The returned value is an error, so false means that the schema was accepted.
  ASSERT_FALSE(compiler.AddResource(id, *doc));

  // An ordered map matters: it is walked once to build the checks and once to read the answers,
  // and the same order both times keeps position n on the same kind.
  std::map<std::string, std::vector<std::string>> by_kind;
  for (const Case& c : cases()) by_kind[c.kind].push_back(c.doc);
  std::vector<test::PeerCheck> checks;
  // Each kind is addressed as a definition inside the one schema, so its documents are judged by
  // that definition and not by the root of the schema.
  for (const auto& [kind, docs] : by_kind) checks.push_back({id + "#/$defs/" + kind, docs});
  // All kinds go to the peer in one call, and its results are read back by position.
  const std::vector<test::PeerResult> peers = test::PeerValidateEach({{id, std::string(ReadModelSchema())}}, checks);
  size_t valid = 0, invalid = 0, n = 0;
  for (const auto& [kind, docs] : by_kind) {
    // The root is taken with n before the next statement advances it, so the check and its result
    // belong to the same kind.
    const std::string& root = checks[n].root;
    const test::PeerResult& peer = peers[n++];
    ASSERT_TRUE(peer.ok) << kind << ": " << peer.error;
    Result<jsonschema::Schema> schema = compiler.Compile(root);
    ASSERT_TRUE(schema) << kind << ": " << schema.error().Message();
    for (size_t i = 0; i < docs.size(); ++i) {
      Result<json::Value> body = json::Parse(docs[i]);
      // Refused rows are still well-formed JSON; input that does not parse has its own test below.
      // A row emptied by a failed edit stops the test here.
      ASSERT_TRUE(body) << docs[i];
      const Error err = schema->Validate(*body);
      // Validate returns an error, so no error means valid. Just the agreement of the two
      // validators is tested: an event whose digest no longer fits passes both, since a schema
      // cannot compute a digest, although the table marks it as invalid.
      EXPECT_EQ(!err, peer.valid[i]) << kind << " #" << i << ": " << docs[i] << (err ? "\n" + err.Message() : "");
      (peer.valid[i] ? valid : invalid) += 1;
    }
  }
  // Agreement alone would also hold if both sides accepted or refused everything. These minimums
  // make sure that both verdicts occur in numbers; they are lower bounds, so new rows do not
  // disturb them.
  EXPECT_GE(valid, 40u);
  EXPECT_GE(invalid, 20u);
}

TEST(ReadModel, OnlyTheSixtyFourKindsAreModels) {
  EXPECT_EQ(ModelKinds().size(), 64u);
  // Names that are not in the list are refused with the same error as a bad document, the empty
  // name included, and the caller needs no separate check of the kind.
  for (const char* kind : {"ModID", "ModApplyPlanRequest", "ModNativePlan", "Nothing", ""}) {
    Result<Model> got = NewModel(kind, R"({"a":"b"})");
    ASSERT_FALSE(got) << kind;
    EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << kind;
  }
  // Every kind compiles: an empty object is refused by its definition, not
  // by a missing one (ModUpdateBatchListQuery has only optional fields).
  for (std::string_view kind : ModelKinds()) {
    Result<Model> got = NewModel(kind, "{}");
    // A new kind whose fields are all optional would accept the empty object as well and would
    // have to be allowed for here.
    EXPECT_EQ(got.has_value(), kind == "ModUpdateBatchListQuery") << kind;
    if (!got) EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << kind;
  }
}

TEST(ReadModel, DocumentsMustCanonicaliseWithinTheirCap) {
  const std::string ack = R"({"application_id":")" + kApp + R"(","accepted_event_seq":"3","event_sha256":")" + kHex +
                          R"(","revision":"2","state":"APPLIED"})";
  // Shows that the unchanged document passes, so the refusals below come from what was done to it.
  ASSERT_TRUE(NewModel("ModNativeEventAck", ack));
  // The variants cover a repeated key, a second value after the document, a negative number, a
  // fraction, a number with a leading zero, and two texts that are valid JSON but not objects. A
  // repeated key is refused even though both values are equal.
  for (const std::string& bad : {edit(ack, R"("revision":"2")", R"("revision":"2","revision":"2")"), ack + " {}",
                                 edit(ack, R"("revision":"2")", R"("revision":"2","n":-1)"),
                                 edit(ack, R"("revision":"2")", R"("revision":"2","n":1.5)"),
                                 edit(ack, R"("revision":"2")", R"("revision":"2","n":01)"), std::string("[]"),
                                 std::string(R"("text")")}) {
    Result<Model> got = NewModel("ModNativeEventAck", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue)) << bad;
  }
  // 2 MiB + 1 byte: too long for a plan, within an operation's 16 MiB.
  const std::string pad(kModelBytes + 1 - kPlan.size(), ' ');
  // The unpadded plan passes, which leaves its length as the one reason for the next refusal. The
  // padding is spaces, which JSON ignores, and brings the text to exactly one byte over
  // kModelBytes; the cap therefore applies to the text as received and not to its shorter
  // canonical form.
  EXPECT_TRUE(NewModel("ModPlan", kPlan));
  EXPECT_FALSE(NewModel("ModPlan", kPlan + pad));
  // The same length that was too much for a plan is accepted here, so the cap depends on the kind.
  EXPECT_TRUE(NewModel("ModOperation", kOperation + std::string(kModelBytes + 1 - kOperation.size(), ' ')));
  // One byte over the larger cap, so this kind is limited as well.
  EXPECT_FALSE(NewModel("ModOperation", kOperation + std::string(kLargeModelBytes + 1 - kOperation.size(), ' ')));
}

TEST(ReadModel, EqualDocumentsHaveEqualBytes) {
  const std::string v = VersionJSON();
  Result<Model> a = NewModel("ModPackageVersion", v);
  // The second text differs from the first in white space alone: before and after the document,
  // and around one colon and one comma.
  Result<Model> b = NewModel("ModPackageVersion", "  " + edit(v, R"("version_id":"1.0.0",)", R"("version_id" : "1.0.0" ,)") + "\n");
  ASSERT_TRUE(a && b);
  // Compares the stored bytes, while the next line compares the models themselves; both have to
  // ignore how the input was spaced.
  EXPECT_EQ(a->JSON(), b->JSON());
  EXPECT_EQ(*a, *b);
  EXPECT_LT(a->JSON().find("\"compatibility\""), a->JSON().find("\"identity\"")) << "canonical: keys sorted";
  ASSERT_TRUE(a->Body().is_object());
  // The size is still text after decoding, so a decimal value is not turned into a number on the
  // way.
  EXPECT_EQ(a->Body().Find("size_bytes")->string_value(), "10");
}

TEST(ReadModel, ModelsAreWrittenAsTheirBytesAndNeverRead) {
  Model m = *NewModel("ModPackageVersion", VersionJSON());
  // An engaged optional is written as the model's own JSON, as a nested object and not as a quoted
  // string.
  EXPECT_EQ(*json::Marshal(std::optional<Model>(m)), m.JSON());
  // A default-constructed model holds no document, so writing it is an error and does not produce
  // an empty or null value.
  EXPECT_FALSE(json::Marshal(Model()));
  // Even the model's own valid bytes are refused here. Reading JSON straight into a Model would
  // give it no kind to be checked against, so text has to go through NewModel.
  EXPECT_FALSE(json::Unmarshal<Model>(m.JSON()));
  EXPECT_TRUE(Model().JSON().empty());
}

}  // namespace
}  // namespace qb::modmanager::providers
