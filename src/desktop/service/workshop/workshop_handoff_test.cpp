// The desktop Workshop handoff over the real mod journal, the real content
// store and real inboxes: a second uid (through setpriv) plays the desktop
// user who downloads into its inbox; the journal is read back with sqlite3.
#include "desktop/service/workshop/workshop_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/encoding/hex.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/workshop/workshop_journal.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "desktop/service/workshop/workshop_test_util.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/wire/commands.h"
#include "platform/sid.h"
#include "platform/tree_access.h"
#include "support/freed_secret_scan.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace signing = mm::signing;
namespace tu = mm::signing::testutil;
using namespace std::chrono_literals;

// The uid that plays the desktop user. Switching to it through setpriv needs a test run with the
// right to change users, normally root. The SID for the neighbouring uid 61235 serves as the
// foreign user below.
constexpr std::uint32_t kUser = 61234;
const std::string kUserSID = platform::SIDForUID(kUser);

// A desktop process whose life the test controls: the flag is shared, so a test can end the
// process after the handoff has taken ownership of the peer. Close() succeeds and leaves the flag
// alone.
class fakePeer final : public ipc::NativePeerProcess {
 public:
  fakePeer(std::string id, std::shared_ptr<std::atomic<bool>> alive) : id_(std::move(id)), alive_(std::move(alive)) {}
  bool Alive() override { return *alive_; }
  Error Close() override { return {}; }
  std::string Identity() const override { return id_; }

