/*
 * Runs Workshop acquisitions against a scripted SteamCMD, in-memory journals and a temporary
 * directory, then runs the same acquisitions again as background jobs. The base fixture signs an
 * authorization, derives a matching command and authority from it, and wires verifier, journal,
 * lookup and tool into one acquisition object; the runtime fixture adds the job layer on top. The
 * installed callbacks read fixture members at the time of the call, so a test can change the
 * authority, the policy or the inputs error after setup and the next call sees it. Jobs end on
 * their own, so a test that starts one waits for jobFinished before it reads the recorded stages.
 * The plain tests at the end of each half check classification, comparison and registry rules
 * without the fixtures.
 */
#include "base/sync/mutex.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "desktop/service/workshop/workshop_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "desktop/service/device/device_identity.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/nativesync/nativesync_test_tool.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/wire/commands.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace signing = mm::signing;
namespace tu = mm::signing::testutil;
using namespace std::chrono_literals;

constexpr const char* kItem = "3000";
// Being a std::map, this iterates in path order, and the expected tree digest is built in that
// same order. The sizes are 12 bytes for Info.json and 9 for Mods/a.pak.
const std::map<std::string, std::string> kFiles = {{"Info.json", R"({"name":"x"})"}, {"Mods/a.pak", "pak-bytes"}};

// What the fake SteamCMD replays: a successful anonymous download of kFiles
// under manifest 77.
std::string transcript() {
  // Builds the JSON members of the files object by hand: the comma goes in front of each entry but
  // the first, and total adds up the content sizes, here 12 + 9 = 21, for the success line. The
  // {item} and {content} marks stay in the text as they are.
  std::string files;
  std::size_t total = 0;
  for (const auto& [p, c] : kFiles) {
    files += (files.empty() ? "" : ",") + test::TranscriptString(p) + ":" + test::TranscriptString(c);
    total += c.size();
  }
  return R"x({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",)x"
         R"x( "Logging in user 'anonymous' to Steam Public...OK",)x"
         R"x( "Success. Downloaded item {item} to \"{content}\" ()x" +
         std::to_string(total) + R"x( bytes)"], "workshop": {"files": {)x" + files + R"x(}, "manifest": "77"}})x";
}

// Implements both journal interfaces over one vector, so content remembered by the sealing side is
// found by the lookup side. It takes no lock. The vector and the trust counter are public because
// the tests read them directly.
class memoryAcquisitionJournal final : public workshopAcquisitionJournal, public workshopContentJournal {
 public:
  std::vector<WorkshopContent> contents;
  int trustRemembered = 0;

  Result<domain::Decimal> TrustFloor(const Context&, const std::string&) override { return tu::Dec(1); }
  Error RememberTrust(const Context&, const std::string&, const signing::Evidence&) override {
    ++trustRemembered;
    return {};
  }
  // A match needs the operation, attempt, account, session revision and owner to agree; the other
  // binding fields, such as the command, are not compared. The first match in insertion order
  // wins, and no match gives CodeNotFound rather than an empty content.
  Result<WorkshopContent> FindWorkshopContent(const Context&, const mm::modwire::Binding& binding,
                                              const domain::ID& account, const domain::Decimal& session,
                                              const std::string& owner) override {
    for (const WorkshopContent& c : contents) {
      if (c.Binding.OperationID == binding.OperationID && c.Binding.Attempt == binding.Attempt &&
          c.AccountID == account && c.SessionRevision == session && c.OwnerSID == owner) {
        return c;
      }
    }
    return Fail(domain::CodeNotFound.AsError());
  }
  std::pair<WorkshopContent, Error> RememberWorkshopContent(const Context&, const WorkshopContent& content,
                                                            std::uint64_t after) override {
    // The caller's content stays untouched: the stored copy gets the sequence number, and that
    // copy is both kept and returned. With after = 5 the content is stored under 7, which leaves 6
    // for the sealing step.
    WorkshopContent stored = content;
    stored.EventSeq = after + 2;  // "SEALING" took after + 1
    contents.push_back(stored);
    return {stored, Error()};
  }
  Result<bool> HasWorkshopContentReference(const Context&, const domain::Digest& ref) override {
    return std::any_of(contents.begin(), contents.end(), [&](const auto& c) { return c.Seal.Reference == ref; });
  }
  Result<bool> WorkshopContentReclaimable(const Context& ctx, const domain::Digest& ref) override {
    // The exact opposite of the reference check, so content becomes reclaimable once no remembered
    // entry names its digest. The dereference relies on that check returning a value in this
    // class, never an error.
    return !*HasWorkshopContentReference(ctx, ref);
  }
  Result<WorkshopContent> WorkshopContentForPlan(const Context&, const mm::modwire::Binding&, const domain::ID&,
                                                 const domain::Decimal&, const WorkshopSeal&) override {
    return Fail(domain::CodeNotFound.AsError());
  }
  Error RetireWorkshopContentReference(const Context&, const domain::Digest&) override { return {}; }
};

