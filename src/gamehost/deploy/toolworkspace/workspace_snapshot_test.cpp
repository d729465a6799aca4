// Verified workspace snapshots and the application-info cache on real
// directories of a real storage root: publication without transient
// content, the tree digest, every load refusal, the cache's file format and
// statuses, the workspace cleanup, the SteamCMD workspace of a package
// that may update itself filled from its snapshot with its app information,
// and a staging SteamCMD wrote given back to the service when it is released.
#include "gamehost/deploy/toolworkspace/workspace_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/steam_metadata.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"
#include "gamehost/deploy/toolworkspace/workspace.h"
#include "platform/managed_security.h"
#include "platform/tool_access.h"
#include "support/gamehost/journal_fixture.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

namespace stdfs = std::filesystem;

// Has the form of a hex SHA-256, 64 digits. The "another package" case further down uses 64 times
// 'd', so that a refusal there comes from the value and not from the shape.
const std::string kPackage(64, 'c');

// Creates the missing parent directories and replaces an existing file. The stream is a temporary,
// so it is flushed and closed at the end of the statement and the code under test sees the whole
// content.
void writeFile(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Reads the file byte for byte, NUL bytes included. A file that cannot be opened gives an empty
// string, so a comparison with expected content fails without a separate check.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Eight bytes, low byte first: 1000 is 0x3E8 and gives E8 03 followed by six zero bytes.
std::string le64(std::uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

// The snapshot tree digest as the format defines it, written out here.
crypto::Sha256Digest treeDigest(const std::vector<std::pair<std::string, std::string>>& files) {
  // The files are joined in the order given, so callers list them sorted by path. For steamcmd.exe
  // with content "MZ" the input is 12 + 1 + 8 + 2 = 23 bytes. The length before the content keeps
  // bytes of one file from passing for the path of the next.
  std::string input;
  for (const auto& [path, content] : files) input += path + std::string(1, '\0') + le64(content.size()) + content;
  return crypto::Sha256Sum(input);
}

std::string hex(const crypto::Sha256Digest& d) { return encoding::HexEncode(encoding::ByteView(d)); }

// An Error converts to true when something failed. Turning success into a text lets one EXPECT_EQ
// check for it and print the unexpected message when it is not there.
std::string messageOf(const Error& err) { return err ? err.Message() : std::string("no error"); }

// Holds one storage root in a temporary directory, with the SteamCMD workspace and the cache
// folder of kPackage in it. The helpers call the code under test on these two places, so a test
// changes files on disk and then calls publish, hash or load.
class SnapshotTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this method alone. A derived SetUp must therefore ask
  // HasFatalFailure() before it uses the layout or the paths.
  void SetUp() override {
    auto platform = newLocalDirectoryPlatform(storage.path().string());
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // successful result. The other assertions here rely on the same rule.
    ASSERT_TRUE(platform) << platform.error().Message();
    auto opened = OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Shared, because the tools manager of a derived fixture gets the layout through a callback
    // that returns this pointer.
    layout = std::make_shared<const DirectoryLayout>(std::move(*opened));
    auto paths = layout->ToolPackageCache(Background(), kPackage);
    ASSERT_TRUE(paths) << paths.error().Message();
    payload = paths->Payload;
    // Snapshot, manifest and application-info cache lie beside the package payload, not inside it,
    // so the tests look for them in the parent directory.
    packageDir = stdfs::path(payload).parent_path();
    auto ws = layout->ToolWorkspace(Background(), "STEAMCMD");
    ASSERT_TRUE(ws);
    workspace = *ws;
  }

  // A workspace SteamCMD has updated and used: its tool files, and the
  // transient content a run leaves.
  void fillWorkspace() {
    writeFile(workspace / "steamcmd.exe", "MZ-updated");
    writeFile(workspace / "bin/logs/keep.txt", "not transient below bin");
    // An empty directory has no part in the digest but must still appear in a published copy, so
    // both sides of that rule are tested with it.
    stdfs::create_directories(workspace / "package/empty");
    // The file Logs and the directory logs exist side by side, which needs a file system that
    // tells upper from lower case. Both must be skipped.
    writeFile(workspace / "Logs", "a transient file at the top");
    writeFile(workspace / "logs/console_log.txt", "log");
    writeFile(workspace / "appcache/appinfo.vdf", "app information");
    writeFile(workspace / "steamapps/common/game/x", "downloaded app");
    writeFile(workspace / "tmp/t", "t");
    writeFile(workspace / "userdata/u", "u");
    writeFile(workspace / "config/config.vdf", "c");
  }

  // Two of the nine files fillWorkspace writes, sorted by path. It is computed from literals by
  // treeDigest, so it does not depend on the walk that is being tested.
  const crypto::Sha256Digest toolTree = treeDigest({{"bin/logs/keep.txt", "not transient below bin"},
                                                    {"steamcmd.exe", "MZ-updated"}});

  // Opens the workspace anew for the call, so it publishes what is there at that moment. previous
  // is the digest of the last publication: an equal tree answers UNCHANGED, while the zero digest
  // equals no tree here and leads to a full publication. published receives the digest.
  Result<std::string> publish(const crypto::Sha256Digest& previous, crypto::Sha256Digest& published) {
    auto held = fs::Dir::Open(workspace.string());
    if (!held) return Fail(held.error());
    return publishSteamWorkspaceSnapshot(Background(), *layout, payload, *held, kPackage, "steamcmd.exe", previous,
                                         published);
  }
  // With skip_transient set the result is the digest a publication records; without it the
  // transient files count as well.
  Result<crypto::Sha256Digest> hash(bool skip_transient) {
    auto held = fs::Dir::Open(workspace.string());
    if (!held) return Fail(held.error());
    return hashSteamSnapshotTree(Background(), *held, skip_transient);
  }
  Result<SteamWorkspaceSnapshot> load(const std::string& package = kPackage) {
    return loadSteamWorkspaceSnapshot(Background(), *layout, payload, package, "steamcmd.exe");
  }

  // Declared first and so destroyed last: the layout is released before the directory below it is
  // removed.
  test::TempDir storage;
  std::shared_ptr<const DirectoryLayout> layout;
  std::string payload;
  stdfs::path packageDir, workspace;
  // Stands for "no snapshot". The application-info cache refuses to save under it and restores
  // nothing for it, and a workspace filled from the package reports it as its snapshot digest.
  const crypto::Sha256Digest zero{};
};

// The whole first component is compared, so tmpx is kept although it starts with tmp. Deeper
// components do not matter, as bin/logs and package/tmp show, and a backslash ends a component as
// a slash does.
TEST(SteamSnapshotTransient, FirstComponentInAnyCase) {
  struct Case {
    std::string_view path;
    bool transient;
  } cases[] = {{".", false},          {"Logs", true},           {"logs/x", true},        {"bin/logs", false},
               {"STEAMAPPS\\a", true}, {"appcache", true},       {"DepotCache/y", true},  {"dumps", true},
               {"config/c", true},     {"userdata", true},       {"tmp", true},           {"tmpx", false},
               {"steamcmd.exe", false}, {"package/tmp", false}};
  for (const Case& c : cases) EXPECT_EQ(steamSnapshotTransient(c.path), c.transient) << c.path;
}

TEST_F(SnapshotTest, TheTreeDigestCoversToolFilesOnly) {
  fillWorkspace();
  auto digest = hash(true);
  ASSERT_TRUE(digest) << digest.error().Message();
  // Also shows the order of the walk: bin/logs/keep.txt must be hashed before steamcmd.exe, or the
  // digest would differ.
  EXPECT_EQ(*digest, toolTree);
  // Transient content counts when nothing is skipped.
  EXPECT_NE(*hash(false), toolTree);
  // An empty directory adds nothing; a changed tool file changes it.
  stdfs::create_directories(workspace / "more/empty");
  EXPECT_EQ(*hash(true), toolTree);
  // Has the same length as "MZ-updated" and differs in the last byte, so the digest must change
  // through the content and not through the length field.
  writeFile(workspace / "steamcmd.exe", "MZ-updatee");
  EXPECT_NE(*hash(true), toolTree);
  // A link is refused by the walk itself, never followed.
  stdfs::create_symlink("steamcmd.exe", workspace / "bin/alias");
  // The link lies below bin, which is not transient, so the walk meets it even though transient
  // content is skipped.
  auto linked = hash(true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "game host tools manager is unavailable: snapshot contains an unsafe entry");
  stdfs::remove(workspace / "bin/alias");
  // No tree held is no tree at all.
  auto none = hashSteamSnapshotTree(Background(), fs::Dir(), true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), tools::ErrToolsUnavailable.Message());
}

