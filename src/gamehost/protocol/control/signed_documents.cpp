#include "gamehost/protocol/control/signed_documents.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/json/writer.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/server_frames.h"

namespace qb::gamehost {

namespace {

using controlfields::digest32;
using controlfields::oneOf;
using controlfields::text;
using controlfields::walk;

using namespace std::chrono_literals;

// The layout of a signed payload: its fields' wire types, the one list
// field, and the digest and signature fields (the two highest numbers).
struct signedLayout {
  std::uint32_t listField;
  std::uint32_t digestField;
  std::uint32_t signatureField;
  std::function<WireType(std::uint32_t)> typeOf;  // fields 1 to signatureField
};

struct signedParts {
  ControlBytes canonical;
  std::optional<ByteView> digest;
  std::optional<ByteView> signature;
};

// Walks a signed payload in ascending field order, handing every field but
// the digest and signature to onField and collecting the canonical bytes.
Result<signedParts> walkSigned(ByteView payload, const signedLayout& layout,
                               const std::function<Error(std::uint32_t, ByteView, std::uint64_t)>& onField) {
  signedParts parts;
  wire::Reader reader(payload);
  std::uint32_t last = 0;
  while (!reader.Done()) {
    std::size_t start = reader.Offset();
    auto tag = reader.ReadTag();
    if (!tag) return Fail(ErrInvalidControlFrame);
    std::uint32_t n = tag->number;
    if (n < last || (n == last && n != layout.listField) || n > layout.signatureField) {
      return Fail(ErrInvalidControlFrame);
    }
    last = n;
    if (tag->type != layout.typeOf(n)) return Fail(ErrInvalidControlFrame);
    std::uint64_t value = 0;
    ByteView bytes;
    if (tag->type == WireType::Varint) {
      auto v = reader.ReadVarint();
      if (!v) return Fail(ErrInvalidControlFrame);
      value = *v;
    } else {
      auto v = reader.ReadLengthDelimited();
      if (!v) return Fail(ErrInvalidControlFrame);
      bytes = *v;
    }
    if (n == layout.digestField) {
      parts.digest = bytes;
    } else if (n == layout.signatureField) {
      parts.signature = bytes;
    } else {
      auto raw = payload.subspan(start, reader.Offset() - start);
      parts.canonical.insert(parts.canonical.end(), raw.begin(), raw.end());
      QB_CHECK(onField(n, bytes, value));
    }
  }
  return parts;
}

// The digest over the canonical bytes and the signature of them.
Result<std::array<std::uint8_t, 32>> verifySigned(const signedParts& parts, ByteView publicKey) {
  auto sum = crypto::Sha256Sum(ByteView(parts.canonical));
  if (!parts.digest || parts.digest->size() != 32 || !std::equal(sum.begin(), sum.end(), parts.digest->begin()) ||
      !parts.signature || parts.signature->size() != crypto::kEd25519SignatureSize ||
      !crypto::Ed25519Verify(publicKey, ByteView(parts.canonical), *parts.signature)) {
    return Fail(ErrInvalidControlFrame);
  }
  return sum;
}

constexpr Duration kMaxScheduleAhead = 7 * 24h;
constexpr Duration kMaxStartWindow = 2h;

}  // namespace

std::array<std::uint8_t, 32> scheduledActionSHA256(const ScheduledControlOccurrence& o) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Keys sorted, strings escaped as the server's encoder writes them (<, >,
  // & and the line separators too): a journaled occurrence's instance ID
  // reaches here unvalidated, and must hash as the server hashed it. The Go
  // style never refuses a string.
  std::string json = "{\"action\":";
  (void)json::AppendString(json, o.Action, json::StringStyle::kGo);
  json += std::string(",\"allow_stop\":") + flag(o.AllowStop) + ",\"destructive\":" + flag(o.Destructive) +
          ",\"instance_id\":";
  (void)json::AppendString(json, o.InstanceID, json::StringStyle::kGo);
  json += std::string(",\"requires_empty_players\":") + flag(o.RequiresEmptyPlayers) +
          ",\"restart_after\":" + flag(o.RestartAfter) + "}";
  crypto::Sha256 h;
  h.Update(std::string_view("quillbrook/gamehost/scheduled-action/v1"));
  const std::uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
  h.Update(json);
  return h.Final();
}