 private:
  std::string id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// False when there is no error at all, so an unexpected success fails an EXPECT_TRUE around it.
bool hasCode(const Error& err, const domain::ErrorCode& code) { return err && domain::HasCode(err, code); }

// Gives each test its own folder, journal, content store and inbox, plus a signed acquisition and
// a handoff that is ready for registerGrant(). Time stands still unless a test moves the manual
// clock.
class WorkshopHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cut to whole milliseconds, so the times derived from it compare exactly with the millisecond
    // values in claims and records.
    now = Time(std::chrono::duration_cast<std::chrono::milliseconds>(SystemClockInstance().Now().time_since_epoch()));
    clock.Set(now);
    // The verifier reads the fixture's now plus one second, not the manual clock, so moving that
    // clock to a ticket's expiry does not disturb signature checks.
    verifier = signing::NewVerifier(tu::TrustFor(tu::Key(), now - 24h, now + 24h, 1, 4), [this] { return now + 1s; });
    // The desktop user must reach its inbox below the test's folder, which
    // stands for the data root the service holds as its own.
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    platform::AdoptServiceFolder(fs::Dir::Open(tmp.path().string())->fd());
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::move(*opened);
    stores = std::make_unique<workshopJournalStores>(journal);
    auto state = mm::executor::ensureTestPrivateDirectory(ctx, tmp.path().string(), "state", false);
    ASSERT_TRUE(state);
    stateDir = *state;
    // The third argument grants every request for space with a release that does nothing, so free
    // disk room decides no test.
    auto store = newWorkshopContentsWithStorage(
        ctx, *fs::Dir::Open(stateDir), stores.get(),
        [](const Context&, const domain::ID&, std::uint64_t) -> Result<workshopRelease> {
          return workshopRelease([] {});
        },
        {});
    ASSERT_TRUE(store) << store.error().Message();
    contents = std::move(*store);
    acquisition.contents = contents.get();
    acquisition.verifier = &verifier;
    acquisition.clock = &clock;
    acquisition.journal = stores.get();
    acquisition.scope = "TEST";
    auto made = newLinuxWorkshopInbox(ctx, *fs::Dir::Open(stateDir), SystemClockInstance());
    ASSERT_TRUE(made) << made.error().Message();
    inbox = std::move(*made);
    // Operation 31, attempt 2 is the acquisition that tests use unless they sign another.
    sign(31, 2);
    openHandoff();
    // The expanded limit, 524288 bytes, is half the download limit, so a test can see which of
    // them was taken.
    policy.MaxDownloadBytes = 1 << 20;
    policy.MaxExpandedBytes = 1 << 19;
    policy.MaxFiles = 100;
  }

  // Builds a new handoff over the same journal and inbox, which is how tests play a restart of the
  // service. Grants live in the old object and are lost, as are hooks a test had replaced.
  void openHandoff() {
    auto made = newLocalWorkshopHandoff(
        ctx, acquisition, journal, *inbox,
        [this](const Context&, const gamehost::Command& command,
               const workshopNegotiation&) -> Result<workshopAuthority> {
          // The hook runs before the answer is chosen, so it can change the result of the very
          // lookup that called it. A set failure comes next, then the authority of the named
          // command, then the common one.
          if (onLookup) onLookup();
          if (lookupFailure) return Fail(lookupFailure);
          if (auto it = authorities.find(command.ID); it != authorities.end()) return it->second;
          return authority;
        });
    ASSERT_TRUE(made) << made.error().Message();
    handoff = std::move(*made);
    handoff->clock = &clock;
    handoff->owner = [](const Context&, const std::string& sid, const ipc::WorkshopBinding&) -> Error {
      // The kUserSID user owns every binding here; any other SID is refused.
      return sid == kUserSID ? Error() : ErrIdentityAuthorization;
    };
    handoff->attachContents(*contents);
    handoff->toolPackage = [](const Context&, const mm::integration::WorkshopCheckPolicy&)
        -> Result<std::pair<json::RawJSON, encoding::Bytes>> {
      return std::pair{json::RawJSON(R"({"tool":"STEAMCMD"})"), encoding::Bytes(32, 7)};
    };
    handoff->openPeer = [this](const Context&) -> Result<std::unique_ptr<ipc::NativePeerProcess>> {
      // Reads callerID at each call, so a test changes the calling process just by assigning it.
      return std::unique_ptr<ipc::NativePeerProcess>(new fakePeer(callerID, callerAlive));
    };
    handoff->onEvent = [this] { ++events; };
  }

  // Signs a login-required acquisition of the operation's attempt and the
  // command and authority that answer for it.
  void sign(int operation, std::uint64_t attempt) {
    signed_ = tu::acquisition(now);
    signed_.Binding.Actions = {"USER_HANDOFF"};
    signed_.Binding.Scope.OperationID = signed_.Header.ID = tu::Id(operation);
    // Each operation and attempt gets its own command: operation 31 with attempt 2 gives ID 312,
    // operation 32 with attempt 1 gives 321.
    signed_.Binding.Scope.CommandID = tu::Id(operation * 10 + static_cast<int>(attempt));
    signed_.Binding.Scope.Attempt = signed_.Header.Revision = tu::Dec(attempt);
    // The command and the authority are made from signed_, so every change to it has to come
    // before this line.
    ASSERT_NO_FATAL_FAILURE(wireAcquisition(signed_, features, command, authority));
    binding_ = workshopBindingOf(signed_);
  }

  // Registers whatever the fixture holds at the moment, so a test alters signed_, command or
  // policy first.
  Error registerGrant() {
    return handoff->registerGrant(command, signed_, workshopNegotiation{34, features}, policy);
  }

  // The attempt's ID is the one the default authority answers with; the attempt number in the
  // binding is a different value.
  ipc::PrepareWorkshopAcquisitionRequest prepareRequest() const {
    const signing::Scope& s = signed_.Binding.Scope;
    return {s.AccountID, s.InstanceID, s.OperationID, tu::Id(40)};
  }

  // What the desktop's SteamCMD leaves in the inbox, written as the user.
  void placeItem(const std::string& path, const std::string& manifest) {
    // Lays out the item's folder and the manifest file the way SteamCMD does, with one content
    // file of nine bytes, the size that the manifest file states.
    const auto& t = signed_.Binding.Target;
    const std::string item = path + "/steamapps/workshop/content/" + t.AppID + "/" + t.ItemID;
    const std::string acf = std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") + t.AppID +
                            "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" + t.ItemID +
                            "\"\n\t\t{\n\t\t\t\"size\"\t\t\"9\"\n\t\t\t\"manifest\"\t\t\"" + manifest +
                            "\"\n\t\t}\n\t}\n}\n";
    std::ofstream(tmp.File("acf"), std::ios::binary) << acf;
    const std::string id = std::to_string(kUser);
    // The commands run as the desktop user, which also proves that this user can write there. The
    // outer shell opens the manifest file for input before the switch of user, so that user needs
    // no right to read it.
    const auto [rc, out] = test::RunCommand(
        "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups sh -c 'mkdir -p " + item +
        " && printf pak-bytes > " + item + "/a.pak && cat > " + path + "/steamapps/workshop/appworkshop_" + t.AppID +
        ".acf' < " + tmp.File("acf") + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
  }

  // Reads the journal through the sqlite3 program and not through the code under test. Its output
  // ends with a newline, which the expected values include.
  std::string sql(const std::string& query) {
    return test::RunCommand("sqlite3 -readonly '" + tmp.File("journal.sqlite3") + "' \"" + query + "\"").second;
  }

  Context ctx;
  test::TempDir tmp;
  Time now;
  ManualClock clock;
  signing::Verifier verifier = signing::NewVerifier(nullptr, {});
  signing::AcquisitionAuthorization signed_;
  ipc::WorkshopBinding binding_;
  mm::modwire::Features features;
  gamehost::Command command;
  workshopAuthority authority;
  // Empty means that lookups succeed; any other value is returned by each lookup until a test
  // clears it.
  Error lookupFailure;
  std::function<void()> onLookup;
  std::map<std::string, workshopAuthority> authorities;  // by command, before authority
  mm::journal::Journal journal;
  std::unique_ptr<workshopJournalStores> stores;
  std::string stateDir;
  std::unique_ptr<localWorkshopContents> contents;
  // Holds plain pointers to the contents, the verifier, the clock and the stores, all of them
  // members of this fixture.
  localWorkshopAcquisition acquisition;
  std::unique_ptr<workshopInbox> inbox;
  // Declared after the journal, the contents, the acquisition and the inbox, and so destroyed
  // before the things it refers to.
  std::unique_ptr<localWorkshopHandoff> handoff;
  mm::integration::WorkshopCheckPolicy policy;
  std::string callerID = "4242:1";
  std::shared_ptr<std::atomic<bool>> callerAlive = std::make_shared<std::atomic<bool>>(true);
  int events = 0;
};

