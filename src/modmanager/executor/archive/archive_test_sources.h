// Readers at offsets over a file or a text, for the tests of the walker and
// of the staging area.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modmanager/ports/streams.h"
#include "support/run_command.h"

namespace qb::modmanager::executor::modarchive::testutil {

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
    if (onRead_) onRead_(off);
    if (off >= data_.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::string data_;
  std::function<void(std::uint64_t)> onRead_;
};

// A zip made by the zip tool in dir, of the given files (path, content).
inline std::filesystem::path zipFiles(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& files) {
  auto src = dir / ("src-" + name);
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((src / path).parent_path());
    std::ofstream(src / path, std::ios::binary) << content;
  }
  auto [rc, out] = qb::test::RunCommand("cd " + src.string() + " && zip -q -X -r " + (dir / name).string() + " .");
  return rc == 0 ? dir / name : std::filesystem::path();
}

}  // namespace qb::modmanager::executor::modarchive::testutil
