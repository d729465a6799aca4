/*
 * Drives the anonymous acquisition and the family preparer through a fake tool that is scripted
 * with a JSON transcript. A transcriptSpec describes what the tool prints and leaves on disk,
 * transcript() turns it into text, and the fixture's request() builds a request that would
 * succeed. Each failure case then changes the request, the transcript or the context, so the
 * expected code or stage can be traced to that change. The fake's counters opened, runs and closed
 * show how far a call got and whether the workspace was given back. Expected sizes and digests are
 * computed here from the file map, not taken from the code under test.
 */
#include "modmanager/executor/families/nativesync/nativesync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/nativesync/nativesync_test_tool.h"
#include "modmanager/executor/families/workshopscan/scan.h"
#include "modmanager/executor/executor_test_streams.h"

namespace qb::modmanager::executor::families::nativesync {
namespace {

using namespace std::chrono_literals;
using domain::CodeOf;
using streamtest::sha256Hex;

// These IDs are also written out as literals in kSyncFamily, in downloadIdentity and in several
// transcripts and paths, so a change here has to be made there too.
constexpr const char* kApp = "1623730";
constexpr const char* kItem = "3000";
constexpr const char* kToolID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63";

// The item's files; their tree digest written out by hand from the rule:
// one "path\tsize\tsha256\n" line per file in byte order of the path.
const std::map<std::string, std::string> kFiles = {{"Info.json", "{\"name\":\"x\"}"}, {"Mods/a.pak", "pak-bytes"}};
// For kFiles this is 21: 12 bytes of Info.json and 9 of Mods/a.pak.
std::int64_t totalOf(const std::map<std::string, std::string>& files) {
  std::int64_t n = 0;
  for (const auto& [p, c] : files) n += static_cast<std::int64_t>(c.size());
  return n;
}
// Relies on std::map iterating its string keys in byte order, which is the order the digest rule
// asks for. The first line for kFiles is Info.json, a tab, 12, a tab, the file's hash and a
// newline.
std::string treeDigestOf(const std::map<std::string, std::string>& files) {
  std::string lines;
  for (const auto& [p, c] : files) lines += p + "\t" + std::to_string(c.size()) + "\t" + sha256Hex(c) + "\n";
  return sha256Hex(lines);
}

// The defaults describe a successful download of kFiles. Cases override single members with
// designated initializers, which must follow the declaration order, so reordering the members
// breaks the tables below.
struct transcriptSpec {
  std::map<std::string, std::string> files = kFiles;
  std::string manifest = "77";
  // When unset, the transcript has no "size" member at all.
  std::optional<std::int64_t> size;         // declared in the manifest
  std::optional<std::int64_t> successBytes;  // on the success line; default the files' total
  std::vector<std::string> lines;           // before the success line
  bool success = true;
  std::string extra;  // more transcript members, with a leading comma
};

// Builds the JSON by hand. Paths, contents and output lines are quoted by TranscriptString, but
// manifest and extra are inserted as they are and must already be valid at their place.
std::string transcript(const transcriptSpec& s) {
  std::string files;
  for (const auto& [p, c] : s.files) {
    files += (files.empty() ? "" : ",") + test::TranscriptString(p) + ":" + test::TranscriptString(c);
  }
  // These two lines open every transcript, so a case's first own line is the third. With one own
  // line, the success line is the fourth.
  std::vector<std::string> lines = {"Steam Console Client (c) Valve Corporation - version 1715811393",
                                    "Logging in user 'anonymous' to Steam Public...OK"};
  lines.insert(lines.end(), s.lines.begin(), s.lines.end());
  if (s.success) {
    // {item} and {content} stay in the text as placeholders; only the byte count is filled in
    // here.
    lines.push_back("Success. Downloaded item {item} to \"{content}\" (" +
                    std::to_string(s.successBytes.value_or(totalOf(s.files))) + " bytes)");
  }
  std::string text;
  for (const std::string& l : lines) text += (text.empty() ? "" : ",") + test::TranscriptString(l);
  std::string t = "{\"lines\": [" + text + "], \"workshop\": {\"files\": {" + files + "}, \"manifest\": \"" +
                  s.manifest + "\"";
  if (s.size) t += ", \"size\": " + std::to_string(*s.size);
  // The first brace closes "workshop", so extra adds members to the outer object, next to "lines".
  return t + "}" + s.extra + "}";
}

// Without an argument the target names no manifest, and the acquisition then takes whichever one
// is installed.
modwire::WorkshopTarget target(std::string manifest = "") {
  return {domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62"), *domain::NewDecimal(7), kApp, kItem, *domain::NewDecimal(1),
          std::move(manifest)};
}

class AnonymousAcquisition : public ::testing::Test {
 protected:
  // The default budgets, 1 MiB and 100 files, lie far above the 21 bytes and 2 files of kFiles, so
  // a budget only matters where a test lowers it. The expiry uses the system clock because
  // acquire() passes that same clock.
  AcquisitionRequest request(std::int64_t bytes = 1 << 20, std::uint64_t files = 100) {
    return {domain::ID(kToolID), target(), bytes, files, SystemClockInstance().Now() + 60s};
  }
  std::pair<AcquisitionResult, Error> acquire(const AcquisitionRequest& r) {
    // The tree is read inside the callback because root is valid only during the call. What it
    // finds is kept in received and seen for the test to compare.
    return AcquireAnonymous(Background(), &tool, r, [this](const Context& ctx, int root, const auto& evidence) {
      received = evidence;
      return workshopscan::scanContent(ctx, root, std::string("steamapps/workshop/content/") + kApp + "/" + kItem,
                                       [this](const modarchive::Entry& e, ports::Reader& body) -> Error {
                                         seen[e.Path.String()] = QB_TRY(streamtest::readAll(body));
                                         return {};
                                       });
    }, SystemClockInstance());
  }
  static AcquisitionResult failed(std::string reason) { return {"FAILED", std::move(reason), {}}; }

