// The folders of a fuzz target that extracts archives: each input's bytes
// in an archive file, held open, and a fresh empty staging folder, held too,
// in a box of its own beside it. After the extraction Check faults on
// anything that appeared beside the staging folder or beside the box, on an
// archive changed, and on anything below the staging folder that is not a
// folder or a regular file of one link (a symbolic link, a hard link to a
// file elsewhere, a device or a pipe: each a way out of the folder).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/fs/fs.h"
#include "support/fuzz_fault.h"

namespace qb::test {

class FuzzStaging {
 public:
  // Below TMPDIR (or /tmp), in a folder named after the target.
  explicit FuzzStaging(std::string_view name) {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/" + std::string(name) + ".XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) FuzzFault("cannot make the scratch folder");
    root_ = std::filesystem::canonical(dir);
  }
  ~FuzzStaging() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FuzzStaging(const FuzzStaging&) = delete;
  FuzzStaging& operator=(const FuzzStaging&) = delete;

  // The archive holding bytes and an empty staging folder, both held.
  void Begin(std::string_view bytes) {
    End();
    bytes_ = std::string(bytes);
    auto root = fs::Dir::Open(root_.string());
    if (!root) FuzzFault("cannot open the scratch folder", root.error());
    if (Error err = root->WriteFile(fs::RelPath::MustParse("archive"), bytes_); err) {
      FuzzFault("cannot write the archive", err);
    }
    std::filesystem::create_directories(stagingPath());
    auto archive = root->OpenFile(fs::RelPath::MustParse("archive"));
    auto staging = fs::Dir::Open(stagingPath());
    if (!archive || !staging) FuzzFault("cannot hold the archive or the staging folder");
    archive_.emplace(std::move(*archive));
    staging_.emplace(std::move(*staging));
  }

  const fs::File& archive() const { return *archive_; }
  const fs::Dir& staging() const { return *staging_; }
  std::string stagingPath() const { return (root_ / "box" / "staging").string(); }

  // What the staging folder holds: each regular file's path below it and
  // size. Faults as above.
  std::map<std::string, std::uint64_t> Check() const {
    only(root_, {"archive", "box"});
    only(root_ / "box", {"staging"});
    std::error_code ec;
    if (std::filesystem::file_size(root_ / "archive", ec) != bytes_.size()) FuzzFault("the archive changed");
    std::map<std::string, std::uint64_t> files;
    const std::filesystem::path staging = stagingPath();
    for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::file_status status = it->symlink_status();
      if (std::filesystem::is_directory(status)) continue;
      if (!std::filesystem::is_regular_file(status)) FuzzFault("a link or special file below the staging folder");
      if (it->hard_link_count() != 1) FuzzFault("a file below the staging folder has another link");
      files[std::filesystem::relative(it->path(), staging).string()] = it->file_size();
    }
    if (ec) FuzzFault("the staging folder cannot be walked");
    return files;
  }

  // Lets go of the files and removes them.
  void End() {
    archive_.reset();
    staging_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_ / "box", ignored);
    std::filesystem::remove(root_ / "archive", ignored);
  }

 private:
  static void only(const std::filesystem::path& dir, const std::set<std::string>& names) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) found.insert(e.path().filename().string());
    if (ec || found != names) FuzzFault("something appeared beside the staging folder");
  }

  std::filesystem::path root_;
  std::string bytes_;
  std::optional<fs::File> archive_;
  std::optional<fs::Dir> staging_;
};

}  // namespace qb::test
