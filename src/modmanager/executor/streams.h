// Bounded, cancellable reading shared by every managed file operation: a
// reader that enforces a byte budget and notices a stalled source, a copy
// through pooled 256 KiB buffers, and the SHA-256 of a stream built on both.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor {

inline constexpr std::size_t kStreamBufferBytes = 262144;
// Consecutive reads with neither data nor an error after which a source
// counts as stalled.
inline constexpr int kMaxEmptyReads = 100;

// A source that keeps returning nothing: it neither ends nor fails.
inline const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");

struct copyResult {
  std::uint64_t bytes = 0;
  Error err;  // the first error other than the end of the source
};

// Copies until the reader ends, through a buffer from the process-wide pool.
// kMaxEmptyReads reads in a row that give neither data nor an error end the
// copy with ErrNoProgress.
copyResult copyWithStreamBuffer(ports::Writer& writer, ports::Reader& reader);

// A reader over bytes held in memory (the caller keeps them alive).
class bytesReader final : public ports::Reader {
 public:
  explicit bytesReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;

 private:
  std::string_view data_;
};

// Reads at most `remaining` bytes from the source and fails with
// MOD_FILE_CONFLICT when the source holds more; one reading thread.
class checkedReader final : public ports::Reader {
 public:
  checkedReader(Context ctx, ports::Reader& source, std::int64_t remaining)
      : ctx_(std::move(ctx)), source_(source), remaining_(remaining) {}

  Result<std::size_t> Read(std::span<std::byte> buffer) override;

 private:
  Result<std::size_t> counted(Result<std::size_t> r);

  Context ctx_;
  ports::Reader& source_;
  std::int64_t remaining_;
  int emptyReads_ = 0;
};

// At most n bytes of a reader, then the end; left() says how many of the n
// were not read.
class limitedReader final : public ports::Reader {
 public:
  limitedReader(ports::Reader& source, std::int64_t n) : source_(source), left_(n) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;
  std::int64_t left() const { return left_; }

 private:
  ports::Reader& source_;
  std::int64_t left_;
};

// The SHA-256 of the whole stream, which may hold at most maxBytes; the
// copy's error unchanged otherwise.
Result<domain::Digest> digestStream(const Context& ctx, ports::Reader& reader, std::int64_t maxBytes);

struct streamMeasure {
  domain::Digest digest;
  std::uint64_t size = 0;
};
// The SHA-256 and length of the whole stream, which may hold at most
// maxBytes (MOD_FILE_CONFLICT beyond); the copy's error unchanged otherwise.
Result<streamMeasure> measureStream(const Context& ctx, ports::Reader& reader, std::int64_t maxBytes);


}  // namespace qb::modmanager::executor
