/*
 * Makes a uniquely named folder with mkdtemp and holds its path as the sole sign of ownership. An
 * empty path_ means there is nothing to remove, which is how moved-from objects stay harmless. The
 * destructor and move assignment both clean up through remove(), which swallows errors because
 * neither may throw.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace qb::test {

namespace {
std::filesystem::path defaultParent() {
  const char* base = std::getenv("TMPDIR");
  return (base != nullptr && *base != '\0') ? base : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(defaultParent()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  // mkdtemp overwrites the six X characters in place, so it needs a mutable string of our own.
  std::string tmpl = (parent / "qb-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("create temporary directory: " + std::string(std::strerror(errno)));
  }
  path_ = tmpl;
}

TempDir::~TempDir() { remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    // exchange guarantees that other ends up empty; a plain move leaves a path in an unspecified
    // state.
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may leave read-only folders behind; make them writable so the
  // removal does not stop half-way.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows symlinks and so does permissions, so without the symlink test a link
    // could change the mode of a folder outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The walk yields only what lies below path_, so the top folder needs its own call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::string TempDir::File(std::string_view name) const { return (path_ / name).string(); }

std::filesystem::path TempDir::Write(std::string_view name, std::string_view contents) const {
  auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closing first flushes the buffer, so the check below also sees a late write failure.
  out.close();
  if (!out) throw std::runtime_error("write " + full.string());
  return full;
}

}  // namespace qb::test
