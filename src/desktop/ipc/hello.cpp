/*
 * Converts the two Hello messages to and from numbered fields, and tests a protocol minor and
 * capability list for workshop acquisition. Both readers walk the fields with a callback that
 * fills one result, then check what only the complete message can show, such as a missing field.
 * The request reader lets a repeated single field overwrite the earlier value, while the response
 * reader refuses it.
 */
#include "desktop/ipc/hello.h"

#include <algorithm>
#include <utility>

#include "base/encoding/utf8.h"
#include "base/wire/fields.h"

namespace qb::desktop::ipc {

namespace {

bool cleanText(std::string_view s) {
  return encoding::ValidUTF8(s) && !encoding::ContainsControl(s, encoding::kAllControls);
}

}  // namespace

Result<HelloRequest> UnmarshalHelloRequest(ByteView data) {
  HelloRequest r;
  QB_CHECK(eachField(data, [&](const wire::Field& f) -> Error {
    const bool varint = f.type == wire::WireType::Varint;
    const bool bytes = f.type == wire::WireType::Bytes;
    switch (f.number) {
      case 1:
      case 2:
      case 6:
        if (!bytes) return ErrMalformedEnvelope;
        if (f.number == 1) r.UIVersion = encoding::ToString(f.bytes);
        if (f.number == 2) r.BuildChannel = encoding::ToString(f.bytes);
        if (f.number == 6) r.Capabilities.push_back(encoding::ToString(f.bytes));
        break;
      case 3:
      case 4:
      case 5: {
        if (!varint) return ErrMalformedEnvelope;
        const auto v = static_cast<std::uint32_t>(f.value);
        if (f.number == 3) r.MinimumProtocolMajor = v;
        if (f.number == 4) r.MaximumProtocolMajor = v;
        if (f.number == 5) r.NetworkRevision = v;
        break;
      }
      // Numbers outside 1 to 6 are skipped with any wire type, so a client that sends additional
      // fields is still understood.
      default:
        break;
    }
    return {};
  }));
  // The range is inclusive and major versions start at 1: 1 to 1 passes, while 0 to 3 and 3 to 2
  // fail.
  if (r.UIVersion.empty() || r.UIVersion.size() > maximumHelloVersionBytes ||
      r.BuildChannel.empty() || r.BuildChannel.size() > maximumHelloChannelBytes ||
      r.MinimumProtocolMajor == 0 || r.MaximumProtocolMajor < r.MinimumProtocolMajor ||
      r.Capabilities.size() > maximumHelloCapabilities) {
    return Fail(Errorf("%w: invalid Hello fields", ErrMalformedEnvelope));
  }
  for (const std::string& c : r.Capabilities) {
    if (c.empty() || c.size() > maximumHelloCapabilityBytes) {
      return Fail(Errorf("%w: invalid Hello capability", ErrMalformedEnvelope));
    }
  }
  return r;
}

Bytes MarshalHelloRequest(const HelloRequest& r) {
  Bytes out;
  appendBytes(out, 1, r.UIVersion);
  appendBytes(out, 2, r.BuildChannel);
  // Zero stands for not set and is left out of the message.
  if (r.MinimumProtocolMajor != 0) appendVarint(out, 3, r.MinimumProtocolMajor);
  if (r.MaximumProtocolMajor != 0) appendVarint(out, 4, r.MaximumProtocolMajor);
  if (r.NetworkRevision != 0) appendVarint(out, 5, r.NetworkRevision);
  for (const std::string& c : r.Capabilities) appendBytes(out, 6, c);
  return out;
}

Result<HelloResponse> UnmarshalHelloResponse(ByteView data) {
  wire::SeenFields seen;
  HelloResponse r;
  QB_CHECK(eachField(data, [&](const wire::Field& f) -> Error {
    // Tested before the repeat check, so unknown fields may come more than once.
    if (f.number > 6) return {};
    // Field 6 is exempt, as the list sends one field for each capability.
    if (f.number <= 5 && seen.Once(f.number)) return ErrMalformedEnvelope;
    switch (f.number) {
      case 2:
      case 3:
      case 4: {
        auto v = f.Uint32();
        if (!v) return ErrMalformedEnvelope;
        (f.number == 2 ? r.ProtocolMajor : f.number == 3 ? r.ProtocolMinor : r.NetworkRevision) =
            *v;
        if (f.number == 2 && *v == 0) return ErrMalformedEnvelope;
        break;
      }
      case 1:
      case 5:
      case 6: {
        if (f.type != wire::WireType::Bytes) return ErrMalformedEnvelope;
        const std::string_view text = encoding::AsText(f.bytes);
        if (f.number == 1) {
          if (text.empty() || text.size() > maximumHelloVersionBytes || !cleanText(text)) {
            return ErrMalformedEnvelope;
          }
          // text only views the input, so the result takes a copy that can outlive data.
          r.ServiceVersion = std::string(text);
        } else if (f.number == 5) {
          if (f.bytes.size() != 16) return ErrMalformedEnvelope;
          r.SessionID = Bytes(f.bytes.begin(), f.bytes.end());
        } else {
          // The count is tested before the add, so the list can reach the limit but not pass it.
          if (text.empty() || text.size() > maximumHelloCapabilityBytes ||
              !encoding::ValidUTF8(text) ||
              r.Capabilities.size() >= maximumHelloResponseCapabilities) {
            return ErrMalformedEnvelope;
          }
          r.Capabilities.emplace_back(text);
        }
        break;
      }
    }
    return {};
  }));
  // Seen(5) also vouches for the 16-byte session ID, since any other length was refused above. A
  // missing minor, revision or capability list is accepted.
  if (!seen.Seen(1) || r.ProtocolMajor == 0 || !seen.Seen(5)) return Fail(ErrMalformedEnvelope);
  return r;
}

Bytes MarshalHelloResponse(const HelloResponse& r) {
  Bytes out;
  appendBytes(out, 1, r.ServiceVersion);
  appendVarint(out, 2, r.ProtocolMajor);
  // Written even when zero, unlike the revision below.
  appendVarint(out, 3, r.ProtocolMinor);
  if (r.NetworkRevision != 0) appendVarint(out, 4, r.NetworkRevision);
  appendBytes(out, 5, r.SessionID);
  for (const std::string& c : r.Capabilities) appendBytes(out, 6, c);
  return out;
}

// A minor that is too low or a list of more than 256 entries counts as a protocol mismatch, and is
// reported before the capability is looked for.
Error RequireWorkshopAcquisition(std::uint32_t minor, const std::vector<std::string>& capabilities) {
  if (minor < WorkshopProtocolMinor || capabilities.size() > 256) return ErrIncompatibleProtocol;
  const auto n = std::count(capabilities.begin(), capabilities.end(), WorkshopAcquisitionCapability);
  // The capability must be listed exactly once: none and two are both refused.
  if (n != 1) return ErrUnsupportedOperation;
  return {};
}

}  // namespace qb::desktop::ipc
