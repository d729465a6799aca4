// The desktop's first exchange with a started service, for the traced start
// that lays out the service's start-up code (scripts/startup-order): connects
// to the socket, says Hello and waits for the answer, so that the code which
// serves a client's first request is laid out with the rest of the start.
//   quillbrook-startup-hello <socket path> [uid to connect as]
// As root it connects as the given uid: the service admits no root client.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crypto/random.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/stream.h"
#include "platform/local_socket.h"

namespace {

namespace ipc = qb::desktop::ipc;

class connectionStream final : public ipc::Reader, public ipc::Writer {
 public:
  explicit connectionStream(qb::platform::LocalConnection& conn) : conn_(conn) {}
  qb::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::size_t n = QB_TRY(conn_.Read(buffer));
    if (n == 0) return qb::Fail(ipc::ErrEndOfStream);
    return n;
  }
  qb::Result<std::size_t> Write(ipc::ByteView data) override { return conn_.Write(data); }

 private:
  qb::platform::LocalConnection& conn_;
};

qb::Error hello(const std::string& path, uid_t uid) {
  // Only the connect needs the user's credentials (the service reads them
  // from the socket); the rest runs as it started.
  const bool switched = uid != ::geteuid();
  if (switched && ::syscall(SYS_setresuid, -1, uid, -1) != 0) return qb::Error::New("cannot take the uid");
  auto conn = qb::platform::ConnectLocalSocket(path);
  if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
  if (!conn) return conn.error();

  ipc::Envelope request;
  request.ProtocolMajor = ipc::ProtocolMajor;
  request.ProtocolMinor = ipc::ProtocolMinor;
  request.Kind = ipc::KindRequest;
  request.Operation = ipc::OperationHello;
  request.RequestID = QB_TRY(qb::crypto::RandomBytes(16));
  request.CorrelationID = QB_TRY(qb::crypto::RandomBytes(16));
  // A traced service runs some fifty times slower than it does alone.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::minutes(5);
  request.DeadlineUnixMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
  request.PayloadField = ipc::requestPayloadField(ipc::OperationHello);
  request.Payload = ipc::MarshalHelloRequest(ipc::HelloRequest{.UIVersion = "0.0.0-startup-trace",
                                                               .BuildChannel = "trace",
                                                               .MinimumProtocolMajor = ipc::ProtocolMajor,
                                                               .MaximumProtocolMajor = ipc::ProtocolMajor});
  connectionStream stream(**conn);
  const ipc::Bytes encoded = QB_TRY(ipc::MarshalEnvelope(request));
  QB_CHECK(ipc::WriteFrame(stream, encoded));
  const ipc::Envelope reply = QB_TRY(ipc::UnmarshalEnvelope(QB_TRY(ipc::ReadFrame(stream))));
  if (reply.Status != ipc::StatusOK) {
    return qb::Errorf("Hello answered with status %d%s", reply.Status,
                      reply.Error ? " (" + reply.Error->Code + ")" : std::string());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <socket path> [uid]\n", argv[0]);
    return 2;
  }
  const uid_t uid = argc == 3 ? static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)) : ::geteuid();
  if (qb::Error err = hello(argv[1], uid)) {
    std::fprintf(stderr, "startup hello: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
