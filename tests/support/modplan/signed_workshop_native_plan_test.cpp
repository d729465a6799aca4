// The signed native Workshop plan is one the host accepts against a sealed
// copy of the item: the item is copied from a SteamCMD install tree into a
// private store folder and recorded in a real mod journal as the
// acquisition sealed it; the plan's integration validates against the
// pinned server, its Workshop check is granted for the instance the plan
// names (a Palworld dedicated server, windows/amd64 as the control server
// names its platform), the plan is read with its native part and its
// Workshop task, the journal finds the sealed content for the plan's
// evidence, and the copy streams exactly the files the plan commits.
#include "modmanager/persistence/journal/workshop_contents.h"
#include "support/modplan/signed_workshop_native_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/planner/native.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "support/temp_dir.h"

namespace qb::test {
namespace {

namespace mm = ::qb::modmanager;
namespace stdfs = std::filesystem;

std::string sha(std::string_view s) { return encoding::HexEncode(crypto::Sha256Sum(s)); }

void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const ModPlanTarget kTarget{.HostID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1",
                            .InstanceID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a2",
                            .CommandID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a3",
                            .OperationID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a4",
                            .AccountID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a5"};
// The acquisition command that sealed the item, on the same instance.
const ModPlanTarget kAcquired{.HostID = kTarget.HostID,
                              .InstanceID = kTarget.InstanceID,
                              .CommandID = "0190f5a2-4c1d-7b3e-8a9f-0000000000b3",
                              .OperationID = "0190f5a2-4c1d-7b3e-8a9f-0000000000b4",
                              .AccountID = kTarget.AccountID};

class SignedWorkshopNativePlanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mm::integration::PinTestPalworldServerSHA256(FakeGameSHA256())); }

  // The item as SteamCMD leaves it below its install root, copied into a
  // private folder of the store named by reference.
  mm::executor::WorkshopContent Seal(const std::string& reference) {
    const stdfs::path tool = tmp.path() / "tool";
    std::uint64_t total = 0;
    for (const auto& [path, content] : WorkshopNativeItem()) {
      put(tool / "steamapps/workshop/content" / std::string(kWorkshopApp) / std::string(kWorkshopItem) / path, content);
      total += content.size();
    }
    put(tool / ("steamapps/workshop/appworkshop_" + std::string(kWorkshopApp) + ".acf"),
        std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"") + std::string(kWorkshopApp) +
            "\"\n\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"" + std::string(kWorkshopItem) +
            "\"\n\t\t{\n\t\t\t\"size\"\t\t\"" + std::to_string(total) + "\"\n\t\t\t\"manifest\"\t\t\"" +
            std::string(kWorkshopNativeManifest) + "\"\n\t\t}\n\t}\n}\n");
    auto store = mm::executor::ensureTestPrivateDirectory(ctx, tmp.path().string(), "store", false);
    EXPECT_TRUE(store) << store.error().Message();
    auto dest = mm::executor::ensureTestPrivateDirectory(ctx, *store, reference, false);
    EXPECT_TRUE(dest) << dest.error().Message();
    sealedDir = *dest;
    auto copied = mm::executor::CopyHeldWorkshopContentAt(ctx, mm::executor::heldTestDirectory(tool.string()), mm::executor::heldTestDirectory(*dest), 1 << 30, 100000,
                                                          acquisition.Signed().Binding.Target);
    EXPECT_TRUE(copied) << copied.error().Message();
    return copied ? *copied : mm::executor::WorkshopContent{};
  }

  Context ctx = Background();
  TempDir tmp;
  std::string sealedDir;
  SignedWorkshopAcquisition acquisition{Time(std::chrono::system_clock::now()), {"ANONYMOUS_DOWNLOAD"}};
};

