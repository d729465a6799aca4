/*
 * Runs one distribution step per call to ExecuteDistribution: looking up a publisher key,
 * downloading an artifact into staging, or checking a staged one again. A download keeps three
 * things in step across attempts: the open part file, a running SHA-256 and the count of verified
 * leading bytes. fetchAttempt makes one request and moves all three forward, and fetchArtifact
 * hands the count to the next attempt or mirror. Size, hash and signature must pass before the
 * part file is renamed to its final name. The steps share nothing in memory except the
 * collaborators given to New; a later check starts from the files on disk and resolves the key
 * afresh.
 */
#include "gamehost/running/primitive/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto/file_digest.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

namespace {

// With two attempts per target, six in all reach at most three targets: a fourth usable endpoint
// is not contacted, even when the first three fail.
constexpr int kMaxFetchAttempts = 6;
constexpr int kAttemptsPerTarget = 2;
// Opens the signed message, so a signature the same key made over some other kind of message does
// not pass for an artifact's. Signer and checker must agree on it byte for byte; changing it makes
// existing signatures fail.
constexpr std::string_view kPublisherDomainTag = "quillbrook/game-artifact-publisher/v1";

// Takes the errno value as an argument so that the caller reads it straight after the failed call,
// before another library call can overwrite it.
Error osError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = encoding::ToLowerASCII(c);
  return out;
}

