/*
 * Exercises the native file port against real files in a temporary install and journal, and reads
 * the outcome back from disk as well as from the returned error. A test takes its options from
 * base() or scoped(), opens a port from them, lays out files with put and mkdirs, and then calls
 * the port. Calls that change a known object mostly take a fact read from it beforehand, so a test
 * must read facts again after a change. The noted callback and the intents counter show whether a
 * change got as far as being announced. Setting lease.refusal makes the port meet a lease that
 * says no.
 */
#include "modmanager/executor/native_files.h"

#include "modmanager/executor/native_test_fixture.h"

namespace qb::modmanager::executor {
namespace {

using namespace nativetest;

TEST_F(NativeFilesTest, ConstructionRefusesBadLimitsAndTargetsOutsideTheOutputRoots) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; their auto parameter
    // is deduced from this signature.
    void (*set)(NativeFileOptions&) = nullptr;
    domain::ErrorCode code;
  };
  for (const Case& c : std::vector<Case>{
           {"512 MiB without scopes", [](auto& o) { o.MaxBytes = 536870912; }, CodeInvalidInput},
           {"entries 0", [](auto& o) { o.MaxEntries = 0; }, CodeInvalidInput},
           {"entries 10001", [](auto& o) { o.MaxEntries = 10001; }, CodeInvalidInput},
           {"no lease", [](auto& o) { o.Lease = nullptr; }, CodeInvalidInput},
           {"more targets than entries", [](auto& o) { o.MaxEntries = 1; }, CodeInvalidInput},
           {"extra root not listed", [](auto& o) { o.OutputRoots = {install("game/Extra")}; }, CodeFileConflict},
           {"not an output path", [](auto& o) { o.Files = {install("game/Pal/Binaries/x.dll")}; }, CodeFileConflict},
           {"configuration root", [](auto& o) { o.Files = {{ports::RootConfig, "game/Mods/ManagedMods/a"}}; },
            CodeFileConflict},
           {"dynamic file outside a scope",
            [](auto& o) {
              // base() brings no scope, so there is none that could hold a dynamic file. Files
              // carries the same path, which keeps the target registered as well as dynamic.
              o.Files = {install("game/Mods/ManagedMods/a.txt")};
              o.DynamicFiles = o.Files;
            },
            CodeFileConflict},
       }) {
    // Each row spoils a fresh set of options, so a change made by one row cannot cause the refusal
    // expected of the next.
    NativeFileOptions o = base();
    c.set(o);
    Error err = construct(o);
    EXPECT_TRUE(HasCode(err, c.code)) << c.name << ": " << err.Message();
  }
  // 512 MiB is 512 * 1024 * 1024 = 536870912, the number refused in the first row. With scopes
  // present it is accepted, so the allowed maximum depends on them.
  NativeFileOptions big = scoped();
  big.MaxBytes = 536870912;
  // An Error tests true when it holds a failure, so EXPECT_FALSE on a call that returns one means
  // success. A Result works the other way round: true means it holds a value.
  EXPECT_FALSE(construct(big));
  // The same extra output root was refused above. Naming it among the directories too is what
  // makes it acceptable.
  NativeFileOptions listed = base();
  listed.OutputRoots = {install("game/Extra")};
  listed.Directories.push_back(install("game/Extra"));
  EXPECT_FALSE(construct(listed));
  NativeFileOptions below = base();
  below.Files = {install("game/Mods/ManagedMods/P/Info.json")};
  EXPECT_FALSE(construct(below));
}

TEST_F(NativeFilesTest, TheModJournalMustShareTheInstallsFileSystem) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char other[] = "/var/tmp/qb-native-XXXXXX";
  ASSERT_NE(::mkdtemp(other), nullptr);
  struct stat a {}, b {};
  ::stat(other, &a);
  ::stat(tmp.path().c_str(), &b);
  // Equal device numbers mean one file system, and then the refusal cannot be provoked. The folder
  // is removed first because GTEST_SKIP returns from the test.
  if (a.st_dev == b.st_dev) {
    stdfs::remove_all(other);
    GTEST_SKIP() << "the temporary folders share one file system";
  }
  secure(other, "MOD_JOURNAL", true);
  options.Roots["MOD_JOURNAL"] = other;
  Error err = construct(base());
  stdfs::remove_all(other);
  EXPECT_TRUE(HasCode(err, domain::CodeCapabilityUnavailable)) << err.Message();
}

