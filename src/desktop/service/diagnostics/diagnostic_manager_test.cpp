#include "desktop/service/diagnostics/diagnostic_manager_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using encoding::Bytes;

TEST_F(DiagnosticManagerTest, RunStoresAndReportsTheSummary) {
  manager->SetHealthReport(std::make_shared<FakeHealth>());
  struct Case {
    std::string scope;
    std::vector<std::string> lines;
  };
  // Health lines join the summary for the scopes that cover the service itself.
  const std::vector<Case> cases = {
      {"PEERS", {"owned_routes=0", "service=healthy"}},
      {"ALL", {"clock_utc_unix_ms=1", "control_dns_tls=unconfigured", "owned_routes=0", "service=healthy"}},
      {"CONTROL", {"clock_utc_unix_ms=1", "control_dns_tls=unconfigured", "owned_routes=0", "service=healthy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Time started = clock.Now();
    auto job = run(kSID, c.scope);
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_EQ(job->State, "RUNNING");
    EXPECT_TRUE(uuid::ValidCanonical(job->ID));
    auto end = publisher->terminal(job->ID);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, "SUCCEEDED");
    EXPECT_EQ(end->progress, 100u);
    EXPECT_EQ(end->code, "");
    EXPECT_EQ(end->results, c.lines);
    EXPECT_EQ(end->queued.ResourceID, job->ID);
    EXPECT_EQ(end->queued.CorrelationID, correlation(7));

    auto events = publisher->of(job->ID);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].queued.Type, ipc::EventDiagnosticProgress);
    EXPECT_EQ(events[0].type, ipc::EventDiagnosticProgress);
    EXPECT_EQ(events[0].state, "RUNNING");
    EXPECT_EQ(events[0].progress, 5u);

    auto [type, target, state, progress, error, operation, startedAt, expires, finished] =
        query<std::string, std::string, std::string, std::int64_t, std::optional<std::string>, std::string,
              std::int64_t, std::int64_t, std::optional<std::int64_t>>(
            "SELECT job_type,target_hash,state,progress,error_id,client_operation_id,started_at,expires_at,"
            "finished_at FROM service_jobs WHERE job_id=?",
            job->ID);
    EXPECT_EQ(type, "DIAGNOSTIC");
    EXPECT_EQ(target, hash(kSID));
    EXPECT_EQ(state, "SUCCEEDED");
    EXPECT_EQ(progress, 100);
    EXPECT_FALSE(error);
    EXPECT_TRUE(uuid::ValidCanonical(operation));
    EXPECT_EQ(startedAt, UnixMilli(started));
    EXPECT_EQ(expires, UnixMilli(started + 24h));
    EXPECT_TRUE(finished);
    auto results = query<std::string>("SELECT results_json FROM diagnostic_job_results WHERE job_id=?", job->ID);
    std::string expected = "[";
    for (std::size_t i = 0; i < c.lines.size(); ++i) expected += (i ? ",\"" : "\"") + c.lines[i] + "\"";
    EXPECT_EQ(results, expected + "]");
  }
  EXPECT_EQ(network->scopes, (std::vector<std::string>{"PEERS", "ALL", "CONTROL"}));
}

TEST_F(DiagnosticManagerTest, RefusesBadCallersAndCorrelationIdentifiers) {
  ipc::RunDiagnosticsRequest request{.Scope = "ALL", .DeadlineUnixMilliseconds = UnixMilli(clock.Now() + 60s)};
  struct Case {
    std::string sid;
    Bytes correlation;
  };
  for (const auto& c : std::vector<Case>{{kSID, Bytes(15, 1)}, {kSID, Bytes(17, 1)}, {"  \t", correlation(1)}}) {
    auto job = manager->Run(Context(), c.sid, c.correlation, request);
    ASSERT_FALSE(job);
    EXPECT_TRUE(Is(job.error(), ErrIdentityAuthorization));
  }
  auto pending = manager->PendingEvents(Context(), kSID, Bytes(15, 1));
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), ErrIdentityAuthorization));
  auto count = query<std::int64_t>("SELECT count(*) FROM service_jobs WHERE job_type<>?", "");
  EXPECT_EQ(count, 0);
}

