/*
 * Turns query payloads into Request records, and Request and Response records into payloads, with
 * the content rules enforced on the encoding side. UnmarshalRequest collects fields and checks
 * wire types, then runs MarshalRequest on the result, so a request is held to the same rules
 * whether it is read or written. MarshalResponse checks and appends as it goes; a refusal halfway
 * drops the bytes built so far. The functions share no state between calls.
 */
#include "gamehost/protocol/environmentquery/environmentquery.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/wire/querywire.h"

namespace qb::gamehost::environmentquery {

namespace {

using encoding::AsText;
using encoding::ByteView;
using encoding::Bytes;

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Dependency identifiers and reason codes: 1 to 128 bytes, a letter or digit
// first, then letters, digits, ".", "_", ":" or "-".
bool validKey(std::string_view key) {
  // The empty test comes before key[0] is read and also keeps key.begin() + 1 within the key
  // below.
  if (key.empty() || key.size() > 128 || !asciiAlnum(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return asciiAlnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// min to max bytes, none below U+0020 or equal to U+007F.
bool printableText(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would all fall
    // below 0x20 without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}


}  // namespace

Result<Request> UnmarshalRequest(ByteView payload) {
  Request request;
  QB_CHECK(querywire::Decode(
      payload, MaxRequestBytes, ErrWire,
      [&](std::uint32_t number, wire::WireType type, ByteView bytes, std::uint64_t value) -> Error {
        switch (number) {
          case 2:
            // A varint of 2^63 or more would turn negative as signed milliseconds, so it is
            // refused before the conversion.
            if (type != wire::WireType::Varint ||
                value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              return ErrWire;
            }
            request.Deadline = querywire::TimeFromUnixMilli(value);
            return {};
          case 3:
            if (type != wire::WireType::Varint) return ErrWire;
            request.AdapterRevision = value;
            return {};
          case 1:
          case 4:
          case 5:
          case 6:
            // Four text fields share this branch, and the number picks the member to fill; their
            // content is not judged until MarshalRequest.
            if (type != wire::WireType::Bytes) return ErrWire;
            (number == 1   ? request.RequestID
             : number == 4 ? request.GameReleaseID
             : number == 5 ? request.InstanceID
                           : request.FailedOperationID) = AsText(bytes);
            return {};
          default:
            return ErrWire;
        }
      }));
  // The encoded bytes are thrown away; the call is made for its checks. A field absent from the
  // payload left its member at its default, which is refused here, except that fields 5 and 6 may
  // both be absent.
  QB_CHECK(MarshalRequest(request));
  return request;
}

Result<Bytes> MarshalRequest(const Request& request) {
  const bool instance = !request.InstanceID.empty();
  // The != compares two presence flags: with InstanceID set and FailedOperationID empty it is true
  // != false, and the request is refused.
  if (!uuid::ValidCanonicalV7AnyVariant(request.RequestID) || !uuid::ValidCanonicalV7AnyVariant(request.GameReleaseID) ||
      UnixMilli(request.Deadline) <= 0 || request.AdapterRevision == 0 ||
      instance != !request.FailedOperationID.empty() ||
      (instance && (!uuid::ValidCanonicalV7AnyVariant(request.InstanceID) || !uuid::ValidCanonicalV7AnyVariant(request.FailedOperationID)))) {
    return Fail(ErrWire);
  }
  Bytes out;
  wire::AppendStringField(out, 1, request.RequestID);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(request.Deadline)));
  wire::AppendVarintField(out, 3, request.AdapterRevision);
  wire::AppendStringField(out, 4, request.GameReleaseID);
  if (instance) {
    wire::AppendStringField(out, 5, request.InstanceID);
    wire::AppendStringField(out, 6, request.FailedOperationID);
  }
  // Four identifiers of 36 characters and two varints take less than 200 bytes, so the checks
  // above already keep a request far below this bound.
  if (out.size() > MaxRequestBytes) return Fail(ErrWire);
  return out;
}

Result<Bytes> MarshalResponse(const Response& response) {
  const Platform& platform = response.Platform;
  if (!uuid::ValidCanonicalV7AnyVariant(response.RequestID) || UnixMilli(response.ObservedAt) <= 0 ||
      (response.Status != "READY" && response.Status != "BLOCKED") || encoding::AllZero(response.FactsSHA256) ||
      !printableText(platform.OSFamily, 1, 32) || !printableText(platform.OSRelease, 1, 64) ||
      !printableText(platform.Architecture, 1, 32) || response.Dependencies.size() > MaxDependencies) {
    return Fail(ErrWire);
  }
  Bytes out;
  wire::AppendStringField(out, 1, response.RequestID);
  wire::AppendStringField(out, 2, response.Status);
  wire::AppendVarintField(out, 3, static_cast<std::uint64_t>(UnixMilli(response.ObservedAt)));
  wire::AppendBytesField(out, 4, ByteView(response.FactsSHA256));
  for (const Dependency& dependency : response.Dependencies) {
    if (!validKey(dependency.DependencyID)) return Fail(ErrWire);
    // A satisfied dependency carries no reason and perhaps a version; an unsatisfied one needs a
    // reason and carries no version, not even an empty one.
    if (dependency.Satisfied) {
      if (!dependency.ReasonCode.empty() ||
          (dependency.ObservedVersion && !printableText(*dependency.ObservedVersion, 1, 64))) {
        return Fail(ErrWire);
      }
    } else if (!validKey(dependency.ReasonCode) || dependency.ObservedVersion) {
      return Fail(ErrWire);
    }
    Bytes message;
    wire::AppendStringField(message, 1, dependency.DependencyID);
    wire::AppendVarintField(message, 2, dependency.Satisfied ? 1 : 0);
    // An absent version leaves field 3 out, while field 4 is written even when the reason code is
    // empty, as it is for every satisfied dependency.
    if (dependency.ObservedVersion) wire::AppendStringField(message, 3, *dependency.ObservedVersion);
    wire::AppendStringField(message, 4, dependency.ReasonCode);
    wire::AppendBytesField(out, 5, message);
  }
  Bytes platform_message;
  wire::AppendStringField(platform_message, 1, platform.OSFamily);
  wire::AppendStringField(platform_message, 2, platform.OSRelease);
  wire::AppendStringField(platform_message, 3, platform.Architecture);
  wire::AppendBytesField(out, 6, platform_message);
  if (const auto& retained = response.RetainedConfiguration) {
    if (retained->ConfigRevision == 0 || encoding::AllZero(retained->ContentSHA256)) return Fail(ErrWire);
    Bytes message;
    wire::AppendVarintField(message, 1, retained->ConfigRevision);
    wire::AppendVarintField(message, 2, retained->Complete ? 1 : 0);
    wire::AppendBytesField(message, 3, ByteView(retained->ContentSHA256));
    wire::AppendBytesField(out, 7, message);
  }
  if (const std::string& path = response.ManagedRootDisplayPath; !path.empty()) {
    if (!encoding::ValidUTF8(path) || path.size() > MaxManagedRootDisplayPathBytes ||
        encoding::ContainsControl(path, encoding::kControlsAndBidi)) {
      return Fail(ErrWire);
    }
    wire::AppendStringField(out, 8, path);
  }
  // At their limits, 32 unsatisfied dependencies take 267 bytes each, 8544 together, and the path
  // takes 4099, so the earlier checks already keep a response well below this bound.
  if (out.size() > MaxResponseBytes) return Fail(ErrWire);
  return out;
}

}  // namespace qb::gamehost::environmentquery
