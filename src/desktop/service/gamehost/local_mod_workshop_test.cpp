#include "desktop/service/localmods/local_mod_workshop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/gamehost/local_mods_test_fixture.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace mm = ::qb::modmanager;
namespace stdfs = std::filesystem;

unsigned mode(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool offers(const std::vector<std::string>& tokens, std::string_view token) {
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

class anyAttachment final : public GameHostAttachmentValidator {
 public:
  Error ValidateGameHostAttachment(const Context&, std::string_view, const gamehost::DesiredNetworkAttachment&) override {
    return {};
  }
};

class LocalModWorkshop : public ::testing::Test, public localModsFixture {
 protected:
  void SetUp() override { openAll(); }
  void TearDown() override {
    mods.Options.clear();
    closeAll();
  }
  LocalModManagementOptions trusted() const {
    LocalModManagementOptions options = mods.Options.front();
    auto settings = std::make_shared<mm::releases::MappingConfig>();
    settings->WorkshopTools = {{"0190a000-0000-7000-8000-000000000001", std::string(64, 'b')}};
    options.Settings = settings;
    return options;
  }
  void expectNoWorkshop(const LocalModManagementOptions& options) {
    auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = options});
    ASSERT_TRUE(assembled) << assembled.error().Message();
    const localModManagement* management = (*assembled)->ModManagement();
    ASSERT_NE(management, nullptr);
    EXPECT_EQ(management->workshop(), nullptr);
    EXPECT_FALSE(offers(management->capabilities(), "MOD_WORKSHOP_ACQUISITION_V1"));
    EXPECT_EQ((*assembled)->Assembly().HandlerSet().ModManagement, management->Handler());
  }

};

// The opening makes the sealed content store and the handoff inbox private
// folders of the mod state, and hands both to the assembly.
TEST_F(LocalModWorkshop, TheOpeningMakesTheStoreAndTheInboxPrivate) {
  const LocalModManagementOptions& o = mods.Options.front();
  EXPECT_TRUE(o.Workshop.Stores && o.Workshop.Contents && o.Workshop.Inbox);
  EXPECT_EQ(mode(stateRoot() / "workshop-content"), 0700u);
  EXPECT_EQ(mode(stateRoot() / "workshop-handoff"), 0700u);
}

// Without the Workshop tool the acquisition and its handoff exist but no
// job runs: the node offers no Workshop acquisition, binds no replay and
// leaves the mod commands to the mod handler.
TEST_F(LocalModWorkshop, WithoutTheToolNothingIsOffered) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  const localModManagement* management = (*assembled)->ModManagement();
  ASSERT_NE(management, nullptr);
  localModWorkshop* workshop = management->workshop();
  ASSERT_NE(workshop, nullptr);
  EXPECT_NE(workshop->handoff(), nullptr);
  EXPECT_EQ((*assembled)->WorkshopHandoff(), nullptr) << "the desktop is offered a handoff nothing feeds";
  EXPECT_FALSE(workshop->offered());
  // The Palworld Workshop driver belongs to native structured activation,
  // not to acquisition, and stays offered.
  for (const std::string& token : management->capabilities()) {
    EXPECT_EQ(token.find("MOD_WORKSHOP_"), std::string::npos) << token;
  }
  EXPECT_FALSE(workshop->events()) << "no replay is bound";
  EXPECT_EQ((*assembled)->Assembly().HandlerSet().ModManagement, management->Handler());
  // No owner check is installed until the desktop requests are attached:
  // every caller is refused.
  ipc::WorkshopBinding binding;
  EXPECT_FALSE(workshop->handoff()->claim(Background(), "S-1-22-1-1000", binding));
}

// A store without an inbox, or the reverse, is no Workshop acquisition:
// nothing of it is made and the assembly goes on.
TEST_F(LocalModWorkshop, AStoreWithoutAnInboxMakesNoWorkshopObject) {
  LocalModManagementOptions options = trusted();
  options.Workshop.Inbox.reset();
  expectNoWorkshop(options);
}

TEST_F(LocalModWorkshop, AnInboxWithoutAStoreMakesNoWorkshopObject) {
  LocalModManagementOptions options = trusted();
  options.Workshop.Contents.reset();
  expectNoWorkshop(options);
}

