/*
 * Pins the receipt's wire form, its validation rules and the rule for when a snapshot reports one.
 * The first two tests work on a receipt built in memory: one compares the encoded bytes with a raw
 * protobuf dump, the other breaks one rule at a time and expects the encoder to refuse too. The
 * fixture test takes a deployment through activation, receipt and replay in a journal, then reads
 * the bytes back as a snapshot would. Error values convert to true on failure, so a call that must
 * succeed sits in an ASSERT_FALSE.
 */
#include "gamehost/deploy/deployment/receipt_wire.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;

// A version 7 UUID, as the 7 opening its third group shows; the validation table refuses one with
// a 4 there.
constexpr std::string_view kOperation = "01890a5d-ac96-774b-bcce-b302099a8058";

InstallationReceipt MakeWireReceipt() {
  InstallationReceipt r{.ReleaseID = std::string(testutil::kRelease),
                        .AdapterRevisionNumericID = 3,
                        .SourceRevision = 4,
                        .ProfileID = "default",
                        .State = "READY",
                        .UpstreamVersion = "1.2",
                        .UpstreamBuildIdentity = "b-7",
                        .RuntimePackageIDs = {"a.pkg", "b.pkg"},
                        .InstalledAt = T0() + 1500ms,
                        .OperationID = std::string(kOperation),
                        .ReceiptRevision = 2};
  // The initializer above leaves the proof all zero, which a READY receipt may not have, so it is
  // filled before use.
  r.ContentProofSHA256.fill(0xab);
  return r;
}

TEST(InstallationReceiptWire, EncodesInFieldOrderAsProtocReadsIt) {
  auto bytes = MarshalInstallationReceipt(MakeWireReceipt());
  ASSERT_TRUE(bytes);
  std::string proof;
  // The raw dump escapes bytes in octal: 0xab is 171, which is 253 in octal.
  for (int i = 0; i < 32; ++i) proof += "\\253";
  // Field 10 is the install time in Unix milliseconds: T0 is 1704067200000 and the receipt adds
  // 1500. The repeated field 9 appears once per package, in list order.
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: \"" + std::string(testutil::kRelease) + "\"\n2: 3\n3: 4\n4: \"default\"\n5: \"READY\"\n6: \"1.2\"\n"
            "7: \"b-7\"\n8: \"" + proof + "\"\n9: \"a.pkg\"\n9: \"b.pkg\"\n10: 1704067201500\n11: \"" +
                std::string(kOperation) + "\"\n12: 2\n");

  auto repair = MakeWireReceipt();
  repair.State = "REPAIR_REQUIRED";
  // A receipt in REPAIR_REQUIRED must carry a zero proof. Fields 6, 7, 9 and 10 vanish when empty,
  // yet field 8 is still written as 32 zero bytes.
  repair.ContentProofSHA256.fill(0);
  repair.UpstreamVersion.clear();
  repair.UpstreamBuildIdentity.clear();
  repair.InstalledAt = Time{};
  repair.RuntimePackageIDs.clear();
  auto sparse = MarshalInstallationReceipt(repair);
  ASSERT_TRUE(sparse);
  std::string zeros;
  for (int i = 0; i < 32; ++i) zeros += "\\000";
  EXPECT_EQ(test::ProtocDecodeRaw(*sparse), "1: \"" + std::string(testutil::kRelease) +
                                                "\"\n2: 3\n3: 4\n4: \"default\"\n5: \"REPAIR_REQUIRED\"\n8: \"" + zeros +
                                                "\"\n11: \"" + std::string(kOperation) + "\"\n12: 2\n");
}

