/*
 * Encodes and decodes port check records as numbered wire fields, with one rule function per
 * message deciding what is acceptable. An outgoing record passes its rules, then its fields are
 * appended in ascending number order; all messages but Closed are then measured against a frame
 * limit. An incoming payload goes through decode, whose lambda fills a default-constructed record
 * by field number; the same rules then judge the whole, so a missing mandatory field shows up as
 * an empty or zero value. Inner helpers mostly answer true or false, which the public functions
 * turn into ErrWire or ErrTunnelWire.
 */
#include "gamehost/protocol/portpreflight/messages.h"

#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <utility>

#include "base/crypto/secret.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/netip/netip.h"
#include "base/uuid/uuid.h"
#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/publicendpoint/publicendpoint.h"
#include "gamehost/protocol/wire/querywire.h"

namespace qb::gamehost::portpreflight {

namespace {

using encoding::ByteView;
using encoding::Bytes;
using wire::WireType;

// Field 8 of Begin and field 6 of TunnelBegin: the listener lease in
// milliseconds, fixed by the protocol.
constexpr std::uint64_t kLeaseField = 15000;
// Upper bound of the lease in a ready answer, for both checks. A request must match kLeaseField
// exactly, while a ready answer may say anything from 1 to 15000.
constexpr std::uint64_t kMaxLease = 15000;
// validSources applies this to both kinds of request. The tunnel decoder counts against
// MaxTunnelSources, so raising that constant alone changes nothing: the rules would still refuse a
// ninth source.
constexpr std::size_t kMaxSources = 8;
// The longest port that passes ValidatePorts takes 403 bytes: 131 for a 128-byte key, 259 for a
// 256-byte label, 5 for the protocol and 4 for each port number.
constexpr std::size_t kMaxNestedPortBytes = 1024;
// Varints are unsigned while millisecond times are signed, so a larger value has no signed
// counterpart and is refused before conversion.
constexpr std::uint64_t kMaxVarintTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool validTime(Time t) { return UnixMilli(t) >= 1; }

// Needs a time that passed validTime: a negative count would become a huge unsigned value here,
// above what the decoders accept.
std::uint64_t timeField(Time t) { return static_cast<std::uint64_t>(UnixMilli(t)); }

// The limit counts bytes, so text outside ASCII reaches it with fewer characters. The control set
// includes tab and U+202E but not U+200E.
bool safeText(std::string_view s, std::size_t limit) {
  return !s.empty() && s.size() <= limit && encoding::ValidUTF8(s) &&
         !encoding::ContainsControl(s, encoding::kControlsAndBidi);
}

// An empty reason passes, because the loop finds nothing to refuse; rules that tie the reason to a
// flag test that themselves. BUSY passes, while busy and a text of 97 characters do not.
bool validReason(std::string_view s) {
  if (s.size() > 96) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

bool validSources(const std::vector<std::string>& sources) {
  if (sources.empty() || sources.size() > kMaxSources) return false;
  // The views point into the strings of sources, which outlive the set. Comparing text finds
  // duplicate addresses because PublicIPv4 runs first and turns away other spellings such as
  // 8.8.8.08.
  std::set<std::string_view> seen;
  for (const auto& s : sources) {
    if (!PublicIPv4(s) || !seen.insert(s).second) return false;
  }
  return true;
}

// The lower bound also catches a port field that was absent from the payload and therefore stayed
// 0.
bool validListenPort(std::uint32_t port) { return port >= 1024 && port <= 65535; }

// Called for each field with its number, wire type, bytes (length-delimited)
// and value (varint); false refuses the message.
using fieldConsumer = std::function<bool(std::uint32_t number, WireType type, ByteView bytes, std::uint64_t value)>;

// The strict walk of the control session's request payloads: a non-empty
// message within the limit; varint and length-delimited fields only; a field
// seen twice only where it may repeat.
bool decode(ByteView data, std::size_t limit, std::initializer_list<std::uint32_t> repeatable,
            const fieldConsumer& consume) {
  // querywire::Decode reports through an Error, but the callers here need a yes or no. The lambda
  // hands this value back when the consumer returns false, which ends the walk as a failure; an
  // empty Error lets it go on. The value itself does not leave this function.
  static const Error refused = Error::New("port check message refused");
  return !querywire::Decode(
      data, limit, refused,
      [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) { return consume(n, t, b, v) ? Error{} : refused; },
      repeatable);
}

// Makes a copy, so a decoded record owns its text and may outlive the payload.
std::string asText(ByteView b) { return std::string(encoding::AsText(b)); }

// Encoded forms past their size limit are wiped before they are dropped:
// they may hold a check's key.
Result<Bytes> sized(Bytes out, std::size_t limit, const Error& fail) {
  if (out.size() > limit) {
    crypto::Wipe(out);
    return Fail(fail);
  }
  return out;
}

// Appends the key field and the fields after it into room reserved up
// front, so that no reallocation leaves a copy of the key in freed memory.
void appendKeyAndTail(Bytes& out, std::uint32_t number, ByteView key, ByteView tail) {
  // A 32-byte key in field 6 needs 1 byte of tag, 1 of length and 32 of key, so 34 plus the tail.
  // The reserve has to come before the key is appended: any move to a larger buffer then happens
  // while out holds no key bytes.
  out.reserve(out.size() + wire::SizeVarint(wire::EncodeTag(number, WireType::Bytes)) +
              wire::SizeVarint(key.size()) + key.size() + tail.size());
  wire::AppendBytesField(out, number, key);
  out.insert(out.end(), tail.begin(), tail.end());
}

// ValidatePorts returns an Error that is empty for good ports, hence the negation. The lease is
// not part of the record, so UnmarshalBegin compares it on its own.
bool beginRules(const Begin& b) {
  return uuid::ValidCanonicalV7AnyVariant(b.CheckID) && validTime(b.Deadline) && ValidDigest(b.AdapterRevision) &&
         ValidDigest(b.BundleDigest) && !ValidatePorts(b.Ports) && b.Key.size() == 32 &&
         validSources(b.SourceIPv4s);
}

bool readyRules(const Ready& r) {
  if (!uuid::ValidCanonicalV7AnyVariant(r.CheckID) || !ValidDigest(r.BundleDigest) || !validReason(r.ReasonCode)) return false;
  if (r.LeaseMilliseconds > kMaxLease) return false;
  // Ready means a lease of 1 to 15000 ms, no reason and no clean-up flag. Not ready means a lease
  // of exactly 0; the reason and the clean-up flag are then free.
  if (r.IsReady) {
    if (!r.ReasonCode.empty() || r.LeaseMilliseconds < 1 || r.CleanupComplete) return false;
  } else if (r.LeaseMilliseconds != 0) {
    return false;
  }
  std::vector<Port> ports;
  ports.reserve(r.Ports.size());
  for (const auto& p : r.Ports) {
    // The ports share the fate of the answer: a single unbound port in a ready answer, or a bound
    // one in a refusal, makes the record invalid.
    if (p.Bound != r.IsReady) return false;
    ports.push_back({p.PurposeKey, p.PurposeKey, p.Protocol, p.ListenPort, p.ListenPort});
  }
  return !ValidatePorts(ports);
}

bool endRules(const End& e) { return uuid::ValidCanonicalV7AnyVariant(e.CheckID) && ValidDigest(e.BundleDigest) && validReason(e.ReasonCode); }

// The two flags are not tied to the reason here, unlike in tunnelClosedRules: any combination of
// them goes with any well-formed reason, the empty one included.
bool closedRules(const Closed& c) {
  return uuid::ValidCanonicalV7AnyVariant(c.CheckID) && ValidDigest(c.BundleDigest) && validReason(c.ReasonCode);
}

bool tunnelBeginRules(const TunnelBegin& b) {
  return uuid::ValidCanonicalV7AnyVariant(b.CheckID) && validTime(b.Deadline) && validListenPort(b.UDPPort) && b.Key.size() == 32 &&
         validSources(b.SourceIPv4s);
}

bool tunnelReadyRules(const TunnelReady& r) {
  if (!uuid::ValidCanonicalV7AnyVariant(r.CheckID)) return false;
  if (r.Ready) return r.ReasonCode.empty() && r.LeaseMilliseconds >= 1 && r.LeaseMilliseconds <= kMaxLease;
  if (r.LeaseMilliseconds != 0) return false;
  // Among refusals, BIND_FAILED alone may come with a paused engine; the other three reasons
  // require EnginePaused to be false. An empty or unlisted reason is refused, so a new one must be
  // added here before it can be sent.
  return (r.ReasonCode == "BUSY" && !r.EnginePaused) || r.ReasonCode == "BIND_FAILED" ||
         (r.ReasonCode == "ENGINE_ACTIVE" && !r.EnginePaused) || (r.ReasonCode == "PORT_MISMATCH" && !r.EnginePaused);
}

bool tunnelEndRules(const TunnelEnd& e) {
  return uuid::ValidCanonicalV7AnyVariant(e.CheckID) && (e.ReasonCode == "FINISHED" || e.ReasonCode == "ABORTED");
}

// One false flag is enough to demand CLEANUP_FAILED, and two true flags demand an empty reason.
// The reason therefore follows entirely from the flags.
bool tunnelClosedRules(const TunnelClosed& c) {
  if (!uuid::ValidCanonicalV7AnyVariant(c.CheckID)) return false;
  if (c.ListenerClosed && c.EngineRestored) return c.ReasonCode.empty();
  return c.ReasonCode == "CLEANUP_FAILED";
}

// Checks wire type and integer width; text, range and protocol are left to ValidatePorts, which
// UnmarshalBegin reaches through beginRules. After a false return p may be half filled, and the
// caller drops it.
bool decodePort(ByteView data, Port& p) {
  return decode(data, kMaxNestedPortBytes, {}, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) {
    switch (n) {
      case 1:
      case 2:
      case 3:
        if (t != WireType::Bytes) return false;
        (n == 1 ? p.PurposeKey : n == 2 ? p.PurposeLabel : p.Protocol) = asText(b);
        return true;
      case 4:
      case 5:
        // The range test must precede the cast: 92551 cut to 16 bits would read as the valid port
        // 27015.
        if (t != WireType::Varint || v > 65535) return false;
        (n == 4 ? p.ListenPort : p.PublicPort) = static_cast<std::uint16_t>(v);
        return true;
      default:
        return false;
    }
  });
}

}  // namespace

bool ValidDigest(std::string_view text) { return encoding::IsSHA256Hex(text); }

bool PublicIPv4(std::string_view text) {
  // Dotted decimal only: an IPv4-mapped IPv6 text is not an IPv4 address here.
  auto addr = netip::ParseAddr(text);
  return addr && addr->Is4() && publicendpoint::IsPublicIPv4(*addr);
}

Error ValidatePorts(const std::vector<Port>& ports) {
  if (ports.empty() || ports.size() > MaxPorts) return ErrWire;
  // A colon inside a purpose key cannot make two pairs collide, because an accepted protocol is
  // exactly three characters long. GAME may appear once as GAME:TCP and once as GAME:UDP; port
  // numbers may repeat between entries.
  std::set<std::string> identities;
  for (const auto& p : ports) {
    if (!safeText(p.PurposeKey, 128) || !safeText(p.PurposeLabel, 256) ||
        !identities.insert(p.PurposeKey + ":" + p.Protocol).second || (p.Protocol != "TCP" && p.Protocol != "UDP") ||
        !validListenPort(p.ListenPort) || p.PublicPort != p.ListenPort) {
      return ErrWire;
    }
  }
  return {};
}

Result<Bytes> MarshalBegin(const Begin& b) {
  if (!beginRules(b)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, b.CheckID);
  wire::AppendVarintField(out, 2, timeField(b.Deadline));
  wire::AppendStringField(out, 3, b.AdapterRevision);
  wire::AppendStringField(out, 4, b.BundleDigest);
  for (const auto& p : b.Ports) {
    // Each port is built in its own buffer because its length goes on the wire ahead of its bytes.
    Bytes port;
    wire::AppendStringField(port, 1, p.PurposeKey);
    wire::AppendStringField(port, 2, p.PurposeLabel);
    wire::AppendStringField(port, 3, p.Protocol);
    wire::AppendVarintField(port, 4, p.ListenPort);
    wire::AppendVarintField(port, 5, p.PublicPort);
    wire::AppendBytesField(out, 5, port);
  }
  // The fields after the key are encoded first, so that appendKeyAndTail knows their size when it
  // reserves room. They still land behind field 6, in number order.
  Bytes tail;
  for (const auto& s : b.SourceIPv4s) wire::AppendStringField(tail, 7, s);
  wire::AppendVarintField(tail, 8, kLeaseField);
  appendKeyAndTail(out, 6, b.Key, tail);
  return sized(std::move(out), MaxRequestBytes, ErrWire);
}

Result<Bytes> MarshalReady(const Ready& r) {
  if (!readyRules(r)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, r.CheckID);
  wire::AppendStringField(out, 2, r.BundleDigest);
  // False, zero and empty values are written out too: a ready answer carries field 4 as an empty
  // string and field 7 as 0.
  wire::AppendVarintField(out, 3, r.IsReady ? 1 : 0);
  wire::AppendStringField(out, 4, r.ReasonCode);
  wire::AppendVarintField(out, 5, r.LeaseMilliseconds);
  for (const auto& p : r.Ports) {
    Bytes port;
    wire::AppendStringField(port, 1, p.PurposeKey);
    wire::AppendStringField(port, 2, p.Protocol);
    wire::AppendVarintField(port, 3, p.ListenPort);
    wire::AppendVarintField(port, 4, p.Bound ? 1 : 0);
    wire::AppendBytesField(out, 6, port);
  }
  wire::AppendVarintField(out, 7, r.CleanupComplete ? 1 : 0);
  return sized(std::move(out), MaxResponseBytes, ErrWire);
}

Result<Bytes> MarshalEnd(const End& e) {
  if (!endRules(e)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, e.CheckID);
  wire::AppendStringField(out, 2, e.BundleDigest);
  wire::AppendStringField(out, 3, e.ReasonCode);
  return sized(std::move(out), MaxResponseBytes, ErrWire);
}

Result<Bytes> MarshalClosed(const Closed& c) {
  if (!closedRules(c)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, c.CheckID);
  wire::AppendStringField(out, 2, c.BundleDigest);
  wire::AppendVarintField(out, 3, c.ListenersClosed ? 1 : 0);
  wire::AppendVarintField(out, 4, c.TemporaryRulesRemoved ? 1 : 0);
  wire::AppendStringField(out, 5, c.ReasonCode);
  // The rules already bound the size: a 36-character check ID, a 64-digit digest, two flags and a
  // reason of up to 96 bytes take at most 206 bytes with their headers, far below
  // MaxResponseBytes.
  return out;
}

Result<Begin> UnmarshalBegin(ByteView data) {
  Begin b;
  std::uint64_t lease = 0;
  bool lease_seen = false;
  // Ports (5) and sources (7) are lists and may repeat; a second copy of another field fails the
  // walk.
  const bool walked = decode(data, MaxRequestBytes, {5, 7}, [&](std::uint32_t n, WireType t, ByteView v_bytes,
                                                                std::uint64_t v) {
    switch (n) {
      case 1:
      case 3:
      case 4:
        if (t != WireType::Bytes) return false;
        (n == 1 ? b.CheckID : n == 3 ? b.AdapterRevision : b.BundleDigest) = asText(v_bytes);
        return true;
      case 2:
        if (t != WireType::Varint || v > kMaxVarintTime) return false;
        b.Deadline = FromUnixMilliSaturating(v);
        return true;
      case 5: {
        // The count is tested before the nested message is decoded, so a payload with more than 32
        // ports stops at the 33rd.
        if (t != WireType::Bytes || b.Ports.size() == MaxPorts) return false;
        Port p;
        if (!decodePort(v_bytes, p)) return false;
        b.Ports.push_back(std::move(p));
        return true;
      }
      case 6:
        if (t != WireType::Bytes) return false;
        // Key is wiped before assign, which may replace its buffer. The length is not checked
        // here; beginRules asks for 32 bytes after the walk.
        crypto::Wipe(b.Key);
        b.Key.assign(v_bytes.begin(), v_bytes.end());
        return true;
      case 7:
        if (t != WireType::Bytes || b.SourceIPv4s.size() == kMaxSources) return false;
        b.SourceIPv4s.push_back(asText(v_bytes));
        return true;
      case 8:
        if (t != WireType::Varint || v > kMaxVarintTime) return false;
        lease = v;
        lease_seen = true;
        return true;
      default:
        return false;
    }
  });
  // A lease of 14999 is refused just like a missing one. The walk may have copied the key before
  // it failed, so the key is wiped before b is dropped.
  if (!walked || !lease_seen || lease != kLeaseField || !beginRules(b)) {
    crypto::Wipe(b.Key);
    return Fail(ErrWire);
  }
  return b;
}

Result<End> UnmarshalEnd(ByteView data) {
  End e;
  const bool walked = decode(data, MaxResponseBytes, {}, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t) {
    // A payload without field 3 leaves ReasonCode empty, which endRules accepts; without field 1
    // or 2 the empty check ID or digest is refused.
    if (n < 1 || n > 3 || t != WireType::Bytes) return false;
    (n == 1 ? e.CheckID : n == 2 ? e.BundleDigest : e.ReasonCode) = asText(b);
    return true;
  });
  if (!walked || !endRules(e)) return Fail(ErrWire);
  return e;
}