TEST_F(SnapshotTest, PublishesWithoutTransientContentAndLoadsVerified) {
  fillWorkspace();
  // Starts as zero, so the comparison below proves that the publication filled it in.
  crypto::Sha256Digest published{};
  auto status = publish(zero, published);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, "PUBLISHED");
  EXPECT_EQ(published, toolTree);
  const stdfs::path snapshot = packageDir / "steam-workspace-snapshot";
  // The name with -next must be gone once the publication has answered; a leftover would mean that
  // its work was not completed.
  EXPECT_FALSE(stdfs::exists(packageDir / "steam-workspace-snapshot-next"));
  EXPECT_EQ(slurp(snapshot / "payload/steamcmd.exe"), "MZ-updated");
  EXPECT_TRUE(stdfs::exists(snapshot / "payload/bin/logs/keep.txt"));
  // Covers both spellings, the file Logs and the directory logs.
  for (const char* gone : {"Logs", "logs", "appcache", "steamapps", "tmp", "userdata", "config"}) {
    EXPECT_FALSE(stdfs::exists(snapshot / "payload" / gone)) << gone;
  }
  // is_empty throws for a path that does not exist, so this also proves that the empty directory
  // was copied.
  EXPECT_TRUE(stdfs::is_empty(snapshot / "payload/package/empty"));
  // Compares the exact bytes: key order, no spaces and no newline at the end. A change to the
  // writer's layout fails here even if the loader would still accept it.
  EXPECT_EQ(slurp(snapshot / "manifest.json"), R"({"format_version":1,"package_id":")" + kPackage +
                                                   R"(","entrypoint":"steamcmd.exe","tree_sha256":")" +
                                                   hex(toolTree) + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat((snapshot / "manifest.json").c_str(), &st), 0);
  // The manifest is readable and writable for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->digest, toolTree);
  EXPECT_EQ(loaded->payloadDir, (snapshot / "payload").string());

  // Only transient content changed since: nothing is written.
  writeFile(workspace / "logs/console_log.txt", "more log");
  writeFile(workspace / "appcache/appinfo.vdf", "newer app information");
  writeFile(workspace / "steamapps/other", "x");
  // The bytes would be the same after a rewrite, so the modification time is what shows whether
  // the manifest was written again.
  const auto before = stdfs::last_write_time(snapshot / "manifest.json");
  crypto::Sha256Digest again{};
  // Passing the digest of the first publication is what makes UNCHANGED possible; with zero the
  // same tree would be published again.
  auto unchanged = publish(published, again);
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(*unchanged, "UNCHANGED");
  // The digest is reported for an unchanged tree too, so a caller can take it from the output
  // without looking at the status.
  EXPECT_EQ(again, toolTree);
  EXPECT_EQ(stdfs::last_write_time(snapshot / "manifest.json"), before);

  // A changed tool file is published anew.
  writeFile(workspace / "steamcmd.exe", "MZ-updated-twice");
  crypto::Sha256Digest third{};
  ASSERT_EQ(*publish(published, third), "PUBLISHED");
  EXPECT_NE(third, toolTree);
  // The load checks the new payload against the new manifest, so the two were replaced together
  // and no old file was left between them.
  EXPECT_EQ(load()->digest, third);
}