// Members are destroyed in reverse order of declaration, so acquisition goes before the contents,
// journal and verifier it points to, and contents goes before tmp, whose path holds its storage.
// Keep that order when adding members.
class WorkshopAcquisitionTest : public ::testing::Test {
 protected:
  // The order of steps counts: sign fills signed_ before policy copies its target from it, and the
  // journal and contents are ready before acquisition is pointed at them.
  void SetUp() override {
    // Drops everything finer than a microsecond, so a reading that ends in 123456789 ns is kept as
    // 123456 µs. This one fixed value then serves the trust window, the verifier's clock and the
    // signed authorization alike.
    now = Time(std::chrono::duration_cast<std::chrono::microseconds>(SystemClockInstance().Now().time_since_epoch()));
    // The verifier's clock stands one second after now, well inside a trust window that reaches 24
    // hours to either side. It reads the member now at each call and does not advance by itself.
    verifier = signing::NewVerifier(tu::TrustFor(tu::Key(), now - 24h, now + 24h, 1, 4), [this] { return now + 1s; });
    sign({"ANONYMOUS_DOWNLOAD"});
    auto state = mm::executor::ensureTestPrivateDirectory(ctx, tmp.path().string(), "state", false);
    ASSERT_TRUE(state);
    auto store = newWorkshopContentsWithStorage(
        ctx, *fs::Dir::Open(*state), &journal,
        [](const Context&, const domain::ID&, std::uint64_t) -> Result<workshopRelease> {
          return workshopRelease([] {});
        },
        {});
    ASSERT_TRUE(store) << store.error().Message();
    contents = std::move(*store);
    contents->onSealed = [this] { ++sealedNotices; };

    acquisition.contents = contents.get();
    acquisition.verifier = &verifier;
    acquisition.journal = &journal;
    acquisition.clock = &SystemClockInstance();
    acquisition.scope = "TEST";
    // The revocation test has to wait for a lookup made while the download is held up, so this
    // interval decides how long that test takes.
    acquisition.monitorInterval = 10ms;
    // The count goes up before the authority is returned, and the authority is copied at the
    // moment of the call. A lookup counted after a test changed the authority therefore returns
    // the changed one.
    acquisition.lookup = [this](const Context&, const gamehost::Command&) -> Result<workshopAuthority> {
      ++lookups;
      if (onLookup) onLookup();
      return authority;
    };
    acquisition.tool = [this](const Context&, const mm::integration::WorkshopCheckPolicy&) { return &tool; };

    // Source and app are taken from the signed target, so the policy fits the authorization by
    // construction. The limits lie far above the 21 bytes in two files that the transcript
    // delivers.
    policy.Source = {signed_.Binding.Target.SourceID, signed_.Binding.Target.SourceRevision};
    policy.Catalog.ConsumerAppID = signed_.Binding.Target.AppID;
    policy.SteamCMD = {tu::Id(90), domain::Digest(std::string(64, 'e'))};
    policy.MaxDownloadBytes = 1 << 20;
    policy.MaxExpandedBytes = 1 << 20;
    policy.MaxFiles = 100;
    tool.script(transcript());
  }

  // Signs an acquisition with the actions and builds the command and the
  // authority that answers for it.
  void sign(std::vector<std::string> actions) {
    signed_ = tu::acquisition(now);
    signed_.Binding.Target.ItemID = kItem;
    signed_.Binding.Actions = std::move(actions);
    ASSERT_NO_FATAL_FAILURE(wireAcquisition(signed_, features, command, authority));
  }

  // Hashes with the system's sha256sum program, so the expected digests do not come from the code
  // under test. The program prints the 64 hex digits first and the file name after them, hence the
  // cut at 64.
  std::string sha256sum(const std::string& text) {
    const std::string file = tmp.File("hash-input");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it. Each call overwrites the same file, and binary mode keeps
    // the bytes unchanged.
    std::ofstream(file, std::ios::binary) << text;
    auto [status, out] = test::RunCommand("sha256sum '" + file + "'");
    EXPECT_EQ(status, 0);
    return out.substr(0, 64);
  }

