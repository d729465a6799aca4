/*
 * Turns wire text into checked, signed records for tool packages and SteamCMD bootstrap bindings,
 * and derives a SteamCMD archive's file name and mirror URL from a package record. Each Decode
 * function reads closed JSON, checks the fields and then builds the signed object under the tag of
 * its kind; the matching Verify function hands that result to verifyDecoded with a keyring and a
 * time. The file name and URL functions take a plain record and check again what they rely on, so
 * the record need not have come through a decoder. They share constant tables and no mutable
 * state.
 */
#include "gamehost/adapter/distribution/tool_package.h"

#include <array>

#include "base/uuid/uuid.h"

namespace qb::gamehost::distribution {

namespace {

constexpr std::size_t kWireLimit = 65536;
// The tag is part of what is signed, so an object signed under one tag does not verify under the
// other. Changing either text makes signatures made with the old one fail.
constexpr std::string_view kToolPackageTag = "quillbrook/game-tool-package/v1";
constexpr std::string_view kBootstrapBindingTag = "quillbrook/steamcmd-bootstrap-binding/v1";
// The largest value up to which a double holds every integer exactly, so a JSON reader that keeps
// numbers as doubles still sees the same size or revision.
constexpr std::int64_t kMaxExactInteger = 9007199254740991;  // 2^53 - 1
constexpr std::int64_t kMaxJavaMajor = 32767;

struct archiveName {
  std::string_view platform, format, entrypoint, filename;
};
constexpr std::array<archiveName, 2> kSteamArchives = {{
    {hostplatform::kPlatformWindowsAMD64, "ZIP", "steamcmd.exe", "steamcmd.zip"},
    {hostplatform::kPlatformUbuntuAMD64, "TAR_GZ", "steamcmd.sh", "steamcmd_linux.tar.gz"},
}};

// Compared as path suffixes. The leading slash makes a match start on a whole segment:
// /eu/downloads/tools/steamcmd/testing fits, /mydownloads/tools/steamcmd/testing does not.
constexpr std::array<std::string_view, 2> kMirrorChannels = {"/downloads/tools/steamcmd/production",
                                                             "/downloads/tools/steamcmd/testing"};

Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalid, detail); }

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Canonical lower-case text of a version 7 UUID with the standard variant.
bool uuidV7Text(std::string_view text) { return uuid::ValidCanonicalV7(text); }

// What an escaped URL path may carry as it stands.
bool pathCharNeedsNoEscape(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

}  // namespace

// The order of the checks decides which message a package with several faults reports. An empty
// Error means that every rule held. Whether PackageID equals SHA256 is not checked here;
// SteamBootstrapFilename asks for that.
Error ToolPackageV1::validate() const {
  if (!Matches(Pattern::SHA256Hex, PackageID) || !Matches(Pattern::SHA256Hex, SHA256)) {
    return invalid("package content address or digest is invalid");
  }
  if (!Matches(Pattern::PlatformID, PlatformID)) return invalid("platform identity is invalid");
  // Counted in code points, not bytes: 64 two-byte characters take 128 bytes and still pass.
  if (const std::size_t n = codePoints(Version); n < 1 || n > 64) return invalid("package version display is invalid");
  if (!validHTTPSCertificateURL(URL)) return invalid("package URL is invalid");
  if (!inRange(SizeBytes, 1, kMaxExactInteger)) return invalid("package size is out of range");
  if (!safeRelativePath(Entrypoint)) return invalid("package entrypoint is not a safe relative path");
  if (!Matches(Pattern::SigningKeyID, SigningKeyID)) return invalid("signing key identity is invalid");
  if (!SignatureBytes(Signature)) return invalid("signature encoding is invalid");
  if (Tool == "TEMURIN_JDK") {
    // The optional is tested before it is read. An expanded size of 0 passes, which is also what
    // an absent member leaves in the field.
    if (!JavaMajor || !inRange(*JavaMajor, 1, kMaxJavaMajor) || !inRange(ExpandedSizeBytes, 0, kMaxExactInteger)) {
      return invalid("Temurin JDK package must declare a Java major");
    }
  } else if (Tool == "STEAMCMD") {
    // A Java major that is present counts as declared even when it is 0, hence the test of the
    // optional and not of its value.
    if (JavaMajor || ExpandedSizeBytes != 0) return invalid("non-JDK package must omit the Java major");
  } else {
    return invalid("tool kind is unknown");
  }
  if (ArchiveFormat != "ZIP" && ArchiveFormat != "TAR_GZ") return invalid("archive format is unknown");
  if (NativeSelfUpdatePolicy != "FORBIDDEN" && NativeSelfUpdatePolicy != "AUTHORIZED") {
    return invalid("native self update policy is unknown");
  }
  return {};
}

// Takes no keyring, so a decoded record is well formed but not yet proven to be signed by a known
// key; that takes VerifyToolPackage. The signed object is built last, from the same wire text the
// record was read from.
Result<SignedRecord<ToolPackageV1>> DecodeToolPackage(std::string_view wire) {
  SignedRecord<ToolPackageV1> out;
  QB_CHECK(decodeClosedJSON(wire, kWireLimit, out.Record));
  QB_CHECK(out.Record.validate());
  out.Signed = QB_TRY(signedObject(wire, kToolPackageTag));
  return out;
}

Result<SignedRecord<ToolPackageV1>> VerifyToolPackage(std::string_view wire, const Keyring* keyring, Time now) {
  return verifyDecoded<ToolPackageV1>(DecodeToolPackage(wire), nullptr, keyring, now);
}