TEST_F(DiagnosticManagerTest, TwoJobsRunAtOnceAndRetriesAreAnsweredWhenFull) {
  network->hold = true;
  auto first = run();
  auto second = run();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(network->waitEntered(2));
  auto third = run();
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrDiagnosticCapacity));

  network->release.Close();
  ASSERT_TRUE(publisher->terminal(first->ID));
  ASSERT_TRUE(publisher->terminal(second->ID));

  // A retried request finds its job even while both slots are taken.
  Bytes operation = *encoding::HexDecode("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  sync::Signal hold;
  auto blocking = [&](diagnosticJob& job, diagnosticResult&) -> Error {
    Timer limit = SystemClockInstance().NewTimer(kWaitLimit);
    chan::Select(sync::SignalCase(hold), TimerCase(limit), DoneCase(job.ctx));
    return {};
  };
  auto repair = manager->start(Context(), kSID, "REPAIR_CACHE", blocking, operation, correlation(2));
  auto other = manager->start(Context(), kSID, "REPAIR_ROUTES", blocking, {}, correlation(2));
  ASSERT_TRUE(repair && other);
  auto retry = manager->start(Context(), kSID, "REPAIR_CACHE", blocking, operation, correlation(3));
  ASSERT_TRUE(retry) << retry.error().Message();
  EXPECT_EQ(retry->ID, repair->ID);
  EXPECT_EQ(retry->State, "RUNNING");
  EXPECT_EQ(publisher->of(repair->ID).size(), 1u);  // nothing new was published
  EXPECT_EQ(query<std::string>("SELECT client_operation_id FROM service_jobs WHERE job_id=?", repair->ID),
            "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

  // Another user, or another job type, does not find it.
  auto foreign = manager->start(Context(), kOtherSID, "REPAIR_CACHE", blocking, operation, correlation(3));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrDiagnosticCapacity));

  hold.Close();
  ASSERT_TRUE(publisher->terminal(repair->ID));
  ASSERT_TRUE(publisher->terminal(other->ID));
  // Finished: the retry returns the terminal state and starts nothing.
  retry = manager->start(Context(), kSID, "REPAIR_CACHE", blocking, operation, correlation(3));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->ID, repair->ID);
  EXPECT_EQ(retry->State, "SUCCEEDED");

  // After 24 hours the identifier is no longer looked up, but the stored row
  // still holds it, so the start fails to persist.
  clock.Advance(24h);
  retry = manager->start(Context(), kSID, "REPAIR_CACHE", blocking, operation, correlation(3));
  ASSERT_FALSE(retry);
  EXPECT_NE(retry.error().Message().find("persist diagnostic job: "), std::string::npos);
}

TEST_F(DiagnosticManagerTest, CancelChecksOwnerCommitAndStoredState) {
  network->hold = true;
  auto job = run();
  ASSERT_TRUE(job);
  ASSERT_TRUE(network->waitEntered(1));

  auto foreign = manager->Cancel(Context(), kOtherSID, job->ID);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrDiagnosticJobNotFound));
  auto unknown = manager->Cancel(Context(), kSID, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrDiagnosticJobNotFound));

  auto cancelled = manager->Cancel(Context(), kSID, job->ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "RUNNING");
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "CANCELED");
  EXPECT_EQ(end->code, "");
  EXPECT_TRUE(end->results.empty());

  // Finished: the stored terminal state, for the owner only.
  auto again = manager->Cancel(Context(), kSID, job->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "CANCELED");
  foreign = manager->Cancel(Context(), kOtherSID, job->ID);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrDiagnosticJobNotFound));
  EXPECT_EQ(query<std::string>("SELECT results_json FROM diagnostic_job_results WHERE job_id=?", job->ID), "null");

  // A committed job can no longer be cancelled.
  sync::Signal committed, hold;
  auto work = [&](diagnosticJob& j, diagnosticResult& result) -> Error {
    QB_CHECK(manager->commitJob(j));
    committed.Close();
    Timer limit = SystemClockInstance().NewTimer(kWaitLimit);
    chan::Select(sync::SignalCase(hold), TimerCase(limit));
    result.Results = std::vector<std::string>{"repaired=true"};
    return {};
  };
  auto repair = manager->start(Context(), kSID, "REPAIR_ADAPTER", work, {}, correlation(4));
  ASSERT_TRUE(repair);
  Timer limit = SystemClockInstance().NewTimer(kWaitLimit);
  chan::Select(sync::SignalCase(committed), TimerCase(limit));
  auto refused = manager->Cancel(Context(), kSID, repair->ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDiagnosticJobCommitted));
  hold.Close();
  end = publisher->terminal(repair->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "SUCCEEDED");
  EXPECT_EQ(end->results, std::vector<std::string>{"repaired=true"});
}