  Context ctx;
  test::TempDir tmp;
  Time now;
  signing::Verifier verifier = signing::NewVerifier(nullptr, {});
  signing::AcquisitionAuthorization signed_;
  mm::modwire::Features features;
  gamehost::Command command;
  workshopAuthority authority;
  memoryAcquisitionJournal journal;
  std::unique_ptr<localWorkshopContents> contents;
  localWorkshopAcquisition acquisition;
  mm::integration::WorkshopCheckPolicy policy;
  mm::executor::families::nativesync::testutil::fakeTool tool;
  // Atomic because a lookup can raise it while the test's own wait loop is reading it.
  std::atomic<int> lookups = 0;
  void (*onLookup)() = nullptr;
  int sealedNotices = 0;
};

TEST_F(WorkshopAcquisitionTest, AnAnonymousItemIsDownloadedThroughTheToolAndSealed) {
  auto [result, err] = acquisition.receiveSealed(ctx, command, policy);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Stage, "SEALED");
  EXPECT_EQ(result.Evidence.Manifest, "77");
  EXPECT_EQ(result.Evidence.Files, 2u);
  EXPECT_EQ(tool.runs, 1);
  ASSERT_EQ(journal.contents.size(), 1u);
  const WorkshopContent& sealed = journal.contents[0];
  // The in-memory journal stores content two numbers after the one it is given, so 7 means that
  // the acquisition passed 5.
  EXPECT_EQ(sealed.EventSeq, 7u);
  EXPECT_TRUE(sealed.OwnerSID.empty());
  EXPECT_EQ(sealed.Target, signed_.Binding.Target);
  // The tree digest of the sealed files, worked out by sha256sum.
  std::string lines;
  // One line per file in path order, with tabs between path, size and content digest and a newline
  // at the end: "Info.json", 12 and its digest, then "Mods/a.pak", 9 and its digest. The newline
  // after the last file is part of the hashed text too.
  for (const auto& [p, c] : kFiles) lines += p + "\t" + std::to_string(c.size()) + "\t" + sha256sum(c) + "\n";
  EXPECT_EQ(sealed.Seal.SHA256.String(), sha256sum(lines));
  EXPECT_EQ(sealedNotices, 1);
  EXPECT_GT(journal.trustRemembered, 0);

  std::map<std::string, std::string> seen;
  // read hands over each sealed file with its path and a reader. Collecting them into a map and
  // comparing it with kFiles checks contents and paths at once, and an extra or a lost file would
  // fail as well.
  ASSERT_FALSE(contents->read(ctx, sealed, [&](const std::string& path, std::int64_t, mm::ports::Reader& r) -> Error {
    seen[path] = QB_TRY(mm::executor::streamtest::readAll(r));
    return {};
  }));
  EXPECT_EQ(seen, kFiles);

  // The sealed content answers a repeat, read again, without a download.
  auto [again, againErr] = acquisition.receiveSealed(ctx, command, policy);
  ASSERT_FALSE(againErr) << againErr.Message();
  EXPECT_EQ(again.Stage, "SEALED");
  EXPECT_EQ(again.Evidence, result.Evidence);
  EXPECT_EQ(tool.runs, 1);
}

