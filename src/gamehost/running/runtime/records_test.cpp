/*
 * Pins down which launches, stop directives, handles and identifiers the records accept, and the
 * exact failure each refused input gets. The larger checks are tables of an input and an expected
 * text; outcome turns the returned Error or Result into such a text, so code and step are compared
 * as one string. The ProcessSpec rows start from validSpec and testPaths and apply one change
 * function each, which ties a refusal to that change. Limits are probed at the last accepted value
 * and the first refused one.
 */
#include "gamehost/running/runtime/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {
namespace {

using std::chrono::seconds;

// The code and step of a failure, or "ok" for none, so a table row reads as
// the expected outcome.
std::string outcome(const Error& err) {
  if (!err) return "ok";
  const Failure* f = As<Failure>(err);
  // As gives null when the error is not a Failure. The message then goes into the text, so the row
  // fails with something readable instead of a null dereference.
  if (f == nullptr) return "not a failure: " + err.Message();
  return f->Code + " / " + f->Operation;
}

// Gives calls that return a value the same texts. A refused Result hands its error to the overload
// above; the value of a successful one is not looked at, so a test that cares about it must
// compare it separately.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : outcome(r.error());
}

// The fields are filled by position. ProcessSpec::Validate reads only Root and Install of them, so
// the other directories matter here only as places that lie outside Install.
InstancePaths testPaths() {
  return {"/srv/qb/inst",      "/srv/qb/inst/install", "/srv/qb/inst/config",
          "/srv/qb/inst/save", "/srv/qb/inst/log",     "/srv/qb/inst/tmp"};
}

// This spec must pass every check, or the refusals in the table below no longer show what their
// row changed. Some rows also rely on its contents: the 129-entry row counts its one Environment
// entry, and the exact-size row reads Environment[0].
ProcessSpec validSpec() {
  ProcessSpec spec;
  spec.Executable = "/srv/qb/inst/install/bin/server";
  spec.Arguments = {"-port", "7777"};
  spec.Environment = {"GAME_MODE=survival"};
  spec.WorkingDirectory = "/srv/qb/inst/install";
  spec.GracefulStopTimeout = seconds(60);
  spec.LogRoots = {"/srv/qb/inst/log", "/srv/qb/inst/install/logs"};
  return spec;
}

TEST(EncodeStopLine, EncodesTheLineAndALineFeed) {
  EXPECT_EQ(EncodeStopLine("stop", ""), std::string("stop\n"));
  EXPECT_EQ(EncodeStopLine("stop", "UTF8"), std::string("stop\n"));
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first zero byte and hold only "s". Ten is five characters of two bytes each, without the
  // literal's own terminating zero.
  const std::string utf16{"s\0t\0o\0p\0\n\0", 10};
  EXPECT_EQ(EncodeStopLine("stop", "UTF16LE"), utf16);

  // 128 bytes is the longest line accepted, and '~' (0x7E) is the highest byte accepted. In
  // UTF-16LE it takes 2 * 128 bytes, plus 2 for the line feed: 258.
  std::string longest(128, '~');
  auto encoded = EncodeStopLine(longest, "UTF16LE");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 258u);
}

