// What outlives one download call: the identity of a download, its segment
// plan (layout EQUAL_EIGHT_V1), the part file it is written into, and the
// resume manifest beside it, loaded strictly (anything unusable is replaced
// by a fresh manifest) and written through a temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::download {

inline constexpr int kHTTPArtifactManifestVersion = 2;
inline constexpr const char* kHTTPArtifactLayout = "EQUAL_EIGHT_V1";
inline constexpr const char* kModeParallel = "PARALLEL";
inline constexpr const char* kModeSingle = "SINGLE";
inline constexpr int kHTTPArtifactSegments = 8;
inline constexpr std::size_t kHTTPArtifactManifestMaxBytes = 65536;

struct HTTPArtifactIdentity {
  std::string OperationID;
  std::string ReleaseID;
  std::string SourceID;
  int64_t SourceRevision = 0;
  std::string ArtifactID;
  int64_t SizeBytes = 0;
  std::string SHA256;       // 64 lower-case hex digits
  std::string URLIdentity;  // SHA-256 of the URL text, 64 lower-case hex digits

  friend bool operator==(const HTTPArtifactIdentity&, const HTTPArtifactIdentity&) = default;
};

struct HTTPArtifactSegment {
  int64_t Index = 0;
  int64_t Start = 0;
  int64_t End = 0;     // inclusive
  std::string SHA256;  // set once the range is complete

  int64_t Length() const { return End - Start + 1; }
  friend bool operator==(const HTTPArtifactSegment&, const HTTPArtifactSegment&) = default;
};

struct HTTPArtifactManifest {
  int64_t Version = kHTTPArtifactManifestVersion;
  std::string Layout = kHTTPArtifactLayout;
  HTTPArtifactIdentity Identity;
  std::string Mode = kModeParallel;
  std::vector<HTTPArtifactSegment> Completed;  // in the order of completion

  friend bool operator==(const HTTPArtifactManifest&, const HTTPArtifactManifest&) = default;
};

// min(size, 8) segments of equal length, the first size mod n one byte longer.
std::vector<HTTPArtifactSegment> HTTPArtifactPlan(int64_t size);

// The file a download writes at its offsets; created 0600 when missing and
// never truncated on opening.
class PartFile {
 public:
  PartFile() = default;
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Failures are "open_http_download".
  static Result<PartFile> Open(const std::string& path);

  bool valid() const { return fd_ >= 0; }
  Result<int64_t> Size() const;
  // To 0, then to size: "truncate_http_download".
  Error Reset(int64_t size, bool drop_content) const;
  // All of data at offset; a short write is a failure ("write_http_download").
  Error WriteAt(int64_t offset, std::string_view data) const;
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) const;
  Error Sync() const;   // "sync_http_download"
  // Starts writing length bytes at offset to the disk without waiting: the
  // flush before the manifest claims a segment then finds most of the
  // file's pages written. A hint only: its failure changes nothing, the
  // flush reports what the disk refused.
  void StartWriteback(int64_t offset, int64_t length) const;
  Error Close();        // "close_http_download"

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// SHA-256 of length bytes from start, as 64 lower-case hex digits. A
// cancellation stops it between reads (its cause); a read failure is
// "read_http_download"; a file that is too short dialer::ErrHTTPDigestMismatch.
Result<std::string> HashHTTPArtifactRange(const Context& ctx, const PartFile& file, int64_t start, int64_t length);

// Never fails: a usable manifest read from path, or a fresh one for the
// expected identity (PARALLEL, nothing completed).
HTTPArtifactManifest LoadHTTPArtifactManifest(const Context& ctx, const std::string& path, const PartFile& part,
                                              const std::vector<HTTPArtifactSegment>& plan,
                                              const HTTPArtifactIdentity& expected);
// Compact JSON in the format's key order; no completed segment is null.
std::string EncodeHTTPArtifactManifest(const HTTPArtifactManifest& manifest);
// Writes path + ".tmp" (0600) and renames it onto path. No flush: a lost or
// torn manifest is discarded at the next load.
Error PersistHTTPArtifactManifest(const std::string& path, const HTTPArtifactManifest& manifest);
// A missing file is success.
Error RemoveHTTPArtifactManifest(const std::string& path);

}  // namespace qb::gamehost::download
