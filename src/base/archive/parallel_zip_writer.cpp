// The ZIP writer's entries encoded on several threads. The caller's thread
// cuts each entry's data into pieces and posts each to the encoding
// threads; the pieces are written in the order posted, by the caller's
// thread, as they complete: the order of the archive, and of each entry's
// deflate stream, is the order the data came in, whichever thread finished
// first.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "base/archive/archive.h"
#include "base/archive/crc32.h"
#include "base/sync/mutex.h"
#include "base/sync/task_runner.h"

namespace qb::archive {

namespace {

// The data a deflated piece may reach back into: deflate's window.
constexpr size_t kDictionaryBytes = 32 * 1024;

}  // namespace

struct ParallelZipWriter::Impl {
  struct entry {
    FileHeader header;
    Written written;
  };
  struct piece {
    std::shared_ptr<entry> owner;
    bool first = false;
    bool last = false;
    std::vector<std::byte> input;
    std::vector<std::byte> dictionary;
    // Set by the encoding thread, under mu.
    bool done = false;
    EncodedPiece output;
    Error err;
  };

  Impl(ZipWriter& z, ParallelOptions o) : zip(z), options(std::move(o)), encoder(options.deflate_level) {
    options.piece_bytes = std::max(options.piece_bytes, 2 * kDictionaryBytes);
    // Enough waiting to keep every thread busy while the oldest piece is
    // still being encoded, and no more: memory is bounded by pieces.
    max_pieces = std::max<size_t>(4, 2 * options.threads + 2);
    if (options.threads > 0) runner = std::make_unique<sync::TaskRunner>(options.threads);
  }

  ~Impl() {
    stopping.store(true, std::memory_order_relaxed);
    if (runner) runner->Close();
  }

  Error fail(Error err) {
    if (!failed) failed = std::move(err);
    return failed;
  }

  void encode(piece& p) {
    Error err;
    EncodedPiece out;
    if (stopping.load(std::memory_order_relaxed)) {
      err = Error::New("zip archive writer stopped");
    } else if (p.owner->header.method == Method::kStore) {
      out.crc = detail::Crc32(0, p.input.data(), p.input.size());
    } else {
      try {
        PieceInput in{.data = p.input, .dictionary = p.dictionary, .last = p.last};
        auto r = options.deflate ? options.deflate(in) : encoder.Deflate(in);
        if (r) {
          out = std::move(*r);
        } else {
          err = r.error();
        }
      } catch (const std::exception& e) {
        err = Errorf("deflate zip entry: %s", e.what());
      }
    }
    {
      sync::MutexLock lock(mu);
      p.output = std::move(out);
      p.err = std::move(err);
      p.done = true;
    }
    done_cv.NotifyAll();
  }

  bool frontDone() {
    sync::MutexLock lock(mu);
    return queue.front()->done;
  }

  // Writes the oldest piece into the archive, waiting for it.
  Error commitFront() {
    std::shared_ptr<piece> p = queue.front();
    {
      sync::UniqueLock lock(mu);
      done_cv.Wait(lock, [&]() REQUIRES(mu) { return p->done; });
    }
    queue.pop_front();
    queued_bytes -= p->input.size();
    if (p->err) return fail(p->err);
    if (p->first) {
      FileHeader header = p->owner->header;
      header.encoded = true;
      if (Error err = zip.BeginFile(header)) return fail(err);
    }
    const std::span<const std::byte> stored =
        p->owner->header.method == Method::kStore ? std::span<const std::byte>(p->input) : p->output.data;
    if (Error err = zip.WriteEncoded(stored, p->output.crc, p->input.size())) return fail(err);
    if (p->last) {
      auto ended = zip.EndFile();
      if (!ended) return fail(ended.error());
      if (p->owner->written) {
        if (Error err = p->owner->written(zip, *ended)) return fail(err);
      }
    }
    return {};
  }

