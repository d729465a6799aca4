// A desktop IPC client for tests: connects to the service's pipe as the
// desktop application would, sends Hello and framed requests, and reads
// responses and events. Used by unit tests of the endpoint, end-to-end tests
// of the real executable and the command-line client in tests/tools.
//
//   auto client = QB_TRY(qb::test::IPCClient::Connect(pipePath));
//   ipc::HelloResponse hello = QB_TRY(client->Hello());
//   ipc::Envelope reply = QB_TRY(client->Call(ipc::OperationGetNetworkState));
//   if (reply.Status == ipc::StatusError) ... reply.Error->Code ...
//
// One thread at a time per client.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/stream.h"

namespace qb::test {

// The application's Hello request; the defaults speak protocol 1.20.
struct IPCHelloOptions {
  std::string UIVersion = "0.1.0-test";
  std::string BuildChannel = "test";
  std::uint32_t MinimumProtocolMajor = 1;
  std::uint32_t MaximumProtocolMajor = 1;
  std::uint32_t ProtocolMinor = desktop::ipc::ProtocolMinor;
  std::vector<std::string> Capabilities;
};

// The service answered a Hello with an error envelope.
struct IPCHelloRefused {
  desktop::ipc::IPCError Error;
};

// The service closed the connection before it answered Hello: what a client
// meets while another desktop session is being served (the socket is busy;
// trying again once that session ends is served), and what a client of a
// user other than the one at the console meets. The cause is the end of the
// stream, or the failed write of a Hello the service closed on first.
struct IPCClosedBeforeHello {};

// No envelope came within the client's receiveLimit (the client is then
// closed): a service that has stopped answering, or one that never took the
// connection.
struct IPCNoAnswerInTime {};

class IPCClient {
 public:
  // Connects to the pipe's socket file.
  static Result<std::unique_ptr<IPCClient>> Connect(const std::string& pipePath);
  // Connects as the user with that uid (the caller being root): the
  // connection the kernel records for that user, made on a thread of its
  // own, since credentials are per thread on Linux (glibc's setuid would
  // change every thread of the caller). A connection made again after a
  // busy answer is that user's too.
  static Result<std::unique_ptr<IPCClient>> ConnectAs(const std::string& pipePath, unsigned uid);
  // Runs over any stream (a socket pair in unit tests) whose Close wakes a
  // blocked Read.
  explicit IPCClient(std::shared_ptr<desktop::ipc::Stream> stream);
  ~IPCClient();

  // Sends Hello and waits for its answer. An error envelope becomes an error
  // with an IPCHelloRefused payload, a connection closed before the answer
  // one with an IPCClosedBeforeHello payload. A client made by Connect
  // that is closed so connects again and repeats its Hello, up to
  // busyAttempts times in all, as the desktop application waits for a
  // busy pipe: the session before it may still be ending.
  Result<desktop::ipc::HelloResponse> Hello(const IPCHelloOptions& options = {});
  // Sends the Hello request only; Await answers it.
  Result<desktop::ipc::Envelope> SendHello(const IPCHelloOptions& options = {});

  // Completes a request's header where it is left empty (protocol 1.20, kind
  // request, random request and correlation IDs, a deadline 30 s from now, a
  // client operation ID for a mutation), sends it, and returns the envelope
  // as sent.
  Result<desktop::ipc::Envelope> Send(desktop::ipc::Envelope request);
  // Sends an empty request for the operation.
  Result<desktop::ipc::Envelope> Send(desktop::ipc::Operation operation);

  // Sends and waits for the response with the same request ID; events read
  // meanwhile are kept for NextEvent, responses to other requests for Await.
  Result<desktop::ipc::Envelope> Call(desktop::ipc::Envelope request);
  Result<desktop::ipc::Envelope> Call(desktop::ipc::Operation operation);
  // Waits for the response to an earlier Send.
  Result<desktop::ipc::Envelope> Await(const desktop::ipc::Envelope& sent);

  // The next event, from those kept or from the pipe.
  Result<desktop::ipc::Envelope> NextEvent();

  // The next envelope from the pipe, whatever it is. Waits at most
  // receiveLimit: a service that never answers then fails the caller, and
  // the client is closed (a read cannot be given up halfway) and the error
  // has an IPCNoAnswerInTime payload.
  Result<desktop::ipc::Envelope> Receive();

  // Writes bytes as they are (a raw frame, a cut frame) for tests of the
  // service's refusals.
  Error SendRaw(desktop::ipc::ByteView bytes);

  Error Close();

  // Sent with every request whose deadline is left 0.
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
  // The longest wait for one envelope (Call, Await, NextEvent, Receive):
  // far beyond any deadline a request carries, so only a service that has
  // stopped answering reaches it.
  std::chrono::milliseconds receiveLimit = std::chrono::minutes(5);
  // How often Hello tries a socket that answers busy (1: once, the busy
  // answer returned at once), and the pause between two tries.
  int busyAttempts = 300;
  std::chrono::milliseconds busyPause = std::chrono::milliseconds(100);

 private:
  Result<desktop::ipc::HelloResponse> helloOnce(const IPCHelloOptions& options);

  std::string path_;  // the socket Connect reached; empty over another stream
  unsigned uid_ = 0;  // whose connection it is, when made by Connect
  std::shared_ptr<desktop::ipc::Stream> stream_;
  // Frames read from stream_ (framed_), as many as one read gives, as the
  // desktop application reads them: one read an answer, not a header's and
  // a payload's.
  std::shared_ptr<desktop::ipc::Stream> framed_;
  std::unique_ptr<desktop::ipc::FrameReader> frames_;
  std::deque<desktop::ipc::Envelope> events_;
  std::deque<desktop::ipc::Envelope> responses_;
};

// 16 random bytes, for request, correlation and client operation IDs.
desktop::ipc::Bytes RandomIPCID();

}  // namespace qb::test
