// Local directory paths as the desktop application and the service exchange
// them, and the identity of such a directory that travels with its path, so
// that whoever opens the directory later can tell whether it is the one the
// service inspected.
//
//   auto inspected = nativedirectory::Inspect(path);
//   if (!inspected) ...                    // ErrUnsafe, or the system's error
//   ... build the answer with inspected->Identity ...
//   QB_CHECK(inspected->Release.Recheck());  // still the same directory?
//   inspected->Release();                   // also done on destruction
//
// Paths are absolute POSIX paths. The forms of another platform (drive
// letters, UNC and "\\?\" paths) are not absolute here and are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "platform/directory_chain.h"

namespace qb::desktop::nativedirectory {

inline const Error ErrUnsafe = Error::New("INSTANCE_DIRECTORY_UNSAFE");

inline constexpr std::size_t maximumPathBytes = 32768;

// Which directory a path named when it was inspected: the volume (the
// device number here) and the file ID (the inode number, little-endian in
// the first eight bytes, the rest zero).
struct Identity {
  std::uint64_t VolumeSerial = 0;
  std::array<std::uint8_t, 16> FileID{};

  bool IsZero() const { return *this == Identity{}; }
  friend bool operator==(const Identity&, const Identity&) = default;
};
// "file_id" is an array of 16 numbers, not base64 text.
QB_JSON_FIELDS(Identity, field("volume_serial", &Identity::VolumeSerial), field("file_id", &Identity::FileID));

// An absolute path of 1 to 32768 bytes beginning with "/", without any
// character below U+0020 or U+007F, and without a "." or ".." part or a part
// holding ":". Empty parts are not refused here.
bool ValidPath(std::string_view path);

// Keeps the inspected directory and its parents open. The handles do not
// stop a rename or delete on this platform: Recheck before relying on the
// directory. Release runs once, also when the object is destroyed.
class Release {
 public:
  Release() = default;
  explicit Release(platform::DirectoryChain chain) : chain_(std::move(chain)) {}

  // Closes every handle, the directory first and the root last.
  void operator()() { chain_.Close(); }
  // ErrUnsafe unless the path still leads, directory by directory, to what
  // was inspected.
  Error Recheck() const;

 private:
  platform::DirectoryChain chain_;
};

struct Inspected {
  nativedirectory::Identity Identity;
  nativedirectory::Release Release;
};

// Checks the path (ValidPath, valid UTF-8, already lexically clean: no empty
// part and no trailing "/" other than the root) and opens the directory and
// each parent up to the root without following links. A broken rule, a link
// or a non-directory anywhere is ErrUnsafe; a directory that cannot be opened
// gives the system's error. On failure nothing stays open.
Result<Inspected> Inspect(std::string_view path);

}  // namespace qb::desktop::nativedirectory
