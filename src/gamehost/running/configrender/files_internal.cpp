/*
 * Walks and writes below an open directory handle, so a path is resolved one name at a time and
 * not again from its text. pathSegments splits the text, ensureDirectoryBeneath turns the segments
 * into a handle on the last folder, and the two replacement functions write a leaf in such a
 * folder through the shared replaceBeneath. The caller's sentinel heads the messages built here.
 */
#include "gamehost/running/configrender/files_internal.h"

#include <array>

#include "base/crypto/random.h"

namespace qb::gamehost::internal {

// "a//b/." gives a and b, but ".." is kept as a segment, so a caller that must not climb has to
// refuse it or clean the path first.
std::vector<std::string> pathSegments(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view seg = rel.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    i = j + 1;
  }
  return out;
}

Result<fs::Dir> ensureDirectoryBeneath(const fs::Dir& base, const std::vector<std::string>& segments,
                                       std::uint32_t mode, const DirectoryWords& words, bool create) {
  fs::Dir current = QB_TRY(base.Clone());
  for (const std::string& seg : segments) {
    auto name = fs::RelPath::Parse(seg);
    if (!name) return Fail(Errorf("%w: %s", *words.sentinel, words.escapes));
    auto info = current.Lstat(*name);
    if (create && !info && Is(info.error(), fs::ErrNotFound)) {
      // ErrExists means the name was made since the Lstat above; that is no failure, because the
      // second Lstat decides by what is there now.
      Error made = current.Mkdir(*name, mode);
      if (made && !Is(made, fs::ErrExists)) return Fail(Errorf("%w: %v", *words.sentinel, made));
      info = current.Lstat(*name);
    }
    if (!info) return Fail(Errorf("%w: %v", *words.sentinel, info.error()));
    if (info->type != fs::FileType::Directory) return Fail(Errorf("%w: %s", *words.sentinel, words.non_directory));
    auto next = current.OpenDir(*name);
    if (!next) {
      // Swapped for a link or a file after it was read: refused, not followed.
      if (Is(next.error(), fs::ErrIsLink) || Is(next.error(), fs::ErrNotDir)) {
        return Fail(Errorf("%w: %s", *words.sentinel, words.non_directory));
      }
      return Fail(Errorf("%w: %v", *words.sentinel, next.error()));
    }
    current = std::move(*next);
  }
  return current;
}

namespace {

// The steps of both replacements; with keep_open the written file is held
// across the rename and handed back, else it is closed before the rename.
Result<fs::File> replaceBeneath(const fs::Dir& dir, std::string_view leaf, std::string_view bytes,
                                std::string_view prefix, std::uint32_t mode, const Error& sentinel, bool keep_open) {
  auto target = fs::RelPath::Parse(leaf);
  if (!target || !target->IsSingleSegment()) {
    return Fail(Errorf("%w: %v", sentinel, target ? fs::ErrUnsafePath : target.error()));
  }
  fs::File file;
  std::optional<fs::RelPath> temp;
  // Another try is made only when the random name is taken; after 100 taken names the file is
  // still invalid and ErrExists is reported.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    std::array<std::uint8_t, 8> raw{};
    if (Error err = crypto::SystemRandom().Fill(raw); err) return Fail(Errorf("%w: %v", sentinel, err));
    std::uint64_t n = 0;
    // Eight random bytes become one number, first byte highest; the remainder keeps the name to at
    // most ten digits after the prefix.
    for (auto b : raw) n = (n << 8) | b;
    temp = fs::RelPath::MustParse(std::string(prefix) + std::to_string(n % 10000000000ULL));
    auto created = dir.CreateFile(*temp, mode);
    if (created) {
      file = std::move(*created);
    } else if (!Is(created.error(), fs::ErrExists)) {
      return Fail(Errorf("%w: %v", sentinel, created.error()));
    }
  }
  if (!file.valid()) return Fail(Errorf("%w: %v", sentinel, fs::ErrExists));
  Error err = file.Write(bytes);
  // The bytes are flushed before the rename, so the target's name is not moved to a file whose
  // contents could still be lost in a crash.
  if (!err) err = file.Sync();
  if (!keep_open) {
    // Close runs even after a failed write, but its error counts only if nothing failed earlier.
    if (Error closed = file.Close(); !err) err = closed;
  }
  if (!err) err = dir.Rename(*temp, *target);
  if (err) {
    (void)file.Close();  // a second failure adds nothing to err
    (void)dir.Remove(*temp);  // best effort: the failure that matters is err
    return Fail(Errorf("%w: %v", sentinel, err));
  }
  return file;
}

}  // namespace

Error atomicReplaceBeneath(const fs::Dir& dir, std::string_view leaf, std::string_view bytes, std::string_view prefix,
                           std::uint32_t mode, const Error& sentinel) {
  Result<fs::File> replaced = replaceBeneath(dir, leaf, bytes, prefix, mode, sentinel, false);
  if (!replaced) return replaced.error();
  return {};
}

Result<fs::File> atomicReplaceHeld(const fs::Dir& dir, std::string_view leaf, std::string_view bytes,
                                   std::string_view prefix, std::uint32_t mode, const Error& sentinel) {
  return replaceBeneath(dir, leaf, bytes, prefix, mode, sentinel, true);
}

}  // namespace qb::gamehost::internal