bool validScheduledControlPolicy(const ScheduledControlOccurrence& o) {
  if (validateIdentifier("instance ID", o.InstanceID)) return false;
  if (!oneOf(o.Action, {"RESTART_INSTANCE", "UPDATE_GAME", "UPDATE_MODS", "CREATE_BACKUP"})) return false;
  if (o.Destructive != (o.Action != "CREATE_BACKUP")) return false;
  if (o.Action == "RESTART_INSTANCE" && (o.AllowStop || o.RestartAfter)) return false;
  return o.ActionSHA256 == scheduledActionSHA256(o);
}

Result<ScheduledControlOccurrence> decodeScheduledControlOccurrence(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Bytes},
                             {3, WireType::Varint},
                             {4, WireType::Varint},
                             {5, WireType::Varint},
                             {6, WireType::Bytes},
                             {7, WireType::Bytes},
                             {8, WireType::Bytes},
                             {9, WireType::Varint},
                             {10, WireType::Varint},
                             {11, WireType::Varint},
                             {12, WireType::Varint}});
  ScheduledControlOccurrence o;
  Error err = walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: o.OccurrenceID = text(b); break;
      case 2: o.ScheduleID = text(b); break;
      case 3: o.ScheduleRevision = v; break;
      case 4: o.ScheduledAt = QB_TRY(serverControlTime(v)); break;
      case 5: o.StartDeadline = QB_TRY(serverControlTime(v)); break;
      case 6: o.Action = text(b); break;
      case 7: o.InstanceID = text(b); break;
      case 8: o.ActionSHA256 = QB_TRY(digest32(b)); break;
      case 9: o.RequiresEmptyPlayers = QB_TRY(controlBool(v)); break;
      case 10: o.Destructive = QB_TRY(controlBool(v)); break;
      case 11: o.AllowStop = QB_TRY(controlBool(v)); break;
      case 12: o.RestartAfter = QB_TRY(controlBool(v)); break;
    }
    return {};
  });
  if (err) return Fail(ErrInvalidControlFrame);
  for (std::uint32_t n = 1; n <= 12; ++n) {
    if (!shape.seen(n)) return Fail(ErrInvalidControlFrame);
  }
  if (!StableIdentifier(o.OccurrenceID) || !StableIdentifier(o.ScheduleID) || o.ScheduleRevision == 0 ||
      !validScheduledControlPolicy(o) || !(o.StartDeadline > o.ScheduledAt) ||
      o.StartDeadline - o.ScheduledAt > kMaxStartWindow) {
    return Fail(ErrInvalidControlFrame);
  }
  return o;
}

