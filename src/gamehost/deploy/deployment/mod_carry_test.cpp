/*
 * Drives the mod carry against real directories, links and pipes on disk. A fixture gives each
 * test its own install, candidate and config directories; mod files are written into the install,
 * read through diskFiles and copied beneath the candidate's held root. Digests of files on disk
 * come from the sha256sum program, so a copy is not judged by the code that made it. The tool
 * stage tests go through create, fill, secure and clear, and the identity answered by the creation
 * is what the later move checks. The last test changes an owner and a user id, so it needs the
 * privilege to do both.
 */
#include "gamehost/deploy/deployment/mod_carry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/mod_test_files.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "modmanager/domain/values.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deployment {
namespace {

namespace fsys = std::filesystem;
namespace mports = modmanager::ports;
using modmanager::domain::HasCode;

// Hex digest of the text, the form OwnedFile.SHA256 holds. It compares equal to sha256sum's
// output, so both kinds can meet in one expectation.
std::string sha(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

// The stream is a temporary that closes at the end of its statement, so the bytes can be read back
// as soon as the call returns. An existing file is truncated first.
void writeFile(const fsys::path& p, std::string_view body) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// sha256sum's answer for a file: the independent digest the copies are held to.
std::string sha256sum(const fsys::path& p) {
  // The path is put between single quotes, so it must not contain one itself.
  auto [rc, out] = test::RunCommand("sha256sum '" + p.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  // The digest comes first on the line, 64 hex digits, with the file name after it.
  return out.substr(0, 64);
}

// The digest is taken from body and not from a file, so passing a body unlike the bytes on disk
// describes a mod file that changed after it was committed.
ModOwnedFile owned(std::string root, std::string rel, std::string body, bool mut = false) {
  return {.Root = std::move(root), .RelativePath = std::move(rel), .Owners = {}, .SHA256 = sha(body), .Mutable = mut};
}

using modtest::diskFiles;

// All three directories exist before a test body runs, and their paths are derived from tmp_ on
// each call.
class ModCarryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(install());
    fsys::create_directories(candidate());
    fsys::create_directories(config());
  }
  fsys::path install() const { return tmp_.path() / "install"; }
  fsys::path candidate() const { return tmp_.path() / "stage" / "game-update-op"; }
  fsys::path config() const { return tmp_.path() / "config"; }
  // Dereferences the result unchecked, which relies on SetUp having made the directory.
  fs::Dir candidateRoot() const { return *fs::Dir::Open(candidate().string()); }

  test::TempDir tmp_;
  Context ctx_ = Background();
};

TEST_F(ModCarryTest, ProtectedPathsRefuseModsOnOrAroundThemIgnoringCase) {
  // Protected paths carry their root as a lower-case first component, while a mod file names it
  // apart: INSTALL with Saves/mod.dat has to be matched against install/Saves.
  const std::vector<std::string> guarded = {"install/Saves", "install/game/server.exe", "config/server.ini"};
  struct Case {
    const char* name;
    ModOwnedFile file;
    std::string code;  // empty: accepted
  };
  // Containment counts both ways: Saves/mod.dat lies below install/Saves, and game lies above
  // install/game/server.exe. The mutable flag refuses only under INSTALL, as the same flag on the
  // CONFIG file mods.json is accepted.
  const std::vector<Case> cases = {
      {"below a mutable root", owned("INSTALL", "Saves/mod.dat", "x"), "MOD_FILE_CONFLICT"},
      {"below a mutable root in other case", owned("INSTALL", "saves/mod.dat", "x"), "MOD_FILE_CONFLICT"},
      {"a parent of a required entrypoint", owned("INSTALL", "game", "x"), "MOD_FILE_CONFLICT"},
      {"the rendered config itself", owned("CONFIG", "SERVER.INI", "x"), "MOD_FILE_CONFLICT"},
      {"a mutable install file", owned("INSTALL", "Mods/a.cfg", "x", true), "MOD_FILE_CONFLICT"},
      {"an invalid path", owned("INSTALL", "Mods/../a.pak", "x"), "MOD_INVALID_INPUT"},
      {"a file beside the protected ones", owned("INSTALL", "Mods/a.pak", "x"), ""},
      {"a mutable config file", owned("CONFIG", "mods.json", "x", true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModSet set;
    set.Files = {c.file};
    Error err = protectModTargets(guarded, set);
    if (c.code.empty()) {
      // An Error is true when it holds a failure, so EXPECT_FALSE on one expects success, here and
      // in the tests below.
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(HasCode(err, modmanager::domain::ErrorCode(c.code))) << err.Message();
    }
  }
  // No path is protected in this call, so the conflict can only come from the two targets clashing
  // with each other.
  ModSet twins;
  twins.Files = {owned("INSTALL", "Mods/A.pak", "x"), owned("INSTALL", "mods/a.pak", "y")};
  EXPECT_TRUE(HasCode(protectModTargets({}, twins), "MOD_FILE_CONFLICT")) << "one object on a case-blind volume";
}

TEST_F(ModCarryTest, CandidatePathChecksRefuseLinksAndWrongKinds) {
  fsys::create_directories(candidate() / "Mods" / "dir.pak");
  writeFile(candidate() / "plain", "file");
  // The link leads to an existing directory that has no x in it. A walk that followed it would
  // stop at a missing step and wrongly accept link/x.
  fsys::create_directory_symlink(tmp_.path(), candidate() / "link");
  writeFile(candidate() / "Mods" / "ok.pak", "ok");
  // A pipe is neither a directory nor a regular file, and a plain blocking open for reading would
  // wait for a writer, so the check has to refuse it without hanging.
  ASSERT_EQ(::mkfifo((candidate() / "fifo").c_str(), 0600), 0);
  fs::Dir root = candidateRoot();
  struct Case {
    const char* path;
    bool ok;
  };
  // The refusals cover both positions: plain/x fails on a regular file before the last step,
  // Mods/dir.pak on a directory as the last one.
  for (const Case& c : {Case{"Mods/new.pak", true}, Case{"absent/deeper/x", true}, Case{"Mods/ok.pak", true},
                        Case{"Mods/dir.pak", false}, Case{"plain/x", false}, Case{"link/x", false},
                        Case{"link", false}, Case{"fifo", false}}) {
    SCOPED_TRACE(c.path);
    Error err = validateCandidateModPath(root, c.path);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (!c.ok) EXPECT_TRUE(HasCode(err, "MOD_FILE_CONFLICT"));
  }
}

TEST_F(ModCarryTest, CopiesModFilesByteForByteAndVerifiesACopyLeftByAnInterruption) {
  const std::string big(3 << 20, 'm');
  writeFile(install() / "Mods" / "big.pak", big);
  writeFile(install() / "BepInEx" / "plugins" / "a.dll", "plugin");
  diskFiles source(install(), config());
  fs::Dir root = candidateRoot();
  // Both pairs must deduce the same type for the list, hence the explicit std::string around
  // plugin.
  for (const auto& [rel, body] : {std::pair{"Mods/big.pak", big}, std::pair{"BepInEx/plugins/a.dll", std::string("plugin")}}) {
    Result<std::uint64_t> n = copyCandidateModFile(ctx_, root, source, owned("INSTALL", rel, body), 1ULL << 30);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, body.size());
    EXPECT_EQ(sha256sum(candidate() / rel), sha256sum(install() / rel));
    struct stat st{};
    ASSERT_EQ(::stat((candidate() / rel).c_str(), &st), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so a stray one of
    // those fails the test too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // A second run finds the copy, verifies it and counts nothing.
  Result<std::uint64_t> again = copyCandidateModFile(ctx_, root, source, owned("INSTALL", "Mods/big.pak", big), 10);
  // The budget was 10 bytes for a file of 3145728, so this succeeds only because a copy already
  // present is not charged.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0u);
  // A copy cut short by a crash fails its verification.
  writeFile(candidate() / "Mods" / "half.pak", big.substr(0, 100));
  // The live file is whole and matches the digest, which leaves the 100 bytes in the candidate as
  // the only reason to refuse.
  writeFile(install() / "Mods" / "half.pak", big);
  Result<std::uint64_t> half = copyCandidateModFile(ctx_, root, source, owned("INSTALL", "Mods/half.pak", big), 1ULL << 30);
  ASSERT_FALSE(half);
  EXPECT_TRUE(HasCode(half.error(), "MOD_FILE_CONFLICT"));
}

TEST_F(ModCarryTest, AFailedCopyLeavesNoPartialFile) {
  const std::string body(1 << 20, 'z');
  writeFile(install() / "Mods" / "z.pak", body);
  diskFiles source(install(), config());
  fs::Dir root = candidateRoot();

  // The digest is right and the file has 1048576 bytes against a budget of 4096, so the budget
  // alone refuses it.
  Result<std::uint64_t> tight = copyCandidateModFile(ctx_, root, source, owned("INSTALL", "Mods/z.pak", body), 4096);
  ASSERT_FALSE(tight);
  const runtime::Failure* failure = As<runtime::Failure>(tight.error());
  ASSERT_NE(failure, nullptr) << tight.error().Message();
  EXPECT_EQ(failure->Code, "RESOURCE_EXHAUSTED");
  EXPECT_EQ(failure->Operation, "preserve_mod_files");
  // The next call depends on this as well: a file left behind would be verified in place, and the
  // copy would not run again.
  EXPECT_FALSE(fsys::exists(candidate() / "Mods" / "z.pak"));

  // Now the budget is ample and the digest is wrong. The digest is known only once the bytes have
  // been written, so the refusal has to take a complete file away again.
  Result<std::uint64_t> changed =
      copyCandidateModFile(ctx_, root, source, owned("INSTALL", "Mods/z.pak", "what was committed"), 1ULL << 30);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(HasCode(changed.error(), "MOD_FILE_CONFLICT"));
  EXPECT_FALSE(fsys::exists(candidate() / "Mods" / "z.pak"));
  EXPECT_EQ(sha256sum(install() / "Mods" / "z.pak"), sha(body)) << "the live file is untouched";
}

TEST_F(ModCarryTest, VerificationHoldsTheBytesToTheirDigest) {
  writeFile(config() / "mods.json", "{\"a\":1}");
  diskFiles source(install(), config());
  // Opens a fresh reader for each use, because the verification takes ownership of the one it is
  // given and closes it.
  auto read = [&] { return *source.Read(ctx_, {mports::RootName("CONFIG"), "mods.json"}, {}); };
  EXPECT_FALSE(verifyCandidateModBytes(ctx_, read(), sha("{\"a\":1}")));
  EXPECT_TRUE(HasCode(verifyCandidateModBytes(ctx_, read(), sha("{\"a\":2}")), "MOD_FILE_CONFLICT"));
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The digest is the correct one, so the conflict stems from the cancelled context alone.
  EXPECT_TRUE(HasCode(verifyCandidateModBytes(cancelled, read(), sha("{\"a\":1}")), "MOD_FILE_CONFLICT"));
}

TEST_F(ModCarryTest, PayloadsAreCompactArraysAndTheSealPayloadIsReadStrictly) {
  EXPECT_EQ(*modPreservePayload("i", "r", "d", "v:1"), R"(["i","r","d","v:1"])");
  const std::string a(64, 'a'), b(64, 'b');
  auto decoded = decodeModSealPayload(*modSealPayload(a, b));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, a);
  EXPECT_EQ(decoded->second, b);
  // Each value breaks one rule: a single entry, three entries, a second entry that is no digest,
  // and an object in place of the array.
  for (std::string bad : {"[\"" + a + "\"]", "[\"" + a + "\",\"" + b + "\",\"" + b + "\"]",
                          "[\"" + a + "\",\"XYZ\"]", std::string("{}")}) {
    EXPECT_FALSE(decodeModSealPayload(bad)) << bad;
  }
  ModSet one;
  one.InstanceID = "0190f5a2-4c1d-7b3e-8a9f-0000000c0001";
  one.Generation = *modmanager::domain::NewDecimal(3);
  one.Consistency = "CONSISTENT";
  // The two sets differ in Files only, so unequal digests show that the file list is part of what
  // is signed.
  ModSet two = one;
  two.Files = {owned("INSTALL", "Mods/a.pak", "x")};
  Result<std::string> a_sum = modSetDigest(one), b_sum = modSetDigest(two);
  ASSERT_TRUE(a_sum && b_sum) << (a_sum ? b_sum.error().Message() : a_sum.error().Message());
  EXPECT_NE(*a_sum, *b_sum);
  // The digest is SHA-256 of the set's JSON as the mod journal encodes it.
  EXPECT_EQ(*a_sum, sha(*json::Marshal(one)));
}

TEST_F(ModCarryTest, TheToolStageIsClearedCreatedAndSecuredOnlyAsTheSameDirectory) {
  // The held root lies above both tmp and stage, since the move takes a directory from one to the
  // other beneath a single root.
  const fs::Dir root = *fs::Dir::Open(tmp_.path().string());
  const std::string temp = (tmp_.path() / "tmp").string();
  EXPECT_FALSE(clearModSteamStage(root, temp, "op")) << "a missing temporary directory is nothing to clear";
  EXPECT_FALSE(createModSteamStage(root, temp, "op")) << "the temporary directory must exist";
  fsys::create_directories(temp);
  Result<std::string> identity = createModSteamStage(root, temp, "op");
  ASSERT_TRUE(identity) << identity.error().Message();
  Result<std::string> again = createModSteamStage(root, temp, "op");
  ASSERT_TRUE(again) << "creating twice is fine: " << again.error().Message();
  const std::string stage = temp + "/game-deploy/mod-tool-op";
  EXPECT_EQ(*identity, *pathObjectIdentity(stage)) << "the identity is the stage's own";
  EXPECT_EQ(*again, *identity);
  struct stat st{};
  ASSERT_EQ(::stat(stage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  writeFile(fsys::path(stage) / "game" / "server", "binary");

  // Another directory put in its place is refused.
  fsys::rename(stage, temp + "/elsewhere");
  fsys::create_directories(stage);
  const std::string target = (tmp_.path() / "stage" / "game-update-op2").string();
  Error swapped = secureModSteamCandidate(ctx_, root, stage, target, *identity, SystemClockInstance());
  EXPECT_TRUE(Is(swapped, ErrGameDeploymentIdentityMismatch)) << swapped.Message();
  EXPECT_FALSE(fsys::exists(target));
  // Frees the name by removing the empty replacement; the rename then brings back the recorded
  // directory with its contents.
  fsys::remove(stage);
  fsys::rename(temp + "/elsewhere", stage);

  // A path outside the held root is refused.
  EXPECT_TRUE(secureModSteamCandidate(ctx_, root, stage, "/elsewhere/stage", *identity, SystemClockInstance()));

  ASSERT_FALSE(secureModSteamCandidate(ctx_, root, stage, target, *identity, SystemClockInstance()));
  EXPECT_EQ(sha256sum(fsys::path(target) / "game" / "server"), sha("binary"));
  EXPECT_FALSE(fsys::exists(stage));
  // The move took the stage away, so a new one is made to give the clearing something to remove.
  ASSERT_TRUE(createModSteamStage(root, temp, "op"));
  ASSERT_FALSE(clearModSteamStage(root, temp, "op"));
  EXPECT_FALSE(fsys::exists(stage));
}

// The storage root may lie in a user's folder: its owner renames it away and
// puts a link to another tree in its place. The stage is cleared, made and
// moved beneath the root held before, never through the link.
TEST_F(ModCarryTest, TheToolStageNeverFollowsTheStorageRootSwappedForALink) {
  const fsys::path home = tmp_.path() / "home";
  const fsys::path storage = home / "games";
  const fsys::path victim = tmp_.path() / "victim";
  const std::string rel_stage = "inst/tmp/game-deploy/mod-tool-op";
  writeFile(storage / rel_stage / "ours", "ours");
  fsys::create_directories(storage / "inst" / "stage");
  // The victim tree repeats the layout of the storage. A step that went through the link would
  // find a stage to clear or fill there, and the snapshots would differ.
  writeFile(victim / rel_stage / "theirs", "theirs");
  fsys::create_directories(victim / "inst" / "stage");
  // Lets the other account pass through the temporary directory to reach home.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Renaming an entry takes write access to its parent, so owning home is enough to swap games,
  // which itself stays with the test's user.
  ASSERT_EQ(::chown(home.c_str(), 60001, 60001), 0);
  // Must be opened before the swap: the handle stays with the directory object when its name
  // changes.
  const fs::Dir root = *fs::Dir::Open(storage.string());
  const test::TreeState before = test::SnapshotTree(victim.string());

  const fsys::path moved = home / "games.moved";
  auto [rc, out] = test::RunCommand("setpriv --reuid=60001 --regid=60001 --clear-groups sh -c \"mv '" +
                                    storage.string() + "' '" + moved.string() + "' && ln -s '" + victim.string() +
                                    "' '" + storage.string() + "'\" 2>&1");
  ASSERT_EQ(rc, 0) << out;

  // Still spelled through storage, which is now the link. The results are looked up under moved,
  // where the held directory has gone.
  const std::string temp = (storage / "inst" / "tmp").string();
  EXPECT_FALSE(clearModSteamStage(root, temp, "op"));
  EXPECT_FALSE(fsys::exists(moved / rel_stage)) << "the held root's stage is the one cleared";
  Result<std::string> identity = createModSteamStage(root, temp, "op");
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_TRUE(fsys::is_directory(moved / rel_stage));
  writeFile(moved / rel_stage / "game", "binary");
  Error secured = secureModSteamCandidate(ctx_, root, (storage / rel_stage).string(),
                                          (storage / "inst" / "stage" / "game-update-op").string(), *identity,
                                          SystemClockInstance());
  EXPECT_FALSE(secured) << secured.Message();
  EXPECT_EQ(sha256sum(moved / "inst" / "stage" / "game-update-op" / "game"), sha("binary"));
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "");
}

}  // namespace
}  // namespace qb::gamehost::deployment