// The open part file of one FETCH. Closed (and, unless kept, removed) on
// every way out.
class PartFile {
 public:
  // The file `name` in the held staging folder.
  PartFile(const fs::Dir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  // Close comes before the unlink, and the unlink goes through the folder's descriptor, so it hits
  // the name in the folder that was opened, even if that folder's path has since been changed.
  ~PartFile() {
    closeQuiet();
    if (!keep_) ::unlinkat(dir_.fd(), name_.c_str(), 0);
  }
  // Opens for a fresh write. An interrupted process may have left the file
  // longer than this FETCH will write; truncating on open keeps those bytes
  // from surviving into the published artifact.
  Error Open() {
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, so the download is not
    // written through it. Mode 0600 takes effect only when the call creates the file.
    fd_ = ::openat(dir_.fd(), name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ < 0 ? osError("open distribution part file", errno) : Error{};
  }
  // Leaves the descriptor's file position alone, which does no harm because WriteAt names its own
  // offset for each write.
  Error Truncate() {
    return ::ftruncate(fd_, 0) == 0 ? Error{} : osError("truncate distribution part file", errno);
  }
  Error WriteAt(std::int64_t offset, std::string_view data) {
    // pwrite may take fewer bytes than asked. With 10 bytes for offset 100 and a first write of 4,
    // the loop goes on with the other 6 at offset 104. An interrupted call is repeated unchanged.
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write distribution part file", errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      offset += n;
    }
    return {};
  }
  Error SeekStart() { return ::lseek(fd_, 0, SEEK_SET) == 0 ? Error{} : osError("seek distribution part file", errno); }
  // Flushes the data to storage before the caller renames the file. fd_ is cleared before close,
  // so the destructor does not close the same number a second time when close reports an error;
  // after a failed fsync the destructor still closes it.
  Error SyncClose() {
    if (::fsync(fd_) != 0) return osError("flush distribution part file", errno);
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? Error{} : osError("close distribution part file", errno);
  }
  // Called only once the rename has succeeded; until then each early return of fetchArtifact
  // removes the part file.
  void Keep() { keep_ = true; }

 private:
  void closeQuiet() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A reference, so the folder must outlive this object. fetchArtifact declares held before part,
  // and destruction in reverse order keeps the descriptor open for the unlink.
  const fs::Dir& dir_;
  std::string name_;
  int fd_ = -1;
  bool keep_ = false;
};

// What one attempt hands back. verified is the byte at which the next attempt resumes; signature
// is set only when err is empty, and may be blank even then if the mirror sent no such header.
struct AttemptResult {
  std::int64_t verified = 0;
  std::string signature;
  Error err;
};

// Whether a partial answer resumes the verified prefix: the range from
// verified to the last byte of the signed size.
bool contentRangeResumes(std::string_view header, std::int64_t verified, std::int64_t size) {
  // With 400 bytes verified of 1000, only first 400, last 999 and total 1000 pass. A range ending
  // at 899, or one of a file with another total, is refused, since its bytes would not complete
  // the signed artifact.
  auto range = http::ParseResumedRange(header);
  return range && verified > 0 && range->first == verified && range->complete_length == size &&
         range->last == size - 1;
}

// The target URL split at its path: scheme and authority, the path, and
// what follows the path (query and fragment).
struct SplitURL {
  std::string origin;
  // Empty when the URL has none, including when a query follows the host directly.
  std::string path;
  std::string tail;
};

// Keeps the query apart so that the artifact reference can go between path and query: path /a,
// tail ?x=1 and reference b become /a/b?x=1. Returns nothing for a scheme other than https,
// compared without regard to case, or for an empty host.
std::optional<SplitURL> splitHTTPS(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  if (lower(url.substr(0, colon)) != "https") return std::nullopt;
  std::size_t host_start = colon + 3;
  std::size_t path_start = url.find_first_of("/?#", host_start);
  if (path_start == host_start) return std::nullopt;
  SplitURL out;
  out.origin = std::string(url.substr(0, path_start == std::string_view::npos ? url.size() : path_start));
  // Catches a URL that stops right after the "://", where no path start was found and the origin
  // is the scheme alone.
  if (out.origin.size() == host_start) return std::nullopt;
  if (path_start == std::string_view::npos) return out;
  std::size_t tail_start = url.find_first_of("?#", path_start);
  if (url[path_start] == '/') {
    out.path = std::string(url.substr(path_start, tail_start == std::string_view::npos ? std::string_view::npos
                                                                                       : tail_start - path_start));
  }
  if (tail_start != std::string_view::npos) out.tail = std::string(url.substr(tail_start));
  return out;
}

// Slash-path join with dot segments cleaned, keeping a rooted path rooted.
std::string joinRoute(const std::string& base, std::string_view reference) {
  // Base /a and reference b give /a/b. An empty base gives the bare reference with no leading
  // slash, which fetchAttempt then refuses.
  std::string joined = base.empty() ? std::string(reference) : base + "/" + std::string(reference);
  if (joined.empty()) return "";
  std::string cleaned = runtime::CleanPath(joined);
  return cleaned == "." ? "" : cleaned;
}

// Makes one GET and judges it in a fixed order: refused head, failed body, transport error, short
// body. On entry, digest must have hashed exactly the first verified bytes of part, because new
// bytes are added to both without reading the file again.
AttemptResult fetchAttempt(const Context& ctx, const http::Client& client, PartFile& part, std::int64_t verified,
                           crypto::Sha256& digest, const SplitURL& target,
                           const adapter::DistributionArtifact& artifact) {
  const std::int64_t size = artifact.Integrity.SizeBytes;
  AttemptResult out{.verified = verified};
  std::string route = joinRoute(target.path, artifact.ArtifactReference);
  // The search for ".." is by substring, so a harmless-looking name such as a..b is refused as
  // well.
  if (route.empty() || route == "/" || route.find("..") != std::string::npos) {
    out.err = Errorf("%w: artifact route path is unsafe", ErrDistributionFetch);
    return out;
  }
  // The request always carries a rooted path; a joined path that is not
  // rooted is not what goes on the wire.
  if (!route.starts_with("/")) {
    out.err = Errorf("%w: mirror redirected or rewrote the request", ErrDistributionFetch);
    return out;
  }
  http::Request request{.method = "GET", .url = target.origin + route + target.tail};
  request.headers.Set("Accept", "application/octet-stream");
  // The range is left open at the end; the reply must still state the last byte, which
  // contentRangeResumes compares with the signed size.
  if (verified > 0) request.headers.Set("Range", "bytes=" + std::to_string(verified) + "-");

  // offset is where this body's first byte belongs in the file and copied counts the body bytes
  // taken so far, so offset + copied is both the next write position and the new verified count.
  std::int64_t offset = verified;
  std::int64_t copied = 0;
  // Tells the error paths that the old prefix is gone, so that they do not report the count from
  // before the restart.
  bool restarted = false;
  Error head_err;
  Error body_err;
  bool excess = false;
  http::BodyHandler handler;
  // Runs before body bytes are accepted and settles offset. The reason for a refusal is kept in
  // head_err so that the code after Do can tell it from a transport failure.
  handler.on_response = [&](const http::Response& res) -> Error {
    // Following a redirect could take the download to a host the descriptor does not list, so a
    // 3xx status is refused whether or not it names a target.
    if (!res.redirect_url.empty() || (res.status >= 300 && res.status <= 399)) {
      head_err = Errorf("%w: mirror answered a forbidden redirect", ErrDistributionFetch);
      return head_err;
    }
    std::optional<std::uint64_t> length;
    if (auto cl = res.Header("Content-Length")) length = http::ParseContentLength(*cl);
    // No Range header was sent in this case, so only a plain 200 with exactly the signed length
    // will do. A missing or unparsable length is refused too.
    if (verified <= 0) {
      if (res.status != 200) {
        head_err = Errorf("%w: mirror answered %d", ErrDistributionFetch, res.status);
        return head_err;
      }
      if (!length || static_cast<std::int64_t>(*length) != size) {
        head_err = Errorf("%w: mirror content length does not match the signed size", ErrDistributionFetch);
        return head_err;
      }
      offset = verified;
    } else if (res.status == 206) {
      std::string range(res.Header("Content-Range").value_or(""));
      // The length of a 206 covers only the rest: with 400 of 1000 bytes verified it must be 600.
      if (!contentRangeResumes(range, verified, size) || !length ||
          static_cast<std::int64_t>(*length) != size - verified) {
        head_err = Errorf("%w: mirror resume metadata does not chain the verified prefix", ErrDistributionFetch);
        return head_err;
      }
      offset = verified;
    } else if (res.status == 200) {
      // The mirror ignored the range: start over from the first byte.
      if (Error err = part.Truncate()) {
        restarted = true;
        head_err = Join(err, ErrDistributionFetch);
        return head_err;
      }
      // The hash of the dropped prefix must not mix with the new body. The result is thrown away;
      // the call is there to leave the digest ready for a new message.
      digest.Final();
      restarted = true;
      // on_body now writes from byte zero. Content-Length is not compared on this path; the size
      // is held by the limit in on_body and the comparison after Do.
      offset = 0;
    } else {
      head_err = Errorf("%w: mirror answered %d for a resumed fetch", ErrDistributionFetch, res.status);
      return head_err;
    }
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Error {
    // Bytes still missing. With size 100, offset 60 and copied 30, room is 10; a chunk of 20 is
    // cut to 11, copied becomes 41, and 41 > 40 reports the excess.
    std::int64_t room = size - offset - copied;
    std::string_view take = chunk;
    if (static_cast<std::int64_t>(take.size()) > room + 1 - 0) {
      // Read at most one byte past the signed size: enough to know it was
      // exceeded.
      take = take.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room + 1, 0)));
    }
    // The write comes before the hash and the count. If it fails, neither has moved, and the next
    // attempt writes over whatever part of the chunk reached the file.
    if (Error err = part.WriteAt(offset + copied, take)) {
      body_err = Join(err, ErrDistributionFetch);
      return body_err;
    }
    digest.Update(take);
    copied += static_cast<std::int64_t>(take.size());
    if (copied > size - offset) {
      excess = true;
      body_err = Errorf("%w: mirror body exceeded the signed size", ErrDistributionIntegrity);
      return body_err;
    }
    return {};
  };
  Result<http::Response> res = client.Do(ctx, request, handler);
  if (head_err) {
    out.verified = restarted ? 0 : verified;
    out.err = head_err;
    return out;
  }
  if (body_err) {
    // After an excess this is size + 1. No well-formed 206 can continue from there, so a later
    // attempt gets further only through a 200 that starts over.
    out.verified = offset + copied;
    out.err = excess ? body_err : body_err;
    return out;
  }
  if (!res) {
    // Failed before any head arrived: nothing moved. Failed in the body: the
    // bytes written so far are proven by the running digest.
    out.verified = copied > 0 || restarted ? offset + copied : verified;
    out.err = Join(res.error(), ErrDistributionFetch);
    return out;
  }
  // A body that ended early still counts: the bytes received are kept and the next attempt asks
  // for the remainder.
  if (offset + copied != size) {
    out.verified = offset + copied;
    out.err = Errorf("%w: mirror body ended before the signed size", ErrDistributionFetch);
    return out;
  }
  out.verified = size;
  // After a resumed transfer this is the header of the last response. A missing one becomes an
  // empty string, which fetchArtifact refuses when it decodes the signature.
  out.signature = std::string(res->Header(kPublisherSignatureHeader).value_or(""));
  return out;
}