TEST_F(SnapshotTest, ALinkRefusesPublicationBeforeAnythingIsWritten) {
  fillWorkspace();
  // bin is not transient, so this link is part of what would be copied. The later link below logs
  // differs only in its first component, and that decides between refusal and success.
  stdfs::create_symlink("/etc", workspace / "bin/elsewhere");
  crypto::Sha256Digest published{};
  // The walk of the held workspace refuses it before anything is written.
  auto status = publish(zero, published);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "game host tools manager is unavailable: snapshot contains an unsafe entry");
  EXPECT_FALSE(stdfs::exists(packageDir / "steam-workspace-snapshot"));
  EXPECT_FALSE(stdfs::exists(packageDir / "steam-workspace-snapshot-next"));
  // A link among the transient content is never looked at.
  stdfs::remove(workspace / "bin/elsewhere");
  stdfs::create_symlink("/etc", workspace / "logs/elsewhere");
  EXPECT_TRUE(publish(zero, published));
}

TEST_F(SnapshotTest, ALoadRefusesAnythingButTheRecordedTree) {
  // A snapshot that was never published must be told apart from a damaged one: this is
  // fs::ErrNotFound, while the damage cases below end in the "unavailable" message.
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << missing.error().Message();

  fillWorkspace();
  crypto::Sha256Digest published{};
  ASSERT_TRUE(publish(zero, published));
  const stdfs::path snapshot = packageDir / "steam-workspace-snapshot";
  const std::string manifest = slurp(snapshot / "manifest.json");
  // Returns the sound manifest with the value of one key replaced. The value runs from behind the
  // colon to the next comma or brace, so no value may contain either. For format_version it starts
  // at 18 and ends before 19, where the single digit 1 is swapped. A string value must bring its
  // own quotes.
  auto manifestWith = [&](std::string_view key, std::string_view value) {
    std::string text = R"({"format_version":1,"package_id":")" + kPackage +
                       R"(","entrypoint":"steamcmd.exe","tree_sha256":")" + hex(toolTree) + "\"}";
    const std::string field = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(field) + field.size();
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
  };
  // One way to damage a sound snapshot and what the load must say. The padding cases show that the
  // size limit is inclusive: trailing spaces are legal JSON, so 4096 bytes still load and 4097 are
  // refused before parsing matters.
  struct Case {
    std::string name;
    std::function<void()> damage;
    // The part after the common prefix of the error. Empty means that the load must succeed in
    // spite of the change.
    std::string message;
  } cases[] = {
      {"a manifest of 4097 bytes",
       [&] { writeFile(snapshot / "manifest.json", manifest + std::string(4097 - manifest.size(), ' ')); },
       "snapshot manifest is unreadable"},
      {"a manifest of 4096 bytes is read",
       [&] { writeFile(snapshot / "manifest.json", manifest + std::string(4096 - manifest.size(), ' ')); }, ""},
      {"format version 2", [&] { writeFile(snapshot / "manifest.json", manifestWith("format_version", "2")); },
       "snapshot manifest does not match the signed package"},
      {"another package",
       [&] { writeFile(snapshot / "manifest.json", manifestWith("package_id", "\"" + std::string(64, 'd') + "\"")); },
       "snapshot manifest does not match the signed package"},
      {"another entrypoint",
       [&] { writeFile(snapshot / "manifest.json", manifestWith("entrypoint", "\"steamcmd.sh\"")); },
       "snapshot manifest does not match the signed package"},
      {"not JSON", [&] { writeFile(snapshot / "manifest.json", "{"); },
       "snapshot manifest does not match the signed package"},
      {"a digest of 63 digits",
       [&] { writeFile(snapshot / "manifest.json", manifestWith("tree_sha256", "\"" + hex(toolTree).substr(1) + "\"")); },
       "snapshot digest is invalid"},
      {"an unknown key is ignored",
       [&] { writeFile(snapshot / "manifest.json", manifest.substr(0, manifest.size() - 1) + R"(,"note":1})"); }, ""},
      {"one byte of a payload file changed",
       [&] { writeFile(snapshot / "payload/steamcmd.exe", "MZ-updatee"); },
       "snapshot bytes do not match the recorded digest"},
      {"an added payload file", [&] { writeFile(snapshot / "payload/extra", "x"); },
       "snapshot bytes do not match the recorded digest"},
  };
  for (const Case& c : cases) {
    crypto::Sha256Digest fresh{};
    // Each case starts from a new, sound snapshot, so damage from one case cannot cause the
    // refusal expected in the next. The workspace stays the same, so the manifest text read above
    // fits each new publication.
    stdfs::remove_all(snapshot);
    ASSERT_TRUE(publish(zero, fresh)) << c.name;
    c.damage();
    auto loaded = load();
    if (c.message.empty()) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().Message();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Message(), "game host tools manager is unavailable: " + c.message) << c.name;
  }
  // A snapshot whose entrypoint went is no SteamCMD.
  crypto::Sha256Digest fresh{};
  stdfs::remove_all(snapshot);
  // The workspace still holds bin/logs/keep.txt, so the tree is not empty. The refusal must come
  // from the entrypoint alone.
  stdfs::remove(workspace / "steamcmd.exe");
  auto published_without = publish(zero, fresh);
  ASSERT_FALSE(published_without);
  EXPECT_EQ(published_without.error().Message(),
            "game host tools manager is unavailable: snapshot entrypoint is unavailable");
  EXPECT_FALSE(stdfs::exists(snapshot));
}

