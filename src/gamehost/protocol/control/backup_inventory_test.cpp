#include "gamehost/protocol/control/backup_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdio>
#include "gamehost/protocol/control/node_frames.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

const Time kObserved = FromUnixMilli(1704067200123);

BackupRepositoryInventoryEntry inventoryEntry(std::string id, std::uint8_t fill) {
  BackupRepositoryInventoryEntry e;
  e.BackupID = std::move(id);
  e.RepositoryRevision = 7;
  e.SizeBytes = 4096;
  e.ArchiveSHA256.fill(fill);
  e.FileManifestSHA256.fill(static_cast<std::uint8_t>(fill + 1));
  return e;
}

BackupRepositoryInventory inventory() {
  BackupRepositoryInventory inv;
  inv.RepositoryID = "repo-1";
  inv.AuthorizationRevision = 3;
  inv.ObservedAt = kObserved;
  inv.Entries = {inventoryEntry("backup-a", 0x11), inventoryEntry("backup-b", 0x22)};
  return inv;
}

TEST(BackupRepositoryInventoryTest, Validate) {
  struct Case {
    const char* name;
    void (*edit)(BackupRepositoryInventory&);
    bool ok;
  };
  const Case cases[] = {
      {"two entries", [](BackupRepositoryInventory&) {}, true},
      {"no entries", [](BackupRepositoryInventory& i) { i.Entries.clear(); }, true},
      {"repository not an identifier", [](BackupRepositoryInventory& i) { i.RepositoryID = "-repo"; }, false},
      {"authorization revision 0", [](BackupRepositoryInventory& i) { i.AuthorizationRevision = 0; }, false},
      {"no observation time", [](BackupRepositoryInventory& i) { i.ObservedAt = Time{}; }, false},
      {"adjacent duplicate",
       [](BackupRepositoryInventory& i) { i.Entries[1].BackupID = i.Entries[0].BackupID; }, false},
      {"same identifier on 1 and 3",
       [](BackupRepositoryInventory& i) { i.Entries.push_back(inventoryEntry("backup-a", 0x33)); }, true},
      {"backup not an identifier", [](BackupRepositoryInventory& i) { i.Entries[0].BackupID = ""; }, false},
      {"revision 0", [](BackupRepositoryInventory& i) { i.Entries[0].RepositoryRevision = 0; }, false},
      {"negative revision", [](BackupRepositoryInventory& i) { i.Entries[0].RepositoryRevision = -1; }, false},
      {"size 0", [](BackupRepositoryInventory& i) { i.Entries[1].SizeBytes = 0; }, false},
      {"zero archive digest", [](BackupRepositoryInventory& i) { i.Entries[0].ArchiveSHA256.fill(0); }, false},
      {"zero manifest digest", [](BackupRepositoryInventory& i) { i.Entries[1].FileManifestSHA256.fill(0); }, false},
      {"512 entries",
       [](BackupRepositoryInventory& i) {
         i.Entries.clear();
         for (int n = 0; n < 512; ++n) i.Entries.push_back(inventoryEntry("backup-" + std::to_string(n), 1));
       },
       true},
      {"513 entries",
       [](BackupRepositoryInventory& i) {
         i.Entries.clear();
         for (int n = 0; n < 513; ++n) i.Entries.push_back(inventoryEntry("backup-" + std::to_string(n), 1));
       },
       false},
  };
  for (const auto& tc : cases) {
    auto inv = inventory();
    tc.edit(inv);
    EXPECT_EQ(!inv.Validate(), tc.ok) << tc.name;
    auto bytes = MarshalBackupRepositoryInventory(inv);
    EXPECT_EQ(bool(bytes), tc.ok) << tc.name;
    if (!bytes) {
      EXPECT_TRUE(Is(bytes.error(), ErrInvalidInventory)) << tc.name;
    }
  }
}