TEST(EncodeStopLine, Refusals) {
  struct Case {
    std::string line;
    std::string encoding;
    std::string want;
  };
  // The refused bytes include the space, the line feed, 0x7F and bytes above it. Encoding names
  // must match exactly, so neither "utf8" nor "UTF-8" stands for "UTF8".
  const std::vector<Case> cases = {
      {"", "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {std::string(129, 'a'), "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"say bye", "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"stop\n", "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"st\x7Fop", "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"st\xC3\xA9", "", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      // A bad line is refused before the encoding is looked at.
      {"", "latin1", "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"stop", "utf8", "RUNTIME_STATE_CONFLICT / validate_stop_encoding"},
      {"stop", "utf16le", "RUNTIME_STATE_CONFLICT / validate_stop_encoding"},
      {"stop", "UTF-8", "RUNTIME_STATE_CONFLICT / validate_stop_encoding"},
  };
  for (const Case& c : cases) {
    auto encoded = EncodeStopLine(c.line, c.encoding);
    EXPECT_EQ(outcome(encoded), c.want) << "line \"" << c.line << "\" encoding \"" << c.encoding << "\"";
    // EXPECT_EQ does not end the test, so a line accepted by mistake still gets here. The guard
    // keeps error() from being called on a Result that holds a value.
    if (!encoded) {
      EXPECT_TRUE(encoded.error().Unwrap().empty());
    }
  }
}

TEST(ValidateInstanceID, SinglePathElementsOfAtMost128Bytes) {
  struct Case {
    // A std::string rather than a C string, so that the row with a zero byte in the middle keeps
    // all three of its bytes.
    std::string id;
    bool ok;
  };
  // A colon is refused only as the second byte: "a:b" fails while "ab:c" passes. Dots are refused
  // only when they are the whole identifier, as "." or "..", so "..." passes.
  const std::vector<Case> cases = {
      {"0193b2c4-7d1e-7a3b-9c2d-5e6f7a8b9c0d", true},
      {std::string(128, 'a'), true},
      {"ab:c", true},  // a colon elsewhere than the second byte is no volume name
      {"a:b", false},
      {"...", true},
      {"", false},
      {std::string(129, 'a'), false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"C:", false},
      {"C:inst", false},
      {".", false},
      {"..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(ValidateInstanceID(c.id)), c.ok ? "ok" : "RUNTIME_STATE_CONFLICT / validate_instance_id")
        << "\"" << c.id << "\"";
  }
}

TEST(ValidateProcessHandle, NamesAStartOfTheExpectedInstance) {
  const ProcessHandle good{"inst-1", 4242, "start-1", "proc-1"};
  // An Error is true when it holds a failure, so EXPECT_FALSE means the handle is accepted.
  EXPECT_FALSE(ValidateProcessHandle(good, "inst-1"));

  // Each copy gets exactly one defect below. The count must match the number of edits, since a
  // copy left unchanged would be accepted and fail the loop.
  std::vector<ProcessHandle> bad(5, good);
  bad[0].InstanceID = "inst-2";
  bad[1].PID = 0;
  bad[2].PID = -1;
  bad[3].StartMarker.clear();
  bad[4].OpaqueID.clear();
  for (const ProcessHandle& h : bad) {
    Error err = ValidateProcessHandle(h, "inst-1");
    EXPECT_EQ(outcome(err), "RUNTIME_STATE_CONFLICT / validate_process_handle");
    EXPECT_TRUE(err.Unwrap().empty());
  }
}

// Each refused identity differs from the usable one in a single field, so the refusal can only
// come from that field. The mismatched instance is tested by changing the expected identifier
// instead.
TEST(Records, UsableIdentityAndResourceHandle) {
  const InstanceIdentity identity{"inst-1", "QBGH0123456789ab", "S-1-5-21-1-2-3-1001", false};
  EXPECT_TRUE(IdentityUsable(identity, "inst-1"));
  EXPECT_FALSE(IdentityUsable(identity, "inst-2"));
  InstanceIdentity privileged = identity;
  privileged.Privileged = true;
  EXPECT_FALSE(IdentityUsable(privileged, "inst-1"));
  InstanceIdentity unnamed = identity;
  unnamed.Name.clear();
  EXPECT_FALSE(IdentityUsable(unnamed, "inst-1"));
  InstanceIdentity anonymous = identity;
  anonymous.OpaqueID.clear();
  EXPECT_FALSE(IdentityUsable(anonymous, "inst-1"));

  // The policy is left at its defaults because ResourceHandleUsable compares only the instance and
  // checks that OpaqueID is not empty.
  const ResourceHandle group{"inst-1", "job-1", {}};
  EXPECT_TRUE(ResourceHandleUsable(group, "inst-1"));
  EXPECT_FALSE(ResourceHandleUsable(group, "inst-2"));
  EXPECT_FALSE(ResourceHandleUsable({"inst-1", "", {}}, "inst-1"));
}

TEST(Capabilities, AStartNeedsEveryFlag) {
  // The flags are set by position. A flag added to Capabilities but not here would stay false, and
  // this spec of "everything present" would then fail as soon as ValidateForStart required it.
  Capabilities all{true, true, true, true, true, true, true};
  EXPECT_FALSE(all.ValidateForStart());
  // Pointers to members let one loop clear each flag in turn. The list is kept by hand, so a new
  // required flag needs an entry here to be covered.
  bool Capabilities::*flags[] = {&Capabilities::DedicatedIdentity, &Capabilities::FilesystemACL,
                                 &Capabilities::MemoryHardLimit,   &Capabilities::CPUControl,
                                 &Capabilities::PortInspection,    &Capabilities::FirewallOwnership,
                                 &Capabilities::AtomicPublish};
  for (auto flag : flags) {
    Capabilities missing = all;
    missing.*flag = false;
    Error err = missing.ValidateForStart();
    EXPECT_EQ(outcome(err), "CAPABILITY_ABSENT / validate_platform_capabilities");
    EXPECT_TRUE(err.Unwrap().empty());
  }
}

TEST(StopDirective, Validate) {
  struct Case {
    std::string name;
    StopDirective directive;
    std::string want;
  };
  // The directive's values are mechanism, line, encoding and timeout, in that order. A signal may
  // carry a line, which is ignored, but no encoding, not even the valid "UTF8". 29 s and 601 s lie
  // one second outside the accepted range.
  const std::vector<Case> cases = {
      {"signal ignores its line", {"OS_SIGNAL", "ignored line", "", seconds(30)}, "ok"},
      {"signal at the longest timeout", {"OS_SIGNAL", "", "", seconds(600)}, "ok"},
      {"signal with an encoding",
       {"OS_SIGNAL", "", "UTF8", seconds(30)},
       "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"signal too quick", {"OS_SIGNAL", "", "", seconds(29)}, "RUNTIME_STATE_CONFLICT / validate_stop_timeout"},
      {"signal too slow", {"OS_SIGNAL", "", "", seconds(601)}, "RUNTIME_STATE_CONFLICT / validate_stop_timeout"},
      {"line", {"STDIN_LINE", "quit", "", seconds(30)}, "ok"},
      {"line in UTF-16", {"STDIN_LINE", "quit", "UTF16LE", seconds(600)}, "ok"},
      {"empty line", {"STDIN_LINE", "", "", seconds(30)}, "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"line with a space",
       {"STDIN_LINE", "save quit", "", seconds(30)},
       "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"line in lower-case encoding",
       {"STDIN_LINE", "quit", "utf8", seconds(30)},
       "RUNTIME_STATE_CONFLICT / validate_stop_encoding"},
      {"line too quick", {"STDIN_LINE", "quit", "UTF8", seconds(10)}, "RUNTIME_STATE_CONFLICT / validate_stop_timeout"},
      {"unknown mechanism", {"KILL", "", "", seconds(30)}, "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
      {"no mechanism", {"", "", "", seconds(30)}, "RUNTIME_STATE_CONFLICT / validate_stop_directive"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.directive.Validate()), c.want) << c.name;
}

TEST(ProcessSpec, Validate) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. The loop
    // calls it unchecked, so every row must supply one, even the row that changes nothing.
    void (*change)(ProcessSpec&) = nullptr;
    std::string want;
  };
  const std::string arguments = "RUNTIME_STATE_CONFLICT / validate_process_arguments";
  const std::string environment = "RUNTIME_STATE_CONFLICT / validate_process_environment";
  const std::string spec = "UNSAFE_MANAGED_PATH / validate_process_spec";
  const std::string log_roots = "UNSAFE_MANAGED_PATH / validate_process_log_roots";
  // Containment refusals for the executable and working directory keep ValidateManagedPath's own
  // step, whereas the same refusal for a log root is replaced by "validate_process_log_roots". The
  // row with 16 log roots repeats one path, so duplicates there are accepted.
  const std::vector<Case> cases = {
      {"valid", [](ProcessSpec&) {}, "ok"},
      {"shortest stop", [](ProcessSpec& s) { s.GracefulStopTimeout = seconds(30); }, "ok"},
      {"longest stop", [](ProcessSpec& s) { s.GracefulStopTimeout = seconds(600); }, "ok"},
      {"stop too short", [](ProcessSpec& s) { s.GracefulStopTimeout = seconds(29); }, spec},
      {"stop too long", [](ProcessSpec& s) { s.GracefulStopTimeout = seconds(601); }, spec},
      {"relative executable", [](ProcessSpec& s) { s.Executable = "bin/server"; }, spec},
      {"unclean executable", [](ProcessSpec& s) { s.Executable = "/srv/qb/inst/install/../install/bin/server"; }, spec},
      {"unclean working directory", [](ProcessSpec& s) { s.WorkingDirectory = "/srv/qb/inst/"; }, spec},
      {"executable outside install", [](ProcessSpec& s) { s.Executable = "/srv/qb/inst/save/server"; },
       "UNSAFE_MANAGED_PATH / validate_path_containment"},
      {"working directory outside root", [](ProcessSpec& s) { s.WorkingDirectory = "/srv/qb/other"; },
       "UNSAFE_MANAGED_PATH / validate_path_containment"},
      {"working directory is root", [](ProcessSpec& s) { s.WorkingDirectory = "/srv/qb/inst"; }, "ok"},
      {"16 log roots", [](ProcessSpec& s) { s.LogRoots.assign(16, "/srv/qb/inst/log"); }, "ok"},
      {"17 log roots", [](ProcessSpec& s) { s.LogRoots.assign(17, "/srv/qb/inst/log"); }, log_roots},
      {"log root outside", [](ProcessSpec& s) { s.LogRoots = {"/var/log"}; }, log_roots},
      {"unclean log root", [](ProcessSpec& s) { s.LogRoots = {"/srv/qb/inst/log/"}; }, log_roots},
      {"256 arguments", [](ProcessSpec& s) { s.Arguments.assign(256, "-x"); }, "ok"},
      {"257 arguments", [](ProcessSpec& s) { s.Arguments.assign(257, "-x"); }, arguments},
      {"zero in an argument", [](ProcessSpec& s) { s.Arguments = {std::string("a\0b", 3)}; }, arguments},
      {"128 entries in both lists",
       [](ProcessSpec& s) {
         // The base entry has to go, or the two lists would hold 129 entries. The prefixes E and S
         // keep the 128 names distinct; a repeated name would be refused as well.
         s.Environment.clear();
         for (int i = 0; i < 64; ++i) s.Environment.push_back("E" + std::to_string(i) + "=1");
         for (int i = 0; i < 64; ++i) s.StartupEnvironment.push_back("S" + std::to_string(i) + "=1");
       },
       "ok"},
      {"129 entries in both lists",
       [](ProcessSpec& s) {
         // These 128 entries and the base GAME_MODE entry make 129. The count is checked before
         // the entries are parsed, hence the arguments step and not the environment one.
         for (int i = 0; i < 128; ++i) s.StartupEnvironment.push_back("S" + std::to_string(i) + "=1");
       },
       arguments},
      {"over 256 KiB",
       [](ProcessSpec& s) {
         // The two arguments alone come to exactly 262144 bytes, so the paths and the environment
         // entry push the total over the limit.
         s.Arguments = {std::string(131072, 'a'), std::string(131072, 'b')};
       },
       arguments},
      {"exactly 256 KiB",
       [](ProcessSpec& s) {
         // The base strings take 31 + 20 + 18 = 69 bytes, which leaves 262075 for the one
         // argument. Log roots are not part of the total, and the base arguments are replaced.
         std::size_t rest = 262144 - s.Executable.size() - s.WorkingDirectory.size() - s.Environment[0].size();
         s.Arguments = {std::string(rest, 'a')};
       },
       "ok"},
      {"empty value", [](ProcessSpec& s) { s.Environment = {"EMPTY="}; }, "ok"},
      {"value with =", [](ProcessSpec& s) { s.Environment = {"OPTS=a=b"}; }, "ok"},
      {"underscore name", [](ProcessSpec& s) { s.Environment = {"_X1=1"}; }, "ok"},
      {"128-byte name", [](ProcessSpec& s) { s.Environment = {std::string(128, 'N') + "=1"}; }, "ok"},
      {"129-byte name", [](ProcessSpec& s) { s.Environment = {std::string(129, 'N') + "=1"}; }, environment},
      {"name starts with a digit", [](ProcessSpec& s) { s.Environment = {"1X=1"}; }, environment},
      {"no =", [](ProcessSpec& s) { s.Environment = {"NAME"}; }, environment},
      {"empty name", [](ProcessSpec& s) { s.Environment = {"=1"}; }, environment},
      {"dash in name", [](ProcessSpec& s) { s.Environment = {"A-B=1"}; }, environment},
      {"zero in value", [](ProcessSpec& s) { s.Environment = {std::string("A=b\0c", 5)}; }, environment},
      {"bad startup entry", [](ProcessSpec& s) { s.StartupEnvironment = {"NAME"}; }, environment},
      {"names differ in case",
       [](ProcessSpec& s) {
         s.Environment = {"Path=a", "PATH=b"};
       },
       environment},
      {"names differ in case across lists",
       [](ProcessSpec& s) {
         // One set of lower-cased names spans both lists, so "HOME" collides with the "home"
         // already seen in Environment.
         s.Environment = {"home=a"};
         s.StartupEnvironment = {"HOME=b"};
       },
       environment},
  };
  for (const Case& c : cases) {
    // A fresh spec for each row keeps one row's change from leaking into the next.
    ProcessSpec s = validSpec();
    c.change(s);
    Error err = s.Validate(testPaths());
    EXPECT_EQ(outcome(err), c.want) << c.name;
    if (err) {
      EXPECT_TRUE(err.Unwrap().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qb::gamehost::runtime