TEST_F(DiagnosticManagerTest, CancelAfterTheWorkReturnedEndsCanceledAndCommitRefusesIt) {
  Error commitErr;
  auto work = [&](diagnosticJob& j, diagnosticResult& result) -> Error {
    auto c = manager->Cancel(Context(), kSID, j.jobID);
    EXPECT_TRUE(c);
    commitErr = manager->commitJob(j);
    result.Results = std::vector<std::string>{"done=true"};
    return {};
  };
  auto job = manager->start(Context(), kSID, "REPAIR_CACHE", work, {}, correlation(5));
  ASSERT_TRUE(job);
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "CANCELED");
  EXPECT_TRUE(Is(commitErr, ErrCanceled));
  EXPECT_EQ(query<std::string>("SELECT state FROM service_jobs WHERE job_id=?", job->ID), "CANCELED");
}

TEST_F(DiagnosticManagerTest, PassedDeadlineFailsTheJob) {
  network->hold = true;
  auto job = run();
  ASSERT_TRUE(job);
  ASSERT_TRUE(network->waitEntered(1));
  clock.Advance(61s);
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "FAILED");
  EXPECT_EQ(end->code, "DIAGNOSTIC_OPERATION_FAILED");
  EXPECT_TRUE(end->results.empty());
  auto [state, error] = query<std::string, std::optional<std::string>>(
      "SELECT state,error_id FROM service_jobs WHERE job_id=?", job->ID);
  EXPECT_EQ(state, "FAILED");
  EXPECT_EQ(error, "DIAGNOSTIC_OPERATION_FAILED");
}

// A job whose row cannot be stored ends FAILED at once, and the first
// failure is the one logged and returned: no result is written for the job
// that was never stored (its foreign key would fail and say nothing of the
// cause), and no row of it is left for the next session to find.
TEST_F(DiagnosticManagerTest, FailedInsertionFinishesTheJobAsFailed) {
  auto logs = std::make_shared<test::LogCapture>();
  reopen({.logger = log::Logger(logs)});
  struct Case {
    std::string name;
    std::string setup;
    const Error* cause;
    std::string text;
  } cases[] = {
      // The client operation identifier is already taken by a room switch row.
      {"taken identifier",
       "INSERT INTO service_jobs(job_id,job_type,state,progress,client_operation_id,started_at,updated_at,"
       "expires_at) VALUES('11111111-1111-4111-8111-111111111111','ROOM_ACTIVATE','SUCCEEDED',100,"
       "'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0',1,1,9999999999999)",
       &sqlite::ErrUniqueConstraint, "UNIQUE constraint failed"},
      // The database may not be written.
      {"read-only database", "PRAGMA query_only = 1", &sqlite::ErrReadOnly,
       "attempt to write a readonly database (SQLITE_READONLY)"},
  };
  Bytes operation = *encoding::HexDecode("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publisher->events.clear();
    const std::size_t seen = logs->Records().size();
    exec(c.setup);
    std::atomic<bool> ran{false};
    auto job = manager->start(
        Context(), kSID, "REPAIR_CACHE", [&](diagnosticJob&, diagnosticResult&) -> Error {
          ran = true;
          return {};
        },
        operation, correlation(6));
    ASSERT_FALSE(job);
    EXPECT_NE(job.error().Message().find("persist diagnostic job: " + c.text), std::string::npos)
        << job.error().Message();
    EXPECT_TRUE(Is(job.error(), *c.cause)) << job.error().Message();
    ASSERT_EQ(publisher->events.size(), 1u);
    EXPECT_EQ(publisher->events[0].queued.Type, ipc::EventJobTerminal);
    EXPECT_EQ(publisher->events[0].state, "FAILED");
    EXPECT_EQ(publisher->events[0].code, "DIAGNOSTIC_OPERATION_FAILED");
    EXPECT_FALSE(ran);
    std::vector<std::string> errors;
    const auto records = logs->Records();
    for (std::size_t i = seen; i < records.size(); ++i) {
      const auto& r = records[i];
      for (const auto& [key, value] : r.attrs) {
        if (key == "error") errors.push_back(r.message + ": " + value);
      }
    }
    ASSERT_EQ(errors.size(), 1u) << "one failure, logged once";
    EXPECT_NE(errors[0].find(c.text), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("FOREIGN KEY"), std::string::npos) << errors[0];
    if (c.name == "read-only database") exec("PRAGMA query_only = 0");
  }
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM service_jobs WHERE job_type=?", "REPAIR_CACHE"), 0);
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM diagnostic_job_results WHERE job_id<>?", ""), 0);
  // The slots came back.
  network->hold = true;
  auto first = run();
  auto second = run();
  EXPECT_TRUE(first && second);
}