// Opens the file by name beneath the held folder, not by its full path, and takes size and hash
// from the same digest result.
Result<std::pair<std::int64_t, crypto::Sha256Digest>> hashStagedArtifact(const fs::Dir& dir, const std::string& name) {
  Result<fs::RelPath> rel = fs::RelPath::Parse(name);
  if (!rel) return Fail(Wrap(rel.error(), "open staged artifact: %w"));
  Result<fs::File> file = dir.OpenFile(*rel);
  if (!file) return Fail(Wrap(file.error(), "open staged artifact: %w"));
  Result<crypto::FileDigest> digest = crypto::Sha256File(Background(), *file);
  if (!digest) return Fail(Wrap(digest.error(), "read staged artifact: %w"));
  return std::pair{static_cast<std::int64_t>(digest->size), digest->sha256};
}

}  // namespace

Result<crypto::Ed25519Signature> DecodePublisherSignature(std::string_view text) {
  Result<encoding::Bytes> raw = encoding::StdEncoding.Decode(text);
  // The size check also guards the copy below, which would run past the fixed array if more bytes
  // were decoded. Surrounding whitespace is not removed here; verifyArtifact trims before calling.
  if (!raw || raw->size() != crypto::kEd25519SignatureSize) return Fail(Error::New("bad signature"));
  crypto::Ed25519Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return sig;
}

