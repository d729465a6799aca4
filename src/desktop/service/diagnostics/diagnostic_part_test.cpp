// Diagnostic parts and repairs, checked with the system's unzip and
// sha256sum as the independent readers of what the manager writes.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <thread>

#include "base/json/reader.h"
#include "desktop/service/diagnostics/diagnostic_manager_test_fixture.h"
#include "platform/sid.h"
#include "platform/tree_access.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "tunneltransport/netlog/catalogue.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Secrets as the service's components log them: attributes of JSON records
// and values inside messages.
const std::vector<std::string> kSecrets = {"hunter2-pass", "tok-5f1e2d", "Bearer-abc.def.ghi", "sealed-key-material",
                                           "owner@example.test"};
// Each of the five records hides one of kSecrets in a different place: a plain attribute, an
// attribute with a longer name, text inside an error value, a nested object and an email inside
// the message. The code ENROLLED is no secret and has to survive redaction.
const std::string kServiceLog =
    R"({"time":"2024-01-01T00:00:00Z","level":"INFO","msg":"device enrolment","password":"hunter2-pass","code":"ENROLLED"})" "\n"
    R"({"time":"2024-01-01T00:00:01Z","level":"WARN","msg":"session refresh","device_token":"tok-5f1e2d"})" "\n"
    R"({"time":"2024-01-01T00:00:02Z","level":"ERROR","msg":"call failed","error":"authorization: Bearer-abc.def.ghi"})" "\n"
    R"({"time":"2024-01-01T00:00:03Z","level":"INFO","msg":"unsealed","secret":{"value":"sealed-key-material"}})" "\n"
    R"({"time":"2024-01-01T00:00:04Z","level":"INFO","msg":"account email=owner@example.test linked"})" "\n";

// The ip attribute is the part that a rebuilt line must lose. The newline at the end belongs to
// the record: appendNetworkLogLines drops a line that does not end in one.
const std::string kNetworkLine =
    R"({"component":"SERVICE","event":"network.candidates_applied","level":"INFO","process_run_id":"0123456789abcdef0123456789abcdef","result":"APPLIED","schema_version":1,"time":"2024-01-01T00:00:00Z","ip":"203.0.113.9"})" "\n";

// Nothing inside the string is escaped, so it must hold no single quote of its own.
std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

