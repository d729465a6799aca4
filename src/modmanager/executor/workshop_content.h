// The Workshop content store. A Workshop item that the download tool left in
// its workspace (which other accounts can write) is copied into a flat
// private directory of the service before a mod plan may use it, and is
// described there by an index:
//
//   "0", "1", ...   the item's files, one per row of the index
//   "acf"           a byte-for-byte copy of the tool's install manifest
//   "index.json"    the index, always written last: a directory without it
//                   is an unfinished copy and is refused by every reader
//
// The copy opens the downloaded tree by handles (never through a link),
// proves that it is exactly the installed item the manifest declares, and
// proves at the end that nothing of it changed while it was read. The
// readers prove a sealed directory again against what the journal recorded
// (digest, count, total) before any byte of it is handed out.
//
//   WorkshopContent index = QB_TRY(CopyHeldWorkshopContentAt(ctx, workspace, content, maxBytes, maxFiles, target));
//   QB_CHECK(SyncWorkshopContentAt(ctx, content));
//   ... record index.SHA256, index.Files.size(), index.TotalBytes ...
//   QB_TRY(ReadWorkshopContent(ctx, content, digest, count, total, visit, target));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "modmanager/domain/values.h"
#include "modmanager/managedpaths/tree_digest.h"
#include "modmanager/ports/streams.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor {

inline constexpr std::size_t kMaxWorkshopEntries = 100000;   // names listed in a whole item
inline constexpr std::size_t kMaxWorkshopDepth = 64;         // directories nested below the item
inline constexpr std::uint64_t kMaxWorkshopFiles = 100000;
inline constexpr std::size_t kMaxWorkshopIndexBytes = 33554432;
inline constexpr std::size_t kWorkshopNamesPerRead = 128;

// The index of a sealed content directory, stored as "index.json".
struct WorkshopContent {
  std::string Manifest;  // the installed manifest ID the install manifest declares
  domain::Digest SHA256;  // the tree digest of Files
  std::uint64_t TotalBytes = 0;
  std::vector<managedpaths::WorkshopFile> Files;  // ascending byte order of Path
  friend bool operator==(const WorkshopContent&, const WorkshopContent&) = default;
};
QB_JSON_FIELDS(WorkshopContent, field("manifest", &WorkshopContent::Manifest),
               field("sha256", &WorkshopContent::SHA256), field("total_bytes", &WorkshopContent::TotalBytes),
               field("files", &WorkshopContent::Files));

// An "Info.json" larger than the caller's budget; tested by identity.
inline const Error ErrWorkshopInfoTooLarge = Error::New("workshop info exceeds budget");

// Copies the item of target from the tool's install root source, held by
// the caller (the sealed tool task, a hand-off inbox; laid out as
// "steamapps/workshop/appworkshop_<app>.acf" and
// "steamapps/workshop/content/<app>/<item>/..."), into the existing, empty,
// private directory destination the caller holds. The item is read beneath
// source's handle and written beneath destination's, never looked up by a
// name, wherever the folders above either are moved meanwhile. maxBytes lies
// in 1 to 2^63-1 and maxFiles in 1 to 100000 (else MOD_INVALID_INPUT). A
// manifest other than the target's is MOD_PLAN_STALE; links, hard links,
// case twins, limits, a total other than the declared size, a non-empty
// destination and anything changed during the copy are MOD_FILE_CONFLICT
// (tagged where the handle walk tags them). On failure the caller removes
// the destination. Errors are mapped.
Result<WorkshopContent> CopyHeldWorkshopContentAt(const Context& ctx, const fs::Dir& source,
                                                  const fs::Dir& destination, std::uint64_t maxBytes,
                                                  std::uint64_t maxFiles, const modwire::WorkshopTarget& target);

// Receives one file of a sealed directory: its path, size and a reader of
// exactly its bytes, which fails with the context's error once it ends.
using WorkshopVisitor = std::function<Error(const std::string& path, std::int64_t size, ports::Reader& content)>;

// Proves the sealed directory to be the content recorded as digest, count
// and total for target, hashing every file, then visits every file in
// index order. Each file is closed after hashing and opened again for its
// visit, proved the same object unchanged before and after (so that what
// the visitor reads is what was hashed), which keeps the handles used
// independent of the item's size. The visitor's error is returned
// unchanged; every difference is MOD_FILE_CONFLICT. The directory is the
// caller's handle: read beneath it only, wherever it is moved meanwhile.
// Errors are mapped.
Result<WorkshopContent> ReadWorkshopContent(const Context& ctx, const fs::Dir& directory,
                                            const domain::Digest& digest, std::uint64_t count, std::uint64_t total,
                                            const WorkshopVisitor& visit, const modwire::WorkshopTarget& target);

struct WorkshopInspection {
  WorkshopContent index;
  std::optional<std::string> info;  // the item's top-level "Info.json", when it has one
};

// As ReadWorkshopContent, but without hashing the item's files: the
// structure, sizes, access and index are proved, and only a top-level
// "Info.json" is read (at most budget bytes when budget is above 0, else
// MOD_INVALID_INPUT joined with ErrWorkshopInfoTooLarge) and checked
// against its row.
Result<WorkshopInspection> InspectWorkshopContent(const Context& ctx, const fs::Dir& directory,
                                                  const domain::Digest& digest, std::uint64_t count,
                                                  std::uint64_t total, std::int64_t budget,
                                                  const modwire::WorkshopTarget& target);

// Right after a copy: the directory is still the private directory written,
// and "acf" and "index.json" are intact private files. Writes nothing.
Error SyncWorkshopContentAt(const Context& ctx, const fs::Dir& directory);

}  // namespace qb::modmanager::executor