TEST_F(SignedWorkshopNativePlanTest, IsAcceptedAgainstTheSealedCopyOfTheItem) {
  const std::string reference = sha("sealed copy");
  const mm::executor::WorkshopContent index = Seal(reference);
  ASSERT_FALSE(HasFailure());
  (void)acquisition.Payload(kAcquired);
  SignedWorkshopNativePlan plan(FakeGameSHA256(), Time(std::chrono::system_clock::now()), acquisition);
  EXPECT_EQ(index.SHA256.String(), plan.TreeSHA256()) << "the plan's tree is not the sealed copy's";
  EXPECT_EQ(index.Manifest, kWorkshopNativeManifest);

  // The acquisition recorded the seal, as the service does for the copy.
  const mm::modwire::Binding acquired{mm::domain::ID(kAcquired.HostID), mm::domain::ID(kAcquired.InstanceID),
                                   mm::domain::ID(kAcquired.CommandID), mm::domain::ID(kAcquired.OperationID), 1, 1};
  auto db = mm::executor::ensureTestPrivateDirectory(ctx, tmp.path().string(), "db", false);
  ASSERT_TRUE(db) << db.error().Message();
  auto journal = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(*db));
  ASSERT_TRUE(journal) << journal.error().Message();
  mm::journal::WorkshopContent content;
  content.Binding = acquired;
  content.AccountID = mm::domain::ID(kAcquired.AccountID);
  content.SessionRevision = acquisition.Signed().Binding.SessionRevision;
  content.Target = acquisition.Signed().Binding.Target;
  content.Seal = {mm::domain::Digest(reference), index.Manifest, content.Target.ObservationVersion, index.SHA256,
                  index.Files.size(), index.TotalBytes};
  auto stored = mm::journal::RememberWorkshopContent(*journal, ctx, content, 0);
  ASSERT_TRUE(stored) << stored.error().Message();

  (void)plan.Command(kTarget, {reference, acquired});
  const mm::planner::PlanDocument& doc = plan.Fixture().doc;

  // The integration is native, bound to the Workshop source, and grants
  // the Workshop check for the instance the plan was granted: the platform
  // is the control server's word on the instance, the integration's own.
  auto material = mm::integration::Validate("integration", plan.Integration());
  ASSERT_TRUE(material) << material.error().Message();
  auto source = mm::integration::Validate("source", acquisition.Source());
  ASSERT_TRUE(source) << source.error().Message();
  EXPECT_TRUE(mm::planner::IsNativeIntegration(*material));
  const mm::domain::InstanceContext& granted = plan.Authorization().Plan.Grant.Context;
  EXPECT_EQ(granted.OS, "windows");
  EXPECT_EQ(granted.Arch, "amd64");
  EXPECT_EQ(granted.OwnerMode.String(), "NEW");
  auto requirements = source->WorkshopCheckRequirements();
  ASSERT_TRUE(requirements);
  const mm::integration::WorkshopCheckTarget check =
      mm::integration::LocalServiceWorkshopCheckTarget(granted, *requirements, doc.RoutingScope);
  const mm::integration::Published active{*material, mm::integration::PublicationState("ACTIVE")};
  const mm::integration::Published activeSource{*source, mm::integration::PublicationState("ACTIVE")};
  auto policy = mm::integration::SelectWorkshopCheck(active, activeSource, check);
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_FALSE(policy->AcquisitionOnly) << "the plan's integration deploys natively";
  // A grant naming the Linux build of the server finds no integration.
  mm::integration::WorkshopCheckTarget onLinux = check;
  onLinux.Target.OS = "linux";
  auto refused = mm::integration::SelectWorkshopCheck(active, activeSource, onLinux);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mm::domain::HasCode(refused.error(), mm::domain::CodeCapabilityUnavailable));
  EXPECT_EQ(doc.Workshop->Ruleset.SHA256, requirements->second.SHA256) << "the evidence names another ruleset";

  // The plan reads with its native part and its one Workshop task.
  auto bound = mm::planner::WorkshopPlanBinding(doc);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->PackageRef, plan.Identity().PackageRef);
  EXPECT_FALSE(mm::planner::NativeExecutionPolicy(doc, *material));
  const mm::commit::NativeChecks checks = mm::commit::PlannerNativeChecks();
  auto set = mm::commit::readPlan(plan.Authorization().Plan, plan.Fixture().req, &checks);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(set->native);
  ASSERT_TRUE(set->nativeTarget);
  const auto rules = set->rules.find(plan.Identity().PackageRef.String());
  ASSERT_NE(rules, set->rules.end());
  ASSERT_EQ(rules->second.size(), 1u);
  EXPECT_EQ(rules->second.front().prefix.Relative.String(), "game/Mods/Workshop/" + std::string(kWorkshopItem));

  // The journal hands the sealed content to the plan's evidence, for its
  // principal only, and the copy streams the files the plan commits.
  const mm::planner::WorkshopPlanEvidence& e = *doc.Workshop;
  const mm::journal::WorkshopSeal seal{e.SealedRef, e.Manifest, e.Target.ObservationVersion,
                                       e.TreeSHA256, e.FileCount, e.TotalBytes};
  auto found = mm::journal::WorkshopContentForPlan(*journal, ctx, e.Binding, plan.Fixture().req.Principal.AccountID,
                                                   plan.Fixture().req.Principal.SessionVersion, seal);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Target, e.Target);
  auto other = mm::journal::WorkshopContentForPlan(*journal, ctx, e.Binding, mm::domain::ID(kTarget.CommandID),
                                                   plan.Fixture().req.Principal.SessionVersion, seal);
  ASSERT_FALSE(other);
  EXPECT_TRUE(mm::domain::HasCode(other.error(), mm::domain::CodePlanStale));

  std::map<std::string, std::string> committed;
  for (const mm::journal::OwnedFile& f : set->nativeTarget->Files) committed[f.RelativePath.String()] = f.SHA256.String();
  std::map<std::string, std::string> streamed;
  auto read = mm::executor::ReadWorkshopContent(
      ctx, mm::executor::heldTestDirectory(sealedDir), e.TreeSHA256, e.FileCount, e.TotalBytes,
      [&](const std::string& path, std::int64_t size, mm::ports::Reader& body) -> Error {
        std::string text = QB_TRY(mm::executor::streamtest::readAll(body));
        if (static_cast<std::int64_t>(text.size()) != size) return Error::New("short read");
        streamed[SignedWorkshopNativePlan::CommittedPath(path)] = sha(text);
        return {};
      },
      e.Target);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(streamed, committed);
  ASSERT_FALSE(journal->Close());
}

}  // namespace
}  // namespace qb::test
