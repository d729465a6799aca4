// The mod manager's private directories and files, outside the game
// installs: its state directory "modmanager" and what lies below it (the
// journal, the download cache, the staging area, the Workshop content store
// and handoff inbox, "runtime.json"). They are reached by the service alone:
// the private form of the MOD_JOURNAL root (owner the service, mode 0700 or
// 0600, no further entries, no default list), and every access goes through
// the handle walk of managed_walk.h. Also the check that an instance's
// install or configuration directory carries the list its game account
// needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor {

// Whether name is one valid path segment: a child of a private or tool
// directory.
bool modChildName(std::string_view name);

// Makes sure that the directory child exists beneath a directory already
// held (opened from a trusted anchor by the caller): the child is made with
// mkdirat in parent and opened beneath it without following a link. A new
// directory is born private (the list set on that handle, which is
// returned); an existing one keeps its own list, and with requirePrivate
// must already be private. child is one valid path segment (else
// MOD_INVALID_INPUT). The parent itself is not checked here. Errors are
// mapped.
Result<fs::Dir> ensureModPrivateDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                            bool requirePrivate);

// Writes exactly size bytes (more than 0) from source into name inside the
// directory the caller holds (opened from a trusted anchor) when their
// SHA-256 is expected: staged as "<uuid>.partial" beside the target,
// flushed, renamed into place (replacing an existing file only with
// replace) and the directory flushed, all beneath that handle. Too few or
// too many bytes, or another digest, is MOD_FILE_CONFLICT and the staging
// file is removed; the target keeps its old content or holds all of the
// new. Errors are not mapped.
Error publishModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view name, ports::Reader& source,
                              std::int64_t size, const domain::Digest& expected, bool replace, bool requirePrivate);

// The one writer of a private file: creates name inside the open directory
// dirfd as a new file (mode 0600, an existing name fails with the
// operating-system error), copies exactly size bytes from source into it
// while hashing them, flushes and closes it, and returns their SHA-256 in
// lower-case hexadecimal. A source shorter or longer than size is
// MOD_FILE_CONFLICT. A failed write leaves the partial file behind for the
// caller to discard. Errors are not mapped.
Result<std::string> writeModPrivateFile(const Context& ctx, int dirfd, std::string_view name, ports::Reader& source,
                                        std::int64_t size);

// writeModPrivateFile in two halves, for a writer of many files that lets
// the flushes of a few files in a row share the file system's commits: the
// first writes, hashes and checks the file and starts its writeback, and
// leaves it open; the second flushes and closes it. A file is flushed
// before it is closed all the same. Errors are not mapped.
struct unflushedPrivateFile {
  managedFile file;
  std::string sha256;  // lower-case hexadecimal
};
Result<unflushedPrivateFile> writeModPrivateFileUnflushed(const Context& ctx, int dirfd, std::string_view name,
                                                           ports::Reader& source, std::int64_t size);
Error flushModPrivateFile(unflushedPrivateFile& written);

// Opens child of the directory the caller holds for reading: a regular file
// with one link, reached through no link, and with requirePrivate in a
// private directory and private itself. Errors are mapped.
Result<managedFile> openModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                         bool requirePrivate);

// The whole of child of the held directory when it holds at most maximum
// bytes (more than 0); a larger or unreadable file is MOD_INVALID_INPUT.
Result<std::string> readModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                         std::int64_t maximum, bool requirePrivate);

// Checks the directory held open (by the caller, from a trusted anchor) as
// the root name ("INSTALL" or "CONFIG", else MOD_INVALID_INPUT) of an
// instance whose game runs as gameUID (an ordinary account other than the
// service's, else MOD_CAPABILITY_UNAVAILABLE), with the local users' group
// allowed to read.
Error VerifyModDirectoryAt(const Context& ctx, const fs::Dir& directory, std::uint32_t gameUID,
                           const ports::RootName& name);

}  // namespace qb::modmanager::executor
