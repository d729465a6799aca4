/*
 * Tests the executor against a runtime that records calls, and the layout against real folders in
 * a temporary directory. The process tests start from one valid START action and change one thing
 * at a time, so a refusal points to a single rule. The layout tests open the instance root first
 * and pass that handle to each resolution; the last one keeps swapping the folder at the root's
 * name while resolving, to show that the handle decides the answer and the name does not.
 */
#include "gamehost/running/primitive/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

// Records which operation was asked for.
class RecordingRuntime final : public PrimitiveRuntime {
 public:
  // Kept in call order, so one comparison shows both that the right operation ran and that nothing
  // else did.
  std::vector<std::string> calls;
  Error ExecuteArchive(const Context&, const adapter::ArchiveAction&) override { return note("archive"); }
  Error ExecuteDistribution(const Context&, const adapter::DistributionAction&) override { return note("distribution"); }
  Error ExecuteMod(const Context&, const adapter::ModAction&) override { return note("mod"); }
  Error ExecutePlayer(const Context&, const adapter::PlayerAction&) override { return note("player"); }
  Error ExecuteSave(const Context&, const adapter::SaveAction&) override { return note("save"); }
  // Fails on purpose, after recording the call: Execute drops the fields of a query that succeeds,
  // so an error is the result a test can see come through.
  Result<HealthQueryFields> QueryHealth(const Context&, const adapter::HealthQueryAction&) override {
    calls.push_back("health");
    return Fail(Error::New("query timed out"));
  }
  Error RenderConfig(const Context&, const adapter::ConfigRenderAction&) override { return note("render"); }

 private:
  // The empty Error means success, which is why the routing test expects false from these actions.
  Error note(std::string name) {
    calls.push_back(std::move(name));
    return {};
  }
};

// Builds strings only and creates no folder on disk.
runtime::InstancePaths pathsUnder(const std::string& root) {
  return {root, root + "/install", root + "/config", root + "/save", root + "/log", root + "/tmp"};
}

// A START that ProcessSpec accepts as it stands. The empty second argument is a placeholder that
// the managed fragment at index 1 fills.
adapter::ProcessAction start() {
  adapter::ProcessAction a;
  a.ID = "launch";
  a.Operation = "START";
  a.ExecutableRelativePath = "install/game/server";
  a.WorkingDirectoryRelativePath = "install/game";
  a.Argv = {"-port", "", "-log"};
  // In order: relative path, prefix, suffix, and whether the base is the instance root. False
  // selects the install folder.
  a.InstallManagedArgv[1] = {"game/worlds", "-world=", ".db", false};
  a.GracefulStopTimeoutSeconds = 60;
  return a;
}

// An Error tests true when it holds a failure, so EXPECT_FALSE here means that the action was
// carried out.
TEST(PrimitiveExecutor, RoutesEachActionToItsOperation) {
  RecordingRuntime rt;
  PrimitiveExecutor exec(rt);
  EXPECT_FALSE(exec.Execute(Background(), adapter::ArchiveAction{}));
  EXPECT_FALSE(exec.Execute(Background(), adapter::DistributionAction{}));
  EXPECT_FALSE(exec.Execute(Background(), adapter::ConfigRenderAction{}));
  EXPECT_FALSE(exec.Execute(Background(), adapter::SaveAction{}));
  EXPECT_FALSE(exec.Execute(Background(), adapter::ModAction{}));
  EXPECT_FALSE(exec.Execute(Background(), adapter::PlayerAction{}));
  // Only the failure of a health query comes back.
  Error health = exec.Execute(Background(), adapter::HealthQueryAction{});
  EXPECT_EQ(health.Message(), "query timed out");
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"archive", "distribution", "render", "save", "mod", "player", "health"}));

  Error process = exec.Execute(Background(), start());
  EXPECT_TRUE(Is(process, ErrPrimitiveUnavailable));
  EXPECT_EQ(process.Message(), "game host primitive is unavailable: process action requires ProcessSupervisor");
  EXPECT_TRUE(Is(exec.Execute(Background(), adapter::InstallationAction{}), ErrPrimitiveUnavailable));
  // Still the seven calls from above: the process and installation actions were refused without
  // touching the runtime.
  EXPECT_EQ(rt.calls.size(), 7u);
}