TEST_F(DiagnosticManagerTest, RestartFailsInterruptedJobsAndPendingEventsReportThem) {
  std::string owner = hash(kSID);
  exec("INSERT INTO service_jobs(job_id,job_type,target_hash,state,progress,client_operation_id,started_at,"
       "updated_at,expires_at) VALUES"
       "('21111111-1111-4111-8111-111111111111','DIAGNOSTIC','" + owner + "','RUNNING',5,"
       "'31111111-1111-4111-8111-111111111111',1,1,9999999999999),"
       "('22222222-2222-4222-8222-222222222222','ROOM_ACTIVATE','" + owner + "','RUNNING',5,"
       "'32222222-2222-4222-8222-222222222222',1,1,9999999999999)");
  ASSERT_FALSE(manager->Drain(Context()));
  manager = open();
  ASSERT_TRUE(manager);
  auto [state, error] = query<std::string, std::optional<std::string>>(
      "SELECT state,error_id FROM service_jobs WHERE job_id=?", "21111111-1111-4111-8111-111111111111");
  EXPECT_EQ(state, "FAILED");
  EXPECT_EQ(error, "SERVICE_RESTARTED");
  EXPECT_EQ(query<std::string>("SELECT state FROM service_jobs WHERE job_id=?",
                               "22222222-2222-4222-8222-222222222222"),
            "RUNNING");
  EXPECT_TRUE(publisher->events.empty());

  auto pending = manager->PendingEvents(Context(), kSID, correlation(9));
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 1u);
  SeenEvent e = decode((*pending)[0]);
  EXPECT_EQ(e.queued.Type, ipc::EventJobTerminal);
  EXPECT_EQ(e.type, ipc::EventJobTerminal);
  EXPECT_EQ(e.jobID, "21111111-1111-4111-8111-111111111111");
  EXPECT_EQ(e.state, "FAILED");
  EXPECT_EQ(e.code, "SERVICE_RESTARTED");
  EXPECT_EQ(e.progress, 100u);
  EXPECT_EQ(e.queued.CorrelationID, correlation(9));
  auto others = manager->PendingEvents(Context(), kOtherSID, correlation(9));
  ASSERT_TRUE(others);
  EXPECT_TRUE(others->empty());
}

TEST_F(DiagnosticManagerTest, PendingEventsKeepTheNewestAndDropPartsThatAreGone) {
  std::string owner = hash(kSID);
  std::int64_t now = UnixMilli(clock.Now());
  std::string script;
  // 70 finished jobs, job i finished at now - 1000 + i.
  for (int i = 0; i < 70; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    char op[37];
    std::snprintf(op, sizeof op, "10000000-0000-4000-8000-%012d", i);
    script += "INSERT INTO service_jobs(job_id,job_type,target_hash,state,progress,client_operation_id,started_at,"
              "updated_at,finished_at,expires_at) VALUES('" + std::string(id) + "','DIAGNOSTIC','" + owner +
              "','SUCCEEDED',100,'" + op + "',1,1," + std::to_string(now - 1000 + i) + "," +
              std::to_string(now + 3600000) + ");";
  }
  stdfs::path kept = dir.Write("temp/diagnostics/kept.zip", "zip");
  std::string sha(64, 'a');
  auto part = [&](int i, const std::string& path, std::int64_t expires) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return "INSERT INTO diagnostic_job_results(job_id,part_path,part_sha256,part_size,part_expires_at,"
           "results_json) VALUES('" + std::string(id) + "','" + path + "','" + sha + "',3," +
           std::to_string(expires) + ",'[\"a=1\"]');";
  };
  script += part(69, kept.string(), now + 1000);                              // offered
  script += part(68, kept.string(), now);                                      // expired
  script += part(67, dir.File("temp/diagnostics/gone.zip"), now + 1000);       // deleted
  exec(script);

  auto pending = manager->PendingEvents(Context(), kSID, correlation(3));
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 64u);
  std::vector<SeenEvent> events;
  for (const auto& q : *pending) events.push_back(decode(q));
  EXPECT_EQ(events.front().jobID, "00000000-0000-4000-8000-000000000069");
  EXPECT_EQ(events.back().jobID, "00000000-0000-4000-8000-000000000006");
  EXPECT_EQ(events[0].partPath, kept.string());
  EXPECT_EQ(events[0].results, std::vector<std::string>{"a=1"});
  EXPECT_EQ(events[1].partPath, "");
  EXPECT_EQ(events[1].results, std::vector<std::string>{"a=1"});
  EXPECT_EQ(events[2].partPath, "");
  EXPECT_TRUE(events[3].results.empty());

  exec("UPDATE diagnostic_job_results SET results_json='{\"a\":1}'");
  pending = manager->PendingEvents(Context(), kSID, correlation(3));
  ASSERT_FALSE(pending);
  EXPECT_NE(pending.error().Message().find("decode pending diagnostic results: "), std::string::npos);
}

