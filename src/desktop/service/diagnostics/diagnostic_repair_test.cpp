#include <fcntl.h>
#include <sys/stat.h>

#include "base/json/reader.h"
#include "desktop/service/diagnostics/diagnostic_manager_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kProfile = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kRoom = "b0000000-0000-4000-8000-000000000001";

class DiagnosticRepairTest : public DiagnosticManagerTest {
 protected:
  // SID and correlation are fixed, so the scope and the operation bytes are what distinguish one
  // request from another. Repair leaves the boolean unnamed and does not read it.
  Result<ipcJob> repair(std::string scope, Bytes operation) {
    return manager->Repair(Context(), kSID, scope, true, operation, correlation(2));
  }

  // ASSERT_FALSE returns from this helper alone: a failed statement marks the test as failed, but
  // the test body runs on.
  template <typename... A>
  void execArgs(std::string_view sql, const A&... args) {
    Error err = db->DB.With([&](sqlite::Connection& c) { return c.Exec(sql, args...); });
    ASSERT_FALSE(err) << err.Message();
  }

  // Returns -1 when the query fails, a value count(*) cannot produce. It also reads single integer
  // columns, such as the recorded repair times.
  std::int64_t count(std::string_view sql) {
    auto r = db->DB.With([&](sqlite::Connection& c) { return c.QueryOne<std::int64_t>(sql); });
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }

  void seedIdentity() {
    execArgs("INSERT INTO device_identities(profile_id,sid_digest,account_id,device_id,device_name,auth_public_key,"
             "network_public_key,auth_secret_id,network_secret_id,credential_epoch,state,network_revision,created_at,"
             "last_used_at) VALUES(?,?,?,?,'PC',?,?,?,?,1,'ACTIVE','r',0,0)",
             kProfile, Bytes(32, 1), "c0000000-0000-4000-8000-000000000001", "d0000000-0000-4000-8000-000000000001",
             Bytes(32, 2), Bytes(32, 3), std::string(32, 'a'), std::string(32, 'b'));
  }

  // The revision is appended as the last digit of the snapshot id, so it must stay between 0 and 9
  // for the id to keep its UUID length. The row belongs to kProfile, the profile that seedIdentity
  // inserts.
  void seedSnapshot(int revision, std::string_view state, std::int64_t expiresAt) {
    execArgs("INSERT INTO network_snapshots(profile_id,room_id,snapshot_id,config_version,snapshot_revision,"
             "network_config_hash,received_at,issued_at,valid_from,expires_at,signing_key_id,payload,signature,sha256,"
             "apply_state) VALUES(?,?,?,1,?,?,0,0,0,?,'k',x'00',x'00',?,?)",
             kProfile, kRoom, "e0000000-0000-4000-8000-00000000000" + std::to_string(revision), revision, Bytes(32, 4),
             expiresAt, Bytes(32, 5), std::string(state));
  }
};

TEST_F(DiagnosticRepairTest, NetworkScopesRepairThenSummariseTheirScope) {
  for (std::string scope : {"ADAPTER", "ROUTES"}) {
    SCOPED_TRACE(scope);
    // Each scope needs its own operation bytes, or the second would be taken for a repeat of the
    // first.
    Bytes operation(16, scope == "ADAPTER" ? 1 : 2);
    auto job = repair(scope, operation);
    ASSERT_TRUE(job) << job.error().Message();
    auto end = publisher->terminal(job->ID);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, "SUCCEEDED");
    EXPECT_EQ(end->results, (std::vector<std::string>{"owned_routes=0", "service=healthy"}));
    EXPECT_EQ(network->scopes.back(), scope);
    EXPECT_EQ(query<std::string>("SELECT job_type FROM service_jobs WHERE job_id=?", job->ID), "REPAIR_" + scope);
    // The same request again answers with the first job and repairs nothing.
    auto again = repair(scope, operation);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, job->ID);
    EXPECT_EQ(again->State, "SUCCEEDED");
  }
  // Four requests were made, two for each scope, yet the network saw two repairs: the repeats
  // never reached it.
  EXPECT_EQ(network->repairs, (std::vector<std::string>{"ADAPTER", "ROUTES"}));

  // Without an active network the actor's refusal fails the job.
  {
    sync::MutexLock lock(network->mu);
    network->repairError = Error::New("no active QuillBrook network resources");
  }
  auto failed = repair("ADAPTER", Bytes(16, 3));
  // The request itself still succeeds, since the refusal happens inside the job and shows up in
  // its terminal state.
  ASSERT_TRUE(failed);
  auto end = publisher->terminal(failed->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "FAILED");
  EXPECT_EQ(end->code, "DIAGNOSTIC_OPERATION_FAILED");
  EXPECT_TRUE(end->results.empty());
}

TEST_F(DiagnosticRepairTest, ARunningRepairCannotBeCancelled) {
  network->hold = true;
  auto job = repair("CACHE", Bytes(16, 4));
  ASSERT_TRUE(job);
  // The job commits before it does any work, and a CACHE repair first calls the network for its
  // summary. Once that call has been entered the job is therefore past the commit, and Cancel
  // meets a committed job without a race.
  ASSERT_TRUE(network->waitEntered(1));
  auto cancel = manager->Cancel(Context(), kSID, job->ID);
  ASSERT_FALSE(cancel);
  EXPECT_TRUE(Is(cancel.error(), ErrDiagnosticJobCommitted));
  // Released only after the cancel attempt. The job then runs on to SUCCEEDED, which shows that
  // the refused cancel left it undisturbed.
  network->release.Close();
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "SUCCEEDED");
  EXPECT_EQ(network->scopes.back(), "ALL");
}