  // GoogleTest builds a new fixture for each test, so these start afresh per test but carry over
  // between several calls within one.
  testutil::fakeTool tool;
  std::optional<providers::steam::WorkshopEvidence> received;
  std::map<std::string, std::string> seen;
};

TEST_F(AnonymousAcquisition, DownloadsChecksAndHandsTheSealedTreeOver) {
  tool.script(transcript({}));
  auto [result, err] = acquire(request());
  ASSERT_FALSE(err) << err.Message();
  // Two files and 21 bytes, the numbers the scan has to count for itself.
  const providers::steam::WorkshopEvidence want{"DOWNLOADED", kApp, kItem, "77", 2, totalOf(kFiles)};
  EXPECT_EQ(result, (AcquisitionResult{"SEALING", "", want}));
  EXPECT_EQ(received, want);
  EXPECT_EQ(seen, kFiles);
  EXPECT_EQ(tool.lastTool, kToolID);
  // The request's byte budget reaches Open unchanged.
  EXPECT_EQ(tool.lastMaximum, 1 << 20);
  EXPECT_EQ(tool.runs, 1);
  EXPECT_EQ(tool.closed, 1);

  // An expected manifest that is installed is accepted; another one is a
  // changed item.
  AcquisitionRequest same = request();
  same.Target.Manifest = "77";
  EXPECT_EQ(acquire(same).first.Stage, "SEALING");
  AcquisitionRequest other = request();
  other.Target.Manifest = "78";
  EXPECT_EQ(acquire(other).first, failed("CONTENT_CHANGED"));
  // Three acquisitions have run by now, one of them refused after its download, and each workspace
  // must have been closed.
  EXPECT_EQ(tool.closed, tool.opened);
}

TEST_F(AnonymousAcquisition, RefusesBadRequestsBeforeAnyRun) {
  tool.script(transcript({}));
  struct Case {
    const char* name;
    void (*edit)(AcquisitionRequest&) = nullptr;
  };
  // The numeric cases sit on the edges of the accepted ranges: 0 is one below the smallest budget,
  // 100001 one above the largest file count, and the largest signed value is itself excluded.
  const std::vector<Case> invalid = {
      {"no bytes", [](AcquisitionRequest& r) { r.MaximumBytes = 0; }},
      {"largest bytes", [](AcquisitionRequest& r) { r.MaximumBytes = std::numeric_limits<std::int64_t>::max(); }},
      {"too many files", [](AcquisitionRequest& r) { r.MaximumFiles = 100001; }},
      {"no files", [](AcquisitionRequest& r) { r.MaximumFiles = 0; }},
      {"bad tool", [](AcquisitionRequest& r) { r.ToolID = domain::ID("not an id"); }},
      {"bad item", [](AcquisitionRequest& r) { r.Target.ItemID = "03000"; }},
  };
  for (const Case& c : invalid) {
    // Every case edits a new request, so no edit leaks into the next one.
    AcquisitionRequest r = request();
    c.edit(r);
    auto [result, err] = acquire(r);
    EXPECT_EQ(CodeOf(err), domain::CodeInvalidInput) << c.name;
    // An invalid request is an error with an untouched result, not a FAILED stage.
    EXPECT_EQ(result, AcquisitionResult{}) << c.name;
  }
  // 100000 is the last file count that is accepted.
  AcquisitionRequest most = request();
  most.MaximumFiles = 100000;
  EXPECT_EQ(acquire(most).first.Stage, "SEALING");
  // Remembered so the expired request below can be shown to leave the count alone.
  const int opened = tool.opened;

  // nullptr makes an empty std::function, which the acquisition refuses up front instead of
  // calling it after the download.
  auto [noReceive, noReceiveErr] = AcquireAnonymous(Background(), &tool, request(), nullptr, SystemClockInstance());
  EXPECT_EQ(CodeOf(noReceiveErr), domain::CodeInvalidInput);
  AcquisitionRequest expired = request();
  expired.ExpiresAt = SystemClockInstance().Now() - 1s;
  // Expiry is an ordinary result with an empty error, unlike the invalid requests above.
  EXPECT_EQ(acquire(expired), std::make_pair(failed("AUTHORIZATION_EXPIRED"), Error()));
  EXPECT_EQ(tool.opened, opened) << "an expired authorization opened the tool";
  // The request must be valid and unexpired here, since the tool is looked at only after both of
  // those checks.
  auto [noTool, noToolErr] = AcquireAnonymous(Background(), nullptr, request(), [](auto&&...) { return Error(); },
                                               SystemClockInstance());
  EXPECT_EQ(CodeOf(noToolErr), domain::CodeCapabilityUnavailable);
  tool.refuse = true;
  auto [refused, refusedErr] = acquire(request());
  EXPECT_EQ(CodeOf(refusedErr), domain::CodeCapabilityUnavailable);
  EXPECT_TRUE(Is(refusedErr, tool.refusal)) << "the tool's own error is the cause";
  // The text is the code alone; the tool's error can be found with Is but does not show in the
  // message.
  EXPECT_EQ(refusedErr.Message(), "MOD_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(refused, AcquisitionResult{});
}

TEST_F(AnonymousAcquisition, FailedRunsAreResults) {
  struct Case {
    const char* name;
    transcriptSpec spec;
    AcquisitionResult want;
  };
  // The default files total 21 bytes, so the size cases declare 22 in the manifest and 20 on the
  // success line. The over-budget case declares 101 against a budget of 100 while the real files
  // would fit, so it is the declared size that gets refused. The contradiction case prints a
  // failure and then the success line.
  const std::vector<Case> cases = {
      // The prompt cancels the run at once: without that, the stall that
      // follows would outlast the authorization and end in its deadline.
      {"login prompt",
       {.lines = {"Steam Guard code:", "still waiting"}, .success = false, .extra = ", \"stall_after\": 3"},
       {"LOGIN_REQUIRED", "ANONYMOUS_DOWNLOAD_INCOMPLETE", {}}},
      {"tool dies", {.lines = {"Downloading item 3000 ..."}, .extra = ", \"die_after\": 3"},
       {"LOGIN_REQUIRED", "ANONYMOUS_DOWNLOAD_INCOMPLETE", {}}},
      {"access denied", {.lines = {"ERROR! Download item 3000 failed (Access Denied)."}, .success = false},
       {"LOGIN_REQUIRED", "ANONYMOUS_ACCESS_DENIED", {}}},
      {"no connection", {.lines = {"ERROR! Download item 3000 failed (No Connection)"}, .success = false},
       failed("STEAM_CONNECT_FAILED")},
      {"disk full", {.lines = {"ERROR! Download item 3000 failed (Disk full)"}, .success = false},
       failed("DOWNLOAD_DISK_FULL")},
      {"contradiction", {.lines = {"ERROR! Download item 3000 failed (Disk full)"}}, failed("INVALID_CONTENT")},
      // Tampered downloads: the manifest, the success line and the tree
      // disagree about what arrived.
      {"manifest size off by one", {.size = totalOf(kFiles) + 1}, failed("INVALID_CONTENT")},
      {"success line count off", {.successBytes = totalOf(kFiles) - 1}, failed("INVALID_CONTENT")},
      {"declared size over budget", {.size = 101}, failed("LIMIT_EXCEEDED")},
  };
  for (const Case& c : cases) {
    tool.script(transcript(c.spec));
    // One case gets a budget of 100, picked by its name, so renaming it in the table alone would
    // give it 1 MiB and another outcome. The std::string makes this a comparison of text and not
    // of pointers.
    auto [result, err] = acquire(request(c.name == std::string("declared size over budget") ? 100 : 1 << 20));
    // A failed download is reported in the result, so the error has to stay empty in every case.
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(result, c.want) << c.name << ": " << result.Stage << "/" << result.Reason;
    EXPECT_EQ(tool.closed, tool.opened) << c.name;
  }

  // One file more than the budget.
  tool.script(transcript({}));
  // The first file uses up the budget of 1, and the second is refused when files >= MaximumFiles
  // holds.
  EXPECT_EQ(acquire(request(1 << 20, 1)).first, failed("LIMIT_EXCEEDED"));
}

TEST_F(AnonymousAcquisition, StalledToolEndsWithTheAuthorization) {
  // The transcript does contain a success line, but the stall keeps it from counting.
  tool.script(transcript({.lines = {"Downloading item 3000 ..."}, .extra = ", \"stall_after\": 3"}));
  AcquisitionRequest r = request();
  // The deadline runs on the system clock, so this test really waits about two seconds.
  r.ExpiresAt = SystemClockInstance().Now() + 2s;
  auto [result, err] = acquire(r);
  // Running out of time is an error and not a FAILED result, because the download could not be
  // judged.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(result, AcquisitionResult{});
  // The workspace is closed even though the deadline has passed.
  EXPECT_EQ(tool.closed, 1);
}

TEST_F(AnonymousAcquisition, ReceiveFailureIsTheError) {
  tool.script(transcript({}));
  const Error mine = Error::New("store full");
  // The callback ignores its arguments and fails after all checks have passed, so the error can
  // only come from receive.
  auto [result, err] = AcquireAnonymous(Background(), &tool, request(), [&](auto&&...) { return mine; }, SystemClockInstance());
  EXPECT_TRUE(Is(err, mine));
  // The evidence was complete by then, yet none of it is returned.
  EXPECT_EQ(result, AcquisitionResult{});
}

constexpr const char* kSyncFamily = R"({"family": "NATIVE_SYNC_V1", "strip_prefix": null, "mappings": [],
  "allowed_extensions": [], "runtime_variant": null, "loader": null,
  "driver": {"driver": "STEAM_WORKSHOP_V1", "file": null, "format": null, "fields": [], "loader_library": null,
             "target_assembly": null, "trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63",
             "consumer_app_id": "1623730"}})";

// content_revision stays at 77 whatever version says, so a version ending in 78 gives an identity
// whose two parts disagree. The sha256 member holds the tree digest, not the hash of a single
// file.
providers::Model downloadIdentity(const std::string& version, const std::string& digest,
                                  const std::string& pinning = "REVIEWED_SNAPSHOT") {
  auto m = providers::NewModel("ModDownloadIdentity",
                               R"({"source_revision":"7","version_id":")" + version +
                                   R"(","artifact_id":"3000","content_revision":"77","sha256":")" + digest +
                                   R"(","pinning":")" + pinning + R"("})");
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