TEST(BackupRepositoryInventoryTest, EncodesFieldsInOrder) {
  const std::string at = std::to_string(UnixMilli(kObserved));
  auto digest = [](std::uint8_t b) { return test::ProtocOctalRun(b, 32); };
  auto empty = inventory();
  empty.Entries.clear();
  auto quarantined = empty;
  quarantined.QuarantinedTotal = 4;
  auto one = inventory();
  one.Entries.resize(1);
  struct Case {
    const char* name;
    BackupRepositoryInventory inventory;
    std::string want;
  };
  const Case cases[] = {
      {"no entries", empty, "1: \"repo-1\"\n2: 3\n4: " + at + "\n"},
      {"quarantined", quarantined, "1: \"repo-1\"\n2: 3\n4: " + at + "\n5: 4\n"},
      {"one entry", one,
       "1: \"repo-1\"\n2: 3\n3 {\n  1: \"backup-a\"\n  2: 7\n  3: 4096\n  4: \"" + digest(0x11) + "\"\n  5: \"" +
           digest(0x12) + "\"\n}\n4: " + at + "\n"},
  };
  for (const auto& tc : cases) {
    auto bytes = MarshalBackupRepositoryInventory(tc.inventory);
    ASSERT_TRUE(bytes) << tc.name;
    EXPECT_EQ(test::ProtocDecodeRaw(*bytes), tc.want) << tc.name;
  }
}

ControlEnvelope inventoryEnvelope() {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = 31;
  e.Kind = ControlFrameBackupRepositoryInventory;
  e.HostID = "host-1";
  e.NodeID = "host-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 9;
  e.CumulativeACK = 4;
  e.CredentialEpoch = 2;
  e.SentAt = FromUnixMilli(1714557600123);
  return e;
}

TEST(BackupRepositoryInventoryTest, SignatureVerifiesWithOpenSSL) {
  test::CliEd25519Key key;
  auto key_bytes = key.SeedAndPublic();
  auto unsigned_payload = MarshalBackupRepositoryInventory(inventory());
  ASSERT_TRUE(unsigned_payload);
  ControlEnvelope e = inventoryEnvelope();
  e.Payload = *unsigned_payload;
  auto signed_payload = SignBackupRepositoryInventory(e, ByteView(*unsigned_payload), ByteView(key_bytes));
  ASSERT_TRUE(signed_payload) << signed_payload.error().Message();
  ASSERT_EQ(signed_payload->size(), unsigned_payload->size() + 66);
  EXPECT_TRUE(std::equal(unsigned_payload->begin(), unsigned_payload->end(), signed_payload->begin()));
  const std::size_t tail = unsigned_payload->size();
  EXPECT_EQ((*signed_payload)[tail], 0x42);
  EXPECT_EQ((*signed_payload)[tail + 1], 0x40);
  ByteView signature = ByteView(*signed_payload).subspan(tail + 2);
  auto input = nodeFrameSigningInput(ByteView(*unsigned_payload), e);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), input, signature));
  EXPECT_EQ(key.Sign(input), std::vector<std::uint8_t>(signature.begin(), signature.end()));

  // Another sequence is another signing input.
  ControlEnvelope later = e;
  later.Sequence += 1;
  EXPECT_FALSE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(ByteView(*unsigned_payload), later),
                                      signature));

  // Refusals: short key, empty payload, another kind.
  std::vector<std::uint8_t> short_key(key_bytes.begin(), key_bytes.begin() + 32);
  ControlEnvelope heartbeat = e;
  heartbeat.Kind = ControlFrameNodeHeartbeat;
  const std::vector<Result<ControlBytes>> refused = {
      SignBackupRepositoryInventory(e, ByteView(*unsigned_payload), ByteView(short_key)),
      SignBackupRepositoryInventory(e, {}, ByteView(key_bytes)),
      SignBackupRepositoryInventory(heartbeat, ByteView(*unsigned_payload), ByteView(key_bytes)),
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidControlFrame));
  }
}

}  // namespace
}  // namespace qb::gamehost
