/*
 * Checks the two content proofs by rebuilding the exact byte string each one hashes and comparing
 * digests, so a change of field order, separator or number format fails here. Trees are written
 * into a temporary folder, opened as a held directory and passed to the proof functions. A
 * recording monitor captures the reported progress and can inject an error. Further cases cover
 * links, entrypoint normalisation, app identity and a folder above the staging being swapped while
 * proofs run.
 */
#include "gamehost/deploy/deployment/content_proof.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/errors.h"
#include "support/link_race.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deployment {
namespace {

namespace stdfs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a
// following proof or stat sees its full size. Binary mode keeps the byte counts exact.
void writeFile(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string hex(const crypto::Sha256Digest& d) { return encoding::HexEncode(encoding::ByteView(d.data(), d.size())); }
std::string raw(const crypto::Sha256Digest& d) { return std::string(d.begin(), d.end()); }

// The full-content proof as the format defines it, for (relative, content).
std::string fullProof(const std::vector<std::pair<std::string, std::string>>& files) {
  // Each file adds path length, path, size and the 32 raw digest bytes, not their hex form.
  // "Server.x86_64" holding "ELF" gives "13:Server.x86_64:3:" and then the digest. Files are taken
  // in the order given, so callers sort by path first.
  std::string input;
  for (const auto& [rel, content] : files) {
    input += std::to_string(rel.size()) + ":" + rel + ":" + std::to_string(content.size()) + ":" +
             raw(crypto::Sha256Sum(content));
  }
  return hex(crypto::Sha256Sum(input));
}

class RecordingMonitor final : public deploymentProofMonitor {
 public:
  void step(std::string_view name, bool completed) override {
    steps.push_back(std::string(name) + (completed ? ":done" : ":start"));
  }
  void work(std::int64_t, std::int64_t) override {}
  void totals(std::int64_t, std::int64_t, int) override {}
  void setProofMode(std::string_view) override {}
  Error observeHash(std::int64_t hashed, std::int64_t total) override {
    observed.emplace_back(hashed, total);
    return fail;
  }
  std::vector<std::string> steps;
  std::vector<std::pair<std::int64_t, std::int64_t>> observed;
  // Empty means success, so hashing runs on until a test assigns an error here.
  Error fail;
};

// The proofs over the tree at path, held beneath its parent as the
// deployment holds its staging beneath the storage root.
Result<fs::Dir> heldTree(const stdfs::path& path) {
  // Opening the parent and going down from it leaves the last path component to
  // openDeploymentTree, which is what lets a link at the tree's own root be refused.
  const fs::Dir parent = QB_TRY(fs::Dir::Open(path.parent_path().string()));
  return openDeploymentTree(parent, path.string());
}
// This overload runs the code under test; the one taking a file list computes the expected value
// independently.
Result<contentProof> fullProof(const stdfs::path& path, int workers, deploymentProofMonitor* monitor) {
  const fs::Dir held = QB_TRY(heldTree(path));
  return stagingContentProofWorkers(Background(), held, path.string(), workers, monitor);
}
Result<contentProof> steamProof(const stdfs::path& path, std::string_view app, const std::vector<std::string>& entries,
                                deploymentProofMonitor* monitor) {
  const fs::Dir held = QB_TRY(heldTree(path));
  return steamStagingContentProof(Background(), held, path.string(), app, entries, monitor);
}

class ContentProofTest : public ::testing::Test {
 protected:
  // The tree sits one level below the temporary folder, so tests can put links and decoy trees
  // beside it without making them part of the proof.
  stdfs::path root() const { return dir_.path() / "staging"; }
  test::TempDir dir_;
};

TEST_F(ContentProofTest, FullContent) {
  stdfs::create_directories(root() / "empty/deeper");
  RecordingMonitor monitor;
  auto empty = fullProof(root(), 4, &monitor);
  ASSERT_TRUE(empty) << empty.error().Message();
  // Folders add nothing to the hashed input, so a tree of empty folders proves as the SHA-256 of
  // no bytes.
  EXPECT_EQ(empty->proof, hex(crypto::Sha256Sum("")));
  EXPECT_EQ(empty->bytes, 0);

  // Many files so that all four workers take some.
  std::vector<std::pair<std::string, std::string>> files;
  // Sizes run from 0 to 39000 bytes, so a zero-length file is covered too.
  for (int i = 0; i < 40; ++i) {
    const std::string rel = "bin/f" + std::to_string(i);
    const std::string content(static_cast<size_t>(i * 1000), static_cast<char>('a' + i % 26));
    writeFile(root() / rel, content);
    files.emplace_back(rel, content);
  }
  writeFile(root() / "Server.x86_64", "ELF");
  files.emplace_back("Server.x86_64", "ELF");
  // Order is by byte value: "Server.x86_64" comes before "bin/f0", and "bin/f10" before "bin/f2".
  std::sort(files.begin(), files.end());
  auto proof = fullProof(root(), 4, &monitor);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(proof->proof, fullProof(files));
  std::int64_t total = 0;
  for (const auto& f : files) total += static_cast<std::int64_t>(f.second.size());
  EXPECT_EQ(proof->bytes, total);
  EXPECT_EQ(monitor.observed.back(), std::make_pair(total, total));
  // One worker must give the same result as four: the proof may not depend on which worker
  // finishes first.
  EXPECT_EQ(*fullProof(root(), 1, nullptr), *proof);

  // A modification time alone does not change it; a rename does.
  stdfs::last_write_time(root() / "Server.x86_64", stdfs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(fullProof(root(), 2, nullptr)->proof, proof->proof);
  stdfs::rename(root() / "Server.x86_64", root() / "Server2.x86_64");
  EXPECT_NE(fullProof(root(), 2, nullptr)->proof, proof->proof);

  // Nine is one above the largest accepted worker count.
  EXPECT_TRUE(Is(fullProof(root(), 9, nullptr).error(),
                 ErrGameDeploymentIdentityMismatch));
  // A progress error ends the proof.
  monitor.fail = Error::New("checkpoint refused");
  EXPECT_TRUE(Is(fullProof(root(), 4, &monitor).error(), monitor.fail));
}

TEST_F(ContentProofTest, LinksAnywhereAreRefused) {
  writeFile(root() / "a/file", "x");
  // The target lies inside the tree and is a regular file, yet the link is still refused.
  stdfs::create_symlink(root() / "a/file", root() / "a/link");
  EXPECT_TRUE(Is(fullProof(root(), 4, nullptr).error(),
                 ErrGameDeploymentIdentityMismatch));
  // Removed so that the refusals below can come only from the linked root.
  stdfs::remove(root() / "a/link");
  stdfs::create_directory_symlink(root(), dir_.path() / "linked");
  EXPECT_TRUE(Is(fullProof(dir_.path() / "linked", 4, nullptr).error(),
                 ErrGameDeploymentIdentityMismatch));
  EXPECT_TRUE(Is(steamProof(dir_.path() / "linked", "440", {}, nullptr).error(),
                 ErrGameDeploymentIdentityMismatch));
}

TEST_F(ContentProofTest, EntrypointList) {
  // Trimming and turning the backslash make the first entry equal to "bin/Server.exe", so the two
  // merge; blank entries are dropped.
  EXPECT_EQ(collectDeploymentEntrypoints({{" bin\\Server.exe ", "x"}, {"bin/Server.exe", "", "  "}}),
            (std::vector<std::string>{"bin/Server.exe", "x"}));
}

TEST_F(ContentProofTest, SteamHybrid) {
  // Depot 999 is listed before 1000 on purpose: the expected input below has them in string order,
  // 1000 first.
  const std::string manifest =
      "\"AppState\"\n{\n \"appid\" \"440\"\n \"buildid\" \"77\"\n \"InstalledDepots\"\n {\n"
      "  \"999\" { \"manifest\" \"5\" }\n  \"1000\" { \"manifest\" \"6\" }\n }\n}\n";
  writeFile(root() / "game/steamapps/appmanifest_440.acf", manifest);
  writeFile(root() / "game/srcds_run", "#!/bin/sh\n");
  const auto file_time = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(root() / "game/srcds_run", file_time);
  stdfs::last_write_time(root() / "game/steamapps/appmanifest_440.acf", file_time);

  RecordingMonitor monitor;
  auto proof = steamProof(root(), "440", {" game\\srcds_run "}, &monitor);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(proof->bytes, static_cast<std::int64_t>(manifest.size() + 10));

  // Read back through stat because the epoch of file_time_type is implementation-defined, and stat
  // shows the nanoseconds the filesystem really stored.
  const auto nanos = [](const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::to_string(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  };
  // The explicit length of 36 keeps the trailing NUL, which a plain C string conversion would
  // drop.
  std::string input("quillbrook:steamcmd-hybrid-proof:v1\0", 36);
  input += "app:440:build:77:depots:2:1000=6;999=5;" + raw(crypto::Sha256Sum(manifest)) + "entries:2:";
  const std::string rel_run = "game/srcds_run";
  const std::string rel_manifest = "game/steamapps/appmanifest_440.acf";
  input += std::to_string(rel_run.size()) + ":" + rel_run + ":10:" + nanos(root() / rel_run) + std::string(1, '\0');
  input += std::to_string(rel_manifest.size()) + ":" + rel_manifest + ":" + std::to_string(manifest.size()) + ":" +
           nanos(root() / rel_manifest) + std::string(1, '\0');
  // Only entrypoints carry a content digest here; the entries above are bound by path, size and
  // modification time.
  input += "entrypoints:1:14:game/srcds_run:10:" + raw(crypto::Sha256Sum("#!/bin/sh\n"));
  EXPECT_EQ(proof->proof, hex(crypto::Sha256Sum(input)));
  // Progress counts the 10 entrypoint bytes, not the whole tree that proof->bytes covers.
  EXPECT_EQ(monitor.observed, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 10}}));

  // Without entrypoints the hashing still reports its end.
  monitor.observed.clear();
  ASSERT_TRUE(steamProof(root(), "440", {}, &monitor));
  EXPECT_EQ(monitor.observed, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}}));

  // A modification time changes the Steam proof.
  stdfs::last_write_time(root() / "game/srcds_run", file_time - std::chrono::hours(1));
  EXPECT_NE(steamProof(root(), "440", {"game/srcds_run"}, nullptr)->proof, proof->proof);

  // 4294967296 is 2^32, one past the largest 32-bit value.
  for (const char* app : {"0", "4294967296", "x", ""}) {
    EXPECT_TRUE(Is(steamProof(root(), app, {}, nullptr).error(), ErrSteamVerifyFailed))
        << app;
  }
  auto other = steamProof(root(), "441", {}, nullptr);
  EXPECT_TRUE(Is(other.error(), ErrSteamVerifyFailed));
  // The file name now matches 441 while the content still says 440, so the appid inside must
  // decide.
  writeFile(root() / "game/steamapps/appmanifest_441.acf", manifest);
  EXPECT_NE(steamProof(root(), "441", {}, nullptr).error().Message().find(
                "appmanifest identifies another app"),
            std::string::npos);
  // A folder exists at the path but does not count as an entrypoint.
  stdfs::create_directories(root() / "game/bin");
  EXPECT_TRUE(Is(steamProof(root(), "440", {"game/bin"}, nullptr).error(),
                 ErrSteamEntrypointMissing));
}

