/*
 * Decodes signed snapshots, signing key manifests and their nested records from wire bytes into
 * structs that own their data. A snapshot is read in two passes: the first finds the schema, which
 * sets the highest permitted field number and the relay layout, and the second walks the tags and
 * hands nested records to their decoders. The record decoders refuse unknown field numbers. Policy
 * and admission messages go through one table-driven decoder that checks number, wire type and
 * repetition. Signatures are not verified here; the decoder only separates the bytes before the
 * signature field.
 */
#include "desktop/service/networksnapshot/network_snapshot.h"

#include <array>
#include <limits>

#include "base/wire/fields.h"

namespace qb::desktop::service {

namespace {

using encoding::Bytes;
using encoding::ByteView;
using wire::WireType;

// Highest field number accepted per schema. Fields 18 to 23 exist in schema 2 only, so in a schema
// 1 message they are refused like unknown ones.
constexpr std::uint32_t maximumSchema1Field = 17;
constexpr std::uint32_t maximumSchema2Field = 23;
constexpr std::uint64_t maximumSnapshotDeviceLimit = std::numeric_limits<std::uint32_t>::max();
// Admission expiry arrives unsigned but is stored through a signed 64-bit value, so anything
// larger would turn negative in the cast.
constexpr std::uint64_t maximumSnapshotAdmissionExpiry = std::numeric_limits<std::int64_t>::max();

// Entry i gives the wire type of field i + 1: field 4 of a policy is checked against
// policyTypes[3]. Changing the order or length changes which messages are accepted.
constexpr std::array policyTypes{WireType::Varint, WireType::Bytes, WireType::Varint,
                                 WireType::Varint, WireType::Bytes, WireType::Varint};
constexpr std::array admissionTypes{WireType::Bytes,  WireType::Bytes,  WireType::Bytes, WireType::Bytes,
                                    WireType::Bytes,  WireType::Varint, WireType::Varint, WireType::Varint,
                                    WireType::Bytes,  WireType::Varint};
constexpr std::array admissionPeerTypes{WireType::Bytes, WireType::Bytes};

// Fields are read as views into the input. Copying them lets the decoded structs outlive that
// buffer.
Bytes copyBytes(ByteView b) { return Bytes(b.begin(), b.end()); }
std::string copyText(ByteView b) { return std::string(encoding::AsText(b)); }

// Every refusal of this file is the one sentinel, unwrapped; the decoders
// below report the wire's own error and the public readers replace it.
template <typename T>
Result<T> orInvalid(Result<T> r) {
  if (!r) return Fail(ErrSnapshotInvalid);
  return r;
}

Error invalidUnless(bool ok) { return ok ? Error() : ErrSnapshotInvalid; }

// Both bounds are inclusive and count bytes, not characters. A lower bound of 1 refuses empty
// text, 0 admits it.
Result<std::string> textWithin(const wire::Field& f, std::size_t lo, std::size_t hi) {
  auto text = QB_TRY(f.Text());
  QB_CHECK(invalidUnless(text.size() >= lo && text.size() <= hi));
  return std::string(text);
}

// Reads the value of a field whose tag was just taken off rest, refusing any
// wire type but want, and moves rest past it.
Result<wire::Field> takeValue(ByteView& rest, wire::Tag tag, WireType want) {
  QB_CHECK(invalidUnless(tag.type == want));
  wire::Field f;
  f.number = tag.number;
  f.type = tag.type;
  wire::Reader r(rest);
  if (want == WireType::Varint) {
    f.value = QB_TRY(r.ReadVarint());
  } else {
    f.bytes = QB_TRY(r.ReadLengthDelimited());
  }
  // Offset is what the reader consumed, so rest now begins at the next tag. On an error above,
  // rest is left where it was.
  rest = rest.subspan(r.Offset());
  return f;
}

// Walks a nested record: fn sees each field once its number passed the
// once-only check; repeatable names the one number that may recur (0: none).
template <typename Fn>
Error walkRecord(ByteView data, std::uint32_t repeatable, Fn&& fn) {
  wire::FieldIterator it(data);
  wire::SeenFields seen;
  while (true) {
    auto field = QB_TRY(it.Next());
    if (!field) return {};
    // With repeatable set to 0, the once-only rule covers all the field numbers a decoder accepts,
    // as those start at 1.
    if (field->number != repeatable) QB_CHECK(seen.Once(field->number));
    QB_CHECK(fn(*field));
  }
}

// Field 4 may recur and its prefixes keep their wire order, which matters because peers are later
// compared by list order. A field that is absent leaves the struct's default; presence is not
// checked here.
Result<SnapshotPeer> decodePeer(ByteView data) {
  SnapshotPeer peer;
  QB_CHECK(walkRecord(data, 4, [&](const wire::Field& f) -> Error {
    // Reading the payload before the switch works because all five peer fields are
    // length-delimited. A numeric field added later would need the per-case reads used in
    // decodeGameHost.
    auto value = QB_TRY(f.Payload());
    switch (f.number) {
      case 1: peer.DeviceID = copyText(value); break;
      case 2: peer.NetworkPublicKey = copyBytes(value); break;
      case 3: peer.VirtualIPv4 = copyText(value); break;
      case 4: peer.AllowedIPv4.push_back(copyText(value)); break;
      case 5: peer.DiscoPublicKey = copyBytes(value); break;
      default: return ErrSnapshotInvalid;
    }
    return {};
  }));
  return peer;
}

Result<SnapshotGameHost> decodeGameHost(ByteView data) {
  SnapshotGameHost host;
  QB_CHECK(walkRecord(data, 4, [&](const wire::Field& f) -> Error {
    switch (f.number) {
      case 1: host.HostID = copyText(QB_TRY(f.Payload())); break;
      case 2: host.NetworkPublicKey = copyBytes(QB_TRY(f.Payload())); break;
      case 3: host.VirtualIPv4 = copyText(QB_TRY(f.Payload())); break;
      case 4: host.AllowedIPv4.push_back(copyText(QB_TRY(f.Payload()))); break;
      case 5: host.DiscoPublicKey = copyBytes(QB_TRY(f.Payload())); break;
      case 6: host.AuthorizationRevision = QB_TRY(f.Uint64()); break;
      case 7: host.CredentialEpoch = QB_TRY(f.Uint64()); break;
      default: return ErrSnapshotInvalid;
    }
    return {};
  }));
  return host;
}

// The schema is passed in because the relay record does not carry it, and field 9 is valid in
// schema 2 only.
Result<SnapshotRelay> decodeRelay(ByteView data, std::uint32_t schema) {
  SnapshotRelay relay;
  QB_CHECK(walkRecord(data, 0, [&](const wire::Field& f) -> Error {
    // Empty relay text is accepted here, unlike in a STUN server record, where the lower bound is
    // 1.
    auto text = [&] { return textWithin(f, 0, maximumSnapshotRelayText); };
    auto port = [&]() -> Result<std::uint32_t> {
      return static_cast<std::uint32_t>(QB_TRY(f.UintInRange(0, maximumSnapshotPort)));
    };
    switch (f.number) {
      case 1: relay.RelayID = QB_TRY(text()); break;
      case 2: relay.EndpointKind = QB_TRY(text()); break;
      case 3: relay.Endpoint = QB_TRY(text()); break;
      case 4: relay.TCPPort = QB_TRY(port()); break;
      case 5: relay.UDPPort = QB_TRY(port()); break;
      case 6: relay.TLSServerNameOrIP = QB_TRY(text()); break;
      case 7: relay.CertificateIdentity = QB_TRY(text()); break;
      // Priority shares the port helper and so the same range, 0 to maximumSnapshotPort.
      case 8: relay.Priority = QB_TRY(port()); break;
      case 9:
        // Schema 1 relays have no field 9: there it is an unknown field.
        if (schema != 2) return ErrSnapshotInvalid;
        relay.TLSVerificationMode = QB_TRY(text());
        break;
      default: return ErrSnapshotInvalid;
    }
    return {};
  }));
  return relay;
}

// All four fields are required, and none may be empty or zero.
Result<SnapshotSTUNServer> decodeSTUNServer(ByteView data) {
  SnapshotSTUNServer server;
  // Indexed by field number, so slot 0 stays unused and slots 1 to 4 are checked at the end.
  std::array<bool, 5> present{};
  QB_CHECK(walkRecord(data, 0, [&](const wire::Field& f) -> Error {
    auto text = [&] { return textWithin(f, 1, maximumSnapshotSTUNText); };
    switch (f.number) {
      case 1: server.STUNServerID = QB_TRY(text()); break;
      case 2: server.EndpointKind = QB_TRY(text()); break;
      case 3: server.Endpoint = QB_TRY(text()); break;
      case 4: server.UDPPort = static_cast<std::uint32_t>(QB_TRY(f.UintInRange(1, maximumSnapshotPort))); break;
      default: return ErrSnapshotInvalid;
    }
    // The index stays in bounds because the default case has already returned for other numbers.
    present[f.number] = true;
    return {};
  }));
  for (std::uint32_t n = 1; n <= 4; ++n) QB_CHECK(invalidUnless(present[n]));
  return server;
}

Result<SnapshotSigningKey> decodeSigningKey(ByteView data) {
  SnapshotSigningKey key;
  QB_CHECK(walkRecord(data, 0, [&](const wire::Field& f) -> Error {
    switch (f.number) {
      case 1: key.KeyID = copyText(QB_TRY(f.Payload())); break;
      case 2: key.Purpose = copyText(QB_TRY(f.Payload())); break;
      case 3: key.PublicKey = copyBytes(QB_TRY(f.Payload())); break;
      case 4: key.ActiveFrom = SnapshotTimeFromUnixMilli(QB_TRY(f.Int64())); break;
      case 5: key.ActiveUntil = SnapshotTimeFromUnixMilli(QB_TRY(f.Int64())); break;
      case 6: key.Status = copyText(QB_TRY(f.Payload())); break;
      case 7: key.RootSignature = copyBytes(QB_TRY(f.Payload())); break;
      default: return ErrSnapshotInvalid;
    }
    return {};
  }));
  return key;
}

Result<SnapshotRoomNetworkPolicy> decodePolicy(ByteView data) {
  // The result is indexed by field number, so v[1] is field 1 and v[0] is unused.
  auto v = QB_TRY(decodeSnapshotPolicyMessage(data, policyTypes));
  // This must come before the cast to 32 bits: 4294967296 would otherwise be stored as a limit of
  // 0.
  QB_CHECK(invalidUnless(v[3].varint <= maximumSnapshotDeviceLimit));
  SnapshotRoomNetworkPolicy policy;
  policy.PolicyVersion = v[1].varint;
  policy.Cohort = copyText(v[2].bytes);
  policy.DeviceLimit = static_cast<std::uint32_t>(v[3].varint);
  // Assigned only when the field was sent, so a limit sent as 0 is not confused with no limit
  // field at all.
  if (v[4].present) policy.OfficialRelayLimitBPS = v[4].varint;
  policy.EntitlementSource = copyText(v[5].bytes);
  policy.QuotaRevision = v[6].varint;
  return policy;
}

Result<SnapshotRelayAdmission> decodeAdmission(ByteView data) {
  auto v = QB_TRY(decodeSnapshotPolicyMessage(data, admissionTypes));
  QB_CHECK(invalidUnless(v[10].varint <= maximumSnapshotAdmissionExpiry));
  // Field 1 is itself a message holding the peer's kind and ID, decoded with its own type table.
  auto peer = QB_TRY(decodeSnapshotPolicyMessage(v[1].bytes, admissionPeerTypes));
  SnapshotRelayAdmission a;
  a.PeerKind = copyText(peer[1].bytes);
  a.PeerID = copyText(peer[2].bytes);
  a.AttemptID = copyText(v[2].bytes);
  a.AdmissionID = copyText(v[3].bytes);
  a.State = copyText(v[4].bytes);
  a.Reason = copyText(v[5].bytes);
  a.ResourceVersion = v[6].varint;
  a.PolicyRevision = v[7].varint;
  if (v[8].present) a.ScheduleEpoch = v[8].varint;
  a.RelayID = copyText(v[9].bytes);
  if (v[10].present) a.ExpiresAt = SnapshotTimeFromUnixMilli(static_cast<std::int64_t>(v[10].varint));
  return a;
}

// Decodes the value of one field numbered 18 to 23 whose tag the caller has already consumed, and
// returns what follows it. Repetition is not checked here; decodeSnapshot does that before
// calling. Each value is decoded in full before it is assigned, so a refused field leaves the
// snapshot unchanged.
Result<ByteView> decodePolicyField(SignedNetworkSnapshot& s, std::uint32_t number, WireType type, ByteView rest) {
  wire::Tag tag{number, type};
  switch (number) {
    case 18: {
      auto f = QB_TRY(takeValue(rest, tag, WireType::Bytes));
      s.NetworkPolicy = QB_TRY(decodePolicy(f.bytes));
      break;
    }
    case 19: s.ScheduleEpoch = QB_TRY(takeValue(rest, tag, WireType::Varint)).value; break;
    case 20: s.ActiveRelayID = copyText(QB_TRY(takeValue(rest, tag, WireType::Bytes)).bytes); break;
    case 21: {
      auto f = QB_TRY(takeValue(rest, tag, WireType::Bytes));
      s.PeerAdmissions.push_back(QB_TRY(decodeAdmission(f.bytes)));
      break;
    }
    case 22: s.SessionGeneration = QB_TRY(takeValue(rest, tag, WireType::Varint)).value; break;
    case 23: s.NetworkKeyRevision = QB_TRY(takeValue(rest, tag, WireType::Varint)).value; break;
    default: return Fail(ErrSnapshotInvalid);
  }
  return rest;
}

// The list fields: peers, relays, game hosts, STUN servers and admissions. A new list field must
// be added here, or its second entry is refused as a duplicate.
bool repeatableSnapshotField(std::uint32_t number) {
  return number == 12 || number == 13 || number == 16 || number == 17 || number == 21;
}

Result<SignedNetworkSnapshot> decodeSnapshot(ByteView data) {
  QB_CHECK(invalidUnless(!data.empty() && data.size() <= maximumSnapshotMessage));
  // The schema is looked up ahead of the main pass because field 1 need not come first, while the
  // field limit and relay decoding depend on it from the first tag on. The once-only check below
  // rules out a second, conflicting field 1.
  const std::uint32_t schema = QB_TRY(snapshotWireSchema(data));
  const std::uint32_t maximumField = schema == 2 ? maximumSchema2Field : maximumSchema1Field;

  SignedNetworkSnapshot s;
  // The snapshot keeps the exact bytes received, and the views below point into that copy rather
  // than into the caller's buffer.
  s.Payload = copyBytes(data);
  const ByteView all(s.Payload);
  ByteView rest = all;
  wire::SeenFields seen;
  std::optional<std::size_t> unsignedEnd;
  while (!rest.empty()) {
    // Offset of this field's tag within the whole message: with 200 bytes in all and 70 left, the
    // tag starts at 130.
    const std::size_t tagStart = all.size() - rest.size();
    wire::Reader tagReader(rest);
    const wire::Tag tag = QB_TRY(tagReader.ReadTag());
    rest = rest.subspan(tagReader.Offset());
    QB_CHECK(invalidUnless(tag.number <= maximumField));
    if (!repeatableSnapshotField(tag.number)) QB_CHECK(seen.Once(tag.number));
    // Schema 1 messages never get here, since the limit above stops them at field 17.
    if (tag.number >= 18) {
      rest = QB_TRY(decodePolicyField(s, tag.number, tag.type, rest));
      continue;
    }
    auto varint = [&] { return takeValue(rest, tag, WireType::Varint); };
    auto bytes = [&]() -> Result<ByteView> { return QB_TRY(takeValue(rest, tag, WireType::Bytes)).bytes; };
    auto text = [&]() -> Result<std::string> {
      return textWithin(QB_TRY(takeValue(rest, tag, WireType::Bytes)), 1, maximumSnapshotText);
    };
    auto time = [&]() -> Result<SnapshotTime> {
      // The varint is reinterpreted as signed, so times before 1970 travel as very large values:
      // 2^64 - 1 becomes -1 ms.
      return SnapshotTimeFromUnixMilli(static_cast<std::int64_t>(QB_TRY(varint()).value));
    };
    switch (tag.number) {
      case 1: {
        auto v = QB_TRY(varint()).value;
        QB_CHECK(invalidUnless(v == 1 || v == 2));
        s.SchemaVersion = static_cast<std::uint32_t>(v);
        break;
      }
      case 2: s.SnapshotID = QB_TRY(text()); break;
      case 3: s.TargetDeviceID = QB_TRY(text()); break;
      case 4: s.RoomID = QB_TRY(text()); break;
      case 5: s.ConfigVersion = QB_TRY(varint()).value; break;
      case 6: s.SnapshotRevision = QB_TRY(varint()).value; break;
      case 7: s.NetworkConfigHash = copyBytes(QB_TRY(bytes())); break;
      case 8: s.IssuedAt = QB_TRY(time()); break;
      case 9: s.ValidFrom = QB_TRY(time()); break;
      case 10: s.ExpiresAt = QB_TRY(time()); break;
      case 11: s.VirtualIPv4 = QB_TRY(text()); break;
      case 12: s.Peers.push_back(QB_TRY(decodePeer(QB_TRY(bytes())))); break;
      case 13: s.Relays.push_back(QB_TRY(decodeRelay(QB_TRY(bytes()), schema))); break;
      case 14: s.SigningKeyID = QB_TRY(text()); break;
      case 15:
        s.Signature = copyBytes(QB_TRY(bytes()));
        // The signature closes the message: whatever followed it would be
        // bytes that nobody signed.
        QB_CHECK(invalidUnless(rest.empty()));
        // The start of the signature's tag, not of its value, so the unsigned part contains no
        // trace of field 15.
        unsignedEnd = tagStart;
        break;
      case 16: s.GameHosts.push_back(QB_TRY(decodeGameHost(QB_TRY(bytes())))); break;
      case 17:
        // Checked before decoding and appending, so the list can reach the maximum but not pass
        // it.
        QB_CHECK(invalidUnless(s.STUNServers.size() < maximumSnapshotSTUNServers));
        s.STUNServers.push_back(QB_TRY(decodeSTUNServer(QB_TRY(bytes()))));
        break;
      default: return Fail(ErrSnapshotInvalid);
    }
  }
  // A message without a signature field is refused here, which also guarantees that unsignedEnd
  // holds a value on the next line.
  QB_CHECK(invalidUnless(unsignedEnd.has_value()));
  // If the signature's tag starts at offset 130 of a 200-byte message, this copies bytes 0 to 129,
  // exactly as they were received and not re-encoded.
  s.unsignedPayload = copyBytes(all.first(*unsignedEnd));
  return s;
}

// Finds the one key with the given ID in a manifest of schema 1. Entries with other IDs are
// decoded too, so a malformed one fails the whole manifest even if the wanted key is intact.
Result<SnapshotSigningKey> decodeManifest(ByteView data, std::string_view keyID) {
  std::uint64_t schema = 0;
  std::optional<SnapshotSigningKey> match;
  wire::FieldIterator it(data);
  while (true) {
    auto field = QB_TRY(it.Next());
    if (!field) break;
    switch (field->number) {
      case 1: schema = QB_TRY(field->Uint64()); break;
      case 2: {
        auto key = QB_TRY(decodeSigningKey(QB_TRY(field->Payload())));
        // This break leaves the switch, not the loop, so the scan goes on to the next entry.
        if (key.KeyID != keyID) break;
        // Two entries with the same ID would make the choice depend on their order, so the second
        // is refused.
        QB_CHECK(invalidUnless(!match));
        match = std::move(key);
        break;
      }
      default: return Fail(ErrSnapshotInvalid);
    }
  }
  QB_CHECK(invalidUnless(schema == 1 && match.has_value()));
  return std::move(*match);
}

}  // namespace

// Returns the value of the first field 1, wherever it stands, and reads no further. Bytes behind
// it are not examined, so a result here does not mean that the message is well formed.
Result<std::uint32_t> snapshotWireSchema(ByteView data) {
  wire::FieldIterator it(data);
  while (true) {
    auto field = it.Next();
    // The outer test catches a wire error, the inner one the end of the data without a field 1.
    if (!field || !*field) return Fail(ErrSnapshotInvalid);
    if ((*field)->number != 1) continue;
    const wire::Field& f = **field;
    if (f.type != WireType::Varint || (f.value != 1 && f.value != 2)) return Fail(ErrSnapshotInvalid);
    return static_cast<std::uint32_t>(f.value);
  }
}

Result<SignedNetworkSnapshot> unmarshalSignedNetworkSnapshot(ByteView data) { return orInvalid(decodeSnapshot(data)); }

// Fails the same way whether the manifest is malformed, has no such key or lists it twice, so
// callers cannot tell these apart.
Result<SnapshotSigningKey> unmarshalSnapshotSigningKeyManifest(ByteView data, std::string_view keyID) {
  return orInvalid(decodeManifest(data, keyID));
}

Result<SnapshotPeer> unmarshalSnapshotPeer(ByteView data) { return orInvalid(decodePeer(data)); }
Result<SnapshotGameHost> unmarshalSnapshotGameHost(ByteView data) { return orInvalid(decodeGameHost(data)); }
Result<SnapshotRelay> unmarshalSnapshotRelayForSchema(ByteView data, std::uint32_t schema) {
  return orInvalid(decodeRelay(data, schema));
}
Result<SnapshotSTUNServer> unmarshalSnapshotSTUNServer(ByteView data) { return orInvalid(decodeSTUNServer(data)); }
Result<SnapshotSigningKey> unmarshalSnapshotSigningKey(ByteView data) { return orInvalid(decodeSigningKey(data)); }
Result<SnapshotRelayAdmission> unmarshalSnapshotAdmission(ByteView data) { return orInvalid(decodeAdmission(data)); }

// The caller takes the tag off first, passes its number and type, and continues from the returned
// view. Keeping track of repeated numbers is also up to the caller.
Result<ByteView> unmarshalSnapshotPolicyField(SignedNetworkSnapshot& snapshot, std::uint32_t number, WireType type,
                                              ByteView rest) {
  return orInvalid(decodePolicyField(snapshot, number, type, rest));
}

// Decodes a flat message in which each field may occur at most once and must have the wire type
// listed for its number. Absent fields are no error; their slot just stays without present set,
// and the caller decides what that means.
Result<std::vector<snapshotPolicyValue>> decodeSnapshotPolicyMessage(ByteView data,
                                                                     std::span<const WireType> expected) {
  // One slot more than there are types, so that field numbers index directly: six types give slots
  // 0 to 6.
  std::vector<snapshotPolicyValue> values(expected.size() + 1);
  wire::FieldIterator it(data);
  while (true) {
    auto field = it.Next();
    if (!field) return Fail(ErrSnapshotInvalid);
    if (!*field) return values;
    const wire::Field& f = **field;
    // The range tests must come before the table lookup, since number 0 or one past the table
    // would read outside expected.
    if (f.number < 1 || f.number > expected.size() || f.type != expected[f.number - 1]) {
      return Fail(ErrSnapshotInvalid);
    }
    snapshotPolicyValue& v = values[f.number];
    if (v.present) return Fail(ErrSnapshotInvalid);
    v.present = true;
    v.varint = f.value;
    v.bytes = f.bytes;
  }
}

}  // namespace qb::desktop::service