// Follows one ticket through its whole life: registration, prepare, report, download, seal, and
// the answers to repeats afterwards.
TEST_F(WorkshopHandoffTest, TheDesktopPreparesDownloadsIntoItsInboxAndCompletes) {
  ASSERT_FALSE(registerGrant());
  ASSERT_FALSE(registerGrant()) << "an identical repeat changes nothing";
  EXPECT_EQ(handoff->grantCount(), 1u);

  auto prepared = handoff->prepare(ctx, kUserSID, prepareRequest());
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const ipc::ClaimWorkshopAcquisitionResponse& claim = prepared->Handoff;
  ASSERT_EQ(claim.Ticket.size(), 32u);
  EXPECT_EQ(claim.Binding, binding_);
  EXPECT_EQ(claim.ExpiresAtUnixMS, UnixMilli(signed_.Header.ExpiresAt));
  EXPECT_EQ(prepared->MaximumBytes, tu::Dec(1 << 19)) << "the smallest of the three byte limits";
  EXPECT_EQ(prepared->MaximumFiles, tu::Dec(100));
  EXPECT_EQ(prepared->Target, signed_.Binding.Target);
  EXPECT_EQ(prepared->ToolPublicKey.size(), 32u);

  // The journal holds only the ticket's SHA-256, as sha256sum computes it.
  std::ofstream(tmp.File("ticket"), std::ios::binary)
      .write(reinterpret_cast<const char*>(claim.Ticket.data()), static_cast<std::streamsize>(claim.Ticket.size()));
  // sha256sum prints 64 hex digits first. They name both the journal's row and the inbox folder,
  // so neither shows the ticket itself.
  const std::string hash = test::RunCommand("sha256sum '" + tmp.File("ticket") + "'").second.substr(0, 64);
  EXPECT_EQ(claim.InboxPath, stateDir + "/workshop-handoff/" + hash);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM workshop_tickets WHERE ticket_sha256='" + hash + "';"), "1\n");
  // Looks for the ticket's own hex digits in the stored identity and expects no row.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM workshop_tickets WHERE instr(CAST(identity AS TEXT), '" +
                encoding::HexEncode(encoding::ByteView(claim.Ticket.data(), claim.Ticket.size())) + "') > 0;"),
            "0\n");

  // A repeated prepare from the same process claims the same ticket; another
  // process can neither prepare nor use the ticket.
  auto again = handoff->prepare(ctx, kUserSID, prepareRequest());
  ASSERT_TRUE(again) << again.error().Message();
  // The whole claim is equal, ticket and inbox path included, so a desktop can repeat a prepare
  // whose answer it lost.
  EXPECT_EQ(again->Handoff, claim);
  callerID = "4243:1";
  // The grant is bound to 4242:1 by now, so prepare finds a different identity and refuses.
  EXPECT_TRUE(hasCode(handoff->prepare(ctx, kUserSID, prepareRequest()).error(), domain::CodeOperationConflict));
  // Holding the right ticket is not enough: the report comes from a process other than the bound
  // one.
  EXPECT_TRUE(Is(handoff->report(ctx, kUserSID, {binding_, claim.Ticket, "USER_DOWNLOADING"}).second,
                 ErrIdentityAuthorization));
  callerID = "4242:1";
  EXPECT_TRUE(Is(handoff->claim(ctx, "S-1-22-1-61235", binding_).error(), ErrIdentityAuthorization));

  auto reported = handoff->report(ctx, kUserSID, {binding_, claim.Ticket, "USER_DOWNLOADING"});
  ASSERT_FALSE(reported.second) << reported.second.Message();
  EXPECT_EQ(reported.first.Stage, "USER_DOWNLOADING");
  // A stage cannot go back once the download was reported.
  EXPECT_TRUE(hasCode(handoff->report(ctx, kUserSID, {binding_, claim.Ticket, "WAITING_GUARD"}).second,
                      domain::CodeOperationConflict));
  EXPECT_EQ(handoff->claim(ctx, kUserSID, binding_)->Ticket, claim.Ticket) << "still ISSUED after a report";

  placeItem(claim.InboxPath, "77");
  // Version 7 is the observation version of the signed target, and manifest 77 is the one
  // placeItem() wrote.
  auto [sealed, err] = handoff->complete(ctx, kUserSID, {binding_, claim.Ticket, "77", tu::Dec(7)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sealed.Stage, "SEALED");
  EXPECT_FALSE(std::filesystem::exists(claim.InboxPath));
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "SEALED 1\n");
  // The stored content is found by binding, account, session revision and user, the same key that
  // a repeated complete() uses.
  auto content = mm::journal::GetWorkshopContent(journal, ctx, authority.Binding, signed_.Binding.Scope.AccountID,
                                                 signed_.Binding.SessionRevision, kUserSID);
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(content->Seal.Manifest, "77");
  // Only the item's own file is counted, not SteamCMD's manifest file beside it.
  EXPECT_EQ(content->Seal.FileCount, 1u);

  // A repeat reads the stored content back and answers alike; another
  // manifest is a conflict; the sealed ticket can no longer be claimed or
  // revoked.
  auto repeat = handoff->complete(ctx, kUserSID, {binding_, claim.Ticket, "77", tu::Dec(7)});
  ASSERT_FALSE(repeat.second) << repeat.second.Message();
  EXPECT_EQ(repeat.first, sealed);
  // The ticket is sealed for manifest 77, so 78 is refused from the journal's record without
  // another copy.
  EXPECT_TRUE(hasCode(handoff->complete(ctx, kUserSID, {binding_, claim.Ticket, "78", tu::Dec(7)}).second,
                      domain::CodeOperationConflict));
  EXPECT_TRUE(hasCode(handoff->claim(ctx, kUserSID, binding_).error(), domain::CodeOperationConflict));
  EXPECT_TRUE(hasCode(handoff->revoke(ctx, kUserSID, {binding_, claim.Ticket}).second, domain::CodeOperationConflict));
}