// Gives one entry name per line in the order of the archive's directory, so a comparison with the
// result checks the order of entries as well as their names.
std::string unzipList(const std::string& path) {
  auto [status, out] = test::RunCommand("unzip -Z1 " + shellQuote(path));
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::string unzipEntry(const std::string& path, const std::string& entry) {
  auto [status, out] = test::RunCommand("unzip -p " + shellQuote(path) + " " + shellQuote(entry));
  EXPECT_EQ(status, 0) << out;
  return out;
}

class DiagnosticPartTest : public DiagnosticManagerTest {
 protected:
  // The caller of every build in this fixture. It is not const because a test may put another
  // user's SID here before it builds.
  std::string sid = platform::CurrentProcessSID();
  // The test's folder stands for the data root the service holds as its own.
  const bool adopted = [this] {
    // This runs while the fixture is constructed, after the base class has made its folder and
    // before SetUp. The opened folder is a temporary, so its handle is good only for the length of
    // this call.
    platform::AdoptServiceFolder(fs::Dir::Open(dir.path().string())->fd());
    return true;
  }();

  // The default limit is 50 MiB (50 * 1024 * 1024). The log window opens one hour before the fake
  // clock's time, and a test that needs another window overwrites StartUnixMilliseconds.
  ipc::BuildServiceDiagnosticPartRequest request(std::vector<std::string> selections,
                                                 std::uint64_t maximum = 52'428'800) {
    return {.DiagnosticID = "0b5b3f0e-8f2a-4d51-9c1e-5a0d7c6e2b11",
            .Selections = std::move(selections),
            .StartUnixMilliseconds = UnixMilli(clock.Now() - 1h),
            .MaximumBytes = maximum};
  }

  // Starts a part and returns the job's terminal event, or nothing if the job was refused. A
  // second build in the same test needs its own operation bytes, because a repeated operation is
  // answered with the first job and builds nothing.
  std::optional<SeenEvent> build(const ipc::BuildServiceDiagnosticPartRequest& r, Bytes operation = Bytes(16, 3)) {
    auto job = manager->BuildPart(Context(), sid, operation, r, correlation(9));
    EXPECT_TRUE(job) << (job ? "" : job.error().Message());
    // The ASSERT macros work only in functions that return void, so a refused start is recorded
    // above and left by hand here, before the job is dereferenced.
    if (!job) return std::nullopt;
    return publisher->terminal(job->ID);
  }

  // Lists whatever is in the folder, not only names of the part pattern, so a leftover of any kind
  // shows. The folder must exist, or the iterator throws.
  std::vector<std::string> partFiles() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir.File("temp/diagnostics"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

// Plants one log file for each rule of selection, then compares the finished archive, its manifest
// and the terminal event with what those files should give.
TEST_F(DiagnosticPartTest, BuildsARedactedArchiveThatUnzipReads) {
  manager->SetHealthReport(std::make_shared<FakeHealth>());
  stdfs::create_directories(dir.File("logs"));
  dir.Write("logs/service.log", kServiceLog);
  // Names are sorted by byte, and a capital O comes before a small s, so this file is expected
  // ahead of service.log in the archive.
  dir.Write("logs/OLD.LOG", R"({"time":"x","level":"INFO","msg":"capital extension"})" "\n");
  // Three pieces: a record that is kept, a whole line that the catalogue refuses, and the first 40
  // characters of a record without a newline. The last two make the manifest's count of 2 dropped
  // lines.
  dir.Write("logs/network.log", kNetworkLine + "{\"not\":\"catalogued\"}\n" + kNetworkLine.substr(0, 40));
  dir.Write("logs/network.1.log", kNetworkLine);
  dir.Write("logs/notes.txt", "password=hunter2-pass\n");
  dir.Write("logs/stale.log", "too old\n");
  // 48 hours is well before the request's start of one hour ago, so the modification time alone
  // keeps this file out.
  setModified(dir.path() / "logs/stale.log", clock.Now() - 48h);
  // The link's name ends in .log and would pass the name check. It is left out because its
  // directory entry is not a regular file.
  stdfs::create_symlink(dir.path() / "logs/notes.txt", dir.path() / "logs/linked.log");

  auto end = build(request({"LOGS", "JOBS", "HEALTH", "NETWORK", "COMPONENTS", "LOGS"}));
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, "SUCCEEDED") << end->code;
  EXPECT_TRUE(end->results.empty());
  // The expiry is counted from a second clock reading at the end of the build. The fake clock has
  // not moved since the start, so it equals now plus the lifetime of ten minutes.
  EXPECT_EQ(end->expiresAt, static_cast<std::uint64_t>(UnixMilli(clock.Now() + 10min)));
  const std::string path = end->partPath;
  ASSERT_TRUE(stdfs::exists(path));
  EXPECT_EQ(stdfs::path(path).parent_path(), stdfs::path(dir.File("temp/diagnostics")));
  EXPECT_TRUE(stdfs::path(path).filename().string().starts_with("service-part-"));
  EXPECT_EQ(stdfs::file_size(path), end->sizeBytes);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With an ACL the group bits show its mask, so a working read entry for a further user would
  // appear here. The exact mode says that none was added when the caller is the service's own
  // user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [testStatus, testOut] = test::RunCommand("unzip -t " + shellQuote(path));
  EXPECT_EQ(testStatus, 0) << testOut;
  auto [shaStatus, shaOut] = test::RunCommand("sha256sum " + shellQuote(path));
  ASSERT_EQ(shaStatus, 0);
  // The manager hashes the bytes as it writes them. A match with the finished file shows that
  // nothing was hashed out of order or rewritten later.
  EXPECT_EQ(shaOut.substr(0, 64), end->sha256);

  // Fixed order; logs once although selected twice; the capital extension
  // is a service log; links, old files, other names and rotations are not.
  EXPECT_EQ(unzipList(path),
            "service/health.txt\nservice/network.txt\nservice/components.txt\nservice/jobs.txt\n"
            "service/logs/OLD.LOG\nservice/logs/service.log\nservice/logs/network.log\n"
            "service/logs/network.1.log\nmanifest.json\n");

  // No secret reaches the archive, and every redacted record is JSON still.
  const std::string serviceLog = unzipEntry(path, "service/logs/service.log");
  for (const auto& secret : kSecrets) EXPECT_EQ(serviceLog.find(secret), std::string::npos) << secret;
  std::istringstream records(serviceLog);
  std::string record;
  int count = 0;
  while (std::getline(records, record)) {
    EXPECT_TRUE(json::Parse(record)) << record;
    ++count;
  }
  // Redaction works inside records: it neither removes, joins nor splits them.
  EXPECT_EQ(count, 5);
  EXPECT_NE(serviceLog.find(R"("code":"ENROLLED")"), std::string::npos);
  // Without an entry name unzip prints every entry, so this search also covers the summaries and
  // the manifest.
  auto [allStatus, all] = test::RunCommand("unzip -p " + shellQuote(path));
  ASSERT_EQ(allStatus, 0);
  for (const auto& secret : kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;

  // Network lines are rebuilt from the catalogue: the address is gone.
  const std::string network = unzipEntry(path, "service/logs/network.log");
  EXPECT_EQ(network.find("203.0.113.9"), std::string::npos);
  EXPECT_NE(network.find(R"("result":"APPLIED")"), std::string::npos);
  // localHealth takes the network summary's two lines, seen alone in network.txt below, and
  // returns them together with two of its own.
  EXPECT_EQ(unzipEntry(path, "service/health.txt"),
            "clock_utc_unix_ms=1\ncontrol_dns_tls=unconfigured\nowned_routes=0\nservice=healthy\n");
  EXPECT_EQ(unzipEntry(path, "service/network.txt"), "owned_routes=0\nservice=healthy\n");

  auto manifest = json::Parse(unzipEntry(path, "manifest.json"));
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  // The keys are compared in the order they were written, so a key that is added, removed or moved
  // fails the test.
  for (const auto& m : manifest->object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diagnostic_id", "created_at", "service_version", "protocol_version",
                                            "selections", "redacted", "automatic_upload", "network_log_bytes",
                                            "network_log_dropped_lines", "network_log_truncated"}));
  EXPECT_EQ(manifest->Find("created_at")->string_value(), "2024-01-01T00:00:00Z");
  // Pinned to the protocol constants: when either number changes, this text changes with it.
  EXPECT_EQ(manifest->Find("protocol_version")->string_value(), "1.20");
  // The manifest repeats the selections as they were sent, the second LOGS included, although the
  // logs were written once.
  EXPECT_EQ(manifest->Find("selections")->array().size(), 6u);
  EXPECT_TRUE(manifest->Find("redacted")->bool_value());
  EXPECT_FALSE(manifest->Find("automatic_upload")->bool_value());
  // The figure counts rebuilt text before compression, summed over the network logs, so it equals
  // the unzipped sizes and not those stored in the archive.
  const std::uint64_t networkBytes = network.size() + unzipEntry(path, "service/logs/network.1.log").size();
  EXPECT_EQ(*manifest->Find("network_log_bytes")->Uint64(), networkBytes);
  EXPECT_EQ(*manifest->Find("network_log_dropped_lines")->Int64(), 2);  // refused and partial
  EXPECT_FALSE(manifest->Find("network_log_truncated")->bool_value());

  // A retry of the same request answers with the first job.
  auto again = manager->BuildPart(Context(), sid, Bytes(16, 3), request({"JOBS"}), correlation(9));
  ASSERT_TRUE(again);
  // This second call asks for JOBS alone and still gets the first job: the repeated operation
  // bytes decide, not the selections.
  EXPECT_EQ(again->ID, end->jobID);
  EXPECT_EQ(again->State, "SUCCEEDED");

  // The part goes 10 minutes later.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // The removal timer has to be waiting before the clock moves. If it were set after the jump, it
  // would be due ten minutes beyond the new time and the file would stay.
  clock.Advance(10min);
  // The timer's callback runs on the clock's own thread: wait for its effect.
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (stdfs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(stdfs::exists(path));
}

// The desktop user whose part it is reaches it while it lives; once it
// expires the data root and the folders below it are owner-only again, as
// getfacl sees them.
TEST_F(DiagnosticPartTest, TheCallersPassageEndsWithThePart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a reader of another uid needs root";
  constexpr unsigned kDesktopUser = 60001;
  sid = platform::SIDForUID(kDesktopUser);
  // Another user needs search permission on each of these folders to reach the part, so each one
  // is changed for the passage and has to be restored.
  const std::vector<std::string> folders = {dir.path().string(), dir.File("temp"), dir.File("temp/diagnostics")};
  auto facl = [](const std::string& path) {
    auto [status, out] = test::RunCommand("getfacl -cp " + shellQuote(path) + " 2>&1");
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  std::vector<std::string> before;
  for (const auto& f : folders) before.push_back(facl(f));
  // Dropping the supplementary groups leaves the user no way in except what was granted to the uid
  // itself. The number is written out and must match kDesktopUser.
  const std::string asUser = "setpriv --reuid=60001 --regid=60001 --clear-groups -- ";

  auto end = build(request({"JOBS"}));
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, "SUCCEEDED") << end->code;
  auto [shaStatus, shaOut] = test::RunCommand(asUser + "sha256sum " + shellQuote(end->partPath) + " 2>&1");
  ASSERT_EQ(shaStatus, 0) << shaOut;
  EXPECT_EQ(shaOut.substr(0, 64), end->sha256);
  auto [listStatus, listOut] = test::RunCommand(asUser + "ls " + shellQuote(dir.File("temp/diagnostics")) + " 2>&1");
  // Opening a known path needs only search permission on the folder, while listing needs read
  // permission. The caller gets the first and not the second, so other parts' names stay hidden.
  EXPECT_NE(listStatus, 0) << "the user lists nothing: " << listOut;

  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(10min);
  // One deadline serves both the wait for the file and the waits for the three folders.
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (stdfs::exists(end->partPath) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(stdfs::exists(end->partPath));
  // The removal and the passage's end happen together on the timer's
  // thread; the file's absence comes first.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::string now = facl(folders[i]);
    while (now != before[i] && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      now = facl(folders[i]);
    }
    EXPECT_EQ(now, before[i]) << folders[i];
    // Equality alone would also hold if the user had been in the ACL before the build, so the
    // entry is looked for by name too.
    EXPECT_EQ(now.find("user:60001"), std::string::npos) << folders[i] << ":\n" << now;
  }
}

// The two folders below the data root are reached from its handle without
// following a link, and must be the service's own: a link in their place is
// refused before anything is made or changed where it points, and a folder
// another user owns is never used.
TEST_F(DiagnosticPartTest, TheTempFoldersMustBeTheServicesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another uid need root";
  constexpr unsigned kUser = 60001;
  struct Case {
    const char* what;
    // Puts one bad layout into a fresh root. An ASSERT that fails inside it ends only the lambda,
    // and the case then runs on with the failure recorded.
    std::function<void(const test::TempDir& root, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"temp is a link", [](const test::TempDir& root, const std::string& victim) {
         // If this link were followed, a diagnostics folder would be made inside the victim, and
         // the comparison of snapshots would show it.
         stdfs::create_directory_symlink(victim, root.File("temp"));
       }},
      {"temp/diagnostics is a link", [](const test::TempDir& root, const std::string& victim) {
         stdfs::create_directories(root.File("temp"));
         stdfs::create_directory_symlink(victim, root.File("temp/diagnostics"));
       }},
      {"temp/diagnostics is another user's", [](const test::TempDir& root, const std::string&) {
         stdfs::create_directories(root.File("temp/diagnostics"));
         ASSERT_EQ(::chown(root.File("temp/diagnostics").c_str(), kUser, kUser), 0);
         // The mode is as private as the service's own would be, so only the owner is wrong.
         ASSERT_EQ(::chmod(root.File("temp/diagnostics").c_str(), 0700), 0);
       }},
      {"temp is another user's", [](const test::TempDir& root, const std::string&) {
         stdfs::create_directories(root.File("temp/diagnostics"));
         // The last folder still belongs to root here. Whoever owns its parent can rename or
         // replace it, so the parent's owner counts as well.
         ASSERT_EQ(::chown(root.File("temp").c_str(), kUser, kUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    test::TempDir other;
    // The victim: another user's folder, with a file of theirs.
    const std::string victim = other.File("victim");
    stdfs::create_directories(victim);
    other.Write("victim/notes.txt", "mine");
    ASSERT_EQ(::chown(victim.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    c.plant(root, victim);
    // Taken after the planting and after the owner and mode are set, so any later difference comes
    // from the start of the manager.
    const test::TreeState victimBefore = test::SnapshotTree(victim);

    auto m = NewDiagnosticManager(db.get(), network, root.File("temp/diagnostics"), root.File("logs"), clock);
    ASSERT_FALSE(m) << "the manager used it";
    // The prefix shows that the start failed at the temp folder and not for some unrelated reason.
    EXPECT_NE(m.error().Message().find("create diagnostic temp root: "), std::string::npos) << m.error().Message();
    EXPECT_EQ(test::DiffTrees(victimBefore, test::SnapshotTree(victim)), "");
  }
}

// The desktop user owns temp (an earlier install left it so) and swaps
// temp/diagnostics with a link to another user's folder while the service
// starts again and again: the service never uses it and never changes what
// the link points at.
TEST_F(DiagnosticPartTest, ARacedTempFolderIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a racer of another uid needs root";
  test::TempDir root;
  test::TempDir other;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  stdfs::create_directories(root.File("temp/diagnostics"));
  // Owning temp is what lets the user replace the entry named diagnostics inside it.
  ASSERT_EQ(::chown(root.File("temp").c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chown(root.File("temp/diagnostics").c_str(), 60001, 60001), 0);
  const std::string victim = other.File("victim");
  stdfs::create_directories(victim);
  other.Write("victim/save.dat", "the victim's save");
  // A third uid, neither the service's nor the racer's, so a change to the victim could only be
  // made with the service's rights.
  ASSERT_EQ(::chown(victim.c_str(), 60002, 60002), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  const test::TreeState before = test::SnapshotTree(victim);

  auto racer = test::LinkRacer::Start(
      {.folder = root.File("temp/diagnostics"), .decoy = victim, .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int used = 0;
  for (int i = 0; i < 200; ++i) {
    auto m = NewDiagnosticManager(db.get(), network, root.File("temp/diagnostics"), root.File("logs"), clock);
    if (m) ++used;
  }
  const std::size_t swaps = racer->Stop();
  // Without a single swap the starts would have met no race, and the checks below would prove
  // nothing.
  EXPECT_GT(swaps, 0u);
  // Zero holds whichever side of a swap a start meets: the link is refused as a link, and the real
  // folder because user 60001 owns it.
  EXPECT_EQ(used, 0) << "a start used the user's folder";
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
}

TEST_F(DiagnosticPartTest, JobsOnlyAndFailuresLeaveNoFile) {
  auto jobs = build(request({"JOBS"}), Bytes(16, 4));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->state, "SUCCEEDED");
  EXPECT_EQ(unzipList(jobs->partPath), "service/jobs.txt\nmanifest.json\n");
  auto manifest = json::Parse(unzipEntry(jobs->partPath, "manifest.json"));
  ASSERT_TRUE(manifest);
  // Without LOGS the network figures are never filled in, yet the manifest still writes the three
  // keys with their empty values.
  EXPECT_EQ(*manifest->Find("network_log_bytes")->Uint64(), 0u);
  EXPECT_EQ(*manifest->Find("network_log_dropped_lines")->Int64(), 0);
  EXPECT_FALSE(manifest->Find("network_log_truncated")->bool_value());
  // Taken away by hand so that the empty folder expected at the end speaks only for the builds
  // that failed.
  stdfs::remove(jobs->partPath);

  // Too small for the archive: failed, and the file is gone.
  auto small = build(request({"JOBS"}, 100), Bytes(16, 5));
  // 100 bytes cannot hold even the jobs entry: its 16-character name costs 30 + 16 bytes in the
  // local header and 46 + 16 in the directory, 108 before any content. The write that would pass
  // the limit is refused, which fails the build.
  ASSERT_TRUE(small);
  EXPECT_EQ(small->state, "FAILED");
  EXPECT_EQ(small->code, "DIAGNOSTIC_OPERATION_FAILED");
  // The result's path is filled in only at the end of a good build, so a failed job hands out
  // none.
  EXPECT_EQ(small->partPath, "");

  // A network summary that fails fails the build the same way.
  network->hold = true;
  // Called directly because build() asks for the terminal event, and this job reaches its end only
  // after the cancel below.
  auto job = manager->BuildPart(Context(), sid, Bytes(16, 6), request({"NETWORK"}), correlation(9));
  ASSERT_TRUE(job);
  // By now the build is inside the summary call, and its part file already exists. Cancelling
  // earlier might end the job before there was a file to clean up.
  ASSERT_TRUE(network->waitEntered(1));
  ASSERT_TRUE(manager->Cancel(Context(), sid, job->ID));
  auto canceled = publisher->terminal(job->ID);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->state, "CANCELED");
  EXPECT_TRUE(partFiles().empty());
}

TEST_F(DiagnosticPartTest, LogTimesFollowTheRequestWithinADay) {
  stdfs::create_directories(dir.File("logs"));
  dir.Write("logs/recent.log", "recent\n");
  setModified(dir.path() / "logs/recent.log", clock.Now() - 2h);
  dir.Write("logs/yesterday.log", "yesterday\n");
  setModified(dir.path() / "logs/yesterday.log", clock.Now() - 25h);
  auto r = request({"LOGS"});
  // The start becomes the later of the two times, 24 hours ago. The file of 2 hours ago is in and
  // that of 25 hours ago is out, though 48 hours would have taken both.
  r.StartUnixMilliseconds = UnixMilli(clock.Now() - 48h);  // capped at 24 hours
  auto end = build(r, Bytes(16, 7));
  ASSERT_TRUE(end);
  // No service.log stood in the folder: the part says so.
  EXPECT_EQ(unzipList(end->partPath),
            "service/logs/service.log-missing.txt\nservice/logs/recent.log\nmanifest.json\n");
  EXPECT_EQ(unzipEntry(end->partPath, "service/logs/service.log-missing.txt"),
            "service.log was not in the service's log folder when this part was built (moved away or removed): "
            "none of its records are included\n");
  dir.Write("logs/service.log", "now\n");
  // One hour old, this file lies before the future start below and is skipped for its age. It is
  // still in the folder, so no note about a missing log is written.
  setModified(dir.path() / "logs/service.log", clock.Now() - 1h);
  r.StartUnixMilliseconds = UnixMilli(clock.Now() + 1h);  // in the future: none, and none is missing
  auto none = build(r, Bytes(16, 8));
  ASSERT_TRUE(none);
  EXPECT_EQ(unzipList(none->partPath), "manifest.json\n");
}

TEST(NetworkLogLines, BudgetAndPartialLines) {
  auto one = tunneltransport::netlog::RebuildExportLine(kNetworkLine);
  ASSERT_TRUE(one);
  // The budget is spent on rebuilt lines, which differ in length from stored ones, so the size is
  // taken from the rebuilt line.
  const auto size = static_cast<std::int64_t>(one->size());
  // The first line leaves a budget of one size and the second leaves 0: a line that exactly fills
  // the budget still fits. The tail has no newline, so it is counted as dropped before the budget
  // is looked at.
  auto fits = appendNetworkLogLines(kNetworkLine + kNetworkLine + "{\"partial", 2 * size);
  EXPECT_EQ(fits.text, *one + *one);
  EXPECT_EQ(fits.dropped, 1);
  EXPECT_FALSE(fits.truncated);
  auto over = appendNetworkLogLines(kNetworkLine + kNetworkLine + kNetworkLine, 2 * size + 1);
  EXPECT_EQ(over.text, *one + *one);
  EXPECT_TRUE(over.truncated);
}

TEST(NetworkLogLines, NulRunsAPowerCutLeftAreSkippedAndTheRecordTheyToreDropped) {
  auto one = tunneltransport::netlog::RebuildExportLine(kNetworkLine);
  ASSERT_TRUE(one);
  const std::string torn = kNetworkLine.substr(0, kNetworkLine.size() / 2);
  const std::string nul(4096, '\0');
  struct Case {
    std::string stored;
    std::string text;
    std::int64_t dropped;
  };
  // A run of NULs ends the record before it and is not counted itself. The torn half therefore
  // counts as one dropped line, and the whole record after the run is still read.
  for (const Case& c : std::vector<Case>{
           {kNetworkLine + nul + kNetworkLine, *one + *one, 0},
           {kNetworkLine + torn + nul + kNetworkLine, *one + *one, 1},
           {nul + kNetworkLine, *one, 0},
           {kNetworkLine + torn + nul, *one, 1},
           {nul, "", 0},
       }) {
    // 1 MiB is far more than two lines need, so the budget plays no part in the results.
    auto got = appendNetworkLogLines(c.stored, 1 << 20);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.dropped, c.dropped);
    EXPECT_FALSE(got.truncated);
  }
}

TEST_F(DiagnosticPartTest, ExpiredPartsAreSweptAtDrainAndStart) {
  stdfs::create_directories(dir.File("temp/diagnostics"));
  auto old = dir.Write("temp/diagnostics/service-part-1.zip", "x");
  // With a lifetime of 10 minutes the cutoff is now minus 10 minutes: 11 minutes is past it, and
  // the 9 minutes of the next file are not.
  setModified(old, clock.Now() - 11min);
  auto fresh = dir.Write("temp/diagnostics/service-part-2.zip", "x");
  setModified(fresh, clock.Now() - 9min);
  // Older than both parts, but its name lacks the part prefix, so the sweep leaves it alone.
  auto other = dir.Write("temp/diagnostics/keep.zip", "x");
  setModified(other, clock.Now() - 1h);
  auto [ctx, cancel] = WithTimeout(Background(), kWaitLimit);
  ASSERT_FALSE(manager->Drain(ctx));
  cancel();
  EXPECT_FALSE(stdfs::exists(old));
  EXPECT_TRUE(stdfs::exists(fresh));
  EXPECT_TRUE(stdfs::exists(other));
  // The second part is now 9 + 2 = 11 minutes old, so the sweep of the next start takes it.
  clock.Advance(2min);
  manager = open();
  ASSERT_TRUE(manager);
  EXPECT_FALSE(stdfs::exists(fresh));
}

}  // namespace
}  // namespace qb::desktop::service