TEST_F(WorkshopAcquisitionTest, AnAuthorityThatDoesNotFitTheCommandIsStale) {
  // The unchanged pair has to verify first. Only then does a refusal in the loop below prove that
  // the one changed field caused it.
  auto [fits, unused, err] = acquisition.verifyAuthority(ctx, command, authority);
  ASSERT_FALSE(err) << err.Message();
  // Each row changes one thing, either in the authority or in the command, and leaves the other
  // side alone. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointer.
  const struct {
    const char* name;
    void (*change)(workshopAuthority&, gamehost::Command&) = nullptr;
  } cases[] = {
      {"another kind", [](auto& a, auto&) { a.Kind = 22; }},
      {"no acquisition", [](auto& a, auto&) { a.Acquisition.reset(); }},
      {"revoked", [](auto& a, auto&) { a.Acquisition->Revoked = true; }},
      {"another scope", [](auto& a, auto&) { a.Scope = "PRODUCTION"; }},
      {"another command", [](auto&, auto& c) { c.ID = tu::Id(99).String(); }},
      {"another sequence", [](auto&, auto& c) { c.Sequence += 1; }},
      {"another payload digest", [](auto& a, auto&) { a.BodySHA256[0] ^= 1; }},
      {"another credential epoch", [](auto&, auto& c) { c.CredentialEpoch += 1; }},
      {"no manage permission", [](auto& a, auto&) { a.Grant.Context.Permissions.Manage = false; }},
      {"another account", [](auto& a, auto&) { a.Principal.AccountID = tu::Id(98); }},
      {"another session", [](auto& a, auto&) { a.Principal.SessionVersion = tu::Dec(9); }},
      {"a grant of another instance", [](auto& a, auto&) { a.Grant.Context.InstanceID = tu::Id(97); }},
      {"another authorization revision", [](auto& a, auto&) { a.Grant.AuthorizationRevision = tu::Dec(8); }},
      {"another ownership revision", [](auto& a, auto&) { a.OwnershipRevision = tu::Dec(8); }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one change from leaking into the next. Flipping a single bit
    // of the payload digest, for example, must not also be present when the credential epoch is
    // tested.
    workshopAuthority a = authority;
    gamehost::Command cmd = command;
    c.change(a, cmd);
    auto [back, auth, refused] = acquisition.verifyAuthority(ctx, cmd, a);
    EXPECT_TRUE(domain::HasCode(refused, domain::CodePlanStale)) << c.name << ": " << refused.Message();
    // A refusal must also hand back an empty authorization, so a caller that overlooks the error
    // finds no actions to carry out.
    EXPECT_TRUE(auth.Binding.Actions.empty()) << c.name;
  }
  // A signature of another key is refused by the verifier itself.
  verifier = signing::NewVerifier(tu::TrustFor(tu::OtherKey(), now - 24h, now + 24h, 1, 4), [this] { return now; });
  auto [back, auth, untrusted] = acquisition.verifyAuthority(ctx, command, authority);
  EXPECT_TRUE(Is(untrusted, signing::ErrUntrusted)) << untrusted.Message();
}

TEST_F(WorkshopAcquisitionTest, ALoginItemRegistersTheHandoffOnce) {
  sign({"USER_HANDOFF"});
  int registered = 0;
  // Stands in for the registration of a user login. The counter shows how often it is reached, and
  // the checks inside make sure it receives the signed action and the command as they were issued.
  acquisition.handoff = [&](const Context&, const gamehost::Command& c, const workshopAuthorization& a, std::uint32_t minor,
                            const mm::modwire::Features&, const mm::integration::WorkshopCheckPolicy&) -> Error {
    ++registered;
    EXPECT_EQ(c.ID, command.ID);
    EXPECT_EQ(a.Binding.Actions, std::vector<std::string>{"USER_HANDOFF"});
    EXPECT_EQ(minor, 34u);
    return {};
  };
  auto [result, err] = acquisition.receiveSealed(ctx, command, policy);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Stage, "LOGIN_REQUIRED");
  EXPECT_EQ(result.Reason, "ANONYMOUS_DOWNLOAD_INCOMPLETE");
  // The repeat must return an equal result while the counter stays at 1: a second delivery of the
  // same command reads the earlier outcome and does not register again. That tool.opened is still
  // 0 shows the login path never turned to the download tool.
  auto [repeat, repeatErr] = acquisition.receiveSealed(ctx, command, policy);
  EXPECT_FALSE(repeatErr);
  EXPECT_EQ(repeat, result);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(tool.opened, 0);

}

TEST_F(WorkshopAcquisitionTest, APolicyOfAnotherTargetIsRefusedBeforeAnyDownload) {
  const struct {
    const char* name;
    void (*change)(mm::integration::WorkshopCheckPolicy&) = nullptr;
  } cases[] = {
      {"another source", [](auto& p) { p.Source.ID = tu::Id(95); }},
      {"another app", [](auto& p) { p.Catalog.ConsumerAppID = "440"; }},
      {"no tool", [](auto& p) { p.SteamCMD.TrustedToolID = domain::ID(); }},
      {"no file limit", [](auto& p) { p.MaxFiles = 0; }},
  };
  // Each row breaks a copy of the valid policy in one place. The check after the loop covers all
  // rows together: if one of them had opened the tool, the count would no longer be 0.
  for (const auto& c : cases) {
    mm::integration::WorkshopCheckPolicy p = policy;
    c.change(p);
    auto [result, err] = acquisition.receiveSealed(ctx, command, p);
    EXPECT_TRUE(domain::HasCode(err, domain::CodeCapabilityUnavailable)) << c.name;
  }
  EXPECT_EQ(tool.opened, 0);
}

TEST_F(WorkshopAcquisitionTest, ARevokedAuthorityEndsTheDownloadAtTheNextTick) {
  // The download waits until the monitor has seen the revocation.
  tool.beforeRun = [&] {
    // The flag has to be set before the counter is read. In the other order a lookup could be
    // counted that had still returned the unrevoked authority, and the download would go on too
    // early. With seen = 3 the wait ends once the counter reaches 4.
    authority.Acquisition->Revoked = true;
    const int seen = lookups;
    while (lookups < seen + 1) std::this_thread::yield();
  };
  auto [result, err] = acquisition.receiveSealed(ctx, command, policy);
  EXPECT_TRUE(domain::HasCode(err, domain::CodePlanStale)) << err.Message();
  // The revocation has to win over the download that was about to run: nothing may be sealed or
  // remembered, even though the tool was already at the point of running.
  EXPECT_TRUE(journal.contents.empty());
}