// ---- the application-info cache

class MetadataCacheTest : public SnapshotTest {
 protected:
  // Takes the file from the workspace and labels it with the digest of the snapshot it belongs to.
  // The answer is a status word, not an error.
  std::string save(const crypto::Sha256Digest& digest) {
    return publishSteamMetadata(Background(), *layout, payload, workspace, digest, SystemClockInstance());
  }
  // Writes into a directory of the caller's choice, because a workspace that already has the file
  // is refused.
  std::string restore(const crypto::Sha256Digest& digest, const stdfs::path& into) {
    return restoreSteamMetadata(Background(), *layout, payload, into, digest, SystemClockInstance());
  }
  stdfs::path cache() const { return packageDir / "steam-anonymous-appinfo.bin"; }
  // Looks for the temporary files of a save, which lie in the package folder next to the cache.
  // The directory iterator also yields names that start with a dot.
  bool tempLeft() const {
    for (const auto& e : stdfs::directory_iterator(packageDir)) {
      if (e.path().filename().string().starts_with(".steam-appinfo-")) return true;
    }
    return false;
  }
  // Uses the same path for each call and empties it first, so what an earlier call returned must
  // be checked before the next. No appcache directory is made: a restore has to create it.
  stdfs::path fresh() {
    const stdfs::path dir = storage.path() / "tools/workspace/FRESH";
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
  }

  // No snapshot with this digest is published in these tests. The cache needs it only as a label
  // to compare.
  const crypto::Sha256Digest digest = treeDigest({{"steamcmd.exe", "MZ"}});
};

