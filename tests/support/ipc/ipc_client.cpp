/*
 * Speaks the framed envelope protocol over one stream and sorts what comes back. Send completes
 * and writes a request; Receive reads one envelope under a time limit; Await and NextEvent loop
 * over Receive and put aside what the other is looking for, in responses_ and events_. Hello sits
 * on top and may replace the stream with a new connection, so whatever belongs to the old one has
 * to be dropped then.
 */
#include "support/ipc/ipc_client.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/context/context.h"
#include "base/time/time.h"
#include "platform/local_socket.h"

namespace qb::test {
namespace ipc = desktop::ipc;
namespace {

// The client's side of the pipe as a Stream.
class socketStream final : public ipc::Stream {
 public:
  explicit socketStream(std::unique_ptr<platform::LocalConnection> conn) : conn_(std::move(conn)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::size_t n = QB_TRY(conn_->Read(buffer));
    // A read of zero bytes is the peer's hang-up. Turning it into this error lets helloOnce
    // recognise a connection closed before the answer.
    if (n == 0) return Fail(ipc::ErrEndOfStream);
    return n;
  }
  Result<std::size_t> Write(ipc::ByteView data) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  Error WaitHangUp() override { return conn_->WaitHangUp(); }
  ipc::NativePeerSource* NativePeer() override { return nullptr; }

 private:
  std::unique_ptr<platform::LocalConnection> conn_;
};

// A connection to the socket as the user with that uid.
Result<std::unique_ptr<platform::LocalConnection>> connectAs(const std::string& path, unsigned uid) {
  // No change of user is needed, so neither root nor a thread is required for the caller's own
  // uid.
  if (uid == ::geteuid()) return platform::ConnectLocalSocket(path);
  Result<std::unique_ptr<platform::LocalConnection>> result = Fail(Error::New("not run"));
  std::thread connector([&] {
    // The raw system call changes the calling thread alone. Just the effective uid moves (-1
    // leaves the real and saved ones), so the thread can return to 0 afterwards; group IDs stay
    // the caller's.
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      result = Fail(Errorf("cannot take the uid %d for the connection", uid));
      return;
    }
    result = platform::ConnectLocalSocket(path);
    (void)::syscall(SYS_setresuid, -1, 0, -1);
  });
  // The lambda writes to result by reference, so it may be read only after the join.
  connector.join();
  return result;
}

}  // namespace

