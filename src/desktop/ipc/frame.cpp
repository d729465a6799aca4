#include <algorithm>
#include <array>

#include "desktop/ipc/envelope.h"
#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc {
namespace {

// Up to this payload size a frame is copied behind its header and written
// whole; a larger one goes out as header and payload.
constexpr std::size_t kOneWriteFrameBytes = 64 * 1024;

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
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                               static_cast<std::uint32_t>(header[1]) << 8 |
                               static_cast<std::uint32_t>(header[2]) << 16 |
                               static_cast<std::uint32_t>(header[3]) << 24;
  if (length == 0 || length > MaximumFrameBytes) return Fail(ErrInvalidFrameLength);
  Bytes payload(length);
  if (Error err = ReadFull(reader, payload)) {
    // The header promised a payload, so its absence is a cut frame, not a
    // clean end of the session.
    if (err == ErrEndOfStream) err = ErrUnexpectedEndOfStream;
    return Fail(Wrap(err, "read IPC frame payload: %w"));
  }
  return payload;
}

Error WriteFrame(Writer& writer, ByteView payload) {
  if (payload.empty() || payload.size() > MaximumFrameBytes) return ErrInvalidFrameLength;
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  // A small frame leaves in one write: a header written alone wakes the
  // reader for four bytes, and it waits again for the rest.
  if (payload.size() <= kOneWriteFrameBytes) {
    Bytes frame;
    frame.reserve(header.size() + payload.size());
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    ByteView rest = frame;
    while (!rest.empty()) {
      auto n = writer.Write(rest);
      Error err = !n ? n.error() : *n == 0 ? ErrShortWrite : Error();
      if (err) {
        const bool inHeader = frame.size() - rest.size() < header.size();
        return Wrap(err, inHeader ? "write IPC frame header: %w" : "write IPC frame payload: %w");
      }
      rest = rest.subspan(std::min(*n, rest.size()));
    }
    return {};
  }
  if (Error err = writeAll(writer, header)) return Wrap(err, "write IPC frame header: %w");
  if (Error err = writeAll(writer, payload)) return Wrap(err, "write IPC frame payload: %w");
  return {};
}

}  // namespace qb::desktop::ipc
