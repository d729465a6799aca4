// The checks and the digest of native output files, which the journal
// applies before it stores an inventory or a step and the executor applies
// to what it observed.
#include <algorithm>
#include <string>

#include "base/encoding/utf8.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::size_t kMaxNativeOwners = 64;

}  // namespace

bool validNativeDigest(const std::optional<domain::Digest>& d) { return !d || !d->Validate(); }

bool nativeText(std::string_view text, std::size_t max) {
  // NUL is itself valid UTF-8, so it needs its own test.
  return !text.empty() && text.size() <= max && encoding::ValidUTF8(text) &&
         text.find('\0') == std::string_view::npos;
}

bool validNativeOutput(const NativeOutput& o) {
  if (o.Target.Root != "INSTALL" || managedpaths::ValidatePath(o.Target)) return false;
  if (o.Owners.empty() || o.Owners.size() > kMaxNativeOwners || o.SizeBytes > domain::kMaxDecimal ||
      !validNativeDigest(o.ExpectedSHA256) || !validNativeDigest(o.ObservedSHA256)) {
    return false;
  }
  if (o.Classification != "CODE" && o.Classification != "MUTABLE_DATA" && o.Classification != "GENERATED_CONTROL") {
    return false;
  }
  // Only CODE must state an expected digest; the other classes may leave it out.
  if (o.Classification == "CODE" && !o.ExpectedSHA256) return false;
  if (!o.MutableScopeRoot.empty()) {
    const std::string& scope = o.MutableScopeRoot.String();
    // The added slash demands a target strictly below the scope: scope data/save admits
    // data/save/a.bin, but neither data/save itself nor data/saves/a.bin.
    if (o.Classification != "MUTABLE_DATA" || o.Owners.size() != 1 || o.ExpectedSHA256 ||
        !validPath(o.MutableScopeRoot) || !o.Target.Relative.String().starts_with(scope + "/")) {
      return false;
    }
  }
  if (o.ObservedSHA256) {
    return o.Object && nativeText(o.Object->VolumeSerial, 128) && nativeText(o.Object->FileID, 128);
  }
  // A file that was not observed may carry neither an object identity nor a size.
  return !o.Object && o.SizeBytes == 0;
}

bool normalizeNativeOutput(NativeOutput& f, const std::set<domain::ID>& owners) {
  if (!validNativeOutput(f)) return false;
  // Sorting happens in place, so a false result from the loop below leaves the owners reordered.
  // It also brings repeated owners together for the comparison with the previous one.
  std::sort(f.Owners.begin(), f.Owners.end());
  for (std::size_t i = 0; i < f.Owners.size(); ++i) {
    if (f.Owners[i].Validate() || !owners.contains(f.Owners[i]) || (i > 0 && f.Owners[i] == f.Owners[i - 1])) {
      return false;
    }
  }
  return true;
}

Result<NormalizedInventory> normalizeNativeInventory(const std::optional<std::vector<NativeOutput>>& given,
                                                     const std::set<domain::ID>& owners) {
  if (!given || given->size() > kMaxNativeInventoryFiles) return Fail(domain::ErrInvalidValue);
  std::vector<NativeOutput> files = *given;
  std::vector<ManagedPath> targets;
  targets.reserve(files.size());
  for (NativeOutput& f : files) {
    if (!normalizeNativeOutput(f, owners)) return Fail(domain::ErrInvalidValue);
    targets.push_back(f.Target);
  }
  QB_CHECK(managedpaths::ValidatePathTree(targets, {}));
  // The path alone gives the order, since validNativeOutput admits no root but INSTALL.
  std::sort(files.begin(), files.end(), [](const NativeOutput& a, const NativeOutput& b) {
    return a.Target.Relative.String() < b.Target.Relative.String();
  });

  // The list starts present but empty, so it can be appended to, and an inventory whose files are
  // all skipped still encodes a list instead of an absent value.
  NativeInventory projection{std::vector<NativeOutput>{}};
  for (const NativeOutput& f : files) {
    // Scoped files are missing from the digest only; the returned list keeps them.
    if (f.Classification == "MUTABLE_DATA" && !f.MutableScopeRoot.empty()) continue;
    NativeOutput p = f;
    p.Object.reset();
    // Path, owners and classification of unscoped mutable data stay in the digest. If such a file
    // grows from 10 to 20 bytes the digest is unchanged, while a new entry changes it.
    if (p.Classification == "MUTABLE_DATA") {
      p.ExpectedSHA256.reset();
      p.ObservedSHA256.reset();
      p.SizeBytes = 0;
    }
    projection.Files->push_back(std::move(p));
  }
  const std::string encoded = QB_TRY(json::Marshal(projection));
  return NormalizedInventory{std::move(files), domain::Digest(digest(encoded))};
}

Result<domain::Digest> NativeInventoryDigest(const NativeInventory& inventory) {
  if (!inventory.Files || inventory.Files->size() > kMaxNativeInventoryFiles) return Fail(domain::ErrInvalidValue);
  std::set<domain::ID> owners;
  // Taking the owners from the entries themselves makes the membership test pass for each of them;
  // malformed or repeated owners still fail in normalizeNativeOutput.
  for (const NativeOutput& f : *inventory.Files) owners.insert(f.Owners.begin(), f.Owners.end());
  const NormalizedInventory n = QB_TRY(normalizeNativeInventory(inventory.Files, owners));
  return n.SHA256;
}

}  // namespace qb::modmanager::journal