class WorkshopSync : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tool.dir.path() / "stage");
    root = *fs::Dir::Open((tool.dir.path() / "stage").string());
    // The manual clock starts at the present time and then moves only when a test moves it, so
    // grants do not run out by themselves.
    clock.Set(SystemClockInstance().Now());
  }
  // pinned is what the plan expects and sets both the size and the digest. What the tool delivers
  // comes from the transcript, so the two can be made to differ.
  Request request(const std::map<std::string, std::string>& pinned = kFiles) {
    Request r;
    r.Family = kSyncFamily;
    r.Owner.PackageRef = domain::ID("01890f4e-3c2a-7b1d-8e4f-000000000001");
    r.Owner.SourceID = domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62");
    r.Owner.EcosystemID = "palworld-workshop";
    r.Owner.PackageID = kItem;
    r.Frozen = downloadIdentity("steam:1623730:3000:77", treeDigestOf(pinned));
    r.Size = totalOf(pinned);
    // Package and identity appear here and in Owner and Frozen, and a mismatch is itself refused.
    // A case that changes one must therefore change the other, unless the mismatch is its point.
    // The grant lasts 60 seconds on the manual clock.
    r.Download = {r.Owner, r.Frozen, "", providers::WorkshopDownload{kApp, kItem, "77"}, clock.Now() + 60s};
    r.Staging.Root = &root;
    // 4 GiB lies above the family's own limit of 2 GiB, so a size of 2147483649 is refused by the
    // family and not by the staging budget.
    r.Staging.MaxStagedBytes = std::uint64_t{4} << 30;
    // Grants every reservation and has nothing to release.
    r.Staging.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      return staging::ReleaseFunc([] {});
    };
    return r;
  }
  Result<staging::Manifest> prepare(const Request& r, const Context& ctx = Background()) {
    return Prepare(ctx, &tool, r, clock);
  }

  testutil::fakeTool tool;
  fs::Dir root;
  ManualClock clock;
};

