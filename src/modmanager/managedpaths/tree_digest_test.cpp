/*
 * Compares tree digests with fixed expected values and checks that row order matters. The rows
 * reuse a few known content hashes, so no file has to be read or hashed.
 */
#include "modmanager/managedpaths/tree_digest.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::modmanager::managedpaths {
namespace {

// SHA-256 of "abc", "" and "hello" and "x".
constexpr const char* kABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Serves twice: as the content hash of a zero-byte file and as the digest expected for a tree
// without rows.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kX = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

// Expected digests worked out apart from this code, from the line form
// "%s\t%d\t%s\n" over the rows as given.
TEST(WorkshopTreeDigest, OverTheLinesOfTheRowsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<WorkshopFile> rows;
    const char* digest;
  };
  // The path goes into the hash as its raw UTF-8 bytes, which the accented name pins.
  const std::vector<Case> cases = {
      {"no rows", {}, kEmpty},
      {"three rows",
       {{"a/b.txt", 3, kABC}, {"a/c", 0, kEmpty}, {"b", 5, kHello}},
       "ae7bb687b8bc9dd4fb28cbd4b4e24e04919445f7760b4f92365dc9f85f17dcc8"},
      {"a UTF-8 path",
       {{"Mods/\xc3\xa9t\xc3\xa9.pak", 1, kX}},
       "b474d6bb2ebd13b2b89835a1be76f338618e3d494881d9f8fb23d7a614c9f949"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workshopTreeDigest(c.rows), c.digest) << c.name;
  }
}

TEST(WorkshopTreeDigest, TheOrderGivenIsTheOrderDigested) {
  std::vector<WorkshopFile> rows = {{"a/b.txt", 3, kABC}, {"a/c", 0, kEmpty}, {"b", 5, kHello}};
  const std::string sorted = workshopTreeDigest(rows);
  // The same three rows with first and last exchanged must give another digest, so sorting inside
  // the function would fail here.
  std::swap(rows[0], rows[2]);
  EXPECT_NE(workshopTreeDigest(rows), sorted);
}

}  // namespace
}  // namespace qb::modmanager::managedpaths
