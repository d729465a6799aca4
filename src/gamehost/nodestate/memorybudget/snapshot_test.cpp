/*
 * Tests admission, snapshot validation and encoding, and the filter of failure details. The
 * helpers build a snapshot that passes Validate, so a case can break one rule and compare the
 * exact error text. Encoded bytes are read back through ProtocDecodeRaw and compared as text, so
 * the field numbers are checked apart from the writer.
 */
#include "gamehost/nodestate/memorybudget/snapshot.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/memorybudget/admit.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/memorybudget/memorybudget.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::memorybudget {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// Only the last four hex digits vary: 1 gives an ending of 0001 and 9 one of 0009. The fixed part
// holds the version digit 7 and the variant digit b that Validate demands.
std::string instanceID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b302099a%04x", n);
  return buf;
}

// Uses policy revision 1, the lowest Validate accepts, and leaves the operation empty, which is
// allowed in any state.
Allocation running(int n, std::uint64_t bytes = kGiB) {
  return Allocation{instanceID(n), "RUNNING", "PRESENT", bytes, 1, "", 0};
}

Snapshot snapshotOf(std::vector<Allocation> allocations) {
  Snapshot s;
  s.Sequence = 7;
  s.ObservedAt = FromUnixMilli(1700000000123);
  s.Complete = true;
  // The total must be summed before the vector is moved into the snapshot on the next line.
  for (const Allocation& a : allocations) s.TotalBytes += a.MemoryBytes;
  s.Allocations = std::move(allocations);
  return s;
}

TEST(Admit, FitsOrNamesTheDeficit) {
  // Filling the capacity exactly is admitted: 3 GiB committed plus 1 GiB requested is 4 GiB. A
  // false Error means success.
  EXPECT_FALSE(Admit(4 * kGiB, 3 * kGiB, kGiB));

  // One byte too many: 4 GiB less 3 GiB leaves 1 GiB, so a request of 1 GiB and 1 byte has a
  // deficit of 1.
  Error over = Admit(4 * kGiB, 3 * kGiB, kGiB + 1);
  const BudgetError* b = As<BudgetError>(over);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code, "INSTANCE_MEMORY_BUDGET_EXCEEDED");
  EXPECT_EQ(b->Details.at("resource_kind").string_value(), "MEMORY");
  EXPECT_EQ(b->Details.at("capacity_bytes").Uint64().value(), 4 * kGiB);
  EXPECT_EQ(b->Details.at("effective_committed_bytes").Uint64().value(), 3 * kGiB);
  EXPECT_EQ(b->Details.at("requested_bytes").Uint64().value(), kGiB + 1);
  EXPECT_EQ(b->Details.at("remaining_bytes").Uint64().value(), kGiB);
  EXPECT_EQ(b->Details.at("deficit_bytes").Uint64().value(), 1u);
  // Every detail of the refusal may leave the node.
  EXPECT_TRUE(SafeDetails(b->Details));

  Error none_left = Admit(kGiB, 2 * kGiB, kGiB);  // committed above capacity leaves nothing
  b = As<BudgetError>(none_left);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Details.at("remaining_bytes").Uint64().value(), 0u);
  // The deficit is the request less what remains, here 1 GiB less 0. It does not include the 1 GiB
  // already committed above capacity.
  EXPECT_EQ(b->Details.at("deficit_bytes").Uint64().value(), kGiB);

  using Figures = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  // A request of 0, or 2^63 in any of the three positions, is answered with a different code and
  // no details, so these figures are not reported as an ordinary shortage.
  for (auto [capacity, committed, requested] : {Figures{4 * kGiB, 0, 0}, Figures{1ULL << 63, 0, kGiB},
                                                Figures{4 * kGiB, 1ULL << 63, kGiB},
                                                Figures{4 * kGiB, 0, 1ULL << 63}}) {
    Error unconfirmed = Admit(capacity, committed, requested);
    b = As<BudgetError>(unconfirmed);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Code, "HOST_RUNTIME_MEMORY_UNCONFIRMED");
    EXPECT_TRUE(b->Details.empty());
  }
}

