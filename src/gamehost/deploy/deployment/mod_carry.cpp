/*
 * Carries mod files into the candidate directory of a deployment, and creates, clears and moves
 * the directory a mod tool works in. Copying and verifying share one loop that hashes a stream
 * under a byte limit, and a file is accepted only when its SHA-256 equals the expected one. The
 * payload helpers write digests and identities as JSON arrays whose element order is part of the
 * format. The stage functions work beneath an open root handle and derive the stage name from the
 * operation ID, so creating and clearing for one operation reach the same path. Directories are
 * recognised by the identity read from an open handle, not by their path alone.
 */
#include "gamehost/deploy/deployment/mod_carry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "modmanager/domain/errors.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::gamehost::deployment {

namespace mdomain = modmanager::domain;
namespace mports = modmanager::ports;

namespace {

// One chunk is 1 MiB (1 << 20 bytes); feed looks for cancellation once per chunk.
constexpr std::size_t kCopyBuffer = 1 << 20;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Finishes the hash, so call it once per hash and only after the last Update.
std::string hexDigest(crypto::Sha256& h) {
  crypto::Sha256Digest d = h.Final();
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

// Feeds at most limit bytes of reader into h; the count, or the first read
// error other than the end of the stream.
Result<std::uint64_t> feed(const Context& ctx, mports::Reader& reader, crypto::Sha256& h, std::uint64_t limit,
                           fs::File* out) {
  std::vector<std::byte> buf(kCopyBuffer);
  std::uint64_t total = 0;
  while (total < limit) {
    if (Error err = ctx.Err()) return Fail(err);
    // Caps the last chunk at what the limit leaves. With a limit of 1.5 MiB the loop asks for 1
    // MiB and then for at most 0.5 MiB, so total never passes the limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - total));
    Result<std::size_t> n = reader.Read(std::span<std::byte>(buf.data(), want));
    if (!n) {
      if (Is(n.error(), mports::ErrEndOfStream)) break;
      return Fail(n.error());
    }
    // A read of zero bytes ends the stream just like ErrEndOfStream; without this check such a
    // reader would keep the loop running forever.
    if (*n == 0) break;
    h.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    if (out != nullptr) {
      QB_CHECK(out->Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n)));
    }
    total += *n;
  }
  return total;
}

// Whether one more byte is left in the reader.
Result<bool> oneMoreByte(mports::Reader& reader) {
  // The byte is consumed and dropped, so this is called only once the copy is done. It tells a
  // stream that ended exactly at the limit from one that was cut there.
  std::array<std::byte, 1> one{};
  Result<std::size_t> n = reader.Read(one);
  if (!n) {
    if (Is(n.error(), mports::ErrEndOfStream)) return false;
    return Fail(n.error());
  }
  return *n > 0;
}

}  // namespace

Error modFileConflict() { return mdomain::ErrorCode(mdomain::CodeFileConflict).AsError(); }
Error modPlanStale() { return mdomain::ErrorCode(mdomain::CodePlanStale).AsError(); }
Error modCapabilityUnavailable() { return mdomain::ErrorCode(mdomain::CodeCapabilityUnavailable).AsError(); }

