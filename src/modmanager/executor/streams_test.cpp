/*
 * Drives digestStream and copyWithStreamBuffer with a scripted in-memory source and checks the
 * digest, the bytes copied and the error that ends a run. The source can stall with empty reads
 * before it yields its text in pieces, and it counts the calls made to it. That count lets the
 * tests prove when reading stopped, not just that it failed. Expected digests are computed from
 * the whole text in one go, independently of the streaming path.
 */
#include "modmanager/executor/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"

namespace qb::modmanager::executor {
namespace {

using domain::CodeFileConflict;
using domain::CodeWriteFailed;

// Hands out its text in small pieces, after a number of empty reads.
class scriptedReader final : public ports::Reader {
 public:
  explicit scriptedReader(std::string data, int emptyFirst = 0, std::size_t chunk = 7)
      : data_(std::move(data)), empty_(emptyFirst), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Counted before any early return, so empty reads and the one that reports the end are
    // included.
    ++calls;
    if (empty_ > 0) {
      --empty_;
      // A successful read of zero bytes, distinct from the end of the stream, which is an error
      // value here.
      return std::size_t{0};
    }
    if (pos_ == data_.size()) return Fail(ports::ErrEndOfStream);
    // The smallest of the three bounds wins: "abc" with the default chunk of 7 gives 3 bytes, and
    // the next call reports the end.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int calls = 0;

 private:
  std::string data_;
  int empty_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::string sha(std::string_view s) {
  auto d = crypto::Sha256Sum(s);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

TEST(DigestStream, BudgetIsInclusive) {
  std::string data(300000, 'x');  // more than one pooled buffer
  scriptedReader exact(data, 0, 100000);
  auto d = digestStream(Background(), exact, static_cast<std::int64_t>(data.size()));
  // Fatal on failure, since the next check dereferences d.
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->String(), sha(data));

  scriptedReader longer(data, 0, 100000);
  // A budget of 299999 for 300000 bytes: a single byte too many must be refused, not cut off.
  auto over = digestStream(Background(), longer, static_cast<std::int64_t>(data.size()) - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(HasCode(over.error(), CodeFileConflict));
}

TEST(DigestStream, ZeroBudget) {
  scriptedReader empty("");
  auto d = digestStream(Background(), empty, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->String(), sha(""));
  scriptedReader one("a");
  auto r = digestStream(Background(), one, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasCode(r.error(), CodeFileConflict));
}

TEST(DigestStream, StalledSourceEnds) {
  scriptedReader stalls("abc", 1000);
  auto r = digestStream(Background(), stalls, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoProgress));
  // Exactly the limit: the read that reaches it is the last one made.
  EXPECT_EQ(stalls.calls, kMaxEmptyReads);
  EXPECT_TRUE(HasCode(modFileError(r.error()), CodeWriteFailed));

  // Fewer empty reads in a row than the limit are tolerated.
  scriptedReader hesitant("abc", kMaxEmptyReads - 1);
  auto ok = digestStream(Background(), hesitant, 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->String(), sha("abc"));
}

// The copy itself, with no guard in front of the reader, stops on a reader
// that answers nothing forever instead of spinning.
TEST(CopyWithStreamBuffer, ReaderThatReturnsNothingEnds) {
  struct sink final : ports::Writer {
    std::string got;
    Result<std::size_t> Write(std::span<const std::byte> data) override {
      got.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }
  };
  sink out;
  // With over a billion empty reads queued, the end of the stream is never reached in practice, so
  // only the limit can stop the copy.
  scriptedReader never("", 1 << 30);
  copyResult c = copyWithStreamBuffer(out, never);
  EXPECT_TRUE(Is(c.err, ErrNoProgress)) << c.err.Message();
  EXPECT_EQ(never.calls, kMaxEmptyReads);

  // Data between the empty reads starts the count again.
  sink whole;
  scriptedReader hesitant("abc", kMaxEmptyReads - 1);
  copyResult ok = copyWithStreamBuffer(whole, hesitant);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(whole.got, "abc");
  EXPECT_EQ(ok.bytes, 3u);
}

TEST(DigestStream, CancelledContextStopsAtNextRead) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  scriptedReader r("abc");
  auto d = digestStream(ctx, r, 10);
  ASSERT_FALSE(d);
  EXPECT_EQ(modFileError(d.error()), ErrCanceled);
  // Zero calls prove that the context is consulted before the source is touched.
  EXPECT_EQ(r.calls, 0);
}

}  // namespace
}  // namespace qb::modmanager::executor