TEST(PrimitiveExecutor, ProcessSpecConfinesEveryPath) {
  RecordingRuntime rt;
  PrimitiveExecutor exec(rt);
  runtime::InstancePaths paths = pathsUnder("/srv/games/i1");
  Result<runtime::ProcessSpec> spec = exec.ProcessSpec(paths, start());
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->Executable, "/srv/games/i1/install/game/server");
  EXPECT_EQ(spec->WorkingDirectory, "/srv/games/i1/install/game");
  EXPECT_EQ(spec->Arguments, (std::vector<std::string>{"-port", "-world=/srv/games/i1/install/game/worlds.db", "-log"}));
  EXPECT_EQ(spec->GracefulStopTimeout, std::chrono::seconds(60));
  EXPECT_TRUE(spec->Environment.empty());

  adapter::ProcessAction instanceFile = start();
  // With the flag true the path is completed under the instance root. Under the install folder the
  // same fragment would give "/srv/games/i1/install/config/server.ini".
  instanceFile.InstallManagedArgv[1] = {"config/server.ini", "", "", true};
  spec = exec.ProcessSpec(paths, instanceFile);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Arguments[1], "/srv/games/i1/config/server.ini");

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(adapter::ProcessAction&) = nullptr;
    bool ok;
  };
  std::vector<Case> cases = {
      {"stop operation", [](auto& a) { a.Operation = "GRACEFUL_STOP"; }, false},
      {"timeout 29", [](auto& a) { a.GracefulStopTimeoutSeconds = 29; }, false},
      {"timeout 30", [](auto& a) { a.GracefulStopTimeoutSeconds = 30; }, true},
      {"timeout 600", [](auto& a) { a.GracefulStopTimeoutSeconds = 600; }, true},
      {"timeout 601", [](auto& a) { a.GracefulStopTimeoutSeconds = 601; }, false},
      {"absolute executable", [](auto& a) { a.ExecutableRelativePath = "/bin/sh"; }, false},
      {"absolute working dir", [](auto& a) { a.WorkingDirectoryRelativePath = "/tmp"; }, false},
      {"executable outside install", [](auto& a) { a.ExecutableRelativePath = "install/../save/x"; }, false},
      {"executable in save", [](auto& a) { a.ExecutableRelativePath = "save/x"; }, false},
      {"working dir outside root", [](auto& a) { a.WorkingDirectoryRelativePath = "../other"; }, false},
      {"fragment escapes", [](auto& a) { a.InstallManagedArgv[1].InstallRelativePath = "../config"; }, false},
      {"argument of 32768 bytes", [](auto& a) { a.Argv[0] = std::string(32768, 'x'); }, true},
      {"argument of 32769 bytes", [](auto& a) { a.Argv[0] = std::string(32769, 'x'); }, false},
  };
  for (const Case& c : cases) {
    // A fresh action for each case, so that one change cannot carry over into the next.
    adapter::ProcessAction a = start();
    c.change(a);
    Result<runtime::ProcessSpec> r = exec.ProcessSpec(paths, a);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

TEST(PrimitiveExecutor, ManagedEnvironmentUsesLinuxSearchPaths) {
  Result<std::vector<std::string>> env =
      managedProcessEnvironment("/srv/i/install", {{"LD_LIBRARY_PATH", {"game/linux64", "game/lib"}}});
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, std::vector<std::string>{"LD_LIBRARY_PATH=/srv/i/install/game/linux64:/srv/i/install/game/lib"});
  EXPECT_TRUE(managedProcessEnvironment("/srv/i/install", {})->empty());
  // In order: a name that is not on the list, no paths at all, an absolute path, a path holding
  // the separator, and a path that climbs out of the install folder.
  for (const adapter::ManagedEnvironmentVariable& bad : std::vector<adapter::ManagedEnvironmentVariable>{
           {"PATH", {"game/bin"}},
           {"LD_LIBRARY_PATH", {}},
           {"LD_LIBRARY_PATH", {"/usr/lib"}},
           {"LD_LIBRARY_PATH", {"game/a:b"}},
           {"LD_LIBRARY_PATH", {"../lib"}},
       }) {
    EXPECT_FALSE(managedProcessEnvironment("/srv/i/install", {bad})) << bad.Name;
  }
}