// The digest covers the JSON text of the set, so a change to how ModSet is encoded changes the
// digest of an otherwise equal set.
Result<std::string> modSetDigest(const ModSet& set) {
  const std::string encoded = QB_TRY(json::Marshal(set));
  crypto::Sha256Digest d = crypto::Sha256Sum(encoded);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

// A JSON array keeps the borders between the parts: "ab","c" and "a","bc" give different payloads,
// which plain joining would not.
Result<std::string> modPreservePayload(std::string_view instance_id, std::string_view release_id,
                                       std::string_view set_digest, std::string_view staging_identity) {
  return json::Marshal(std::vector<std::string>{std::string(instance_id), std::string(release_id),
                                                std::string(set_digest), std::string(staging_identity)});
}

Result<std::string> modSealPayload(std::string_view previous, std::string_view sealed) {
  return json::Marshal(std::vector<std::string>{std::string(previous), std::string(sealed)});
}

// Reads what modSealPayload writes and returns the previous digest first, then the sealed one. The
// count is checked before either element is used, and both must pass the digest validation.
Result<std::pair<std::string, std::string>> decodeModSealPayload(std::string_view payload) {
  std::vector<std::string> digests = QB_TRY(json::Unmarshal<std::vector<std::string>>(payload));
  if (digests.size() != 2) return Fail(Errorf("seal record holds %d digests, not 2", digests.size()));
  for (const std::string& d : digests) {
    if (Error err = mdomain::Digest(d).Validate()) return Fail(err);
  }
  return std::pair{digests[0], digests[1]};
}

// Refuses a mod set that touches a protected path. Both sides are compared in lower case, so a
// path differing only in case still conflicts.
Error protectModTargets(const std::vector<std::string>& protected_paths, const ModSet& set) {
  std::vector<std::string> guarded;
  guarded.reserve(protected_paths.size());
  for (const std::string& p : protected_paths) guarded.push_back(lower(p));
  std::vector<mports::ManagedPath> targets;
  targets.reserve(set.Files.size());
  for (const ModOwnedFile& file : set.Files) {
    const std::string target = lower(file.Root + "/" + file.RelativePath.String());
    for (const std::string& p : guarded) {
      // Overlap counts in both directions. With "install/bin" protected, the targets
      // "install/bin", "install/bin/a.so" and "install" all conflict; "install/binary" does not,
      // because the slash is part of the compared prefix.
      if (target == p || target.starts_with(p + "/") || p.starts_with(target + "/")) {
        return Errorf("%w: mod file %s/%s meets the release's protected path %s", modFileConflict(), file.Root,
                      file.RelativePath.String(), p);
      }
    }
    if (file.Root == "INSTALL" && file.Mutable) {
      return Errorf("%w: mod file %s is mutable inside the install", modFileConflict(), file.RelativePath.String());
    }
    targets.push_back({mports::RootName(file.Root), file.RelativePath});
  }
  return modmanager::managedpaths::ValidatePathTree(targets, {});
}

// Walks the path one component at a time, so "a/b/c" is looked up as "a", "a/b" and "a/b/c". Lstat
// does not follow a link in the last component, and checking every prefix in turn catches a link
// higher up as well.
Error validateCandidateModPath(const fs::Dir& root, std::string_view relative) {
  std::string walked;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    walked = std::string(relative.substr(0, last ? relative.size() : slash));
    Result<fs::RelPath> step = fs::RelPath::Parse(walked);
    if (!step) return Join(modFileConflict(), step.error());
    Result<fs::FileInfo> info = root.Lstat(*step);
    if (!info) {
      // Nothing can exist below a missing component, so the rest of the path is free and the walk
      // ends in success.
      if (Is(info.error(), fs::ErrNotFound)) return {};
      return Join(modFileConflict(), info.error());
    }
    if (info->type == fs::FileType::Symlink) {
      return Errorf("%w: candidate path %s is a link", modFileConflict(), walked);
    }
    if (!last && info->type != fs::FileType::Directory) {
      return Errorf("%w: candidate path %s is not a directory", modFileConflict(), walked);
    }
    if (last) {
      if (info->type != fs::FileType::Regular) {
        return Errorf("%w: candidate path %s is not a regular file", modFileConflict(), walked);
      }
      return {};
    }
    start = slash + 1;
  }
}

// Takes ownership of the reader and closes it before judging the content. A failed read, a failed
// close and a cancelled context all count as a conflict, with their causes joined.
Error verifyCandidateModBytes(const Context& ctx, std::unique_ptr<mports::ReadCloser> reader,
                              std::string_view expected_sha256) {
  if (!reader) return Errorf("%w: no reader", modFileConflict());
  crypto::Sha256 h;
  // Reading one byte past the cap makes an oversized file visible: a count of cap + 1 is refused
  // below, while a file of exactly the cap passes on to the digest check.
  Result<std::uint64_t> read = feed(ctx, *reader, h, kMaxCarriedModFileBytes + 1, nullptr);
  Error closed = reader->Close();
  Error cancelled = ctx.Err();
  if (!read || closed || cancelled) {
    return Join(modFileConflict(), read ? Error{} : read.error(), closed, cancelled);
  }
  if (*read > kMaxCarriedModFileBytes) return Errorf("%w: file exceeds 8 GiB", modFileConflict());
  if (hexDigest(h) != expected_sha256) return Errorf("%w: content digest differs", modFileConflict());
  return {};
}