TEST_F(WorkshopSync, StagesThePinnedSnapshotBelowTheContentPath) {
  tool.script(transcript({}));
  bool callerChecked = false;
  Request r = request();
  // The caller's own hook has to be called as well, and the flag proves that it was.
  r.Staging.VerifyPrepared = [&](const Context&, const staging::Manifest&) {
    callerChecked = true;
    return Error();
  };
  auto m = prepare(r);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(callerChecked);
  std::map<std::string, std::string> staged;
  const auto files = m->Files();
  // The index into Files also selects the file that Open reads.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Target.Root, ports::RootInstall);
    staged[files[i].Target.Relative.String()] = *streamtest::readAll(**m->Open(i));
  }
  EXPECT_EQ(staged, (std::map<std::string, std::string>{
                        {"steamapps/workshop/content/1623730/3000/Info.json", kFiles.at("Info.json")},
                        {"steamapps/workshop/content/1623730/3000/Mods/a.pak", kFiles.at("Mods/a.pak")}}));
  EXPECT_EQ(tool.lastTool, kToolID);
  // The workspace is given room for the pinned 21 bytes, not for the 4 GiB staging budget.
  EXPECT_EQ(tool.lastMaximum, totalOf(kFiles));
  EXPECT_EQ(tool.closed, 1);
  EXPECT_FALSE(m->Close());
}