TEST_F(NativeFilesTest, FactsDescribeRegisteredTargetsAndRefuseLinksAndStrangers) {
  NativeFileOptions o = base();
  o.Files = {install("game/Mods/ManagedMods/P/Info.json"), install("game/Mods/ManagedMods/Q/Info.json"),
             install("game/Mods/ManagedMods/L/Info.json")};
  auto p = port(o);
  ASSERT_TRUE(p);
  // Below a missing directory that is neither registered nor above an
  // output root, the walk finds nothing to stand on.
  EXPECT_TRUE(HasCode(p->Facts(ctx, o.Files[0]).error(), domain::CodeNotFound));
  // With the parent in place, a missing registered file is no longer an error: the answer is a
  // zero fact, which stands for "absent".
  mkdirs("game/Mods/ManagedMods/P");
  auto absent = p->Facts(ctx, o.Files[0]);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_TRUE(absent->Zero());

  put("game/Mods/ManagedMods/P/Info.json", "{}");
  auto file = p->Facts(ctx, o.Files[0]);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(file->Exists);
  EXPECT_FALSE(file->Directory);
  EXPECT_EQ(file->Size, 2);
  EXPECT_EQ(file->SHA256.String(), streamtest::sha256Hex("{}"));
  EXPECT_NE(file->FileID, 0u);
  // O and G carry the numeric owner and group, and the rest lists the POSIX ACL entries. Here uid
  // 0 owns the file, and uid 60001 may read and execute but not write. The m entry is the mask,
  // which caps what named users and groups effectively get.
  EXPECT_EQ(file->Security.SDDL, "O:0G:0D:P(u::rw-,u:60001:r-x,g::---,m::r-x,o::---)");
  EXPECT_TRUE(file->Security.DACLProtected);
  auto dir = p->Facts(ctx, install(kUE4SS));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Directory);
  // A directory has no content to hash, so its digest stays empty.
  EXPECT_TRUE(dir->SHA256.empty());
  EXPECT_EQ(dir->Security.SDDL, "O:0G:0D:P(u::rwx,u:60001:r-x,g::---,m::r-x,o::---)");

  // Nothing exists at this path either, yet the answer is a conflict and not a zero fact: an
  // unregistered path is refused whether or not it is there.
  EXPECT_TRUE(HasCode(p->Facts(ctx, install("game/Mods/ManagedMods/other")).error(), CodeFileConflict));
  // A second name for the file, and a link standing for one.
  mkdirs("game/Mods/ManagedMods/Q");
  stdfs::create_hard_link(at("game/Mods/ManagedMods/P/Info.json"), at("game/Mods/ManagedMods/Q/Info.json"));
  auto linked = p->Facts(ctx, o.Files[1]);
  ASSERT_FALSE(linked);
  EXPECT_EQ(diagnosticTag(linked.error()), "hard_link");
  mkdirs("game/Mods/ManagedMods/L");
  // The link's target exists and is readable, so following it would have produced a fact. The tag
  // shows that the link itself was recognised.
  stdfs::create_symlink("/etc/passwd", at("game/Mods/ManagedMods/L/Info.json"));
  auto symlink = p->Facts(ctx, o.Files[2]);
  ASSERT_FALSE(symlink);
  EXPECT_EQ(diagnosticTag(symlink.error()), "reparse_point");
  // A game-granted foreign principal is no native security.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60002:r-- " + at("game/Mods/ManagedMods/P/Info.json").string()).first, 0);
  EXPECT_TRUE(HasCode(p->Facts(ctx, o.Files[0]).error(), CodeFileConflict));
}