TEST_F(MetadataCacheTest, SavedThenRestoredByteForByteForItsSnapshotOnly) {
  // Contains a NUL and other control bytes, so code that treats it as a C string would cut it
  // after "VDF". It is 3 + 1 + 2 + 16 + 1000 = 1022 bytes long.
  const std::string info = std::string("VDF") + '\0' + "\x01\x02 app information" + std::string(1000, 'z');
  writeFile(workspace / "appcache/appinfo.vdf", info);
  EXPECT_EQ(save(digest), "SAVED");
  EXPECT_FALSE(tempLeft());
  const std::string file = slurp(cache());
  // The header is 8 bytes of magic, 32 of snapshot digest, 32 of payload SHA-256 and 8 of payload
  // length, 80 in all, so this file has 1102 bytes. It is an ASSERT because substr throws when it
  // starts beyond the end.
  ASSERT_EQ(file.size(), 80 + info.size());
  EXPECT_EQ(file.substr(0, 8), "QBSAC001");
  EXPECT_EQ(file.substr(8, 32), std::string(reinterpret_cast<const char*>(digest.data()), 32));
  const crypto::Sha256Digest sum = crypto::Sha256Sum(info);
  EXPECT_EQ(file.substr(40, 32), std::string(reinterpret_cast<const char*>(sum.data()), 32));
  // The length comes low byte first: 1022 is stored as FE 03 and six zero bytes.
  EXPECT_EQ(file.substr(72, 8), le64(info.size()));
  EXPECT_EQ(file.substr(80), info);

  const stdfs::path into = fresh();
  EXPECT_EQ(restore(digest, into), "HIT");
  EXPECT_EQ(slurp(into / "appcache/appinfo.vdf"), info);
  struct stat st {};
  ASSERT_EQ(::stat((into / "appcache/appinfo.vdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another snapshot's digest, or a workspace that has the file already.
  const stdfs::path other = fresh();
  EXPECT_EQ(restore(treeDigest({{"steamcmd.exe", "MZ2"}}), other), "INVALID_FALLBACK");
  EXPECT_FALSE(stdfs::exists(other / "appcache/appinfo.vdf"));
  writeFile(other / "appcache/appinfo.vdf", "the workspace's own");
  // Digest and cache are both right here, so the existing file alone causes the refusal; it must
  // not be overwritten.
  EXPECT_EQ(restore(digest, other), "INVALID_FALLBACK");
  EXPECT_EQ(slurp(other / "appcache/appinfo.vdf"), "the workspace's own");
  // A refused restore leaves the cache in place; a newer save replaces it.
  EXPECT_EQ(slurp(cache()), file);
  writeFile(workspace / "appcache/appinfo.vdf", "newer information");
  EXPECT_EQ(save(digest), "SAVED");
  EXPECT_EQ(slurp(cache()).substr(80), "newer information");
}

TEST_F(MetadataCacheTest, SaveStatuses) {
  // The workspace has no appcache yet. A missing source is an ordinary outcome with a status of
  // its own, apart from FAILED.
  EXPECT_EQ(save(digest), "MISSING");
  EXPECT_FALSE(stdfs::exists(cache()));
  writeFile(workspace / "appcache/appinfo.vdf", "7 bytes");
  // The text is seven bytes long, one below the smallest size accepted.
  EXPECT_EQ(save(digest), "FAILED");
  auto held = fs::Dir::Open(workspace.string());
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(readSteamMetadataFile(*held, "appcache/appinfo.vdf", 1 << 20).error().Message(),
            "steam metadata cache has invalid size");
  writeFile(workspace / "appcache/appinfo.vdf", "eight by");
  // Eight bytes are enough, so this refusal comes from the zero digest: without a snapshot there
  // is nothing to bind the cache to.
  EXPECT_EQ(save(zero), "FAILED");
  EXPECT_FALSE(stdfs::exists(cache()));
  // Grows the file without writing the data. The upper limit is inclusive: 67108864 bytes are
  // saved below, and one byte more is refused here.
  stdfs::resize_file(workspace / "appcache/appinfo.vdf", (std::uint64_t{64} << 20) + 1);
  EXPECT_EQ(save(digest), "FAILED");
  stdfs::resize_file(workspace / "appcache/appinfo.vdf", std::uint64_t{64} << 20);
  EXPECT_EQ(save(digest), "SAVED");
  // Covers the failed saves above as well as the successful one.
  EXPECT_FALSE(tempLeft());
  // A link in place of the file is no evidence.
  stdfs::remove(workspace / "appcache/appinfo.vdf");
  stdfs::create_symlink(cache(), workspace / "appcache/appinfo.vdf");
  EXPECT_EQ(save(digest), "FAILED");
}

TEST_F(MetadataCacheTest, RestoreRefusesADamagedCache) {
  writeFile(workspace / "appcache/appinfo.vdf", "app information");
  ASSERT_EQ(save(digest), "SAVED");
  const std::string good = slurp(cache());
  // The cache is sound at this point, so the answer depends on the zero digest alone.
  EXPECT_EQ(restore(zero, fresh()), "MISS");
  // Each case is built from the good file of 95 bytes, 80 of header and 15 of payload. The first
  // claims 16 payload bytes where 15 follow. The second has an honest length of 7, below the
  // minimum of 8. The last keeps the length and changes the final byte, which the checksum has to
  // catch.
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"a length field one byte too long", good.substr(0, 72) + le64(good.size() - 80 + 1) + good.substr(80)},
      {"87 bytes", good.substr(0, 72) + le64(7) + "1234567"},
      {"another magic", "QBSAC002" + good.substr(8)},
      {"a payload byte changed", good.substr(0, good.size() - 1) + "X"},
  };
  for (const Case& c : cases) {
    writeFile(cache(), c.bytes);
    const stdfs::path into = fresh();
    EXPECT_EQ(restore(digest, into), "INVALID_FALLBACK") << c.name;
    EXPECT_FALSE(stdfs::exists(into / "appcache/appinfo.vdf")) << c.name;
    // A refused cache is neither deleted nor repaired by the restore.
    EXPECT_EQ(slurp(cache()), c.bytes) << c.name;
  }
  // The zero digest reads no file at all, however damaged.
  EXPECT_EQ(restore(zero, fresh()), "MISS");
  stdfs::remove(cache());
  // No cache file is a MISS, whereas a file that is there but unusable is INVALID_FALLBACK.
  EXPECT_EQ(restore(digest, fresh()), "MISS");
}

// ---- a storage root in a user's folder

// Once the storage root has moved into a user's folder, that user can put a
// link in its place at any moment. The publication works through the
// root's held handle: a victim tree laid out like a storage root (another
// user's, with a snapshot of its own) is never emptied, written or renamed
// in, and a publication that answers PUBLISHED left the copy in the real
// package folder.
TEST(SnapshotRace, PublicationNeverFollowsTheUsersLinkOutOfTheStorageRoot) {
  test::TempDir base;
  const std::uint32_t user = 60002;
  const std::string home = base.File("home");
  stdfs::create_directories(home);
  // Owning the parent folder is what lets the user rename the root and put a link in its place.
  // Giving a directory away needs privilege, so the test fails here without it.
  ASSERT_EQ(::chown(home.c_str(), user, user), 0);
  ::chmod(home.c_str(), 0755);
  ::chmod(base.path().c_str(), 0755);
  const std::string root = home + "/root";
  stdfs::create_directories(root);
  auto local = newLocalDirectoryPlatform(root);
  ASSERT_TRUE(local) << local.error().Message();
  // The identity is taken before the race starts, while the path still leads to the real root. The
  // managed platform below is bound to it.
  auto canonical = (*local)->CanonicalizeStorageRoot(Background(), {"local-default", 1});
  ASSERT_TRUE(canonical) << canonical.error().Message();
  auto opened = OpenDirectoryLayout(Background(), {"local-default", 1},
                                    newManagedDirectoryPlatform(root, canonical->Identity));
  ASSERT_TRUE(opened) << opened.error().Message();
  const DirectoryLayout layout = std::move(*opened);
  auto paths = layout.ToolPackageCache(Background(), kPackage);
  ASSERT_TRUE(paths) << paths.error().Message();
  const std::string workspace = *layout.ToolWorkspace(Background(), "STEAMCMD");
  writeFile(stdfs::path(workspace) / "steamcmd.exe", "MZ-real");
  // Opened before the race, so the source stays the real workspace while the path to it changes.
  // The test is about where the copy goes.
  const fs::Dir held = fs::Dir::Open(workspace).value();

  // The victim: another user's tree with the storage root's layout.
  const std::string victim = base.File("victim");
  // Has the same relative path as the real package folder, so each path below the root also
  // resolves behind the link. A publication that followed it would find a snapshot to replace and
  // a -next directory to clear.
  const std::string victim_package = victim + "/tools/packages/" + kPackage;
  writeFile(victim_package + "/steam-workspace-snapshot/payload/steamcmd.exe", "MZ-victim");
  writeFile(victim_package + "/steam-workspace-snapshot/manifest.json", "{}");
  writeFile(victim_package + "/steam-workspace-snapshot-next/keep", "victim's");
  stdfs::create_directories(victim_package + "/payload");
  ASSERT_EQ(test::RunCommand("chown -R 60003:60003 '" + victim + "'").first, 0);
  // Taken after the change of owner, so that change does not show up as a difference later.
  const test::TreeState before = test::SnapshotTree(victim);

  // Runs as the user and swaps the root with a link to the victim while the loop below publishes.
  auto racer = test::LinkRacer::Start({.uid = user, .gid = user, .folder = root, .decoy = victim,
                                       .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int published = 0;
  // A publication may fail while the link is in place, so failures are not counted as errors. The
  // zero digest as previous keeps an attempt from ending early as UNCHANGED.
  for (int i = 0; i < 200; ++i) {
    crypto::Sha256Digest digest{};
    auto status = publishSteamWorkspaceSnapshot(Background(), layout, paths->Payload, held, kPackage,
                                                "steamcmd.exe", crypto::Sha256Digest{}, digest);
    if (status && *status == "PUBLISHED") ++published;
  }
  // The racer is stopped before anything is checked, so that no swap runs while the results are
  // read by path.
  const size_t swaps = racer->Stop();
  // Without a single swap the comparison below would pass without having tested anything.
  EXPECT_GT(swaps, 0U) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "after " << swaps << " swaps";
  const stdfs::path package = stdfs::path(paths->Payload).parent_path();
  EXPECT_GT(published, 0) << "no publication got through between the swaps";
  EXPECT_EQ(slurp(package / "steam-workspace-snapshot/payload/steamcmd.exe"), "MZ-real");
  // Holds although some attempts may have failed halfway: what they began must not stay behind.
  EXPECT_FALSE(stdfs::exists(package / "steam-workspace-snapshot-next"));
}

// ---- cleanup

TEST_F(SnapshotTest, CleanupEmptiesRealDirectoriesOnly) {
  writeFile(workspace / "a/b/c.txt", "x");
  const stdfs::path outside = storage.path() / "outside";
  writeFile(outside / "kept.txt", "kept");
  stdfs::create_directory_symlink(outside, workspace / "linked");
  EXPECT_EQ(
      messageOf(clearSteamWorkspace(Background(), fs::Dir::Open(workspace.string()).value(), SystemClockInstance())),
      "no error");
  // Directories stay and lose their files, so a/b is still there after a/b/c.txt has gone.
  EXPECT_TRUE(stdfs::is_directory(workspace / "a/b"));
  EXPECT_FALSE(stdfs::exists(workspace / "a/b/c.txt"));
  // symlink_status looks at the link itself. A plain exists would follow it and find the directory
  // outside, which has to survive.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(workspace / "linked")));
  EXPECT_EQ(slurp(outside / "kept.txt"), "kept");

  writeFile(workspace / "file", "x");
  EXPECT_TRUE(Is(clearSteamWorkspace(Background(), fs::Dir(), SystemClockInstance()), ErrSteamStagingInvalid));

  // The starting directory is not counted: 64 levels of "d" below it are cleaned, and the 65th is
  // over the limit.
  for (int depth : {64, 65}) {
    stdfs::path deep = storage.path() / ("deep" + std::to_string(depth));
    stdfs::path p = deep;
    for (int i = 0; i < depth; ++i) p /= "d";
    stdfs::create_directories(p);
    Error err = clearSteamWorkspace(Background(), fs::Dir::Open(deep.string()).value(), SystemClockInstance());
    if (depth == 64) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(messageOf(err), "game host tools manager is unavailable: workspace directory depth exceeds cleanup budget");
    }
  }
}

// ---- the SteamCMD workspace of a package that may update itself

class SnapshotWorkspaceTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    // The call above returns normally even after a failed ASSERT, and going on would use an empty
    // layout and empty paths.
    if (HasFatalFailure()) return;
    journal = fixtures::OpenTestJournal(state);
    ASSERT_TRUE(journal);
    // Walks from the parent of the workspace up to the storage root, which is included; the
    // workspace itself is left out. The loop ends only if the workspace path lies below
    // storage.path() as text.
    for (stdfs::path p = stdfs::path(workspace).parent_path(); p != storage.path().parent_path(); p = p.parent_path()) {
      test::OpenToTools(p);
    }
    tools = std::make_unique<ToolsManager>(ToolsManagerOptions{
        .journal = journal.get(),
        .layout = [this] { return layout; },
        .toolIdentity = [this](const Context&) -> Result<runtime::InstanceIdentity> {
          return runtime::InstanceIdentity{"qb-tool-steamcmd", account.account().Name, account.SID(), false};
        },
        .access = &access,
        .platform = {"WINDOWS_DESKTOP", "10.0", "AMD64"}, .clock = &SystemClockInstance(),
    });
    // Differs from the "MZ-updated" the tests write later, so the content of steamcmd.exe tells
    // whether the package or the snapshot filled a workspace.
    writeFile(stdfs::path(payload) / "steamcmd.exe", "MZ-signed");
    writeFile(stdfs::path(payload) / "package/steam_cmd_win32.zip", "zip");
  }

  // Platform and policy are the two fields that decide about snapshots, so they are the
  // parameters; the rest is the same for each record.
  void record(std::string_view platform_id, std::string_view policy) {
    deployment::ToolInventoryRecord r{.PackageID = kPackage, .Tool = "STEAMCMD", .PlatformID = std::string(platform_id),
                                      .Version = "1715811393", .Entrypoint = "steamcmd.exe",
                                      .NativeSelfUpdatePolicy = std::string(policy),
                                      .PreparedAt = Time(std::chrono::system_clock::now())};
    // A failed ASSERT leaves this helper only, and the test that called it goes on.
    ASSERT_FALSE(deployment::SaveToolInventoryRecord(*journal, Background(), r));
  }

  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. On failure the
  // result is null, so callers must check it before use.
  std::unique_ptr<SteamCMDWorkspace> acquire() {
    auto ws = tools->AcquireSteamCMDWorkspace(Background(), kPackage);
    EXPECT_TRUE(ws) << ws.error().Message();
    return ws ? std::move(*ws) : nullptr;
  }

  test::TempDir state;
  test::ToolAccount account;
  std::unique_ptr<Journal> journal;
  ::qb::platform::ToolAccessManager access;
  // Keeps plain pointers to journal and access and a callback into this fixture. It is declared
  // after them and so destroyed before them.
  std::unique_ptr<ToolsManager> tools;
};

