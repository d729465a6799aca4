// The runtime check over a real install secured as the managed roots
// require, read through the managed inspection port, against the signed
// native integration document.
#include "desktop/service/workshop/workshop_runtime_check.h"

#include <gtest/gtest.h>

#include "modmanager/executor/managed_inspection.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/executor/native_test_fixture.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace stdfs = std::filesystem;
namespace docs = mm::integration::testdocs;
using mm::executor::nativetest::NativeFilesTest;

constexpr const char* kExe = "game/Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe";
// The bare id, as the grant holds it; SetUp adds the prefix for the instance's own identity.
constexpr const char* kBuild = "25247047";

// Sets up an install, grant and instance facts that pass the check, so that a test changes one
// thing and sees which refusal follows.
class WorkshopRuntimeCheckTest : public NativeFilesTest {
 protected:
  void SetUp() override {
    NativeFilesTest::SetUp();
    // These bytes must stay the text that document() digests, or the unchanged install would fail
    // as an executable mismatch.
    put(kExe, "the server");
    grant.BuildIdentity = kBuild;
    fact.Roots.Install = at("").string();
    // With the separator kept, the paths built below would contain "//", while the check compares
    // them with cleaned paths.
    fact.Roots.Install.pop_back();  // no trailing separator
    fact.BuildIdentity = std::string("steam-app-2394010-build-") + kBuild;
    fact.Process.Executable = fact.Roots.Install + "/" + kExe;
    fact.Process.WorkingDirectory = fact.Roots.Install + "/game";
  }

  // The native integration document with the server's digest (this build
  // validates no native document: it knows no verified server digest).
  static std::string document(const std::string& from = "", const std::string& to = "") {
    std::string text = docs::Edit(docs::kNative, docs::kNativeServerSHA256, workshopDigest("the server").String());
    if (!from.empty()) text = docs::Edit(text, from, to);
    // Flags an edit that yielded nothing here, where the cause is plain; the check would only
    // report empty JSON as a build_id mismatch.
    EXPECT_FALSE(text.empty());
    return text;
  }
  Error check(const std::string& doc, const ModWorkshopInstance& f, const domain::InstanceContext& g,
              const std::optional<workshopActivationSnapshot>& activation = std::nullopt,
              const std::shared_ptr<workshopPreflightDigestCache>& cache = nullptr) {
    // Opens a new port for each call, so a digest remembered between two calls can come only from
    // the cache passed in.
    return checkWorkshopRuntimeOfEncoded(ctx, doc, f, g, inspection(), activation, cache);
  }

  workshopInspectionPort inspection() {
    auto files = mm::executor::ManagedInspectionFiles::Open(ctx, mm::executor::recordTestRoots(options));
    EXPECT_TRUE(files) << files.error().Message();
    // A failed open hands over null, which the check answers with an error instead of a crash.
    return workshopInspectionPort::of(files ? *files : nullptr);
  }

  // The code and object of a refusal, "" for none, "other" for an error
  // that is not a mismatch.
  static std::pair<std::string, std::string> verdict(const Error& err) {
    if (!err) return {"", ""};
    const auto* out = As<mm::executor::native::palworld::WorkshopOutputError>(err);
    // Keeps port failures and cancellations apart from the refusals, so neither can pass for an
    // expected mismatch.
    if (out == nullptr) return {"other", err.Message()};
    return {out->Code, out->Object};
  }


 public:
  // Public because the case functions receive the fixture by its base type, through which a
  // derived test class cannot use protected members.
  void file(const std::string& relative, const std::string& content) { put(relative, content); }
  stdfs::path where(const std::string& relative) const { return at(relative); }

 protected:
  domain::InstanceContext grant;
  ModWorkshopInstance fact;
};

