#include "cmd/service/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace qb::cmd::service {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t modeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ServiceLog, ProtectedFilesAndJSONRecords) {
  test::TempDir dir;
  const stdfs::path root = dir.path() / "lib" / "QuillBrook";
  auto log = newServiceLogger(root.string());
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(log->level->Get(), log::Level::Info);
  log->logger.Debug("hidden at INFO");
  log->logger.Warn("resolve foreground console SID failed",
                   {{"code", "FOREGROUND_IDENTITY_RETRY"}, {"attempt", 3}, {"ok", false}});
  log->level->Set(log::Level::Debug);
  log->logger.Debug("shown at DEBUG");

  EXPECT_EQ(modeOf(root / "logs"), 0700u);
  EXPECT_EQ(modeOf(root / "logs" / "service.log"), 0600u);
  std::string text = readAll(root / "logs" / "service.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  ASSERT_TRUE(text.starts_with("{\"time\":\"")) << text;
  EXPECT_NE(text.find("\",\"level\":\"WARN\",\"msg\":\"resolve foreground console SID failed\","
                      "\"code\":\"FOREGROUND_IDENTITY_RETRY\",\"attempt\":3,\"ok\":false}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"msg\":\"shown at DEBUG\""), std::string::npos);
}

// A log that outgrew its limit before the start (a crash's, under a restart)
// is kept whole as service.1.log and the new log says so first; one of
// exactly the limit is appended to, and passes it with that record.
TEST(ServiceLog, ALogOverItsLimitAtTheStartIsKeptWholeAsServiceLog1) {
  struct Case {
    size_t size;
    bool rotatedAtStart;
  };
  for (Case c : {Case{8'388'608, false}, Case{8'388'609, true}}) {
    test::TempDir dir;
    // Whole lines: a log is kept up to its last line feed.
    const std::string old = std::string(c.size - 1, 'x') + "\n";
    dir.Write("logs/service.log", old);
    dir.Write("logs/service.1.log", "the one before\n");
    auto log = newServiceLogger(dir.path().string());
    ASSERT_TRUE(log) << log.error().Message();
    const std::string afterOpen = readAll(dir.path() / "logs" / "service.log");
    log->logger.Info("QuillBrook service bootstrap started");
    const std::string text = readAll(dir.path() / "logs" / "service.log");
    const std::string previous = readAll(dir.path() / "logs" / "service.1.log");
    if (c.rotatedAtStart) {
      EXPECT_EQ(previous, old) << c.size;
      EXPECT_TRUE(text.starts_with("{\"time\":")) << c.size;
      EXPECT_NE(afterOpen.find("\"code\":\"SERVICE_LOG_ROTATED\""), std::string::npos) << afterOpen;
      EXPECT_NE(afterOpen.find("\"previous_bytes\":" + std::to_string(c.size)), std::string::npos) << afterOpen;
      EXPECT_NE(text.find("bootstrap started"), std::string::npos) << text;
    } else {
      EXPECT_EQ(afterOpen, old);
      // The record that took it past the limit stays with it.
      EXPECT_TRUE(previous.starts_with(old)) << c.size;
      EXPECT_NE(previous.find("bootstrap started", old.size()), std::string::npos);
      EXPECT_NE(text.find("SERVICE_LOG_ROTATED"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("xxxxxxxx"), std::string::npos);
  }
}

// While the service runs the log stays bounded: each time a record takes it
// past its limit it becomes service.1.log and the records go on in a new
// file that says so; every record is in one of the two files, whole.
TEST(ServiceLog, ALogPassingItsLimitWhileRunningRotates) {
  test::TempDir dir;
  auto log = newServiceLogger(dir.path().string(), 1000);
  ASSERT_TRUE(log) << log.error().Message();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("record-" + std::to_string(i) + "-end");
    log->logger.Info(names.back(), {{"pad", std::string(40, 'p')}});
  }
  const std::string text = readAll(dir.path() / "logs" / "service.log");
  const std::string previous = readAll(dir.path() / "logs" / "service.1.log");
  EXPECT_LE(text.size(), 1000u + 400u);
  EXPECT_LE(previous.size(), 1000u + 400u);
  EXPECT_TRUE(text.starts_with("{\"time\":")) << text;
  EXPECT_NE(text.find("\"code\":\"SERVICE_LOG_ROTATED\""), std::string::npos) << text;
  EXPECT_NE(text.find(names.back()), std::string::npos) << text;
  // The newest records are in the two files, each whole and once.
  for (size_t i = names.size() - 3; i < names.size(); ++i) {
    const size_t seen = (text.find("\"" + names[i] + "\"") != std::string::npos) +
                        (previous.find("\"" + names[i] + "\"") != std::string::npos);
    EXPECT_EQ(seen, 1u) << names[i];
  }
  for (const std::string* file : {&text, &previous}) {
    std::istringstream lines(*file);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << line;
    }
  }
}

