// The batch's shared checks, the uninstall inventory, completion and
// closing.
#include "modmanager/executor/commit/batch.h"

#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::commit {

namespace {

// Limit of 512 KiB on the material that matchesFamily brings into canonical form.
constexpr std::int64_t kMaxMaterialBytes = 524288;

Error conflict() { return domain::CodeFileConflict.AsError(); }
Error dependency() { return domain::CodeDependencyConflict.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// A reader at offsets read from the start, in order.
class fromStart final : public ports::Reader {
 public:
  // Keeps a reference, so the source has to outlive this reader.
  explicit fromStart(ports::ReaderAt& at) : at_(at) {}
  // The offset moves by the bytes actually returned: reads of 4 and then 3 bytes leave it at 7. A
  // failed read leaves it where it was.
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    Result<std::size_t> n = at_.ReadAt(buffer, offset_);
    if (n) offset_ += *n;
    return n;
  }

 private:
  ports::ReaderAt& at_;
  std::uint64_t offset_ = 0;
};

class discard final : public ports::Writer {
 public:
  // Reports every byte as written, so a copy into it runs the source to its end purely for the
  // checks made while reading.
  Result<std::size_t> Write(std::span<const std::byte> data) override { return data.size(); }
};

// Compares all five fields, since an equal PackageRef alone does not prove that source, ecosystem
// and runtime identity agree.
bool sameIdentity(const domain::PackageIdentity& a, const domain::PackageIdentity& b) {
  return a.PackageRef == b.PackageRef && a.SourceID == b.SourceID && a.EcosystemID == b.EcosystemID &&
         a.PackageID == b.PackageID && a.RuntimeIdentity == b.RuntimeIdentity;
}

}  // namespace

// Returns the error unchanged, so a caller can wrap its result in this call; a later failure does
// not replace the first, and success does not clear it.
Error Batch::rememberFailure(Error err) {
  if (err && !failure_) failure_ = err;
  return err;
}

Error Batch::checkArtifact(const Context& ctx, const ID& ref, const Digest& digest, ports::ReaderAt* input,
                           std::int64_t size) {
  // The plan's digest and the size range, 0 to 2 GiB inclusive, are settled before a byte is read,
  // so a wrong artifact costs no reading.
  auto pkg = plan_.after.find(ref.String());
  if (pkg == plan_.after.end() || !pkg->second.ContentSHA256 || *pkg->second.ContentSHA256 != digest ||
      input == nullptr || size < 0 || size > kMaxArtifactBytes) {
    return dependency();
  }
  fromStart sequential(*input);
  executor::limitedReader head(sequential, size);
  verifiedStream checked(ctx, head, digest, size);
  discard sink;
  executor::copyResult c = executor::copyWithStreamBuffer(sink, checked);
  // The context is asked again after the copy, so a cancellation that arrived during it is
  // reported even if the copy itself succeeded.
  return Join(c.err, ctx.Err());
}

bool Batch::matchesFamily(const ID& ref, std::string_view family, std::string_view material) const {
  // Comparing canonical text makes layout differences irrelevant. Material that cannot be brought
  // into that form, or is too large, matches nothing.
  Result<std::string> canonical = signing::CanonicalJSON(material, kMaxMaterialBytes);
  if (!canonical) return false;
  auto rules = plan_.rules.find(ref.String());
  if (rules == plan_.rules.end()) return false;
  for (const contentRule& rule : rules->second) {
    if (rule.family == family && rule.material == *canonical) return true;
  }
  return false;
}

Error Batch::addFile(preparedFile file) {
  // The order matters: a negative size is refused before the cast to unsigned, and the min keeps
  // the subtraction from wrapping. With a budget of 100 and 70 bytes used, a file of 30 passes and
  // one of 31 is a conflict.
  if (!officialTarget(file.target) || file.digest.Validate() || files_.size() >= kMaxPreparedFiles || file.size < 0 ||
      static_cast<std::uint64_t>(file.size) > plan_.stagedBytes - std::min(bytes_, plan_.stagedBytes)) {
    return conflict();
  }
  bytes_ += static_cast<std::uint64_t>(file.size);
  files_.push_back(std::move(file));
  return {};
}

Error Batch::addManifest(std::unique_ptr<manifest> staged, const std::vector<std::string>& families) {
  // Closing comes first, so that staged content goes even when a file is
  // refused.
  std::shared_ptr<manifest> owned(std::move(staged));
  // The closer and each file's open callback share ownership of the manifest, so it outlives this
  // call.
  closers_.push_back([owned] { return owned->Close(); });
  const std::vector<executor::staging::File> list = owned->Files();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const executor::staging::File& f = list[i];
    const std::string ref = f.Owner.PackageRef.String();
    auto pkg = plan_.after.find(ref);
    // The full identity and the artifact digest must both agree with the package the plan keeps,
    // so content staged from another build of the same package is refused.
    if (pkg == plan_.after.end() || !sameIdentity(pkg->second.Identity, f.Owner)) return dependency();
    if (!pkg->second.ContentSHA256 || *pkg->second.ContentSHA256 != f.ArtifactDigest) return dependency();
    bool covered = false;
    auto rules = plan_.rules.find(ref);
    if (rules != plan_.rules.end()) {
      for (const contentRule& rule : rules->second) {
        if (std::find(families.begin(), families.end(), rule.family) == families.end()) continue;
        if (!rule.allows(f.Target)) continue;
        covered = true;
        // The loop goes on after a match, because complete later asks for every rule's family: a
        // target allowed by rules of two families has to count for both.
        covered_.emplace(ref, rule.family);
      }
    }
    if (!covered) return conflict();
    preparedFile p;
    p.target = f.Target;
    p.digest = f.SHA256;
    p.size = f.Size;
    p.owners = {f.Owner.PackageRef};
    // Content is opened on demand by its index in the manifest's list, so i must remain the index
    // from Files().
    p.open = [owned, i]() { return owned->Open(i); };
    // A refusal midway leaves the files already added in the batch; the caller has to treat the
    // whole manifest as failed.
    QB_CHECK(addFile(std::move(p)));
  }
  return {};
}