TEST_F(DiagnosticManagerTest, DrainCancelsJobsAndRefusesNewOnes) {
  network->hold = true;
  auto job = run();
  ASSERT_TRUE(job);
  ASSERT_TRUE(network->waitEntered(1));
  auto [ctx, cancel] = WithTimeout(Background(), kWaitLimit);
  ASSERT_FALSE(manager->Drain(ctx));
  cancel();
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->state, "CANCELED");
  EXPECT_EQ(query<std::string>("SELECT state FROM service_jobs WHERE job_id=?", job->ID), "CANCELED");
  auto later = run();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "diagnostic manager is draining");
  // Lookups keep working.
  auto looked = manager->Cancel(Context(), kSID, job->ID);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->State, "CANCELED");
}

TEST_F(DiagnosticManagerTest, DrainGivesUpWhenItsContextEndsFirst) {
  network->hold = true;
  network->ignoreCancel = true;
  auto job = run();
  ASSERT_TRUE(job);
  ASSERT_TRUE(network->waitEntered(1));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = manager->Drain(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled));
  auto later = run();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "diagnostic manager is draining");
  network->release.Close();
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  // The work ignored the cancellation and succeeded, but the job was cancelled.
  EXPECT_EQ(end->state, "CANCELED");
}

TEST_F(DiagnosticManagerTest, ConstructionAndEnvironment) {
  auto missing = NewDiagnosticManager(db.get(), nullptr, dir.File("t"), dir.File("l"), clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "diagnostic database, network actor, temp root, and log root are required");
  missing = NewDiagnosticManager(db.get(), network, " ", dir.File("l"), clock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "temp" / "diagnostics"));
  EXPECT_EQ(stdfs::status(dir.path() / "temp" / "diagnostics").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);

  // Entries with a blank name or path are dropped.
  reopen({.componentPaths = {{"tun_device", "/x/../tun"}, {"", "/a"}, {"b", "  "}}, .recoveryCount = 1});
  auto components = manager->componentSummaries(Context());
  ASSERT_TRUE(components);
  EXPECT_EQ(*components,
            (std::vector<std::string>{"network_core=" + std::string(kNetworkEngineRevision), "tun_device=missing"}));
  reopen({.recoveryCount = 1});
  reopen({.recoveryCount = 0});
  EXPECT_EQ(query<std::int64_t>("SELECT recovery_count FROM service_diagnostic_state WHERE singleton_id=?", "1"), 2);
}


// ---- support mode

class SupportModeTest : public DiagnosticManagerTest {
 protected:
  void SetUp() override {
    DiagnosticManagerTest::SetUp();
    reopen({.logger = log::Logger(capture), .logLevel = level});
  }

  struct Audit {
    std::string action;
    std::string digest;
    std::int64_t at = 0;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  std::vector<Audit> audits() {
    auto rows = db->DB.With([&](sqlite::Connection& c) -> Result<std::vector<Audit>> {
      auto st = QB_TRY(c.Query("SELECT action,sid_digest,occurred_at FROM support_mode_audit ORDER BY audit_id"));
      std::vector<Audit> out;
      while (QB_TRY(st.Step())) {
        auto [action, digest, at] = QB_TRY((st.Read<std::string, Bytes, std::int64_t>()));
        out.push_back(Audit{action, encoding::HexEncode(encoding::ByteView(digest)), at});
      }
      return out;
    });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Audit>{};
  }
  Audit audit(std::string action, std::string_view sid) {
    return Audit{std::move(action), hash(sid), UnixMilli(clock.Now())};
  }