// With the tool the runtime takes the mod commands first, its events are
// replayed by the control session, and the acquisition is offered with the
// progress of its checks.
TEST_F(LocalModWorkshop, WithTheToolTheRuntimeIsOfferedAndWired) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = trusted()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  const localModManagement* management = (*assembled)->ModManagement();
  ASSERT_NE(management, nullptr);
  localModWorkshop* workshop = management->workshop();
  ASSERT_NE(workshop, nullptr);
  ASSERT_TRUE(workshop->offered());
  // The Workshop tokens close the list, in the order the control server
  // reads them; mutable game data only with native applications.
  const std::vector<std::string>& tokens = management->capabilities();
  const std::vector<std::string> workshopTokens = {
      "MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_JOURNAL_V1", "MOD_STEAM_WORKSHOP_APPS_V1",
      "MOD_WORKSHOP_CHECK_PROGRESS_V1", "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1"};
  ASSERT_GE(tokens.size(), workshopTokens.size());
  const bool native = offers(tokens, "MOD_NATIVE_APPLICATION_V1");
  std::vector<std::string> tail(tokens.end() - static_cast<std::ptrdiff_t>(workshopTokens.size() + (native ? 1 : 0)),
                                tokens.end());
  std::vector<std::string> want = workshopTokens;
  if (native) want.emplace_back("MOD_WORKSHOP_MUTABLE_DATA_V1");
  EXPECT_EQ(tail, want);
  // The preflight reads the execution assembly's instance facts.
  ASSERT_NE(workshop->preflight(), nullptr);
  EXPECT_TRUE(workshop->preflight()->instance);
  EXPECT_TRUE(workshop->events());
  gamehost::HandlerSet handlers = (*assembled)->Assembly().HandlerSet();
  EXPECT_EQ(handlers.ModManagement, workshop->entry());
  EXPECT_EQ((*assembled)->WorkshopHandoff(), workshop->handoff());

  // A Workshop command nothing has journaled provably never ran; the
  // replay of an unbound node refuses for want of its host.
  gamehost::Command command;
  command.ID = "0190f5a2-4c1d-7b3e-8a9f-00000000c001";
  command.Type = gamehost::CommandType::AcquireWorkshopContentV1;
  auto proved = handlers.ModManagement->ProveModCommandNotExecuted(Background(), command);
  ASSERT_TRUE(proved && *proved);
  EXPECT_TRUE(**proved);
  Error replayed = workshop->events()->Replay(
      Background(), [](const Context&, const gamehost::WorkshopCheckpointEvent&, bool) -> Result<mm::modwire::ReceiptACK> {
        return Fail(Error::New("not delivered"));
      });
  EXPECT_TRUE(mm::domain::HasCode(replayed, mm::domain::CodeCapabilityUnavailable)) << replayed.Message();

  // Prepare hands the desktop only the SteamCMD package the lent tool
  // trusts; the trusted one is asked of the distribution catalog, which
  // this node cannot reach.
  ASSERT_TRUE(workshop->handoff()->toolPackage);
  auto policy = [](const std::string& digest) {
    mm::integration::WorkshopCheckPolicy p;
    p.SteamCMD = {mm::domain::ID("0190a000-0000-7000-8000-000000000001"), mm::domain::Digest(digest)};
    return p;
  };
  auto untrusted = workshop->handoff()->toolPackage(Background(), policy(std::string(64, 'c')));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(mm::domain::HasCode(untrusted.error(), mm::domain::CodeCapabilityUnavailable));
  auto asked = workshop->handoff()->toolPackage(Background(), policy(std::string(64, 'b')));
  ASSERT_FALSE(asked);
  EXPECT_FALSE(mm::domain::HasCode(asked.error(), mm::domain::CodeCapabilityUnavailable)) << asked.error().Message();
  EXPECT_FALSE(workshop->stop(Background()));
}

// The game host's run carries the Workshop jobs: before the start and after
// the drain a Workshop command gets no job.
TEST_F(LocalModWorkshop, TheRunOfTheGameHostCarriesTheJobsAndItsDrainStopsThem) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = trusted()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  anyAttachment network;
  auto control = LocalGameHostControl::New(host.runtime, (*assembled)->ControlParts(network));
  ASSERT_TRUE(control) << control.error().Message();
  localModWorkshop* workshop = (*assembled)->ModManagement()->workshop();
  ASSERT_TRUE(workshop && workshop->offered());

  gamehost::Command command;
  command.ID = "0190f5a2-4c1d-7b3e-8a9f-00000000c002";
  command.Type = gamehost::CommandType::AcquireWorkshopContentV1;
  auto execute = [&] {
    gamehost::Execution execution(nullptr, command, std::nullopt, gamehost::ExecutionMode::Normal);
    return workshop->entry()->Execute(Background(), execution, command);
  };
  // Without a negotiated control session nothing ran, started or not.
  auto before = execute();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");

  ASSERT_FALSE((*control)->Start(Background()));
  EXPECT_FALSE((*control)->Drain(Background()));
  auto after = execute();
  ASSERT_FALSE(after);
  EXPECT_TRUE(mm::domain::HasCode(after.error(), mm::domain::CodeCapabilityUnavailable)) << after.error().Message();
  control->reset();
}

// The consumers of sealed downloads that a caller of the options supplies
// are what the submission hands each content of their game to; the
// service's own opening supplies none.
TEST_F(LocalModWorkshop, TheConsumersOfTheOptionsTakeTheSealedDownloads) {
  LocalModManagementOptions options = trusted();
  EXPECT_TRUE(options.WorkshopConsumers.empty());
  int consumed = 0;
  options.WorkshopConsumers["palworld"] = [&consumed](const Context&, const WorkshopDownload&) {
    ++consumed;
    return Error();
  };
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(options)});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  localModWorkshop* workshop = (*assembled)->ModManagement()->workshop();
  ASSERT_TRUE(workshop && workshop->submitter());
  const auto& consumers = workshop->submitter()->consumers;
  ASSERT_EQ(consumers.size(), 1u);
  ASSERT_TRUE(consumers.contains("palworld"));
  EXPECT_FALSE(consumers.at("palworld")(Background(), WorkshopDownload{}));
  EXPECT_EQ(consumed, 1);
}