TEST_F(WorkshopSync, RefusesWhatIsNotThePin) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    transcriptSpec run;
    domain::ErrorCode want;
    // Whether the tool may have run at all: false where the request alone is reason to refuse,
    // true where only the download can show the problem.
    bool runs;
  };
  // The true digest, so that the identities built with it differ from the pin in nothing but the
  // version or the pinning.
  const std::string digest = treeDigestOf(kFiles);
  // The tampered Info.json has "y" in place of "x", so it keeps its 12 bytes and the total stays
  // 21; only the digest can tell. The expired grant ends exactly at the current time, which
  // already counts as too late. The staging budget case allows 20 bytes for an item of 21.
  const std::vector<Case> cases = {
      {"bad family", [](Request& r) { r.Family = "{}"; }, {}, domain::CodeInvalidInput, false},
      {"no size", [](Request& r) { r.Size = 0; }, {}, domain::CodeInvalidInput, false},
      {"over the staging budget", [](Request& r) { r.Staging.MaxStagedBytes = r.Size - 1; }, {},
       domain::CodeInvalidInput, false},
      {"over 2 GiB", [](Request& r) { r.Size = 2147483649; }, {}, domain::CodeInvalidInput, false},
      {"item with a leading zero",
       [](Request& r) {
         r.Owner.PackageID = "03000";
         // Kept equal to Owner, so the leading zero is what gets refused and not a mismatch
         // between the two.
         r.Download.Package = r.Owner;
       },
       {}, domain::CodeInvalidInput, false},
      {"a download with a URL", [](Request& r) { r.Download.URL = "https://example.invalid/x.zip"; }, {},
       domain::CodeCapabilityUnavailable, false},
      {"not a reviewed snapshot",
       [&](Request& r) { r.Frozen = r.Download.Identity = downloadIdentity("steam:1623730:3000:77", digest, "IMMUTABLE"); },
       {}, domain::CodeCapabilityUnavailable, false},
      {"another version identifier",
       [&](Request& r) { r.Frozen = r.Download.Identity = downloadIdentity("steam:1623730:3000:78", digest); }, {},
       domain::CodePlanStale, false},
      {"resolved identity differs",
       [&](Request& r) { r.Download.Identity = downloadIdentity("steam:1623730:3000:77", std::string(64, 'e')); }, {},
       domain::CodePlanStale, false},
      {"grant expired", [this](Request& r) { r.Download.ExpiresAt = clock.Now(); }, {}, domain::CodePlanStale, false},
      {"item updated since the snapshot", [](Request&) {}, {.manifest = "78"}, domain::CodePlanStale, true},
      {"tampered content",
       [](Request&) {},
       {.files = {{"Info.json", "{\"name\":\"y\"}"}, {"Mods/a.pak", "pak-bytes"}}},
       domain::CodePlanStale, true},
      {"login prompt", [](Request&) {},
       {.lines = {"password:", "still waiting"}, .success = false, .extra = ", \"stall_after\": 4"},
       domain::CodeCapabilityUnavailable, true},
      {"tool dies", [](Request&) {}, {.lines = {"Downloading"}, .extra = ", \"die_after\": 3"},
       domain::CodeSourceUnavailable, true},
  };
  for (const Case& c : cases) {
    tool.script(transcript(c.run));
    Request r = request();
    c.edit(r);
    // The counter grows over the whole table, so each case compares with its value just before the
    // call.
    const int runs = tool.runs;
    auto m = prepare(r);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(CodeOf(m.error()), c.want) << c.name << ": " << m.error().Message();
    EXPECT_EQ(tool.runs - runs, c.runs ? 1 : 0) << c.name;
    // Holds for refusals before Open, where both stay the same, and for those after a run.
    EXPECT_EQ(tool.closed, tool.opened) << c.name;
  }

  // 2 GiB is a size the family takes (the run then finds another size).
  tool.script(transcript({}));
  Request most = request();
  most.Size = 2147483648;
  // PLAN_STALE and not INVALID_INPUT shows that the size itself was accepted, as 2147483648 is
  // exactly kMaxItemBytes.
  EXPECT_EQ(CodeOf(prepare(most).error()), domain::CodePlanStale);
  EXPECT_EQ(CodeOf(Prepare(Background(), nullptr, request(), clock).error()), domain::CodeCapabilityUnavailable);
}

