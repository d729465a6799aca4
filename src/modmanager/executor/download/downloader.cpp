// The artifact downloader over the cache and the guarded source client.
#include "modmanager/executor/download/downloader.h"

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/context/wait.h"
#include "base/crypto/file_digest.h"
#include "base/encoding/hex.h"
#include "base/http/http.h"
#include "base/json/reader.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "modmanager/domain/errors.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::download {

using namespace std::chrono_literals;

namespace {

// Counts the first try as well, so a transfer waits at most three times between attempts.
constexpr int kAttempts = 4;

Error writeFailed() { return domain::CodeWriteFailed.AsError(); }
Error fileConflict() { return domain::CodeFileConflict.AsError(); }
Error planStale() { return domain::CodePlanStale.AsError(); }
Error sourceUnavailable() { return domain::CodeSourceUnavailable.AsError(); }

// The three members of the identity document a fetch reads.
struct identityFields {
  domain::Decimal SourceRevision;
  std::string VersionID;
  domain::Digest SHA256;
};

// Reads the canonical text of the identity. A member that is missing or not a string gives
// ErrInvalidValue. The version and digest are only copied here; expectedArtifact validates them.
Result<identityFields> readIdentity(const providers::Model& identity) {
  auto doc = json::Parse(identity.canonical());
  if (!doc || !doc->is_object()) return Fail(domain::ErrInvalidValue);
  identityFields out;
  const json::Value* rev = doc->Find("source_revision");
  const json::Value* version = doc->Find("version_id");
  const json::Value* sha = doc->Find("sha256");
  if (rev == nullptr || version == nullptr || sha == nullptr || !rev->is_string() || !version->is_string() ||
      !sha->is_string()) {
    return Fail(domain::ErrInvalidValue);
  }
  auto decimal = domain::ParseDecimal(rev->string_value());
  if (!decimal) return Fail(domain::ErrInvalidValue);
  out.SourceRevision = *decimal;
  out.VersionID = version->string_value();
  out.SHA256 = sha->string_value();
  return out;
}

// Reads a file from its start; MOD_FILE_CONFLICT past limit or for another
// digest. The file is back at its start afterwards.
Result<std::int64_t> verify(const Context& ctx, fs::File& file, const domain::Digest& digest, std::int64_t limit) {
  // A file that was just written stands at its end, so hashing from the current position would
  // miss its content.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return Fail(writeFailed());
  Result<crypto::FileDigest> read =
      crypto::Sha256File(ctx, file, {.max = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))});
  if (!read) {
    if (Is(read.error(), fs::ErrTooLarge)) return Fail(fileConflict());
    // A hash cut short by the context reports the cause of that, so a cancelled fetch does not
    // look like a disk failure.
    if (ctx.Err()) return Fail(Cause(ctx));
    return Fail(writeFailed());
  }
  if (encoding::HexEncode(read->sha256) != digest.String()) return Fail(fileConflict());
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return Fail(writeFailed());
  return static_cast<std::int64_t>(read->size);
}

// A file that is not open counts as closed without error, so this can run again after an earlier
// close.
Error closeFile(fs::File& f) {
  if (!f.valid()) return {};
  return f.Close() ? writeFailed() : Error();
}

// How an artifact read from the cache entry key lets go of it: its file
// closed, the entry unpinned, the recovery reservation given back and its
// use of the cache ended.
std::function<Error(fs::File&)> releaseCached(cache* c, std::string key, std::uint64_t recovery) {
  // All four steps run even when closing fails. end() comes last because, until then,
  // Downloader::Close answers with a conflict. The cache is borrowed through a plain pointer, so
  // the artifact must be closed before its Downloader is destroyed.
  return [c, key = std::move(key), recovery](fs::File& f) {
    Error closed = closeFile(f);
    c->unpin(key);
    c->release(0, recovery);
    c->end();
    return closed;
  };
}

}  // namespace

// Counts the fetches that may still start. It sits behind a pointer, so the const Fetch can change
// it.
struct Downloader::slots {
  sync::Mutex mu;
  sync::CondVar cv;
  int free GUARDED_BY(mu) = 2;
};

