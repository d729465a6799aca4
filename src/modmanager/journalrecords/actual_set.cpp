/*
 * Checks a committed set and brings it to its one stored form, and checks the list of files an
 * operation left behind. normalizeActual first collects the package references of the items.
 * Dependencies, file owners and the loader are then each tested against that collection, so the
 * item loop has to run before them. The lists are sorted in a copy, where duplicates of
 * dependencies, files and owners become neighbours. The first violation ends the call with
 * ErrInvalidValue, and the caller's set is left unchanged.
 */
#include "modmanager/journalrecords/actual_set.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::size_t kMaxItems = 1000;
constexpr std::size_t kMaxFiles = 100000;
constexpr std::size_t kMaxDependencies = 2500;
constexpr std::size_t kMaxFileBudget = 8388608;
constexpr std::size_t kMaxRetained = 100000;
constexpr std::size_t kMaxRetainedBudget = 16777216;

bool validItem(const SetMember& item, const ActualSet& set) {
  const domain::CommittedPackage& p = item.Package;
  if (p.Validate()) return false;
  if (!encoding::ValidUTF8(p.Identity.PackageID)) return false;
  if (p.Identity.RuntimeIdentity && !encoding::ValidUTF8(*p.Identity.RuntimeIdentity)) return false;
  if (p.InstalledVersion && !encoding::ValidUTF8(p.InstalledVersion->VersionID)) return false;
  // Every package carries the generation and consistency of the set as a whole, so a member left
  // from another generation makes the set invalid.
  if (p.Generation != set.Generation || p.Consistency.String() != set.Consistency) return false;
  return !item.Order || !item.Order->Validate();
}

// The loader's file must be an immutable file of the loader package alone.
bool loaderFile(const std::vector<OwnedFile>& files, const ManagedPath& path, const domain::ID& owner) {
  for (const OwnedFile& f : files) {
    // Root and path together name at most one entry, because normalizeActual has already refused
    // duplicates; the first match therefore decides. A path that is not listed gives false.
    if (f.Root == path.Root && f.RelativePath == path.Relative) {
      return !f.Mutable && f.Owners.size() == 1 && f.Owners[0] == owner;
    }
  }
  return false;
}

}  // namespace

bool validPath(const domain::RelativePath& path) {
  return encoding::ValidUTF8(path.String()) && !path.Validate();
}

std::string digest(std::string_view bytes) { return encoding::HexEncode(crypto::Sha256Sum(bytes)); }