TEST(InstallationReceiptWire, ValidationRules) {
  struct Case {
    const char* name;
    void (*mutate)(InstallationReceipt&);
  };
  // Each mutation breaks one rule and leaves the rest intact. The nine packages, for example, are
  // sorted and distinct, so their number alone is at fault.
  const Case cases[] = {
      {"unsorted packages", [](InstallationReceipt& r) { r.RuntimePackageIDs = {"b", "a"}; }},
      {"duplicate package", [](InstallationReceipt& r) { r.RuntimePackageIDs = {"a", "a"}; }},
      {"nine packages",
       [](InstallationReceipt& r) { r.RuntimePackageIDs = {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}; }},
      {"repair with proof", [](InstallationReceipt& r) { r.State = "REPAIR_REQUIRED"; }},
      {"ready without proof", [](InstallationReceipt& r) { r.ContentProofSHA256.fill(0); }},
      {"ready without time", [](InstallationReceipt& r) { r.InstalledAt = Time{}; }},
      {"version without build", [](InstallationReceipt& r) { r.UpstreamBuildIdentity.clear(); }},
      {"long version", [](InstallationReceipt& r) { r.UpstreamVersion = std::string(129, 'v'); }},
      {"profile with dash first", [](InstallationReceipt& r) { r.ProfileID = "-x"; }},
      {"profile of 129", [](InstallationReceipt& r) { r.ProfileID = std::string(129, 'p'); }},
      {"upper-case release", [](InstallationReceipt& r) { r.ReleaseID = "01890A5D-AC96-774B-BCCE-B302099A8057"; }},
      {"version 4 operation", [](InstallationReceipt& r) { r.OperationID = "01890a5d-ac96-474b-bcce-b302099a8057"; }},
      {"zero adapter", [](InstallationReceipt& r) { r.AdapterRevisionNumericID = 0; }},
      {"unknown state", [](InstallationReceipt& r) { r.State = "BROKEN"; }},
  };
  for (const auto& c : cases) {
    auto r = MakeWireReceipt();
    c.mutate(r);
    // Validate and the encoder report the same broken rule through different sentinels, so both
    // are checked.
    EXPECT_EQ(r.Validate(), ErrInvalidInstallationTarget) << c.name;
    auto bytes = MarshalInstallationReceipt(r);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), ErrInvalidControlFrame) << c.name;
  }
  // The longest profile that passes has 128 characters; the table above refuses 129.
  auto long_profile = MakeWireReceipt();
  long_profile.ProfileID = std::string(128, 'p');
  EXPECT_FALSE(long_profile.Validate());
}

class SnapshotReceiptTest : public testutil::DeploymentFixture {};

TEST_F(SnapshotReceiptTest, OnlyReadyInstallationsReportAReceipt) {
  auto read = [&]() {
    return journal().With(Background(), [&](RuntimeStatement& db) {
      return InstallationReceiptForSnapshot(db, "inst-1");
    });
  };
  // An instance without an installation fact reads as empty bytes and not as an error.
  auto none = read();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto d = testutil::MakeDeployment(std::string(kOperation));
  SaveAt(d, kPhaseActivating);
  ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), d.OperationID, ""));
  auto receipt = testutil::MakeReceipt(d.OperationID);
  // Given out of order on purpose: the encoder refuses unsorted packages, so they must be sorted
  // between recording and encoding.
  receipt.RuntimePackageIDs = {"z.pkg", "a.pkg"};
  ASSERT_FALSE(RecordGameDeploymentReceipt(journal(), Background(), receipt));
  ASSERT_TRUE(ReplayGameInstallationReceipt(journal(), Background(), "inst-1"));

  auto bytes = read();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  const std::string text = test::ProtocDecodeRaw(*bytes);
  EXPECT_NE(text.find("2: 1\n"), std::string::npos) << text;  // first registered adapter revision
  EXPECT_NE(text.find("9: \"a.pkg\"\n9: \"z.pkg\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("12: 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("8: \"\\314\\314"), std::string::npos) << text;  // the hex proof "cc..." decoded

  // The recorded receipt stays in place and the fact alone changes, which shows that the fact's
  // state decides what is reported.
  Tamper("UPDATE instance_game_installations SET state = 'REPAIR_REQUIRED', receipt_revision = 2");
  EXPECT_TRUE(read()->empty());
}

}  // namespace
}  // namespace qb::gamehost::deployment
