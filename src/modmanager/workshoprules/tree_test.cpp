/*
 * Checks the sealed tree index, rule source parsing, path folding and the output path helpers,
 * mostly at their limits: the last accepted count or size next to the first refused one. The tree
 * tests build lists with filesOf, where entries differ only by path, so a refusal comes from the
 * paths or the limits. Errors are compared by code, because callers can tell a file conflict from
 * invalid input.
 */
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::workshoprules {
namespace {

// Has the length and lower case that a valid SHA-256 text needs; its value matters only to the
// digest test.
const std::string kHexA(64, 'a');

std::vector<nativeformat::SourceFile> filesOf(std::initializer_list<std::string> paths, std::uint64_t size = 1) {
  std::vector<nativeformat::SourceFile> out;
  for (const std::string& p : paths) out.push_back({p, size, kHexA});
  return out;
}

bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

TEST(SealedTree, RefusesWhatCannotBeInstalled) {
  // In order: no files, two names equal after folding, one directory spelled two ways, a file that
  // is also a parent, an upper-case digest, a parent step and a backslash.
  const std::vector<std::vector<nativeformat::SourceFile>> bad = {
      {},
      filesOf({"a.txt", "A.TXT"}),
      filesOf({"mods/x", "Mods/y"}),
      filesOf({"a", "a/b"}),
      {{"a.txt", 1, std::string(64, 'A')}},
      filesOf({"../a"}),
      filesOf({"a\\b"}),
  };
  for (const auto& files : bad) {
    Result<SealedTree> t = IndexSealedTree(files, 0, 0);
    // The condition keeps back() from being called on the empty first list.
    ASSERT_FALSE(t) << (files.empty() ? "" : files.back().Path.String());
    EXPECT_TRUE(hasCode(t.error(), domain::CodeFileConflict)) << t.error().Message();
  }
  EXPECT_FALSE(IndexSealedTree(filesOf({"a", "b", "c"}), 2, 0));
  EXPECT_TRUE(IndexSealedTree(filesOf({"a", "b"}), 2, 0));
}

TEST(SealedTree, CountLimit) {
  std::vector<nativeformat::SourceFile> files;
  // Spreads the files over 100 directories of 1000 each and reaches exactly the highest accepted
  // count.
  for (int i = 0; i < 100000; ++i) files.push_back({"d" + std::to_string(i % 100) + "/f" + std::to_string(i), 1, kHexA});
  Result<SealedTree> full = IndexSealedTree(files, 0, 0);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Count(), 100000u);
  // One file more is refused as a file conflict even though the caller set no limit of its own.
  files.push_back({"extra", 1, kHexA});
  Result<SealedTree> over = IndexSealedTree(files, 0, 0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(hasCode(over.error(), domain::CodeFileConflict));
}

TEST(SealedTree, ByteLimitIsInclusive) {
  // Three files of 10 bytes add up to 30, which a limit of 30 admits and one of 29 refuses at the
  // third file.
  auto files = filesOf({"a", "b", "c"}, 10);
  EXPECT_TRUE(IndexSealedTree(files, 0, 30));
  Result<SealedTree> over = IndexSealedTree(files, 0, 29);
  ASSERT_FALSE(over);
  EXPECT_TRUE(hasCode(over.error(), domain::CodeFileConflict));
}

TEST(SealedTree, IndexesKindsProgramsAndDigest) {
  // The input is deliberately unsorted. In byte order it becomes a/c/z.txt, a/y.EXE, b/x.dll, so
  // the first file is the text file and the first program is a/y.EXE, recognised despite its
  // upper-case extension.
  Result<SealedTree> t = IndexSealedTree(filesOf({"b/x.dll", "a/y.EXE", "a/c/z.txt"}), 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Kind("."), kDirectory);
  EXPECT_EQ(t->Kind("a"), kDirectory);
  EXPECT_EQ(t->Kind("a/c"), kDirectory);
  EXPECT_EQ(t->Kind("a/c/z.txt"), kFile);
  // Lookups do not fold: A/c is unknown although a/c exists.
  EXPECT_TRUE(t->Kind("A/c").String().empty());
  EXPECT_EQ(t->FirstProgramFile(), "a/y.EXE");
  EXPECT_EQ(t->Files().front().Path, "a/c/z.txt");
  EXPECT_EQ(t->TotalBytes(), 3u);
  EXPECT_FALSE(t->File("A/y.EXE"));
  EXPECT_TRUE(t->File("a/y.EXE"));

  Result<SealedTree> one = IndexSealedTree({{"a.txt", 3, kHexA}}, 0, 0);
  ASSERT_TRUE(one);
  // sha256 of "a.txt\t3\t" + 64 'a' + "\n", computed with sha256sum.
  EXPECT_EQ(one->Digest().String(), "95ac2c058ee6a21f0db3a95a452ca7aaf774fd3cc0b24e64b5eec809238cd0cb");
  EXPECT_EQ(one->FirstProgramFile(), "");

  const SealedTree absent;
  EXPECT_EQ(absent.Count(), 0u);
  // Even "." has no kind here, since indexing is what enters it.
  EXPECT_TRUE(absent.Kind(".").String().empty());
  EXPECT_TRUE(absent.Digest().empty());
}

TEST(RuleSource, Normalises) {
  struct Case {
    std::string_view target;
    std::string source;
    bool trailing;
  };
  // For "./" the trailing flag stays false, because the package root is handled before slashes are
  // looked at.
  const Case good[] = {{".", ".", false}, {"./", ".", false}, {"./Mods/", "Mods", true}, {"Mods", "Mods", false}};
  for (const Case& c : good) {
    Result<RuleSource> r = NormalizeRuleSource(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->Source, c.source);
    EXPECT_EQ(r->TrailingSlash, c.trailing);
  }
  // Mods// is refused because one slash is left after stripping, and the empty target is not taken
  // to mean the package root.
  for (std::string_view bad : {"Mods//", "/Mods", "", "a/../b", "a\\b"}) {
    Result<RuleSource> r = NormalizeRuleSource(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(hasCode(r.error(), domain::CodeInvalidInput));
  }
}

TEST(PathFolding, OneKeyPerName) {
  // é precomposed, e + combining acute, É, E + combining acute.
  const std::string keys[] = {foldPath("caf\xC3\xA9"), foldPath("cafe\xCC\x81"), foldPath("CAF\xC3\x89"),
                              foldPath("CAFE\xCC\x81")};
  // Folding evens out both case and the way an accent is composed, so all four spellings share one
  // key.
  for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(foldPath("k"), "K");
  EXPECT_EQ(foldPath("\xE2\x84\xAA"), "K");  // Kelvin sign
  EXPECT_EQ(foldPath("\xC5\xBF"), "S");      // long s
  EXPECT_EQ(foldPath("\xC3\x9F"), foldPath("\xE1\xBA\x9E"));  // ß and capital ß
  // Sharp s is not expanded to SS, so these stay two names. The literal is split because a hex
  // escape would otherwise take the following e as another digit.
  EXPECT_NE(foldPath("STRASSE"), foldPath("stra\xC3\x9F" "e"));
}

TEST(OutputPaths, OverlapTreesAndRoots) {
  EXPECT_TRUE(PathsOverlap("game/a", "game/a/b"));
  EXPECT_TRUE(PathsOverlap("game/a/b", "game/a"));
  EXPECT_TRUE(PathsOverlap("game/a", "game/a"));
  EXPECT_FALSE(PathsOverlap("game/a", "game/ab"));

  // The first two entries fold to GAME/B/X and GAME/B. The third repeats GAME/B and is dropped, so
  // game/b keeps its spelling and covers the longer root.
  EXPECT_EQ(DeduplicateOutputRoots({"game/B/x", "game/b", "Game/B"}), std::vector<std::string>{"game/b"});
  // game/a/c is dropped although game/a-b sorts between it and its parent, and game/a-b stays
  // because it is a sibling.
  EXPECT_EQ(DeduplicateOutputRoots({"game/z", "game/a-b", "game/a", "game/a/c"}),
            (std::vector<std::string>{"game/a", "game/a-b", "game/z"}));

  // A listed directory must be spelled as the files' own parents are: Mods clashes with mods/x but
  // agrees with Mods/x.
  EXPECT_TRUE(hasCode(ValidateOutputTree({"mods/x"}, {"Mods"}), domain::CodeFileConflict));
  EXPECT_FALSE(ValidateOutputTree({"Mods/x"}, {"Mods"}));
  EXPECT_TRUE(hasCode(ValidateOutputTree({"a/../b"}, {}), domain::CodeFileConflict));
  // The count is checked before any path, so this list gives invalid input and not the conflict
  // its duplicates would cause.
  EXPECT_TRUE(hasCode(ValidateOutputTree(std::vector<std::string>(100001, "a"), {}), domain::CodeInvalidInput));
}

}  // namespace
}  // namespace qb::modmanager::workshoprules
