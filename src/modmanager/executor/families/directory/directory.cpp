// The directory family: per-package checks of dependents and material, then
// one staging of every package.
#include "modmanager/executor/families/directory/directory.h"

#include <algorithm>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/integration/integration.h"

namespace qb::modmanager::executor::families::directory {
namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

}  // namespace

// Looks the reference up by its text, the same key Prepare stores.
std::vector<domain::ID> Prepared::RequiredBy(const domain::ID& ref) const {
  auto it = requiredBy_.find(ref.String());
  return it == requiredBy_.end() ? std::vector<domain::ID>{} : it->second;
}

// The schema check comes first, and the type checks after it still guard each access to the parsed
// body.
Result<staging::Layout> DecodeLayout(std::string_view material) {
  Result<integration::Document> doc = integration::Validate("family", material);
  if (!doc) return Fail(invalidInput());
  const json::Value& body = doc->Body();
  const json::Value* family = body.Find("family");
  if (family == nullptr || !family->is_string()) return Fail(invalidInput());
  staging::Layout layout = QB_TRY(layoutOf(body));
  // An absent or null list adds no exact files; an entry that is not a string rejects the whole
  // material.
  if (const json::Value* exact = body.Find("exact_files"); exact != nullptr && !exact->is_null()) {
    if (!exact->is_array()) return Fail(invalidInput());
    for (const json::Value& e : exact->array()) {
      if (!e.is_string()) return Fail(invalidInput());
      layout.ExactFiles.emplace_back(e.string_value());
    }
  }
  // Compared last, so a malformed document reports its own error even when it names another
  // family.
  if (family->string_value() != "DIRECTORY_PACKAGE_V1") return Fail(domain::CodeCapabilityUnavailable.AsError());
  return layout;
}

Result<Prepared> Prepare(const Context& parent, const Request& request, const Clock& clock) {
  if (request.Packages.empty() || request.Packages.size() > kMaxPackages ||
      request.MaxStagedBytes > kMaxStagedBytes) {
    return Fail(invalidInput());
  }
  auto [ctx, cancel] = WithTimeout(parent, staging::kPrepareDeadline, clock);
  // Cancels the timeout context on every way out, including the early returns inside QB_TRY.
  struct cancelOnExit {
    CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};

  staging::Request stage;
  stage.Root = request.Root;
  stage.MaxStagedBytes = request.MaxStagedBytes;
  stage.RecoveryBytes = request.RecoveryBytes;
  stage.Reserve = request.Reserve;
  stage.VerifyPrepared = request.VerifyPrepared;
  std::map<std::string, std::vector<domain::ID>> dependents;
  // One budget is shared by all packages: two with 1250 references each use up the 2500, and a
  // third with a single one fails. Comparing before subtracting keeps the unsigned value from
  // wrapping.
  std::size_t allowance = kMaxDependents;
  for (const Package& p : request.Packages) {
    if (Error err = ctx.Err()) return Fail(err);
    const std::string ref = p.Owner.PackageRef.String();
    // References key the dependents map, so a second package with the same one is refused as a
    // conflict.
    if (dependents.contains(ref)) return Fail(domain::CodeFileConflict.AsError());
    if (p.RequiredBy.size() > allowance) return Fail(invalidInput());
    std::vector<domain::ID> sorted = p.RequiredBy;
    // Sorting brings equal references together, so the loop finds repeats by looking at the
    // previous entry only. It is also the order RequiredBy later returns.
    std::sort(sorted.begin(), sorted.end(),
              [](const domain::ID& a, const domain::ID& b) { return a.String() < b.String(); });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].Validate() || sorted[i] == p.Owner.PackageRef || (i > 0 && sorted[i] == sorted[i - 1])) {
        return Fail(invalidInput());
      }
    }
    staging::Layout layout = QB_TRY(DecodeLayout(p.Family));
    // An empty override skips validation because it stands for the archive root; it still replaces
    // the prefix from the material.
    if (p.StripPrefix) {
      if (!p.StripPrefix->empty() && p.StripPrefix->Validate()) return Fail(invalidInput());
      layout.StripPrefix = *p.StripPrefix;
    }
    stage.Packages.push_back(staging::Package{p.Owner, p.ArtifactDigest, p.Input, std::move(layout), p.Limits});
    allowance -= sorted.size();
    // Reached only after the size is taken from the allowance, since the move leaves the sorted
    // list unusable.
    dependents.emplace(ref, std::move(sorted));
  }
  // This is the first call that can touch the staging root; each error above returns before it.
  staging::Manifest manifest = QB_TRY(staging::Prepare(ctx, stage, clock));
  return Prepared(std::move(manifest), std::move(dependents));
}

}  // namespace qb::modmanager::executor::families::directory