Result<Bytes> MarshalTunnelBegin(const TunnelBegin& b) {
  if (!tunnelBeginRules(b)) return Fail(ErrTunnelWire);
  Bytes out;
  wire::AppendStringField(out, 1, b.CheckID);
  wire::AppendVarintField(out, 2, timeField(b.Deadline));
  wire::AppendVarintField(out, 3, b.UDPPort);
  // The key is field 4 in this message, so the tail holds fields 5 to 7 and is again built before
  // the key is written.
  Bytes tail;
  for (const auto& s : b.SourceIPv4s) wire::AppendStringField(tail, 5, s);
  wire::AppendVarintField(tail, 6, kLeaseField);
  wire::AppendVarintField(tail, 7, b.AllowEnginePause ? 1 : 0);
  appendKeyAndTail(out, 4, b.Key, tail);
  return sized(std::move(out), MaxTunnelFrameBytes, ErrTunnelWire);
}

Result<Bytes> MarshalTunnelReady(const TunnelReady& r) {
  if (!tunnelReadyRules(r)) return Fail(ErrTunnelWire);
  Bytes out;
  wire::AppendStringField(out, 1, r.CheckID);
  wire::AppendVarintField(out, 2, r.Ready ? 1 : 0);
  wire::AppendStringField(out, 3, r.ReasonCode);
  wire::AppendVarintField(out, 4, r.EnginePaused ? 1 : 0);
  wire::AppendVarintField(out, 5, r.LeaseMilliseconds);
  return sized(std::move(out), MaxTunnelFrameBytes, ErrTunnelWire);
}