TEST_F(WorkshopSync, AGrantThatExpiresBeforeTheRunNeverRunsTheTool) {
  tool.script(transcript({}));
  // The grant has 60 seconds left when Prepare begins and is one second past its end once Open
  // returns. A check made only at the start would miss this, so the time has to be looked at again
  // before the run.
  tool.onOpen = [this] { clock.Advance(61s); };
  const int runs = tool.runs;
  auto m = prepare(request());
  EXPECT_EQ(CodeOf(m.error()), domain::CodePlanStale);
  EXPECT_EQ(tool.runs, runs);
  // The workspace was opened although it was never used, and still has to be closed.
  EXPECT_EQ(tool.closed, tool.opened);
}

TEST_F(WorkshopSync, AStalledToolEndsWithTheCallersDeadline) {
  tool.script(transcript({.lines = {"Downloading"}, .extra = ", \"stall_after\": 3"}));
  // The manual clock stands still, so the grant stays valid and only the caller's context can end
  // the stall.
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  auto m = prepare(request(), ctx);
  cancel();
  ASSERT_FALSE(m);
  // The deadline must remain recognizable in the preparer's error and not be turned into a plain
  // source failure.
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded)) << m.error().Message();
  EXPECT_EQ(tool.closed, tool.opened);
}

TEST(WorkshopError, MatchesCodeAndCause) {
  const Error cause = Error::New("cause");
  const Error e = wrapWorkshopError(domain::CodeWriteFailed, cause);
  // The message leaves the cause out; the two checks below show that both the cause and the code
  // can still be matched.
  EXPECT_EQ(e.Message(), "MOD_WRITE_FAILED");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_TRUE(domain::HasCode(e, domain::CodeWriteFailed));
}

