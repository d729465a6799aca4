/*
 * Checks UUID parsing, formatting, bit layout and ordering against fixed texts and controlled
 * inputs. A random source that repeats one byte, or reports an error, makes the version and
 * variant bits and the failure path predictable. The UUIDv7 fixture drives a generator from a
 * clock the tests move by hand, while its random bytes still come from the system source. The
 * closing tests run the two version-7 text checks over texts that differ in version, variant, case
 * or shape.
 */
#include "base/uuid/uuid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qb::uuid {
namespace {

// Fills the whole buffer with one byte value and then returns the stored error. The default Error
// counts as success; with another one the buffer is filled all the same, so only the returned
// error tells the caller of the failure.
class fixedRandom final : public crypto::RandomSource {
 public:
  explicit fixedRandom(uint8_t value, Error err = {}) : value_(value), err_(std::move(err)) {}
  Error Fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), value_);
    return err_;
  }

 private:
  uint8_t value_;
  Error err_;
};

TEST(UUIDText, ParseAcceptsOnlyCanonicalLowerCase) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"018f3a4e-7b1c-7d2e-9f00-0123456789ab", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"018F3A4E-7B1C-7D2E-9F00-0123456789AB", false},  // upper case
      {"018f3a4e-7b1c-7d2e-9f00-0123456789aB", false},  // one upper-case digit
      {"{018f3a4e-7b1c-7d2e-9f00-0123456789ab}", false},
      {"urn:uuid:018f3a4e-7b1c-7d2e-9f00-0123456789ab", false},
      {"018f3a4e7b1c7d2e9f000123456789ab", false},       // no hyphens
      {"018f3a4e-7b1c7d2e-9f00-0123456789ab-", false},   // hyphen moved
      {"018f3a4e-7b1c-7d2e-9f00-0123456789a", false},    // short
      {"018f3a4e-7b1c-7d2e-9f00-0123456789abc", false},  // long
      {"018f3a4e-7b1c-7d2e-9f00-0123456789ag", false},   // not hex
      {"018f3a4e-7b1c-7d2e-9f00+0123456789ab", false},
      {" 018f3a4e-7b1c-7d2e-9f00-0123456789a", false},
      {"", false},
  };
  // Both entry points see each text, so ValidCanonical and Parse cannot drift apart, and accepted
  // text must format back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidCanonical(c.text), c.ok) << c.text;
    auto id = Parse(c.text);
    // Stops the test on a mismatch, so the branches below read the value or the error that the row
    // expects.
    ASSERT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      EXPECT_EQ(id->String(), c.text);
    } else {
      EXPECT_TRUE(Is(id.error(), ErrInvalidUUID));
    }
  }
}

TEST(UUIDText, BytesAndTextAgree) {
  auto id = Parse("018f3a4e-7b1c-7d2e-9f00-0123456789ab");
  ASSERT_TRUE(id);
  const std::array<uint8_t, 16> want = {0x01, 0x8f, 0x3a, 0x4e, 0x7b, 0x1c, 0x7d, 0x2e,
                                        0x9f, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
  // The first and last bytes differ, as do their neighbours, so a swapped pair or a skipped hyphen
  // would show here.
  EXPECT_EQ(id->Bytes(), want);
  EXPECT_EQ(id->Version(), 7);
  EXPECT_EQ(id->GetVariant(), Variant::RFC4122);
  EXPECT_TRUE(id->IsV7());
  EXPECT_EQ(*UUID::FromBytes(want), *id);

  const uint8_t fifteen[15] = {};
  auto short_id = UUID::FromBytes(fifteen);
  ASSERT_FALSE(short_id);
  EXPECT_TRUE(Is(short_id.error(), ErrInvalidUUID));

  // Variant bits 11 and a version-4 UUID are not version 7.
  EXPECT_EQ(Parse("018f3a4e-7b1c-7d2e-cf00-0123456789ab")->GetVariant(), Variant::Microsoft);
  // Digit e is binary 1110, so the version is still 7 and only the variant makes IsV7 false; the
  // next line turns it round, with a good variant and version 4.
  EXPECT_FALSE(Parse("018f3a4e-7b1c-7d2e-ef00-0123456789ab")->IsV7());
  EXPECT_FALSE(Parse("018f3a4e-7b1c-4d2e-9f00-0123456789ab")->IsV7());
}

TEST(UUIDv4, SetsVersionAndVariantBits) {
  // All-zero and all-one input shows that bits are both set and cleared: byte 6 becomes 0x40 or
  // 0x4f, and byte 8 becomes 0x80 or 0xbf.
  for (uint8_t fillByte : {uint8_t{0x00}, uint8_t{0xff}}) {
    fixedRandom random(fillByte);
    auto id = NewV4(random);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Version(), 4);
    EXPECT_EQ(id->GetVariant(), Variant::RFC4122);
    const std::string text = id->String();
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(std::string_view("89ab").find(text[19]) != std::string_view::npos) << text;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewV4();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Version(), 4);
    EXPECT_EQ(id->GetVariant(), Variant::RFC4122);
    // insert reports false for a value already in the set, so a repeated identifier fails here.
    EXPECT_TRUE(seen.insert(id->String()).second);
  }
}

