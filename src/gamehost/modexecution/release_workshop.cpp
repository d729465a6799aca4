// Steam Workshop items into a commit batch, by two routes: a pinned item of
// a Workshop source, downloaded by the Workshop tool when the batch
// prepares it, and the plan's own Workshop item, acquired and sealed into
// the service's content store beforehand and streamed from there. Both rest
// on the control server's current word and on the signed documents.
#include <memory>

#include "base/json/reader.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/planner/native.h"
#include "modmanager/providers/releases/material_policy.h"
#include "modmanager/providers/steam/client/provider.h"

namespace qb::gamehost::modexecution {

namespace {

namespace dm = ::qb::modmanager::domain;

// 2 MiB, the cap on one HTTP answer from Steam. It bounds the item's description, not the item's
// content, which the tool downloads.
constexpr std::int64_t kMaxSteamAnswerBytes = 2097152;

// Two refusals are kept apart: stale means that the plan no longer agrees with the documents or
// the authority, unavailable means that this host or its configuration cannot do the work.
Error stale() { return dm::CodePlanStale.AsError(); }
Error unavailable() { return dm::CodeCapabilityUnavailable.AsError(); }

// The "driver" object's "consumer_app_id" of a family entry, if it has one.
std::optional<std::string> driverConsumerApp(const std::string& family) {
  // There are three outcomes. Text that does not parse, or has no driver object, gives nullopt; a
  // driver without a string id gives an empty string; otherwise the id comes back as written, such
  // as "1623730". The caller compares the result with the binding's app.
  auto doc = json::Parse(family);
  const json::Value* driver = doc && doc->is_object() ? doc->Find("driver") : nullptr;
  if (driver == nullptr || !driver->is_object()) return std::nullopt;
  const json::Value* app = driver->Find("consumer_app_id");
  if (app == nullptr || !app->is_string()) return std::string();
  return app->string_value();
}

}  // namespace

// The plan's routing scope is handed on as well, so a plan routed to TEST asks for a different
// target than a production one, even on the same instance.
mm::integration::WorkshopCheckTarget workshopCheckTarget(
    const mm::commit::Preparation& work,
    const std::pair<mm::integration::WorkshopToolIdentity, mm::integration::WorkshopRulesetIdentity>& requirements) {
  return mm::integration::LocalServiceWorkshopCheckTarget(work.Instance, requirements, work.Document.RoutingScope);
}

// Returns a callback that picks the route for one package at a time. It keeps references to the
// authority, the documents, the maps, the preparation and the batch, and a pointer to this
// runtime, so all of them must outlive it. The minimum and the ecosystem are copied.
ReleaseRuntime::nativeAcquireFunc ReleaseRuntime::workshopAcquire(
    const ModHostAuthority& authority, const Authority& current, std::uint64_t minimum,
    const mm::integration::Document& integration, const std::string& ecosystem,
    const std::map<std::string, mm::integration::SourceBinding>& bindings,
    const std::map<std::pair<std::string, std::string>, mm::integration::Document>& sources,
    const mm::commit::Preparation& work, mm::commit::Batch& batch) const {
  return [this, &authority, &current, minimum, &integration, ecosystem, &bindings, &sources, &work, &batch](
             const Context& ctx, const mm::planner::PlanPackage& package, const std::string& family,
             const mm::executor::staging::Request& staging) -> Error {
    // A missing document becomes nullopt here and is refused later by the route itself: as a stale
    // plan by the sealed route, as an unavailable source by the pinned one.
    auto sourceFor = [&sources](const std::string& id, const std::string& revision) {
      std::optional<mm::integration::Document> out;
      if (auto s = sources.find({id, revision}); s != sources.end()) out = s->second;
      return out;
    };
    const std::optional<mm::planner::WorkshopPlanEvidence>& evidence = work.Document.Workshop;
    // The evidence is tried first and must match both source and item. Another item of the same
    // source therefore falls through to the pinned route.
    if (evidence && package.Identity.SourceID == evidence->Target.SourceID &&
        package.Identity.PackageID == evidence->Target.ItemID) {
      // The source is looked up by the revision in the evidence, not by the one in the binding,
      // because the evidence was made against that revision.
      return prepareWorkshopContent(
          ctx, authority, integration,
          sourceFor(package.Identity.SourceID.String(), evidence->Target.SourceRevision.String()), work, package,
          batch, staging);
    }
    auto binding = bindings.find(package.Identity.SourceID.String());
    if (binding == bindings.end() || binding->second.ProviderID != "STEAM_WORKSHOP") return stale();
    // The signed family entry and the binding must name the same Steam app. If they differ, the
    // tool could be driven for one app while the pin is checked for another.
    const std::optional<std::string> app = driverConsumerApp(family);
    if (!app || *app != binding->second.ConsumerAppID) return stale();
    if (!current.Plan) return stale();
    const mm::integration::Reference& ref = binding->second.Reference;
    // Principal, grant and plan digest are those known when the callback was made. The callee
    // reads the authority again and compares it with them.
    return prepareWorkshop(ctx, authority, current.Principal, current.Grant, current.Plan->SHA256, minimum, ecosystem,
                           binding->second, sourceFor(ref.ID.String(), ref.Revision.String()), package, family,
                           staging, batch);
  };
}

// Takes a pinned item in four stages: local checks of pin, tool, version and size, then the live
// item at Steam, then a fresh look at the authority, and last the hand-over to the batch. An error
// in any stage returns before the batch is touched.
Error ReleaseRuntime::prepareWorkshop(const Context& ctx, const ModHostAuthority& authority,
                                      const mm::ports::Principal& principal, const mm::ports::AccessGrant& access,
                                      const dm::Digest& plan, std::uint64_t minimum, const std::string& ecosystem,
                                      const mm::integration::SourceBinding& binding,
                                      const std::optional<mm::integration::Document>& source,
                                      const mm::planner::PlanPackage& package, const std::string& family,
                                      const mm::executor::staging::Request& staging, mm::commit::Batch& batch) const {
  // W1-W2: the pin mapping and the tool, before anything reaches the network.
  const mm::providers::steam::PinnedMapping* mapping = nullptr;
  // The pointer leads into Sources, so that entry must stay in place until this call ends. A
  // source that is listed without a Workshop part leaves it null, just like an unlisted one.
  if (auto m = Sources.find(binding.Reference); m != Sources.end() && m->second.Workshop) mapping = &*m->second.Workshop;
  mm::executor::families::nativesync::Tool* tool =
      OpenWorkshopTool ? OpenWorkshopTool(ctx, access.Context.InstanceID) : WorkshopTool;
  // Each refusal names what this host lacks, for the log of the command.
  if (mapping == nullptr) return Wrap(unavailable(), "no pinned Workshop mapping for the source: %w");
  // When OpenWorkshopTool is set its answer is final: a null from it is refused here even if
  // WorkshopTool holds a tool.
  if (tool == nullptr) return Wrap(unavailable(), "no ready Workshop tool for the instance: %w");
  if (mapping->ConsumerAppID != binding.ConsumerAppID) {
    return Wrap(unavailable(), "the pinned Workshop mapping is for another app: %w");
  }
  if (!package.Version) return Wrap(unavailable(), "the Workshop package has no frozen version: %w");
  // W3-W6: the frozen version, its digest and the pinned size.
  auto version = decodePlanVersion(*package.Version);
  if (!version) return stale();
  // The model also travels in the batch request below. The digest is read from its canonical text,
  // so both uses rest on the same frozen identity.
  mm::providers::Model frozen = QB_TRY(mm::providers::NewModel("ModDownloadIdentity", version->DownloadIdentity.text));
  dm::Digest digest;
  {
    auto identity = json::Parse(frozen.canonical());
    const json::Value* sha = identity && identity->is_object() ? identity->Find("sha256") : nullptr;
    if (sha == nullptr || !sha->is_string()) return stale();
    digest = dm::Digest(sha->string_value());
    if (digest.Validate()) return stale();
  }
  // The size comes from the pin that matches package, version and digest together, not from the
  // plan or from Steam. Without such a pin the error is returned before any request is made.
  const std::int64_t size = QB_TRY(mapping->FixedSize(package.Identity, version->VersionID, digest));

  // W7-W8: the scope and the source's limits.
  const mm::providers::Scope scope = sourceScope(principal, access, binding, ecosystem, plan);
  if (!source) return dm::CodeSourceUnavailable.AsError();
  mm::releases::MaterialPolicy policy = QB_TRY(mm::releases::MaterialHTTPPolicy(*source, scope));
  // The smaller limit decides, and equality passes: with limits of 1000 and 5000 bytes a pin of
  // 1000 is taken and one of 1001 refused.
  if (static_cast<std::uint64_t>(size) > std::min(policy.MaxDownloadBytes, policy.MaxExpandedBytes)) {
    return unavailable();
  }
  // From here on the policy serves the requests to Steam, so the answer cap replaces its response
  // limit. The pin's size has already been checked against the package limits.
  policy.HTTP.MaxResponseBytes = kMaxSteamAnswerBytes;

  // W9-W10: the live item, through a client that answers for this one pin.
  const mm::domain::PackageIdentity identity = package.Identity;
  // The callback holds its own copies of the frozen values, so its answer does not depend on the
  // package argument.
  const std::string versionID = version->VersionID;
  const json::RawJSON compatibility = version->Compatibility;
  mm::providers::steam::EligibilityFunc qualify =
      [identity, versionID, digest, compatibility](const Context&, const mm::providers::Scope&,
                                                   const dm::PackageIdentity& asked,
                                                   const mm::providers::steam::Pin& pin) -> Result<mm::providers::steam::Eligibility> {
    // Version, digest, package reference and package must all agree with the plan. A question
    // about anything else gets a stale error instead of the frozen compatibility.
    if (pin.VersionID() != versionID || !(pin.SHA256 == digest) || !(asked.PackageRef == identity.PackageRef) ||
        !asked.SamePackage(identity)) {
      return Fail(stale());
    }
    return mm::providers::steam::Eligibility{.Compatibility = compatibility, .AcquisitionAllowed = true};
  };
  std::unique_ptr<mm::providers::steam::Provider> client = QB_TRY(
      mm::providers::steam::ConnectPinned(*source, binding.ProviderGameID, qualify, scope, *mapping, policy.HTTP,
                                          sourceHTTP(authority)));
  // Closes the client on each way out, including the early returns below. It is declared after the
  // client and so is destroyed before it, while the pointer is still valid.
  struct closer {
    const mm::providers::steam::Provider* p;
    ~closer() { p->Close(); }
  } closeClient{client.get()};
  mm::providers::Download resolved;
  // An item that has changed at Steam, or an error from Steam, ends the call here, before the
  // authority is asked and before the tool can run.
  QB_CHECK(client->ResolveDownload(ctx, scope, package.Identity, version->VersionID, resolved));

  // W11-W12: the authority as it stands now.
  Authority current = QB_TRY(authority.Current(ctx, false));
  auto trust = current.TrustRevision.Uint64();
  // The minimum is the highest trust revision accepted: with a minimum of 6, revision 6 passes and
  // 7 is stale. An absent or unreadable revision is stale too.
  if (!current.TrustRevision.Present() || !trust || minimum < *trust) return stale();
  if (!current.Plan || !(current.Plan->SHA256 == plan)) return stale();
  // The requests to Steam took time, so account, session and grant are compared with the values
  // this call started from. A change in the meantime makes the plan stale.
  if (!(current.Principal.AccountID == principal.AccountID) ||
      !(current.Principal.SessionVersion == principal.SessionVersion)) {
    return stale();
  }
  if (!(current.Grant.AuthorizationRevision == access.AuthorizationRevision)) return stale();
  // The takeover counts here just when the runtime demands it, unlike on the sealed route, which
  // refuses to work without that demand.
  if (RequireTakeover && !current.LocalModFilesAuthorized()) return stale();

  // W13: the batch downloads through the tool and stages the item.
  mm::executor::families::nativesync::Request request{.Family = family, .Owner = package.Identity,
                                                      .Frozen = frozen, .Size = size, .Download = resolved,
                                                      .Staging = staging};
  // Size is the pinned size and Frozen the plan's identity, so the batch gets the values checked
  // above along with the resolved download.
  return batch.PrepareNative(ctx, tool, std::move(request));
}

// Takes content that is already sealed, so no tool or Steam client is involved. The checks run
// from the cheapest to the last one on the instance itself, and the content reader is handed to
// the batch after all of them have passed.
Error ReleaseRuntime::prepareWorkshopContent(const Context& ctx, const ModHostAuthority& authority,
                                             const mm::integration::Document& integration,
                                             const std::optional<mm::integration::Document>& source,
                                             const mm::commit::Preparation& work,
                                             const mm::planner::PlanPackage& package, mm::commit::Batch& batch,
                                             const mm::executor::staging::Request& staging) const {
  const mm::planner::PlanDocument& plan = work.Document;
  // S1: what sealed content needs of this host.
  if (!NativeApplication || !RequireTakeover || !ReadWorkshopContent || !CheckWorkshopInstance || !plan.Workshop) {
    // These are properties of the host or a plan without Workshop evidence, so they are refused as
    // unavailable, before the authority is asked.
    return unavailable();
  }
  const mm::planner::WorkshopPlanEvidence& evidence = *plan.Workshop;
  // S2: the plan's evidence names this package on this instance.
  auto binding = mm::planner::WorkshopPlanBinding(plan);
  // A plan whose evidence yields no binding is stale, as is one bound to another package, instance
  // or host. This stops evidence made for one server from being applied to another.
  if (!binding || !(binding->PackageRef == package.Identity.PackageRef) ||
      !(evidence.Binding.InstanceID == work.Instance.InstanceID) ||
      !(evidence.Binding.HostID == work.Instance.HostID)) {
    return stale();
  }
  // S3-S4: the authority as it stands now.
  Authority current = QB_TRY(authority.Current(ctx, false));
  // The session is compared with the one recorded in the plan. Takeover and the NEW owner mode are
  // required on this route in every case.
  if (!(current.Principal.SessionVersion == plan.SessionVersion) || !current.LocalModFilesAuthorized() ||
      current.Grant.Context.OwnerMode.String() != "NEW") {
    return stale();
  }
  // S5: the signed source is the one the evidence was checked against.
  if (!source) return stale();
  // A source without Workshop check requirements fails here and counts as stale. The ruleset must
  // match in ID, revision and digest, so a ruleset republished under the same ID does not pass.
  auto requirements = source->WorkshopCheckRequirements();
  auto revision = source->Revision();
  if (!requirements || !revision || !(source->ID() == evidence.Target.SourceID) ||
      !(*revision == evidence.Target.SourceRevision) || !(requirements->second.ID == evidence.Ruleset.ID) ||
      !(requirements->second.Revision == evidence.Ruleset.Revision) ||
      !(requirements->second.SHA256 == evidence.Ruleset.SHA256)) {
    return stale();
  }
  // S6-S7: the Workshop check for this target and the instance's own.
  mm::integration::Published active{.Document = integration, .State = mm::integration::PublicationState("ACTIVE")};
  // The selection takes published documents, so integration and source are both wrapped with the
  // ACTIVE state. Its result is dropped: what matters is that a check exists for this target.
  mm::integration::Published activeSource{.Document = *source,
                                          .State = mm::integration::PublicationState("ACTIVE")};
  (void)QB_TRY(mm::integration::SelectWorkshopCheck(active, activeSource, workshopCheckTarget(work, *requirements)));
  // The operation comes from the authority just read. This check stands last, close to the moment
  // the content is used, and its own error code reaches the caller.
  QB_CHECK(CheckWorkshopInstance(ctx, current.Binding.OperationID, work.Instance, integration));

  // S8: the sealed content streamed into the batch, which checks it
  // against the plan's digests while staging it.
  mm::executor::staging::Tree tree;
  tree.Owner = package.Identity;
  // Nothing is read yet: the content flows when the batch walks the tree. Reader, principal and
  // evidence are captured by value because the tree is moved away and may not lean on this
  // function's locals.
  tree.Walk = [read = ReadWorkshopContent, principal = current.Principal, sealed = evidence](
                  const Context& c, const mm::executor::modarchive::Visitor& visit) -> Error {
    return read(c, principal, sealed, [&visit](const std::string& path, std::int64_t size, mm::ports::Reader& body) {
      // The reader's path and size become an archive entry, and the visitor's error goes back to
      // the reader.
      return visit(mm::executor::modarchive::Entry{.Path = dm::RelativePath(path), .Size = size}, body);
    });
  };
  return batch.PrepareWorkshopSources(ctx, integration, staging, std::move(tree));
}

}  // namespace qb::gamehost::modexecution
