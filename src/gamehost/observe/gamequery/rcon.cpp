/*
 * Speaks the console protocol over a stream connection: it frames and parses packets, logs in,
 * sends one command and collects the reply. The exported calls check their arguments, have
 * establishRCONSession dial and authenticate, and then close the connection and run the session's
 * cleanup. The command path also hands the connection to a reply reader that decides where the
 * reply ends. One session context bounds all of it, through both a socket deadline and a watchdog
 * that closes the connection. Failures after the argument check are labelled with the stage they
 * happened in.
 */
#include "gamehost/observe/gamequery/rcon.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto/secret.h"

namespace qb::gamehost {
namespace {

// The header fields after the size (identifier, type) and the two closing
// zero bytes: a size field is the body length plus this.
constexpr std::size_t kPacketOverhead = 10;
// A bounded reader with body limit L accepts size fields up to L + 14.
constexpr std::size_t kBoundSlack = 14;
constexpr std::size_t kListFragmentLimit = 64;
// Applies alongside the fragment limit, and either can trip first. Sixty-three fragments of 4,100
// bytes make 258,300 and pass, but a 64th of that size would reach 262,400 and is refused.
constexpr std::size_t kListBytesLimit = 262144;
constexpr int kResponseReads = 4;
// Up to 64 fragments, then the echoed barrier and its closing packet.
constexpr int kListReads = 66;
// Up to 64 fragments, then the single reply to the barrier command.
constexpr int kARKListReads = 65;
// The explicit length is needed because the literal starts with a zero byte; without it the view
// would be empty.
constexpr std::string_view kListBarrierClose("\x00\x01\x00\x00", 4);

// The message names the stage only. The cause travels as a wrapped error, so callers can still
// match it.
Error stageError(std::string_view stage, Error cause) {
  return Error::Typed(std::string("game host rcon ") + std::string(stage) + " failed",
                      RCONStageError{std::string(stage)}, std::move(cause));
}

void putLE32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

// Each byte is widened before it is shifted, so a high top byte cannot run into the sign bit of a
// promoted int. An identifier of -1 arrives as 0xFFFFFFFF and is cast back by the reader.
std::uint32_t getLE32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// The plain reader wraps the I/O cause so a timeout stays visible; the
// bounded reader only formats it in.
Result<rconPacket> readPacket(StreamConn& conn, std::size_t body_limit, bool wrap_cause) {
  auto fail = [&](std::string_view what, const Error& cause) {
    if (wrap_cause) return Errorf("%w: read rcon %s: %w", ErrRCONProtocol, what, cause);
    return Errorf("%w: read rcon %s: %v", ErrRCONProtocol, what, cause);
  };
  std::array<std::uint8_t, 4> header{};
  if (Error err = ReadFull(conn, header); err) return Fail(fail("header", err));
  const std::uint32_t size = getLE32(header.data());
  // The range is checked before the buffer is allocated, so the peer's size field cannot request
  // an arbitrary amount of memory. The lower bound also keeps the fixed offsets below inside the
  // payload.
  if (size < kPacketOverhead || size > body_limit + kBoundSlack) return Fail(ErrRCONProtocol);
  std::vector<std::uint8_t> payload(size);
  if (Error err = ReadFull(conn, payload); err) return Fail(fail("payload", err));
  if (payload[size - 1] != 0 || payload[size - 2] != 0) return Fail(ErrRCONProtocol);
  rconPacket packet;
  packet.id = static_cast<std::int32_t>(getLE32(payload.data()));
  packet.type = static_cast<std::int32_t>(getLE32(payload.data() + 4));
  // For the body "abc" the size is 13: identifier in bytes 0-3, type in 4-7, body in 8-10 and the
  // two zeros in 11-12, so 13 - 10 = 3 bytes are copied. The explicit length keeps zero bytes
  // within the body.
  packet.body.assign(reinterpret_cast<const char*>(payload.data()) + 8, size - kPacketOverhead);
  return packet;
}

// An authenticated connection. cleanup stops the watchdog and cancels the session context but does
// not close conn, so the holder must do both.
struct rconSession {
  std::shared_ptr<StreamConn> conn;
  std::function<void()> cleanup;
};

// Zeroes the caller's password bytes when the call returns, on every path:
// a refused argument must not leave the secret behind either.
struct wipeOnReturn {
  std::span<std::uint8_t> bytes;
  ~wipeOnReturn() { crypto::Wipe(bytes); }
};

// Dials, arms the time limits and logs in. Each failure releases what was acquired so far and
// returns a staged error; on success that duty passes to the caller with the rconSession. The
// password is only read here, and wiping it is left to the exported call.
Result<rconSession> establishRCONSession(const Context& ctx, const RCONDialer& dial,
                                         std::string_view address, std::span<std::uint8_t> password,
                                         const Clock& clock) {
  // The caller's earlier deadline stays in force; a later one or none is cut to 5 s.
  auto [session_ctx, cancel] = WithTimeout(ctx, rconDeadline, clock);
  auto dialed = dial(session_ctx, address);
  if (!dialed) {
    cancel();
    return Fail(stageError("CONNECT", dialed.error()));
  }
  std::shared_ptr<StreamConn> conn = std::move(*dialed);
  // A dialer may report success and still hand back a null pointer; this is treated as a failed
  // connect before anything dereferences it.
  if (!conn) {
    cancel();
    return Fail(stageError("CONNECT", ErrRCONProtocol));
  }
  // Closing the connection when the session ends aborts any read or write.
  auto watchdog = std::make_shared<AfterFuncRegistration>(
      AfterFunc(session_ctx, [conn] { (void)conn->Close(); }));
  // Shared exit for failures once the connection exists. Any return added below this point has to
  // go through it, or the connection and the context stay open.
  auto abandon = [&](std::string_view stage, Error cause) {
    (void)conn->Close();
    (void)watchdog->Stop();
    cancel();
    return stageError(stage, std::move(cause));
  };
  // The socket gets the same instant as the session context, so a caller's earlier deadline
  // applies here too. It is set before the first write so that the login is already bounded.
  if (Error err = conn->SetDeadline(session_ctx.Deadline().value_or(clock.Now() + rconDeadline)); err) {
    return Fail(abandon("CONNECT", Errorf("%w: set rcon deadline: %w", ErrRCONProtocol, err)));
  }
  if (Error err = writeRCONPacket(*conn, rconRequestIDAuth, rconServerdataAuth,
                                  std::string_view(reinterpret_cast<const char*>(password.data()),
                                                   password.size()));
      err) {
    return Fail(abandon("AUTHENTICATE", err));
  }
  if (Error err = readRCONAuthResult(*conn); err) return Fail(abandon("AUTHENTICATE", err));
  rconSession session;
  session.conn = conn;
  // Capturing the shared watchdog keeps its registration alive after this function returns, so the
  // limit still covers the command and its reply.
  session.cleanup = [watchdog, cancel] {
    (void)watchdog->Stop();
    cancel();
  };
  return session;
}

bool validTarget(const RCONDialer& dial, std::string_view address, std::span<std::uint8_t> password) {
  return dial && !address.empty() && !password.empty();
}

}  // namespace

Error writeRCONPacket(StreamConn& conn, std::int32_t id, std::int32_t type, std::string_view body) {
  // The limit counts what the size field counts, not the field's own four bytes, so the longest
  // body is 4,100 bytes. A longer one is refused before anything is written.
  if (body.size() + kPacketOverhead > rconPacketSizeLimit) return ErrRCONProtocol;
  // Four size bytes, the ten overhead bytes and the body. The zero fill already supplies the two
  // closing bytes, so only the header and body are copied in.
  std::vector<std::uint8_t> packet(body.size() + kBoundSlack, 0);
  putLE32(packet.data(), static_cast<std::uint32_t>(body.size() + kPacketOverhead));
  putLE32(packet.data() + 4, static_cast<std::uint32_t>(id));
  putLE32(packet.data() + 8, static_cast<std::uint32_t>(type));
  if (!body.empty()) std::memcpy(packet.data() + 12, body.data(), body.size());
  auto written = conn.Write(packet);
  // The authentication packet carries the password: no copy stays behind.
  crypto::Wipe(packet);
  // Both failure checks come after the wipe, so a failed or short write leaves no copy in this
  // buffer either.
  if (!written) return Errorf("%w: write rcon packet: %w", ErrRCONProtocol, written.error());
  if (*written != body.size() + kBoundSlack) {
    return Errorf("%w: write rcon packet: %w", ErrRCONProtocol, ErrShortWrite);
  }
  return {};
}

Result<rconPacket> readRCONPacket(StreamConn& conn) {
  // The subtraction cancels the slack that readPacket adds: size fields up to 4,110 pass, which
  // allows bodies up to 4,100 bytes.
  return readPacket(conn, rconPacketSizeLimit - kBoundSlack, true);
}

Result<rconPacket> readRCONPacketBounded(StreamConn& conn, std::size_t body_limit) {
  return readPacket(conn, body_limit, false);
}

// Reads until the server gives a verdict. Each packet is bounded by the session's time limits, and
// the skip count keeps a server from prolonging the login with empty values.
Error readRCONAuthResult(StreamConn& conn) {
  int skipped = 0;
  for (;;) {
    rconPacket packet = QB_TRY(readRCONPacket(conn));
    if (packet.type == rconServerdataResponseValue && packet.id == rconRequestIDAuth) {
      // Some servers send an empty reply value before the real answer.
      if (++skipped > rconAuthSkipLimit) return ErrRCONProtocol;
      continue;
    }
    if (packet.type == rconServerdataAuthResponse) {
      // A refused password is answered with identifier -1.
      return packet.id == rconRequestIDAuth ? Error() : ErrRCONAuthentication;
    }
    return ErrRCONProtocol;
  }
}

namespace {

// Returns the first packet that carries the command's identifier. The type is checked before the
// identifier, so a packet of another type fails even under a foreign identifier. Skipped packets
// use up the four reads, so four foreign ones end the call.
Result<std::string> readSingleReply(StreamConn& conn, bool stop_bound) {
  for (int i = 0; i < kResponseReads; ++i) {
    rconPacket packet = stop_bound ? QB_TRY(readRCONPacketBounded(conn, rconStopResponseBodyLimit))
                                   : QB_TRY(readRCONPacket(conn));
    if (packet.type != rconServerdataResponseValue) return Fail(ErrRCONProtocol);
    if (packet.id == rconRequestIDExec) return std::move(packet.body);
    // Another identifier, such as a late echo of the authentication: skipped.
  }
  return Fail(ErrRCONProtocol);
}

}  // namespace

Result<std::string> readRCONResponse(StreamConn& conn) { return readSingleReply(conn, false); }

Result<std::string> readRCONStopResponse(StreamConn& conn) { return readSingleReply(conn, true); }

Result<std::string> readRCONPlayerList(StreamConn& conn) {
  // The barrier goes out before any reply is read. executeRCON has already sent the command, so
  // the echo marks the end of the list.
  QB_CHECK(writeRCONPacket(conn, rconRequestIDListBarrier, rconServerdataResponseValue, ""));
  std::string reply;
  std::size_t fragments = 0;
  bool barrier_seen = false;
  for (int i = 0; i < kListReads; ++i) {
    rconPacket packet = QB_TRY(readRCONPacket(conn));
    if (packet.type != rconServerdataResponseValue) return Fail(ErrRCONProtocol);
    if (packet.id == rconRequestIDExec) {
      // A fragment after the echo means the order cannot be trusted to mark the end, so the whole
      // list is refused rather than returned in part.
      if (barrier_seen || fragments >= kListFragmentLimit ||
          reply.size() + packet.body.size() > kListBytesLimit) {
        return Fail(ErrRCONProtocol);
      }
      reply += packet.body;
      ++fragments;
      continue;
    }
    if (packet.id != rconRequestIDListBarrier) return Fail(ErrRCONProtocol);
    if (!barrier_seen) {
      // The echo must be empty, as sent, and must follow at least one fragment; a server with
      // nothing to list still has to send one packet.
      if (!packet.body.empty() || fragments == 0) return Fail(ErrRCONProtocol);
      barrier_seen = true;
      continue;
    }
    if (packet.body != kListBarrierClose) return Fail(ErrRCONProtocol);
    return reply;
  }
  return Fail(ErrRCONProtocol);
}

Result<std::string> readARKRCONPlayerList(StreamConn& conn) {
  std::string reply;
  std::size_t fragments = 0;
  for (int i = 0; i < kARKListReads; ++i) {
    rconPacket packet = QB_TRY(readRCONPacket(conn));
    if (packet.type != rconServerdataResponseValue) return Fail(ErrRCONProtocol);
    if (packet.id == rconRequestIDListBarrier) {
      if (fragments == 0) return Fail(ErrRCONProtocol);
      return reply;  // the barrier's own body is a second listing: dropped
    }
    if (packet.id != rconRequestIDExec) return Fail(ErrRCONProtocol);
    if (fragments >= kListFragmentLimit || reply.size() + packet.body.size() > kListBytesLimit) {
      return Fail(ErrRCONProtocol);
    }
    reply += packet.body;
    // Sent once, after the first fragment and not up front; later fragments leave the count above
    // 1 and send nothing.
    if (++fragments == 1) {
      QB_CHECK(writeRCONPacket(conn, rconRequestIDListBarrier, rconServerdataExecCommand, "ListPlayers"));
    }
  }
  return Fail(ErrRCONProtocol);
}

Result<std::string> executeRCON(const Context& ctx, const RCONDialer& dial, std::string_view address,
                                std::span<std::uint8_t> password, const RCONReplyReader& reader,
                                std::string_view command, const Clock& clock) {
  // Declared ahead of the argument check so that its destructor also covers the early return.
  wipeOnReturn wipe{password};
  if (!validTarget(dial, address, password) || !reader || command.empty() ||
      command.size() > rconCommandBodyLimit) {
    return Fail(ErrRCONProtocol);
  }
  rconSession session = QB_TRY(establishRCONSession(ctx, dial, address, password, clock));
  // Closes and cleans up on each path after the session is established. The result is already
  // built by then, so closing cannot affect it.
  auto finish = [&](Result<std::string> result) {
    (void)session.conn->Close();
    session.cleanup();
    return result;
  };
  if (Error err = writeRCONPacket(*session.conn, rconRequestIDExec, rconServerdataExecCommand, command);
      err) {
    return finish(Fail(stageError("COMMAND_WRITE", err)));
  }
  auto reply = reader(*session.conn);
  if (!reply) return finish(Fail(stageError("RESPONSE_READ", reply.error())));
  return finish(std::move(*reply));
}

Error ExecuteRCONAuth(const Context& ctx, const RCONDialer& dial, std::string_view address,
                      std::span<std::uint8_t> password, const Clock& clock) {
  wipeOnReturn wipe{password};
  if (!validTarget(dial, address, password)) return ErrRCONProtocol;
  rconSession session = QB_TRY(establishRCONSession(ctx, dial, address, password, clock));
  (void)session.conn->Close();
  session.cleanup();
  return {};
}

Result<std::string> ExecuteRCONStopCommand(const Context& ctx, const RCONDialer& dial,
                                           std::string_view address, std::span<std::uint8_t> password,
                                           std::string_view command, const Clock& clock) {
  auto reader = [](StreamConn& conn) -> Result<std::string> {
    auto reply = readRCONStopResponse(conn);
    // Joins both errors, so callers can match the stop-specific one as well as the underlying
    // cause. Only the reader adds it: a failure to connect, log in or write the command does not
    // match it.
    if (!reply) return Fail(Join(ErrRCONStopResponseUnavailable, reply.error()));
    return reply;
  };
  return executeRCON(ctx, dial, address, password, reader, command, clock);
}

}  // namespace qb::gamehost
