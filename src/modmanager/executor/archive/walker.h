// The archive walker: reads one downloaded mod artifact (a single raw file, a
// ZIP archive or a gzip-compressed tar archive) and hands each regular file in
// it, with its checked relative path and exact size, to a visitor, one at a
// time, in stored order. It writes nothing, never accepts a link, and bounds
// everything a hostile artifact could inflate: its size, its entries, the
// expanded total and ratio, every read's duration and the whole walk's time.
//
//   QB_CHECK(modarchive::Walk(ctx, {.Format = modarchive::FormatZip, .Reader = &file, .Size = size}, {},
//                          [&](const modarchive::Entry& e, ports::Reader& body) { return stage(e, body); }));
//
// Besides a context end and the visitor's own errors, its only failures are
// the bare codes MOD_INVALID_INPUT (a malformed call) and MOD_FILE_CONFLICT
// (anything wrong with the artifact).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::modarchive {

struct FormatValues {
  static constexpr std::array<std::string_view, 3> kValues = {"RAW", "ZIP", "TAR_GZ"};
};
using Format = domain::TextEnum<FormatValues>;
inline const Format FormatRaw = "RAW";
inline const Format FormatZip = "ZIP";
inline const Format FormatTarGz = "TAR_GZ";

inline constexpr std::int64_t kMaxPackageBytes = std::int64_t{2} << 30;
inline constexpr std::int64_t kMaxExpandedBytes = std::int64_t{8} << 30;
inline constexpr std::int64_t kMaxEntries = 100000;
inline constexpr std::int64_t kMaxRatio = 200;
inline constexpr Duration kMaxIdleTimeout = std::chrono::seconds(120);
inline constexpr Duration kWalkDeadline = std::chrono::hours(2);

// The artifact. The caller owns the reader.
struct Input {
  modarchive::Format Format;
  ports::ReaderAt* Reader = nullptr;
  std::int64_t Size = 0;
  // For RAW, the path under which the single file is reported; empty for
  // the other formats.
  domain::RelativePath RawPath;
};

// Bounds of one walk. Zero takes the default, which is also the maximum.
struct Limits {
  std::int64_t PackageBytes = 0;
  std::int64_t ExpandedBytes = 0;
  std::int64_t Entries = 0;  // files and directories together
  std::int64_t Ratio = 0;
  Duration IdleTimeout{0};   // longest time a single read may take

  // False when a limit is negative or above its maximum; otherwise fills
  // in the defaults.
  bool normalize();
};

struct Entry {
  domain::RelativePath Path;  // as stored, already validated
  std::int64_t Size = 0;      // exact uncompressed length
};

// Gets a reader of exactly entry.Size bytes; must consume what it needs
// before returning, since the next entry comes from the same stream. What a
// visitor stores is provisional until Walk succeeds.
using Visitor = std::function<Error(const Entry& entry, ports::Reader& body)>;

Error Walk(const Context& parent, const Input& input, Limits limits, const Visitor& visit, const Clock& clock);

}  // namespace qb::modmanager::executor::modarchive