TEST(UUIDRandom, FailureIsReturned) {
  const Error broken = Error::New("entropy gone");
  fixedRandom random(0, broken);
  auto id = NewV4(random);
  ASSERT_FALSE(id);
  EXPECT_TRUE(Is(id.error(), broken));
  // The clock works, so the error can come only from the random source.
  V7Generator gen([] { return FromUnixMilli(1); }, random);
  auto v7 = gen.New();
  ASSERT_FALSE(v7);
  EXPECT_TRUE(Is(v7.error(), broken));
}

// Each test gets a fresh fixture, so its generator has no earlier timestamp. The generator reads
// now_ms through this at every call, which is why moving now_ms moves its clock. now_ms is
// declared first so that it is built before gen and destroyed after it, and it is atomic because
// the concurrent test reads it from several threads.
class UUIDv7 : public ::testing::Test {
 protected:
  // 2024-05-01T10:20:30.123Z
  std::atomic<int64_t> now_ms{1714558830123};
  V7Generator gen{[this] { return FromUnixMilli(now_ms.load()); }};

  // On failure this records the error and returns the nil UUID, so the calling test goes on.
  UUID next() {
    auto id = gen.New();
    EXPECT_TRUE(id);
    return id.value_or(UUID());
  }
  // Rebuilds the 48-bit timestamp from bytes 0 to 5, highest first: 0x01 then 0x8f gives 0x018f,
  // or 399, after two steps.
  static int64_t timestampOf(const UUID& id) {
    int64_t ms = 0;
    for (size_t i = 0; i < 6; ++i) ms = ms << 8 | id.Bytes()[i];
    return ms;
  }
};

TEST_F(UUIDv7, StrictlyIncreasesWithinAndAcrossMilliseconds) {
  UUID prev = next();
  EXPECT_TRUE(prev.IsV7());
  EXPECT_EQ(timestampOf(prev), now_ms.load());
  for (int step = 0; step < 3; ++step) {
    for (int i = 0; i < 2000; ++i) {
      const UUID id = next();
      ASSERT_TRUE(id.IsV7());
      ASSERT_LT(prev, id) << prev.String() << " " << id.String();
      // Text order is byte order, so sorted text keeps creation order too.
      ASSERT_LT(prev.String(), id.String());
      // 2000 steps are far below the 2^41 the counter has room for, so the timestamp must not run
      // ahead of the clock.
      ASSERT_EQ(timestampOf(id), now_ms.load());
      prev = id;
    }
    // The next identifier gets a new random seed that may be lower than the last counter, so here
    // the order rests on the timestamp. prev carries over to check that crossing.
    now_ms += 1;
  }
}

TEST_F(UUIDv7, KeepsOrderWhenTheClockStepsBack) {
  const UUID first = next();
  // With the clock 5000 ms behind, the generator must keep its last timestamp and count up.
  now_ms -= 5000;
  const UUID second = next();
  EXPECT_LT(first, second);
  EXPECT_EQ(timestampOf(second), timestampOf(first));
  // Going back 5000 and forward 5001 lands one millisecond past the start, which is enough to
  // leave the held timestamp.
  now_ms += 5001;
  const UUID third = next();
  EXPECT_LT(second, third);
  EXPECT_EQ(timestampOf(third), timestampOf(first) + 1);
}