  std::shared_ptr<test::LogCapture> capture = std::make_shared<test::LogCapture>();
  std::shared_ptr<log::LevelVar> level = std::make_shared<log::LevelVar>(log::Level::Info);
};

TEST_F(SupportModeTest, EnableRestartsThePeriodAndExpiresOnce) {
  Time first = clock.Now();
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  std::vector<Audit> expected = {audit("ENABLED", kSID)};
  EXPECT_EQ(level->Get(), log::Level::Debug);
  EXPECT_EQ(manager->SupportModeUntil(), first + 30min);

  clock.Advance(10min);
  ASSERT_FALSE(manager->SetSupportMode(Context(), kOtherSID, true));
  expected.push_back(audit("ENABLED", kOtherSID));
  Time second = clock.Now();
  EXPECT_EQ(manager->SupportModeUntil(), second + 30min);

  // The first period's end passes without effect.
  clock.Advance(20min);
  EXPECT_EQ(manager->SupportModeUntil(), second + 30min);
  EXPECT_EQ(level->Get(), log::Level::Debug);
  EXPECT_EQ(audits(), expected);

  clock.Advance(10min);
  expected.push_back(audit("EXPIRED", kOtherSID));
  EXPECT_EQ(audits(), expected);
  EXPECT_EQ(manager->SupportModeUntil(), std::nullopt);
  EXPECT_EQ(level->Get(), log::Level::Info);
  clock.Advance(1h);
  EXPECT_EQ(audits(), expected);
}

TEST_F(SupportModeTest, DisableAuditsEveryCallerAndStopsTheExpiry) {
  level->Set(log::Level::Debug);
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, false));  // while off
  std::vector<Audit> expected = {audit("DISABLED", kSID)};
  EXPECT_EQ(level->Get(), log::Level::Info);

  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  expected.push_back(audit("ENABLED", kSID));
  clock.Advance(1min);
  ASSERT_FALSE(manager->SetSupportMode(Context(), kOtherSID, false));  // another user may end it
  expected.push_back(audit("DISABLED", kOtherSID));
  EXPECT_EQ(manager->SupportModeUntil(), std::nullopt);
  EXPECT_EQ(level->Get(), log::Level::Info);
  clock.Advance(1h);
  EXPECT_EQ(audits(), expected);

  // Refusals write nothing and change nothing.
  EXPECT_TRUE(Is(manager->SetSupportMode(Context(), " \t", true), ErrIdentityAuthorization));
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON support_mode_audit BEGIN SELECT RAISE(ABORT,'audit'); END;");
  Error err = manager->SetSupportMode(Context(), kSID, true);
  EXPECT_TRUE(Is(err, sqlite::ErrConstraint)) << err.Message();
  EXPECT_EQ(manager->SupportModeUntil(), std::nullopt);
  EXPECT_EQ(level->Get(), log::Level::Info);
  EXPECT_EQ(audits(), expected);
}

