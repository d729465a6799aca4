// The UE4SS loader's own files in its directory: the crash dumps it leaves
// after a crash, removed before a restore, and its enablement list, whose
// value bytes are flipped in place before a run.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

constexpr std::string_view kEnablementList = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Accepts "crash_" and ".dmp" in either case around a middle of digits, '_', '.' and '-' that
// holds at least one digit and no "..". The minimum of 11 is 6 + 4 characters plus one for the
// middle. "Crash_12-3.dmp" passes; "crash_ab.dmp" and "crash_-.dmp" do not.
bool isUE4SSCrashDumpName(std::string_view name) {
  if (name.size() < 11 || name.size() > 128) return false;
  const std::string lower = lowerASCII(name);
  if (!lower.starts_with("crash_") || !lower.ends_with(".dmp")) return false;
  // Drops the 6 leading and 4 trailing characters: the 14 of "crash_12-3.dmp" leave 14 - 10 = 4,
  // "12-3".
  const std::string_view middle = std::string_view(lower).substr(6, lower.size() - 10);
  if (middle.find("..") != std::string_view::npos) return false;
  bool digit = false;
  for (char c : middle) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return digit;
}

// Works in passes: judge every name in the directory, open every dump, then remove. A single
// unexpected name therefore ends the call in a conflict while all dumps are still in place. It
// does nothing, successfully, unless the directory itself is registered as one.
Error NativeFiles::cleanupUE4SSCrashDumps(const Context& ctx) {
  sync::MutexLock lock(mu_);
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  const ManagedPath ue4ss{ports::RootInstall, std::string(managedpaths::kUE4SSRoot)};
  auto registered = paths_.find(ue4ss);
  if (registered == paths_.end() || !registered->second) return {};
  opened dir = QB_TRY(openSharedWithOptions(ctx, ue4ss, false, false));
  if (!dir.present()) return Join(mapped(dir.chain.check(ctx)), dir.close());

  // Keeps the handle from the checks until the removal, so that removeOpened gets the very object
  // that was examined along with its name.
  struct candidate {
    std::string name;
    managedFile file;
  };
  std::vector<candidate> dumps;
  auto run = [&]() REQUIRES(mu_) -> Error {
    const std::string prefix = std::string(managedpaths::kUE4SSRoot) + "/";
    std::set<std::string> reserved;
    // Collects the folded names of registered direct children only; a path with another '/' after
    // the prefix belongs to a deeper level and cannot clash with a name listed here.
    for (const auto& [path, directory] : paths_) {
      const std::string& rel = path.Relative.String();
      if (path.Root == ports::RootInstall && rel.starts_with(prefix) &&
          rel.find('/', prefix.size()) == std::string::npos) {
        reserved.insert(managedpaths::foldPath(rel.substr(prefix.size())));
      }
    }
    std::int64_t count = 0;
    std::set<std::string> seen;
    std::vector<std::string> names;
    QB_CHECK(mapped(platform::ListNames(dir.file.fd(), [&](std::string_view name) REQUIRES(mu_) -> Error {
      QB_CHECK(ctx.Err());
      if (++count > options_.MaxEntries) return conflict();
      std::string folded = managedpaths::foldPath(name);
      // Two names that differ on disk but fold to the same text are ambiguous, so the listing is
      // refused.
      if (!seen.insert(folded).second) return conflict();
      const ManagedPath child{ports::RootInstall, prefix + std::string(name)};
      if (managedpaths::ValidatePath(child)) return conflict();
      if (paths_.contains(child)) return {};
      // Exact matches have already returned above, so this catches an entry that differs from a
      // registered name only in its spelling before folding.
      if (reserved.contains(folded)) return conflict();
      if (matchingMutableScopeOrRoot(child) != nullptr) return {};
      // Whatever is neither registered nor covered by a scope has to be a dump. Reaching the cap
      // is allowed; one dump more is a conflict, not a partial cleanup.
      if (!isUE4SSCrashDumpName(name) || names.size() == kMaxCrashDumps) return conflict();
      names.emplace_back(name);
      return {};
    })));
    if (names.empty()) return mapped(dir.chain.check(ctx));
    std::sort(names.begin(), names.end());
    // Every dump is opened and proved before any is removed.
    for (const std::string& name : names) {
      QB_CHECK(options_.Lease->ConfirmStopped(ctx));
      QB_CHECK(mapped(dir.chain.check(ctx)));
      auto file = openChild(dir.file.fd(), name, false, false);
      // The name was listed a moment ago, so its absence now means the directory changed
      // underneath and counts as a conflict.
      if (!file) return modFileNotFound(file.error()) ? conflict() : mapped(file.error());
      dumps.push_back({name, std::move(*file)});
      managedObjectInfo info = managedObject(dumps.back().file.fd(), false);
      if (info.err) return mapped(info.err);
      if (info.status.device != dir.chain.root.device) return conflict();
      if (auto sec = inspectSecurity(dumps.back().file.fd(), false); !sec) return mapped(sec.error());
    }
    for (candidate& dump : dumps) {
      // Repeated for each dump, so a lost confirmation or a changed chain stops the remaining
      // removals. Those already done stay done.
      QB_CHECK(options_.Lease->ConfirmStopped(ctx));
      QB_CHECK(mapped(dir.chain.check(ctx)));
      QB_CHECK(mapped(removeOpened(dir.file.fd(), dump.name, dump.file.fd(), false)));
      QB_CHECK(mapped(dump.file.close()));
    }
    return Join(mapped(dir.chain.check(ctx)), sync(ctx, ports::RootInstall));
  };
  Error err = run();
  for (auto it = dumps.rbegin(); it != dumps.rend(); ++it) err = Join(err, mapped(it->file.close()));
  return Join(err, dir.close());
}