// The app is held to the 32-bit Steam application rule, the item and the
// content revision to the 64-bit Steam ID rule; widths taken from those rules.
TEST_F(WorkshopSync, IdentifierWidthsAreTheSteamRules) {
  struct Case {
    const char* app;
    const char* item;
    const char* revision;
    domain::ErrorCode want;  // stale: the identifiers passed, the request names others
  };
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one more than its width can hold;
  // the numbers just below them pass and end as stale. A bad app or item is invalid input, while a
  // bad revision means the download cannot be used. Zero, leading zeros, signs and spaces are
  // refused as well.
  const std::vector<Case> cases = {
      {"4294967296", kItem, "77", domain::CodeInvalidInput},
      {"0", kItem, "77", domain::CodeInvalidInput},
      {"01623730", kItem, "77", domain::CodeInvalidInput},
      {kApp, "18446744073709551616", "77", domain::CodeInvalidInput},
      {kApp, "0", "77", domain::CodeInvalidInput},
      {kApp, "+3000", "77", domain::CodeInvalidInput},
      {kApp, kItem, "0", domain::CodeCapabilityUnavailable},
      {kApp, kItem, "18446744073709551616", domain::CodeCapabilityUnavailable},
      {kApp, kItem, " 77", domain::CodeCapabilityUnavailable},
      {"4294967295", kItem, "77", domain::CodePlanStale},
      {kApp, "18446744073709551615", "77", domain::CodePlanStale},
      {kApp, kItem, "18446744073709551615", domain::CodePlanStale},
  };
  for (const Case& c : cases) {
    Request r = request();
    // Only the download's revision changes, while the frozen identity still says 77, so a
    // well-formed other revision is stale.
    r.Download.Workshop->ContentRevision = c.revision;
    // Called directly, so no tool is opened and the identifiers need not match a transcript.
    auto d = validateDownload(r, c.app, c.item, clock);
    ASSERT_FALSE(d) << c.app << " " << c.item << " " << c.revision;
    EXPECT_EQ(CodeOf(d.error()), c.want) << c.app << " " << c.item << " " << c.revision;
  }
  // The unedited request passes, which ties the refusals above to the identifiers.
  auto good = validateDownload(request(), kApp, kItem, clock);
  ASSERT_TRUE(good) << good.error().Message();
}

}  // namespace
}  // namespace qb::modmanager::executor::families::nativesync
