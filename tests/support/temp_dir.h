// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
//
//   qb::test::TempDir dir;
//   auto db = dir.path() / "service.db";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::test {

class TempDir {
 public:
  // Creates a fresh, empty directory (mode 0700) under $TMPDIR, or /tmp.
  // Throws std::runtime_error when it cannot be created, failing the test.
  TempDir();
  // The same under parent: for a test that needs a disk file system's
  // behaviour where $TMPDIR may be a tmpfs (inode numbers handed out again,
  // inode generations).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // path() / name, as text, for APIs that take strings.
  std::string File(std::string_view name) const;

  // Writes contents to path() / name (creating parent folders) and returns the
  // full path.
  std::filesystem::path Write(std::string_view name, std::string_view contents) const;

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace qb::test
