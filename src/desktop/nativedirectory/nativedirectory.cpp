/*
 * Judges a path as text before opening anything, so a badly formed one never reaches the file
 * system. Inspect then opens the directory chain, reads the identity from that open chain and
 * moves it into the returned Release, whose Recheck examines the same chain again.
 */
#include "desktop/nativedirectory/nativedirectory.h"

#include "base/encoding/utf8.h"

namespace qb::desktop::nativedirectory {

namespace {

// A path the lexical clean of which is itself: no empty part, no trailing
// separator other than the root's ("." and ".." parts ValidPath refuses).
bool cleanForm(std::string_view path) {
  if (path == "/") return true;
  return path.find("//") == std::string_view::npos && path.back() != '/';
}

}  // namespace

bool ValidPath(std::string_view path) {
  if (path.empty() || path.size() > maximumPathBytes || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::size_t at = 1;
  // The bound is inclusive so that a trailing slash yields one last, empty part: for "/srv/" the
  // start goes 1, 5, 6. Empty parts pass here.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return false;
    at = end + 1;
  }
  return true;
}

Error Release::Recheck() const {
  if (auto err = chain_.Recheck(); err) return Errorf("%w: %w", ErrUnsafe, err);
  return {};
}

Result<Inspected> Inspect(std::string_view path) {
  if (!ValidPath(path) || !cleanForm(path) || !encoding::ValidUTF8(path)) return Fail(ErrUnsafe);
  auto chain = platform::OpenDirectoryChain(path);
  if (!chain) {
    if (Is(chain.error(), platform::ErrNotPlainDirectory)) return Fail(Errorf("%w: %w", ErrUnsafe, chain.error()));
    return Fail(chain.error());
  }
  Inspected out;
  out.Identity.VolumeSerial = chain->Device();
  const std::uint64_t inode = chain->Inode();
  // Low byte first, whatever the host's byte order: inode 0x0102 gives FileID[0] = 2 and FileID[1]
  // = 1.
  for (int i = 0; i < 8; ++i) out.Identity.FileID[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  out.Release = nativedirectory::Release(std::move(*chain));
  return out;
}

}  // namespace qb::desktop::nativedirectory
