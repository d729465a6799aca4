#include "gamehost/nodestate/command/deletion_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/wire/wire.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/intent_test_util.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

std::string id(int n) { return fixtures::IntentTestID(n); }

// A staged intent (scope 0) in its wire form; edit appends or changes fields.
struct intentWire {
  encoding::Bytes b;
  intentWire& v(std::uint32_t n, std::uint64_t x) { return wire::AppendVarintField(b, n, x), *this; }
  intentWire& s(std::uint32_t n, std::string_view x) { return wire::AppendStringField(b, n, x), *this; }
};

intentWire staged() {
  intentWire w;
  w.s(1, id(1)).s(2, id(2)).s(3, id(3)).v(4, 4).v(5, 0).v(6, 0).v(7, 0).v(8, 0).s(9, id(5)).s(10, id(10)).s(10, id(11));
  return w;
}

TEST(DeletionIntentWire, Decodes) {
  auto got = UnmarshalInstanceDeletionIntent(encoding::ByteView(staged().b));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->InstanceID, id(1));
  EXPECT_EQ(got->DeletionRevision, 4);
  EXPECT_EQ(got->DeletionScope, 0u);
  EXPECT_EQ(got->BackupIDs, (std::vector<std::string>{id(10), id(11)}));
  ASSERT_TRUE(got->RetainedDatasetIDs.has_value());
  EXPECT_TRUE(got->RetainedDatasetIDs->empty());
}

TEST(DeletionIntentWire, Refusals) {
  struct tc {
    std::string name;
    encoding::Bytes bytes;
    bool ok;
  };
  auto with = [](void (*edit)(intentWire&)) {
    intentWire w = staged();
    edit(w);
    return w.b;
  };
  intentWire noBackups;
  noBackups.s(1, id(1)).s(2, id(2)).s(3, id(3)).v(4, 4).s(9, id(5));
  intentWire many = noBackups;
  for (int i = 0; i < 2048; ++i) many.s(11, id(10000 + i));
  intentWire tooMany = many;
  tooMany.s(11, id(20000));
  const std::vector<tc> cases = {
      {"no backup field is an empty list", noBackups.b, true},
      {"scope 0 written", with([](intentWire& w) { w.v(12, 0); }), false},
      {"flag 2", with([](intentWire& w) { w.v(5, 2); }), false},
      {"revision as bytes", with([](intentWire& w) { w.s(4, "x"); }), false},
      {"field 16", with([](intentWire& w) { w.v(16, 1); }), false},
      {"fixed32 field", with([](intentWire& w) { wire::AppendFixed32Field(w.b, 3, 1); }), false},
      {"fixed64 field", with([](intentWire& w) { wire::AppendFixed64Field(w.b, 13, 1); }), false},
      {"instance twice", with([](intentWire& w) { w.s(1, id(1)); }), false},
      {"revision 2^63", with([](intentWire& w) { w.b.clear(); w.s(1, id(1)).s(2, id(2)).s(3, id(3)).v(4, 1ull << 63).s(9, id(5)); }), false},
      {"backups descending", with([](intentWire& w) { w.s(10, id(9)); }), false},
      {"2048 listed identifiers", many.b, true},
      {"2049 listed identifiers", tooMany.b, false},
      {"field 0", encoding::Bytes{0x00, 0x01}, false},
      {"truncated", encoding::Bytes{0x0a, 0x05, 'a'}, false},
      {"over 131072 bytes", with([](intentWire& w) { w.v(13, 0); w.b.resize(131073, 0); }), false},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalInstanceDeletionIntent(encoding::ByteView(c.bytes));
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), ErrInvalidCommand) << c.name;
    }
  }
}

InstanceDeletionResult directResult() {
  InstanceDeletionIntent d;
  d.InstanceID = id(1);
  d.HostID = id(2);
  d.OwnerID = id(3);
  d.DeletionRevision = 4;
  d.DeletionScope = 2;
  d.DeleteConfig = d.DeleteLiveSave = true;
  d.BackupIDs.emplace();
  d.RetainedDatasetIDs.emplace();
  InstanceDeletionResult r;
  r.InstanceID = d.InstanceID;
  r.HostID = d.HostID;
  r.DeletionRevision = d.DeletionRevision;
  r.IntentSHA256.fill(9);
  r.RetainedManifest = RetainedManifest{};
  r.DirectOutcome = deletionwire::DirectOutcome{1, "CLEANED", "", ""};
  return r;
}

TEST(DeletionResultWire, EncodingMatchesProtoc) {
  std::string digest;
  for (int i = 0; i < 32; ++i) digest += "\\t";
  auto got = MarshalInstanceDeletionResult(directResult());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(*got), "1: \"" + id(1) + "\"\n2: \"" + id(2) + "\"\n3: 4\n4: \"" + digest +
                                             "\"\n5: \"\"\n8 {\n  1: 1\n  2: \"CLEANED\"\n}\n");

  InstanceDeletionResult staged = directResult();
  staged.DirectOutcome.reset();
  Digest ref;
  ref.fill(3);
  staged.RetainedManifest = RetainedManifest{{RetainedDatasetEvidence{id(5), id(1), id(2), id(3), {"BACKUPS", "SAVE"}, ref, 10}}};
  got = MarshalInstanceDeletionResult(staged);
  ASSERT_TRUE(got) << got.error().Message();
  std::string node;
  for (int i = 0; i < 32; ++i) node += "\\003";
  EXPECT_EQ(test::ProtocDecodeRaw(*got), "1: \"" + id(1) + "\"\n2: \"" + id(2) + "\"\n3: 4\n4: \"" + digest +
                                             "\"\n5 {\n  1 {\n    1: \"" + id(5) + "\"\n    2: \"" + id(1) +
                                             "\"\n    3: \"" + id(2) + "\"\n    4: \"" + id(3) +
                                             "\"\n    5: \"BACKUPS\"\n    5: \"SAVE\"\n    6: \"" + node +
                                             "\"\n    7: 10\n  }\n}\n");

  InstanceDeletionResult both = directResult();
  both.DirectoryEvidence = deletionwire::Evidence{};
  EXPECT_EQ(MarshalInstanceDeletionResult(both).error(), ErrInvalidCommand);
}

}  // namespace
}  // namespace qb::gamehost