TEST(WorkshopAuthority, TransientFailuresAndSameness) {
  EXPECT_FALSE(isTransientWorkshopAuthorityError({}));
  EXPECT_TRUE(isTransientWorkshopAuthorityError(domain::CodeNodeUnavailable.AsError()));
  EXPECT_TRUE(isTransientWorkshopAuthorityError(Errorf("lookup: %w", ErrDeadlineExceeded)));
  // One final code outweighs a transient one in the same joined error. Without that rule, an
  // authority known to be stale would count as a passing outage just because a node was
  // unreachable as well.
  EXPECT_FALSE(isTransientWorkshopAuthorityError(Join(domain::CodePlanStale.AsError(),
                                                      domain::CodeNodeUnavailable.AsError())));
  EXPECT_FALSE(isTransientWorkshopAuthorityError(signing::ErrUntrusted));
  EXPECT_FALSE(isTransientWorkshopAuthorityError(ErrIdentityAuthorization));
  // An error without a known code counts as final, so the transient cases are a closed list and
  // not the default.
  EXPECT_FALSE(isTransientWorkshopAuthorityError(Error::New("refused")));

  workshopAuthority a;
  a.Binding.Attempt = 1;
  a.Acquisition = mm::hostcontrol::WorkshopAuthority{};
  workshopAuthority b = a;
  b.TrustRevision = tu::Dec(9);  // not part of the sameness
  EXPECT_TRUE(sameWorkshopAuthority(a, b));
  b.Acquisition->EventSeq = 3;
  EXPECT_FALSE(sameWorkshopAuthority(a, b));
  // Starting again from a removes the earlier changes to b, so the missing acquisition is the only
  // difference left. A value on one side only must compare as different.
  b = a;
  b.Acquisition.reset();
  EXPECT_FALSE(sameWorkshopAuthority(a, b));
}

// Covers the rules of begin: a limit on attempts held at once, one running attempt per key, a
// stored result for an exact repeat, and room again after expiry. The manual clock moves only when
// told to, so expiry needs no waiting.
TEST(WorkshopAttempts, TheRegistryHoldsSixtyFourAndSweepsExpiredOnes) {
  ManualClock clock;
  localWorkshopAcquisition acquisition;
  acquisition.clock = &clock;
  const crypto::Sha256Digest digest{};
  // Each n gives its own pair of IDs while the rest stays the same, for instance 1000 and 100 for
  // n = 0, or 1064 and 164 for n = 64. Calling it twice with the same n repeats the same attempt.
  auto binding = [](int n) {
    return mm::modwire::Binding{tu::Id(1), tu::Id(2), tu::Id(1000 + n), tu::Id(100 + n), 1, 1};
  };
  // Keeps the shared attempts so that the test can finish one by hand. The registry refers to the
  // same object, so setting done on held[0] is visible to the next begin.
  std::vector<std::shared_ptr<localWorkshopAcquisition::attempt>> held;
  for (int i = 0; i < 64; ++i) {
    auto begun = acquisition.begin(binding(i), clock.Now() + 60s, digest);
    ASSERT_TRUE(begun) << i;
    held.push_back(begun->first);
  }
  // Numbers 0 to 63 fill the registry, so binding(64) is the 65th and is refused even though its
  // key is new.
  EXPECT_TRUE(domain::HasCode(acquisition.begin(binding(64), clock.Now() + 60s, digest).error(),
                              domain::CodeOperationConflict));
  // Running: a repeat is a conflict; finished: the same command and payload
  // get a copy, another command a conflict.
  EXPECT_FALSE(acquisition.begin(binding(0), clock.Now() + 60s, digest));
  held[0]->done = true;
  held[0]->result.Stage = "SEALED";
  auto repeat = acquisition.begin(binding(0), clock.Now() + 60s, digest);
  ASSERT_TRUE(repeat);
  // The second part of the pair is true when begin answers with a finished attempt, as opposed to
  // a new one that the caller has to run.
  EXPECT_TRUE(repeat->second);
  EXPECT_EQ(repeat->first->result.Stage, "SEALED");
  // Same attempt, but a different command ID and sequence. The stored result belongs to the
  // command that produced it, so this one must not receive it.
  mm::modwire::Binding another = binding(0);
  another.CommandID = tu::Id(2000);
  another.CommandSequence = 9;
  EXPECT_FALSE(acquisition.begin(another, clock.Now() + 60s, digest));
  // Past its expiry, the finished one makes room for a new key.
  clock.Advance(61s);
  EXPECT_TRUE(acquisition.begin(binding(64), clock.Now() + 60s, digest));
}


// ---- the job runtime

