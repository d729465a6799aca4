// The byte stream a desktop IPC session runs over: the accepted local socket
// in the service, a socket pair in tests. Frames are read from and written to
// it; closing it is how a blocked read is ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::desktop::ipc {

class NativePeerSource;

using encoding::ByteView;
using encoding::Bytes;

// The peer ended the stream cleanly (nothing was cut short).
inline const Error ErrEndOfStream = Error::New("EOF");
// The stream ended in the middle of something that had to be read whole.
inline const Error ErrUnexpectedEndOfStream = Error::New("unexpected EOF");
// A writer accepted no bytes and reported no error.
inline const Error ErrShortWrite = Error::New("short write");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buffer (which is not empty) and returns how
  // many; ErrEndOfStream once the peer has ended the stream. A return of 0
  // without an error is taken as the end of the stream.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of data (which is not empty) and returns how many bytes were
  // taken; a short count is not an error (callers loop).
  virtual Result<std::size_t> Write(ByteView data) = 0;
};

// One connection. One Read and one Write may run at the same time on
// different threads. Close may be called from any thread, at any time and
// more than once (later calls return success); it must make a Read or Write
// blocked on another thread fail promptly.
class Stream : public Reader, public Writer {
 public:
  virtual Error Close() = 0;
  // Blocks until the peer has hung up (it ended the connection in both
  // directions, so it will read nothing more) or the stream is closed. The
  // end of what the peer sends is not a hang-up: a client that has written
  // its last request may still be reading the answers.
  virtual Error WaitHangUp() = 0;
  // The stream's optional role of a known peer process (native_peer.h);
  // null when the peer is not known. Part of the stream, so that a wrapper
  // cannot drop it unseen.
  virtual NativePeerSource* NativePeer() = 0;
};

// Reads exactly buffer.size() bytes. An end of stream before the first byte
// is returned as it came (ErrEndOfStream); after some bytes it becomes
// ErrUnexpectedEndOfStream. Other read errors are returned unchanged.
Error ReadFull(Reader& reader, std::span<std::uint8_t> buffer);

// Writes every byte of data, looping over partial writes. A write error is
// returned unchanged; a write that takes 0 bytes gives ErrShortWrite.
Error writeAll(Writer& writer, ByteView data);

}  // namespace qb::desktop::ipc