TEST_F(SnapshotWorkspaceTest, ASelfUpdatedToolFillsTheNextWorkspaceWithItsAppInformation) {
  // The one combination in these tests that turns snapshots on; the next test changes policy and
  // platform one at a time.
  record("windows-amd64", "AUTHORIZED");
  auto first = acquire();
  ASSERT_TRUE(first);
  // The policy allows snapshots, but none has been published yet, so the signed package fills the
  // workspace.
  EXPECT_EQ(first->SnapshotSource(), "SIGNED_PACKAGE");
  EXPECT_EQ(first->SnapshotDigest(), zero);
  const crypto::Sha256Digest baseline = first->BaselineDigest();
  // SteamCMD updates itself and fetches the app information.
  writeFile(workspace / "steamcmd.exe", "MZ-updated");
  writeFile(workspace / "appcache/appinfo.vdf", "anonymous app information");
  writeFile(workspace / "logs/bootstrap_log.txt", "log");
  // One call publishes the tool files and also saves the application information under the new
  // digest, as the cache file checked below shows.
  auto status = first->PublishSnapshot(Background(), kPackage, "steamcmd.exe");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, "PUBLISHED");
  const crypto::Sha256Digest published = first->SnapshotDigest();
  // The zip comes from the package and was not touched by the update; it is in the digest because
  // the whole tool tree is. The log and appinfo.vdf are left out.
  EXPECT_EQ(published, treeDigest({{"package/steam_cmd_win32.zip", "zip"}, {"steamcmd.exe", "MZ-updated"}}));
  EXPECT_TRUE(stdfs::exists(packageDir / "steam-anonymous-appinfo.bin"));
  // All acquisitions work in the same STEAMCMD directory, so each is closed before the next one
  // starts.
  first->Close();

  auto second = acquire();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SnapshotSource(), "VERIFIED_SNAPSHOT");
  EXPECT_EQ(second->SnapshotDigest(), published);
  EXPECT_EQ(second->BaselineDigest(), baseline);  // the package's own measurement
  EXPECT_EQ(slurp(workspace / "steamcmd.exe"), "MZ-updated");
  EXPECT_EQ(slurp(workspace / "appcache/appinfo.vdf"), "anonymous app information");
  EXPECT_FALSE(stdfs::exists(workspace / "logs/bootstrap_log.txt"));
  // Nothing changed but transient content: the snapshot stays.
  writeFile(workspace / "logs/console_log.txt", "log");
  EXPECT_EQ(*second->PublishSnapshot(Background(), kPackage, "steamcmd.exe"), "UNCHANGED");
  second->Close();

  // A damaged snapshot is not used: the package fills the workspace, and the
  // app information of another snapshot is not restored.
  writeFile(packageDir / "steam-workspace-snapshot/manifest.json", "{}");
  auto third = acquire();
  ASSERT_TRUE(third);
  // Damage does not stop the work: the source tells a refused snapshot apart from one that was not
  // there.
  EXPECT_EQ(third->SnapshotSource(), "INVALID_FALLBACK");
  // With no snapshot in use the digest is zero, which is why the intact cache is not restored
  // below.
  EXPECT_EQ(third->SnapshotDigest(), zero);
  EXPECT_EQ(slurp(workspace / "steamcmd.exe"), "MZ-signed");
  EXPECT_FALSE(stdfs::exists(workspace / "appcache/appinfo.vdf"));
  third->Close();
}