// Goes through the refusals in the order in which a request meets them, from registration to a
// ticket left over from an earlier start.
TEST_F(WorkshopHandoffTest, RegistrationAndTicketRefusals) {
  // An acquisition that does not ask for the user's handoff is no plan for this class.
  signed_.Binding.Actions = {"ANONYMOUS_DOWNLOAD"};
  EXPECT_TRUE(hasCode(registerGrant(), domain::CodePlanStale));
  signed_.Binding.Actions = {"USER_HANDOFF"};
  ASSERT_FALSE(registerGrant());
  // The binding is the same but the command differs, so the existing grant must not be
  // overwritten.
  gamehost::Command other = command;
  other.ID = tu::Id(99).String();
  EXPECT_TRUE(hasCode(handoff->registerGrant(other, signed_, {34, features}, policy), domain::CodeOperationConflict));
  // A missing owner check refuses everyone instead of letting everyone in.
  handoff->owner = nullptr;
  EXPECT_TRUE(Is(handoff->claim(ctx, kUserSID, binding_).error(), ErrIdentityAuthorization)) << "no owner check";
  // The new handoff has its owner check again but no grants, hence the second registration.
  openHandoff();
  ASSERT_FALSE(registerGrant());

  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  // 31 and 33 bytes fail on the length alone; 32 bytes have the right length and fail only because
  // no such ticket exists.
  const struct {
    const char* name;
    json::Bytes ticket;
    bool (*expected)(const Error&) = nullptr;
  } cases[] = {
      {"31 bytes", json::Bytes(31, 1), [](const Error& e) { return hasCode(e, domain::CodeInvalidInput); }},
      {"33 bytes", json::Bytes(33, 1), [](const Error& e) { return hasCode(e, domain::CodeInvalidInput); }},
      {"unknown", json::Bytes(32, 1), [](const Error& e) { return hasCode(e, domain::CodeNotFound); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.expected(handoff->ticket(ctx, kUserSID, binding_, c.ticket).error())) << c.name;
  }
  // Attempt 3 was never granted, and a genuine ticket does not help under a binding that is not
  // its own.
  ipc::WorkshopBinding otherAttempt = binding_;
  otherAttempt.Attempt = tu::Dec(3);
  EXPECT_TRUE(Is(handoff->ticket(ctx, kUserSID, otherAttempt, claim->Ticket).error(), ErrIdentityAuthorization));
  // The authority moved: the ticket is no longer honoured.
  authority.Acquisition->Revoked = true;
  EXPECT_TRUE(hasCode(handoff->ticket(ctx, kUserSID, binding_, claim->Ticket).error(), domain::CodePlanStale));
  // Put back, so that the revocation seen below is the work of the restart and not of this flag.
  authority.Acquisition->Revoked = false;

  // A new start revokes the earlier start's ticket and removes its inbox.
  ASSERT_TRUE(std::filesystem::exists(claim->InboxPath));
  // Only a new handoff is made, with no stop() before it, as after a service that ended abruptly.
  openHandoff();
  EXPECT_FALSE(std::filesystem::exists(claim->InboxPath));
  EXPECT_EQ(sql("SELECT state || ' ' || stage || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED REVOKED 1\n");
  ASSERT_FALSE(registerGrant());
  // The same binding is granted once more, yet the old ticket stays dead.
  EXPECT_TRUE(hasCode(handoff->ticket(ctx, kUserSID, binding_, claim->Ticket).error(), domain::CodePlanStale));
}

// Ends a ticket by the desktop's own report and then revokes it as well, which must add nothing.
TEST_F(WorkshopHandoffTest, FinishAndRevokeEndTheTicket) {
  ASSERT_FALSE(registerGrant());
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  auto [finished, err] = handoff->finish(ctx, kUserSID, {binding_, claim->Ticket, "DOWNLOAD_DISK_FULL"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(finished.Stage, "FAILED");
  auto last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
  ASSERT_TRUE(last);
  // The fixture's features do not include the diagnostics, so DOWNLOAD_DISK_FULL is folded.
  EXPECT_EQ(last->Event.Reason, "LIMIT_EXCEEDED") << "folded for a server without Workshop diagnostics";
  EXPECT_FALSE(std::filesystem::exists(claim->InboxPath));
  // Revoking the ended ticket answers its receipt again.
  auto revoked = handoff->revoke(ctx, kUserSID, {binding_, claim->Ticket});
  ASSERT_FALSE(revoked.second) << revoked.second.Message();
  // The same sequence number shows that no second event was written for a ticket that had already
  // ended.
  EXPECT_EQ(revoked.first.EventSeq, finished.EventSeq);
}

// The desktop user passes through the service's private folders to its
// inbox only while a ticket of its own lives: when the last one ends, every
// folder above the inboxes reads as it did before, as getfacl shows it, and
// the user reaches none of them; what a killed run left on the inboxes'
// folder is closed at the next start.
TEST_F(WorkshopHandoffTest, TheUsersPassageToItsInboxEndsWithItsLastTicket) {
  // Numeric IDs and no header, so the text can be compared as a whole and searched for the uid.
  auto facl = [](const std::string& path) {
    return test::RunCommand("getfacl -pn --omit-header '" + path + "' 2>&1").second;
  };
  const std::string handoffDir = stateDir + "/workshop-handoff";
  // Taken before any ticket exists; the end of the test must come back to exactly these.
  const std::string stateBefore = facl(stateDir), handoffBefore = facl(handoffDir);
  const std::string id = std::to_string(kUser);
  // Run as the user, test -d succeeds only if every folder above the path lets that user through.
  auto reaches = [&](const std::string& path) {
    return test::RunCommand("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups test -d '" + path + "'")
               .first == 0;
  };

  ASSERT_FALSE(registerGrant());
  auto first = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(first) << first.error().Message();
  const ipc::WorkshopBinding firstBinding = binding_;
  // sign() is about to replace the common authority, so the first command keeps its own; without
  // it the first ticket would be checked against the second one's authority.
  authorities[command.ID] = authority;
  sign(32, 1);
  ASSERT_FALSE(registerGrant());
  auto second = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(second) << second.error().Message();
  // The user gets the right to pass through and nothing else: --x allows neither listing nor
  // writing.
  EXPECT_NE(facl(stateDir).find("user:" + id + ":--x"), std::string::npos) << facl(stateDir);
  EXPECT_TRUE(reaches(first->InboxPath));
  EXPECT_TRUE(reaches(second->InboxPath));

  // One ticket ends: the other still needs the passage.
  Error finished = handoff->finish(ctx, kUserSID, {firstBinding, first->Ticket, "DOWNLOAD_DISK_FULL"}).second;
  ASSERT_FALSE(finished) << finished.Message();
  // Ending one ticket must not withdraw a passage that another ticket of the same user still
  // needs.
  EXPECT_TRUE(reaches(second->InboxPath));
  // The last one ends: nothing is left open for the user.
  ASSERT_FALSE(handoff->revoke(ctx, kUserSID, {binding_, second->Ticket}).second);
  // With no ticket left, the entries are equal to the first snapshot, not merely harmless.
  EXPECT_EQ(facl(stateDir), stateBefore);
  EXPECT_EQ(facl(handoffDir), handoffBefore);
  EXPECT_FALSE(reaches(handoffDir));

  // A run that ended without letting go (killed) leaves the entry behind;
  // the next start's inbox closes it before any inbox lives.
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + id + ":--x '" + handoffDir + "'").first, 0);
  // Makes sure that the leftover entry really is there; otherwise the last comparison would prove
  // nothing.
  ASSERT_NE(facl(handoffDir), handoffBefore);
  auto reopened = newLinuxWorkshopInbox(ctx, *fs::Dir::Open(stateDir), SystemClockInstance());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(facl(handoffDir), handoffBefore);
}

// Drives the runtime's cancel against this handoff, with a revoked authority that is handed in by
// the caller.
TEST_F(WorkshopHandoffTest, ACancelRevokesTheClaimedTicketOfTheRevokedAcquisitionAndRemovesItsInbox) {
  ASSERT_FALSE(registerGrant());
  auto history = journalWorkshopEvents(journal);
  localWorkshopRuntime runtime;
  runtime.events = history.get();
  runtime.handoff = handoff.get();
  runtime.clock = &clock;
  // Only this copy is revoked. The handoff's own lookups still find the authority valid, so the
  // ticket's end can come from the cancel alone.
  workshopAuthority revoked = authority;
  revoked.Acquisition->Revoked = true;
  // A grant never claimed has no ticket to revoke.
  ASSERT_TRUE(runtime.cancel(ctx, command, revoked));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM workshop_tickets;"), "0\n");

  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  ASSERT_TRUE(std::filesystem::exists(claim->InboxPath));
  // Another attempt's cancel leaves this ticket alone.
  workshopAuthority other = revoked;
  // The ticket belongs to attempt 2, so an authority that speaks of attempt 9 does not match it.
  other.Acquisition->Expected.Scope.Attempt = tu::Dec(9);
  ASSERT_TRUE(runtime.cancel(ctx, command, other));
  EXPECT_EQ(sql("SELECT state FROM workshop_tickets;"), "ISSUED\n");

  auto result = runtime.cancel(ctx, command, revoked);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->State, 1);
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED 1\n");
  EXPECT_FALSE(std::filesystem::exists(claim->InboxPath));
  // Cancelling ends the ticket; removing the grant is left to the sweep.
  EXPECT_EQ(handoff->grantCount(), 1u) << "the grant itself stays";
  // A repeat finds the ticket revoked already and succeeds.
  ASSERT_TRUE(runtime.cancel(ctx, command, revoked));
}

// Changes the world after complete() has reserved the ticket and before the real seal begins, then
// reads the stage and reason that the ticket ended with.
TEST_F(WorkshopHandoffTest, ACompletionThatCannotSealEndsTheTicketWithItsReason) {
  localWorkshopHandoff::Seal real = handoff->seal;
  const struct {
    const char* name;
    std::function<void()> duringCopy;
    const char* expected;
  } cases[] = {
      {"the authority moved", [&] { authority.Principal.SessionVersion = tu::Dec(9); }, "FAILED CONTENT_CHANGED"},
      {"the ticket expired", [&] { clock.Set(signed_.Header.ExpiresAt); }, "REVOKED AUTHORIZATION_EXPIRED"},
  };
  int operation = 40;
  for (const auto& c : cases) {
    // The second case moves the clock, so each round starts from the common time again.
    clock.Set(now);
    // Operations 40 and 41 give commands 401 and 411, so every case reads its own last event.
    sign(operation++, 1);
    ASSERT_FALSE(registerGrant()) << c.name;
    auto claim = handoff->claim(ctx, kUserSID, binding_);
    ASSERT_TRUE(claim) << c.name << ": " << claim.error().Message();
    placeItem(claim->InboxPath, "77");
    // Wraps the real seal instead of replacing it, so the refusal comes from the production
    // checks.
    handoff->seal = [&](const Context& sc, const mm::journal::WorkshopTicketIdentity& id, const std::string& path,
                        const ipc::CompleteWorkshopAcquisitionRequest& r, const localWorkshopHandoff::Commit& commit) {
      c.duringCopy();
      return real(sc, id, path, r, commit);
    };
    auto [unused, err] = handoff->complete(ctx, kUserSID, {binding_, claim->Ticket, "77", tu::Dec(7)});
    EXPECT_TRUE(err) << c.name;
    auto last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->Event.Stage + " " + last->Event.Reason, c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(claim->InboxPath)) << c.name;
  }
}