class memoryEvents final : public workshopEventJournal {
 public:
  // The journal holds these events and no others.
  void reset(std::vector<mm::modwire::AcquisitionEvent> with = {}) {
    sync::MutexLock lock(mu);
    events = std::move(with);
  }
  Result<mm::modwire::AcquisitionEvent> LastWorkshopEvent(const Context&, const domain::ID& command) override {
    sync::MutexLock lock(mu);
    // Searches from the back, so the event appended last for this command wins. The order of
    // appending decides here, not the EventSeq values.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Binding.CommandID == command) return *it;
    }
    return Fail(mm::journal::ErrNotFound);
  }
  Error RememberWorkshopEvent(const Context&, const mm::modwire::AcquisitionEvent& event) override {
    sync::MutexLock lock(mu);
    events.push_back(event);
    return {};
  }
  // The replay is held to the real journal (workshop_replay_test.cpp).
  Result<std::vector<mm::journal::WorkshopEvent>> PendingWorkshopEvents(const Context&, const domain::ID&,
                                                                       std::int64_t) override {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  Error AcknowledgeWorkshopEvent(const Context&, const mm::journal::WorkshopEvent&, const mm::modwire::ReceiptACK&,
                                 bool) override {
    return domain::CodeCapabilityUnavailable.AsError();
  }
  std::vector<std::string> stages() {
    sync::MutexLock lock(mu);
    std::vector<std::string> out;
    // Writes each event as stage, then a slash and the reason if there is one, then the sequence:
    // "ACCEPTED@6" or "FAILED/NETWORK_UNAVAILABLE@7". One comparison thus covers order, reasons
    // and numbering.
    for (const auto& e : events) out.push_back(e.Stage + (e.Reason.empty() ? "" : "/" + e.Reason) + "@" +
                                               std::to_string(e.EventSeq));
    return out;
  }

 private:
  sync::Mutex mu;
  std::vector<mm::modwire::AcquisitionEvent> events GUARDED_BY(mu);
};

class WorkshopRuntimeTest : public WorkshopAcquisitionTest {
 protected:
  void SetUp() override {
    // The base setup has to come first: it builds the acquisition that the runtime is given, and
    // it fills features, from which the negotiated context is made.
    WorkshopAcquisitionTest::SetUp();
    runtime.runContext = [this] { return std::optional<Context>(ctx); };
    runtime.fail = [this](const Error& err) { failures.push_back(err); };
    runtime.materials = [this](const Context&, const gamehost::Command&) -> Result<workshopAuthority> {
      return authority;
    };
    runtime.acquisition = &acquisition;
    runtime.events = &events;
    runtime.clock = &SystemClockInstance();
    runtime.inputs = [this](const Context&, const workshopAuthority&) -> Result<mm::integration::WorkshopCheckPolicy> {
      // Checked at each call, so a test can set inputsError after setup and make the job fail
      // after it was accepted but before the tool is reached.
      if (inputsError) return Fail(inputsError);
      return policy;
    };
    negotiated = negotiatedContext(features);
  }
  // Attaches the negotiated minor version and features to a context, which is how the runtime
  // learns what the peer can read. Tests pass 33 or a smaller feature set to play a peer that
  // lacks check progress.
  Context negotiatedContext(mm::modwire::Features f, std::uint32_t minor = 34) {
    return WithValue(ctx, gamehost::modControlNegotiationKey, gamehost::ModControlNegotiation{minor, f});
  }
  Result<gamehost::CommandResult> execute(const Context& at) {
    gamehost::Execution execution(nullptr, command, std::nullopt, gamehost::ExecutionMode::Normal);
    return runtime.Execute(at, execution, command);
  }

  memoryEvents events;
  localWorkshopRuntime runtime;
  std::vector<Error> failures;
  Error inputsError;
  Context negotiated;
};

TEST_F(WorkshopRuntimeTest, AnAcquisitionRunsAsAJobFromAcceptedToSealed) {
  // Asked again after the job, the same question must give false. The pair shows that the proof
  // depends on the recorded state of the command and is not a fixed answer.
  EXPECT_TRUE(*runtime.ProveModCommandNotExecuted(negotiated, command));
  auto started = execute(negotiated);
  ASSERT_FALSE(started);
  // A started job is reported through an error that says completion is awaited; there is no result
  // to return yet, and the outcome arrives as recorded events.
  EXPECT_TRUE(Is(started.error(), gamehost::ErrDeploymentAwaitingCompletion));
  while (!runtime.jobFinished(command.ID)) std::this_thread::yield();
  EXPECT_EQ(events.stages(), (std::vector<std::string>{"ACCEPTED@6", "ANONYMOUS_DOWNLOADING@7"}));
  ASSERT_EQ(journal.contents.size(), 1u);  // the sealing recorded SEALING and SEALED with the content
  EXPECT_FALSE(*runtime.ProveModCommandNotExecuted(negotiated, command));
  EXPECT_TRUE(failures.empty());
  // A second delivery starts nothing while the job's entry stands.
  EXPECT_TRUE(Is(execute(negotiated).error(), gamehost::ErrDeploymentAwaitingCompletion));
  EXPECT_EQ(tool.runs, 1);
  runtime.Stop();
  // A stopped runtime starts nothing.
  EXPECT_TRUE(domain::HasCode(execute(negotiated).error(), domain::CodeCapabilityUnavailable));
}

