// Reading, inspecting and confirming a sealed Workshop content directory.
// The index inside the directory is never trusted on its own: every call
// holds it to the digest, count and total the caller recorded when the
// content was sealed.
#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/streams.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/executor/workshop_internal.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/providers/steam/workshop_manifest.h"

namespace qb::modmanager::executor {

namespace {

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

constexpr std::uint64_t kMaxWorkshopTotal = 9223372036854775807ULL;

// One sealed directory, opened and proved step by step.
class sealedReader {
 public:
  sealedReader(const Context& ctx, const domain::Digest& digest, std::uint64_t count, std::uint64_t total,
               const modwire::WorkshopTarget& target)
      : ctx_(ctx), digest_(digest), count_(count), total_(total), target_(target) {}

  // Opens the directory and proves its index and manifest copy; rowWork
  // runs on each row, in index order, once the row itself has passed.
  Error verify(const fs::Dir& directory,
               const std::function<Error(std::size_t, const managedpaths::WorkshopFile&)>& rowWork) {
    tree_.parent = QB_TRY(workshopPrivateRoot(ctx_, directory));
    opened_ = true;
    const std::size_t indexAt = QB_TRY(entry("index.json"));
    auto text = workshopReadWhole(ctx_, fd(indexAt), kMaxWorkshopIndexBytes);
    if (!text) return ctx_.Err() ? ctx_.Err() : conflict();
    auto decoded = json::Unmarshal<WorkshopContent>(*text, json::DecodeOptions::Strict());
    if (!decoded) return conflict();
    index = std::move(*decoded);
    if (index.Files.size() != count_ || index.TotalBytes != total_ || index.SHA256 != digest_ ||
        !modwire::ValidSteamID(index.Manifest) || (!target_.Manifest.empty() && index.Manifest != target_.Manifest)) {
      return conflict();
    }
    const std::size_t acfAt = QB_TRY(entry("acf"));
    auto acf = workshopReadWhole(ctx_, fd(acfAt), providers::steam::kMaxWorkshopManifestBytes);
    if (!acf) return ctx_.Err() ? ctx_.Err() : conflict();
    auto installed = providers::steam::ParseWorkshopManifest(*acf, target_.AppID, target_.ItemID);
    if (!installed || installed->Manifest != index.Manifest || installed->Bytes < 1 ||
        static_cast<std::uint64_t>(installed->Bytes) != total_) {
      return conflict();
    }
    std::uint64_t sum = 0;
    std::vector<ports::ManagedPath> paths;
    for (std::size_t i = 0; i < index.Files.size(); ++i) {
      const managedpaths::WorkshopFile& row = index.Files[i];
      if (row.Size < 0 || static_cast<std::uint64_t>(row.Size) > total_ - sum ||
          domain::Digest(row.SHA256).Validate() || (i > 0 && !(index.Files[i - 1].Path < row.Path))) {
        return conflict();
      }
      sum += static_cast<std::uint64_t>(row.Size);
      paths.push_back(ports::ManagedPath{ports::RootTemporary, row.Path});
      QB_CHECK(rowWork(i, row));
    }
    if (sum != total_ || managedpaths::ValidatePathTree(paths, {}) ||
        managedpaths::workshopTreeDigest(index.Files) != digest_.String()) {
      return conflict();
    }
    // With every slot, "acf" and "index.json" opened, exactly count + 2
    // names prove that the directory holds nothing else.
    auto names = workshopDirectoryNames(ctx_, tree_.parent.directory(), count_ + 2);
    if (!names || names->size() != count_ + 2) return conflict();
    return {};
  }

  // Opens a private entry of the directory and holds it to the end, or
  // until release.
  Result<std::size_t> entry(std::string_view name) {
    const std::size_t at = QB_TRY(tree_.open(tree_.parent.directory(), name, false));
    tree_.objects[at].name = std::string(name);
    QB_CHECK(acl_.check(fd(at), ports::RootModJournal, false));
    return at;
  }