// The retry worker of the runtime runs each sealed content through the
// local check and its submission. A role the check needs and this host
// cannot supply refuses the content visibly instead of passing it.
TEST_F(LocalModWorkshop, TheSealedContentIsCheckedAndAMissingRoleRefuses) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = trusted()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  localModWorkshop* workshop = (*assembled)->ModManagement()->workshop();
  ASSERT_TRUE(workshop && workshop->offered());
  localWorkshopRuntime* runtime = workshop->runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_NE(runtime->preflights, nullptr);
  EXPECT_TRUE(runtime->preflight);
  EXPECT_EQ(runtime->handoff, workshop->handoff()) << "a cancel could not revoke the desktop's tickets";

  workshopPreflightSubmitter* submitter = workshop->submitter();
  ASSERT_NE(submitter, nullptr);
  EXPECT_TRUE(submitter->record && submitter->materials && submitter->inputs && submitter->client);
  EXPECT_TRUE(submitter->check) << "a sealed content would be submitted unchecked";
  EXPECT_EQ(submitter->acquisition, &workshop->acquisition());

  localWorkshopPreflight* checker = workshop->preflight();
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->acquisition, &workshop->acquisition());
  EXPECT_TRUE(checker->descriptions);
  EXPECT_TRUE(checker->files) << "the check does not read instances through the native runtime factory";
  EXPECT_TRUE((*assembled)->ModManagement()->workshopFiles());
  gamehost::Command command;
  command.ID = "0190f5a2-4c1d-7b3e-8a9f-00000000c003";
  command.Type = gamehost::CommandType::AcquireWorkshopContentV1;
  auto [result, err] = submitter->check(Background(), command, WorkshopPreflightInput{});
  EXPECT_TRUE(mm::domain::HasCode(err, mm::domain::CodeCapabilityUnavailable)) << err.Message();
  EXPECT_FALSE(result.Blocked);

  // The control session's replay starts the retry worker; the drain's stop
  // ends it.
  (void)workshop->events()->Replay(
      Background(), [](const Context&, const gamehost::WorkshopCheckpointEvent&, bool) -> Result<mm::modwire::ReceiptACK> {
        return Fail(Error::New("not delivered"));
      });
  EXPECT_FALSE(workshop->stop(Background()));
  runtime->ensurePreflightWorker(Background());  // none starts after the stop
  EXPECT_FALSE(workshop->stop(Background()));
}

// The commit's instance check asks the execution assembly for the facts of
// the commit's own operation: an operation that is no mod manager ID reads
// nothing, and an instance the assembly cannot describe never reaches its
// files.
TEST_F(LocalModWorkshop, TheCommitCheckReadsTheAssemblysFactsForItsOperation) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = trusted()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  int opened = 0;
  localWorkshopInstanceCheck check = localWorkshopCommitCheck(
      (*assembled)->Assembly().DesktopMods(),
      [&opened](const Context&, const gamehost::deployment::ModManagementRoots&,
                const gamehost::runtime::InstanceIdentity&) -> Result<workshopInspectionPort> {
        ++opened;
        return Fail(Error::New("no files in this test"));
      });
  mm::domain::InstanceContext grant;
  grant.InstanceID = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
  grant.ProcessState = "STOPPED";
  const mm::integration::Document material;
  EXPECT_TRUE(mm::domain::HasCode(check(Background(), mm::domain::ID("abc"), grant, material),
                                  mm::domain::CodeInvalidInput));
  Error unknown = check(Background(), mm::domain::ID("0190f5a2-4c1d-7b3e-8a9f-00000000b001"), grant, material);
  EXPECT_TRUE(unknown) << "an instance outside the desired state has no facts";
  EXPECT_EQ(opened, 0);
}

// A cancel goes to the runtime first: one the control server's authority
// cannot place, without a job, provably never ran; with a job it is the mod
// command handler's.
TEST_F(LocalModWorkshop, ACancelIsAskedOfTheAuthorityFirst) {
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = trusted()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  localModWorkshop* workshop = (*assembled)->ModManagement()->workshop();
  ASSERT_TRUE(workshop && workshop->offered());
  gamehost::Command command;
  command.ID = "0190f5a2-4c1d-7b3e-8a9f-00000000c004";
  command.Type = gamehost::CommandType::CancelModOperationV1;
  gamehost::Execution execution(nullptr, command, std::nullopt, gamehost::ExecutionMode::Normal);
  auto result = workshop->entry()->Execute(Background(), execution, command);
  if (result) {
    ASSERT_TRUE(result->Failure);
    EXPECT_EQ(result->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");
  } else {
    ADD_FAILURE() << result.error().Message();
  }
}

}  // namespace
}  // namespace qb::desktop::service