TEST_F(SupportModeTest, StaleTimerAndPassedPeriod) {
  // A scheduler that only records, so the test decides when callbacks run.
  std::vector<std::function<void()>> callbacks;
  int stops = 0;
  manager->setSchedule([&](Duration d, std::function<void()> cb) -> std::function<void()> {
    EXPECT_EQ(d, 30min);
    callbacks.push_back(std::move(cb));
    return [&] { ++stops; };
  });
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(stops, 1);
  callbacks[0]();  // stopped too late: changes nothing
  EXPECT_EQ(level->Get(), log::Level::Debug);
  EXPECT_EQ(audits().size(), 2u);

  // The period is over before the callback has run.
  clock.Advance(30min);
  EXPECT_EQ(manager->SupportModeUntil(), std::nullopt);

  // A failed expiry audit is logged; support mode is off either way.
  exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON support_mode_audit BEGIN SELECT RAISE(ABORT,'audit'); END;");
  callbacks[1]();
  EXPECT_EQ(level->Get(), log::Level::Info);
  EXPECT_EQ(audits().size(), 2u);
  bool logged = false;
  for (const auto& r : capture->Records()) {
    if (r.message == "支持模式自动到期审计失败" && r.level == log::Level::Error) {
      for (const auto& [k, v] : r.attrs) logged |= k == "code" && v == "SUPPORT_MODE_AUDIT_FAILED";
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(SupportModeTest, WorksWithoutALevelVariableAndEndsWithDrain) {
  reopen({.logger = log::Logger(capture)});
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  EXPECT_TRUE(manager->SupportModeUntil());
  EXPECT_EQ(level->Get(), log::Level::Info);  // no longer switched
  EXPECT_EQ(audits().size(), 1u);

  reopen({.logger = log::Logger(capture), .logLevel = level});
  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  EXPECT_EQ(level->Get(), log::Level::Debug);
  ASSERT_FALSE(manager->Drain(Context()));
  EXPECT_EQ(manager->SupportModeUntil(), std::nullopt);
  EXPECT_EQ(level->Get(), log::Level::Info);
  clock.Advance(1h);
  EXPECT_EQ(audits().size(), 2u);  // no row for the drain, none for an expiry
  EXPECT_EQ(manager->SetSupportMode(Context(), kSID, true).Message(), "diagnostic manager is draining");
  EXPECT_EQ(audits().size(), 2u);
}

// ---- local health report

std::vector<std::string> withPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

TEST_F(DiagnosticManagerTest, HealthLinesDescribeTheService) {
  dir.Write("logs/service.log", std::string(100, 'l'));
  dir.Write("logs/netlog/events.log", std::string(23, 'n'));
  dir.Write("temp/diagnostics/part.zip", std::string(7, 'z'));
  reopen({.recoveryCount = 1});

  // Without probe or control state both report unconfigured.
  auto lines = manager->appendLocalHealth(Context(), {"zz=1", "aa=1"});
  ASSERT_TRUE(lines) << lines.error().Message();
  std::vector<std::string> expected = {
      "aa=1",
      "clock_utc_unix_ms=" + std::to_string(UnixMilli(clock.Now())),
      "control_dns_tls=unconfigured",
      "control_state=unconfigured",
      "diagnostic_temp_bytes=7",
      "service_db=ok",
      "service_log_bytes=123",
      "service_recoveries=1",
      "support_mode=false",
      "zz=1",
  };
  EXPECT_EQ(*lines, expected);

  struct Case {
    Result<Duration> skew;
    std::vector<std::string> probeLines;
  };
  const std::vector<Case> cases = {
      {Duration(300s), {"clock_skew_ms=300000", "clock_synchronized=true", "control_dns_tls=healthy"}},
      {Duration(300001ms), {"clock_skew_ms=300001", "clock_synchronized=false", "control_dns_tls=healthy"}},
      {Duration(1900us), {"clock_skew_ms=1", "clock_synchronized=true", "control_dns_tls=healthy"}},
      {Fail(Error::New("dial tcp: no route")), {"control_dns_tls=unreachable"}},
  };
  for (const auto& c : cases) {
    reopen({.controlProbe = [&](const Context&) { return c.skew; }, .controlState = [] { return std::string("ONLINE"); }});
    auto got = manager->appendLocalHealth(Context(), {});
    ASSERT_TRUE(got);
    std::vector<std::string> probe = withPrefix(*got, "clock_s");
    for (const auto& l : withPrefix(*got, "control_dns_tls=")) probe.push_back(l);
    EXPECT_EQ(probe, c.probeLines);
    EXPECT_EQ(withPrefix(*got, "control_state="), std::vector<std::string>{"control_state=online"});
    EXPECT_EQ(withPrefix(*got, "service_recoveries="), std::vector<std::string>{"service_recoveries=1"});
  }

  ASSERT_FALSE(manager->SetSupportMode(Context(), kSID, true));
  auto on = manager->appendLocalHealth(Context(), {});
  ASSERT_TRUE(on);
  EXPECT_EQ(withPrefix(*on, "support_mode="), std::vector<std::string>{"support_mode=true"});
}

TEST_F(DiagnosticManagerTest, RunOfScopeAllSortsHealthAndSummaryTogether) {
  reopen({.controlProbe = [](const Context&) -> Result<Duration> { return Duration(2ms); }});
  auto job = run(kSID, "ALL");
  ASSERT_TRUE(job);
  auto end = publisher->terminal(job->ID);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, "SUCCEEDED");
  const auto& r = end->results;
  EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
  auto at = [&](std::string_view prefix) {
    return std::find_if(r.begin(), r.end(), [&](const std::string& l) { return l.starts_with(prefix); }) - r.begin();
  };
  EXPECT_LT(at("clock_utc_unix_ms="), at("control_dns_tls=healthy"));
  EXPECT_LT(at("control_dns_tls=healthy"), at("service=healthy"));
  EXPECT_LT(at("service=healthy"), static_cast<long>(r.size()));
}

TEST_F(DiagnosticManagerTest, DirectoryBytesStopsPastTheMaximumAndFollowsNoLinks) {
  auto missing = directoryBytes(dir.File("nowhere"), 100);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);

  dir.Write("walk/a", std::string(10, 'a'));
  dir.Write("walk/b", std::string(10, 'b'));
  dir.Write("walk/c/d", std::string(10, 'd'));
  auto all = directoryBytes(dir.File("walk"), 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 30u);
  auto stopped = directoryBytes(dir.File("walk"), 15);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 20u);  // the file that passed the maximum still counts

  stdfs::path big = dir.Write("big", std::string(5000, 'x'));
  stdfs::create_directory_symlink(dir.path(), dir.path() / "walk" / "loop");
  stdfs::create_symlink(big, dir.path() / "walk" / "big-link");
  auto linked = directoryBytes(dir.File("walk"), 100000);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, 30u + big.string().size() + dir.path().string().size());
}