TEST_F(WorkshopRuntimeTest, AJobOfAnEarlierRunIsClosedAsRevokedAndATerminalOneWaits) {
  for (const char* stage : {"ACCEPTED", "CHECK_RULES_VERIFIED", "ANONYMOUS_DOWNLOADING"}) {
    // The list holds an event for this command while the runtime has no job for it, which is the
    // state after a restart. Execute must close the history with the next number, 6 + 1 = 7, and
    // not resume the download.
    events.reset({{.Binding = authority.Binding, .EventSeq = 6, .Stage = stage, .ItemID = kItem}});
    auto answer = execute(negotiated);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(Is(answer.error(), gamehost::ErrDeploymentAwaitingCompletion));
    EXPECT_EQ(events.stages(), (std::vector<std::string>{std::string(stage) + "@6", "REVOKED/SESSION_REVOKED@7"}))
        << stage;
  }
  EXPECT_TRUE(Is(execute(negotiated).error(), gamehost::ErrDeploymentAwaitingCompletion));
  EXPECT_EQ(events.stages().size(), 2u);  // terminal: nothing more
  EXPECT_EQ(tool.opened, 0);
}

TEST_F(WorkshopRuntimeTest, APeerWithoutCheckProgressGetsTheNotExecutedResult) {
  // Three peers that cannot follow the progress: no negotiation at all, minor 33 instead of 34,
  // and minor 34 with only two of the features set. Each must get a definite result instead of a
  // job.
  for (const Context& at : {ctx, negotiatedContext(features, 33),
                            negotiatedContext(mm::modwire::Features{.Management = true, .WorkshopAcquisition = true})}) {
    auto result = execute(at);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->State, 3);
    ASSERT_TRUE(result->Failure);
    EXPECT_EQ(result->Failure->Category, 5);
    EXPECT_EQ(result->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");
    // The digest covers the command ID, a colon and the code. It is recomputed here with the
    // external program and compared as hex.
    EXPECT_EQ(encoding::HexEncode(result->TerminalStateSHA256), sha256sum(command.ID + ":MOD_DISPATCH_NOT_EXECUTED"));
  }
  // A stale authority proves the same.
  authority.Acquisition->Revoked = true;
  auto stale = execute(negotiated);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");
  // Neither the three peers nor the revoked authority may leave an event behind, since a recorded
  // stage would contradict the claim that the command was not executed.
  EXPECT_TRUE(events.stages().empty());
}

TEST_F(WorkshopRuntimeTest, AFailedJobJournalsItsReasonAsThePeerReadsIt) {
  inputsError = domain::CodeCapabilityUnavailable.AsError();
  ASSERT_FALSE(execute(negotiated));
  while (!runtime.jobFinished(command.ID)) std::this_thread::yield();
  EXPECT_EQ(events.stages(), (std::vector<std::string>{"ACCEPTED@6", "FAILED/NETWORK_UNAVAILABLE@7"}));

  // A second runtime is needed because the first still holds the entry of this command and would
  // start nothing. The events are also cleared below, as the recorded FAILED stage is terminal and
  // would stop a new job.
  localWorkshopRuntime diagnosing;
  diagnosing.runContext = runtime.runContext;
  diagnosing.materials = runtime.materials;
  diagnosing.acquisition = &acquisition;
  diagnosing.events = &events;
  diagnosing.clock = runtime.clock;
  diagnosing.inputs = runtime.inputs;
  events.reset();
  mm::modwire::Features withDiagnostics = features;
  // This feature alone changes the recorded reason: the same capability error is written as
  // NETWORK_UNAVAILABLE without it and as EXECUTION_HOST_UNAVAILABLE with it.
  withDiagnostics.WorkshopDiagnostics = true;
  gamehost::Execution execution(nullptr, command, std::nullopt, gamehost::ExecutionMode::Normal);
  ASSERT_FALSE(diagnosing.Execute(negotiatedContext(withDiagnostics), execution, command));
  while (!diagnosing.jobFinished(command.ID)) std::this_thread::yield();
  EXPECT_EQ(events.stages(), (std::vector<std::string>{"ACCEPTED@6", "FAILED/EXECUTION_HOST_UNAVAILABLE@7"}));
}