// Rotations keep the earlier generations, service.1.log the latest to
// service.3.log, each moved on whole; the rotation that drops the oldest
// names it and its size. A log another cut back (logrotate's copytruncate)
// is measured again, so its next records go on in it, not over service.1.log.
TEST(ServiceLog, RotationsKeepTheirGenerationsAndACutLogIsMeasuredAgain) {
  struct Case {
    const char* what;
    bool cutFirst;  // copytruncate's cut after the first rotation
  };
  for (Case c : {Case{"four rotations", false}, Case{"a cut between", true}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const stdfs::path logs = dir.path() / "logs";
    auto log = newServiceLogger(dir.path().string(), 1000);
    ASSERT_TRUE(log) << log.error().Message();
    // Writes records until the next rotation has happened: the one that
    // started a new file begins it.
    int written = 0;
    auto untilRotated = [&] {
      const std::string before = readAll(logs / "service.1.log");
      for (int i = 0; i < 100 && readAll(logs / "service.1.log") == before; ++i) {
        log->logger.Info("record-" + std::to_string(written++), {{"pad", std::string(60, 'p')}});
      }
    };
    untilRotated();
    const std::string first = readAll(logs / "service.1.log");
    if (c.cutFirst) {
      log->logger.Info("before the cut", {{"pad", std::string(300, 'p')}});
      ASSERT_EQ(::truncate((logs / "service.log").c_str(), 0), 0);
      log->logger.Info("after the cut", {{"pad", std::string(800, 'p')}});
      EXPECT_EQ(readAll(logs / "service.1.log"), first) << "a cut log was rotated over service.1.log";
      EXPECT_NE(readAll(logs / "service.log").find("after the cut"), std::string::npos);
      continue;
    }
    untilRotated();
    const std::string second = readAll(logs / "service.1.log");
    untilRotated();
    EXPECT_EQ(readAll(logs / "service.3.log"), first);
    EXPECT_EQ(readAll(logs / "service.2.log"), second);
    const std::string third = readAll(logs / "service.1.log");
    untilRotated();
    EXPECT_EQ(readAll(logs / "service.3.log"), second);
    EXPECT_EQ(readAll(logs / "service.2.log"), third);
    EXPECT_FALSE(stdfs::exists(logs / "service.4.log"));
    const std::string text = readAll(logs / "service.log");
    EXPECT_NE(text.find("\"dropped_path\":\"" + (logs / "service.3.log").string() + "\",\"dropped_bytes\":" +
                        std::to_string(first.size())),
              std::string::npos)
        << text;
    for (const char* name : {"service.log", "service.1.log", "service.2.log", "service.3.log"}) {
      std::istringstream lines(readAll(logs / name));
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("{\"time\":") && line.ends_with("}")) << name << ": " << line;
      }
    }
  }
}