// Expiry times lie one millisecond to either side of now, which pins the direction of the
// comparison in each DELETE that uses expires_at.
TEST_F(DiagnosticRepairTest, CacheRepairDeletesOnlyExpiredRows) {
  const std::int64_t now = UnixMilli(clock.Now());
  const std::int64_t day = 24 * 3600 * 1000;
  seedIdentity();
  seedSnapshot(1, "ACTIVE", now - 1);    // expired but active: kept
  seedSnapshot(2, "PREVIOUS", now - 1);  // expired: deleted
  seedSnapshot(3, "PREVIOUS", now + 1);  // still valid: kept
  // The tests at 31 and 29 days straddle the cutoff, so this expects diagnosticRetention to lie
  // between those two ages.
  execArgs("INSERT INTO relay_metrics(profile_id,relay_id,window_start,path_state,last_test_at) VALUES"
           "(?,'old',0,'DIRECT',?),(?,'new',0,'DIRECT',?)",
           kProfile, now - 31 * day, kProfile, now - 29 * day);
  execArgs("INSERT INTO service_jobs(job_id,job_type,state,progress,client_operation_id,started_at,updated_at,"
           "expires_at) VALUES('f0000000-0000-4000-8000-000000000001','ROOM_SWITCH','SUCCEEDED',100,"
           "'f1000000-0000-4000-8000-000000000001',0,0,?)",
           now - 1);
  execArgs("INSERT INTO takeover_notifications(notification_id,owner_sid_digest,job_id,reason,created_at,expires_at) "
           "VALUES('f2000000-0000-4000-8000-000000000001',?,'f3000000-0000-4000-8000-000000000001',"
           "'FOREGROUND_TAKEOVER',0,?)",
           Bytes(32, 9), now - 1);

  auto job = repair("CACHE", Bytes(16, 5));
  ASSERT_TRUE(job);
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, "SUCCEEDED");
  EXPECT_EQ(network->scopes.back(), "ALL");
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots WHERE snapshot_revision IN (1,3)"), 2);
  // The count above shows that revisions 1 and 3 survived; the same total without a filter shows
  // that revision 2 did not.
  EXPECT_EQ(count("SELECT count(*) FROM network_snapshots"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM relay_metrics WHERE relay_id='new'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM relay_metrics"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM takeover_notifications"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM service_jobs WHERE job_type='ROOM_SWITCH'"), 0);
  // The repair's own job is a row in a table that the repair cleans, and it must outlive that
  // cleaning.
  EXPECT_EQ(count("SELECT count(*) FROM service_jobs WHERE job_type='REPAIR_CACHE'"), 1);
  // Exact equality works because the fixture's clock has not moved since now was read at the top.
  EXPECT_EQ(count("SELECT last_cache_repair_at FROM service_diagnostic_state"), now);
}

TEST_F(DiagnosticRepairTest, LogIndexListsKeptLogsAndRemovesOldOnes) {
  stdfs::create_directories(dir.File("logs"));
  dir.Write("logs/service.log", "0123456789");
  // The clock stands at 2024-01-01T00:00:00Z. One hour back plus 500 ms is 23:00:00.5 on the day
  // before, which also shows that the fraction is written without trailing zeros.
  setModified(dir.path() / "logs/service.log", clock.Now() - 1h + 500ms);
  auto old = dir.Write("logs/network.3.log", "old");
  setModified(old, clock.Now() - 31 * 24h);
  dir.Write("logs/notes.txt", "not a log");
  // The old index must be replaced as a whole, and must not turn up as an entry in the new one.
  dir.Write("logs/log-index.json", "stale");
  stdfs::create_directories(dir.File("temp/diagnostics"));
  // This part lies outside the log folder. It disappears because repairLogIndex ends with
  // cleanupExpiredParts, for which an age of 11 minutes is enough.
  auto part = dir.Write("temp/diagnostics/service-part-9.zip", "x");
  setModified(part, clock.Now() - 11min);

  auto job = repair("LOG_INDEX", Bytes(16, 6));
  ASSERT_TRUE(job);
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, "SUCCEEDED") << end->code;
  EXPECT_FALSE(stdfs::exists(old));
  EXPECT_TRUE(stdfs::exists(dir.File("logs/notes.txt")));
  EXPECT_FALSE(stdfs::exists(part));
  std::ifstream in(dir.File("logs/log-index.json"));
  std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(index,
            "[\n  {\n    \"name\": \"service.log\",\n    \"size_bytes\": 10,\n"
            "    \"modified_at\": \"2023-12-31T23:00:00.5Z\"\n  }\n]");
  EXPECT_EQ(count("SELECT last_log_index_rebuild_at FROM service_diagnostic_state"), UnixMilli(clock.Now()));
  // The temporary index must have been renamed away, not left beside the final one.
  for (const auto& e : stdfs::directory_iterator(dir.File("logs"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".log-index-")) << e.path();
  }

  // An empty folder gives an empty index.
  stdfs::remove(dir.File("logs/service.log"));
  // Fresh operation bytes are needed here too; the earlier ones would return the finished job and
  // leave the index as it was.
  auto second = repair("LOG_INDEX", Bytes(16, 7));
  ASSERT_TRUE(second);
  ASSERT_TRUE(publisher->terminal(second->ID));
  std::ifstream again(dir.File("logs/log-index.json"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "[]");
}

}  // namespace
}  // namespace qb::desktop::service