// Each row changes one thing in a passing setup: the facts or grant copies, the files on disk, or
// the document text through docFrom and docTo. An empty apply changes nothing, and an empty code
// and object mean the check passes.
TEST_F(WorkshopRuntimeCheckTest, EachMismatchIsReportedWithItsCodeAndObject) {
  using change = std::function<void(WorkshopRuntimeCheckTest&, ModWorkshopInstance&, domain::InstanceContext&)>;
  const struct {
    const char* name;
    change apply;
    std::string docFrom, docTo;
    std::string code, object;
  } cases[] = {
      {"matching", {}, "", "", "", ""},
      {"grant without build", [](auto&, auto&, auto& g) { g.BuildIdentity.reset(); }, "", "",
       "WORKSHOP_RUNTIME_MISMATCH", "build_id"},
      {"grant build carrying the prefix",
       [](auto&, auto&, auto& g) { g.BuildIdentity = std::string("steam-app-2394010-build-") + kBuild; }, "", "",
       "WORKSHOP_RUNTIME_MISMATCH", "build_id"},
      {"instance of another build", [](auto&, auto& f, auto&) { f.BuildIdentity = "steam-app-2394010-build-1"; }, "",
       "", "WORKSHOP_RUNTIME_MISMATCH", "build_id"},
      {"no profile of the referenced ref", {}, "\"runtime_profile_ref\": \"palworld-25247047\"",
       "\"runtime_profile_ref\": \"palworld-other\"", "WORKSHOP_RUNTIME_MISMATCH", "runtime_profile"},
      {"executable path of another letter case",
       [](auto&, auto& f, auto&) { f.Process.Executable = f.Roots.Install + "/game/Pal/Binaries/Win64/palserver-win64-shipping-cmd.exe"; },
       "", "", "WORKSHOP_RUNTIME_MISMATCH", "executable"},
      {"another working directory", [](auto&, auto& f, auto&) { f.Process.WorkingDirectory = f.Roots.Install; }, "", "",
       "WORKSHOP_RUNTIME_MISMATCH", "working_directory"},
      {"mods turned off", [](auto&, auto& f, auto&) { f.Process.Arguments = {"-port=8211", "-NoMods"}; }, "", "",
       "WORKSHOP_ARGUMENT_CONFLICT", "startup_arguments"},
      {"another Workshop directory", [](auto&, auto& f, auto&) { f.Process.Arguments = {"-workshopdir=/srv/other"}; },
       "", "", "WORKSHOP_ARGUMENT_CONFLICT", "startup_arguments"},
      {"the managed Workshop directory twice",
       [](auto&, auto& f, auto&) {
         const std::string dir = workshopManagedDirectory(f.Roots.Install);
         // Gives the right directory in both spellings, joined by "=" and as a separate argument.
         // Given once it is accepted, as the next test shows; the repetition is what is refused.
         f.Process.Arguments = {"-workshopdir=" + dir, "-workshopdir", dir};
       },
       "", "", "WORKSHOP_ARGUMENT_CONFLICT", "startup_arguments"},
      {"settings naming another Workshop root",
       [](auto& t, auto&, auto&) { t.file("game/Mods/PalModSettings.ini", "[PalModSettings]\nWorkshopRootDir=/srv/other\n"); },
       "", "", "WORKSHOP_DIRECTORY_CONFLICT", "WorkshopRootDir"},
      {"settings over their budget",
       [](auto& t, auto&, auto&) { t.file("game/Mods/PalModSettings.ini", std::string(1048577, ';')); }, "", "",
       "WORKSHOP_DIRECTORY_CONFLICT", "WorkshopRootDir"},
      {"missing executable", [](auto& t, auto&, auto&) { stdfs::remove(t.where(kExe)); }, "", "",
       "WORKSHOP_RUNTIME_MISMATCH", "executable"},
      {"executable of another digest", [](auto& t, auto&, auto&) { t.file(kExe, "patched"); }, "", "",
       "WORKSHOP_RUNTIME_MISMATCH", "executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the passing state again for each row, since earlier rows removed or overwrote files.
    SetUp();
    // Rows change copies because SetUp does not reset Process.Arguments: written into fact itself,
    // "-NoMods" would carry over into later rows.
    ModWorkshopInstance f = fact;
    domain::InstanceContext g = grant;
    if (c.apply) c.apply(*this, f, g);
    const Error err = check(document(c.docFrom, c.docTo), f, g);
    EXPECT_EQ(verdict(err), std::pair(c.code, c.object));
    // A settings file left by one row could otherwise decide a later one: settings are checked
    // before the digest, so "missing executable" would report a directory conflict.
    stdfs::remove_all(tmp.path() / "install");
    stdfs::remove_all(tmp.path() / "config");
    stdfs::remove_all(tmp.path() / "journal");
    stdfs::remove_all(tmp.path() / "temp");
  }
}

TEST_F(WorkshopRuntimeCheckTest, SettingsThatNameTheManagedDirectoryPassAndThePreloadedSnapshotIsUsed) {
  const std::string managed = workshopManagedDirectory(fact.Roots.Install);
  put("game/Mods/PalModSettings.ini", "[PalModSettings]\nWorkshopRootDir=" + managed + "\n");
  // The argument and the settings both name the managed directory, so neither of the two checks
  // may refuse.
  fact.Process.Arguments = {"-workshopdir=" + managed};
  EXPECT_FALSE(check(document(), fact, grant));

  // The caller's snapshot stands for the file: a preloaded wrong one
  // refuses though the file on disk is right.
  workshopActivationSnapshot wrong{.raw = "[PalModSettings]\nWorkshopRootDir=/srv/other\n", .hash = workshopDigest("x"),
                                   .exists = true};
  // The check reads only exists and raw from the snapshot, so the hash of unrelated text plays no
  // part.
  EXPECT_EQ(verdict(check(document(), fact, grant, wrong)),
            std::pair(std::string("WORKSHOP_DIRECTORY_CONFLICT"), std::string("WorkshopRootDir")));
}

TEST_F(WorkshopRuntimeCheckTest, TheExecutableDigestIsRememberedAndACancelledCheckIsNoMismatch) {
  auto cache = std::make_shared<workshopPreflightDigestCache>();
  EXPECT_FALSE(check(document(), fact, grant, std::nullopt, cache));
  // The one entry is the executable's; the settings read does not go through this cache.
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_FALSE(check(document(), fact, grant, std::nullopt, cache));
  // The unchanged executable must keep to its entry, not add a second under another key.
  EXPECT_EQ(cache->size(), 1u);

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  // Called directly because check() passes the fixture's own context. The port is still opened
  // with that live context, so the cancellation meets the check itself and not the opening.
  const Error err = checkWorkshopRuntimeOfEncoded(cancelled, document(), fact, grant, inspection(), std::nullopt, nullptr);
  ASSERT_TRUE(err);
  // A cancelled check has learned nothing about the install, so its error must not be of the type
  // that reports a mismatch.
  EXPECT_EQ(As<mm::executor::native::palworld::WorkshopOutputError>(err), nullptr) << err.Message();
}

}  // namespace
}  // namespace qb::desktop::service