// logrotate without copytruncate renames the log away (and may make a new
// empty one, or leave none); the service notices at its next record, or at
// once on a hang-up's reopen, and writes on under the name, saying so. The
// renamed file keeps what it had and gets nothing more.
TEST(ServiceLog, ALogMovedAwayIsFollowedUnderItsName) {
  struct Case {
    const char* what;
    bool createNew;  // logrotate's "create"
    bool reopen;     // the postrotate's hang-up before the next record
  };
  for (Case c : {Case{"renamed, none made", false, false}, Case{"renamed, a new one made", true, false},
                 Case{"renamed, then a hang-up", true, true}, Case{"removed", false, false}}) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto log = newServiceLogger(dir.path().string());
    ASSERT_TRUE(log) << log.error().Message();
    log->logger.Info("before the move");
    const stdfs::path name = dir.path() / "logs" / "service.log";
    const stdfs::path moved = dir.path() / "logs" / "service.log-20261231";
    if (std::string_view(c.what) == "removed") {
      stdfs::remove(name);
    } else {
      stdfs::rename(name, moved);
    }
    if (c.createNew) std::ofstream(name).close();
    if (c.reopen) log->file->Reopen();
    log->logger.Info("after the move");
    const std::string text = readAll(name);
    EXPECT_NE(text.find("\"code\":\"SERVICE_LOG_REOPENED\""), std::string::npos) << text;
    EXPECT_NE(text.find("after the move"), std::string::npos) << text;
    EXPECT_EQ(text.find("before the move"), std::string::npos) << text;
    EXPECT_EQ(modeOf(name), 0600u);
    if (stdfs::exists(moved)) {
      const std::string old = readAll(moved);
      EXPECT_NE(old.find("before the move"), std::string::npos) << old;
      EXPECT_EQ(old.find("after the move"), std::string::npos) << old;
    }
    // Followed once: the next record adds no second note.
    log->logger.Info("later");
    const std::string later = readAll(name);
    EXPECT_EQ(later.find("SERVICE_LOG_REOPENED"), later.rfind("SERVICE_LOG_REOPENED"));
  }
}

// A power cut can leave the log's size ahead of its data: its end reads as
// NUL bytes, often after half a record. The start cuts the log back to its
// last whole line, says once what it cut, and the next record is a whole
// line of its own; a log that ends whole is left as it is.
TEST(ServiceLog, ATornEndIsCutBackToTheLastWholeLine) {
  const std::string records =
      "{\"time\":\"2026-12-28T09:00:00Z\",\"level\":\"INFO\",\"msg\":\"one\"}\n"
      "{\"time\":\"2026-12-28T09:00:01Z\",\"level\":\"INFO\",\"msg\":\"two\"}\n";
  const std::string half = "{\"time\":\"2026-12-28T09:00:02Z\",\"lev";
  const std::string crash = "QuillBrook service crashed: fatal signal (signal 6 SIGABRT)\npid 7, thread 7\n";
  struct Case {
    const char* name;
    std::string old;
    std::string kept;
    int64_t nulBytes;  // -1: nothing was cut
  };
  const std::vector<Case> cases = {
      {"NUL bytes after the last record", records + std::string(4096, '\0'), records, 4096},
      {"half a record, then NUL bytes", records + half + std::string(3000, '\0'), records, 3000},
      {"half a record", records + half, records, 0},
      // More than one read's worth of NUL bytes.
      {"nothing but NUL bytes", std::string(200'000, '\0'), "", 200'000},
      {"a whole log", records, records, -1},
      {"a crash report after the last record", records + crash, records + crash, -1},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.Write("logs/service.log", c.old);
    auto log = newServiceLogger(dir.path().string());
    ASSERT_TRUE(log) << c.name << ": " << log.error().Message();
    log->logger.Info("QuillBrook service bootstrap started");
    const std::string text = readAll(dir.path() / "logs" / "service.log");
    ASSERT_TRUE(text.starts_with(c.kept)) << c.name;
    std::vector<std::string> added;
    std::istringstream rest(text.substr(c.kept.size()));
    for (std::string line; std::getline(rest, line);) added.push_back(line);
    EXPECT_TRUE(text.ends_with("\n")) << c.name;
    EXPECT_EQ(text.find('\0'), std::string::npos) << c.name;
    const size_t records_added = c.nulBytes < 0 ? 1 : 2;
    ASSERT_EQ(added.size(), records_added) << c.name << ": " << text.substr(c.kept.size());
    if (c.nulBytes >= 0) {
      EXPECT_TRUE(added[0].starts_with("{\"time\":\"")) << c.name << ": " << added[0];
      EXPECT_NE(added[0].find("\"level\":\"WARN\""), std::string::npos) << added[0];
      EXPECT_TRUE(added[0].ends_with(",\"code\":\"SERVICE_LOG_TORN_END_CUT\",\"cut_bytes\":" +
                                     std::to_string(c.old.size() - c.kept.size()) +
                                     ",\"nul_bytes\":" + std::to_string(c.nulBytes) + "}"))
          << c.name << ": " << added[0];
    }
    EXPECT_TRUE(added.back().starts_with("{\"time\":\"")) << c.name << ": " << added.back();
    EXPECT_TRUE(added.back().ends_with("\"msg\":\"QuillBrook service bootstrap started\"}")) << c.name;
  }
}

// Another user's folder, as another user would make it: theirs and only
// theirs to write.
stdfs::path othersFolder(const test::TempDir& dir, const char* name) {
  const stdfs::path p = dir.path() / name;
  stdfs::create_directories(p);
  EXPECT_EQ(::chown(p.c_str(), 60001, 60001), 0);
  return p;
}

// The log is written only inside the service's own data root and log
// folder: a link in either place, or a folder another user owns, is refused
// before anything is created or written through it.
TEST(ServiceLog, NothingIsWrittenThroughALinkOrIntoAnotherUsersFolder) {
  struct Case {
    const char* name;
    stdfs::path (*arrange)(const test::TempDir&) = nullptr;  // gives the data root
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"logs a link into another user's folder",
       [](const test::TempDir& dir) {
         const stdfs::path root = dir.path() / "QuillBrook";
         stdfs::create_directories(root);
         stdfs::create_directory_symlink(othersFolder(dir, "theirs"), root / "logs");
         return root;
       },
       "create service log directory: "},
      {"the data root a link to another user's folder",
       [](const test::TempDir& dir) {
         const stdfs::path root = dir.path() / "QuillBrook";
         stdfs::create_directory_symlink(othersFolder(dir, "theirs"), root);
         return root;
       },
       "open data root: "},
      {"logs a folder of another user",
       [](const test::TempDir& dir) {
         const stdfs::path root = dir.path() / "QuillBrook";
         stdfs::create_directories(root);
         stdfs::rename(othersFolder(dir, "theirs"), root / "logs");
         return root;
       },
       "service log directory "},
      {"the data root a folder of another user",
       [](const test::TempDir& dir) {
         const stdfs::path root = dir.path() / "QuillBrook";
         stdfs::rename(othersFolder(dir, "theirs"), root);
         return root;
       },
       "data root "},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const stdfs::path root = c.arrange(dir);
    auto log = newServiceLogger(root.string());
    ASSERT_FALSE(log) << c.name;
    EXPECT_TRUE(log.error().Message().starts_with(c.refusal)) << c.name << ": " << log.error().Message();
    for (const stdfs::path& p : {dir.path() / "theirs" / "service.log", dir.path() / "theirs" / "logs",
                                 root / "logs" / "service.log"}) {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p))) << c.name << ": " << p;
    }
  }
}

