/*
 * Runs the data root functions on real folders below a temporary directory, then reads back the
 * files, modes, access lists and error texts they leave. An Error is true when it holds a failure,
 * so EXPECT_FALSE around BindAPIOrigin or PrepareDataRoot expects success, while a Result is true
 * when it holds a value. Refusals are checked by their text and, where a caller must tell them
 * apart, by kind through Is. Several tests call a function again on the same folder, so the order
 * of their steps matters: a refused call must leave the state that the next call relies on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "desktop/storage/data_root.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::storage {
namespace {

namespace stdfs = std::filesystem;

// The refusal names the data root in use, whatever folder that is.
std::string otherEnvironment(const std::string& root) {
  // Says that the local data belongs to another environment and that the service must be stopped
  // and root archived before switching. The folder is part of the text, so the expected message
  // has to be built for each test's own root.
  return "本机数据属于另一环境；请先卸载、停止服务并归档 " + root + " 与桌面应用的 QuillBrook 数据后再切换";
}
// Stands in a table for the refusal of the case's own data root.
constexpr const char* kOther = "<another environment>";
// Says that old local data is not bound to an environment and must be archived before its first
// use with another one. It names no folder, so one constant serves for all roots.
constexpr const char* kLegacyUnbound =
    "旧本机数据尚未绑定环境；跨环境首次使用必须先归档原数据，不能直接复用";
constexpr const char* kNotHTTPS = "API origin binding requires an HTTPS origin";

// A failed read comes back as its message in angle brackets, so a comparison with the expected
// JSON fails and shows the cause instead of dereferencing an empty Result.
std::string readBinding(const test::TempDir& dir) {
  auto text = fs::ReadFile(dir.File(kAPIOriginFileName), 1 << 16);
  return text ? *text : "<" + text.error().Message() + ">";
}

TEST(NormalizeAPIOrigin, AcceptsBareHTTPSOriginsOnly) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://api.example.net", "https://api.example.net"},
      {"HTTPS://Api.Example.NET/", "https://api.example.net"},
      {"https://api.example.net:8443", "https://api.example.net:8443"},
      {"https://127.0.0.1:9443/", "https://127.0.0.1:9443"},
      {"https://[::1]:9443", "https://[::1]:9443"},
      {"http://api.example.net", nullptr},
      {"https://api.example.net/v1", nullptr},
      {"https://api.example.net//", nullptr},
      {"https://api.example.net?x=1", nullptr},
      {"https://api.example.net?", nullptr},
      {"https://api.example.net#top", nullptr},
      {"https://user@api.example.net", nullptr},
      {"https://user:pw@api.example.net", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"https://:443", nullptr},
      {"https://api.example.net:", nullptr},
      {"https://api.example.net:44x", nullptr},
      {"https://api example.net", nullptr},
      {"api.example.net", nullptr},
      {"", nullptr},
  };
  // The text streamed after an assertion is evaluated only when that assertion fails, so
  // got.error() is read only without a value, and *got below only with one.
  for (const Case& c : cases) {
    auto got = NormalizeAPIOrigin(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Message(), kNotHTTPS) << c.in;
    }
  }
}

TEST(BindAPIOrigin, BindsOnceAndAcceptsTheSameOriginInAnySpelling) {
  test::TempDir dir;
  // This folder does not exist yet: the first binding has to make it as well as the file in it.
  const std::string root = (dir.path() / "QuillBrook").string();
  ASSERT_FALSE(BindAPIOrigin(root, "https://Api.Example.net/"));
  auto text = fs::ReadFile(root + "/api-origin.json", 4096);
  ASSERT_TRUE(text);
  // The stored form is the normalised one, lower case and without the final slash, so the spelling
  // given on the first start does not matter later. The closing newline is part of the expected
  // bytes.
  EXPECT_EQ(*text, "{\"api_origin\":\"https://api.example.net\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/api-origin.json").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns with the mode: 0100600 & 0777 is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(BindAPIOrigin(root, "https://api.example.net"));
  Error other = BindAPIOrigin(root, "https://api.staging.example.net");
  EXPECT_EQ(other.Message(), otherEnvironment(root));
  // The next start would meet the same data: a refusal of its own kind.
  EXPECT_TRUE(Is(other, ErrEnvironmentRefused));
  // 443 is the default port of HTTPS, yet writing it out makes a different origin here:
  // normalising keeps a given port, and the binding is compared as text.
  Error with_port = BindAPIOrigin(root, "https://api.example.net:443");
  EXPECT_EQ(with_port.Message(), otherEnvironment(root));
  // Nothing was rewritten by the refusals.
  EXPECT_EQ(*fs::ReadFile(root + "/api-origin.json", 4096), *text);
}

TEST(BindAPIOrigin, PortIsPartOfTheBinding) {
  test::TempDir dir;
  ASSERT_FALSE(BindAPIOrigin(dir.path().string(), "https://api.example.net:8443"));
  EXPECT_EQ(readBinding(dir), "{\"api_origin\":\"https://api.example.net:8443\"}\n");
  // The reverse of the case above: bound with a port, then started without one.
  EXPECT_EQ(BindAPIOrigin(dir.path().string(), "https://api.example.net").Message(), otherEnvironment(dir.path().string()));
}

// The origin is checked before the root is touched, so a wrong build setting leaves no folder
// behind. It is also not of the kind ErrEnvironmentRefused, which is kept for what the data root
// itself holds.
TEST(BindAPIOrigin, RefusedOriginTouchesNoFile) {
  test::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  for (const char* bad : {"http://api.example.net", "https://api.example.net/x", "https://a@b"}) {
    Error err = BindAPIOrigin(root, bad);
    EXPECT_EQ(err.Message(), kNotHTTPS) << bad;
    EXPECT_FALSE(Is(err, ErrEnvironmentRefused)) << "the build's origin, not the data root's binding";
  }
  EXPECT_FALSE(stdfs::exists(root));
}

// The size limit is inclusive. The JSON object alone is 40 bytes, so 4096 - 40 spaces make a file
// of exactly 4096 bytes, which is accepted, and one more space makes it invalid. Content that is
// small enough but gives no matching api_origin string is reported as another environment instead.
// The stored value is not normalised on reading, so a capital letter in the file is enough for a
// refusal.
TEST(BindAPIOrigin, ExistingBindingFiles) {
  const std::string right = "https://api.example.net";
  struct Case {
    const char* name;
    std::string content;  // empty: a folder of that name
    const char* want;     // nullptr: accepted
  } cases[] = {
      {"extra members", "{ \"other\": 1,\n \"api_origin\" : \"https://api.example.net\" }", nullptr},
      {"4096 bytes", "{\"api_origin\":\"https://api.example.net\"}" + std::string(4096 - 40, ' '), nullptr},
      {"4097 bytes", "{\"api_origin\":\"https://api.example.net\"}" + std::string(4097 - 40, ' '),
       "local environment binding is invalid"},
      {"folder", "", "local environment binding is invalid"},
      {"null", "null", kOther},
      {"not JSON", "{\"api_origin\":", kOther},
      {"number", "{\"api_origin\":7}", kOther},
      {"not normalised", "{\"api_origin\":\"https://API.example.net\"}", kOther},
  };
  // A new folder for each row, since an accepted or refused binding must not carry over into the
  // next.
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.content.empty()) {
      stdfs::create_directory(dir.path() / kAPIOriginFileName);
    } else {
      dir.Write(kAPIOriginFileName, c.content);
    }
    Error err = BindAPIOrigin(dir.path().string(), right);
    // Both texts of refusal, the invalid file and the other environment, must be of the one kind
    // that the next start would meet again.
    EXPECT_EQ(Is(err, ErrEnvironmentRefused), c.want != nullptr) << c.name;
    // Compares pointers, not text: the rows hold kOther itself. The real message is built only
    // here because the folder's path is not known when the table is made.
    if (c.want == kOther) {
      EXPECT_EQ(err.Message(), otherEnvironment(dir.path().string())) << c.name;
    } else if (c.want) {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

// A power cut soon after the first start leaves the binding empty when it was
// not flushed: that names no environment, and the start binds as a first
// one would, the rule for data without a binding included.
TEST(BindAPIOrigin, EmptyBindingLeftByAPowerCutIsAFirstStart) {
  // Taken from the build's setting and not written out, so the test holds for whichever production
  // origin is built in.
  const std::string production(ProductionServiceAPIOrigin());
  const std::string staging = "https://api.staging.example.net";
  auto binding = [](const test::TempDir& dir) {
    auto text = fs::ReadFile((dir.path() / kAPIOriginFileName).string(), 4096);
    return text ? *text : "unreadable: " + text.error().Message();
  };
  {
    // An empty file with no data beside it: any origin may bind, and the binding that replaces the
    // empty file must be readable and writable by its owner alone.
    test::TempDir dir;
    dir.Write(kAPIOriginFileName, "");
    ASSERT_FALSE(BindAPIOrigin(dir.path().string(), staging));
    EXPECT_EQ(binding(dir), "{\"api_origin\":\"https://api.staging.example.net\"}\n");
    EXPECT_EQ(stdfs::status(dir.path() / kAPIOriginFileName).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(BindAPIOrigin(dir.path().string(), production).Message(), otherEnvironment(dir.path().string()));
  }
  {
    // The same empty file, now beside a database. The data counts as production's, so staging is
    // refused and the file stays empty, which lets production bind the same folder afterwards.
    test::TempDir dir;
    dir.Write(kAPIOriginFileName, "");
    dir.Write("data/service.db", "x");
    EXPECT_EQ(BindAPIOrigin(dir.path().string(), staging).Message(), kLegacyUnbound);
    EXPECT_EQ(binding(dir), "");
    EXPECT_FALSE(BindAPIOrigin(dir.path().string(), production));
    // Normalised first, because the build's setting may be spelled in another way than the form
    // that is stored.
    EXPECT_EQ(binding(dir), "{\"api_origin\":\"" + *NormalizeAPIOrigin(production) + "\"}\n");
  }
  // Nothing staged is left beside it.
  test::TempDir dir;
  ASSERT_FALSE(BindAPIOrigin(dir.path().string(), staging));
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // Comparing the whole listing catches any extra file, whatever its name.
  EXPECT_EQ(names, std::vector<std::string>{kAPIOriginFileName});
}

TEST(BindAPIOrigin, BindingLinkIsInvalid) {
  test::TempDir dir;
  // The target holds the very binding that would be accepted, so the refusal can come only from
  // the link.
  auto target = dir.Write("elsewhere.json", "{\"api_origin\":\"https://api.example.net\"}\n");
  stdfs::create_symlink(target, dir.path() / kAPIOriginFileName);
  EXPECT_EQ(BindAPIOrigin(dir.path().string(), "https://api.example.net").Message(),
            "local environment binding is invalid");
}

TEST(BindAPIOrigin, UnboundLegacyDataBelongsToProduction) {
  const std::string production(ProductionServiceAPIOrigin());
  // If the build's own origin were refused as no HTTPS origin, the production steps below would
  // fail for a reason that has nothing to do with legacy data.
  ASSERT_TRUE(NormalizeAPIOrigin(production)) << production;

  // Empty folders are no data.
  {
    test::TempDir dir;
    stdfs::create_directory(dir.path() / "data");
    stdfs::create_directory(dir.path() / "secrets");
    EXPECT_FALSE(BindAPIOrigin(dir.path().string(), "https://api.staging.example.net"));
  }
  // One file in either folder is enough to count as legacy data, so each is tried without the
  // other.
  for (const char* folder : {"data", "secrets"}) {
    test::TempDir dir;
    dir.Write(std::string(folder) + "/0123456789abcdef0123456789abcdef.bin", "x");
    Error legacy = BindAPIOrigin(dir.path().string(), "https://api.staging.example.net");
    EXPECT_EQ(legacy.Message(), kLegacyUnbound) << folder;
    EXPECT_TRUE(Is(legacy, ErrEnvironmentRefused)) << folder;
    // A refusal must not write a binding. Otherwise staging would have claimed the folder, and the
    // production start on the next line would be refused as another environment.
    EXPECT_FALSE(stdfs::exists(dir.path() / kAPIOriginFileName));
    EXPECT_FALSE(BindAPIOrigin(dir.path().string(), production)) << folder;
    EXPECT_TRUE(stdfs::exists(dir.path() / kAPIOriginFileName));
  }
}

TEST(DataRoot, DefaultServicePathIsUnderTheMachineDataFolder) {
  test::TempDir dir;
  ::setenv("QUILLBROOK_PROGRAMDATA", dir.path().c_str(), 1);
  auto path = DefaultServicePath();
  ::unsetenv("QUILLBROOK_PROGRAMDATA");
  // Checked only after the variable is unset, because a failing ASSERT returns at once and would
  // leave the setting in place for later tests.
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir.path() / "QuillBrook" / "data" / "service.db").string());
  // Two steps up from the file: service.db, then data, which leaves the QuillBrook folder.
  EXPECT_EQ(DataRootOf(*path), (dir.path() / "QuillBrook").string());
}

// Away from the package's place a start makes no data root: one missing, or
// an empty folder (a mount point whose disk is not mounted), is refused
// naming the folder and the way out, and nothing is made; the first step
// makes it once, bound, and leaves one that holds entries as it is.
TEST(DataRoot, IsMadeOnlyByItsFirstStepAwayFromThePackagesPlace) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string origin = "https://api.staging.quillbrook.net";
  const std::string parent = (dir.path() / "srv").string();
  const std::string root = parent + "/QuillBrook";
  struct row {
    const char* name;
    std::function<void()> setUp;
    std::string refusal;  // empty: prepared
  };
  // The command names parent and not root, because QuillBrook is joined to the variable's folder:
  // given root, it would make QuillBrook/QuillBrook.
  const std::string wayOut = "if it is on a disk, that disk is likely not mounted (mount it, then start the service "
                             "again); to make a new data root there, run QUILLBROOK_PROGRAMDATA='" +
                             parent + "' quillbrook-service --init-data-root";
  const std::vector<row> rows = {
      {"no folder above it", [] {}, "the data root " + root + " does not exist"},
      {"an empty folder above it", [&] { stdfs::create_directory(parent); }, "the data root " + root + " does not exist"},
      {"an empty folder", [&] { stdfs::create_directories(root); }, "the data root " + root + " is an empty folder"},
      {"a folder with an entry",
       [&] {
         stdfs::create_directories(root);
         std::ofstream(root + "/kept") << "x";
       },
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(parent);
    r.setUp();
    // The first row starts without parent and the others with it. Comparing with the state before
    // the call covers both: a refusal may neither make the folder nor remove it.
    const bool parentBefore = stdfs::exists(parent);
    Error err = PrepareDataRoot(root);
    if (r.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrDataRootNotMade));
    // Looks for parts of the message, so the reason and the way out are fixed while the words
    // around them may change.
    EXPECT_NE(err.Message().find(r.refusal), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(wayOut), std::string::npos) << err.Message();
    EXPECT_EQ(stdfs::exists(parent), parentBefore) << "nothing made";
    EXPECT_FALSE(stdfs::exists(root + "/api-origin.json"));
  }

  // The first step, onto nothing and onto an empty folder alike.
  for (bool emptyFolder : {false, true}) {
    SCOPED_TRACE(emptyFolder);
    stdfs::remove_all(parent);
    if (emptyFolder) stdfs::create_directories(root);
    auto made = InitDataRoot(root, origin);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(*made);
    // Checked only when InitDataRoot made the folder itself. One made by create_directories has
    // the mode that the process's umask gave it.
    if (!emptyFolder) EXPECT_EQ(stdfs::status(root).permissions(), stdfs::perms::owner_all);
    EXPECT_FALSE(PrepareDataRoot(root)) << "a start finds it made";
    EXPECT_FALSE(BindAPIOrigin(root, origin)) << "bound to the origin given";
  }
  // Goes on with the root left by the loop's last pass, already bound to origin.
  std::ofstream(root + "/kept") << "x";
  const auto binding = stdfs::last_write_time(root + "/api-origin.json");
  auto again = InitDataRoot(root, "https://api.elsewhere.example");
  ASSERT_TRUE(again) << again.error().Message();
  // A root in use is no error, even for a different origin: the result is false, and the other
  // origin is not written.
  EXPECT_FALSE(*again);
  EXPECT_EQ(stdfs::last_write_time(root + "/api-origin.json"), binding);
  // The unchanged time shows that the file was not written again; this shows that it still names
  // the first origin.
  EXPECT_FALSE(BindAPIOrigin(root, origin)) << "its binding unchanged";
}

// The passages older versions left: every named user's entry of the access
// lists goes from the data root and the five folders below it (the mask
// with them), a group's and the default lists stay, and a missing folder or
// a link in a folder's place is skipped, the link's target untouched.
TEST(CloseLeftPassages, TakesTheUsersPassagesOffTheHeldFolders) {
  test::TempDir dir;
  const std::string root = dir.File("QuillBrook");
  const std::vector<std::string> folders = {root, root + "/temp", root + "/temp/diagnostics", root + "/gamehost",
                                            root + "/gamehost/state"};
  auto facl = [](const std::string& path) { return test::RunCommand("getfacl -cp '" + path + "' 2>&1").second; };
  for (const std::string& f : folders) {
    std::filesystem::create_directories(f);
    // Numeric ids need no such accounts on the machine. The group entry is there to show that only
    // named users are removed.
    ASSERT_EQ(test::RunCommand("setfacl -m u:60001:--x,g:60003:r-x '" + f + "'").first, 0);
  }
  // A default entry is a template for what is later made in the folder and gives no access to the
  // folder itself, so it must survive.
  ASSERT_EQ(test::RunCommand("setfacl -d -m u:60002:r-x '" + root + "/gamehost/state'").first, 0);
  fs::Dir held = *fs::Dir::Open(root);
  // gamehost/state/modmanager does not exist yet, so success here also shows that a missing folder
  // is skipped.
  ASSERT_FALSE(CloseLeftPassages(held));
  for (const std::string& f : folders) {
    const std::string acl = facl(f);
    // The leading newline ties the match to the start of a line, so an entry listed as
    // default:user: would not count.
    EXPECT_EQ(acl.find("\nuser:60001"), std::string::npos) << f << "\n" << acl;
    EXPECT_NE(acl.find("group:60003:r-x"), std::string::npos) << f << "\n" << acl;
  }
  EXPECT_NE(facl(root + "/gamehost/state").find("default:user:60002:r-x"), std::string::npos);

  // gamehost/state/modmanager is a link to another tree: nothing is done
  // through it, and that tree keeps its entries.
  const std::string victim = dir.File("victim");
  std::filesystem::create_directories(victim);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60001:--x '" + victim + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim);
  std::filesystem::create_directory_symlink(victim, root + "/gamehost/state/modmanager");
  // A second run through the same held root, whose folders have no named users left: finding
  // nothing to remove is a success too.
  EXPECT_FALSE(CloseLeftPassages(held));
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
}

}  // namespace
}  // namespace qb::desktop::storage