  // Writes what is ready without waiting.
  Error commitReady() {
    while (!queue.empty() && frontDone()) QB_CHECK(commitFront());
    return {};
  }

  Error post(bool last) {
    QB_CHECK(commitReady());
    while (!queue.empty() && (queue.size() >= max_pieces || queued_bytes >= max_pieces * options.piece_bytes)) {
      QB_CHECK(commitFront());
    }
    auto p = std::make_shared<piece>();
    p->owner = open;
    p->first = first;
    p->last = last;
    p->dictionary = std::move(dictionary);
    if (!last && open->header.method == Method::kDeflate) {
      const size_t n = std::min(kDictionaryBytes, buffer.size());
      dictionary.assign(buffer.end() - static_cast<std::ptrdiff_t>(n), buffer.end());
    }
    p->input = std::move(buffer);
    buffer = {};
    first = false;
    queued_bytes += p->input.size();
    queue.push_back(p);
    if (runner) {
      if (!runner->Post([this, p] { encode(*p); })) return fail(Error::New("zip archive writer stopped"));
    } else {
      encode(*p);
    }
    return {};
  }

  ZipWriter& zip;
  ParallelOptions options;
  PieceEncoder encoder;
  size_t max_pieces = 4;
  Error failed;

  // The entry being handed over, if any, and its piece so far.
  std::shared_ptr<entry> open;
  bool first = true;
  uint64_t hint = 0;
  std::vector<std::byte> buffer;
  std::vector<std::byte> dictionary;

  std::deque<std::shared_ptr<piece>> queue;  // posted, not yet written; the caller's thread only
  size_t queued_bytes = 0;
  sync::Mutex mu;
  sync::CondVar done_cv;
  std::atomic<bool> stopping{false};
  std::unique_ptr<sync::TaskRunner> runner;
};

ParallelZipWriter::ParallelZipWriter(ZipWriter& zip, ParallelOptions options)
    : impl_(std::make_unique<Impl>(zip, std::move(options))) {}

ParallelZipWriter::~ParallelZipWriter() = default;

Error ParallelZipWriter::BeginFile(const FileHeader& header, uint64_t size_hint) {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  if (w.open) QB_CHECK(EndFile());
  if (Error err = CheckName(header.name)) return w.fail(err);
  w.open = std::make_shared<Impl::entry>(Impl::entry{header, {}});
  w.first = true;
  w.hint = size_hint;
  w.buffer.clear();
  w.dictionary.clear();
  return {};
}

Error ParallelZipWriter::Write(std::span<const std::byte> data) {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  if (!w.open) return w.fail(Error::New("zip archive has no open file entry"));
  while (!data.empty()) {
    if (w.buffer.size() == w.options.piece_bytes) {
      QB_CHECK(w.post(false));
      w.hint = w.hint > w.options.piece_bytes ? w.hint - w.options.piece_bytes : 0;
    }
    if (w.buffer.capacity() == 0) {
      w.buffer.reserve(std::clamp<uint64_t>(w.hint, std::min(data.size(), w.options.piece_bytes), w.options.piece_bytes));
    }
    const size_t n = std::min(data.size(), w.options.piece_bytes - w.buffer.size());
    w.buffer.insert(w.buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return {};
}

Error ParallelZipWriter::Write(std::string_view data) {
  return Write(std::as_bytes(std::span(data.data(), data.size())));
}

Error ParallelZipWriter::EndFile(Written written) {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  if (!w.open) return w.fail(Error::New("zip archive has no open file entry"));
  w.open->written = std::move(written);
  Error err = w.post(true);
  w.open.reset();
  return err;
}

Error ParallelZipWriter::Flush() {
  Impl& w = *impl_;
  if (w.failed) return w.failed;
  if (w.open) QB_CHECK(EndFile());
  while (!w.queue.empty()) QB_CHECK(w.commitFront());
  return {};
}

}  // namespace qb::archive
