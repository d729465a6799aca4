// Plain TCP and UDP clients to game servers on this machine: every query of
// a running game server goes to 127.0.0.1 on one of the instance's ports.
// Only IPv4 addresses are dialled; nothing here resolves names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "platform/loopback_peer.h"

namespace qb::gamehost {

// A read or write that passed the connection's deadline.
inline const Error ErrIOTimeout = Error::New("i/o timeout");
// Any use of a connection after Close.
inline const Error ErrConnClosed = Error::New("use of closed network connection");
// Reads that ran out of data: none at all, or part of what was needed.
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// A write that took fewer bytes than it was given.
inline const Error ErrShortWrite = Error::New("short write");

// A connected stream. Close may be called from any thread at any time; it
// wakes a Read or Write in progress, which then fails.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Up to buffer.size() bytes; 0 only at the end of the stream.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // All of data, or an error with how much went out before it.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // The instant after which reads and writes fail with ErrIOTimeout.
  virtual Error SetDeadline(Time deadline) = 0;
  virtual Error Close() = 0;
};

// Connects to an "a.b.c.d:port" address, bounded by the context. The
// deadline of the connection is measured on the system clock. For queries
// that send nothing secret: a password goes only through DialProvenTCP.
Result<std::shared_ptr<StreamConn>> DialTCP(const Context& ctx, std::string_view address);

// Connects to "127.0.0.1:port" and hands the connection over only once its
// other end is proven to be owner's (platform::DialProvenLoopbackTCP).
Result<std::shared_ptr<StreamConn>> DialProvenTCP(const Context& ctx, std::string_view address,
                                                  const platform::LoopbackOwner& owner);

// Exactly buffer.size() bytes: ErrEOF when the stream ended before the
// first, ErrUnexpectedEOF when it ended in the middle.
Error ReadFull(StreamConn& conn, std::span<std::uint8_t> buffer);

// A UDP socket bound to 127.0.0.1 on a port the system picks, talking to one
// loopback port.
class LoopbackUDP {
 public:
  static Result<std::unique_ptr<LoopbackUDP>> Open(std::uint16_t port);
  ~LoopbackUDP();
  LoopbackUDP(const LoopbackUDP&) = delete;
  LoopbackUDP& operator=(const LoopbackUDP&) = delete;

  Error SetDeadline(Time deadline);
  Error Send(std::span<const std::uint8_t> datagram);
  // One datagram, cut to the buffer's size.
  Result<std::size_t> Receive(std::span<std::uint8_t> buffer, const Context& ctx);

 private:
  explicit LoopbackUDP(int fd) : fd_(fd) {}
  int fd_;
  std::optional<Time> deadline_;
};

}  // namespace qb::gamehost