std::string PublisherSignedMessage(std::string_view official_source_id, std::string_view artifact_reference,
                                   const std::array<std::uint8_t, 32>& sha256) {
  std::string msg;
  // The 35 is three zero separators plus the 32 hash bytes.
  msg.reserve(kPublisherDomainTag.size() + official_source_id.size() + artifact_reference.size() + 35);
  msg.append(kPublisherDomainTag);
  msg.push_back('\0');
  msg.append(official_source_id);
  // Without the separators, source "ab" with reference "c" would give the same bytes as "a" with
  // "bc", and one signature would serve both.
  msg.push_back('\0');
  msg.append(artifact_reference);
  msg.push_back('\0');
  msg.append(reinterpret_cast<const char*>(sha256.data()), sha256.size());
  return msg;
}

DistributionRuntime::DistributionRuntime(ArtifactSourceResolver* resolver, const http::Client* client,
                                         runtime::InstancePaths paths, ArchiveRuntime::RootOpener open_root,
                                         const Clock& clock)
    : resolver_(resolver), client_(client), paths_(std::move(paths)), openRoot_(std::move(open_root)), clock_(clock) {}

Result<std::unique_ptr<DistributionRuntime>> DistributionRuntime::New(ArtifactSourceResolver* resolver,
                                                                      const http::Client* client,
                                                                      const runtime::InstancePaths& paths,
                                                                      ArchiveRuntime::RootOpener open_root,
                                                                      const Clock* clock) {
  if (clock == nullptr) return Fail(Error::New("distribution runtime clock is required"));
  if (resolver == nullptr || client == nullptr) {
    return Fail(Error::New("distribution runtime requires a source resolver and an HTTP client"));
  }
  if (!open_root) {
    return Fail(Errorf("%w: no anchor for the instance root %s", ErrDistributionFetch, paths.Root));
  }
  // Checked before construction, so no runtime exists whose temporary folder fails the check
  // against the instance root.
  QB_CHECK(runtime::ValidateManagedPath(paths.Root, paths.Temporary));
  return std::unique_ptr<DistributionRuntime>(new DistributionRuntime(resolver, client, paths, std::move(open_root), *clock));
}

