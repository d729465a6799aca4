#include "cmd/service/entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/service/exit_status.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

namespace qb::cmd::service {
namespace {

using gamehost::hostplatform::ConsoleHelperOutcome;
using gamehost::hostplatform::SteamToolHelperOutcome;

// The entry over fake roles, recording what it printed and what it called.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

struct Script {
  SteamToolHelperOutcome steam{false, 0};
  int console_code = 0;
  const char* console_err = nullptr;
  Result<bool> is_service = false;
  Result<platform::ServiceExit> host = platform::ServiceExit{};
};

Outcome run(std::vector<std::string> args, const Script& s) {
  Outcome r;
  entryDeps deps;
  deps.TryRunSteamToolHelper = [&](std::span<const std::string>) {
    r.calls.push_back("steam");
    return s.steam;
  };
  deps.RunLocalConsoleHelper = [&](std::span<const std::string> rest) {
    r.calls.push_back("console " + std::to_string(rest.size()));
    return ConsoleHelperOutcome{s.console_code,
                                s.console_err ? Error::New(s.console_err) : Error()};
  };
  deps.IsService = [&] {
    r.calls.push_back("is-service");
    return s.is_service;
  };
  deps.RunServiceHost = [&] {
    r.calls.push_back("service-host");
    return s.host;
  };
  deps.printLine = [&](std::string_view line) { r.lines.emplace_back(line); };
  r.code = runEntry(args, deps);
  return r;
}

using Lines = std::vector<std::string>;
const std::string kRefusal = "quillbrook-service must be started by systemd or with QUILLBROOK_SERVICE_HOST=console";

TEST(Entry, OutsideAServiceManagerRefusesWithOneLine) {
  Outcome r = run({}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.lines, Lines{kRefusal});
  EXPECT_EQ(r.calls, (Lines{"steam", "is-service"}));

  Script failing;
  failing.is_service = Fail(Error::New("QUILLBROOK_SERVICE_HOST must be \"console\" or unset"));
  r = run({}, failing);
  EXPECT_EQ(r.code, 78) << "a refused setting is not restarted";
  ASSERT_EQ(r.lines.size(), 1u);
  for (const char* part : {"\"level\":\"ERROR\"", "\"msg\":\"QuillBrook service bootstrap failed\"",
                           "\"phase\":\"read_service_settings\"",
                           "\"error\":\"QUILLBROOK_SERVICE_HOST must be \\\"console\\\" or unset\""}) {
    EXPECT_NE(r.lines[0].find(part), std::string::npos) << r.lines[0];
  }
}

// Under systemd every refusal is the unit's status line, read here from a
// socket in the place of systemd's notify socket: the real settings and the
// real report, and a service host that could not run.
TEST(Entry, EachRefusalUnderSystemdSendsItsStatusLine) {
  test::TempDir dir;
  test::NotifySocket notify(dir.File("notify.sock"));
  struct Case {
    std::vector<std::string> args;
    const char* host;  // QUILLBROOK_SERVICE_HOST, unset when null
    int code;
    std::string status;
  };
  const Case cases[] = {
      {{},
       "systemd",
       78,
       "STATUS=failed: read_service_settings: QUILLBROOK_SERVICE_HOST must be \"console\" or unset, not "
       "\"systemd\""},
      {{"--verbose"}, nullptr, 64, "STATUS=failed: unexpected argument \"--verbose\""},
      {{}, nullptr, 1, "STATUS=failed: block stop signals: Invalid argument"},
  };
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", dir.File("notify.sock").c_str(), 1), 0);
  for (const Case& c : cases) {
    if (c.host != nullptr) {
      ASSERT_EQ(::setenv("QUILLBROOK_SERVICE_HOST", c.host, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("QUILLBROOK_SERVICE_HOST"), 0);
    }
    entryDeps deps;
    deps.TryRunSteamToolHelper = [](std::span<const std::string>) { return SteamToolHelperOutcome{false, 0}; };
    deps.RunServiceHost = []() -> Result<platform::ServiceExit> {
      return Fail(Error::New("block stop signals: Invalid argument"));
    };
    deps.printLine = [](std::string_view) {};
    EXPECT_EQ(runEntry(c.args, deps), c.code) << c.status;
    std::optional<std::string> sent = notify.Next(10'000);
    EXPECT_EQ(sent.value_or("(nothing sent)"), c.status);
  }
  ::unsetenv("QUILLBROOK_SERVICE_HOST");
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(Entry, SteamToolHelperDecidesFirst) {
  Script s;
  s.steam = {true, 42};
  Outcome r = run({"--internal-steamcmd-console-v1", "--internal-game-console-v2"}, s);
  EXPECT_EQ(r.code, 42);
  EXPECT_EQ(r.calls, Lines{"steam"});
  EXPECT_TRUE(r.lines.empty());
}

TEST(Entry, ConsoleHelperOnlyAsFirstArgumentAndItsExitCodes) {
  struct Case {
    int code;
    const char* err;
    int want;
    Lines lines;
  };
  const Case cases[] = {
      {0, "console helper must already belong to a managed Job", 1,
       {"game console helper: console helper must already belong to a managed Job"}},
      {7, "game exited", 7, {"game console helper: game exited"}},
      {0, nullptr, 0, {}},
      {3, nullptr, 3, {}},
  };
  for (const Case& c : cases) {
    Script s;
    s.console_code = c.code;
    s.console_err = c.err;
    Outcome r = run({"--internal-game-console-v2", "S-1-22-1-1000", "stop", "/srv/game"}, s);
    EXPECT_EQ(r.code, c.want);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.calls, (Lines{"steam", "console 3"}));
  }

  Outcome later = run({"--verbose", "--internal-game-console-v2"}, {});
  EXPECT_EQ(later.code, 64);
  EXPECT_EQ(later.calls, Lines{"steam"});
}

// --help and --version are answered on standard output and nothing else
// runs, under a service manager too; any other argument is refused with the
// usage before the service could start and ignore it.
TEST(Entry, OptionsAreAnsweredAndOtherArgumentsRefusedWithoutStartingTheService) {
  Script service;
  service.is_service = true;
  for (const std::string& option : {std::string("--help"), std::string("-h"), std::string("--version")}) {
    std::vector<std::string> out;
    entryDeps deps;
    deps.TryRunSteamToolHelper = [](std::span<const std::string>) { return SteamToolHelperOutcome{false, 0}; };
    deps.IsService = [] { return Result<bool>(true); };
    deps.RunServiceHost = []() -> Result<platform::ServiceExit> {
      ADD_FAILURE() << "the service started";
      return platform::ServiceExit{};
    };
    deps.printLine = [&](std::string_view line) { ADD_FAILURE() << "on standard error: " << line; };
    deps.printOut = [&](std::string_view text) { out.emplace_back(text); };
    EXPECT_EQ(runEntry(std::vector<std::string>{option}, deps), 0) << option;
    ASSERT_EQ(out.size(), 1u) << option;
    if (option == "--version") {
      EXPECT_EQ(out[0], "quillbrook-service " + std::string(desktop::service::ServiceVersion));
    } else {
      EXPECT_TRUE(out[0].starts_with("usage: quillbrook-service [-h | --help | --version | --init-data-root]\n")) << out[0];
      EXPECT_NE(out[0].find("65 stored state refused"), std::string::npos) << out[0];
    }
  }

  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--start"}, "--start"}, {{"--help", "--version"}, "--version"}, {{"--version", "x"}, "x"},
      {{""}, ""},               {{"help"}, "help"},                     {{"-v", "--help"}, "-v"},
      {{"--init-data-root", "x"}, "x"}};
  for (const auto& [args, named] : refused) {
    Outcome r = run(args, service);
    EXPECT_EQ(r.code, 64);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "quillbrook-service: unexpected argument \"" + named + "\"");
    EXPECT_EQ(r.lines[1], "usage: quillbrook-service [-h | --help | --version | --init-data-root]");
    EXPECT_EQ(r.calls, Lines{"steam"}) << "nothing past the helper modes ran";
  }
}

TEST(Entry, ServiceRunExitCodes) {
  Script s;
  s.is_service = true;
  Outcome ok = run({}, s);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.calls, (Lines{"steam", "is-service", "service-host"}));
  EXPECT_TRUE(ok.lines.empty());

