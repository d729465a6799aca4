/*
 * Splits an artifact into byte ranges, stores their bytes in one part file and records the
 * finished ranges in a JSON manifest, so that an interrupted download can resume. The plan fixes
 * the ranges, PartFile writes and reads them by offset, and the manifest holds a SHA-256 for each
 * completed one. Loading believes the manifest only after checking it against the expected
 * identity, the same plan and the bytes in the part file. Filesystem failures in the part file and
 * in manifest writes come back as dialer errors naming the operation, whereas an unusable manifest
 * just means starting with no completed ranges.
 */
#include "gamehost/deploy/download/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto/sha256.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "platform/file_handle.h"

namespace qb::gamehost::download {

// The identity ties saved progress to one artifact: loading compares it with the expected one, and
// a mismatch discards the recorded segments.
QB_JSON_FIELDS(HTTPArtifactIdentity, json::field("operation_id", &HTTPArtifactIdentity::OperationID),
               json::field("release_id", &HTTPArtifactIdentity::ReleaseID),
               json::field("source_id", &HTTPArtifactIdentity::SourceID),
               json::field("source_revision", &HTTPArtifactIdentity::SourceRevision),
               json::field("artifact_id", &HTTPArtifactIdentity::ArtifactID),
               json::field("size_bytes", &HTTPArtifactIdentity::SizeBytes),
               json::field("sha256", &HTTPArtifactIdentity::SHA256),
               json::field("url_identity", &HTTPArtifactIdentity::URLIdentity));

QB_JSON_FIELDS(HTTPArtifactSegment, json::field("index", &HTTPArtifactSegment::Index),
               json::field("start", &HTTPArtifactSegment::Start), json::field("end", &HTTPArtifactSegment::End),
               json::field("sha256", &HTTPArtifactSegment::SHA256));

QB_JSON_FIELDS(HTTPArtifactManifest, json::field("format_version", &HTTPArtifactManifest::Version),
               json::field("layout", &HTTPArtifactManifest::Layout),
               json::field("identity", &HTTPArtifactManifest::Identity),
               json::field("mode", &HTTPArtifactManifest::Mode),
               json::field("completed_segments", &HTTPArtifactManifest::Completed, json::nullempty));

namespace {

// Keeps the error number, so the deployment's error record can name it.
Error errnoError(const char* what) {
  // Taken first, because building the message can itself change errno.
  const int code = errno;
  return Error::Typed(std::string(what) + ": " + std::strerror(code), fs::PathError{what, "", code});
}

}  // namespace

// Splits the size evenly and gives the first r segments one byte more, so the ranges touch without
// gap or overlap. End is inclusive. With eight segments, 20 bytes give q = 2 and r = 4: 0-2, 3-5,
// 6-8, 9-11, then 12-13 up to 18-19. Capping n at size keeps every segment non-empty.
std::vector<HTTPArtifactSegment> HTTPArtifactPlan(int64_t size) {
  std::vector<HTTPArtifactSegment> plan;
  if (size <= 0) return plan;
  const int64_t n = std::min<int64_t>(size, kHTTPArtifactSegments);
  const int64_t q = size / n;
  const int64_t r = size % n;
  int64_t start = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = q + (i < r ? 1 : 0);
    plan.push_back({.Index = i, .Start = start, .End = start + len - 1, .SHA256 = ""});
    start += len;
  }
  return plan;
}

// The source is left at -1, so only one object ever closes the descriptor.
PartFile::PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
PartFile& PartFile::operator=(PartFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
// A close error is lost here; call Close first where it matters.
PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PartFile> PartFile::Open(const std::string& path) {
  // There is no O_TRUNC, since bytes from an earlier attempt must survive for the resume.
  // O_NOFOLLOW makes the open fail when the last path component is a symlink.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(dialer::FilesystemError("open_http_download", errnoError("open part file")));
  return PartFile(fd);
}

Result<int64_t> PartFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(dialer::FilesystemError("read_http_download", errnoError("stat part file")));
  return static_cast<int64_t>(st.st_size);
}

// Gives the file its full length up front, so its size says nothing about how much has arrived.
// Cutting to zero first makes the old bytes read as zeros; without drop_content, those within the
// new size stay.
Error PartFile::Reset(int64_t size, bool drop_content) const {
  if (drop_content && ::ftruncate(fd_, 0) != 0) {
    return dialer::FilesystemError("truncate_http_download", errnoError("truncate part file"));
  }
  if (::ftruncate(fd_, size) != 0) {
    return dialer::FilesystemError("truncate_http_download", errnoError("size part file"));
  }
  return {};
}

