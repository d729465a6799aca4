// The take-back of a put-back tree of 20,000 small files (1 byte to 4 KiB,
// in 100 folders): every file replaced by a copy of the service's own,
// made durable with one flush of the file system per batch of copies and
// one at the end, against `cp -a` of the same tree followed by `sync`. As
// root the tree is another account's (the road of a real start, a lease
// asked for each file); otherwise it is the benchmark's own, open to
// others, which the take-back copies the same way.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "harness.h"
#include "platform/protected_folder.h"

namespace {

using namespace qb;

constexpr uid_t kOther = 60013;

void makeTree(const std::string& root) {
  std::mt19937_64 rng(11);
  std::vector<char> data(4096);
  for (char& c : data) c = static_cast<char>(rng());
  const bool root_user = ::geteuid() == 0;
  for (int d = 0; d < 100; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 200; ++i) {
      const std::string file = folder + "/f" + std::to_string(i) + ".bin";
      std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(1 + rng() % data.size()));
      if (root_user ? ::chown(file.c_str(), kOther, kOther) != 0 : ::chmod(file.c_str(), 0666) != 0) {
        qb::bench::Fatal("give away " + file);
      }
    }
    if (root_user && ::chown(folder.c_str(), kOther, kOther) != 0) qb::bench::Fatal("give away " + folder);
  }
}

}  // namespace

int main() {
  bench::ScratchDir dir;
  const std::string tree = dir.File("tree");
  const std::string copy = dir.File("tree.cp");
  bench::Comparison c{.work = "take-back of 20,000 small files", .unit = "s", .rounds = 5};
  c.prepare = [&] {
    std::filesystem::remove_all(tree);
    std::filesystem::remove_all(copy);
    makeTree(tree);
    bench::Shell("sync");
  };
  c.ours = [&] {
    auto held = fs::Dir::Open(tree);
    if (!held) bench::Fatal(held.error().Message());
    const platform::TakeBackRule rule{.names = {"*"}, .max_bytes = 1 << 20, .max_entries = 100'000};
    auto taken = platform::TakeBack(*held, true, rule);
    if (!taken) bench::Fatal(taken.error().Message());
  };
  c.peer = "cp -a + sync";
  c.theirs = [&] { bench::Shell("cp -a '" + tree + "' '" + copy + "' && sync"); };
  bench::Print(bench::Compare(c));
  return 0;
}