Result<std::string> DistributionRuntime::stagingRoot() const {
  std::string dir = paths_.Temporary + "/distribution";
  QB_CHECK(runtime::ValidateManagedPath(paths_.Root, dir));
  return dir;
}

Result<fs::Dir> DistributionRuntime::heldStagingRoot(const Context& ctx) const {
  // Made and opened beneath the instance root the anchor hands out, never
  // through a link the instance's account puts in its temporary folder nor
  // in a folder the root's parent's owner puts at the root's name.
  const std::string dir = QB_TRY(stagingRoot());
  const fs::Dir root = QB_TRY(openRoot_(ctx));
  // The account may have made a folder of its own at this name while it was
  // missing: the download is never put, nor read back, there.
  auto held = OpenServiceFolderAt(root, paths_.Root, dir, true);
  if (!held && Is(held.error(), ErrArchiveUnsafe)) return Fail(Join(held.error(), ErrDistributionIntegrity));
  return held;
}

// Builds and checks a path but opens nothing. The identifiers "." and ".." pass this test, so
// verifyArtifact refuses them itself.
Result<std::string> DistributionRuntime::stagedArtifactPath(std::string_view id, std::string_view suffix) const {
  if (id.empty() || id.size() > 128 || hasAny(id, "/\\?#")) {
    return Fail(Errorf("%w: artifact identifier is unsafe", ErrDistributionIntegrity));
  }
  std::string dir = QB_TRY(stagingRoot());
  return dir + "/" + std::string(id) + std::string(suffix);
}

// Operation names are matched exactly, including case. RESOLVE drops the key it finds and reports
// only whether there is one; the other operations look it up again.
Error DistributionRuntime::ExecuteDistribution(const Context& ctx, const adapter::DistributionAction& action) {
  if (action.Operation == "RESOLVE") return ::qb::basedetail::errorOf(resolvePublisherKey(ctx, action.Artifact));
  if (action.Operation == "FETCH") return fetchArtifact(ctx, action.Artifact);
  if (action.Operation == "VERIFY") return verifyArtifact(ctx, action.Artifact);
  return Errorf("%w: unsupported distribution operation %q", ErrDistributionFetch, action.Operation);
}

Result<crypto::Ed25519PublicKey> DistributionRuntime::resolvePublisherKey(const Context& ctx,
                                                                          const adapter::DistributionArtifact& a) {
  Result<ArtifactSource> source = resolver_->ResolveArtifactSource(ctx, a.OfficialSourceID);
  if (!source) return Fail(Join(source.error(), ErrDistributionSource));
  // Calling an empty std::function would throw, so a source without a key lookup is reported as an
  // error first.
  if (!source->ActivePublisherKey) return Fail(ErrDistributionSource);
  Result<crypto::Ed25519PublicKey> key = source->ActivePublisherKey(a.Integrity.PublisherKeyReference, clock_.Now());
  if (!key) return Fail(Join(key.error(), ErrDistributionSource));
  return *key;
}