Result<Bytes> MarshalTunnelEnd(const TunnelEnd& e) {
  if (!tunnelEndRules(e)) return Fail(ErrTunnelWire);
  Bytes out;
  wire::AppendStringField(out, 1, e.CheckID);
  wire::AppendStringField(out, 2, e.ReasonCode);
  return sized(std::move(out), MaxTunnelFrameBytes, ErrTunnelWire);
}

Result<Bytes> MarshalTunnelClosed(const TunnelClosed& c) {
  if (!tunnelClosedRules(c)) return Fail(ErrTunnelWire);
  Bytes out;
  wire::AppendStringField(out, 1, c.CheckID);
  wire::AppendVarintField(out, 2, c.ListenerClosed ? 1 : 0);
  wire::AppendVarintField(out, 3, c.EngineRestored ? 1 : 0);
  wire::AppendStringField(out, 4, c.ReasonCode);
  return sized(std::move(out), MaxTunnelFrameBytes, ErrTunnelWire);
}

Result<TunnelBegin> UnmarshalTunnelBegin(ByteView data) {
  TunnelBegin b;
  std::uint64_t lease = 0;
  bool lease_seen = false;
  const bool walked = decode(data, MaxTunnelFrameBytes, {5}, [&](std::uint32_t n, WireType t, ByteView v_bytes,
                                                                 std::uint64_t v) {
    switch (n) {
      case 1:
        if (t != WireType::Bytes) return false;
        b.CheckID = asText(v_bytes);
        return true;
      case 2:
        if (t != WireType::Varint || v > kMaxVarintTime) return false;
        b.Deadline = FromUnixMilliSaturating(v);
        return true;
      case 3:
        // Refuses what would not fit 16 bits; ports 0 to 1023 pass here and fall to
        // tunnelBeginRules.
        if (t != WireType::Varint || v > 65535) return false;
        b.UDPPort = static_cast<std::uint16_t>(v);
        return true;
      case 4:
        if (t != WireType::Bytes) return false;
        crypto::Wipe(b.Key);
        b.Key.assign(v_bytes.begin(), v_bytes.end());
        return true;
      case 5:
        if (t != WireType::Bytes || b.SourceIPv4s.size() == MaxTunnelSources) return false;
        b.SourceIPv4s.push_back(asText(v_bytes));
        return true;
      case 6:
        // No range test is needed, because the comparison after the walk lets through 15000 and
        // nothing else.
        if (t != WireType::Varint) return false;
        lease = v;
        lease_seen = true;
        return true;
      case 7:
        // The flag must be 0 or 1, not just any non-zero number. If field 7 is absent,
        // AllowEnginePause keeps its default of false and the message can still decode.
        if (t != WireType::Varint || v > 1) return false;
        b.AllowEnginePause = v == 1;
        return true;
      default:
        return false;
    }
  });
  if (!walked || !lease_seen || lease != kLeaseField || !tunnelBeginRules(b)) {
    crypto::Wipe(b.Key);
    return Fail(ErrTunnelWire);
  }
  return b;
}

Result<TunnelEnd> UnmarshalTunnelEnd(ByteView data) {
  TunnelEnd e;
  const bool walked =
      decode(data, MaxTunnelFrameBytes, {}, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t) {
        // Unlike in UnmarshalEnd, a missing reason is refused in the end, since tunnelEndRules
        // wants FINISHED or ABORTED.
        if ((n != 1 && n != 2) || t != WireType::Bytes) return false;
        (n == 1 ? e.CheckID : e.ReasonCode) = asText(b);
        return true;
      });
  if (!walked || !tunnelEndRules(e)) return Fail(ErrTunnelWire);
  return e;
}

}  // namespace qb::gamehost::portpreflight
