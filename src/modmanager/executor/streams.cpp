#include "modmanager/executor/streams.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor {

namespace {

using Buffer = std::unique_ptr<std::byte[]>;

// Buffers are made on demand and kept for reuse; a few idle ones are enough
// for the operations that run at once.
class streamCopyBufferPool {
 public:
  Buffer take() {
    sync::MutexLock lock(mu_);
    if (free_.empty()) return Buffer(new std::byte[kStreamBufferBytes]);
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(Buffer b) {
    sync::MutexLock lock(mu_);
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  sync::Mutex mu_;
  std::vector<Buffer> free_ GUARDED_BY(mu_);
};

streamCopyBufferPool& pool() {
  static streamCopyBufferPool p;
  return p;
}

class shaWriter final : public ports::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    h_.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return data.size();
  }
  std::string hex() {
    auto d = h_.Final();
    return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
  }

 private:
  crypto::Sha256 h_;
};

}  // namespace

Result<std::size_t> bytesReader::Read(std::span<std::byte> buffer) {
  if (data_.empty()) {
    if (buffer.empty()) return std::size_t{0};
    return Fail(ports::ErrEndOfStream);
  }
  const std::size_t n = std::min(buffer.size(), data_.size());
  std::memcpy(buffer.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

copyResult copyWithStreamBuffer(ports::Writer& writer, ports::Reader& reader) {
  Buffer buf = pool().take();
  std::span<std::byte> span(buf.get(), kStreamBufferBytes);
  copyResult out;
  int emptyReads = 0;
  for (;;) {
    auto n = reader.Read(span);
    if (!n) {
      if (!Is(n.error(), ports::ErrEndOfStream)) out.err = n.error();
      break;
    }
    // A reader that keeps answering nothing neither ends nor fails: give up
    // on it by the rule checkedReader keeps, rather than spin.
    if (*n == 0) {
      if (++emptyReads >= kMaxEmptyReads) {
        out.err = ErrNoProgress;
        break;
      }
      continue;
    }
    emptyReads = 0;
    auto w = writer.Write(span.first(*n));
    if (w) out.bytes += *w;
    if (!w) {
      out.err = w.error();
      break;
    }
    if (*w != *n) {
      out.err = Error::New("short write");
      break;
    }
  }
  pool().give(std::move(buf));
  return out;
}

Result<std::size_t> checkedReader::counted(Result<std::size_t> r) {
  if (!r || *r > 0) {
    emptyReads_ = 0;
  } else if (++emptyReads_ >= kMaxEmptyReads) {
    return Fail(ErrNoProgress);
  }
  return r;
}

Result<std::size_t> checkedReader::Read(std::span<std::byte> buffer) {
  if (Error err = ctx_.Err()) return Fail(err);
  if (buffer.empty()) return std::size_t{0};
  if (remaining_ > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(remaining_)));
    auto r = source_.Read(buffer.first(want));
    if (r) remaining_ -= static_cast<std::int64_t>(std::min(*r, want));
    return counted(std::move(r));
  }
  // The budget is spent: a further byte means the stream is too long.
  std::byte probe[1];
  auto r = source_.Read(probe);
  if (r && *r > 0) return Fail(domain::CodeFileConflict.AsError());
  return counted(std::move(r));
}

Result<std::size_t> limitedReader::Read(std::span<std::byte> buffer) {
  if (left_ <= 0) return Fail(ports::ErrEndOfStream);
  if (buffer.empty()) return std::size_t{0};
  auto r = source_.Read(buffer.first(std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(left_))));
  if (r) left_ -= static_cast<std::int64_t>(*r);
  return r;
}

Result<domain::Digest> digestStream(const Context& ctx, ports::Reader& reader, std::int64_t maxBytes) {
  streamMeasure m = QB_TRY(measureStream(ctx, reader, maxBytes));
  return m.digest;
}

Result<streamMeasure> measureStream(const Context& ctx, ports::Reader& reader, std::int64_t maxBytes) {
  checkedReader guarded(ctx, reader, maxBytes);
  shaWriter sink;
  copyResult c = copyWithStreamBuffer(sink, guarded);
  if (c.err) return Fail(c.err);
  return streamMeasure{domain::Digest(sink.hex()), c.bytes};
}

}  // namespace qb::modmanager::executor
