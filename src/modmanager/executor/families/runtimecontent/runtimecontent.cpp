// Runtime content: the shared layout and its protection checks, the
// activation edit, then the staging of every package.
#include "modmanager/executor/families/runtimecontent/runtimecontent.h"

#include <set>

#include "base/json/reader.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/integration/integration.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::families::runtimecontent {
namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// A null pointer or a value that is not a string reads as empty text.
std::string textOf(const json::Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

}  // namespace

// Unsupported material is told apart from malformed material: another family, variant or driver
// answers unavailable, while text that is not a JSON object or lacks a driver is invalid input.
Result<staging::Layout> readLayout(std::string_view material, std::string_view installedVariant) {
  json::ReadOptions opts;
  opts.max_bytes = activation::maxConfigBytes;
  auto parsed = json::Parse(material, opts);
  if (!parsed || !parsed->is_object()) return Fail(invalidInput());
  const json::Value* driver = parsed->Find("driver");
  if (driver == nullptr) return Fail(invalidInput());
  staging::Layout layout = QB_TRY(layoutOf(*parsed));
  // The variant must match exactly, letter case included, and an empty installed variant matches
  // nothing.
  if (textOf(parsed->Find("family")) != "RUNTIME_CONTENT_V1" || installedVariant.empty() ||
      textOf(parsed->Find("runtime_variant")) != installedVariant) {
    return Fail(unavailable());
  }
  std::string name = driver->is_object() ? textOf(driver->Find("driver")) : "";
  std::string format = driver->is_object() ? textOf(driver->Find("format")) : "";
  // INI_REPEAT_V1 is accepted only when driver and format both carry that name; other pairs are
  // left to the activation family.
  if (!(name == "INI_REPEAT_V1" && format == "INI_REPEAT_V1") && !activation::SupportsDriver(name, format)) {
    return Fail(unavailable());
  }
  // Full validation comes after the family and driver tests, so an unsupported one is reported as
  // unavailable even if the document would also fail here.
  if (!integration::Validate("family", material)) return Fail(invalidInput());
  return layout;
}

Error checkProtection(const std::vector<ports::ManagedPath>& protectedPaths, const staging::Layout& layout,
                      const ports::ManagedPath& activationTarget) {
  // Counted before any list is copied. The bound of 99999 leaves room for the one activation
  // target added below.
  if (protectedPaths.size() + layout.Mappings.size() > kMaxProtectedAndMappings) return invalidInput();
  bool install = false;
  for (const ports::ManagedPath& p : protectedPaths) {
    if (p.Root != ports::RootInstall && p.Root != ports::RootConfig) return invalidInput();
    install = install || p.Root == ports::RootInstall;
  }
  if (!install) return unavailable();
  // The activation target and the mappings are checked against the protected paths in separate
  // trees, because the edited file may lie inside a mapped folder, which one joint tree could
  // report as a conflict.
  std::vector<ports::ManagedPath> withTarget = protectedPaths;
  withTarget.push_back(activationTarget);
  QB_CHECK(managedpaths::ValidatePathTree(withTarget, {}));
  std::vector<ports::ManagedPath> withMappings = protectedPaths;
  for (const staging::Mapping& m : layout.Mappings) withMappings.push_back(m.Target);
  return managedpaths::ValidatePathTree(withMappings, {});
}

Result<Prepared> Prepare(const Context& parent, const Request& request, const Clock& clock) {
  auto [ctx, cancel] = WithTimeout(parent, staging::kPrepareDeadline, clock);
  // Cancels the deadline context on every return path, early refusals included.
  struct cancelOnExit {
    CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  if (ctx.Err()) return Fail(ctx.Err());
  if (request.Packages.size() > kMaxPackages || request.MaxStagedBytes > kMaxStagedBytes) {
    return Fail(invalidInput());
  }
  staging::Layout layout = QB_TRY(readLayout(request.Activation.Family, request.InstalledVariant));
  QB_CHECK(checkProtection(request.ProtectedPaths, layout, request.Activation.Target));
  staging::Request stage;
  stage.Root = request.Root;
  // Reserving the target keeps a package from staging a file over the one the activation edits.
  stage.ReservedTargets = {request.Activation.Target};
  stage.MaxStagedBytes = request.MaxStagedBytes;
  stage.RecoveryBytes = request.RecoveryBytes;
  stage.Reserve = request.Reserve;
  std::set<std::string> refs;
  for (const Package& p : request.Packages) {
    if (p.Owner.Validate() || p.ArtifactDigest.Validate()) return Fail(invalidInput());
    // Two packages with the same reference are a conflict, even if their contents are equal.
    if (!refs.insert(p.Owner.PackageRef.String()).second) return Fail(domain::CodeFileConflict.AsError());
    stage.Packages.push_back(staging::Package{p.Owner, p.ArtifactDigest, p.Input, layout, p.Limits});
  }
  Prepared out;
  // The activation goes first, so its failure leaves nothing staged to clean up.
  out.Activation = QB_TRY(activation::Prepare(ctx, request.Activation));
  // Without packages staging is not entered at all: Content stays empty and Reserve is not called.
  if (!stage.Packages.empty()) out.Content.emplace(QB_TRY(staging::Prepare(ctx, stage, clock)));
  return out;
}

}  // namespace qb::modmanager::executor::families::runtimecontent