TEST_F(SnapshotWorkspaceTest, PackagesThatKeepTheirOwnTreeNeverUseSnapshots) {
  // Each pair breaks one of the two conditions and keeps the other, so neither can be dropped from
  // the decision unnoticed.
  for (auto [platform_id, policy] : {std::pair<std::string, std::string>{"windows-amd64", "FORBIDDEN"},
                                     {"ubuntu-amd64", "AUTHORIZED"}}) {
    SCOPED_TRACE(platform_id + " " + policy);
    stdfs::remove_all(packageDir / "steam-workspace-snapshot");
    // A sound snapshot and cache lie there; neither is used.
    writeFile(workspace / "steamcmd.exe", "MZ-updated");
    writeFile(workspace / "appcache/appinfo.vdf", "anonymous app information");
    crypto::Sha256Digest published{};
    // Published directly and not through the manager, which would answer DISABLED for these
    // packages.
    ASSERT_TRUE(publish(zero, published));
    ASSERT_EQ(publishSteamMetadata(Background(), *layout, payload, workspace, published, SystemClockInstance()),
              "SAVED");
    record(platform_id, policy);
    // The Linux programs are added in the second round only, so the Windows round before it runs
    // on a payload without them.
    if (platform_id == "ubuntu-amd64") {
      writeFile(stdfs::path(payload) / "linux32/steamcmd", "ELF");
      writeFile(stdfs::path(payload) / "linux32/steamerrorreporter", "ELF");
    }
    auto ws = acquire();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->SnapshotSource(), "SIGNED_PACKAGE");
    EXPECT_EQ(slurp(workspace / "steamcmd.exe"), "MZ-signed");
    EXPECT_FALSE(stdfs::exists(workspace / "appcache/appinfo.vdf"));
    // DISABLED is a successful answer, so a caller need not know beforehand whether the package
    // may publish.
    EXPECT_EQ(*ws->PublishSnapshot(Background(), kPackage, "steamcmd.exe"), "DISABLED");
    ws->Close();
  }
}