// claim() looks at the authority twice, before and after it issues the ticket. A change in between
// must leave no usable ticket behind.
TEST_F(WorkshopHandoffTest, AClaimWhoseAuthorityMovesMeanwhileIsUndone) {
  ASSERT_FALSE(registerGrant());
  // The hook below edits this entry, so the command needs one of its own.
  authorities[command.ID] = authority;
  int lookups = 0;
  onLookup = [&] {
    // The second look, after the ticket was issued, finds it revoked.
    if (++lookups == 2) authorities[command.ID].Acquisition->Revoked = true;
  };
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  EXPECT_TRUE(hasCode(claim.error(), domain::CodePlanStale));
  // The ticket had been issued, which is why a row exists, and it was then revoked and its inbox
  // removed.
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED 1\n");
  EXPECT_EQ(test::RunCommand("ls '" + stateDir + "/workshop-handoff' | wc -l").second, "0\n");
}

// Revokes the ticket in the middle of its own seal and checks that nothing reaches the content
// store.
TEST_F(WorkshopHandoffTest, ARevokeCancelsTheSealInProgress) {
  ASSERT_FALSE(registerGrant());
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  placeItem(claim->InboxPath, "77");
  localWorkshopHandoff::Seal real = handoff->seal;
  handoff->seal = [&](const Context& c, const mm::journal::WorkshopTicketIdentity& id, const std::string& path,
                      const ipc::CompleteWorkshopAcquisitionRequest& r, const localWorkshopHandoff::Commit& commit) {
    // Called from within the seal on the same thread, which works because complete() holds no lock
    // while the seal runs.
    auto revoked = handoff->revoke(ctx, kUserSID, {binding_, claim->Ticket});
    EXPECT_FALSE(revoked.second) << revoked.second.Message();
    EXPECT_TRUE(c.Err()) << "the revoke cancels the seal's context";
    return real(c, id, path, r, commit);
  };
  auto [unused, err] = handoff->complete(ctx, kUserSID, {binding_, claim->Ticket, "77", tu::Dec(7)});
  EXPECT_TRUE(err);
  // The failing complete() tries to end the ticket as well, but the state set by the revoke
  // stands.
  EXPECT_EQ(sql("SELECT state || ' ' || stage FROM workshop_tickets;"), "REVOKED REVOKED\n");
  auto last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event.Reason, "USER_CANCELED");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM workshop_contents;"), "0\n");
}