TEST_F(NativeFilesTest, RegistrationIsAllOrNothingAndOnlyInsideScopes) {
  auto p = port(scoped());
  ASSERT_TRUE(p);
  // Registering nothing is a success, so a caller needs no special case for empty lists.
  EXPECT_FALSE(p->RegisterSnapshotTargets({}, {}));
  const ManagedPath file = install(std::string(kData) + "/save.txt");
  EXPECT_TRUE(HasCode(p->RegisterSnapshotTargets({install("game/Mods/ManagedMods/P/outside.txt")}, {}), CodeFileConflict));
  ASSERT_FALSE(p->RegisterSnapshotTargets({file}, {}));
  // Given as a directory now, with a good directory beside it: nothing of
  // the call is taken.
  const ManagedPath sub = install(std::string(kData) + "/sub");
  EXPECT_TRUE(HasCode(p->RegisterSnapshotTargets({}, {sub, file}), CodeFileConflict));
  // The refusal shows that sub, though good in itself, was not kept from the failed call above.
  auto subFact = p->Facts(ctx, sub);
  ASSERT_FALSE(subFact);
  EXPECT_TRUE(HasCode(subFact.error(), CodeFileConflict));
  // Giving file again as a file is accepted. A repeat is harmless as long as the kind stays the
  // same.
  ASSERT_FALSE(p->RegisterSnapshotTargets({file}, {sub}));
  put(std::string(kData) + "/save.txt", "x");
  mkdirs(std::string(kData) + "/sub");
  EXPECT_TRUE(p->Facts(ctx, file));
  EXPECT_TRUE(p->Facts(ctx, sub));
}

TEST_F(NativeFilesTest, GrantAndRevokeSwitchTheGamesWriteAccess) {
  mkdirs(kData);
  auto p = port(scoped());
  ASSERT_TRUE(p);
  const ManagedPath data = install(kData);
  managedpaths::NativeFact before = *p->Facts(ctx, data);
  // Another FileID at the same path stands for an object swapped in since the fact was taken.
  managedpaths::NativeFact wrong = before;
  wrong.FileID += 1;
  EXPECT_TRUE(HasCode(p->SetWritable(ctx, data, wrong, true, noted), CodeFileConflict));
  EXPECT_TRUE(HasCode(p->SetWritable(ctx, data, before, true, nullptr), CodeInvalidInput));
  // Both refusals came before the callback ran, and the ACL below is still without write access
  // for the game.
  EXPECT_EQ(intents, 0);
  EXPECT_EQ(getfacl(at(kData)).find("60001:rwx"), std::string::npos);

  ASSERT_FALSE(p->SetWritable(ctx, data, before, true, noted));
  EXPECT_EQ(intents, 1);
  const std::string granted = getfacl(at(kData));
  // getfacl can add an "#effective" remark to an entry that the mask reduces, so matching the
  // newline right after rwx also checks that the right is not cut down. The default entry is the
  // one that objects created below will inherit.
  EXPECT_NE(granted.find("user:60001:rwx\n"), std::string::npos) << granted;
  EXPECT_NE(granted.find("default:user:60001:rwx\n"), std::string::npos) << granted;
  // The game account itself can now write there (it may pass the test's
  // own folder), and the service keeps its hold on what the game wrote.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60001:x " + tmp.path().string()).first, 0);
  const std::string made = at(kData).string() + "/written.txt";
  auto [rc, out] = test::RunCommand("setpriv --reuid 60001 --regid 60001 --clear-groups sh -c 'echo hi > " + made + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(getfacl(made).find("user::rw"), std::string::npos);

  // Read again because the grant changed the security recorded in the earlier fact.
  managedpaths::NativeFact grantedFact = *p->Facts(ctx, data);
  ASSERT_FALSE(p->SetWritable(ctx, data, grantedFact, false, noted));
  const std::string revoked = getfacl(at(kData));
  // Revoking leaves the game read and traverse rights, and drops the default entries so that new
  // objects no longer inherit access.
  EXPECT_NE(revoked.find("user:60001:r-x\n"), std::string::npos) << revoked;
  EXPECT_EQ(revoked.find("default:"), std::string::npos) << revoked;
  // Creating a file needs write permission on the directory, so this attempt by the game account
  // must now fail.
  auto [rc2, out2] = test::RunCommand("setpriv --reuid 60001 --regid 60001 --clear-groups sh -c 'echo hi > " +
                                      at(kData).string() + "/second.txt'");
  EXPECT_NE(rc2, 0) << out2;
  // The fact is fresh and the callback is present, which leaves the lease as the reason for the
  // refusal.
  lease.refusal = domain::CodeInstanceNotStopped.AsError();
  EXPECT_TRUE(HasCode(p->SetWritable(ctx, data, *p->Facts(ctx, data), true, noted), domain::CodeInstanceNotStopped));
}

TEST_F(NativeFilesTest, TheEnablementListChangesOnlyItsValueBytes) {
  // The first three bytes are the UTF-8 byte order mark. The literal is split after them because a
  // hex escape takes in as many hex digits as follow, and the A would become part of \xBF. Odd
  // spacing, a trailing comment and CRLF line ends are there to prove that they survive.
  const std::string content = "\xEF\xBB\xBF" "A : 0 ; keep\r\nB:1\r\nOther: 1\r\n";
  put(kList, content);
  NativeFileOptions o = base();
  o.Files = {install(kList)};
  auto p = port(o);
  ASSERT_TRUE(p);
  const managedpaths::NativeFact expected = *p->Facts(ctx, install(kList));
  const std::vector<nativeformat::Enablement> wanted = {{"A", true}, {"B", false}};
  auto noCallback = p->SyncEnablement(ctx, expected, wanted, nullptr);
  EXPECT_TRUE(HasCode(noCallback.error(), CodeInvalidInput));
  EXPECT_EQ(slurp(at(kList)), content);
  // A name missing from the list is refused and not appended.
  auto unknown = p->SyncEnablement(ctx, expected, {{"C", true}}, noted);
  EXPECT_TRUE(HasCode(unknown.error(), CodeFileConflict));
  EXPECT_EQ(intents, 0);

  struct stat was {};
  ::stat(at(kList).c_str(), &was);
  auto digest = p->SyncEnablement(ctx, expected, wanted, noted);
  ASSERT_TRUE(digest) << digest.error().Message();
  // A goes from 0 to 1 and B from 1 to 0. Other was not asked for and keeps its 1, and the length
  // of the file stays the same.
  const std::string after = "\xEF\xBB\xBF" "A : 1 ; keep\r\nB:0\r\nOther: 1\r\n";
  EXPECT_EQ(slurp(at(kList)), after);
  EXPECT_EQ(digest->String(), streamtest::sha256Hex(after));
  struct stat st {};
  ::stat(at(kList).c_str(), &st);
  // The same inode shows the list is written in place and not replaced through a rename.
  EXPECT_EQ(st.st_ino, was.st_ino);
  // The list changed since its fact was taken.
  auto stale = p->SyncEnablement(ctx, expected, wanted, noted);
  EXPECT_TRUE(HasCode(stale.error(), CodeFileConflict));
  // Already as wanted: written again, the same digest.
  auto again = p->SyncEnablement(ctx, *p->Facts(ctx, install(kList)), wanted, noted);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *digest);
}