// The staging lies in the instance's temporary folder, which the game's
// account writes: exchanging a folder above the staging with a link to a
// tree of the same shape makes the proof of the held staging fail or stay
// the staging's own, never a mix of the two trees.
TEST_F(ContentProofTest, AProofCoversTheHeldStagingWhateverAFolderAboveItNamesMeanwhile) {
  const stdfs::path tmp = dir_.path() / "tmp", staging = tmp / "game-deploy/release", victim = dir_.path() / "victim";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "bin/f" + std::to_string(i);
    writeFile(staging / rel, std::string(static_cast<size_t>(500 + i), 'r'));
    // Same paths and sizes as the staging, different bytes: only the digests can reveal a file
    // read from the wrong tree.
    writeFile(victim / "game-deploy/release" / rel, std::string(static_cast<size_t>(500 + i), 'v'));
    files.emplace_back(rel, std::string(static_cast<size_t>(500 + i), 'r'));
  }
  std::sort(files.begin(), files.end());
  const std::string want = fullProof(files);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Changing the owner to another account needs privileges, so the test stops here without them.
  ASSERT_EQ(::chown(tmp.c_str(), 60001, 60001), 0);
  // The staging is held from the anchor before the race begins.
  const fs::Dir anchor = *fs::Dir::Open(dir_.path().string());
  const fs::Dir held = *openDeploymentTree(anchor, staging.string());
  auto racer = test::LinkRacer::Start({.folder = (tmp / "game-deploy").string(),
                                       .decoy = (victim / "game-deploy").string(), .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int proven = 0;
  for (int i = 0; i < 40; ++i) {
    auto proof = stagingContentProofWorkers(Background(), held, staging.string(), 4, nullptr);
    if (!proof) continue;
    ++proven;
    EXPECT_EQ(proof->proof, want) << "round " << i;
  }
  const size_t swaps = racer->Stop();
  // Skipped rounds still count against this: all 40 must succeed, because the held handle no
  // longer resolves the folder being swapped.
  EXPECT_EQ(proven, 40) << "after " << swaps << " exchanges";
}

}  // namespace
}  // namespace qb::gamehost::deployment