// Two attempts of operation 31 are granted at once, and prepare has to tell them apart by the ID
// that their authorities carry.
TEST_F(WorkshopHandoffTest, PrepareFindsTheGrantOfTheNamedAttempt) {
  sign(31, 1);
  ASSERT_FALSE(registerGrant());
  // Keeps the first attempt's authority with its original ID; the common one, changed below, then
  // answers for the second attempt.
  authorities[command.ID] = authority;
  const ipc::WorkshopBinding first = binding_;
  sign(31, 2);
  authority.Acquisition->AttemptID = tu::Id(41);
  ASSERT_FALSE(registerGrant());
  ipc::PrepareWorkshopAcquisitionRequest request = prepareRequest();
  request.AttemptID = tu::Id(41);
  auto prepared = handoff->prepare(ctx, kUserSID, request);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Handoff.Binding, binding_);
  EXPECT_NE(prepared->Handoff.Binding, first);
  request.AttemptID = tu::Id(42);
  // Both candidates are passed over because neither authority names this ID, so the search ends
  // with NOT_FOUND.
  EXPECT_TRUE(hasCode(handoff->prepare(ctx, kUserSID, request).error(), domain::CodeNotFound));
  // The same request from a foreign user learns nothing about the attempt: the owner check comes
  // before the comparison.
  EXPECT_TRUE(Is(handoff->prepare(ctx, "S-1-22-1-61235", request).error(), ErrIdentityAuthorization));
}