TEST(ServiceLog, FailuresSayWhichStep) {
  {
    test::TempDir dir;
    dir.Write("logs", "a file where the folder belongs");
    auto log = newServiceLogger(dir.path().string());
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().Message().starts_with("create service log directory: "))
        << log.error().Message();
  }
  {
    test::TempDir dir;
    stdfs::create_directories(dir.path() / "logs" / "service.log");
    auto log = newServiceLogger(dir.path().string());
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().Message().starts_with("open service log file: open "))
        << log.error().Message();
  }
  {
    // A link in the log's place is refused, and what it names stays as it was.
    test::TempDir dir;
    stdfs::create_directories(dir.path() / "logs");
    dir.Write("elsewhere", "not the service's");
    stdfs::create_symlink(dir.path() / "elsewhere", dir.path() / "logs" / "service.log");
    auto log = newServiceLogger(dir.path().string());
    ASSERT_FALSE(log);
    EXPECT_TRUE(log.error().Message().starts_with("open service log file: open "))
        << log.error().Message();
    EXPECT_EQ(readAll(dir.path() / "elsewhere"), "not the service's");
  }
}

TEST(ServiceLog, CrashReportFollowsTheLastRecord) {
  test::TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    auto log = newServiceLogger(dir.path().string());
    if (!log) _exit(100);
    log->logger.Info("QuillBrook service bootstrap completed");
    std::abort();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  std::string text = readAll(dir.path() / "logs" / "service.log");
  const size_t end_of_record = text.find("}\n");
  ASSERT_NE(end_of_record, std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"QuillBrook service bootstrap completed\""), std::string::npos);
  std::string after = text.substr(end_of_record + 2);
  EXPECT_TRUE(after.starts_with("QuillBrook service crashed: fatal signal (signal 6 SIGABRT)"))
      << after;
  EXPECT_NE(after.find("backtrace of the failing thread:"), std::string::npos);
}

}  // namespace
}  // namespace qb::cmd::service
