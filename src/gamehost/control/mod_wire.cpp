#include "gamehost/control/mod_wire.h"

#include <algorithm>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/control/command_batch.h"

namespace qb::gamehost::modwire {

namespace {

constexpr std::uint64_t kMaxCounter = (std::uint64_t{1} << 63) - 1;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kMaxPeerTokens = 256;
constexpr std::size_t kReceiptTransferLimit = 17825808;

// One parsed message: the values of each field, by field number.
struct FieldValue {
  std::uint64_t Integer = 0;
  ByteView Data;
};
using Fields = std::vector<std::vector<FieldValue>>;

// The mod records' one parser: a shape letter per field number ('b' one
// length-delimited value, 'v' one varint of at most 2^63-1, 'r' up to 32
// length-delimited values). Unknown fields are never skipped.
Result<Fields> parseBounded(ByteView data, std::string_view shape, std::size_t maximum) {
  if (data.empty() || data.size() > maximum) return Fail(ErrInvalidValue);
  Fields fields(shape.size() + 1);
  Error err = consumeControlMessage(data, [&](std::uint32_t number, WireType type, ByteView bytes,
                                              std::uint64_t value) -> Error {
    if (number < 1 || number > shape.size()) return ErrInvalidValue;
    const char letter = shape[number - 1];
    auto& values = fields[number];
    if (!values.empty() && (letter != 'r' || values.size() >= 32)) return ErrInvalidValue;
    if (letter == 'v' || letter == 'n') {
      if (type != WireType::Varint || value > kMaxCounter) return ErrInvalidValue;
      values.push_back({.Integer = value});
    } else {
      if (type != WireType::Bytes) return ErrInvalidValue;
      values.push_back({.Data = bytes});
    }
    return {};
  });
  if (err) return Fail(ErrInvalidValue);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if ((shape[i] == 'b' || shape[i] == 'v') && fields[i + 1].size() != 1) return Fail(ErrInvalidValue);
  }
  return fields;
}

std::string text(const Fields& f, std::size_t number) {
  if (f[number].empty()) return {};
  return controlfields::text(f[number].front().Data);
}

std::uint64_t number(const Fields& f, std::size_t n) { return f[n].empty() ? 0 : f[n].front().Integer; }

bool validSet(const std::vector<std::string>& list, const std::vector<std::string>& names) {
  if (list.size() > names.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::find(names.begin(), names.end(), list[i]) == names.end()) return false;
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) !=
        list.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

// The nine flag tokens, each with its member.
struct FlagToken {
  std::string_view Token;
  bool Features::* Flag;
};
constexpr FlagToken kFlagTokens[] = {
    {"MOD_MANAGEMENT_V1", &Features::Management},
    {"MOD_WORKSHOP_ACQUISITION_V1", &Features::WorkshopAcquisition},
    {"MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1", &Features::WorkshopDiagnostics},
    {"MOD_WORKSHOP_CHECK_PROGRESS_V1", &Features::WorkshopCheckProgress},
    {"MOD_NATIVE_APPLICATION_V1", &Features::NativeApplication},
    {"MOD_DIRECTORY_EXACT_FILES_V1", &Features::DirectoryExactFiles},
    {"MOD_NATIVE_FIRST_INSTALL_V1", &Features::NativeFirstInstall},
    {"MOD_DYNAMIC_COS_MIRROR_V1", &Features::DynamicCOSMirror},
    {"MOD_WORKSHOP_MUTABLE_DATA_V1", &Features::WorkshopMutableData},
};
constexpr std::string_view kFamilyPrefix = "MOD_FAMILY_";
constexpr std::string_view kDriverPrefix = "MOD_DRIVER_";

bool contains(const std::vector<std::string>& list, std::string_view token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

std::vector<std::string> common(const std::vector<std::string>& local, const std::vector<std::string>& peer) {
  std::vector<std::string> out;
  for (const auto& name : local) {
    if (contains(peer, name)) out.push_back(name);
  }
  return out;
}

}  // namespace

Error Binding::Validate() const {
  for (const std::string* id : {&HostID, &InstanceID, &CommandID, &OperationID}) {
    if (!validCanonicalUUIDv7(*id)) return ErrInvalidValue;
  }
  if (Attempt < 1 || Attempt > kMaxCounter || CommandSequence < 1 || CommandSequence > kMaxCounter) {
    return ErrInvalidValue;
  }
  return {};
}

ControlBytes EncodeBinding(const Binding& b) {
  ControlBytes out;
  appendControlBytes(out, 1, b.HostID);
  appendControlBytes(out, 2, b.InstanceID);
  appendControlBytes(out, 3, b.CommandID);
  appendControlBytes(out, 4, b.OperationID);
  appendControlVarint(out, 5, b.Attempt);
  appendControlVarint(out, 6, b.CommandSequence);
  return out;
}

Result<ReceiptACK> DecodeReceiptACK(ByteView payload) {
  Fields f = QB_TRY(parseBounded(payload, "bvb", kMaxMessage));
  Fields b = QB_TRY(parseBounded(f[1].front().Data, "bbbbvv", kMaxMessage));
  ReceiptACK ack;
  ack.Binding = Binding{.HostID = text(b, 1),
                        .InstanceID = text(b, 2),
                        .CommandID = text(b, 3),
                        .OperationID = text(b, 4),
                        .Attempt = number(b, 5),
                        .CommandSequence = number(b, 6)};
  QB_CHECK(ack.Binding.Validate());
  ack.EventSeq = number(f, 2);
  ack.Digest = text(f, 3);
  if (ack.EventSeq == 0 || !encoding::IsLowerHex(ack.Digest)) return Fail(ErrInvalidValue);
  return ack;
}

Result<ControlBytes> EncodeReceiptTransfer(ByteView event, ByteView body) {
  if (event.empty() || event.size() > MaximumReceiptEventBytes || body.empty() ||
      body.size() > MaximumReceiptBodyBytes) {
    return Fail(ErrInvalidValue);
  }
  ControlBytes out;
  out.reserve(event.size() + body.size() + 16);
  appendControlBytes(out, 1, event);
  appendControlBytes(out, 2, body);
  return out;
}

std::size_t transferLimit(std::uint64_t kind) {
  switch (kind) {
    case ChunkKindCommandBatch: return kMaxMessage;
    case ChunkKindReceiptTransfer: return kReceiptTransferLimit;
    default: return 0;
  }
}

Error SendChunks(std::uint64_t kind, ByteView body, const std::function<Error(ControlBytes chunk)>& send) {
  if (!send || body.empty() || body.size() > transferLimit(kind)) return ErrInvalidValue;
  const auto digest = crypto::Sha256Sum(body);
  for (std::size_t offset = 0; offset < body.size(); offset += ChunkPieceBytes) {
    const ByteView piece = body.subspan(offset, std::min(ChunkPieceBytes, body.size() - offset));
    ControlBytes chunk;
    chunk.reserve(piece.size() + 64);
    appendControlVarint(chunk, 1, kind);
    appendControlVarint(chunk, 2, body.size());
    appendControlVarint(chunk, 3, offset);
    appendControlBytes(chunk, 4, ByteView(digest));
    appendControlBytes(chunk, 5, piece);
    QB_CHECK(send(std::move(chunk)));
  }
  return {};
}

void ChunkReceiver::reset() {
  crypto::Wipe(body_);
  body_ = {};
  total_ = 0;
  hash_ = {};
}

Result<std::optional<ControlBytes>> ChunkReceiver::Accept(std::uint64_t kind, ByteView chunk) {
  Fields f = QB_TRY(parseBounded(chunk, "vvvbb", kMaxMessage));
  const std::uint64_t total = number(f, 2);
  const std::uint64_t offset = number(f, 3);
  const ByteView digest = f[4].front().Data;
  const ByteView piece = f[5].front().Data;
  if (number(f, 1) != kind || digest.size() != hash_.size() || total < 1 || total > transferLimit(kind)) {
    return Fail(ErrInvalidValue);
  }
  if (offset != body_.size() || offset >= total) return Fail(ErrInvalidValue);
  if (piece.size() != std::min<std::uint64_t>(total - offset, ChunkPieceBytes)) return Fail(ErrInvalidValue);
  if (offset != 0 && (total != total_ || !std::equal(digest.begin(), digest.end(), hash_.begin()))) {
    return Fail(ErrInvalidValue);
  }
  if (offset == 0) {
    total_ = total;
    std::copy(digest.begin(), digest.end(), hash_.begin());
  }
  body_.insert(body_.end(), piece.begin(), piece.end());
  if (body_.size() < total_) return std::optional<ControlBytes>();
  const auto sum = crypto::Sha256Sum(ByteView(body_));
  const bool matches = crypto::ConstantTimeEqual(ByteView(sum), ByteView(hash_));
  ControlBytes whole = std::move(body_);
  reset();
  if (!matches) {
    crypto::Wipe(whole);
    return Fail(ErrInvalidValue);
  }
  return std::optional<ControlBytes>(std::move(whole));
}

Error Features::Validate() const {
  if (!validSet(Families, KnownFamilies()) || !validSet(Drivers, KnownDrivers())) return CapabilityUnavailable;
  if (!Management && (!Families.empty() || !Drivers.empty() || NativeApplication || DirectoryExactFiles ||
                      WorkshopAcquisition || WorkshopCheckProgress || DynamicCOSMirror || WorkshopMutableData)) {
    return CapabilityUnavailable;
  }
  if (NativeFirstInstall && !(NativeApplication && DirectoryExactFiles)) return CapabilityUnavailable;
  if ((WorkshopCheckProgress || WorkshopDiagnostics) && !WorkshopAcquisition) return CapabilityUnavailable;
  if (WorkshopMutableData && !(NativeApplication && WorkshopAcquisition)) return CapabilityUnavailable;
  return {};
}

const std::vector<std::string>& KnownFamilies() {
  static const std::vector<std::string> names = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1",
                                                 "RUNTIME_CONTENT_V1", "LOADER_PLUGIN_V1", "NATIVE_SYNC_V1"};
  return names;
}