  // Closes an entry's handle; what was proved of it stays recorded.
  Error release(std::size_t at) { return tree_.objects[at].file.close(); }

  // The released entry at, opened again: still private and the very object
  // recorded (same inode, size, times, owner and mode), so that its bytes
  // are the ones proved.
  Result<managedFile> reopen(std::size_t at) {
    managedFile file;
    QB_CHECK(tree_.reopenChild(tree_.parent.directory(), at, file));
    QB_CHECK(acl_.check(file.fd(), ports::RootModJournal, false));
    return file;
  }

  int fd(std::size_t at) const { return tree_.objects[at].file.fd(); }
  const platform::HandleStatus& status(std::size_t at) const { return tree_.objects[at].before; }
  int directory() const { return tree_.parent.directory(); }
  std::uint64_t device() const { return tree_.parent.root.device; }
  Error checkChain() const { return tree_.parent.check(ctx_); }

  // Closes what was opened and maps the result.
  Error finish(Error err) {
    if (opened_) err = Join(err, tree_.close());
    return modFileError(err);
  }

  WorkshopContent index;
  const managedACL acl_ = serviceACL();

 private:
  const Context& ctx_;
  const domain::Digest& digest_;
  std::uint64_t count_;
  std::uint64_t total_;
  const modwire::WorkshopTarget& target_;
  workshopReadTree tree_;
  bool opened_ = false;
};

bool validExpectation(const domain::Digest& digest, std::uint64_t count, std::uint64_t total,
                      const modwire::WorkshopTarget& target) {
  return !target.Validate() && !digest.Validate() && count >= 1 && count <= kMaxWorkshopFiles && total >= 1 &&
         total <= kMaxWorkshopTotal;
}

// Opens name in the directory for a look at it alone: a private regular
// file with one link on the directory's file system. Closed again at once.
Error inspectEntry(int dirfd, std::uint64_t device, const managedACL& acl, std::string_view name,
                   std::int64_t* size, const std::function<Error(int)>& more = {}) {
  auto entry = openManagedEntry(dirfd, name);
  if (!entry) return diagnosticTag(entry.error()).empty() ? conflict() : entry.error();
  auto run = [&]() -> Error {
    if (entry->directory) return fileConflict("object_kind_mismatch");
    managedObjectInfo info = managedObject(entry->file.fd(), false);
    if (info.err) return info.err;
    if (info.status.device != device) return conflict();
    QB_CHECK(acl.check(entry->file.fd(), ports::RootModJournal, false));
    if (size != nullptr && info.status.size != *size) return conflict();
    return more ? more(entry->file.fd()) : Error();
  };
  Error err = run();
  return Join(err, entry->file.close());
}

}  // namespace

Result<WorkshopContent> ReadWorkshopContent(const Context& ctx, const fs::Dir& directory,
                                            const domain::Digest& digest, std::uint64_t count, std::uint64_t total,
                                            const WorkshopVisitor& visit, const modwire::WorkshopTarget& target) {
  if (!validExpectation(digest, count, total, target) || !visit) return Fail(invalid());
  sealedReader sealed(ctx, digest, count, total, target);
  std::vector<std::size_t> slots;
  Error visitorErr;
  auto run = [&]() -> Error {
    QB_CHECK(sealed.verify(directory, [&](std::size_t i, const managedpaths::WorkshopFile& row) -> Error {
      const std::size_t at = QB_TRY(sealed.entry(std::to_string(i)));
      slots.push_back(at);
      if (sealed.status(at).size != row.Size) return conflict();
      fdReader reader(sealed.fd(at));
      auto sha = digestStream(ctx, reader, row.Size);
      if (!sha) return ctx.Err() ? ctx.Err() : conflict();
      if (sha->String() != row.SHA256) return conflict();
      // Not held to the end: an item of many files would need a handle
      // each. The visit proves the slot the same object again.
      return sealed.release(at);
    }));
    for (std::size_t j = 0; j < slots.size(); ++j) {
      const managedpaths::WorkshopFile& row = sealed.index.Files[j];
      managedFile slot = QB_TRY(sealed.reopen(slots[j]));
      auto visitSlot = [&]() -> Error {
        // Read from the start by position: the bytes that were hashed.
        fdReader reader(slot.fd());
        limitedReader limited(reader, row.Size);
        workshopContextReader guarded(ctx, limited);
        if (Error err = visit(row.Path, row.Size, guarded)) {
          visitorErr = err;
          return err;
        }
        // A slot written while it was visited has moved its change time.
        auto after = platform::StatHandle(slot.fd());
        if (!after || *after != sealed.status(slots[j])) return Join(conflict(), after ? Error() : after.error());
        return {};
      };
      Error err = visitSlot();
      Error closed = slot.close();
      if (err) return Join(err, closed);
      QB_CHECK(closed);
    }
    return sealed.checkChain();
  };
  Error err = run();
  // The visitor's own error travels unchanged, with any close error.
  if (visitorErr) return Fail(Join(visitorErr, sealed.finish({})));
  if (Error finished = sealed.finish(err)) return Fail(finished);
  return std::move(sealed.index);
}

Result<WorkshopInspection> InspectWorkshopContent(const Context& ctx, const fs::Dir& directory,
                                                  const domain::Digest& digest, std::uint64_t count,
                                                  std::uint64_t total, std::int64_t budget,
                                                  const modwire::WorkshopTarget& target) {
  if (!validExpectation(digest, count, total, target) || budget < 0) return Fail(invalid());
  sealedReader sealed(ctx, digest, count, total, target);
  WorkshopInspection out;
  auto run = [&]() -> Error {
    QB_CHECK(sealed.verify(directory, [&](std::size_t i, const managedpaths::WorkshopFile& row) -> Error {
      QB_CHECK(ctx.Err());
      std::int64_t size = row.Size;
      // Only the item's own top-level "Info.json" is read; the same name
      // deeper down is an ordinary file.
      std::function<Error(int)> info;
      if (row.Path == "Info.json") {
        info = [&](int fd) -> Error {
          if (budget > 0 && row.Size > budget) return Join(invalid(), ErrWorkshopInfoTooLarge);
          auto bytes = workshopReadWhole(ctx, fd, static_cast<std::size_t>(row.Size));
          if (!bytes) return ctx.Err() ? ctx.Err() : Join(conflict(), bytes.error());
          if (static_cast<std::int64_t>(bytes->size()) != row.Size) return conflict();
          auto sum = crypto::Sha256Sum(*bytes);
          if (encoding::HexEncode(encoding::ByteView(sum.data(), sum.size())) != row.SHA256) return conflict();
          out.info = std::move(*bytes);
          return {};
        };
      }
      return inspectEntry(sealed.directory(), sealed.device(), sealed.acl_, std::to_string(i), &size, info);
    }));
    return sealed.checkChain();
  };
  Error err = run();
  if (Error finished = sealed.finish(err)) {
    // The budget's refusal keeps its marker through the mapping.
    if (Is(err, ErrWorkshopInfoTooLarge)) return Fail(Join(finished, ErrWorkshopInfoTooLarge));
    return Fail(finished);
  }
  out.index = std::move(sealed.index);
  return out;
}

Error SyncWorkshopContentAt(const Context& ctx, const fs::Dir& directory) {
  auto run = [&]() -> Error {
    QB_CHECK(workshopPrivateHeld(ctx, directory));
    const platform::HandleStatus status = QB_TRY(platform::StatHandle(directory.fd()));
    const managedACL acl = serviceACL();
    for (std::string_view name : {std::string_view("acf"), std::string_view("index.json")}) {
      QB_CHECK(inspectEntry(directory.fd(), status.device, acl, name, nullptr));
    }
    return {};
  };
  return modFileError(run());
}

}  // namespace qb::modmanager::executor
