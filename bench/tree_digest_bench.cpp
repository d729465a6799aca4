// The tree digest of a 10,000-file tree: a walk that never follows a link,
// the SHA-256 of every file and the digest of the sorted rows, against
// `find | xargs sha256sum` over the same tree.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "harness.h"
#include "modmanager/managedpaths/tree_digest.h"

namespace {

using namespace qb;

// Sizes spread from a few bytes to 64 KiB, 10,000 files in 100 folders of
// two levels: about 320 MiB.
void makeTree(const std::string& root) {
  std::mt19937_64 rng(7);
  std::vector<char> data(1 << 16);
  for (char& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < 10'000; ++i) {
    const std::string folder = root + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 100);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(rng() % data.size()));
  }
}

std::string treeDigest(const std::string& root) {
  auto dir = fs::Dir::Open(root);
  if (!dir) bench::Fatal(dir.error().Message());
  std::vector<modmanager::managedpaths::WorkshopFile> rows;
  std::array<char, 1 << 16> buf{};
  Error err = dir->Walk([&](const fs::WalkEntry& e) -> Error {
    if (e.type == fs::FileType::Directory) return {};
    if (e.type != fs::FileType::Regular) return Errorf("%s: not a regular file", e.path.str());
    auto f = QB_TRY(dir->OpenFile(e.path));
    crypto::Sha256 h;
    std::int64_t size = 0;
    for (;;) {
      std::size_t n = QB_TRY(f.Read(buf));
      if (n == 0) break;
      h.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
      size += static_cast<std::int64_t>(n);
    }
    const crypto::Sha256Digest d = h.Final();
    rows.push_back({e.path.str(), size, encoding::HexEncode(encoding::ByteView(d))});
    return {};
  });
  if (err) bench::Fatal(err.Message());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return modmanager::managedpaths::workshopTreeDigest(rows);
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const std::string root = dir.File("tree");
  makeTree(root);
  bench::Comparison c{.work = "tree digest of 10,000 files (about 320 MiB)", .unit = "s", .rounds = 5};
  c.ours = [&] { (void)treeDigest(root); };
  c.peer = "find | xargs sha256sum";
  c.theirs = [&] { bench::Shell("cd '" + root + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null"); };
  bench::Print(bench::Compare(c));
  return 0;
}