// Checks both halves of the shutdown: the running seal is cancelled, and stop() returns only when
// complete() has ended.
TEST_F(WorkshopHandoffTest, StopCancelsTheSealInProgressAndWaitsForIt) {
  ASSERT_FALSE(registerGrant());
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  placeItem(claim->InboxPath, "77");
  localWorkshopHandoff::Seal real = handoff->seal;
  std::thread stopper;
  Error stopped;
  handoff->seal = [&](const Context& c, const mm::journal::WorkshopTicketIdentity& id, const std::string& path,
                      const ipc::CompleteWorkshopAcquisitionRequest& r, const localWorkshopHandoff::Commit& commit) {
    // Needs a thread of its own, because stop() waits for this very import; called from here it
    // would wait for itself.
    stopper = std::thread([&] { stopped = handoff->stop(ctx); });
    // Holds the seal until stop() has cancelled it, so the outcome does not depend on which thread
    // is faster.
    c.Done().Wait();
    return real(c, id, path, r, commit);
  };
  auto [unused, err] = handoff->complete(ctx, kUserSID, {binding_, claim->Ticket, "77", tu::Dec(7)});
  // The result in stopped may be read only after this join.
  stopper.join();
  EXPECT_TRUE(err);
  EXPECT_FALSE(stopped) << stopped.Message();
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED 1\n");
  auto last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
  ASSERT_TRUE(last);
  // complete() wrote this event before it let stop() go on, so the reason is the one for a
  // cancelled seal.
  EXPECT_EQ(last->Event.Stage + " " + last->Event.Reason, "REVOKED USER_CANCELED");
}

TEST_F(WorkshopHandoffTest, TheSweepToleratesTwoTransientFailuresAndForgetsWhatEnded) {
  // The handoff holds each claimed ticket once: the sweep's passes and the
  // grant copies they work on add none, and a forgotten grant takes its
  // ticket with it.
  const std::size_t ticketsBefore = crypto::LiveUniqueSecrets();
  ASSERT_FALSE(registerGrant());
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  // The claim handed to the test and the one kept inside share a single secret.
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ticketsBefore + 1);
  lookupFailure = domain::CodeNodeUnavailable.AsError();
  // First and second failure: the ticket is still open afterwards. The third pass below ends it.
  ASSERT_FALSE(handoff->sweep(ctx));
  ASSERT_FALSE(handoff->sweep(ctx));
  EXPECT_EQ(sql("SELECT state FROM workshop_tickets;"), "ISSUED\n");
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ticketsBefore + 1);
  ASSERT_FALSE(handoff->sweep(ctx));
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED 1\n");
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ticketsBefore);
  auto last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
  ASSERT_TRUE(last);
  // The ticket had not expired and no desktop process was bound, which leaves the session as the
  // reason.
  EXPECT_EQ(last->Event.Reason, "SESSION_REVOKED");
  EXPECT_EQ(handoff->grantCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(claim->InboxPath));

  // A success between failures resets the count; a bound desktop that exits
  // revokes the ticket for USER_CANCELED.
  lookupFailure = Error();
  sign(32, 1);
  ASSERT_FALSE(registerGrant());
  // prepare is used instead of claim because it binds a desktop process, whose exit matters
  // further down.
  auto prepared = handoff->prepare(ctx, kUserSID, prepareRequest());
  ASSERT_TRUE(prepared) << prepared.error().Message();
  lookupFailure = domain::CodeNodeUnavailable.AsError();
  ASSERT_FALSE(handoff->sweep(ctx));
  ASSERT_FALSE(handoff->sweep(ctx));
  lookupFailure = Error();
  // The count runs 1, 2, back to 0, then 1. Without the reset the fourth pass would have been the
  // third failure and the grant would be gone.
  ASSERT_FALSE(handoff->sweep(ctx));
  lookupFailure = domain::CodeNodeUnavailable.AsError();
  ASSERT_FALSE(handoff->sweep(ctx));
  EXPECT_EQ(handoff->grantCount(), 1u);
  *callerAlive = false;
  // By number this second failure would still be tolerated; the exited process is what ends the
  // ticket.
  ASSERT_FALSE(handoff->sweep(ctx));
  last = mm::journal::LastWorkshopEvent(journal, ctx, domain::ID(command.ID));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event.Stage + " " + last->Event.Reason, "REVOKED USER_CANCELED");
  EXPECT_EQ(handoff->grantCount(), 0u);

  // An unclaimed grant is forgotten once its authorization expired.
  *callerAlive = true;
  sign(33, 1);
  ASSERT_FALSE(registerGrant());
  ASSERT_FALSE(handoff->sweep(ctx));
  EXPECT_EQ(handoff->grantCount(), 1u);
  // The very moment of expiry is enough, no time beyond it is needed.
  clock.Set(signed_.Header.ExpiresAt);
  ASSERT_FALSE(handoff->sweep(ctx));
  EXPECT_EQ(handoff->grantCount(), 0u);
}