// floor rounds towards the past, also before the epoch: 1.2345678 s becomes 1.234567 s, and
// -0.0000005 s becomes -0.000001 s.
Time truncateMicros(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

bool validBodyTime(Time t) { return t != Time{}; }

Result<ActualSet> normalizeActual(const ActualSet& set, const domain::ID& instance_id, std::uint64_t generation) {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  auto gen = set.Generation.Uint64();
  if (!gen || *gen != generation || set.InstanceID != instance_id || instance_id.Validate()) return invalid();
  if (set.Consistency != "CONSISTENT" || !validBodyTime(set.ObservedAt)) return invalid();
  // The counts are capped before any copying, sorting or lookup, which bounds the work an
  // oversized set can cause.
  if (set.Items.size() > kMaxItems || set.Files.size() > kMaxFiles || set.Dependencies.size() > kMaxDependencies) {
    return invalid();
  }
  std::set<std::string> refs;
  std::set<std::tuple<std::string, std::string, std::string>> triples;
  for (const SetMember& item : set.Items) {
    if (!validItem(item, set)) return invalid();
    const domain::PackageIdentity& id = item.Package.Identity;
    if (!refs.insert(id.PackageRef.String()).second) return invalid();
    // Distinct references are not enough: the same package of the same source and ecosystem may
    // not appear twice under two references.
    if (!triples.emplace(id.SourceID.String(), id.EcosystemID, id.PackageID).second) return invalid();
  }

  ActualSet out = set;
  out.ObservedAt = truncateMicros(set.ObservedAt);

  std::sort(out.Dependencies.begin(), out.Dependencies.end(), [](const DependencyRef& a, const DependencyRef& b) {
    return std::tie(a.From, a.To) < std::tie(b.From, b.To);
  });
  for (std::size_t i = 0; i < out.Dependencies.size(); ++i) {
    const DependencyRef& d = out.Dependencies[i];
    if (!refs.contains(d.From.String()) || !refs.contains(d.To.String()) || d.From == d.To) return invalid();
    // Equal pairs are adjacent after the sort, so comparing with the previous entry finds every
    // duplicate.
    if (i > 0 && d == out.Dependencies[i - 1]) return invalid();
  }

  std::sort(out.Items.begin(), out.Items.end(), [](const SetMember& a, const SetMember& b) {
    return a.Package.Identity.PackageRef < b.Package.Identity.PackageRef;
  });
  std::sort(out.Files.begin(), out.Files.end(), [](const OwnedFile& a, const OwnedFile& b) {
    return std::tie(a.Root, a.RelativePath.String()) < std::tie(b.Root, b.RelativePath.String());
  });
  std::size_t budget = 0;
  for (std::size_t i = 0; i < out.Files.size(); ++i) {
    OwnedFile& f = out.Files[i];
    if ((f.Root != "INSTALL" && f.Root != "CONFIG") || !validPath(f.RelativePath)) return invalid();
    if (i > 0 && f.Root == out.Files[i - 1].Root && f.RelativePath == out.Files[i - 1].RelativePath) {
      return invalid();
    }
    // Owners must be distinct items of the set, so a file can't have more owners than there are
    // items. Testing this first keeps the sort below small.
    if (f.SHA256.Validate() || f.Owners.empty() || f.Owners.size() > out.Items.size()) return invalid();
    // Each owner counts a flat 36 bytes. With a 20-byte path, a 64-byte digest text and two
    // owners, a file adds 20 + 64 + 72 = 156. The sum runs over all files of the set.
    budget += f.RelativePath.String().size() + f.SHA256.String().size() + 36 * f.Owners.size();
    if (budget > kMaxFileBudget) return invalid();
    std::sort(f.Owners.begin(), f.Owners.end());
    for (std::size_t k = 0; k < f.Owners.size(); ++k) {
      if (!refs.contains(f.Owners[k].String())) return invalid();
      if (k > 0 && f.Owners[k] == f.Owners[k - 1]) return invalid();
    }
  }

  if (out.Loader) {
    const LoaderState& l = *out.Loader;
    if (!refs.contains(l.PackageRef.String()) || l.Extension.Validate() || !validPath(l.Extension.LoaderLibrary.Relative) ||
        !validPath(l.Extension.TargetAssembly.Relative)) return invalid();
    if (!loaderFile(out.Files, l.Extension.LoaderLibrary, l.PackageRef) ||
        !loaderFile(out.Files, l.Extension.TargetAssembly, l.PackageRef)) {
      return invalid();
    }
  }
  return out;
}

Error validateRetained(const std::vector<RetainedFile>& files) {
  if (files.size() > kMaxRetained) return domain::ErrInvalidValue;
  std::set<std::string> seen;
  std::size_t budget = 0;
  for (const RetainedFile& f : files) {
    // Entries carry no root, so the path alone must be unique. An empty list passes.
    if (!validPath(f.RelativePath) || !seen.insert(f.RelativePath.String()).second) return domain::ErrInvalidValue;
    if (f.Reason != "UNKNOWN_FILE" && f.Reason != "USER_MODIFIED" && f.Reason != "MUTABLE_CONFIG" &&
        f.Reason != "SHARED_DEPENDENCY") {
      return domain::ErrInvalidValue;
    }
    budget += f.RelativePath.String().size() + f.Reason.size();
    if (budget > kMaxRetainedBudget) return domain::ErrInvalidValue;
  }
  return {};
}

}  // namespace qb::modmanager::journal