Result<ControlOccurrenceWindow> UnmarshalOccurrenceWindow(const ControlEnvelope& envelope, ByteView publicKey,
                                                          Time now) {
  if (envelope.Kind != ControlFrameOccurrenceWindow || envelope.ProtocolMinor < 3 ||
      publicKey.size() != crypto::kEd25519PublicKeySize || now == Time{}) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlOccurrenceWindow w;
  signedLayout layout{2, 4, 5, [](std::uint32_t n) { return n == 1 ? WireType::Varint : WireType::Bytes; }};
  auto parts = walkSigned(ByteView(envelope.Payload), layout, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) w.ScheduleRevision = v;
    if (n == 2) {
      if (w.Occurrences.size() >= 512) return ErrInvalidControlFrame;
      w.Occurrences.push_back(QB_TRY(decodeScheduledControlOccurrence(b)));
    }
    if (n == 3) w.SigningKeyID = text(b);
    return {};
  });
  if (!parts) return Fail(ErrInvalidControlFrame);
  if (w.ScheduleRevision == 0 || w.Occurrences.empty() || !controlKeyIdentifier(w.SigningKeyID)) {
    return Fail(ErrInvalidControlFrame);
  }
  auto digest = verifySigned(*parts, publicKey);
  if (!digest) return Fail(ErrInvalidControlFrame);
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < w.Occurrences.size(); ++i) {
    const auto& o = w.Occurrences[i];
    if (o.ScheduleRevision != w.ScheduleRevision || o.ScheduledAt > now + kMaxScheduleAhead ||
        !ids.insert(o.OccurrenceID).second) {
      return Fail(ErrInvalidControlFrame);
    }
    if (i > 0) {
      const auto& p = w.Occurrences[i - 1];
      bool later = o.ScheduledAt > p.ScheduledAt || (o.ScheduledAt == p.ScheduledAt && o.OccurrenceID > p.OccurrenceID);
      if (!later) return Fail(ErrInvalidControlFrame);
    }
  }
  w.CanonicalSHA256 = *digest;
  return w;
}

Result<ControlOccurrenceRevocation> UnmarshalOccurrenceRevocation(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameOccurrenceRevocation) return Fail(ErrInvalidControlFrame);
  controlMessageShape shape({{1, WireType::Bytes}, {2, WireType::Varint}, {3, WireType::Bytes}}, {3});
  ControlOccurrenceRevocation r;
  Error err = walk(ByteView(envelope.Payload), shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) r.ScheduleID = text(b);
    if (n == 2) r.ScheduleRevision = v;
    if (n == 3) {
      if (r.OccurrenceIDs.size() >= 512) return ErrInvalidControlFrame;
      r.OccurrenceIDs.push_back(text(b));
    }
    return {};
  });
  if (err || !StableIdentifier(r.ScheduleID) || r.ScheduleRevision == 0 || r.OccurrenceIDs.empty() ||
      !strictIdentifiers(r.OccurrenceIDs)) {
    return Fail(ErrInvalidControlFrame);
  }
  return r;
}

Result<CommandSequenceTombstone> decodeCommandSequenceTombstone(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint},
                             {2, WireType::Bytes},
                             {3, WireType::Varint},
                             {4, WireType::Varint},
                             {5, WireType::Varint}});
  CommandSequenceTombstone t;
  Error err = walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: t.Sequence = v; break;
      case 2: t.CommandID = text(b); break;
      case 3: t.Reason = QB_TRY(controlUint32(v)); break;
      case 4: t.DesiredRevision = v; break;
      case 5: t.TombstonedAt = QB_TRY(serverControlTime(v)); break;
    }
    return {};
  });
  if (err || t.Sequence == 0 || validateIdentifier("command ID", t.CommandID) || t.Reason < 1 || t.Reason > 3 ||
      t.DesiredRevision == 0 || !shape.seen(5)) {
    return Fail(ErrInvalidControlFrame);
  }
  return t;
}

Result<CommandSequenceTombstoneBatch> UnmarshalCommandSequenceTombstoneBatch(const ControlEnvelope& envelope,
                                                                             ByteView publicKey) {
  if ((envelope.Kind != ControlFrameCommandSequenceTombstoneBatch && envelope.Kind != ControlFrameModDispatchProbe) ||
      publicKey.size() != crypto::kEd25519PublicKeySize) {
    return Fail(ErrInvalidControlFrame);
  }
  CommandSequenceTombstoneBatch batch;
  signedLayout layout{3, 5, 6, [](std::uint32_t n) { return n <= 2 ? WireType::Varint : WireType::Bytes; }};
  auto parts = walkSigned(ByteView(envelope.Payload), layout, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) batch.FirstSequence = v;
    if (n == 2) batch.LastSequence = v;
    if (n == 3) {
      if (batch.Tombstones.size() >= 64) return ErrInvalidControlFrame;
      batch.Tombstones.push_back(QB_TRY(decodeCommandSequenceTombstone(b)));
    }
    if (n == 4) batch.SigningKeyID = text(b);
    return {};
  });
  if (!parts || batch.FirstSequence == 0 || batch.LastSequence < batch.FirstSequence || batch.Tombstones.empty() ||
      batch.LastSequence - batch.FirstSequence != batch.Tombstones.size() - 1 ||
      !controlKeyIdentifier(batch.SigningKeyID)) {
    return Fail(ErrInvalidControlFrame);
  }
  auto digest = verifySigned(*parts, publicKey);
  if (!digest) return Fail(ErrInvalidControlFrame);
  for (std::size_t i = 0; i < batch.Tombstones.size(); ++i) {
    if (batch.Tombstones[i].Sequence != batch.FirstSequence + i) return Fail(ErrInvalidControlFrame);
  }
  batch.CanonicalSHA256 = *digest;
  return batch;
}