// Positional writes leave the shared file offset alone, so segments can be written in any order. A
// partial write continues where it stopped: if 60 of 100 bytes at offset 500 are taken, the next
// call writes 40 at 560.
Error PartFile::WriteAt(int64_t offset, std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      return dialer::FilesystemError("write_http_download",
                                     n < 0 ? errnoError("write part file") : Error::New("short write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// May return fewer bytes than asked, and 0 at end of file, so callers must loop.
Result<size_t> PartFile::ReadAt(int64_t offset, char* buf, size_t len) const {
  while (true) {
    ssize_t n = ::pread(fd_, buf, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(dialer::FilesystemError("read_http_download", errnoError("read part file")));
    return static_cast<size_t>(n);
  }
}

Error PartFile::Sync() const {
  if (::fsync(fd_) != 0) return dialer::FilesystemError("sync_http_download", errnoError("sync part file"));
  return {};
}

// The result is dropped, so returning from here proves nothing about the disk; Sync is the call
// that reports.
void PartFile::StartWriteback(int64_t offset, int64_t length) const {
  (void)platform::StartWriteback(fd_, offset, length);
}

Error PartFile::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so that neither the destructor nor a second Close can close a number
  // the system may have reused, even when this close fails.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return dialer::FilesystemError("close_http_download", errnoError("close part file"));
  return {};
}

Result<std::string> HashHTTPArtifactRange(const Context& ctx, const PartFile& file, int64_t start, int64_t length) {
  crypto::Sha256 hasher;
  // A whole artifact passes through here once more at the end of every
  // download: reads of 1 MiB keep the calls few, and stay short enough for a
  // cancellation to be seen between them.
  constexpr size_t kReadSize = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kReadSize]);
  int64_t offset = start;
  int64_t left = length;
  while (left > 0) {
    if (ctx.Err()) return Fail(Cause(ctx));
    // The last read is cut to what is left, so bytes of the next segment never enter the digest:
    // 2.5 MiB is read as 1, 1 and 0.5.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kReadSize)));
    auto n = file.ReadAt(offset, buf.get(), want);
    if (!n) {
      // A cancellation takes precedence over the read error that came with it.
      if (ctx.Err()) return Fail(Cause(ctx));
      return Fail(n.error());
    }
    // The file ended before the range did. Without this exit, left would stop shrinking and the
    // loop would never finish.
    if (*n == 0) return Fail(dialer::ErrHTTPDigestMismatch);
    hasher.Update(std::string_view(buf.get(), *n));
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  auto digest = hasher.Final();
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// All or nothing: a single bad field or segment, an unreadable file or a cancellation gives the
// empty manifest, and the caller sees no error. Completed segments are read and hashed again, so
// the cost grows with the progress saved.
HTTPArtifactManifest LoadHTTPArtifactManifest(const Context& ctx, const std::string& path, const PartFile& part,
                                              const std::vector<HTTPArtifactSegment>& plan,
                                              const HTTPArtifactIdentity& expected) {
  HTTPArtifactManifest fresh;
  fresh.Identity = expected;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fresh;
  // The extra byte reveals an oversized file: reading it makes got exceed the limit.
  std::string data(kHTTPArtifactManifestMaxBytes + 1, '\0');
  size_t got = 0;
  bool read_ok = true;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) read_ok = false;
  if (!read_ok || got > kHTTPArtifactManifestMaxBytes) return fresh;
  data.resize(got);

  auto decoded = json::Unmarshal<HTTPArtifactManifest>(data, json::DecodeOptions::Strict());
  if (!decoded) return fresh;
  const HTTPArtifactManifest& m = *decoded;
  if (m.Version != kHTTPArtifactManifestVersion || m.Layout != kHTTPArtifactLayout || !(m.Identity == expected)) {
    return fresh;
  }
  if ((m.Mode != kModeParallel && m.Mode != kModeSingle) || m.Completed.size() > plan.size()) return fresh;
  auto size = part.Size();
  // Reset sets the part file to the full size, so any other length means it does not belong to
  // this manifest.
  if (!size || *size != expected.SizeBytes) return fresh;
  std::vector<bool> seen(plan.size(), false);
  for (const auto& seg : m.Completed) {
    // Must come before the index is used on seen and plan, since it is read from disk.
    if (seg.Index < 0 || seg.Index >= static_cast<int64_t>(plan.size())) return fresh;
    const auto i = static_cast<size_t>(seg.Index);
    // The count check alone would let one segment be listed twice.
    if (seen[i]) return fresh;
    seen[i] = true;
    if (seg.Start != plan[i].Start || seg.End != plan[i].End || seg.SHA256.size() != 64) return fresh;
    auto digest = HashHTTPArtifactRange(ctx, part, seg.Start, seg.Length());
    if (!digest || *digest != seg.SHA256) return fresh;
  }
  return m;
}

std::string EncodeHTTPArtifactManifest(const HTTPArtifactManifest& manifest) {
  return json::Marshal(manifest).value_or("");
}

// Writes a sibling file and renames it over the old manifest, so a reader finds either the old or
// the new one, never a half-written one. Calls for the same path share the ".tmp" name and must
// not overlap.
Error PersistHTTPArtifactManifest(const std::string& path, const HTTPArtifactManifest& manifest) {
  auto encoded = json::Marshal(manifest);
  if (!encoded) return dialer::FilesystemError("write_http_manifest", encoded.error());
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return dialer::FilesystemError("write_http_manifest", errnoError("create manifest"));
  std::string_view left = *encoded;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before the close, which could overwrite errno.
      Error err = dialer::FilesystemError("write_http_manifest", errnoError("write manifest"));
      ::close(fd);
      return err;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Close can report a delayed write error; returning here leaves the previous manifest in place.
  if (::close(fd) != 0) return dialer::FilesystemError("write_http_manifest", errnoError("close manifest"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return dialer::FilesystemError("promote_http_manifest", errnoError("rename manifest"));
  }
  return {};
}

Error RemoveHTTPArtifactManifest(const std::string& path) {
  // A manifest that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return dialer::FilesystemError("remove_http_manifest", errnoError("remove manifest"));
  }
  return {};
}

}  // namespace qb::gamehost::download
