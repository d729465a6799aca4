/*
 * Reads, writes and closes files through an owned descriptor, and trims an unfinished last line
 * from a file. File holds one descriptor, with -1 meaning none, and moving or closing it resets
 * that value so the descriptor is closed once. Failed system calls come back as sysError values
 * carrying the operation and the file's name. ReadAll is built on Read and so shares its retry
 * after EINTR.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs/internal.h"

namespace qb::fs {

using detail::sysError;

// Scans backwards in 64 KiB blocks for the last newline and truncates just after it. For
// "ab\ncd\0\0", size is 7 and pos ends at 3, so cut is 4 and nulBytes is 2. A file with no newline
// is cut to nothing.
Result<TornEnd> CutTornEnd(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sysError("stat", name, errno));
  const int64_t size = st.st_size;
  std::vector<char> buf(64 * 1024);
  int64_t pos = size;  // everything from pos on is past the last whole line
  bool inNulRun = true;
  TornEnd torn;
  while (pos > 0) {
    const int64_t from = pos > static_cast<int64_t>(buf.size()) ? pos - static_cast<int64_t>(buf.size()) : 0;
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(pos - from), from);
    // A failed or short read leaves the file untouched and reports nothing cut.
    if (n != pos - from) return TornEnd{};
    int64_t i = n;
    for (; i > 0; --i) {
      const char c = buf[static_cast<size_t>(i - 1)];
      if (c == '\n') break;
      if (inNulRun && c != '\0') {
        inNulRun = false;
        torn.nulBytes = size - (from + i);
      }
    }
    if (i > 0) {
      pos = from + i;
      break;
    }
    pos = from;
  }
  // No other byte was met after the last newline, so the whole tail, possibly empty, is NULs.
  if (inNulRun) torn.nulBytes = size - pos;
  torn.cut = size - pos;
  if (torn.cut == 0) return torn;
  if (::ftruncate(fd, pos) != 0) return Fail(sysError("truncate", name, errno));
  return torn;
}

File::File(File&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) detail::takeHandle(fd_, name_, other.fd_, other.name_);
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(sysError("read", name_, errno));
  }
}

Result<std::string> File::ReadAll(uint64_t max) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Fail(sysError("stat", name_, errno));
  // The size is only a hint (it may grow while we read), but a file already
  // past the cap is refused without reading it.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max) {
    return Fail(sysError("read", name_, EFBIG));
  }
  std::string out;
  uint64_t hint = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(hint, max)) + 1);
  char buf[64 * 1024];
  while (true) {
    // Ask for one byte past the cap at most, so a longer file shows itself.
    uint64_t remaining = max - out.size();
    // With max 10, a 10-byte file is read with want 11, then want 1, which returns 0 and ends the
    // loop. An eleventh byte would fail with EFBIG.
    size_t want = remaining >= sizeof buf ? sizeof buf : static_cast<size_t>(remaining) + 1;
    size_t n = QB_TRY(Read(std::span<char>(buf, want)));
    if (n == 0) break;
    if (out.size() + n > max) return Fail(sysError("read", name_, EFBIG));
    out.append(buf, n);
  }
  return out;
}

Error File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name_, errno);
    }
    // write may take only part of data, so the loop goes on with the rest. After an error, earlier
    // parts may already be in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::Sync() {
  if (fsync(fd_) != 0) return sysError("sync", name_, errno);
  return {};
}

Result<FileInfo> File::Info() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return Fail(sysError("stat", name_, errno));
  return detail::infoFromStat(st);
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so neither a second Close nor the destructor can close a number that
  // may since have been reused.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so no retry.
  if (::close(fd) != 0 && errno != EINTR) return sysError("close", name_, errno);
  return {};
}

}  // namespace qb::fs
