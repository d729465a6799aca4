// The two records every native Part shares: the fact of one object under a
// managed root (what it is, where it lies, its content digest and its
// security), and the snapshot record of an object copied aside before a game
// run. Both are plain values; their JSON form is what the mod journal stores
// in a native permission plan.
//
// On this platform the fields keep their stored names: VolumeSerial is the
// object's device number (st_dev), FileID its inode, and Security.SDDL the
// text of its owner, group and POSIX access lists (the executor's
// native_security.cpp), which a directory's default list joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::managedpaths {

struct NativeObjectSecurity {
  std::string SDDL;
  bool DACLProtected = false;
  friend bool operator==(const NativeObjectSecurity&, const NativeObjectSecurity&) = default;
};
QB_JSON_FIELDS(NativeObjectSecurity, field("SDDL", &NativeObjectSecurity::SDDL),
               field("DACLProtected", &NativeObjectSecurity::DACLProtected));

// One object as the native port took it; the zero fact stands for an absent
// object. Equal only when every field is equal.
struct NativeFact {
  bool Exists = false;
  bool Directory = false;
  std::uint64_t VolumeSerial = 0;
  std::uint64_t FileID = 0;
  std::int64_t Size = 0;
  domain::Digest SHA256;  // empty for a directory or when no digest was taken
  NativeObjectSecurity Security;

  // The looser comparison after a restore: a recorded absent object is
  // restored only by the zero fact; a recorded present one by a present
  // object with a file ID of the same kind, size, digest and security,
  // wherever it lies (a restored object may be a new one).
  bool Restores(const NativeFact& recorded) const;
  bool Zero() const { return *this == NativeFact{}; }
  Error Validate() const { return {}; }
  friend bool operator==(const NativeFact&, const NativeFact&) = default;
};
QB_JSON_FIELDS(NativeFact, field("Exists", &NativeFact::Exists), field("Directory", &NativeFact::Directory),
               field("VolumeSerial", &NativeFact::VolumeSerial), field("FileID", &NativeFact::FileID),
               field("Size", &NativeFact::Size), field("SHA256", &NativeFact::SHA256),
               field("Security", &NativeFact::Security));

// An object copied aside before a run; Backup holds a file's bytes under
// MOD_JOURNAL "native/<application>/NNNNNN.bin".
struct NativeSnapshot {
  domain::ID ApplicationID;
  ports::ManagedPath Target;
  NativeFact Before;
  std::optional<ports::ManagedPath> Backup;
  Error Validate() const { return {}; }
  friend bool operator==(const NativeSnapshot&, const NativeSnapshot&) = default;
};
QB_JSON_FIELDS(NativeSnapshot, field("ApplicationID", &NativeSnapshot::ApplicationID),
               field("Target", &NativeSnapshot::Target), field("Before", &NativeSnapshot::Before),
               field("Backup", &NativeSnapshot::Backup));

// The backup directory of an application, "native/<application>/", and the
// relative path of one ordinal's backup file.
std::string nativeBackupPrefix(const domain::ID& application);
std::string nativeBackupRelative(const domain::ID& application, std::int64_t ordinal);
// Whether backup is a valid MOD_JOURNAL path inside the application's
// backup directory.
bool validNativeBackup(const domain::ID& application, const ports::ManagedPath& backup);

}  // namespace qb::modmanager::managedpaths