namespace {

// A candidate file opened read-only through the root handle, as the
// verification's reader.
class candidateReader final : public mports::ReadCloser {
 public:
  explicit candidateReader(fs::File file) : file_(std::move(file)) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    Result<std::size_t> n = file_.Read(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
    if (!n) return Fail(n.error());
    // Turns the file's zero-byte read at its end into the reader's end error. feed never passes an
    // empty buffer, so zero cannot mean that nothing was asked for.
    if (*n == 0) return Fail(mports::ErrEndOfStream);
    return *n;
  }
  Error Close() override { return file_.Close(); }

 private:
  fs::File file_;
};

}  // namespace

// Returns the number of bytes newly written. A file already present with the right content costs
// 0, so a repeated run skips it; one with other content is a conflict and is left as it is.
Result<std::uint64_t> copyCandidateModFile(const Context& ctx, const fs::Dir& candidate,
                                           mports::InstanceFiles& source, const ModOwnedFile& file,
                                           std::uint64_t available) {
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(file.RelativePath.String()));
  Result<fs::File> present = candidate.OpenFile(rel, fs::Access::Read);
  if (present) {
    QB_CHECK(verifyCandidateModBytes(ctx, std::make_unique<candidateReader>(std::move(*present)),
                                     file.SHA256.String()));
    return std::uint64_t{0};
  }
  // Only a missing file leads to a copy; any other open error is returned, so an unreadable file
  // is not overwritten.
  if (!Is(present.error(), fs::ErrNotFound)) return Fail(present.error());

  const std::uint64_t maximum = std::min(available, kMaxCarriedModFileBytes);
  // The source is given the full cap and not maximum. The smaller space budget is enforced here,
  // by feed and the extra byte.
  const mdomain::Decimal limit = QB_TRY(mdomain::NewDecimal(kMaxCarriedModFileBytes));
  std::unique_ptr<mports::ReadCloser> reader =
      QB_TRY(source.Read(ctx, {mports::RootName(file.Root), file.RelativePath}, limit));
  if (std::optional<fs::RelPath> parent = rel.Parent()) {
    // From here on each early return closes the reader by hand and joins the result of the close
    // to its error.
    if (Result<fs::Dir> made = candidate.MkdirAll(*parent, 0700); !made) {
      return Fail(Join(made.error(), reader->Close()));
    }
  }
  Result<fs::File> created = candidate.CreateFile(rel, 0700);
  if (!created) return Fail(Join(created.error(), reader->Close()));

  crypto::Sha256 h;
  Result<std::uint64_t> copied = feed(ctx, *reader, h, maximum, &*created);
  // With available at 10 and a source of 12 bytes, feed stops after 10 and this finds the 11th. A
  // source of exactly 10 bytes finds none and goes on to the digest check.
  Result<bool> extra = copied ? oneMoreByte(*reader) : Result<bool>(false);
  // Sync, both closes and the cancellation check run even after a failed copy, so the handles are
  // released before the file may be removed and no error is lost.
  Error synced = created->Sync();
  Error closed = created->Close();
  Error reader_closed = reader->Close();
  Error cancelled = ctx.Err();
  Error io = Join(copied ? Error{} : copied.error(), extra ? Error{} : extra.error(), synced, closed, reader_closed,
                  cancelled);
  const bool more = extra && *extra;
  if (!io && !more && hexDigest(h) == file.SHA256.String()) return *copied;

  // Leftover bytes mean lack of space only if the space budget was the smaller limit. Past the 8
  // GiB cap, or with a wrong digest or an I/O error, the cause is a file conflict.
  Error cause = more && maximum < kMaxCarriedModFileBytes
                    ? runtime::NewFailure(runtime::kResourceExhausted, "preserve_mod_files")
                    : modFileConflict();
  // Takes the partial file away; if it stayed, the next run would find it present and report a
  // conflict instead of copying again.
  Error removed = candidate.Remove(rel);
  return Fail(Join(cause, io, removed));
}