// Changes single bytes of the list and returns the digest of the result. The caller passes the
// fact it last saw; a missing file, a different fact, a directory or a file above the size limit
// is a conflict and nothing is written.
Result<domain::Digest> NativeFiles::SyncEnablement(const Context& ctx, const managedpaths::NativeFact& expected,
                                                   const std::vector<nativeformat::Enablement>& wanted,
                                                   const NativeIntent& callback) {
  sync::MutexLock lock(mu_);
  const ManagedPath list{ports::RootInstall, std::string(kEnablementList)};
  opened object = QB_TRY(openSharedWithOptions(ctx, list, true, true));
  domain::Digest result;
  auto run = [&]() -> Error {
    if (!object.present() || !(object.fact == expected) || object.fact.Directory ||
        object.fact.Size > static_cast<std::int64_t>(kMaxEnablementBytes)) {
      return conflict();
    }
    fdReader source(object.file.fd());
    checkedReader bounded(ctx, source, static_cast<std::int64_t>(kMaxEnablementBytes));
    std::string content;
    std::array<std::byte, 8192> buffer{};
    while (true) {
      auto n = bounded.Read(buffer);
      if (!n) {
        if (Is(n.error(), ports::ErrEndOfStream)) break;
        return mapped(n.error());
      }
      content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    auto plan = nativeformat::PlanEnablement(content, wanted);
    // The plan's digest of the text it was made from must equal that of the opened object;
    // otherwise its offsets could point into different content.
    if (!plan || plan->BeforeSHA256 != object.fact.SHA256) return conflict();
    // Comes after all planning and before the first write, so a callback that fails leaves the
    // file untouched.
    QB_CHECK(intent(ctx, object.chain, callback));
    // Each change replaces one byte at its offset, which keeps the file's length and identity. An
    // error midway returns with the earlier changes already written.
    for (const nativeformat::ValueChange& change : plan->Changes) {
      QB_CHECK(ctx.Err());
      const std::byte value{static_cast<unsigned char>(change.After)};
      QB_CHECK(mapped(platform::WriteAt(object.file.fd(), std::span(&value, 1),
                                        static_cast<std::int64_t>(change.Offset))));
    }
    QB_CHECK(mapped(platform::SyncHandle(object.file.fd())));
    auto after = factWithOptions(ctx, object.file.fd(), false, true);
    if (!after) return mapped(after.error());
    // Everything but the content must be as before, and the content must be exactly what the plan
    // predicted. This also catches a write by someone else between the read and the sync.
    if (after->FileID != object.fact.FileID || after->VolumeSerial != object.fact.VolumeSerial ||
        after->Size != object.fact.Size || !(after->Security == object.fact.Security) ||
        after->SHA256 != plan->AfterSHA256) {
      return writeFailed();
    }
    result = after->SHA256;
    return Join(mapped(object.chain.check(ctx)), sync(ctx, ports::RootInstall));
  };
  Error err = Join(run(), object.close());
  if (err) return Fail(err);
  return result;
}

}  // namespace qb::modmanager::executor
