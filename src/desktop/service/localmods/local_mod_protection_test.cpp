/*
 * Runs the takeover re-check, the commit file factory and an interrupted takeover against a real
 * mod journal and a loopback control server. The fixture builds one signed apply command, encodes
 * it once, and serves two authority answers over those bytes, one plain and one with materials.
 * initial_ keeps the unaltered plain answer as the state a takeover started under, while change_
 * and changeFrom_ alter what the server says later, and two counters show how often it was asked.
 * The tests pass the command and negotiation through the context and read results back from error
 * codes, the journal, and owners and ACLs on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <variant>

#include "base/json/bind.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/localmods/local_mod_roots_test_util.h"
#include "gamehost/modexecution/mod_management_face.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "modmanager/domain/errors.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/trust_snapshot.h"
#include "platform/managed_security.h"
#include "platform/sid.h"
#include "support/modplan/signed_release_plan.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace mm = ::qb::modmanager;
namespace hc = ::qb::modmanager::hostcontrol;
namespace mx = ::qb::gamehost::modexecution;
namespace stdfs = std::filesystem;
using mm::domain::HasCode;

// The uid of the game account. The last test looks for it literally as "u:60001" in ACL text, so
// this value and those strings must change together.
constexpr std::uint32_t kGame = 60001;
constexpr std::string_view kOtherInstance = "018f3a4e-7b1c-7d2e-9f00-0000000000aa";
constexpr std::string_view kCandidate = "018f3a4e-7b1c-7d2e-9f00-0000000000c1";
constexpr std::string_view kOtherHost = "018f3a4e-7b1c-7d2e-9f00-0000000000d1";

// The mod journal's floors, as the opening hands them to the host trust.
class floorsOf final : public mm::signing::TrustFloors {
 public:
  explicit floorsOf(mm::journal::Journal& journal) : journal_(journal) {}
  Result<mm::domain::Decimal> TrustFloor(std::string_view scope) override {
    // The TrustFloors interface hands over no context, so both journal calls run under
    // Background() and do not end with a cancelled command.
    return mm::journal::TrustFloor(journal_, Background(), std::string(scope));
  }
  Error RememberTrust(std::string_view scope, const mm::signing::Evidence& evidence) override {
    return mm::journal::RememberTrust(journal_, Background(), std::string(scope), evidence);
  }

 private:
  mm::journal::Journal& journal_;
};

// Unwraps a result or throws. The fixture needs these values in its constructor, where gtest's
// ASSERT macros cannot be used because they return from the enclosing function.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

// A signed apply command of the host-control fixture's IDs, the control
// server's authority of it on a loopback HTTPS server, and the mod journal
// and verifier of a host whose runtime settings trust the plan's keys.
class LocalModTakeoverCheck : public hc::HostControlTest {
 protected:
  // The order is fixed by the data: the plan gives the command, the encoded command gives
  // payload_, and both authority answers are built over payload_. A change to the target or the
  // features must therefore come before the encoding.
  LocalModTakeoverCheck() {
    plan_ = std::make_unique<test::SignedReleasePlan>(
        test::ReleaseAsset{.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11,
                           .AssetID = 22, .Content = "not read here"},
        Time(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())));
    // The host, instance, command ID and sequence 7 are repeated in command_ below; the two have
    // to agree for the command and its signed plan to describe the same thing.
    target_ = {.HostID = std::string(hc::kHost), .InstanceID = std::string(hc::kInstance),
               .CommandID = std::string(hc::kCommand), .OperationID = std::string(hc::kOperation),
               .AccountID = std::string(hc::kAccount), .CommandSequence = 7};
    mm::modwire::Features features;
    features.Management = true;
    features.Families = {"DIRECTORY_PACKAGE_V1"};
    // The features and the 32 are the same ones negotiation_ gets below, so the bytes are encoded
    // under the terms that the command context later announces.
    auto encoded = mm::modwire::EncodeCommand(plan_->Command(target_), features, 32);
    EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().Message());
    // A failed encoding is only recorded by the EXPECT above, so the constructor goes on; this
    // check keeps it from reading a result that is not there.
    if (encoded) payload_.assign(encoded->Bytes.begin(), encoded->Bytes.end());
    command_.ID = std::string(hc::kCommand);
    command_.HostID = std::string(hc::kHost);
    command_.TargetID = std::string(hc::kInstance);
    command_.Sequence = 7;
    command_.Type = gamehost::CommandType::ApplyModPlanV1;
    command_.CredentialEpoch = 1;
    command_.PermissionEpoch = 1;
    command_.Payload = gamehost::ModManagementPayload{.Encoded = payload_};
    negotiation_.Minor = 32;
    negotiation_.Features = features;
    // Decoded from the plan directly and not through the server, so change_ cannot reach it: it
    // stays the reference that later answers are compared with.
    initial_ = must(json::Unmarshal<hc::Authority>(plan_->Authority(target_, encoding::ByteView(payload_), false)),
                    "authority");
    for (bool materials : {false, true}) {
      const std::string served = plan_->Authority(target_, encoding::ByteView(payload_), materials);
      // The handler captures this and reads change_ and changeFrom_ when a request comes in, which
      // lets a test set them long after the handler is registered. The served text is copied in
      // because it belongs to one pass of the loop.
      server_.Handle(lookupPath(materials), [this, served, materials](const test::HttpRequest&,
                                                                       test::HttpResponse& out) {
        const int n = ++requests_;
        if (materials) ++materialRequests_;
        // Decoded again for each request, so a change made to one answer does not carry over into
        // the next one.
        hc::Authority a = json::Unmarshal<hc::Authority>(served).value();
        // The counter was raised just above, so answers are numbered from 1. With changeFrom_ 3
        // the first two materials answers go out unaltered and the third is the first one changed;
        // with 0 the condition holds from the first answer on.
        if (change_ && materials && materialRequests_ >= changeFrom_) change_(a);
        if (change_ && !materials && changeFrom_ <= 0) change_(a);
        (void)n;
        out = json(json::Marshal(a).value());
      });
    }
    // Runs when a client is asked for, so endpoint() is read at that moment. Release has nothing
    // to do here, as the call takes no resource that would have to be given back. The epoch of 1
    // matches the one in command_.
    hosts_.Client = [this](const Context&) -> Result<gamehost::execution::AuthenticatedClient> {
      gamehost::execution::AuthenticatedClient c;
      c.Pair.HostID = std::string(hc::kHost);
      c.Pair.CredentialEpoch = 1;
      c.Pair.ControlEndpoint = endpoint();
      c.Client = std::make_shared<http::Client>(client_);
      c.Release = [] {};
      return c;
    };
    // The same scope is given to OpenHostTrust below and is read back from the journal by the
    // first test; with another name there, that test would look at a different watermark.
    hosts_.Scope = "TEST";
    hosts_.Clock = &SystemClockInstance();
    stdfs::create_directory(dir_.path() / "db");
    // Sets the mode to exactly 0700, whatever the umask left after the folder was created.
    stdfs::permissions(dir_.path() / "db", stdfs::perms::owner_all);
    journal_ = std::make_unique<mm::journal::Journal>(
        must(mm::journal::Journal::Open(Background(), *qb::fs::Dir::Open((dir_.path() / "db").string())), "journal"));
    auto settings = must(mm::releases::DecodeMappingConfig(plan_->RuntimeSettings()), "settings");
    floorsOf floors(*journal_);
    // Needs the open journal, since the floors passed in read and write the watermark there.
    trust_ = must(mm::signing::OpenHostTrust(settings.first.Trust.text, "TEST", floors), "trust");
    verifier_ = std::make_unique<mm::signing::Verifier>(
        mm::signing::NewVerifier(trust_, [] { return mx::Now(SystemClockInstance()); }, mx::IntegrationDocuments()));
  }
  // A journal that does not close without an error fails the test. This body runs before any
  // member is destroyed, so the folder below dir_ is still there.
  ~LocalModTakeoverCheck() override { EXPECT_FALSE(journal_->Close()); }

  // The functions under test get neither the command nor the negotiation as an argument; they are
  // handed over in this context, so a call under plain Background() would lack both.
  Context commandContext() const {
    return mx::withModExecutionCommand(WithValue(Background(), gamehost::modControlNegotiationKey, negotiation_),
                                       command_);
  }
  // An empty Error means the takeover may go on, which is why a test expects success with
  // ASSERT_FALSE.
  Error recheck(const hc::Authority& initial) {
    return verifyLocalModTakeover(commandContext(), hosts_, *journal_, *verifier_, initial);
  }

  // Declared before the journal and so destroyed after it: the journal's files lie in this folder.
  test::TempDir dir_;
  std::unique_ptr<test::SignedReleasePlan> plan_;
  test::ModPlanTarget target_;
  gamehost::Bytes payload_;
  gamehost::Command command_;
  gamehost::ModControlNegotiation negotiation_;
  hc::Authority initial_;
  mx::ModHostAuthority hosts_;
  std::unique_ptr<mm::journal::Journal> journal_;
  std::shared_ptr<const mm::ports::ModTrust> trust_;
  std::unique_ptr<mm::signing::Verifier> verifier_;
  // Applied to what the server answers: to the materials answers from the
  // changeFrom-th on, and to the plain answers when changeFrom is 0.
  void (*change_)(hc::Authority&) = nullptr;
  int changeFrom_ = 0;
  std::atomic<int> requests_{0};
  // Also the number changeFrom_ is compared with, so setting it back to 0 starts the numbering of
  // the answers again.
  std::atomic<int> materialRequests_{0};
};

// The re-check of a takeover: only an apply may take an install over, and
// only while the server's authority is the one the files were handed out
// under; the signed plan and materials verify again and raise the trust
// watermark.
TEST_F(LocalModTakeoverCheck, RefusesWhatIsNoLongerTheAuthorityItStartedUnder) {
  for (std::uint32_t kind : {23u, 24u, 25u, 26u, 27u}) {
    // Only the kind differs from the accepted authority, so the refusal can have no other cause.
    hc::Authority other = initial_;
    other.Kind = kind;
    EXPECT_TRUE(HasCode(recheck(other), mm::domain::CodeRecoveryRequired)) << kind;
  }
  EXPECT_EQ(requests_, 0) << "a command other than an apply is refused before any server call";

  ASSERT_FALSE(recheck(initial_));
  // One re-check costs one answer with materials. The last test builds on this when it picks the
  // answer to alter and counts the answers of a whole takeover.
  EXPECT_EQ(materialRequests_, 1);
  // Read from the journal and not from the verifier, which shows that the evidence was really
  // stored.
  auto floor = mm::journal::TrustFloor(*journal_, Background(), "TEST");
  ASSERT_TRUE(floor);
  EXPECT_NE(floor->String(), "0") << "the plan's evidence raised the scope's watermark";

  struct tc {
    const char* name;
    void (*change)(hc::Authority&) = nullptr;
  };
  // Each case alters one aspect of the answer and leaves initial_ alone. The lambdas capture
  // nothing because change is a plain function pointer.
  const std::vector<tc> cases = {
      {"ownership revision raised", [](hc::Authority& a) { a.OwnershipRevision = mm::domain::NewDecimal(99).value(); }},
      {"session version changed", [](hc::Authority& a) { a.Principal.SessionVersion = mm::domain::NewDecimal(77).value(); }},
      {"plan replaced", [](hc::Authority& a) { a.Plan->Revision = mm::domain::NewDecimal(42).value(); }},
      {"takeover withdrawn", [](hc::Authority& a) { a.TakeoverConfirmed = a.ManagedModFiles = false; }},
      {"storage managed now", [](hc::Authority& a) { a.ManagedModFiles = true; }},
      {"another attempt", [](hc::Authority& a) { a.Binding.Attempt = 2; }},
  };
  for (const tc& c : cases) {
    change_ = c.change;
    // The accepted run above used answer 1, so the first case gets answer 2, and 2 >= 1 alters it.
    // The plain answers stay unaltered with this setting.
    changeFrom_ = 1;
    Error err = recheck(initial_);
    EXPECT_TRUE(HasCode(err, mm::domain::CodePlanStale)) << c.name << ": " << err.Message();
  }
}

// The commit file factory's refusals, and which files it hands out.
TEST_F(LocalModTakeoverCheck, TheCommitFactoryHandsOutFilesOnlyUnderTheServersAuthority) {
  // Marks how far the factory got. The callbacks below fail with these errors, so a case can tell
  // which one was reached without any real file set.
  const Error reached = Error::New("files reached");
  const Error protectedReached = Error::New("takeover reached");
  // The defaults describe a storage that the factory accepts; a case overrides a single field to
  // get its refusal.
  struct record {
    std::string state = "BOUND";
    std::string staging;
    bool unrestricted = false;
    bool managed = true;
    std::string host = std::string(hc::kHost);
  };
  struct tc {
    const char* name;
    void (*authority)(hc::Authority&) = nullptr;
    std::optional<record> stored;
    bool protect = false;
    std::string instance = std::string(hc::kInstance);
    // A code is compared with HasCode and an Error with Is, so a case can expect either a refusal
    // by the factory or one of the two marker errors.
    std::variant<mm::domain::ErrorCode, Error> want;
  };
  auto managed = [](hc::Authority& a) {
    a.TakeoverConfirmed = false;
    a.ManagedModFiles = true;
  };
  // An empty authority leaves the server's answer as built, which is the confirmed takeover. Of
  // the cases under managed, only the one with the default record reaches the files.
  const std::vector<tc> cases = {
      {"another instance", {}, std::nullopt, false, std::string(kOtherInstance), mm::domain::CodeNotFound},
      {"no local mod files", [](hc::Authority& a) { a.TakeoverConfirmed = a.ManagedModFiles = false; }, std::nullopt,
       false, std::string(hc::kInstance), mm::domain::CodeCapabilityUnavailable},
      {"a confirmed takeover needs no storage", {}, std::nullopt, false, std::string(hc::kInstance), reached},
      {"and runs the takeover when there is one", {}, std::nullopt, true, std::string(hc::kInstance),
       protectedReached},
      {"managed files without a storage record", managed, std::nullopt, false, std::string(hc::kInstance),
       mm::domain::CodeCapabilityUnavailable},
      {"managed files on their bound storage", managed, record{}, false, std::string(hc::kInstance), reached},
      {"a storage being moved", managed, record{.staging = "/srv/next"}, false, std::string(hc::kInstance),
       mm::domain::CodeCapabilityUnavailable},
      {"a storage not bound yet", managed, record{.state = "PREPARED"}, false, std::string(hc::kInstance),
       mm::domain::CodeCapabilityUnavailable},
      {"unrestricted user files", managed, record{.unrestricted = true}, false, std::string(hc::kInstance),
       mm::domain::CodeCapabilityUnavailable},
      {"a binding without managed mod files", managed, record{.managed = false}, false, std::string(hc::kInstance),
       mm::domain::CodeCapabilityUnavailable},
      {"a storage of another host", managed, record{.host = std::string(kOtherHost)}, false,
       std::string(hc::kInstance), mm::domain::CodeCapabilityUnavailable},
  };
  int index = 0;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    change_ = c.authority;
    // With 0 the change applies to both kinds of answers, so the factory sees the same authority
    // whichever one it asks for.
    changeFrom_ = 0;
    // A new host journal for each case (host0, host1 and so on), so that a storage record stored
    // by one case is not found by the next.
    auto hostJournal =
        gamehost::OpenJournal(Background(), {(dir_.path() / ("host" + std::to_string(index++)) ).string()}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(hostJournal) << hostJournal.error().Message();
    if (c.stored) {
      gamehost::InstanceStorageRecord r;
      r.Binding = {.InstanceID = std::string(hc::kInstance), .CandidateID = std::string(kCandidate),
                   .CandidateRevision = 1, .VolumeDigest = std::string(64, 'b'), .ManagedModFiles = c.stored->managed};
      r.HostID = c.stored->host;
      r.Parent = "/srv/games";
      // Derived from the parent and the instance with the host's own helper, so the refusals come
      // from the overridden field and not from a path that does not fit.
      r.Path = gamehost::instanceStoragePath(r.Parent, r.Binding.InstanceID);
      r.State = c.stored->state;
      r.StagingPath = c.stored->staging;
      r.UserFilesUnrestricted = c.stored->unrestricted;
      r.Sequence = 1;
      ASSERT_FALSE(gamehost::StoreInstanceStorage(**hostJournal, Background(), 0, r));
    }
    int protects = 0;
    // The guard holds plain pointers, and its callbacks capture locals of this pass by reference,
    // so it must not be used beyond the pass.
    localModCommitGuard guard{.Authority = &hosts_, .HostJournal = hostJournal->get(), .Journal = journal_.get()};
    guard.Files = [&](const Context&, const gamehost::execution::ModManagementRoots&,
                      const gamehost::runtime::InstanceIdentity&) -> Result<gamehost::execution::ModManagementFileSet> {
      return Fail(reached);
    };
    // Two cases differ only here: without Protect a confirmed takeover goes to Files, with it the
    // factory calls Protect instead.
    if (c.protect) {
      guard.Protect = [&](const Context& ctx, const gamehost::execution::ModManagementRoots&,
                          const gamehost::runtime::InstanceIdentity&,
                          const localModProtectionJournal& journal) -> Result<gamehost::execution::ModManagementFileSet> {
        ++protects;
        // Bound to the instance's record: nothing is recorded yet.
        auto complete = journal.CompleteFor(ctx, std::string(64, 'e'));
        // Checks two things: that the record could be read, and that it is not complete. A failed
        // read alone would not show the second.
        EXPECT_TRUE(complete && !*complete);
        return Fail(protectedReached);
      };
    }
    // The command is for hc::kInstance in every case, so the first case, with another instance in
    // the identity, asks for files the command does not cover.
    gamehost::runtime::InstanceIdentity identity{.InstanceID = c.instance, .Name = "game",
                                                 .OpaqueID = ::qb::platform::SIDForUID(kGame)};
    auto files = localModCommitFiles(commandContext(), guard, {}, identity, *verifier_);
    // Holds for the accepted cases too, since their callbacks return a marker error.
    ASSERT_FALSE(files);
    if (const auto* code = std::get_if<mm::domain::ErrorCode>(&c.want)) {
      EXPECT_TRUE(HasCode(files.error(), *code)) << files.error().Message();
    } else {
      EXPECT_TRUE(Is(files.error(), std::get<Error>(c.want))) << files.error().Message();
    }
    EXPECT_EQ(protects, c.protect ? 1 : 0);
    EXPECT_FALSE((*hostJournal)->Close());
  }
}

::qb::platform::ObjectSecurity securityOf(const stdfs::path& p) {
  // O_NOFOLLOW makes the open fail on a link in the last component, so the owner and ACL of a
  // link's target are never reported.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto sec = ::qb::platform::ReadObjectSecurity(fd);
  ::close(fd);
  return sec ? *sec : ::qb::platform::ObjectSecurity{};
}

// A takeover that the server's withdrawal stops half way leaves the
// protection pending, so the instance may not start; run again under the
// same authority it finishes, and a third run changes and asks nothing.
TEST_F(LocalModTakeoverCheck, AnInterruptedTakeoverIsPendingUntilItIsRunAgain) {
  const stdfs::path tree = dir_.path() / "instance";
  const gamehost::execution::ModManagementRoots roots = makeInstanceRoots(tree);
  const gamehost::runtime::InstanceIdentity identity{.InstanceID = std::string(hc::kInstance), .Name = "game",
                                                     .OpaqueID = ::qb::platform::SIDForUID(kGame)};
  auto options = localModFileOptions(roots, identity);
  ASSERT_TRUE(options) << options.error().Message();
  ManualClock clock;
  const mm::domain::ID instance{std::string(hc::kInstance)};
  // Each run gets a new context and a new protection under the same initial_. What one run leaves
  // for the next is in the journal and in the files on disk.
  auto takeover = [&] {
    return mm::executor::takeoverManagedFiles(
        commandContext(), localModProtectionForCommand(hosts_, *journal_, *verifier_, initial_),
        {"INSTALL", "CONFIG"}, *options, 0, clock);
  };

  // The server withdraws the takeover before CONFIG: the re-checks of the
  // begin and of INSTALL pass, the one before CONFIG does not.
  change_ = [](hc::Authority& a) { a.OwnershipRevision = mm::domain::NewDecimal(99).value(); };
  changeFrom_ = 3;
  auto stopped = takeover();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(HasCode(stopped.error(), mm::domain::CodePlanStale)) << stopped.error().Message();
  // A pending record is reported as an error and not as true, unlike the completed one further
  // down.
  EXPECT_TRUE(HasCode(mm::journal::LocalProtectionRequired(*journal_, Background(), instance).error(),
                      mm::domain::CodeRecoveryRequired));
  // INSTALL was finished before the stop: the binary belongs to the service's account, and the
  // game account may read and execute it but not write it.
  EXPECT_EQ(securityOf(tree / "install/game/server.bin").uid, ::qb::platform::ProcessAccount());
  EXPECT_EQ(::qb::platform::AclText(securityOf(tree / "install/game/server.bin").access).find("u:60001:r-x") !=
                std::string::npos,
            true);
  // Searched without any rights after the uid, so an entry of whatever kind for the game account
  // would fail the test.
  EXPECT_EQ(::qb::platform::AclText(securityOf(tree / "config/server.ini").access).find("u:60001"), std::string::npos)
      << "CONFIG was not reached";

  change_ = nullptr;
  materialRequests_ = 0;
  auto finished = takeover();
  ASSERT_TRUE(finished) << finished.error().Message();
  // INSTALL is checked again although the first run had finished it, so a repeated takeover goes
  // through all roots and does not resume at the one that failed.
  EXPECT_EQ(materialRequests_, 4) << "begin, INSTALL, CONFIG and the last re-check";
  auto required = mm::journal::LocalProtectionRequired(*journal_, Background(), instance);
  ASSERT_TRUE(required) << required.error().Message();
  EXPECT_TRUE(*required);
  EXPECT_NE(::qb::platform::AclText(securityOf(tree / "config/server.ini").access).find("u:60001:r--"), std::string::npos);

  materialRequests_ = 0;
  // The server would still answer unaltered, so the count of 0 below means that nothing was asked,
  // not that a request failed.
  auto again = takeover();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(materialRequests_, 0) << "a completed takeover of the same roots is not checked or run again";
}

}  // namespace
}  // namespace qb::desktop::service