// ---- the SteamCMD tool stage

std::string modSteamStageRelative(std::string_view operation_id) {
  return "game-deploy/" + std::string(kModToolStagePrefix) + std::string(operation_id);
}

namespace {

// The temporary folder of the instance, opened beneath the held root of its
// storage: the instance's account writes it, so each step is looked up in
// the folder before it and a link on the way refuses the step.
Result<fs::Dir> openTemporary(const fs::Dir& root, const std::string& temporary_dir) {
  return root.OpenDir(QB_TRY(belowHeldRoot(root, temporary_dir)));
}

}  // namespace

Error clearModSteamStage(const fs::Dir& root, const std::string& temporary_dir, std::string_view operation_id) {
  Result<fs::Dir> temporary = openTemporary(root, temporary_dir);
  if (!temporary) {
    // Without a temporary folder there can be no stage, so clearing has already succeeded.
    if (Is(temporary.error(), fs::ErrNotFound)) return {};
    return temporary.error();
  }
  const fs::RelPath stage = QB_TRY(fs::RelPath::Parse(modSteamStageRelative(operation_id)));
  return temporary->RemoveAll(stage);
}

Result<std::string> createModSteamStage(const fs::Dir& root, const std::string& temporary_dir,
                                        std::string_view operation_id) {
  fs::Dir temporary = QB_TRY(openTemporary(root, temporary_dir));
  const fs::RelPath stage = QB_TRY(fs::RelPath::Parse(modSteamStageRelative(operation_id)));
  fs::Dir made = QB_TRY(temporary.MkdirAll(stage, 0700));
  // The identity comes from the handle of the directory just made and has the form
  // secureModSteamCandidate compares with its expected identity.
  return objectIdentity(QB_TRY(made.Info()));
}

Error secureModSteamCandidate(const Context& ctx, const fs::Dir& root, const std::string& source,
                              const std::string& target, std::string_view expected_identity, const Clock& clock) {
  const fs::RelPath from = QB_TRY(belowHeldRoot(root, source));
  const fs::RelPath to = QB_TRY(belowHeldRoot(root, target));
  // Opens the directory afresh and compares its identity. One that cannot be opened fails with the
  // same mismatch error, joined with the cause.
  auto same = [&](const fs::RelPath& rel) -> Error {
    Result<fs::Dir> dir = root.OpenDir(rel);
    Result<fs::FileInfo> info = dir ? dir->Info() : Result<fs::FileInfo>(Fail(dir.error()));
    if (info && objectIdentity(*info) == expected_identity) return {};
    return Join(ErrGameDeploymentIdentityMismatch, info ? Error{} : info.error());
  };
  QB_CHECK(same(from));
  const std::optional<fs::RelPath> from_parent = from.Parent();
  const std::optional<fs::RelPath> to_parent = to.Parent();
  // A path directly beneath the root has no parent component, so a clone of the root handle serves
  // as its parent.
  const fs::Dir from_dir = from_parent ? QB_TRY(root.OpenDir(*from_parent)) : QB_TRY(root.Clone());
  const fs::Dir to_dir = to_parent ? QB_TRY(root.OpenDir(*to_parent)) : QB_TRY(root.Clone());
  directoryMove move =
      moveDeploymentDirectoryAt(ctx, from_dir, from.Base(), to_dir, to.Base(), source, target, expected_identity,
                                platformDirectoryMoveHooks(clock));
  if (move.err) return move.err;
  // Checks again under the new name, so success means that the expected directory is the one found
  // at the target.
  return same(to);
}

}  // namespace qb::gamehost::deployment
