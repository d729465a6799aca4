// Readers at offsets over a file or a text, for the tests of the walker and
// of the staging area.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::archive::test {

// Reads a file through pread, so it keeps no position of its own. A failed open leaves fd_ at -1,
// and the failure then shows up as size() -1 and as an error from ReadAt.
class fileSource final : public ports::ReaderAt {
 public:
  explicit fileSource(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~fileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  fileSource(const fileSource&) = delete;
  fileSource& operator=(const fileSource&) = delete;
  std::int64_t size() const {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::uint64_t off) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0) return Fail(Error::New("pread failed"));
    // pread reports the end as 0 bytes, which becomes ErrEndOfStream here. An empty buffer also
    // gives 0, but that is no end.
    if (n == 0 && !buf.empty()) return Fail(ports::ErrEndOfStream);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class memorySource final : public ports::ReaderAt {
 public:
  explicit memorySource(std::string data, std::function<void(std::uint64_t)> onRead = {})
      : data_(std::move(data)), onRead_(std::move(onRead)) {}
  std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }
  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::uint64_t off) override {
    // The hook runs before the range check and the copy, so it also sees reads past the end, and a
    // clock it advances moves while the read is in progress.
    if (onRead_) onRead_(off);
    if (off >= data_.size()) return Fail(ports::ErrEndOfStream);
    // Near the end the read is short: 10 bytes of data, offset 8 and a buffer of 4 give 2 bytes.
    // The check above keeps the subtraction from wrapping.
    std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::string data_;
  std::function<void(std::uint64_t)> onRead_;
};

}  // namespace qb::modmanager::executor::archive::test