Error Batch::ReportUninstallInventory(const std::vector<ManagedPath>& paths) {
  auto run = [&]() -> Error {
    // A second report is refused even if it lists the same paths, and that refusal is remembered
    // and makes complete fail.
    if (plan_.document.Command.Action != "UNINSTALL" || inventory_ || paths.size() > managedpaths::kMaxTreeEntries) {
      return domain::CodeInvalidInput.AsError();
    }
    for (const ManagedPath& p : paths) {
      if (!officialTarget(p)) return domain::CodeInvalidInput.AsError();
    }
    QB_CHECK(managedpaths::ValidatePathTree(paths, {}));
    // Set last, after all checks; being optional, it tells a reported empty list from no report.
    inventory_ = paths;
    return {};
  };
  return rememberFailure(run());
}

// Changes nothing and returns the first gap it finds, with a remembered failure ahead of
// everything else, since the later checks would only show its consequences.
Error Batch::complete() const {
  if (failure_) return failure_;
  // An instance that already has a loader needs it prepared for any action, not just for a loader
  // change.
  if (before_.Loader || plan_.document.Command.Action == "CHANGE_LOADER") {
    if (!loaderPrepared_) return unavailable();
  }
  if (plan_.document.Command.Action == "UNINSTALL" && !inventory_) {
    // The inventory is required only when a package really leaves: if all earlier items are still
    // in the plan's result, the uninstall passes without one.
    for (const journal::SetMember& m : before_.Items) {
      if (!plan_.after.contains(m.Package.Identity.PackageRef.String())) return unavailable();
    }
  }
  // A rule without a staged file means the plan promised content that no preparation delivered.
  for (const auto& [ref, rules] : plan_.rules) {
    for (const contentRule& rule : rules) {
      if (!covered_.contains({ref, rule.family})) return dependency();
    }
  }
  for (const auto& [target, fields] : plan_.fields) {
    if (!configs_.contains(target)) return conflict();
  }
  return validateActionDriver();
}

// Ensures that a change of enablement or order has something to carry it out. One rendered
// configuration file is enough; without it, the state before must already equal the state the plan
// asks for.
Error Batch::validateActionDriver() const {
  const std::string& action = plan_.document.Command.Action.String();
  if (action != "ENABLE" && action != "DISABLE" && action != "REORDER") return {};
  if (!configs_.empty()) return {};
  for (const journal::SetMember& m : before_.Items) {
    const std::string ref = m.Package.Identity.PackageRef.String();
    auto now = plan_.after.find(ref);
    // A package missing from the plan's result counts as disabled, so an enabled one that
    // disappears is a change as well.
    const bool enabled = now != plan_.after.end() && now->second.Enabled;
    // The loader's own package is exempt, since its state is carried by the loader preparation and
    // not by a configuration file.
    if (enabled != m.Package.Enabled && !(loader_ && loader_->PackageRef.String() == ref)) return unavailable();
  }
  if (action == "REORDER") {
    for (const planner::PlanSelection& s : plan_.document.Command.Items) {
      for (const journal::SetMember& m : before_.Items) {
        // Package at order 2 and selection asking for 1, with no configuration rendered: refused.
        // A selection that matches no earlier item is passed over.
        if (m.Package.Identity.PackageRef == s.PackageRef && m.Order != s.Order) return unavailable();
      }
    }
  }
  return {};
}

const fs::Dir* Batch::HoldPreparationRoot(fs::Dir root) {
  // std::function needs a copyable callable, and the shared pointer lets the closer empty the same
  // object the caller's pointer refers to.
  auto held = std::make_shared<fs::Dir>(std::move(root));
  // Closers run newest first, so the root closes after what was staged in it.
  closers_.insert(closers_.begin(), [held]() -> Error {
    *held = fs::Dir();
    return {};
  });
  return held.get();
}

// Safe to repeat: the destructor calls it again and then finds an empty list.
Error Batch::close() {
  std::vector<Error> errs;
  while (!closers_.empty()) {
    std::function<Error()> closer = std::move(closers_.back());
    // Removed before it runs, so no closer can run twice.
    closers_.pop_back();
    // An error is collected without stopping the loop, so one failed removal does not keep the
    // remaining content from being cleaned up.
    errs.push_back(closer());
  }
  return Join(errs);
}

}  // namespace qb::modmanager::commit