TEST_F(DiagnosticManagerTest, ComponentLinesHashOrReportMissingFiles) {
  stdfs::path exe = dir.Write("bin/quillbrook-service", "abc");
  const std::vector<std::string> executableLines{
      "network_core=" + std::string(kNetworkEngineRevision),
      // SHA-256 of "abc" (FIPS 180-2, appendix B.1)
      "service_executable_sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "service_executable_bytes=3",
  };
  // A device is reported as there, never read; a missing one as missing.
  struct row {
    const char* name;
    std::string device;
    std::string want;
  };
  for (const row& r : std::vector<row>{{"missing device", dir.File("dev/net/tun"), "tun_device=missing"},
                                       {"character device", "/dev/null", "tun_device=present"}}) {
    SCOPED_TRACE(r.name);
    reopen({.componentPaths = {{"tun_device", r.device}, {"service_executable", exe.string()}}});
    auto lines = manager->componentSummaries(Context());
    ASSERT_TRUE(lines) << lines.error().Message();
    std::vector<std::string> want = executableLines;
    want.push_back(r.want);
    EXPECT_EQ(*lines, want);
  }

  auto exact = hashBoundedFile(exe.string(), 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 3u);
  auto over = hashBoundedFile(exe.string(), 2);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "component exceeds diagnostic hash limit");

  // A component that is neither a regular file nor a device fails the
  // summary.
  stdfs::create_directories(dir.path() / "dev" / "net" / "tun");
  reopen({.componentPaths = {{"tun_device", dir.File("dev/net/tun")}, {"service_executable", exe.string()}}});
  auto lines = manager->componentSummaries(Context());
  ASSERT_FALSE(lines);
  EXPECT_NE(lines.error().Message().find("hash diagnostic component tun_device: "), std::string::npos);
}

TEST_F(DiagnosticManagerTest, JobLinesCountUnexpiredJobsOfEveryType) {
  auto none = manager->jobSummaries(Context());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::vector<std::string>{"recent_jobs=none"});

  std::int64_t now = UnixMilli(clock.Now());
  std::string later = std::to_string(now + 1000);
  exec("INSERT INTO service_jobs(job_id,job_type,state,progress,client_operation_id,started_at,updated_at,"
       "expires_at) VALUES"
       "('41111111-1111-4111-8111-111111111111','ROOM_ACTIVATE','SUCCEEDED',100,"
       "'51111111-1111-4111-8111-111111111111',1,1," + later + "),"
       "('42222222-2222-4222-8222-222222222222','ROOM_ACTIVATE','SUCCEEDED',100,"
       "'52222222-2222-4222-8222-222222222222',1,1," + later + "),"
       "('43333333-3333-4333-8333-333333333333','DIAGNOSTIC','FAILED',100,"
       "'53333333-3333-4333-8333-333333333333',1,1," + later + "),"
       "('44444444-4444-4444-8444-444444444444','DIAGNOSTIC','SUCCEEDED',100,"
       "'54444444-4444-4444-8444-444444444444',1,1," + std::to_string(now) + ")");
  auto lines = manager->jobSummaries(Context());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"diagnostic_failed=1", "room_activate_succeeded=2"}));
}

}  // namespace
}  // namespace qb::desktop::service