ipc::Bytes RandomIPCID() {
  // Each thread has its own generator, so no lock is needed. A byte takes the low eight bits of
  // one draw.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  ipc::Bytes id(16);
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

Result<std::unique_ptr<IPCClient>> IPCClient::Connect(const std::string& pipePath) {
  return ConnectAs(pipePath, ::geteuid());
}

Result<std::unique_ptr<IPCClient>> IPCClient::ConnectAs(const std::string& pipePath, unsigned uid) {
  auto conn = QB_TRY(connectAs(pipePath, uid));
  auto client = std::make_unique<IPCClient>(std::make_shared<socketStream>(std::move(conn)));
  // Set only here: a client built directly over a stream keeps path_ empty, and Hello then never
  // connects again.
  client->path_ = pipePath;
  client->uid_ = uid;
  return client;
}

IPCClient::IPCClient(std::shared_ptr<ipc::Stream> stream) : stream_(std::move(stream)) {}

IPCClient::~IPCClient() { (void)Close(); }

Error IPCClient::Close() { return stream_ ? stream_->Close() : Error(); }

// Only a connection closed before the answer is tried again; a refusal, a timeout or a bad status
// returns at once. With the defaults, 300 tries have 299 pauses of 100 ms between them, about 30 s
// besides the tries themselves.
Result<ipc::HelloResponse> IPCClient::Hello(const IPCHelloOptions& options) {
  for (int attempt = 1;; ++attempt) {
    auto hello = helloOnce(options);
    if (hello || !As<IPCClosedBeforeHello>(hello.error()) || path_.empty() || attempt >= busyAttempts) {
      return hello;
    }
    (void)stream_->Close();
    std::this_thread::sleep_for(busyPause);
    // A new connection of the same user.
    auto conn = connectAs(path_, uid_);
    if (!conn) return Fail(Errorf("connect again after a busy answer: %w", conn.error()));
    stream_ = std::make_shared<socketStream>(std::move(*conn));
    // Envelopes kept from the closed connection must not be taken for answers on the new one.
    events_.clear();
    responses_.clear();
  }
}

Result<ipc::HelloResponse> IPCClient::helloOnce(const IPCHelloOptions& options) {
  auto closed = [](const Error& cause) {
    return Error::Typed("the service closed the connection before answering Hello: " + cause.Message(),
                        IPCClosedBeforeHello{}, cause);
  };
  auto sent = SendHello(options);
  if (!sent) return Fail(closed(sent.error()));
  auto answered = Await(*sent);
  // Receive closes the stream when its limit runs out, which can itself surface as an end of
  // stream. Without the last condition a silent service would pass for a busy one, and Hello would
  // wait the full limit again on each try.
  if (!answered && Is(answered.error(), ipc::ErrEndOfStream) && !As<IPCNoAnswerInTime>(answered.error())) {
    return Fail(closed(answered.error()));
  }
  ipc::Envelope reply = QB_TRY(std::move(answered));
  if (reply.Status == ipc::StatusError && reply.Error) {
    return Fail(Error::Typed("service refused Hello: " + reply.Error->Code,
                             IPCHelloRefused{*reply.Error}));
  }
  if (reply.Status != ipc::StatusOK) {
    return Fail(Errorf("Hello answered with status %d", reply.Status));
  }
  return ipc::UnmarshalHelloResponse(reply.Payload);
}

Result<ipc::Envelope> IPCClient::SendHello(const IPCHelloOptions& options) {
  ipc::Envelope request;
  request.ProtocolMinor = options.ProtocolMinor;
  request.Operation = ipc::OperationHello;
  request.PayloadField = ipc::requestPayloadField(ipc::OperationHello);
  request.Payload = ipc::MarshalHelloRequest(ipc::HelloRequest{
      .UIVersion = options.UIVersion,
      .BuildChannel = options.BuildChannel,
      .MinimumProtocolMajor = options.MinimumProtocolMajor,
      .MaximumProtocolMajor = options.MaximumProtocolMajor,
      .NetworkRevision = 0,
      .Capabilities = options.Capabilities,
  });
  return Send(std::move(request));
}

// Zero or empty means "left out" here, so a test that wants such a value on the wire has to encode
// the envelope itself and use SendRaw. The completed request is returned because Await needs the
// RequestID that may have been made up here.
Result<ipc::Envelope> IPCClient::Send(ipc::Envelope request) {
  if (request.ProtocolMajor == 0) request.ProtocolMajor = ipc::ProtocolMajor;
  if (request.ProtocolMinor == 0) request.ProtocolMinor = ipc::ProtocolMinor;
  if (request.Kind == 0) request.Kind = ipc::KindRequest;
  if (request.RequestID.empty()) request.RequestID = RandomIPCID();
  if (request.CorrelationID.empty()) request.CorrelationID = RandomIPCID();
  if (request.PayloadField == 0 && ipc::KnownOperation(request.Operation)) {
    request.PayloadField = ipc::requestPayloadField(request.Operation);
  }
  if (request.ClientOperationID.empty() && ipc::IsMutation(request.Operation)) {
    request.ClientOperationID = RandomIPCID();
  }
  // An absolute time in Unix milliseconds: at 1000000 with the default of 30 s, 1030000 is sent.
  if (request.DeadlineUnixMilliseconds == 0) {
    request.DeadlineUnixMilliseconds = UnixMilli(std::chrono::time_point_cast<Duration>(
                                           std::chrono::system_clock::now())) +
                                       deadline.count();
  }
  ipc::Bytes encoded = QB_TRY(ipc::MarshalEnvelope(request));
  QB_CHECK(ipc::WriteFrame(*stream_, encoded));
  return request;
}

Result<ipc::Envelope> IPCClient::Send(ipc::Operation operation) {
  ipc::Envelope request;
  request.Operation = operation;
  return Send(std::move(request));
}

Result<ipc::Envelope> IPCClient::Call(ipc::Envelope request) {
  ipc::Envelope sent = QB_TRY(Send(std::move(request)));
  return Await(sent);
}

Result<ipc::Envelope> IPCClient::Call(ipc::Operation operation) {
  ipc::Envelope request;
  request.Operation = operation;
  return Call(std::move(request));
}

Result<ipc::Envelope> IPCClient::Await(const ipc::Envelope& sent) {
  // The answer may have been read already while waiting for another one: after sending A and B,
  // awaiting B first puts A's response here. It is removed when handed out, so awaiting the same
  // request twice would wait for a second response.
  auto kept = std::find_if(responses_.begin(), responses_.end(),
                           [&](const ipc::Envelope& e) { return e.RequestID == sent.RequestID; });
  if (kept != responses_.end()) {
    ipc::Envelope reply = std::move(*kept);
    responses_.erase(kept);
    return reply;
  }
  for (;;) {
    ipc::Envelope next = QB_TRY(Receive());
    if (next.Kind == ipc::KindEvent) {
      events_.push_back(std::move(next));
    } else if (next.RequestID == sent.RequestID) {
      return next;
    } else {
      responses_.push_back(std::move(next));
    }
  }
}

Result<ipc::Envelope> IPCClient::NextEvent() {
  if (!events_.empty()) {
    ipc::Envelope event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  for (;;) {
    ipc::Envelope next = QB_TRY(Receive());
    if (next.Kind == ipc::KindEvent) return next;
    responses_.push_back(std::move(next));
  }
}

Result<ipc::Envelope> IPCClient::Receive() {
  auto [ctx, cancel] = WithTimeout(Background(), receiveLimit);
  // The callback holds its own reference to the stream, so the stream outlives a close that is
  // still running. Closing is what wakes the blocked read.
  AfterFuncRegistration bound = AfterFunc(ctx, [stream = stream_] { (void)stream->Close(); });
  // A reader can hold bytes beyond the frame it returned, so it is kept between calls and replaced
  // only when Hello has changed the stream. framed_ also keeps the stream the reader refers to
  // alive until the new reader is in place.
  if (framed_ != stream_) {
    frames_ = std::make_unique<ipc::FrameReader>(*stream_);
    framed_ = stream_;
  }
  Result<ipc::ByteView> frame = frames_->Next();
  // Stop comes before cancel(), which ends the context itself and must not set off the close. A
  // false result means the close had already been set off.
  const bool intime = bound.Stop();
  cancel();
  // Both conditions count: a frame that came just as the limit ran out is still returned, and a
  // read that failed earlier keeps its own error.
  if (!frame && !intime) {
    const Error late = Errorf("no envelope from the service within %d s, the client is closed: %w",
                              std::chrono::duration_cast<std::chrono::seconds>(receiveLimit).count(),
                              frame.error());
    return Fail(Error::Typed(late.Message(), IPCNoAnswerInTime{}, frame.error()));
  }
  if (!frame) return Fail(frame.error());
  return ipc::UnmarshalEnvelope(*frame);
}

Error IPCClient::SendRaw(ipc::ByteView bytes) { return ipc::writeAll(*stream_, bytes); }

}  // namespace qb::test
