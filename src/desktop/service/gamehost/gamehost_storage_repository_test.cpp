#include "desktop/service/gamehost/gamehost_storage_repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamehost/command/errors.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

TEST(RepositoryFolder, OnlyTheExecutorsEmptyFoldersCountAsNoBackupData) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    bool busy;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}, false},
           {"the three empty data folders", {"backups", "quarantine", ".staging"}, {}, false},
           {"a backups folder that holds something", {"backups/inst-a", ".staging"}, {}, true},
           {"an empty staging folder beside empty data folders", {"backups", ".staging"}, {}, false},
           {"one file", {}, {"note.txt"}, true},
           {"a file named like a data folder", {}, {"backups"}, true},
           {"a leftover archive in staging", {".staging"}, {".staging/op.zip.partial"}, true},
           {"another folder", {"saves"}, {}, true},
           {"a fourth entry after the three data folders", {"backups", "quarantine", ".staging", "zzz"}, {}, true},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const auto& d : c.dirs) stdfs::create_directories(dir.path() / d);
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "x";
    Error err = emptyRepositoryDirectory(dir.path().string());
    if (c.busy) {
      EXPECT_EQ(err, gamehost::ErrRepositoryBusy);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  test::TempDir dir;
  stdfs::create_directory_symlink(dir.path(), dir.path() / "backups");
  EXPECT_EQ(emptyRepositoryDirectory(dir.path().string()), gamehost::ErrRepositoryBusy) << "a link is not a folder";
  EXPECT_TRUE(emptyRepositoryDirectory((dir.path() / "missing").string())) << "a missing folder is an error";
}

TEST(RepositoryFolder, EntriesAreReadUpToTheLimit) {
  test::TempDir dir;
  for (int i = 0; i < 10; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";
  stdfs::create_directory(dir.path() / "d");
  auto some = boundedRepositoryEntries(dir.path().string(), 3);
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(some->size(), 3u);
  auto all = boundedRepositoryEntries(dir.path().string(), 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const fs::DirEntry& e) { return e.type == fs::FileType::Directory; }),
            1);
  stdfs::create_directory_symlink(dir.path() / "d", dir.path() / "link");
  EXPECT_FALSE(boundedRepositoryEntries((dir.path() / "link").string(), 1)) << "the folder itself is no link";
}

TEST(RepositoryFolder, TheDisplayPathIsTheLastElementCutTo150Characters) {
  EXPECT_EQ(repositoryDisplayPath("/srv/backups/QuillBrook"), "\u2026/QuillBrook");
  EXPECT_EQ(repositoryDisplayPath("/srv/backups/"), "\u2026/backups");
  EXPECT_EQ(repositoryDisplayPath("/" + std::string(200, 'a')), "\u2026/" + std::string(150, 'a'));
  // Counted in characters, never cut inside one.
  std::string wide;
  for (int i = 0; i < 160; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 150; ++i) kept += "\u00e9";
  EXPECT_EQ(repositoryDisplayPath("/x/" + wide), "\u2026/" + kept);
}

TEST(RepositoryFolder, TheOwnerMatchesOnlyARestrictedLinkFreeFolderOfTheCaller) {
  gamehost::backup::RepositoryIdentity seen{.OwnerIdentity = "S-1-22-1-1000", .ACLRestricted = true, .LinkFree = true};
  EXPECT_TRUE(repositoryOwnerMatches(seen, "s-1-22-1-1000"));
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1001"));
  seen.ACLRestricted = false;
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1000"));
  seen.ACLRestricted = true;
  seen.LinkFree = false;
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1000"));
}

}  // namespace
}  // namespace qb::desktop::service
