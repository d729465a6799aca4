/*
 * Checks the file digests against the system's sha256sum and sha1sum, so the expected values come
 * from an independent implementation. The fixture writes a patterned file and opens it, the test
 * digests it, and the command line tool reads the same path. Later tests look at the descriptor's
 * offset afterwards to see how far a read went, which covers the size limit and cancellation.
 */
#include "base/crypto/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/encoding/hex.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::crypto {
namespace {

std::string Sha256sum(const std::string& command) {
  auto [status, out] = test::RunCommand(command);
  EXPECT_EQ(status, 0) << out;
  // The tool prints 64 hex digits, then the file name, which is cut off.
  return out.substr(0, 64);
}

class Sha256FileTest : public ::testing::Test {
 protected:
  // The file of size bytes written in the test folder, opened for reading.
  fs::File Make(std::size_t size) {
    std::string data(size, '\0');
    // The first term repeats every 256 bytes, so by itself it would make all 128 KiB blocks equal.
    // i / 977 grows by at least 134 from one block to the next, so a block that is skipped,
    // repeated or swapped changes the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    dir_.Write("data", data);
    auto root = fs::Dir::Open(dir_.path().string());
    EXPECT_TRUE(root) << root.error().Message();
    auto file = root->OpenFile(*fs::RelPath::Parse("data"));
    EXPECT_TRUE(file) << file.error().Message();
    return std::move(*file);
  }
  std::string Path() const { return dir_.File("data"); }

  test::TempDir dir_;
};

TEST_F(Sha256FileTest, MatchesSha256sumAcrossBlockSizes) {
  const std::size_t block = 128 * 1024;
  // Covers an empty file, both sides of a block's edge, and three full blocks with a tail of 17
  // bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 3 * block + 17}) {
    SCOPED_TRACE(size);
    fs::File file = Make(size);
    auto got = Sha256File(Background(), file);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(encoding::HexEncode(encoding::ByteView(got->sha256)), Sha256sum("sha256sum " + Path()));
  }
}

TEST_F(Sha256FileTest, HexDigestsMatchSha1sumAndSha256sum) {
  const std::size_t size = 3 * 128 * 1024 + 5;
  const struct {
    DigestAlgorithm algorithm;
    const char* tool;
    std::size_t hex;
  } cases[] = {{DigestAlgorithm::kSha1, "sha1sum ", 40}, {DigestAlgorithm::kSha256, "sha256sum ", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::File file = Make(size);
    auto got = HexFileDigest(Background(), file, c.algorithm);
    ASSERT_TRUE(got) << got.error().Message();
    auto [status, out] = test::RunCommand(std::string(c.tool) + Path());
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(*got, out.substr(0, c.hex));
  }
  fs::File file = Make(size);
  // The limit holds on the SHA-1 path too, which does not go through Sha256File.
  auto over = HexFileDigest(Background(), file, DigestAlgorithm::kSha1, {.max = size - 1});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), fs::ErrTooLarge)) << over.error().Message();
}

TEST_F(Sha256FileTest, ReadsFromTheCurrentOffset) {
  fs::File file = Make(200000);
  // Skipping 1000 of 200000 bytes leaves 199000. tail counts from 1, so +1001 starts at the same
  // byte as offset 1000.
  ASSERT_EQ(::lseek(file.fd(), 1000, SEEK_SET), 1000);
  auto got = Sha256File(Background(), file);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 199000u);
  EXPECT_EQ(encoding::HexEncode(encoding::ByteView(got->sha256)), Sha256sum("tail -c +1001 " + Path() + " | sha256sum"));
}

TEST_F(Sha256FileTest, MoreThanMaxIsTooLargeAndReadsOneBytePast) {
  const std::size_t size = 300000;
  {
    fs::File file = Make(size);
    // A file of exactly max bytes passes: the extra byte asked for is not there.
    auto exact = Sha256File(Background(), file, {.max = size});
    ASSERT_TRUE(exact) << exact.error().Message();
    EXPECT_EQ(exact->size, size);
  }
  fs::File file = Make(size);
  // max is 299999, so reading may go to 300000, which is the whole file and one byte too many.
  auto over = Sha256File(Background(), file, {.max = size - 1});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), fs::ErrTooLarge)) << over.error().Message();
  // A file that grows is not read to its end: the offset stops at max + 1.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(size));
  fs::File small = Make(10);
  // A limit of 0 still reads one byte, to tell an empty file from one with content.
  auto zero = Sha256File(Background(), small, {.max = 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(::lseek(small.fd(), 0, SEEK_CUR), 1);
}

TEST_F(Sha256FileTest, BlocksAreReportedAndAFailureOfTheCallerStopsTheRead) {
  fs::File file = Make(3 * 128 * 1024 + 5);
  std::vector<std::size_t> blocks;
  auto got = Sha256File(Background(), file, {.on_block = [&](std::size_t n) {
                                                blocks.push_back(n);
                                                return Error();
                                              }});
  ASSERT_TRUE(got) << got.error().Message();
  // 3 * 131072 + 5 bytes arrive as three full blocks and the rest.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{131072, 131072, 131072, 5}));

  const Error stop = Error::New("budget spent");
  fs::File again = Make(3 * 128 * 1024 + 5);
  int calls = 0;
  auto stopped = Sha256File(Background(), again, {.on_block = [&](std::size_t) {
                                                     ++calls;
                                                     return stop;
                                                   }});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), stop));
  // One call though three more blocks were left: the error ended the loop at once.
  EXPECT_EQ(calls, 1);
}

TEST_F(Sha256FileTest, ACancelledContextStopsBeforeTheNextBlock) {
  fs::File file = Make(3 * 128 * 1024);
  auto [ctx, cancel] = WithCancel(Background());
  auto got = Sha256File(ctx, file, {.on_block = [&](std::size_t) {
                                      cancel();
                                      return Error();
                                    }});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  // The first block was read and hashed before its callback cancelled; the check ahead of the
  // second read stopped the loop, so the offset stays at 131072.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 128 * 1024);
}

}  // namespace
}  // namespace qb::crypto
