#include <algorithm>
#include <array>

#include "base/crypto/secret.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc {
namespace {

// Up to this payload size a frame is copied behind its header and written
// whole; a larger one goes out as header and payload.
constexpr std::size_t kOneWriteFrameBytes = 64 * 1024;
// A FrameReader's buffer: room for many small frames, so a client's
// requests sent together are taken with one read.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

std::uint32_t frameLength(std::span<const std::uint8_t> header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

std::array<std::uint8_t, 4> frameHeader(std::size_t size) {
  const auto length = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

}  // namespace

Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.Read(buffer.subspan(done));
    if (!n || *n == 0) {
      Error err = n ? ErrEndOfStream : n.error();
      if (err == ErrEndOfStream && done > 0) return ErrUnexpectedEndOfStream;
      return err;
    }
    done += *n;
  }
  return {};
}

Error writeAll(Writer& writer, ByteView data) {
  while (!data.empty()) {
    auto n = writer.Write(data);
    if (!n) return n.error();
    if (*n == 0) return ErrShortWrite;
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

Result<Bytes> ReadFrame(Reader& reader) {
  std::array<std::uint8_t, 4> header{};
  QB_CHECK(ReadFull(reader, header));
  const std::uint32_t length = frameLength(header);
  if (length == 0 || length > MaximumFrameBytes) return Fail(ErrInvalidFrameLength);
  Bytes payload(length);
  if (Error err = ReadFull(reader, payload)) {
    crypto::Wipe(payload);
    // The header promised a payload, so its absence is a cut frame, not a
    // clean end of the session.
    if (err == ErrEndOfStream) err = ErrUnexpectedEndOfStream;
    return Fail(Wrap(err, "read IPC frame payload: %w"));
  }
  return payload;
}

Error AppendFrame(Bytes& out, ByteView payload) {
  if (payload.empty() || payload.size() > MaximumFrameBytes) return ErrInvalidFrameLength;
  const std::array<std::uint8_t, 4> header = frameHeader(payload.size());
  const std::size_t size = out.size() + header.size() + payload.size();
  if (size > out.capacity()) {
    // Grown by hand, so that the frames already there (answers, which may
    // be secret) leave no copy in the block given back.
    Bytes grown;
    grown.reserve(std::max(size, 2 * out.capacity()));
    grown.assign(out.begin(), out.end());
    crypto::Wipe(out);
    out.swap(grown);
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

FrameReader::FrameReader(Reader& reader) : reader_(reader), buffer_(kReadAheadBytes) {}

FrameReader::~FrameReader() { crypto::Wipe(buffer_); }

void FrameReader::Forget() {
  crypto::Wipe(std::span(buffer_).subspan(handed_, start_ - handed_));
  handed_ = start_;
}

bool FrameReader::FrameBuffered() const {
  if (buffered() < 4) return false;
  return buffered() - 4 >= frameLength(std::span(buffer_).subspan(start_, 4));
}

Result<ByteView> FrameReader::Next() {
  // What was handed out last is no longer needed: move the rest to the front
  // when the room behind it runs short, and give a buffer grown for a large
  // frame back once it is empty (all of it wiped by then).
  Forget();
  if (start_ == end_) {
    handed_ = start_ = end_ = 0;
    if (buffer_.size() > kReadAheadBytes) Bytes(kReadAheadBytes).swap(buffer_);
  }
  std::size_t need = 4;
  for (;;) {
    if (buffered() >= 4) {
      const std::uint32_t length = frameLength(std::span(buffer_).subspan(start_, 4));
      if (length == 0 || length > MaximumFrameBytes) return Fail(ErrInvalidFrameLength);
      need = 4 + std::size_t{length};
      if (buffered() >= need) break;
    }
    if (buffer_.size() - start_ < need) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      // The bytes moved leave no copy behind them.
      crypto::Wipe(std::span(buffer_).subspan(end_ - start_, start_));
      end_ -= start_;
      handed_ = start_ = 0;
      if (buffer_.size() < need) {
        // Grown by hand, so that the old block is wiped before it is freed.
        Bytes grown(need);
        std::copy_n(buffer_.begin(), end_, grown.begin());
        crypto::Wipe(buffer_);
        buffer_.swap(grown);
      }
    }
    auto n = reader_.Read(std::span(buffer_).subspan(end_));
    if (!n || *n == 0) {
      Error err = n ? ErrEndOfStream : n.error();
      if (buffered() < 4) {
        if (err == ErrEndOfStream && buffered() > 0) return Fail(ErrUnexpectedEndOfStream);
        return Fail(err);
      }
      // The header promised a payload, so its absence is a cut frame, not a
      // clean end of the session.
      if (err == ErrEndOfStream) err = ErrUnexpectedEndOfStream;
      return Fail(Wrap(err, "read IPC frame payload: %w"));
    }
    end_ += std::min(*n, buffer_.size() - end_);
  }
  ByteView payload = std::span<const std::uint8_t>(buffer_).subspan(start_ + 4, need - 4);
  start_ += need;
  return payload;
}

Error WriteFrame(Writer& writer, ByteView payload) {
  if (payload.empty() || payload.size() > MaximumFrameBytes) return ErrInvalidFrameLength;
  const std::array<std::uint8_t, 4> header = frameHeader(payload.size());
  // A small frame leaves in one write: a header written alone wakes the
  // reader for four bytes, and it waits again for the rest.
  if (payload.size() <= kOneWriteFrameBytes) {
    Bytes frame;
    (void)AppendFrame(frame, payload);
    ByteView rest = frame;
    Error err;
    while (!rest.empty() && !err) {
      auto n = writer.Write(rest);
      err = !n ? n.error() : *n == 0 ? ErrShortWrite : Error();
      if (err) {
        const bool inHeader = frame.size() - rest.size() < header.size();
        err = Wrap(err, inHeader ? "write IPC frame header: %w" : "write IPC frame payload: %w");
      } else {
        rest = rest.subspan(std::min(*n, rest.size()));
      }
    }
    // The copy is the payload's, which may be secret.
    crypto::Wipe(frame);
    return err;
  }
  if (Error err = writeAll(writer, header)) return Wrap(err, "write IPC frame header: %w");
  if (Error err = writeAll(writer, payload)) return Wrap(err, "write IPC frame payload: %w");
  return {};
}

}  // namespace qb::desktop::ipc