// Resolves the source itself because it needs the endpoints as well as the key. The key is looked
// up before the download, so a missing or inactive one costs no transfer.
Error DistributionRuntime::fetchArtifact(const Context& ctx, const adapter::DistributionArtifact& a) {
  Result<ArtifactSource> source = resolver_->ResolveArtifactSource(ctx, a.OfficialSourceID);
  if (!source) return Join(source.error(), ErrDistributionSource);
  if (!source->ActivePublisherKey) return ErrDistributionSource;
  Result<crypto::Ed25519PublicKey> key = source->ActivePublisherKey(a.Integrity.PublisherKeyReference, clock_.Now());
  if (!key) return Join(key.error(), ErrDistributionSource);

  if (a.OfficialSourceID.empty() || a.OfficialSourceID.size() > 128 || hasAny(a.OfficialSourceID, "/\\?# ")) {
    return Errorf("%w: official source identity is unsafe", ErrDistributionSource);
  }
  // The reference becomes one path segment of the request, so characters that would start another
  // segment, a query or a fragment are refused. The size must be positive because a zero would
  // equal the initial verified count and pass the completeness test below with nothing downloaded.
  if (a.ArtifactReference.empty() || a.ArtifactReference.size() > 256 || hasAny(a.ArtifactReference, "/\\?# ") ||
      a.Integrity.SizeBytes <= 0) {
    return Errorf("%w: artifact reference is unsafe", ErrDistributionSource);
  }
  std::string dir = QB_TRY(stagingRoot());
  const std::string& id = a.DistributionArtifactID;
  // The identifier becomes a file name in the staging folder; refusing separators keeps it to that
  // one folder.
  if (id.empty() || id.size() > 128 || hasAny(id, "/\\?#") || id == "." || id == "..") {
    return Errorf("%w: artifact identifier is unsafe", ErrDistributionIntegrity);
  }
  fs::Dir held = QB_TRY(heldStagingRoot(ctx));
  PartFile part(held, id + ".part");
  if (Error err = part.Open()) return Join(err, ErrDistributionFetch);

  crypto::Sha256 digest;
  std::vector<SplitURL> targets;
  // An endpoint that cannot be used is skipped without failing the fetch; the others keep the
  // descriptor's order.
  for (const std::string& endpoint : source->Endpoints) {
    if (auto t = splitHTTPS(endpoint)) targets.push_back(std::move(*t));
  }
  if (targets.empty()) return Errorf("%w: descriptor exposes no usable endpoint", ErrDistributionFetch);

  const std::int64_t size = a.Integrity.SizeBytes;
  std::int64_t verified = 0;
  std::string signature;
  int attempts = 0;
  bool done = false;
  for (const SplitURL& target : targets) {
    for (int i = 0; i < kAttemptsPerTarget && attempts < kMaxFetchAttempts; ++i) {
      ++attempts;
      // part, verified and digest carry over from one mirror to the next, so a second mirror can
      // supply the rest of what the first one began.
      AttemptResult got = fetchAttempt(ctx, *client_, part, verified, digest, target, a);
      verified = got.verified;
      if (!got.err) {
        signature = std::move(got.signature);
        done = true;
        break;
      }
      // Looked at only after a failed attempt: a cancelled context ends the retries, while a
      // completed transfer is still checked and published.
      if (Error cancelled = ctx.Err()) return Join(cancelled, ErrDistributionFetch);
    }
    // The break above leaves only the inner loop, so success has to be tested again here.
    if (done || verified == size || attempts >= kMaxFetchAttempts) break;
  }
  if (verified != size) {
    return Errorf("%w: no mirror endpoint completed the artifact transfer", ErrDistributionFetch);
  }
  if (Error err = part.SeekStart()) return Join(err, ErrDistributionFetch);
  crypto::Sha256Digest sum = digest.Final();
  // The digest was built as the bytes arrived and spans all attempts, so a mirror that resumed
  // with different content is caught here. The manifest's digits are lowered first, so upper-case
  // hex matches too.
  if (encoding::HexEncode(sum) != lower(a.Integrity.SHA256)) {
    return Errorf("%w: artifact SHA-256 does not match the signed manifest", ErrDistributionIntegrity);
  }
  Result<crypto::Ed25519Signature> sig = DecodePublisherSignature(signature);
  if (!sig) return Errorf("%w: mirror response omitted a valid publisher signature", ErrPublisherSignature);
  // The message holds the source ID and the reference as well as the hash, so a signature made for
  // the same bytes under another reference does not verify.
  std::string message = PublisherSignedMessage(a.OfficialSourceID, a.ArtifactReference, sum);
  if (!crypto::Ed25519Verify(*key, encoding::AsBytes(message), *sig)) {
    return Errorf("%w: publisher signature does not verify", ErrPublisherSignature);
  }
  if (Error err = part.SyncClose()) return Join(err, ErrDistributionFetch);
  Result<fs::RelPath> sig_name = fs::RelPath::Parse(id + ".pubsig");
  if (!sig_name) return Join(sig_name.error(), ErrDistributionFetch);
  // Written before the rename, so a new .bin does not appear ahead of its signature file.
  if (Error err = held.WriteFile(*sig_name, signature, {.mode = 0600})) return Join(err, ErrDistributionFetch);
  if (Error err = held.Rename(fs::RelPath::MustParse(id + ".part"), fs::RelPath::MustParse(id + ".bin"))) {
    return Join(Errorf("publish distribution artifact %s/%s.bin: %v", dir, id, err), ErrDistributionFetch);
  }
  // The .part name no longer belongs to this FETCH, so the destructor must not unlink it.
  part.Keep();
  return {};
}