Result<SignedRecord<SteamBootstrapBindingV1>> DecodeSteamBootstrapBinding(std::string_view wire) {
  SignedRecord<SteamBootstrapBindingV1> out;
  // The decoder's own error is dropped for the bare ErrInvalid, and the later steps do likewise.
  // QB_TRY or QB_CHECK here would let the inner detail out.
  if (decodeClosedJSON(wire, kWireLimit, out.Record)) return Fail(ErrInvalid);
  const SteamBootstrapBindingV1& b = out.Record;
  for (const std::string* id : {&b.BindingID, &b.OperationID, &b.InstanceID, &b.HostID, &b.GameReleaseID}) {
    if (!uuidV7Text(*id)) return Fail(ErrInvalid);
  }
  // An absent head_revision reads as 0, which is also a valid value: the
  // member itself must be there.
  Result<json::Value> raw = parseJSONTree(wire);
  if (!raw || raw->Find("head_revision") == nullptr) return Fail(ErrInvalid);
  // A source revision starts at 1, while a head revision may be 0.
  if (b.SchemaVersion != 1 || !inRange(b.SourceRevision, 1, kMaxExactInteger) ||
      !inRange(b.HeadRevision, 0, kMaxExactInteger)) {
    return Fail(ErrInvalid);
  }
  if (!Matches(Pattern::OfficialSourceID, b.SourceID)) return Fail(ErrInvalid);
  if (!Matches(Pattern::SHA256Hex, b.OriginalPackageID) || !Matches(Pattern::SHA256Hex, b.SelectedPackageID)) {
    return Fail(ErrInvalid);
  }
  if (b.BootstrapProfileID != "VALVE_STEAMCMD_BOOTSTRAP_V1") return Fail(ErrInvalid);
  if (b.PlatformID != hostplatform::kPlatformWindowsAMD64 && b.PlatformID != hostplatform::kPlatformUbuntuAMD64) {
    return Fail(ErrInvalid);
  }
  if (!Matches(Pattern::SigningKeyID, b.SigningKeyID)) return Fail(ErrInvalid);
  if (!parseUTCSecond(b.SelectedAt) || !SignatureBytes(b.Signature)) return Fail(ErrInvalid);
  Result<SignedObject> signed_object = signedObject(wire, kBootstrapBindingTag);
  if (!signed_object) return Fail(ErrInvalid);
  out.Signed = std::move(*signed_object);
  return out;
}

Result<SignedRecord<SteamBootstrapBindingV1>> VerifySteamBootstrapBinding(std::string_view wire,
                                                                          const Keyring* keyring, Time now) {
  return verifyDecoded(DecodeSteamBootstrapBinding(wire), &SteamBootstrapBindingV1::SelectedAt, keyring, now);
}

// PackageID must equal SHA256, so one pattern check covers both. Platform, format and entrypoint
// must then fit the same row: windows-amd64 with TAR_GZ is refused although each value is known.
Result<std::string> SteamBootstrapFilename(const ToolPackageV1& p) {
  if (p.Tool != "STEAMCMD" || p.NativeSelfUpdatePolicy != "AUTHORIZED" || p.PackageID != p.SHA256 ||
      !Matches(Pattern::SHA256Hex, p.SHA256)) {
    return Fail(ErrInvalid);
  }
  for (const archiveName& row : kSteamArchives) {
    if (p.PlatformID == row.platform && p.ArchiveFormat == row.format && p.Entrypoint == row.entrypoint) {
      return std::string(row.filename);
    }
  }
  return Fail(ErrInvalid);
}

Result<std::string> SteamBootstrapMirrorURL(std::string_view base, const ToolPackageV1& package) {
  // Runs first because it also pins the platform to a table row and the digest to 64 hexadecimal
  // digits, which lets both go into the URL below without escaping.
  const std::string filename = QB_TRY(SteamBootstrapFilename(package));
  // A trailing slash would give a double slash once the platform segment is appended.
  if (!validHTTPSCertificateURL(base) || base.ends_with('/')) return Fail(ErrInvalid);
  // validHTTPSCertificateURL has refused user information, a query and a
  // fragment; what follows "https://" is the authority, then the path.
  const std::string_view rest = base.substr(std::string_view("https://").size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 literal and is no port. Of the explicit
  // ports only 443 passes, so "host:" with an empty port is refused too.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      authority.substr(colon + 1) != "443") {
    return Fail(ErrInvalid);
  }
  for (char c : path) {
    // The percent sign is not in the set, so steam%63md is refused here although
    // validHTTPSCertificateURL accepts it. The path compared with the channels below is therefore
    // the literal one.
    if (!pathCharNeedsNoEscape(c)) return Fail(ErrInvalid);
  }
  // pathCleanASCII keeps ".." as an ordinary segment, so the comparison alone would not catch it.
  if (path.find("//") != std::string_view::npos || pathCleanASCII(path) != path ||
      path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
      path.ends_with("/.") || path.ends_with("/..")) {
    return Fail(ErrInvalid);
  }
  bool channel = false;
  for (std::string_view suffix : kMirrorChannels) channel = channel || path.ends_with(suffix);
  if (!channel) return Fail(ErrInvalid);
  // The base is kept as the caller spelled it, including an explicit :443.
  std::string url(base);
  url += "/" + package.PlatformID + "/" + package.SHA256 + "/" + filename;
  return url;
}

}  // namespace qb::gamehost::distribution
