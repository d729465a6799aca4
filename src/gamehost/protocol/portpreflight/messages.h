// The messages of the two reachability checks the control server runs
// through a node: the public port preflight (Begin, Ready, End, Closed;
// control frame kinds 32 to 35) and the tunnel port check (TunnelBegin,
// TunnelReady, TunnelEnd, TunnelClosed; kinds 36 to 39). Every encoder checks
// its record first and returns no bytes on failure; every decoder walks the
// payload strictly and then applies the same checks, so a decoded record is
// always one its encoder would accept.
//
//   auto begin = QB_TRY(portpreflight::UnmarshalBegin(payload));
//   portpreflight::Ready ready = manager.Begin(ctx, begin);
//   crypto::Wipe(begin.Key);
//   auto answer = QB_TRY(portpreflight::MarshalReady(ready));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::portpreflight {

// Every failure of the public messages.
inline const Error ErrWire = Error::New("public port preflight frame invalid");
// Every failure of the tunnel messages.
inline const Error ErrTunnelWire = Error::New("tunnel port check frame invalid");

inline constexpr std::uint32_t ProtocolMinor = 25;
inline constexpr std::uint32_t TunnelProtocolMinor = 30;
inline constexpr Duration QueryTimeout = std::chrono::seconds(15);
inline constexpr Duration ListenerLease = std::chrono::seconds(15);
inline constexpr Duration TunnelListenerLease = std::chrono::seconds(15);
inline constexpr Duration RuleLease = std::chrono::seconds(20);
inline constexpr Duration CleanupTimeout = std::chrono::seconds(3);
inline constexpr std::size_t MaxPorts = 32;
inline constexpr std::size_t MaxRequestBytes = 16384;
inline constexpr std::size_t MaxResponseBytes = 8192;
inline constexpr std::size_t MaxTunnelFrameBytes = 1024;
inline constexpr std::size_t MaxTunnelSources = 8;

// One port of a public check. PublicPort must equal ListenPort: the check
// accepts no port translation.
struct Port {
  std::string PurposeKey;    // safe text, 1 to 128 bytes
  std::string PurposeLabel;  // safe text, 1 to 256 bytes
  std::string Protocol;      // "TCP" or "UDP"
  std::uint16_t ListenPort = 0;  // 1024 to 65535
  std::uint16_t PublicPort = 0;
  friend bool operator==(const Port&, const Port&) = default;
};

// One port as the node reports it in Ready.
struct PreparedPort {
  std::string PurposeKey;
  std::string Protocol;
  std::uint16_t ListenPort = 0;
  bool Bound = false;
  friend bool operator==(const PreparedPort&, const PreparedPort&) = default;
};

// The server's request to start a public check. Key is the check's HMAC key,
// sent only here: whoever holds a Begin wipes the key when done with it.
struct Begin {
  std::string CheckID;  // UUIDv7 text
  Time Deadline{};
  std::string AdapterRevision;  // 64 lower-case hexadecimal digits
  std::string BundleDigest;     // 64 lower-case hexadecimal digits
  std::vector<Port> Ports;      // 1 to 32
  encoding::Bytes Key;          // 32 bytes
  std::vector<std::string> SourceIPv4s;  // 1 to 8 distinct public addresses
  friend bool operator==(const Begin&, const Begin&) = default;
};

// The node's answer to Begin. (The ready flag cannot share the record's
// name in C++, hence IsReady.)
struct Ready {
  std::string CheckID;
  std::string BundleDigest;
  bool IsReady = false;
  std::string ReasonCode;  // empty when ready
  std::uint64_t LeaseMilliseconds = 0;  // 1 to 15000 when ready, else 0
  std::vector<PreparedPort> Ports;      // one per port of the Begin
  bool CleanupComplete = false;         // only when not ready
  friend bool operator==(const Ready&, const Ready&) = default;
};

struct End {
  std::string CheckID;
  std::string BundleDigest;
  std::string ReasonCode;
  friend bool operator==(const End&, const End&) = default;
};

struct Closed {
  std::string CheckID;
  std::string BundleDigest;
  bool ListenersClosed = false;
  bool TemporaryRulesRemoved = false;
  std::string ReasonCode;
  friend bool operator==(const Closed&, const Closed&) = default;
};

// The server's request to check the overlay tunnel's UDP port.
struct TunnelBegin {
  std::string CheckID;
  Time Deadline{};
  std::uint16_t UDPPort = 0;  // 1024 to 65535
  encoding::Bytes Key;        // 32 bytes
  std::vector<std::string> SourceIPv4s;  // 1 to 8 distinct public addresses
  bool AllowEnginePause = false;
  friend bool operator==(const TunnelBegin&, const TunnelBegin&) = default;
};

struct TunnelReady {
  std::string CheckID;
  bool Ready = false;
  std::string ReasonCode;  // not ready: "BUSY", "BIND_FAILED", "ENGINE_ACTIVE" or "PORT_MISMATCH"
  bool EnginePaused = false;
  std::uint64_t LeaseMilliseconds = 0;
  friend bool operator==(const TunnelReady&, const TunnelReady&) = default;
};

struct TunnelEnd {
  std::string CheckID;
  std::string ReasonCode;  // "FINISHED" or "ABORTED"
  friend bool operator==(const TunnelEnd&, const TunnelEnd&) = default;
};

struct TunnelClosed {
  std::string CheckID;
  bool ListenerClosed = false;
  bool EngineRestored = false;
  std::string ReasonCode;  // empty when both flags hold, else "CLEANUP_FAILED"
  friend bool operator==(const TunnelClosed&, const TunnelClosed&) = default;
};

// 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view text);
// Canonical IPv4 text of a public address.
bool PublicIPv4(std::string_view text);
// 1 to 32 valid ports with distinct purpose key and protocol pairs; ErrWire.
Error ValidatePorts(const std::vector<Port>& ports);

// Public messages: ErrWire on any failure.
Result<encoding::Bytes> MarshalBegin(const Begin& begin);
Result<encoding::Bytes> MarshalReady(const Ready& ready);
Result<encoding::Bytes> MarshalEnd(const End& end);
Result<encoding::Bytes> MarshalClosed(const Closed& closed);
Result<Begin> UnmarshalBegin(encoding::ByteView data);
Result<End> UnmarshalEnd(encoding::ByteView data);

// Tunnel messages: ErrTunnelWire on any failure.
Result<encoding::Bytes> MarshalTunnelBegin(const TunnelBegin& begin);
Result<encoding::Bytes> MarshalTunnelReady(const TunnelReady& ready);
Result<encoding::Bytes> MarshalTunnelEnd(const TunnelEnd& end);
Result<encoding::Bytes> MarshalTunnelClosed(const TunnelClosed& closed);
Result<TunnelBegin> UnmarshalTunnelBegin(encoding::ByteView data);
Result<TunnelEnd> UnmarshalTunnelEnd(encoding::ByteView data);

}  // namespace qb::gamehost::portpreflight