// Trusts nothing remembered from FETCH: size, hash and signature are worked out again from the
// staged files. The key is judged at the current time, so an unchanged artifact can stop verifying
// once its key is no longer active.
Error DistributionRuntime::verifyArtifact(const Context& ctx, const adapter::DistributionArtifact& a) {
  // Needed for its checks on the identifier; the files themselves are opened by name beneath held.
  std::string path = QB_TRY(stagedArtifactPath(a.DistributionArtifactID, ".bin"));
  const std::string& id = a.DistributionArtifactID;
  if (id == "." || id == "..") return Errorf("%w: artifact identifier is unsafe", ErrDistributionIntegrity);
  fs::Dir held = QB_TRY(heldStagingRoot(ctx));
  auto hashed = hashStagedArtifact(held, id + ".bin");
  if (!hashed) return Join(hashed.error(), ErrDistributionIntegrity);
  auto [count, sum] = *hashed;
  // The signature is checked only after this passes, so a changed file is reported as an integrity
  // failure, not as a bad signature.
  if (count != a.Integrity.SizeBytes || encoding::HexEncode(sum) != lower(a.Integrity.SHA256)) {
    return Errorf("%w: staged artifact does not match signed integrity", ErrDistributionIntegrity);
  }
  // The signature file is named by the staged file less ".bin".
  Result<std::string> text = held.ReadFile(fs::RelPath::MustParse(id + ".pubsig"), 4096);
  if (!text) return Join(text.error(), ErrPublisherSignature);
  // Trimming lets a signature file that ends in a newline still decode.
  Result<crypto::Ed25519Signature> sig = DecodePublisherSignature(encoding::TrimSpace(*text));
  if (!sig) return Errorf("%w: publisher signature encoding is invalid", ErrPublisherSignature);
  crypto::Ed25519PublicKey key = QB_TRY(resolvePublisherKey(ctx, a));
  // Uses the hash just computed from disk, not the text from the manifest, so the signature is
  // tied to the bytes actually staged.
  std::string message = PublisherSignedMessage(a.OfficialSourceID, a.ArtifactReference, sum);
  if (!crypto::Ed25519Verify(key, encoding::AsBytes(message), *sig)) {
    return Errorf("%w: publisher signature does not verify", ErrPublisherSignature);
  }
  return {};
}

}  // namespace qb::gamehost
