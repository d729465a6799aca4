// quillbrook-ipc-client: talks to the service's desktop pipe as the desktop
// application would, and prints each answer on one line.
//
//   quillbrook-ipc-client [--pipe PATH] [--op N | --diagnostics SCOPE]... [--events N]
//
// It connects (by default to the pipe in QUILLBROOK_PIPE_DIR), completes
// Hello, sends an empty request for each --op and a diagnostics run of the
// scope ("ALL", "CONTROL", ...; a deadline one minute ahead) for each
// --diagnostics, in order, then waits for --events events. Exit code 0 when every exchange completed (an error
// response counts as completed), 1 otherwise, 2 for bad arguments.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "base/wire/wire.h"
#include "desktop/ipc/pipe_listener.h"
#include "platform/settings.h"
#include "support/ipc/ipc_client.h"

namespace {

namespace ipc = qb::desktop::ipc;

void printResponse(const ipc::Envelope& e) {
  std::printf("response operation=%u status=%u", e.Operation, e.Status);
  if (e.Error) {
    std::printf(" category=%u code=%s message_key=%s retryable=%s", e.Error->Category,
                e.Error->Code.c_str(), e.Error->MessageKey.c_str(),
                e.Error->Retryable ? "true" : "false");
  }
  if (e.PayloadField != 0) {
    std::printf(" payload_field=%u payload=%s", e.PayloadField,
                qb::encoding::HexEncode(e.Payload).c_str());
  }
  std::printf("\n");
}

bool parseCount(std::string_view text, unsigned& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

int usage() {
  std::fprintf(stderr,
               "usage: quillbrook-ipc-client [--pipe PATH] [--op N | --diagnostics SCOPE]... [--events N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe = qb::platform::PipeDir() + "/" + std::string(ipc::PipeName);
  std::vector<ipc::Envelope> requests;
  unsigned events = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view value = argv[++i];
    unsigned n = 0;
    if (arg == "--pipe") {
      pipe = value;
    } else if (arg == "--op" && parseCount(value, n)) {
      requests.push_back(ipc::Envelope{.Operation = n});
    } else if (arg == "--diagnostics" && !value.empty()) {
      ipc::Envelope run{.Operation = ipc::OperationRunDiagnostics};
      qb::wire::AppendStringField(run.Payload, 1, value);
      const auto deadline = qb::SystemClockInstance().Now() + std::chrono::minutes(1);
      qb::wire::AppendVarintField(run.Payload, 3, static_cast<std::uint64_t>(qb::UnixMilli(deadline)));
      requests.push_back(std::move(run));
    } else if (arg == "--events" && parseCount(value, n)) {
      events = n;
    } else {
      return usage();
    }
  }

  auto client = qb::test::IPCClient::Connect(pipe);
  if (!client) {
    std::fprintf(stderr, "error: %s\n", client.error().Message().c_str());
    return 1;
  }
  auto hello = (*client)->Hello();
  if (!hello) {
    std::fprintf(stderr, "error: hello: %s\n", hello.error().Message().c_str());
    return 1;
  }
  std::string capabilities;
  for (const std::string& c : hello->Capabilities) {
    if (!capabilities.empty()) capabilities += ",";
    capabilities += c;
  }
  std::printf("hello service_version=%s protocol=%u.%u capabilities=%s\n",
              hello->ServiceVersion.c_str(), hello->ProtocolMajor, hello->ProtocolMinor,
              capabilities.c_str());

  for (ipc::Envelope& request : requests) {
    const unsigned op = request.Operation;
    auto reply = (*client)->Call(std::move(request));
    if (!reply) {
      std::fprintf(stderr, "error: operation %u: %s\n", op, reply.error().Message().c_str());
      return 1;
    }
    printResponse(*reply);
  }
  for (unsigned i = 0; i < events; ++i) {
    auto event = (*client)->NextEvent();
    if (!event) {
      std::fprintf(stderr, "error: event: %s\n", event.error().Message().c_str());
      return 1;
    }
    std::printf("event sequence=%llu correlation_id=%s payload=%s\n",
                static_cast<unsigned long long>(event->EventSequence),
                qb::encoding::HexEncode(event->CorrelationID).c_str(),
                qb::encoding::HexEncode(event->Payload).c_str());
  }
  std::fflush(stdout);
  return 0;
}