// What SteamCMD writes into a staging is owned by the tool account; once
// the staging is released the service owns every entry, privately, and the
// tool account holds no entry of any list. A stranger's file is never
// taken over as the tool's.
TEST_F(SnapshotWorkspaceTest, AReleasedStagingBelongsToTheServiceAlone) {
  record("windows-amd64", "FORBIDDEN");
  const std::uint32_t tool = account.account().UID;
  // Each round has a staging of its own, r1 or r2, so what the refused round leaves cannot affect
  // the other.
  for (const bool stranger : {false, true}) {
    SCOPED_TRACE(stranger ? "a stranger's file" : "the tool's files");
    const stdfs::path staging = storage.path() / "instances/i1/temp/game-deploy" / (stranger ? "r2" : "r1");
    stdfs::create_directories(staging);
    auto ws = acquire();
    ASSERT_TRUE(ws);
    auto held = fs::Dir::Open(staging.string());
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_FALSE(ws->GrantStaging(Background(), *held));
    writeFile(staging / "steamapps/appmanifest_2394010.acf", "\"AppState\" {}");
    writeFile(staging / "game/bin/server", "#!/bin/sh\n");
    stdfs::permissions(staging / "game/bin/server", stdfs::perms(0755));
    for (const auto& e : stdfs::recursive_directory_iterator(staging)) {
      // The test writes the files itself and then gives them to the tool account, which leaves
      // them as a run under that account would. A group of -1 keeps the group, and lchown acts on
      // a link itself.
      ASSERT_EQ(::lchown(e.path().c_str(), tool, static_cast<gid_t>(-1)), 0) << e.path();
    }
    // This uid is meant to be neither the service nor the tool account, so a release that took
    // over whatever it found would be noticed.
    if (stranger) ASSERT_EQ(::lchown((staging / "game/bin/server").c_str(), 65534, static_cast<gid_t>(-1)), 0);

    // The staging is released while the workspace is still held, and the error is kept so that the
    // workspace is closed in both rounds before the checks.
    const Error released = ws->ReleaseStaging(Background(), *held);
    ws->Close();
    if (stranger) {
      EXPECT_TRUE(released);
      struct stat st {};
      ASSERT_EQ(::lstat((staging / "game/bin/server").c_str(), &st), 0);
      // The refusal must also leave the owner as it was, not merely report an error.
      EXPECT_EQ(st.st_uid, 65534u);
      continue;
    }
    ASSERT_FALSE(released) << messageOf(released);
    std::vector<stdfs::path> entries{staging};
    for (const auto& e : stdfs::recursive_directory_iterator(staging)) entries.push_back(e.path());
    // The staging itself, steamapps with its manifest, then game, game/bin and game/bin/server.
    // The count keeps the loop below from passing on an incomplete list.
    EXPECT_EQ(entries.size(), 6u);
    for (const stdfs::path& p : entries) {
      SCOPED_TRACE(p.string());
      // Works for files and directories alike, and O_NOFOLLOW makes the open fail if an entry has
      // become a link.
      const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto sec = ::qb::platform::ReadObjectSecurity(fd);
      ::close(fd);
      ASSERT_TRUE(sec) << sec.error().Message();
      EXPECT_EQ(sec->uid, ::geteuid());
      // The mask covers all group and other bits as well as set-uid, set-gid and sticky. The
      // owner's bits are left open, so 0700 and 0600 both pass.
      EXPECT_EQ(sec->mode & 07077, 0u);
      // A default list on a directory would pass its entries on to files created there later, so
      // an empty access list alone would not be enough.
      EXPECT_TRUE(sec->defaults.empty());
      for (const ::qb::platform::AclEntry& entry : sec->access) {
        EXPECT_NE(entry.tag, ::qb::platform::AclEntry::Tag::User) << "a named entry of uid " << entry.id;
      }
    }
    // The change of owner and rights must not touch the content.
    EXPECT_EQ(slurp(staging / "game/bin/server"), "#!/bin/sh\n");
  }
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
