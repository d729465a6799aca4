// Bounded batches of a directory listing.
#include "base/fs/dir_batches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/temp_dir.h"

namespace qb::fs {
namespace {

// 148 files, one directory and one link make 150 names, read 64 at a time.
TEST(DirBatches, ReadsEveryNameOnceInBoundedBatchesAndReportsLinksAsLinks) {
  qb::test::TempDir tmp;
  auto dir = Dir::Open(tmp.path().string());
  ASSERT_TRUE(dir);
  std::set<std::string> made;
  for (int i = 0; i < 148; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_FALSE(dir->WriteFile(*RelPath::Parse(name), "x"));
    made.insert(name);
  }
  ASSERT_FALSE(dir->Mkdir(*RelPath::Parse("sub")));
  // The link points at a directory, so a listing that followed it would report Directory and fail
  // the type check below.
  ASSERT_EQ(symlinkat("sub", dir->fd(), "link"), 0);
  made.insert("sub");
  made.insert("link");

  auto listing = DirBatches::Open(*dir);
  ASSERT_TRUE(listing);
  std::set<std::string> seen;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto batch = listing->Next(64);
    ASSERT_TRUE(batch) << batch.error().Message();
    if (batch->empty()) break;
    sizes.push_back(batch->size());
    for (const DirEntry& e : *batch) {
      // insert answers false for a name already seen, so a repeat within a batch or across two
      // fails here; a missing name shows up when seen is compared with made.
      EXPECT_TRUE(seen.insert(e.name).second) << e.name;
      const FileType want = e.name == "sub"    ? FileType::Directory
                            : e.name == "link" ? FileType::Symlink
                                               : FileType::Regular;
      EXPECT_EQ(e.type, want) << e.name;
    }
  }
  EXPECT_EQ(seen, made);
  // 64 + 64 + 22 = 150. The empty batch that ends the loop is not recorded.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 22}));
}

TEST(DirBatches, ForEachEntryVisitsEveryNameAcrossBatchesUntilTold) {
  qb::test::TempDir tmp;
  auto dir = Dir::Open(tmp.path().string());
  ASSERT_TRUE(dir);
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(dir->WriteFile(*RelPath::Parse("f" + std::to_string(i)), "x"));

  std::set<std::string> seen;
  // The visitor answers false on a repeated name, which ends the walk.
  ASSERT_FALSE(ForEachEntry(*dir, 64, [&](const DirEntry& e) { return seen.insert(e.name).second; }));
  EXPECT_EQ(seen.size(), 150u);

  // A visitor that stops is not called again, and stopping is no failure.
  int calls = 0;
  // Call 70 is the sixth entry of the second batch, so stopping has to end the whole walk and not
  // just the current batch.
  ASSERT_FALSE(ForEachEntry(*dir, 64, [&](const DirEntry&) { return ++calls < 70; }));
  EXPECT_EQ(calls, 70);

  // A handle that lists nothing fails without a visit.
  calls = 0;
  EXPECT_TRUE(ForEachEntry(Dir(), 64, [&](const DirEntry&) { return ++calls > 0; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qb::fs