TEST_F(WorkshopRuntimeTest, TheModJournalKeepsTheEventsOfACommandClosedAfterARestart) {
  auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<workshopEventJournal> stored = journalWorkshopEvents(*opened);
  runtime.events = stored.get();
  EXPECT_TRUE(Is(stored->LastWorkshopEvent(ctx, authority.Binding.CommandID).error(), sqlite::ErrNoRows));
  ASSERT_FALSE(stored->RememberWorkshopEvent(
      ctx, {.Binding = authority.Binding, .EventSeq = 6, .Stage = "ANONYMOUS_DOWNLOADING", .ItemID = kItem}));
  EXPECT_TRUE(Is(execute(negotiated).error(), gamehost::ErrDeploymentAwaitingCompletion));
  auto last = stored->LastWorkshopEvent(ctx, authority.Binding.CommandID);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->Stage, "REVOKED");
  EXPECT_EQ(last->Reason, "SESSION_REVOKED");
  // What the sqlite3 client reads of the journal file.
  auto [status, out] = test::RunCommand("sqlite3 '" + tmp.File("journal.sqlite3") +
                                        "' 'SELECT event_seq, acknowledged FROM workshop_events ORDER BY event_seq'");
  EXPECT_EQ(status, 0) << out;
  // Each row is the sequence and the acknowledged flag: the event stored by the test and the
  // closing one added by Execute, both still unacknowledged.
  EXPECT_EQ(out, "6|0\n7|0\n");
  EXPECT_EQ(tool.opened, 0);
}

TEST(WorkshopFailures, ClassificationCodesAndClasses) {
  const Time now = Time(std::chrono::seconds(1000));
  auto [expiredCtx, cancel] = WithCancel(Background());
  cancel();
  using P = std::pair<std::string, std::string>;
  // An expiry equal to now already counts as expired. One second later the authorization is still
  // valid, so the same cancelled context is read as a revoked session. In both cases the error
  // itself plays no part.
  EXPECT_EQ(classifyWorkshopAcquireFailure(expiredCtx, now, now, Error::New("x")), P("REVOKED", "AUTHORIZATION_EXPIRED"));
  EXPECT_EQ(classifyWorkshopAcquireFailure(expiredCtx, now + 1s, now, Error::New("x")), P("REVOKED", "SESSION_REVOKED"));
  const struct {
    Error err;
    P want;
  } rows[] = {
      {domain::CodeNodeUnavailable.AsError(), {"FAILED", "EXECUTION_HOST_UNAVAILABLE"}},
      {domain::CodeWriteFailed.AsError(), {"FAILED", "DOWNLOAD_WRITE_FAILED"}},
      {domain::CodeSourceUnavailable.AsError(), {"FAILED", "DOWNLOAD_SOURCE_UNAVAILABLE"}},
      {Errorf("seal: %w", domain::CodePlanStale.AsError()), {"FAILED", "BINDING_MISMATCH"}},
      {Errorf("run: %w", ErrDeadlineExceeded), {"FAILED", "EXECUTION_HOST_UNAVAILABLE"}},
      {Error::New("odd"), {"FAILED", "INVALID_CONTENT"}},
  };
  for (const auto& r : rows) EXPECT_EQ(classifyWorkshopAcquireFailure(Background(), now + 1s, now, r.err), r.want);

  // Six entries with five different codes. The second MOD_PLAN_STALE is dropped as a duplicate,
  // the wrapped MOD_NOT_FOUND is still found, and the list stops after four codes, so the source
  // code at the end does not appear.
  const Error five = Join(domain::CodePlanStale.AsError(), Errorf("a: %w", domain::CodeNotFound.AsError()),
                          domain::CodePlanStale.AsError(), domain::CodeWriteFailed.AsError(),
                          domain::CodeNodeUnavailable.AsError(), domain::CodeSourceUnavailable.AsError());
  EXPECT_EQ(workshopDomainCodes(five), "MOD_PLAN_STALE,MOD_NOT_FOUND,MOD_WRITE_FAILED,MOD_NODE_UNAVAILABLE");
  EXPECT_EQ(workshopDomainCodes({}), "");
  EXPECT_EQ(workshopErrorClass(Error::New("odd")), "qb::Error");
  EXPECT_EQ(workshopErrorClass(Join(Errorf("x: %w", ErrDeadlineExceeded), sqlite::ErrNoRows)),
            "context_deadline_exceeded,sql_no_rows");
  EXPECT_EQ(workshopErrorClass({}), "");
  EXPECT_TRUE(workshopTerminalStage("LOGIN_REQUIRED"));
  EXPECT_FALSE(workshopTerminalStage("SEALING"));
}

}  // namespace
}  // namespace qb::desktop::service