const std::vector<std::string>& KnownDrivers() {
  static const std::vector<std::string> names = {"STRUCTURED_FILE_V1", "DOORSTOP_MONO_V1", "STEAM_WORKSHOP_V1",
                                                 "PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
  return names;
}

Features ControlFeatures(const std::vector<std::string>& advertised) {
  Features f;
  f.Management = true;
  f.NativeApplication = true;
  f.DirectoryExactFiles = true;
  f.NativeFirstInstall = true;
  f.Families = KnownFamilies();
  f.Drivers = KnownDrivers();
  f.WorkshopAcquisition = contains(advertised, "MOD_WORKSHOP_ACQUISITION_V1");
  f.WorkshopCheckProgress = contains(advertised, "MOD_WORKSHOP_CHECK_PROGRESS_V1");
  f.WorkshopDiagnostics = contains(advertised, "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1");
  f.DynamicCOSMirror = contains(advertised, "MOD_DYNAMIC_COS_MIRROR_V1");
  f.WorkshopMutableData = contains(advertised, "MOD_WORKSHOP_MUTABLE_DATA_V1");
  return f;
}

Result<Features> Negotiate(std::uint32_t minor, const std::vector<std::string>& peer, const Features& l) {
  if (minor < 32 || l.Validate() || !l.Management || peer.size() > kMaxPeerTokens) {
    return Fail(CapabilityUnavailable);
  }
  Features p;
  std::vector<std::string_view> seen;
  for (const std::string& token : peer) {
    const FlagToken* flag = nullptr;
    for (const FlagToken& candidate : kFlagTokens) {
      if (candidate.Token == token) flag = &candidate;
    }
    const bool family = token.size() > 10 && token.starts_with(kFamilyPrefix);
    const bool driver = token.size() > 10 && token.starts_with(kDriverPrefix);
    if (flag == nullptr && !family && !driver) continue;
    if (std::find(seen.begin(), seen.end(), token) != seen.end()) return Fail(CapabilityUnavailable);
    seen.push_back(token);
    if (flag != nullptr) {
      p.*(flag->Flag) = true;
    } else if (family) {
      p.Families.push_back(token.substr(kFamilyPrefix.size()));
    } else {
      p.Drivers.push_back(token.substr(kDriverPrefix.size()));
    }
  }
  if (p.Validate() || !p.Management) return Fail(CapabilityUnavailable);

  Features r;
  r.Management = true;
  r.WorkshopAcquisition = minor >= 33 && l.WorkshopAcquisition && p.WorkshopAcquisition;
  r.WorkshopCheckProgress =
      minor >= 34 && r.WorkshopAcquisition && l.WorkshopCheckProgress && p.WorkshopCheckProgress;
  r.WorkshopDiagnostics = r.WorkshopAcquisition && l.WorkshopDiagnostics && p.WorkshopDiagnostics;
  r.NativeApplication = l.NativeApplication && p.NativeApplication;
  r.DirectoryExactFiles = l.DirectoryExactFiles && p.DirectoryExactFiles;
  r.NativeFirstInstall = l.NativeFirstInstall && p.NativeFirstInstall;
  r.DynamicCOSMirror = minor >= 35 && l.DynamicCOSMirror && p.DynamicCOSMirror;
  r.WorkshopMutableData =
      r.NativeApplication && r.WorkshopAcquisition && l.WorkshopMutableData && p.WorkshopMutableData;
  r.Families = common(l.Families, p.Families);
  r.Drivers = common(l.Drivers, p.Drivers);
  return r;
}

}  // namespace qb::gamehost::modwire