// A stop with an open, unused ticket: it is revoked, its inbox goes, its secret is released and
// later requests are refused.
TEST_F(WorkshopHandoffTest, StopRevokesOpenTicketsAndRefusesNewWork) {
  const std::size_t ticketsBefore = crypto::LiveUniqueSecrets();
  ASSERT_FALSE(registerGrant());
  auto claim = handoff->claim(ctx, kUserSID, binding_);
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(handoff->claim(ctx, kUserSID, binding_)->Ticket, claim->Ticket) << "the same ticket again";
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ticketsBefore + 1);
  // Counting owners cannot see a plain copy: no block freed on the way to
  // the end may hold the ticket unwiped.
  std::optional<test::FreedSecretScan> scan;
  // The scan does not exist in every build, so without it the test relies on the count of secrets
  // alone.
  if (test::FreedSecretScan::Available()) {
    std::vector<std::string> ticket{std::string(claim->Ticket.begin(), claim->Ticket.end())};
    scan.emplace(std::move(ticket));  // made before the scan starts
  }
  // The sweep runs, so stop() also has to end and join a live thread.
  handoff->start(ctx);
  ASSERT_FALSE(handoff->stop(ctx));
  EXPECT_EQ(crypto::LiveUniqueSecrets(), ticketsBefore) << "no ticket outlives the stop";
  if (scan) {
    const auto found = scan->Stop();
    EXPECT_TRUE(found.empty()) << test::DescribeCopies(found);
  }
  EXPECT_EQ(sql("SELECT state || ' ' || inbox_removed FROM workshop_tickets;"), "REVOKED 1\n");
  EXPECT_FALSE(std::filesystem::exists(claim->InboxPath));
  // Both refusals come from the stopped state, which this object never leaves.
  EXPECT_TRUE(hasCode(registerGrant(), domain::CodeCapabilityUnavailable));
  EXPECT_TRUE(hasCode(handoff->claim(ctx, kUserSID, binding_).error(), domain::CodeCapabilityUnavailable));
}

// Uses the inbox on its own, without a handoff, to check which names and users it accepts and how
// it treats a folder that exists already or is missing.
TEST(WorkshopInbox, RefusesMalformedNamesAndForeignSIDs) {
  test::TempDir tmp;
  platform::AdoptServiceFolder(fs::Dir::Open(tmp.path().string())->fd());
  Context ctx;
  auto inbox = newLinuxWorkshopInbox(ctx, *fs::Dir::Open(tmp.path().string()), SystemClockInstance());
  ASSERT_TRUE(inbox) << inbox.error().Message();
  const domain::Digest hash(std::string(64, 'c'));
  // Neither the small s nor the leading zero below is read as another spelling of the same user:
  // only the exact form is accepted.
  EXPECT_TRUE(Is((*inbox)->create(ctx, hash, "s-1-22-1-61234").error(), ErrIdentityAuthorization));
  EXPECT_TRUE(Is((*inbox)->create(ctx, hash, "S-1-22-1-061234").error(), ErrIdentityAuthorization));
  // The digest becomes a folder's name, so anything that is not a digest is refused before it can
  // form a path.
  EXPECT_TRUE(hasCode((*inbox)->create(ctx, domain::Digest("..\\x"), kUserSID).error(), domain::CodeInvalidInput));
  EXPECT_TRUE(hasCode((*inbox)->remove(ctx, domain::Digest("..\\..")), domain::CodeInvalidInput));
  auto path = (*inbox)->create(ctx, hash, kUserSID);
  ASSERT_TRUE(path) << path.error().Message();
  std::ofstream(*path + "/kept") << "x";
  // A second create fails and leaves the existing files alone, so one ticket can never receive the
  // contents of an earlier folder.
  EXPECT_FALSE((*inbox)->create(ctx, hash, kUserSID)) << "an existing inbox is never made again";
  EXPECT_TRUE(std::filesystem::exists(*path + "/kept"));
  Error removed = (*inbox)->remove(ctx, hash);
  EXPECT_FALSE(removed) << removed.Message();
  EXPECT_FALSE(std::filesystem::exists(*path));
  // Removing twice succeeds, which lets a cleanup be repeated after a failure further on.
  EXPECT_FALSE((*inbox)->remove(ctx, hash)) << "a missing inbox is removed already";
}

}  // namespace
}  // namespace qb::desktop::service