// A failed release goes unreported here; call Close to learn of it.
Artifact::~Artifact() { (void)Close(); }

Result<std::size_t> Artifact::ReadAt(std::span<std::byte> buffer, std::uint64_t offset) {
  if (closed_) return Fail(writeFailed());
  // Answered before reading, so that a count of 0 from pread below can only mean the end of the
  // data. pread takes its own offset and leaves the file's position alone. It may return fewer
  // bytes than asked, so callers loop.
  if (buffer.empty()) return std::size_t{0};
  ssize_t n = ::pread(file_.fd(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return Fail(writeFailed());
  if (n == 0) return Fail(ports::ErrEndOfStream);
  return static_cast<std::size_t>(n);
}

Error Artifact::Close() {
  if (closed_) return closeErr_;
  // An artifact that was never given a release, such as one dropped halfway through acquire,
  // closes without error and leaves the cache alone.
  closed_ = true;
  if (release_) closeErr_ = release_(file_);
  release_ = nullptr;
  return closeErr_;
}

Result<std::unique_ptr<Downloader>> Downloader::New(Options options) {
  if (!options.AvailableBytes || !options.Authorize) return Fail(domain::ErrInvalidValue);
  // Zero stands for the default and is replaced before the range check, so that check refuses just
  // negative durations and values above the maximum.
  if (options.CacheBytes == 0) options.CacheBytes = kDefaultCacheBytes;
  if (options.Timeout == Duration::zero()) options.Timeout = 2h;
  if (options.IdleTimeout == Duration::zero()) options.IdleTimeout = 120s;
  if (options.CacheBytes > kMaxCacheBytes || options.Timeout < Duration::zero() || options.Timeout > 2h ||
      options.IdleTimeout < Duration::zero() || options.IdleTimeout > 120s) {
    return Fail(domain::ErrInvalidValue);
  }
  auto out = std::unique_ptr<Downloader>(new Downloader());
  // Root is moved into the cache while the callback and the clock are copied, because the
  // downloader still uses the options stored below.
  out->cache_ = QB_TRY(
      openCache({.Root = std::move(options.Root), .CacheBytes = options.CacheBytes,
                 .AvailableBytes = options.AvailableBytes, .clock = options.clock}));
  out->options_ = std::move(options);
  out->slots_ = std::make_unique<slots>();
  return out;
}

Downloader::~Downloader() { (void)Close(); }

// There is no cache yet when opening it failed inside New and the half-built downloader is
// destroyed.
Error Downloader::Close() { return cache_ ? cache_->close() : Error(); }

// Checks the request against itself before any slot or network is used: package, scope and
// identity document must name the same source, ecosystem and source revision. The result holds the
// digest, size limits and cache key that the later steps work from.
Result<Downloader::expectation> Downloader::expectedArtifact(const Request& request) const {
  if (request.Scope.Validate() || request.Package.Validate() || !(request.Package.SourceID == request.Scope.Source.ID) ||
      request.Package.EcosystemID != request.Scope.EcosystemID) {
    return Fail(domain::ErrInvalidValue);
  }
  if (request.Identity.Kind() != "ModDownloadIdentity" || request.MaxBytes < 0 || request.MaxBytes > kMaxArtifactBytes) {
    return Fail(domain::ErrInvalidValue);
  }
  identityFields id = QB_TRY(readIdentity(request.Identity));
  if (!(id.SourceRevision == request.Scope.Source.Revision)) return Fail(domain::ErrInvalidValue);
  // Validating a temporary InstalledVersion checks the version and the digest that readIdentity
  // merely copied.
  if (domain::InstalledVersion{.VersionID = id.VersionID, .ContentSHA256 = id.SHA256}.Validate()) {
    return Fail(domain::ErrInvalidValue);
  }
  expectation e;
  e.digest = id.SHA256;
  e.maximum = request.MaxBytes == 0 ? kMaxArtifactBytes : request.MaxBytes;
  // Without a stated size, e.size stays -1, which means unknown. With MaxBytes 0 the limit is 2
  // GiB, so a stated size of 3 GiB ends here as a file conflict.
  if (request.Size) {
    auto n = request.Size->Uint64();
    if (!request.Size->Present() || !n || *n > static_cast<std::uint64_t>(e.maximum)) return Fail(fileConflict());
    e.size = static_cast<std::int64_t>(*n);
  }
  e.key = QB_TRY(cacheKey(request.Scope, e.digest));
  return e;
}

// The context is looked at before and after the callback, so a grant that arrives after
// cancellation is not used. Of the callback's errors, cancellation, the deadline and three codes
// pass through; the rest become "source unavailable".
Result<Grant> Downloader::authorize(const Context& ctx, const Request& request) const {
  if (ctx.Err()) return Fail(Cause(ctx));
  auto grant = options_.Authorize(ctx, request);
  if (ctx.Err()) return Fail(Cause(ctx));
  if (!grant) {
    const Error& e = grant.error();
    if (Is(e, ErrCanceled)) return Fail(ErrCanceled);
    if (Is(e, ErrDeadlineExceeded)) return Fail(ErrDeadlineExceeded);
    for (const domain::ErrorCode& code :
         {domain::CodePlanStale, domain::CodeUnauthenticated, domain::CodeCapabilityUnavailable}) {
      if (domain::HasCode(e, code)) return Fail(code.AsError());
    }
    return Fail(sourceUnavailable());
  }
  // A strict grant must name exactly one endpoint. Otherwise an empty list is accepted here, since
  // it is enough for a cache hit; acquire and transfer refuse it.
  if (grant->Endpoints.size() > 4 || (grant->StrictSingleEndpoint && grant->Endpoints.size() != 1)) {
    return Fail(sourceUnavailable());
  }
  return grant;
}

Error validateEndpoint(const Endpoint& endpoint, const Request& request, Time now) {
  const providers::Download& d = endpoint.Download;
  // A link that expires exactly now counts as expired. The identities are compared by their
  // canonical text, so a difference in any member makes the plan stale.
  if (!endpoint.HTTP || d.URL.empty() || d.Workshop || d.ExpiresAt <= now || !d.Package.SamePackage(request.Package) ||
      !(d.Package.PackageRef == request.Package.PackageRef) || d.Identity.Kind() != "ModDownloadIdentity" ||
      d.Identity.canonical() != request.Identity.canonical()) {
    return planStale();
  }
  return {};
}

Result<std::unique_ptr<Artifact>> Downloader::Fetch(const Context& parent, const Request& request,
                                                    const ProgressFunc& observe) const {
  // The timeout covers the whole fetch, including the waits for a slot and for the key.
  auto [ctx, cancel] = WithTimeout(parent, options_.Timeout, *options_.clock);
  expectation e = QB_TRY(expectedArtifact(request));
  // A slot of the two, given back when the fetch returns.
  {
    sync::UniqueLock lock(slots_->mu);
    auto freeSlot = [&]() REQUIRES(slots_->mu) { return slots_->free > 0; };
    if (WaitUntil(ctx, lock, slots_->cv, freeSlot)) return Fail(Cause(ctx));
    --slots_->free;
  }
  // The guards undo their steps in reverse order on return: first the key lock, then the use of
  // the cache, then the slot.
  struct slotGuard {
    slots* s;
    ~slotGuard() {
      sync::MutexLock lock(s->mu);
      ++s->free;
      s->cv.NotifyOne();
    }
  } slot{slots_.get()};
  // Fails once the cache is closed. When it fails, the guard below does not exist yet, so end() is
  // not called for a use that never began.
  QB_CHECK(cache_->begin());
  // Once an artifact is handed out, its release calls end(). The guard must then stay quiet, or
  // the same use would end twice.
  bool handedOut = false;
  struct useGuard {
    cache* c;
    bool* out;
    ~useGuard() {
      if (!*out) c->end();
    }
  } use{cache_.get(), &handedOut};
  // Fetches of the same key run one after another, so a second one can find the entry that the
  // first has published.
  cache::Release keyRelease = QB_TRY(cache_->lockKey(ctx, e.key));
  struct keyGuard {
    cache::Release r;
    ~keyGuard() {
      if (r) r();
    }
  } key{std::move(keyRelease)};

  // Asked after the waits above, so the grant is fresh when the work starts.
  Grant grant = QB_TRY(authorize(ctx, request));
  if (grant.CacheAllowed) {
    // Three results are possible: an error ends the fetch, an artifact is handed out, and a null
    // pointer is a miss that goes on to the download.
    auto hit = fromCache(ctx, request, e);
    telemetry::Cache(ctx, options_.Meter.get(), true, hit && *hit);
    if (!hit) return Fail(hit.error());
    if (*hit) {
      handedOut = true;
      return std::move(*hit);
    }
  }
  auto fetched = acquire(ctx, request, e, grant, observe);
  if (fetched) handedOut = true;
  return fetched;
}

Result<std::unique_ptr<Artifact>> Downloader::fromCache(const Context& ctx, const Request& request,
                                                        const expectation& e) const {
  // A found entry comes back pinned. Every way out from here must unpin it, quarantine it, or pass
  // the pin on to the artifact.
  std::optional<fs::File> entry = QB_TRY(cache_->cached(e.key));
  if (!entry) return std::unique_ptr<Artifact>();
  // Checked against the general maximum, not the request's own. An intact 10 MiB entry asked for
  // with MaxBytes of 5 MiB must not be taken for a damaged one and quarantined; the size check
  // further down refuses the request and keeps the entry.
  auto size = verify(ctx, *entry, e.digest, kMaxArtifactBytes);
  if (!size) {
    Error closed = closeFile(*entry);
    // Only wrong content moves the entry aside. A read failure or a cancellation says nothing
    // about the content, so the entry stays and is just unpinned.
    if (!closed && domain::HasCode(size.error(), domain::CodeFileConflict)) {
      QB_CHECK(cache_->quarantine(e.key));
      return std::unique_ptr<Artifact>();
    }
    cache_->unpin(e.key);
    return Fail(closed ? Join(size.error(), writeFailed()) : size.error());
  }
  if (*size > e.maximum || (e.size >= 0 && *size != e.size)) {
    (void)closeFile(*entry);
    cache_->unpin(e.key);
    return Fail(fileConflict());
  }
  // Hashing a large entry can take a while, so permission is asked again before the file is handed
  // out. If use of the cache was withdrawn meanwhile, the result is a miss and the artifact is
  // downloaded.
  auto again = authorize(ctx, request);
  if (!again || !again->CacheAllowed) {
    Error closed = closeFile(*entry);
    cache_->unpin(e.key);
    if (!again) return Fail(closed ? Join(again.error(), writeFailed()) : again.error());
    if (closed) return Fail(closed);
    return std::unique_ptr<Artifact>();
  }
  // The entry's own bytes are already counted in the cache, so only the recovery space is
  // reserved.
  if (Error short_ = cache_->reserve(ctx, 0, request.RecoveryBytes)) {
    (void)closeFile(*entry);
    cache_->unpin(e.key);
    return Fail(short_);
  }
  auto out = std::unique_ptr<Artifact>(new Artifact());
  out->digest_ = e.digest;
  out->size_ = *size;
  out->cacheHit_ = true;
  out->file_ = std::move(*entry);
  out->release_ = releaseCached(cache_.get(), e.key, request.RecoveryBytes);
  return out;
}

Result<std::unique_ptr<Artifact>> Downloader::acquire(const Context& ctx, const Request& request,
                                                      const expectation& e, const Grant& first,
                                                      const ProgressFunc& observe) const {
  if (first.Endpoints.empty()) return Fail(sourceUnavailable());
  // Without a known size the whole permitted maximum is reserved. An expected size of 0 reserves 1
  // byte. The same figure must go back later, through release or publish.
  const std::int64_t bound = e.size >= 0 ? e.size : e.maximum;
  const std::uint64_t reserved = bound == 0 ? 1 : static_cast<std::uint64_t>(bound);
  QB_CHECK(cache_->reserve(ctx, reserved, request.RecoveryBytes));
  auto part = cache_->createPart();
  if (!part) {
    cache_->release(reserved, request.RecoveryBytes);
    return Fail(part.error());
  }
  fs::File file = std::move(part->first);
  const std::string name = part->second;
  bool partExists = true;
  bool reservationHeld = true;
  // Undoes whatever the two flags and the open file say is still held, so every failure below can
  // go through it. Errors met while cleaning up are joined to the first one.
  auto cleanup = [&](Error err) -> Error {
    if (file.valid() && closeFile(file)) err = Join(err, writeFailed());
    if (partExists) {
      if (Error gone = cache_->discardPart(name)) err = Join(err, gone);
    }
    if (reservationHeld) cache_->release(reserved, request.RecoveryBytes);
    return err;
  };

  if (Error failed = transfer(ctx, request, e, file, observe)) return Fail(cleanup(failed));
  // Hashes the file as it reads back from disk. The digest is thus checked over the complete
  // result, including parts from several attempts.
  auto size = verify(ctx, file, e.digest, bound);
  if (!size) return Fail(cleanup(size.error()));
  if (e.size >= 0 && *size != e.size) return Fail(cleanup(fileConflict()));
  // The content is synced before publishing renames the file, so an entry does not get its final
  // name ahead of its data.
  if (file.Sync() || closeFile(file)) return Fail(cleanup(writeFailed()));
  auto last = authorize(ctx, request);
  if (!last) return Fail(cleanup(last.error()));

  auto out = std::unique_ptr<Artifact>(new Artifact());
  out->digest_ = e.digest;
  out->size_ = *size;
  cache* c = cache_.get();
  // The grant from the start and the one after the download must both allow caching. Otherwise the
  // file is served from its part name and deleted on close.
  if (first.CacheAllowed && last->CacheAllowed) {
    cache::published p = cache_->publish(name, e.key, static_cast<std::uint64_t>(*size), reserved);
    // After the rename the part name is gone and the reserved bytes belong to the entry, so
    // cleanup must touch neither.
    if (p.renamed) {
      partExists = false;
      reservationHeld = false;
    }
    if (p.err || !p.file) {
      Error err = p.err ? p.err : writeFailed();
      // The entry exists but cannot be handed out. Its pin and the recovery space are given back
      // here, because cleanup no longer covers them.
      if (p.renamed) {
        cache_->unpin(e.key);
        cache_->release(0, request.RecoveryBytes);
      }
      return Fail(cleanup(err));
    }
    out->file_ = std::move(*p.file);
    out->release_ = releaseCached(c, e.key, request.RecoveryBytes);
    return out;
  }
  auto reading = cache_->openRead(name);
  if (!reading) return Fail(cleanup(reading.error()));
  out->file_ = std::move(*reading);
  // The part file stays on disk while the artifact is open, and so does its full reservation. The
  // file is deleted before its space is given back.
  out->release_ = [c, name, reserved, recovery = request.RecoveryBytes](fs::File& f) {
    Error closed = closeFile(f);
    Error gone = c->discardPart(name);
    c->release(reserved, recovery);
    c->end();
    return Join(gone, closed);
  };
  return out;
}

Error Downloader::transfer(const Context& ctx, const Request& request, const expectation& e, fs::File& file,
                           const ProgressFunc& observe) const {
  partial state;
  std::size_t route = 0;
  for (int attemptNo = 0;; ++attemptNo) {
    // A new grant for every attempt, so links and permissions are as fresh as the attempt itself.
    Grant grant = QB_TRY(authorize(ctx, request));
    if (grant.Endpoints.empty()) return sourceUnavailable();
    // The route wraps around: with two endpoints, routes 0, 1, 2 choose 0, 1, 0.
    const std::size_t chosen = grant.StrictSingleEndpoint ? 0 : route % grant.Endpoints.size();
    const Endpoint& endpoint = grant.Endpoints[chosen];
    QB_CHECK(validateEndpoint(endpoint, request, options_.clock->Now()));
    outcome got = attempt(ctx, request, e, endpoint, state, file, observe);
    if (ctx.Err()) return Cause(ctx);
    if (!got.err) return {};
    if (!got.retry || attemptNo == kAttempts - 1) return got.err;
    // The bytes held belong to the old endpoint's file and entity tag, so a new endpoint starts
    // again from zero.
    if (got.switchRoute && !grant.StrictSingleEndpoint && grant.Endpoints.size() > 1) {
      state = partial{};
      ++route;
    }
    // Waits of 250, 500 and 1000 ms follow the first three attempts, unless the source asked for a
    // longer one.
    Duration delay = 250ms * (1 << attemptNo);
    if (const providers::Failure* f = providers::FailureOf(got.err); f != nullptr && f->RetryAfter > delay) {
      delay = f->RetryAfter;
    }
    // With 400 ms left and a wait of 500 ms, the attempt's own error is returned at once instead
    // of a timeout later.
    if (auto deadline = ctx.Deadline(); deadline && *deadline - options_.clock->Now() <= delay) return got.err;
    if (options_.clock->Sleep(ctx, delay)) return Cause(ctx);
  }
}

std::optional<ResponseBounds> responseBounds(const providers::ArtifactResponse& r, const Downloader::expectation& e,
                                             const Downloader::partial& state) {
  if (r.Status == 200) {
    const std::int64_t L = r.Length;
    // A length of -1 means the answer did not state one. If the request gave no size either, total
    // stays -1 and passes the maximum check; OnBody then enforces the maximum.
    if (!(e.size < 0 || L < 0 || L == e.size) || !r.ContentRange.empty()) return std::nullopt;
    const std::int64_t total = e.size >= 0 ? e.size : L;
    if (total > e.maximum) return std::nullopt;
    return ResponseBounds{.start = 0, .total = total};
  }
  if (r.Status == 206) {
    auto cr = http::ParseResumedRange(r.ContentRange);
    // With 100 bytes of 1000 held, the range must be 100 to 999 of 1000 and a stated length must
    // be 900. The URL and entity tag must match too, or bytes of two different files could be
    // joined.
    if (state.resume.Offset <= 0 || r.Target != state.resume.Target || r.ETag != state.resume.ETag || !cr ||
        cr->first != state.resume.Offset || cr->last != cr->complete_length - 1 || cr->complete_length > e.maximum ||
        !(r.Length < 0 || r.Length == cr->complete_length - cr->first) ||
        !(state.total < 0 || state.total == cr->complete_length) || !(e.size < 0 || e.size == cr->complete_length)) {
      return std::nullopt;
    }
    return ResponseBounds{.start = cr->first, .total = cr->complete_length};
  }
  return std::nullopt;
}

Downloader::outcome Downloader::attempt(const Context& fetchCtx, const Request& request, const expectation& e,
                                        const Endpoint& endpoint, partial& state, fs::File& file,
                                        const ProgressFunc& observe) const {
  // A context of its own lets the idle timer abort this attempt while the fetch goes on to the
  // next.
  auto [ctx, cancel] = WithCancel(fetchCtx);
  const Time began = options_.clock->Now();
  std::atomic<bool> idle{false};
  CancelFunc stop = cancel;
  Timer timer = options_.clock->AfterFunc(options_.IdleTimeout, [&idle, stop] {
    // The flag is set before the cancellation, so the code after the transfer can tell a stall
    // from other failures.
    idle = true;
    stop();
  });
  const providers::Failure unavailable{.Kind = std::string(providers::KindSourceUnavailable)};

  std::int64_t start = 0;
  std::int64_t total = -1;
  std::int64_t size = 0;
  std::int64_t limit = e.maximum;
  bool refused = false;
  bool restart = false;
  Error local;  // a write failure or an overlong body: never retried
  providers::ArtifactResponse head;
  auto sample = [&](bool) {
    if (!observe) return;
    ports::OperationDownload s;
    s.DownloadedBytes = domain::NewDecimal(static_cast<std::uint64_t>(size)).value();
    if (total >= 0) s.TotalBytes = domain::NewDecimal(static_cast<std::uint64_t>(total)).value();
    s.SampledAt = options_.clock->Now();
    observe(s);
  };
  providers::ArtifactSink sink;
  sink.OnResponse = [&](const providers::ArtifactResponse& r) -> Error {
    head = r;
    timer.Reset(options_.IdleTimeout);
    std::optional<ResponseBounds> bounds = responseBounds(r, e, state);
    if (!bounds) {
      refused = true;
      // A refused answer to a resumption is worth another try from zero. The same refusal of a
      // full request is final.
      restart = state.resume.Offset > 0 && (r.Status == 206 || r.Status == 416);
      return providers::FailureError(providers::KindInvalidResponse);
    }
    start = bounds->start;
    total = bounds->total;
    // A start at 0 drops whatever an earlier attempt wrote, so no old tail is left behind a
    // shorter body.
    if (start == 0 && ::ftruncate(file.fd(), 0) != 0) return local = writeFailed();
    if (::lseek(file.fd(), start, SEEK_SET) != start) return local = writeFailed();
    size = start;
    limit = total >= 0 ? total : e.maximum;
    sample(true);
    return {};
  };
  sink.OnBody = [&](std::string_view chunk) -> Error {
    timer.Reset(options_.IdleTimeout);
    // Checked before writing, so the file does not grow past the limit. Subtracting also avoids an
    // overflow that adding the two sizes could cause.
    if (static_cast<std::int64_t>(chunk.size()) > limit - size) return local = fileConflict();
    if (file.Write(chunk)) return local = writeFailed();
    size += static_cast<std::int64_t>(chunk.size());
    return {};
  };
  providers::ArtifactOpened opened =
      endpoint.HTTP->OpenArtifact(ctx, request.Scope, endpoint.Download.URL, endpoint.Credential, state.resume, sink);
  timer.Stop();
  const bool hadHead = head.Status != 0;
  telemetry::Download(ctx, options_.Meter.get(), request.Scope.InstanceID, request.Scope.Source.ID,
                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, size - start)),
                      options_.clock->Now() - began, idle ? options_.IdleTimeout : Duration::zero());
  // The order of these checks matters. The end of the whole fetch comes first, since it also
  // cancels this attempt and would otherwise look like a broken connection.
  if (fetchCtx.Err()) return {Cause(fetchCtx), false, false};
  if (idle && !hadHead) return {providers::FailureError(unavailable), true, true};
  if (refused || (opened.Response.Status == 416 && !opened.Err)) {
    if (!refused) restart = state.resume.Offset > 0;
    state = partial{};
    return {providers::FailureError(providers::KindInvalidResponse), restart, false};
  }
  // No head arrived, so nothing was written in this attempt. The client decides whether to retry,
  // and a retry also moves to the next endpoint.
  if (opened.Err && !hadHead && !local) return {opened.Err, opened.Retryable, opened.Retryable};
  sample(true);
  if (local) return {local, false, false};
  // With an unknown total, an end without error counts as complete; the digest check in acquire
  // has the last word.
  if (!opened.Err && (total < 0 || size == total)) return {};
  // A broken connection, an early end, an idle stall: resume when the
  // entity can be named again.
  const providers::ArtifactResponse served = head;
  state = partial{};
  // If 400 of 1000 bytes arrived with an entity tag, the next attempt asks the same endpoint for
  // the rest from 400. Without a tag the file could not be recognised again, so the last return
  // starts over on another route.
  if (size > 0 && size < limit && !served.ETag.empty()) {
    state.resume = {.Offset = size, .ETag = served.ETag, .Target = served.Target};
    state.total = total;
    return {providers::FailureError(unavailable), true, false};
  }
  return {providers::FailureError(unavailable), true, true};
}

}  // namespace qb::modmanager::download
