// A backup archive as it lies in the repository, a folder the desktop user
// owns, through every check that reads it, from the held file:
//   - the inventory scan's, which has no digest to expect, so that every
//     byte reaches the structure's checks with nothing vouching for it;
//   - a restore's, in its order: the digest (a wrong one refuses the
//     archive whatever it holds; the input's own lets the checks after it
//     run), the structure, the save set's containment, and the extraction
//     into a fresh staging folder.
// No crash; every refusal is one of the checks' own; nothing appears beside
// the staging folder nor leads out of it; and a restore extracts only files
// inside the declared save set and outside the excluded ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/fuzz_fault.h"
#include "support/fuzz_staging.h"

namespace {

using namespace qb;
using namespace qb::gamehost;

constexpr runtime::ArchiveLimits kLimits{.MaximumEntries = 64, .MaximumExpandedBytes = 1 << 20};

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

test::FuzzStaging& scratch() {
  // An object, not a pointer: its folder goes when the run ends.
  static test::FuzzStaging s("backup-archive-fuzz");
  return s;
}

const backup::SaveAction& action() {
  static const backup::SaveAction* a = [] {
    auto* out = new backup::SaveAction;
    out->ID = "save";
    out->Operation = "RESTORE";
    out->Profile.SaveSet = {{"save", "DIRECTORY", true}, {"data/profile.dat", "FILE", false}};
    out->ExcludedRelativePaths = {"save/settings.ini"};
    out->SaveRoots = {"save", "data"};
    return out;
  }();
  return *a;
}

// A refusal of the archive checks: the backup's integrity or save set, or
// the extraction's unsafe archive.
bool ownRefusal(const Error& err) {
  if (Is(err, backup::ErrBackupIntegrity) || Is(err, backup::ErrUnsafeSaveSet)) return true;
  const runtime::Failure* f = As<runtime::Failure>(err);
  return f != nullptr && (f->Code == runtime::kUnsafeArchive || f->Code == runtime::kUnsafeManagedPath);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Inside the save set and outside the excluded file, letter case ignored
// as the save set's checks ignore it.
bool within(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.substr(root.size()).starts_with('/'));
}
bool inSaveSet(std::string_view path) {
  const std::string p = lower(path);
  return (within(p, "save") || within(p, "data/profile.dat")) && !within(p, "save/settings.ini");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("QUILLBROOK_ARCHIVE_THREADS", "2", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  test::FuzzStaging& s = scratch();
  s.Begin(bytes);
  const std::string own = encoding::HexEncode(crypto::Sha256Sum(bytes));

  // The inventory's reading.
  auto scanned = backup::validateArchiveFile(s.archive(), "", kLimits);
  if (!scanned && !ownRefusal(scanned.error())) fault("an inventory refusal that is not the checks'", scanned.error());
  if (scanned && (scanned->sha256 != own || scanned->size != static_cast<std::int64_t>(size))) {
    fault("the inventory's digest or size is not the archive's");
  }

  // A restore's: a digest that is not the archive's refuses it first.
  std::string other = own;
  other[0] = other[0] == '0' ? '1' : '0';
  auto wrong = backup::validateArchiveFile(s.archive(), other, kLimits);
  if (wrong || !Is(wrong.error(), backup::ErrBackupIntegrity)) fault("an archive of another digest was not refused on it");
  auto valid = backup::validateArchiveFile(s.archive(), own, kLimits);
  if (valid.has_value() != scanned.has_value() || (valid && valid->manifest != scanned->manifest)) {
    fault("the restore's checks and the inventory's disagree");
  }
  if (valid) {
    const runtime::InstancePaths paths;
    Error contained = backup::validateArchiveSaveSet(s.archive(), valid->size, paths, action());
    if (contained && !ownRefusal(contained)) fault("a save-set refusal that is not the check's", contained);
    if (!contained) {
      auto extracted = runtime::ExtractZIPToStaging(s.archive(), kLimits, s.staging(), s.stagingPath());
      const std::map<std::string, std::uint64_t> files = s.Check();
      if (!extracted && !ownRefusal(extracted.error())) fault("an extraction refusal", extracted.error());
      if (extracted && *extracted != valid->manifest) fault("the extraction's manifest is not the validated one");
      for (const auto& [path, n] : files) {
        if (!inSaveSet(path)) fault("a restore extracted a file outside the save set");
      }
    }
  }
  (void)s.Check();
  s.End();
  return 0;
}