Result<NodeUpgradeDirective> UnmarshalNodeUpgradeDirective(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameNodeUpgradeDirective) return Fail(ErrInvalidControlFrame);
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Bytes},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Bytes},
                             {6, WireType::Bytes},
                             {7, WireType::Varint},
                             {8, WireType::Bytes},
                             {9, WireType::Varint},
                             {10, WireType::Varint}},
                            {8});
  NodeUpgradeDirective d;
  Error err = walk(ByteView(envelope.Payload), shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: d.ReleaseID = text(b); break;
      case 2: d.ReleaseKind = text(b); break;
      case 3: d.Manifest.assign(b.begin(), b.end()); break;
      case 4: d.ManifestSHA256 = QB_TRY(digest32(b)); break;
      case 5: d.SigningKeyID = text(b); break;
      case 6:
        if (b.size() != crypto::kEd25519SignatureSize) return ErrInvalidControlFrame;
        d.Signature.assign(b.begin(), b.end());
        break;
      case 7: d.Deadline = QB_TRY(serverControlTime(v)); break;
      case 8: d.RequiredCapabilities.push_back(text(b)); break;
      case 9: d.OldSchemaVersion = QB_TRY(controlUint32(v)); break;
      case 10: d.NewSchemaVersion = QB_TRY(controlUint32(v)); break;
    }
    return {};
  });
  if (err || validateIdentifier("release ID", d.ReleaseID) ||
      !oneOf(d.ReleaseKind, {"PATCH", "MINOR", "MAJOR", "PROTOCOL"}) || d.Manifest.empty() ||
      d.Manifest.size() > 131072 || !shape.seen(4) || crypto::Sha256Sum(ByteView(d.Manifest)) != d.ManifestSHA256 ||
      !controlKeyIdentifier(d.SigningKeyID) || d.Signature.empty() || !shape.seen(7) ||
      !strictStableKeys(d.RequiredCapabilities) || d.OldSchemaVersion == 0 || d.NewSchemaVersion == 0) {
    return Fail(ErrInvalidControlFrame);
  }
  return d;
}

Result<std::string> signedDocumentKeyID(const ControlEnvelope& envelope) {
  std::uint32_t field = 0;
  if (envelope.Kind == ControlFrameOccurrenceWindow) field = 3;
  if (envelope.Kind == ControlFrameCommandSequenceTombstoneBatch || envelope.Kind == ControlFrameModDispatchProbe) {
    field = 4;
  }
  if (field == 0) return Fail(ErrInvalidControlFrame);
  std::optional<std::string> id;
  Error err = consumeControlMessage(ByteView(envelope.Payload),
                                    [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t) -> Error {
                                      if (n != field) return {};
                                      if (t != WireType::Bytes || id) return ErrInvalidControlFrame;
                                      id = text(b);
                                      return {};
                                    });
  if (err || !id || !controlKeyIdentifier(*id)) return Fail(ErrInvalidControlFrame);
  return *id;
}

}  // namespace qb::gamehost