TEST_F(UUIDv7, ConcurrentCallersGetDistinctIncreasingIdentifiers) {
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, so each thread appends only to its own inner vector and the
  // outer one never moves.
  std::vector<std::vector<UUID>> got(kThreads);
  {
    // The jthreads join when this scope ends, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(next());
      });
    }
  }
  std::set<UUID> all;
  for (const auto& ids : got) {
    // Order is checked within each thread only, since nothing records how the threads' calls
    // interleaved.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  // Duplicates would collapse in the set, leaving fewer than 4 * 500 = 2000.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(UUIDv7Process, UsesTheSystemClock) {
  const int64_t before = UnixMilli(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  auto a = NewV7();
  auto b = NewV7();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->IsV7());
  // Holds even when both calls fall in one millisecond, because the shared generator counts up.
  EXPECT_LT(*a, *b);
  int64_t ms = 0;
  for (size_t i = 0; i < 6; ++i) ms = ms << 8 | a->Bytes()[i];
  // Equality is allowed, as the clock may still be in the same millisecond.
  EXPECT_GE(ms, before);
}

}  // namespace
}  // namespace qb::uuid

namespace qb::uuid {
namespace {

// The one version-7 text check every identifier field uses, and the same
// without the variant, which the game host's storage, port preflight and
// query messages take.
TEST(ValidCanonicalV7Test, VersionVariantAndCase) {
  // The two expectations differ only in rows whose sole flaw is the variant digit; wherever want
  // is true, anyVariant is true too.
  struct Case {
    const char* text;
    bool want;            // ValidCanonicalV7
    bool anyVariant;      // ValidCanonicalV7AnyVariant
  } cases[] = {
      {"018f3a4e-7b1c-7d2e-8f00-0123456789ab", true, true},
      {"018f3a4e-7b1c-7d2e-9f00-0123456789ab", true, true},
      {"018f3a4e-7b1c-7d2e-af00-0123456789ab", true, true},
      {"018f3a4e-7b1c-7d2e-bf00-0123456789ab", true, true},
      {"018f3a4e-7b1c-7d2e-cf00-0123456789ab", false, true},  // Microsoft variant
      {"018f3a4e-7b1c-7d2e-ff00-0123456789ab", false, true},  // future variant
      {"018f3a4e-7b1c-7d2e-7f00-0123456789ab", false, true},  // NCS variant
      {"018f3a4e-7b1c-7d2e-0f00-0123456789ab", false, true},
      {"018f3a4e-7b1c-4d2e-9f00-0123456789ab", false, false},  // version 4
      {"018F3A4E-7B1C-7D2E-9F00-0123456789AB", false, false},  // upper case
      {"{018f3a4e-7b1c-7d2e-9f00-0123456789ab}", false, false},
      {"urn:uuid:018f3a4e-7b1c-7d2e-9f00-0123456789ab", false, false},
      {"018f3a4e7b1c7d2e9f000123456789ab", false, false},
      {"018f3a4e7b1c-7d2e-9f00-0123456789ab0", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidCanonicalV7(c.text), c.want) << c.text;
    EXPECT_EQ(ValidCanonicalV7AnyVariant(c.text), c.anyVariant) << c.text;
  }
}

TEST(UUIDv7Test, Decode) {
  const char* text = "01890a5d-ac96-774b-bcce-b302099a8057";
  EXPECT_TRUE(ValidCanonicalV7(text));
  auto d = Parse(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Bytes()[0], 0x01);
  // The last pair of digits lands in byte 15 only if all four hyphens were skipped.
  EXPECT_EQ(d->Bytes()[15], 0x57);
  EXPECT_FALSE(ValidCanonicalV7("01890a5d-ac96-474b-bcce-b302099a8057")) << "version 4";
  EXPECT_FALSE(ValidCanonicalV7("01890A5D-AC96-774B-BCCE-B302099A8057")) << "upper case";
  // Digit f is binary 1111, so its top bits are 11 where the check needs 10.
  EXPECT_FALSE(ValidCanonicalV7("01890a5d-ac96-774b-fcce-b302099a8057")) << "variant bits 11";
  EXPECT_FALSE(ValidCanonicalV7("01890a5dac96774bbcceb302099a8057")) << "no hyphens";
  EXPECT_FALSE(ValidCanonicalV7("01890a5d-ac96-774b-bcce-b302099a805g"));
  EXPECT_FALSE(ValidCanonicalV7("01890a5d_ac96-774b-bcce-b302099a8057"));
}

}  // namespace
}  // namespace qb::uuid