TEST(ManagedGameLayout, ResolvesOnlyPathsThatStayDirectoriesInsideTheRoot) {
  test::TempDir dir;
  std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "install/saves");
  std::ofstream(dir.path() / "install/file") << "x";
  std::filesystem::create_symlink("/etc", dir.path() / "install/link");

  adapter::InstallationLayout layout;
  // "install/cache" and "logs" are not created above, so they cover the rule that a missing last
  // part is accepted.
  layout.MutableRoots = {{"install/saves", "DATA"}, {"install/cache", "CACHE"}};
  layout.SaveRoots = {"install/saves"};
  layout.LogRoots = {"logs"};
  const fs::Dir held = fs::Dir::Open(root).value();
  Result<ManagedGameLayout> resolved = ResolveManagedGameLayout(held, root, layout);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->mutableRoots(), (std::vector<std::string>{root + "/install/saves", root + "/install/cache"}));
  EXPECT_EQ(resolved->saveRoots(), std::vector<std::string>{root + "/install/saves"});
  EXPECT_EQ(resolved->logRoots(), std::vector<std::string>{root + "/logs"});

  // 512 bytes whose components each fit a file name.
  std::string longest = "install/" + std::string(250, 'a') + "/" + std::string(253, 'b');
  // The parent has to exist, since a missing middle part is refused; the last name stays missing.
  // The length is 8 + 250 + 1 + 253 = 512.
  std::filesystem::create_directories(dir.path() / "install" / std::string(250, 'a'));
  EXPECT_TRUE(resolved->resolveLayoutPath(held, longest));
  // One more "a" makes 513 bytes while the last name, at 254, would still fit a file name, so the
  // length limit alone refuses it. "install/file" and "install/link" pass the text checks and are
  // refused by what is found on disk.
  for (const std::string& bad : {longest + "a", std::string("install/saves/"), std::string("install/./x"),
                                 std::string("install\\x"), std::string("c:/x"), std::string("/abs"),
                                 std::string("install/file"), std::string("install/link"),
                                 std::string("install/link/inner"), std::string("../x"), std::string("")}) {
    Result<std::string> r = resolved->resolveLayoutPath(held, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrUnsafeStorageRoot)) << bad;
  }
  // One unfit save root fails the whole layout, although its other roots resolve.
  adapter::InstallationLayout withFile = layout;
  withFile.SaveRoots = {"install/file"};
  EXPECT_FALSE(ResolveManagedGameLayout(held, root, withFile));
  EXPECT_TRUE(Is(ResolveManagedGameLayout(held, "relative/root", layout).error(), ErrUnsafeStorageRoot));
  // A trailing slash is enough to make the root not canonical, even though it names the same
  // folder.
  EXPECT_TRUE(Is(ResolveManagedGameLayout(held, root + "/", layout).error(), ErrUnsafeStorageRoot));
  // No held root: refused, never looked up by the path.
  EXPECT_TRUE(Is(ResolveManagedGameLayout(fs::Dir(), root, layout).error(), ErrUnsafeStorageRoot));
}

// A custom instance root lies in a folder its user owns. The game's account
// left a link at its save root; the user exchanges the root with a folder of
// their own of the same shape, a real folder there. The layout is judged in
// the root held from the anchor, so the link is refused every time, never
// passed because the user's folder stood at the root's name.
TEST(ManagedGameLayout, AFolderPutAtTheRootsNameNeverPassesALinkInTheHeldRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr std::uint32_t kUser = 60004;
  test::TempDir dir;
  // The other user needs search permission on this folder to reach home inside it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::filesystem::path home = dir.path() / "home";
  const std::string root = (home / "instance").string();
  std::filesystem::create_directories(home / "instance" / "install");
  // The held root has a link at "install/saves" and the decoy has a real folder there, so a lookup
  // by name would pass whenever the decoy was in place.
  std::filesystem::create_directory_symlink("/etc", home / "instance" / "install" / "saves");
  std::filesystem::create_directories(home / "decoy" / "install" / "saves");
  const std::string owner = std::to_string(kUser) + ":" + std::to_string(kUser);
  // Only home itself changes owner. Renaming an entry needs write permission on the folder that
  // holds it, so this user can swap "instance" without owning it.
  ASSERT_EQ(test::RunCommand("chown " + owner + " '" + home.string() + "'").first, 0);
  adapter::InstallationLayout layout;
  layout.SaveRoots = {"install/saves"};
  // Opened before the swapping starts. The handle stays on this folder whatever name it is later
  // moved to, so the link is found in every round.
  const fs::Dir held = fs::Dir::Open(root).value();
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = root, .decoy = (home / "decoy").string(),
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int passed = 0;
  for (int round = 0; round < 3000; ++round) {
    if (ResolveManagedGameLayout(held, root, layout)) ++passed;
  }
  const std::size_t swaps = racer->Stop();
  // Without at least one swap, zero passes would prove nothing about the race.
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(passed, 0) << "a link in the held root passed in " << passed << " rounds of " << swaps << " swaps";
}

}  // namespace
}  // namespace qb::gamehost