TEST_F(NativeFilesTest, CrashDumpsAreRemovedOnlyWhenEverythingElseIsAccountedFor) {
  NativeFileOptions o = base();
  // Registering this directory makes it an accounted-for entry; the dump cleanup must tolerate it
  // and leave it alone.
  o.Directories.push_back(install(std::string(kUE4SS) + "/Mods"));
  mkdirs(std::string(kUE4SS) + "/Mods");
  auto p = port(o);
  ASSERT_TRUE(p);
  // The names cover digit groups joined by single separators, and letters in either case.
  for (const char* dump : {"crash_2024_05_01-12.30.15.dmp", "Crash_9.DMP", "crash_1.dmp"}) {
    put(std::string(kUE4SS) + "/" + dump, "dump");
  }
  put(std::string(kUE4SS) + "/notes.txt", "mine");
  EXPECT_TRUE(HasCode(p->cleanupUE4SSCrashDumps(ctx), CodeFileConflict));
  // One unknown file stops the cleanup before the first removal, so the dumps are still there.
  EXPECT_TRUE(stdfs::exists(at(std::string(kUE4SS) + "/crash_1.dmp")));
  stdfs::remove(at(std::string(kUE4SS) + "/notes.txt"));
  ASSERT_FALSE(p->cleanupUE4SSCrashDumps(ctx));
  std::vector<std::string> left;
  for (auto& e : stdfs::directory_iterator(at(kUE4SS))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Mods"});

  // The name fits a dump but the object is a directory, which is refused.
  mkdirs(std::string(kUE4SS) + "/crash_2.dmp");
  EXPECT_TRUE(HasCode(p->cleanupUE4SSCrashDumps(ctx), CodeFileConflict));
  stdfs::remove(at(std::string(kUE4SS) + "/crash_2.dmp"));
  // It differs from the registered Mods in case alone and does not count as that directory.
  mkdirs(std::string(kUE4SS) + "/MODS");
  EXPECT_TRUE(HasCode(p->cleanupUE4SSCrashDumps(ctx), CodeFileConflict));
  stdfs::remove(at(std::string(kUE4SS) + "/MODS"));
  // Numbers 0 to 64 make 65 dumps, one more than a cleanup accepts. Removing crash_64.dmp leaves
  // 64, which passes, so the limit is 64 and it is inclusive.
  for (int i = 0; i < 65; ++i) put(std::string(kUE4SS) + "/crash_" + std::to_string(i) + ".dmp", "d");
  EXPECT_TRUE(HasCode(p->cleanupUE4SSCrashDumps(ctx), CodeFileConflict));
  stdfs::remove(at(std::string(kUE4SS) + "/crash_64.dmp"));
  EXPECT_FALSE(p->cleanupUE4SSCrashDumps(ctx));
  EXPECT_FALSE(stdfs::exists(at(std::string(kUE4SS) + "/crash_0.dmp")));

  EXPECT_TRUE(isUE4SSCrashDumpName("CRASH_7.DMP"));
  // In turn: no digits after the prefix, a letter among them, two separators in a row, and a wrong
  // extension.
  for (const char* no : {"crash_.dmp", "crash_a1.dmp", "crash_1..2.dmp", "crash_1.txt"}) {
    EXPECT_FALSE(isUE4SSCrashDumpName(no)) << no;
  }
}

TEST_F(NativeFilesTest, GameWrittenObjectsAreDescribedRevokedAndDeleted) {
  mkdirs(kData);
  auto p = port(scoped());
  ASSERT_TRUE(p);
  const std::string data = kData;
  // The scope's own folder is a registered target, so the call for unregistered objects refuses
  // it.
  EXPECT_TRUE(HasCode(p->FactsUnregisteredMutable(ctx, install(data)).error(), CodeFileConflict));
  // Even the parent is missing here. Facts reports such a path as not found, while this call
  // answers with a zero fact.
  auto below = p->FactsUnregisteredMutable(ctx, install(data + "/missing/x.txt"));
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_TRUE(below->Zero());
  // What the game wrote: its own file and directory.
  const std::string file = at(data).string() + "/save.txt";
  ASSERT_EQ(test::RunCommand("echo state > " + file + " && chown 60001 " + file + " && setfacl -m u::rw,g::-,o::- " + file)
                .first,
            0);
  mkdirs(data + "/dir");
  auto fact = p->FactsUnregisteredMutable(ctx, install(data + "/save.txt"));
  ASSERT_TRUE(fact) << fact.error().Message();
  // echo adds a newline, so the digest covers "state\n".
  EXPECT_EQ(fact->SHA256.String(), streamtest::sha256Hex("state\n"));
  // "O:60001G:" is nine characters long: the owner is checked and the group is left open.
  EXPECT_EQ(fact->Security.SDDL.substr(0, 9), "O:60001G:");
  // Nothing lies below a file.
  auto underFile = p->FactsUnregisteredMutable(ctx, install(data + "/save.txt/x.txt"));
  ASSERT_TRUE(underFile) << underFile.error().Message();
  EXPECT_TRUE(underFile->Zero());
  auto dir = p->FactsUnregisteredMutable(ctx, install(data + "/dir"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Directory);
  stdfs::create_symlink("/etc", at(data) / "link");
  EXPECT_EQ(diagnosticTag(p->FactsUnregisteredMutable(ctx, install(data + "/link")).error()), "reparse_point");

  ASSERT_FALSE(p->RevokeDynamicObject(ctx, install(data + "/save.txt"), false));
  const std::string revoked = getfacl(file);
  EXPECT_NE(revoked.find("user:60001:r-x\n"), std::string::npos) << revoked;
  struct stat st {};
  ::stat(file.c_str(), &st);
  // Taking access back also takes ownership. As owner, the game could otherwise change the
  // permissions again.
  EXPECT_EQ(st.st_uid, ::geteuid());
  // An object that is already gone counts as revoked.
  EXPECT_FALSE(p->RevokeDynamicObject(ctx, install(data + "/gone.txt"), false));

  put(data + "/dir/inner.txt", "x");
  // A directory that is not empty is refused with its content untouched. Callers have to delete
  // from the bottom up, as the next two calls do.
  EXPECT_TRUE(p->DeleteMutableObject(ctx, install(data + "/dir"), true, false));
  EXPECT_TRUE(stdfs::exists(at(data + "/dir/inner.txt")));
  ASSERT_FALSE(p->DeleteMutableObject(ctx, install(data + "/dir/inner.txt"), false, false));
  ASSERT_FALSE(p->DeleteMutableObject(ctx, install(data + "/dir"), true, false));
  EXPECT_FALSE(stdfs::exists(at(data + "/dir")));
  // Deleting what is already gone succeeds, so a repeated delete does no harm.
  EXPECT_FALSE(p->DeleteMutableObject(ctx, install(data + "/dir"), true, false));
  ASSERT_FALSE(p->RegisterSnapshotTargets({install(data + "/save.txt")}, {}));
  // Now that the file is registered, the last argument decides: false refuses it, and true lets
  // the delete through further down.
  EXPECT_TRUE(HasCode(p->DeleteMutableObject(ctx, install(data + "/save.txt"), false, false), CodeFileConflict));
  lease.refusal = domain::CodeInstanceNotStopped.AsError();
  // Permission to delete a registered target does not override the lease.
  EXPECT_TRUE(HasCode(p->DeleteMutableObject(ctx, install(data + "/save.txt"), false, true),
                      domain::CodeInstanceNotStopped));
  EXPECT_TRUE(stdfs::exists(file));
  lease.refusal = {};
  EXPECT_FALSE(p->DeleteMutableObject(ctx, install(data + "/save.txt"), false, true));
  EXPECT_FALSE(stdfs::exists(file));
}

TEST_F(NativeFilesTest, SnapshotsAreRestoredExactlyUnderTheirBudget) {
  const ManagedPath info = install("game/Mods/ManagedMods/P/Info.json");
  const ManagedPath other = install("game/Mods/ManagedMods/P/Other.json");
  const ManagedPath later = install("game/Mods/ManagedMods/P/Later.json");
  NativeFileOptions o = base();
  o.Files = {info, other, later};
  o.MaxSnapshotBytes = 100;
  put(info.Relative.String(), std::string(60, 'a'));
  put(other.Relative.String(), std::string(41, 'b'));
  auto p = port(o);
  ASSERT_TRUE(p);
  // Ordinals start at 1.
  EXPECT_TRUE(HasCode(p->Snapshot(ctx, info, 0).error(), CodeInvalidInput));
  auto first = p->Snapshot(ctx, info, 1);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Backup);
  const stdfs::path backup = tmp.path() / "journal" / first->Backup->Relative.String();
  // The ordinal is padded to six digits, so 1 becomes 000001.bin.
  EXPECT_EQ(first->Backup->Relative.String(), std::string("native/") + kApp + "/000001.bin");
  EXPECT_EQ(slurp(backup), std::string(60, 'a'));
  EXPECT_TRUE(HasCode(p->Snapshot(ctx, other, 2).error(), CodeFileConflict));  // 60 + 41 > 100
  // 60 + 40 = 100 meets the budget exactly and passes. Ordinal 2 can be used again because the
  // refused snapshot did not take it.
  put(other.Relative.String(), std::string(40, 'b'));
  ASSERT_TRUE(p->Snapshot(ctx, other, 2));
  EXPECT_TRUE(HasCode(p->Snapshot(ctx, info, 1).error(), CodeFileConflict));  // the ordinal is taken
  auto absent = p->Snapshot(ctx, later, 3);
  ASSERT_TRUE(absent);
  // An absent file is recorded too, as a zero fact without a backup, so that restoring can remove
  // whatever appears there later.
  EXPECT_TRUE(absent->Before.Zero());
  EXPECT_FALSE(absent->Backup);

  // The run changed the file and made the absent one.
  put(info.Relative.String(), std::string(80, 'z'));
  put(later.Relative.String(), "new");
  managedpaths::NativeFact current = *p->Facts(ctx, info);
  managedpaths::NativeFact stale = current;
  // The caller must state what it believes is there now; a mismatch is refused before the callback
  // runs.
  stale.FileID += 1;
  EXPECT_TRUE(HasCode(p->Restore(ctx, *first, stale, noted), CodeFileConflict));
  EXPECT_EQ(intents, 0);
  ASSERT_FALSE(p->Restore(ctx, *first, current, noted));
  EXPECT_EQ(intents, 1);
  EXPECT_EQ(slurp(at(info.Relative.String())), std::string(60, 'a'));
  EXPECT_TRUE(p->Facts(ctx, info)->Restores(first->Before));
  // Restoring a snapshot of an absent file means deleting the present one.
  ASSERT_FALSE(p->Restore(ctx, *absent, *p->Facts(ctx, later), noted));
  EXPECT_FALSE(stdfs::exists(at(later.Relative.String())));
  // A zero fact as the current state says that nothing is there. There is nothing left to remove,
  // but the callback still runs, which brings the count to three restores.
  ASSERT_FALSE(p->Restore(ctx, *absent, managedpaths::NativeFact{}, noted));
  EXPECT_EQ(intents, 3);
  // A removed file comes back with its recorded security.
  stdfs::remove(at(info.Relative.String()));
  ASSERT_FALSE(p->Restore(ctx, *first, managedpaths::NativeFact{}, noted));
  EXPECT_EQ(p->Facts(ctx, info)->Security, first->Before.Security);
  // A tampered backup is refused before anything changes.
  std::ofstream(backup, std::ios::binary | std::ios::trunc) << std::string(60, 'c');
  stdfs::remove(at(info.Relative.String()));
  // The altered backup has the same 60 bytes in length, so its size cannot give it away; the
  // content has to be checked.
  EXPECT_TRUE(HasCode(p->Restore(ctx, *first, managedpaths::NativeFact{}, noted), CodeFileConflict));
  EXPECT_FALSE(stdfs::exists(at(info.Relative.String())));
  // A foreign name in the backup folder stops every later file snapshot.
  std::ofstream(tmp.path() / "journal" / "native" / kApp / "7.bin") << "x";
  put(later.Relative.String(), "n");
  EXPECT_TRUE(HasCode(p->Snapshot(ctx, later, 4).error(), CodeFileConflict));
}

TEST_F(NativeFilesTest, CollisionSnapshotsComeBackAndRegisteredDirectoriesAreMade) {
  mkdirs(kData);
  auto p = port(scoped());
  ASSERT_TRUE(p);
  const ManagedPath save = install(std::string(kData) + "/save.txt");
  put(save.Relative.String(), "game");
  auto record = p->SnapshotUnregisteredMutable(ctx, save, false, 1);
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_FALSE(p->DeleteMutableObject(ctx, save, false, false));
  // Unlike Restore, this takes neither a current fact nor a callback. Running it again with the
  // file already back also succeeds.
  ASSERT_FALSE(p->RestoreCollisionSnapshot(ctx, *record));
  EXPECT_EQ(slurp(at(save.Relative.String())), "game");
  ASSERT_FALSE(p->RestoreCollisionSnapshot(ctx, *record));
  managedpaths::NativeSnapshot absent = *record;
  // Without a recorded earlier object there is nothing to bring back, and the record is refused.
  absent.Before = {};
  EXPECT_TRUE(HasCode(p->RestoreCollisionSnapshot(ctx, absent), CodeFileConflict));

  stdfs::remove_all(at("game"));
  mkdirs("");
  NativeFileOptions o = base();
  o.Directories.push_back(install("game/Mods/ManagedMods/P"));
  options.Roots["INSTALL"] = (tmp.path() / "install").string();
  auto fresh = port(o);
  ASSERT_TRUE(fresh);
  // P is registered but refused while kManaged is missing, and accepted once that has been made.
  // Callers create the parents first.
  EXPECT_TRUE(HasCode(fresh->EnsureDirectory(ctx, install("game/Mods/ManagedMods/P"), noted), CodeFileConflict));
  // An unregistered path is invalid input here, where Facts calls it a conflict.
  EXPECT_TRUE(HasCode(fresh->EnsureDirectory(ctx, install("game/x"), noted), CodeInvalidInput));
  ASSERT_FALSE(fresh->EnsureDirectory(ctx, install(kManaged), noted));
  EXPECT_TRUE(stdfs::is_directory(at(kManaged)));
  // A directory that already exists is refused, so this is not a call to repeat blindly.
  EXPECT_TRUE(HasCode(fresh->EnsureDirectory(ctx, install(kManaged), noted), CodeFileConflict));
  ASSERT_FALSE(fresh->EnsureDirectory(ctx, install("game/Mods/ManagedMods/P"), noted));
  EXPECT_TRUE(stdfs::is_directory(at("game/Mods/ManagedMods/P")));
}

TEST_F(NativeFilesTest, InventoriesEnforceTheScopesRulesAndReadsAreWhole) {
  mkdirs(kData);
  const std::string data = kData;
  // The cases below show what the numbers do: at most two files, and one level of directories
  // under the scope.
  auto p = port(scoped(2, 1));
  ASSERT_TRUE(p);
  auto empty = p->Inventory(ctx, install("game/Mods/ManagedMods/P/data"));
  ASSERT_TRUE(empty) << empty.error().Message();
  put(data + "/a.txt", "1");
  put(data + "/b.ini", "22");
  mkdirs(data + "/sub");
  auto two = p->Inventory(ctx, install(data));
  ASSERT_TRUE(two) << two.error().Message();
  // The inventory counts the scope folder itself, two files and sub. The folder comes first, ahead
  // of its content.
  ASSERT_EQ(two->size(), 4u);
  EXPECT_EQ((*two)[0].Target.Relative.String(), data);
  EXPECT_EQ((*two)[1].Target.Relative.String(), data + "/a.txt");
  EXPECT_EQ((*two)[1].Fact.SHA256.String(), streamtest::sha256Hex("1"));
  struct Case {
    const char* make;
    bool directory;
    const char* tag;
  };
  // Each row adds one object to a tree that already stands at its limits. x.sav and A.TXT would be
  // third files as well, yet neither expects the quota tag, so these rows also fix which check
  // answers first. A.TXT differs from a.txt in case alone.
  for (const Case& c : std::vector<Case>{{"/c.txt", false, "MUTABLE_QUOTA_FILES_EXCEEDED"},
                                         {"/sub/deeper", true, "MUTABLE_DEPTH_EXCEEDED"},
                                         {"/x.sav", false, "MUTABLE_EXTENSION_DENIED"},
                                         {"/A.TXT", false, ""}}) {
    if (c.directory) {
      mkdirs(data + c.make);
    } else {
      put(data + c.make, "3");
    }
    auto inv = p->Inventory(ctx, install(data));
    ASSERT_FALSE(inv) << c.make;
    EXPECT_TRUE(HasCode(inv.error(), CodeFileConflict)) << c.make;
    EXPECT_EQ(diagnosticTag(inv.error()), c.tag) << c.make;
    // Taking the object away restores the tree, so that each row meets one broken rule of its own.
    // It works for the directory too because that is empty.
    stdfs::remove(at(data + c.make));
  }
  // Without the rules, only the scopes themselves still count.
  put(data + "/c.txt", "3");
  EXPECT_TRUE(p->InventoryUncheckedMutable(ctx, install(data)));
  put("game/Mods/ManagedMods/P/stray.txt", "s");
  // Starting above the scope brings stray.txt into view, which lies in no scope, and even the
  // unchecked inventory refuses that.
  auto stray = p->InventoryUncheckedMutable(ctx, install(kManaged));
  ASSERT_FALSE(stray);
  EXPECT_EQ(diagnosticTag(stray.error()), "MUTABLE_PATH_CONFLICT");

  NativeFileOptions o = base();
  o.Files = {install("game/Mods/ManagedMods/P/stray.txt")};
  auto reader = port(o);
  ASSERT_TRUE(reader);
  // The limit equals the file's size of one byte and is enough.
  auto whole = reader->Read(ctx, o.Files[0], 1);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "s");
  put("game/Mods/ManagedMods/P/stray.txt", "ss");
  // Two bytes against a limit of one give an error and not a shortened text.
  EXPECT_TRUE(HasCode(reader->Read(ctx, o.Files[0], 1).error(), CodeFileConflict));
  EXPECT_TRUE(HasCode(reader->Read(ctx, o.Files[0], 0).error(), CodeInvalidInput));
  EXPECT_TRUE(HasCode(reader->Read(ctx, install(kUE4SS), 5).error(), CodeInvalidInput));
  stdfs::remove(at("game/Mods/ManagedMods/P/stray.txt"));
  // A missing file is an error for Read, where Facts would return a zero fact.
  EXPECT_TRUE(HasCode(reader->Read(ctx, o.Files[0], 5).error(), domain::CodeNotFound));
  put("game/Mods/ManagedMods/P/stray.txt", "s");
  // An inventory may also start at a registered file and then holds just that entry.
  auto single = reader->Inventory(ctx, o.Files[0]);
  ASSERT_TRUE(single) << single.error().Message();
  EXPECT_EQ(single->size(), 1u);
}

}  // namespace
}  // namespace qb::modmanager::executor