  s.host = platform::ServiceExit{true, 1};
  EXPECT_EQ(run({}, s).code, 1);
  // A refusal a restart cannot mend keeps its status; a code the service
  // does not give is a failure.
  s.host = platform::ServiceExit{true, 65};
  EXPECT_EQ(run({}, s).code, 65);
  s.host = platform::ServiceExit{true, 1066};
  EXPECT_EQ(run({}, s).code, 1);

  s.host = Fail(Error::New("block stop signals: invalid argument"));
  Outcome failed = run({}, s);
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.lines, Lines{"block stop signals: invalid argument"});
}

// The exit statuses and their causes are written once, in the table --help
// prints; the manual page, the unit's comment and the README give each
// status in the same words, and the unit keeps systemd from restarting
// after exactly the statuses the table says no restart mends.
TEST(Entry, EveryListOfExitStatusesIsTheTables) {
  const char* source = std::getenv("QB_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QB_SOURCE_DIR names the source tree";
  auto read = [&](const std::string& rel) {
    std::ostringstream text;
    text << std::ifstream(std::string(source) + "/" + rel).rdbuf();
    EXPECT_FALSE(text.str().empty()) << rel;
    return text.str();
  };
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  // Each run of blanks and line ends as one blank: the documents wrap
  // where their own widths say.
  auto collapsed = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
      for (char c : part + " ") {
        if (c != ' ' && c != '\t') {
          out += c;
        } else if (!out.empty() && out.back() != ' ') {
          out += ' ';
        }
      }
    }
    return out;
  };

  // The manual page's EXIT STATUS section as it reads: a ".B" line is its
  // text, other requests are left out, and "\-" is a hyphen.
  const std::string man = read("src/cmd/service/systemd/quillbrook-service.8");
  const std::size_t section = man.find(".SH EXIT STATUS\n");
  ASSERT_NE(section, std::string::npos);
  const std::string exitStatus = man.substr(section, man.find("\n.SH ", section + 1) - section);
  std::vector<std::string> manText;
  int manEntries = 0;
  bool tagged = false;
  for (std::string line : lines(exitStatus)) {
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    if (line.starts_with(".B ")) {
      manText.push_back(line.substr(3));
      if (tagged) ++manEntries;
    } else if (!line.starts_with(".")) {
      manText.push_back(line);
    }
    tagged = line == ".TP";
  }
  // The comment above RestartPreventExitStatus=, and its value.
  const std::vector<std::string> unitLines = lines(read("src/cmd/service/systemd/quillbrook.service.in"));
  std::vector<std::string> unitComment;
  std::string prevented;
  for (std::size_t i = 0; i < unitLines.size(); ++i) {
    if (!unitLines[i].starts_with("RestartPreventExitStatus=")) continue;
    prevented = unitLines[i].substr(std::string("RestartPreventExitStatus=").size());
    for (std::size_t j = i; j > 0 && unitLines[j - 1].starts_with("#"); --j) {
      unitComment.insert(unitComment.begin(), unitLines[j - 1].substr(1));
    }
  }
  struct document {
    const char* name;
    std::string text;
    bool finalOnly;
  };
  const std::vector<document> documents = {
      {"--help", collapsed(lines(helpText())), false},
      {"the manual page", collapsed(manText), false},
      {"the unit's comment", collapsed(unitComment), true},
      {"the README", collapsed(lines(read("README.md"))), false},
  };
  std::string final;
  for (const ExitStatusCauses& entry : ExitStatusTable()) {
    if (entry.final) final += (final.empty() ? "" : " ") + std::to_string(entry.status);
    for (const document& d : documents) {
      if (d.finalOnly && !entry.final) continue;
      EXPECT_NE(d.text.find(ExitStatusLine(entry)), std::string::npos)
          << d.name << " does not give, in these words:\n" << ExitStatusLine(entry) << "\n" << d.text;
    }
  }
  EXPECT_EQ(manEntries, static_cast<int>(ExitStatusTable().size())) << "no status of the manual page's own";
  EXPECT_EQ(prevented, final);
}

}  // namespace
}  // namespace qb::cmd::service