TEST(Snapshot, ValidateNamesTheFirstBrokenRule) {
  std::vector<Allocation> ten;
  // Ten allocations are the most Validate takes; the case named eleven goes one beyond.
  for (int i = 0; i < 10; ++i) ten.push_back(running(i));
  EXPECT_FALSE(snapshotOf(ten).Validate());
  // A snapshot without allocations is valid, and so is an incomplete one, with a total of 0.
  Snapshot empty = snapshotOf({});
  empty.Complete = false;
  EXPECT_FALSE(empty.Validate());

  // Every case starts from a fresh snapshot, so no change leaks into the next. Allocation 0 is
  // running with 1 GiB and allocation 1 is free, which is why the cases about free memory change
  // index 1.
  auto with = [](auto change) {
    Snapshot s = snapshotOf({running(1), Allocation{instanceID(2), "FREE", "ABSENT", 0, 3, "", 0}});
    change(s);
    return s.Validate().Message();
  };
  struct Case {
    const char* name;
    void (*change)(Snapshot&) = nullptr;
    std::string want;
  } cases[] = {
      {"sequence 0", [](Snapshot& s) { s.Sequence = 0; }, "invalid memory budget snapshot"},
      {"sequence 2^63", [](Snapshot& s) { s.Sequence = 1ULL << 63; }, "invalid memory budget snapshot"},
      {"observed at 0", [](Snapshot& s) { s.ObservedAt = FromUnixMilli(0); }, "invalid memory budget snapshot"},
      {"eleven", [](Snapshot& s) { for (int i = 3; i < 12; ++i) s.Allocations.push_back(running(i)); },
       "invalid memory budget snapshot"},
      {"upper-case instance",
       [](Snapshot& s) { s.Allocations[0].InstanceID = "01890A5D-AC96-774B-BCCE-B302099A0001"; },
       "invalid memory allocation"},
      {"version 4 instance",
       [](Snapshot& s) { s.Allocations[0].InstanceID = "01890a5d-ac96-474b-bcce-b302099a0001"; },
       "invalid memory allocation"},
      {"duplicate instance", [](Snapshot& s) { s.Allocations[1].InstanceID = s.Allocations[0].InstanceID; },
       "invalid memory allocation"},
      {"policy revision 0", [](Snapshot& s) { s.Allocations[0].PolicyRevision = 0; }, "invalid memory allocation"},
      {"actual revision 2^63", [](Snapshot& s) { s.Allocations[0].ActualRevision = 1ULL << 63; },
       "invalid memory allocation"},
      {"bad operation", [](Snapshot& s) { s.Allocations[0].OperationID = "op-1"; }, "invalid memory allocation"},
      {"bad presence", [](Snapshot& s) { s.Allocations[0].Presence = "present"; }, "invalid process presence"},
      {"free and present", [](Snapshot& s) { s.Allocations[1].Presence = "PRESENT"; },
       "free allocation has active ownership"},
      {"free with memory", [](Snapshot& s) { s.Allocations[1].MemoryBytes = 64 * kMiB; },
       "free allocation has active ownership"},
      {"free with operation", [](Snapshot& s) { s.Allocations[1].OperationID = instanceID(9); },
       "free allocation has active ownership"},
      {"not a 64 MiB multiple",
       [](Snapshot& s) {
         // 100000000 is one granule of 67108864 bytes plus 32891136, so it is no multiple of 64
         // MiB. The total is changed along with it to leave the granule as the only broken rule.
         s.Allocations[0].MemoryBytes = 100000000;
         s.TotalBytes = 100000000;
       },
       "active allocation has invalid memory limit"},
      {"running with nothing", [](Snapshot& s) { s.Allocations[0].State = "STARTING", s.Allocations[0].MemoryBytes = 0; },
       "active allocation has invalid memory limit"},
      {"unknown state", [](Snapshot& s) { s.Allocations[0].State = "PAUSED"; }, "invalid memory budget state"},
      {"overflow",
       [](Snapshot& s) {
         // 2^63 less 64 MiB is a multiple of 64 MiB and below 2^63, so the allocation passes its
         // own checks. Only together with the 1 GiB counted before it does the sum go past 2^63 -
         // 1.
         s.Allocations[1] = running(2, (1ULL << 63) - 64 * kMiB);
       },
       "memory allocation overflow"},
      {"total off by one", [](Snapshot& s) { s.TotalBytes += 1; }, "memory allocation total mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.change), c.want) << c.name;
}

TEST(Snapshot, MarshalMatchesAnIndependentDecoder) {
  Snapshot s = snapshotOf({Allocation{instanceID(1), "STARTING", "UNKNOWN", 2 * kGiB, 4, instanceID(9), 0},
                           Allocation{instanceID(2), "FREE", "ABSENT", 0, 1, "", 0}});
  auto bytes = Marshal(s);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Zeros are written out, as fields 4 and 7 of the second allocation show, while its empty
  // operation leaves field 6 out altogether.
  EXPECT_EQ(test::ProtocDecodeRaw(*bytes),
            "1: 7\n2: 1700000000123\n3: 1\n"
            "4 {\n  1: \"01890a5d-ac96-774b-bcce-b302099a0001\"\n  2: \"STARTING\"\n  3: \"UNKNOWN\"\n"
            "  4: 2147483648\n  5: 4\n  6: \"01890a5d-ac96-774b-bcce-b302099a0009\"\n  7: 0\n}\n"
            "4 {\n  1: \"01890a5d-ac96-774b-bcce-b302099a0002\"\n  2: \"FREE\"\n  3: \"ABSENT\"\n"
            "  4: 0\n  5: 1\n  7: 0\n}\n"
            "5: 2147483648\n");

  Snapshot incomplete = snapshotOf({});
  incomplete.Complete = false;
  // Field 3 is absent for an incomplete snapshot and field 4 for an empty list, but the total
  // appears even as 0.
  EXPECT_EQ(test::ProtocDecodeRaw(Marshal(incomplete).value()), "1: 7\n2: 1700000000123\n5: 0\n");

  // The allocations still add up to 2 GiB, so Marshal must pass on the error of Validate and give
  // no bytes.
  s.TotalBytes = 1;
  auto refused = Marshal(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "memory allocation total mismatch");
}

TEST(SafeDetails, AllOrNothing) {
  // The numbers come in as a float without a fraction, a signed integer and the largest count
  // allowed, 2^53 - 1.
  Details numbers{{"capacity_bytes", json::Value::Number("1024.0")},
                  {"deficit_bytes", json::Value::Int(5)},
                  {"requested_bytes", json::Value::Uint(9007199254740991ULL)},
                  {"reason", json::Value::String("STALE")},
                  {"observed_at", json::Value::String("2026-01-02T03:04:05.123Z")}};
  auto safe = SafeDetails(numbers);
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->at("capacity_bytes"), json::Value::Uint(1024));
  EXPECT_EQ(safe->at("deficit_bytes"), json::Value::Uint(5));
  EXPECT_EQ(safe->at("reason").string_value(), "STALE");

  Details seventeen;
  // A map holds a key once, so the index is appended to get seventeen separate entries.
  for (int i = 0; i < 17; ++i) seventeen.emplace(std::string("deficit_bytes") + std::to_string(i), json::Value::Uint(1));
  // Each map must be refused whole. 2^53 is one above the largest count, "stale" fails because the
  // match is case-sensitive, and in the last map the valid resource_kind is dropped together with
  // the unlisted path.
  Details unsafe[] = {
      {},
      seventeen,
      {{"reason", json::Value::String("stale")}},
      {{"deficit_bytes", json::Value::Uint(1ULL << 53)}},
      {{"deficit_bytes", json::Value::Int(-1)}},
      {{"deficit_bytes", json::Value::Number("1.5")}},
      {{"observed_at", json::Value::String("yesterday")}},
      {{"resource_kind", json::Value::String("MEMORY")}, {"path", json::Value::String("C:\\games")}},
  };
  for (const Details& d : unsafe) EXPECT_FALSE(SafeDetails(d)) << d.size();
}

}  // namespace
}  // namespace qb::gamehost::memorybudget
