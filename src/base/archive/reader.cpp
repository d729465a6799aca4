// The readers. Tar headers (ustar, pax, GNU) are parsed by libarchive; zip and
// gzip are read here on zlib, because libarchive rewrites zip names (a
// backslash becomes a slash), reorders entries by their local headers, hides
// the compressed sizes and does not check a gzip stream's CRC-32, and a reader
// of hostile archives must see and check all of that. The limits are kept
// here too: nothing below expands more than an entry declares.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "base/archive/archive.h"
#include "base/archive/crc32.h"
#include "base/dynlib/library.h"
#include "base/sync/mutex.h"

namespace qb::archive {

namespace {

constexpr size_t kChunk = 64 * 1024;

// ---- sources of our own: a file or a memory buffer ----

class MemoryInput final : public Source {
 public:
  explicit MemoryInput(std::span<const std::byte> data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override {
    if (off >= data_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(out.size(), data_.size() - off);
    // An empty span may carry a null pointer, which memcpy must never see.
    if (n > 0) std::memcpy(out.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::span<const std::byte> data_;
};

class FileInput final : public Source {
 public:
  static Result<std::unique_ptr<FileInput>> Open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errorf("open archive %q: %s", path.string(), std::strerror(errno)));
    return Adopt(fd, path.string());
  }
  // Takes ownership of fd.
  static Result<std::unique_ptr<FileInput>> Adopt(int fd, const std::string& name) {
    auto in = std::unique_ptr<FileInput>(new FileInput(fd));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      return Fail(Errorf("stat archive %q: %s", name, std::strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("open archive %q: not a regular file", name));
    in->size_ = static_cast<uint64_t>(st.st_size);
    return in;
  }
  ~FileInput() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read archive: %s", std::strerror(errno)));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  explicit FileInput(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

// A caller's source, which outlives the reader. Short reads are joined, so
// a source that gives less than asked before its end still reads whole.
class BorrowedSource final : public Source {
 public:
  explicit BorrowedSource(Source& source) : source_(source) {}
  uint64_t Size() const override { return source_.Size(); }
  Result<size_t> ReadAt(uint64_t off, std::span<std::byte> out) override {
    size_t done = 0;
    while (done < out.size()) {
      size_t n = QB_TRY(source_.ReadAt(off + done, out.subspan(done)));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

 private:
  Source& source_;
};

Error malformed(std::string_view what) { return Errorf("%w: %s", ErrMalformed, what); }

uint16_t le16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) |
                               (std::to_integer<uint16_t>(p[1]) << 8));
}
uint32_t le32(const std::byte* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const std::byte* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

EntryType typeOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryType::kFile;
    case S_IFDIR: return EntryType::kDirectory;
    case S_IFLNK: return EntryType::kSymlink;
    default: return EntryType::kOther;
  }
}

// ---- the format readers, under one small interface ----

class Format_ {
 public:
  virtual ~Format_() = default;
  virtual Result<std::optional<Entry>> next() = 0;
  virtual Result<size_t> read(std::span<std::byte> out) = 0;
  // Compressed bytes consumed so far, for the ratio check.
  virtual uint64_t consumed() const = 0;
  // Makes the entry at index (in the archive's order) the next one.
  virtual Error seek(uint64_t /*index*/) { return Errorf("%w: this format is read in order only", ErrUnsupported); }
  // A second reader of the same input sharing what opening this one checked.
  virtual Result<std::unique_ptr<Format_>> another() const {
    return Fail(Errorf("%w: this format is read by one reader", ErrUnsupported));
  }
};

// A gzip stream (one or more members) over an input. Each member's header
// and trailer are read here and its deflate data inflated raw, so that the
// check value comes from our CRC-32 (a third of zlib's cost) rather than
// zlib's own: each member's CRC-32 and length are checked against its
// trailer, and a header CRC, where the member has one, against the header.
class GzipStream {
 public:
  explicit GzipStream(Source& in) : in_(in) {}
  ~GzipStream() {
    if (init_) inflateEnd(&z_);
  }

  Error start() {
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Error::New("inflate: cannot initialise zlib");
    init_ = true;
    std::byte magic[2];
    auto n = QB_TRY(in_.ReadAt(0, magic));
    if (n < 2 || magic[0] != std::byte{0x1f} || magic[1] != std::byte{0x8b}) {
      return malformed("not a gzip stream");
    }
    return {};
  }

  // The first member's header; known once some data has been read.
  bool headerKnown() const { return members_ > 0; }
  uint32_t mtime() const { return mtime_; }
  std::string storedName() const { return name_; }

  Result<size_t> read(std::span<std::byte> out) {
    if (out.empty()) return size_t{0};
    for (;;) {
      if (ended_) return size_t{0};
      if (!in_member_) {
        QB_CHECK(beginMember());
        continue;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
      const size_t want = z_.avail_out;
      int r = Z_OK;
      for (;;) {
        uInt before = z_.avail_in;
        r = inflate(&z_, Z_NO_FLUSH);
        consumed_ += before - z_.avail_in;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) return Fail(gzipData(z_.msg ? z_.msg : "inflate failed"));
        if (z_.avail_out != want) break;
        if (z_.avail_in == 0 && !QB_TRY(refill())) return Fail(malformed("gzip stream is truncated"));
      }
      const size_t n = want - z_.avail_out;
      crc_ = detail::Crc32(crc_, out.data(), n);
      length_ += n;
      if (r == Z_STREAM_END) QB_CHECK(endMember());
      if (n > 0) return n;
    }
  }

  uint64_t consumed() const { return consumed_; }

 private:
  static Error gzipData(std::string_view what) { return Errorf("%w: gzip data: %s", ErrMalformed, what); }

  Result<bool> refill() {
    auto n = QB_TRY(in_.ReadAt(offset_, buf_));
    offset_ += n;
    if (n == 0) return false;
    z_.next_in = reinterpret_cast<Bytef*>(buf_);
    z_.avail_in = static_cast<uInt>(n);
    return true;
  }

  // The next byte of the input outside deflate data; none at its end.
  Result<std::optional<uint8_t>> nextByte() {
    if (z_.avail_in == 0 && !QB_TRY(refill())) return std::optional<uint8_t>();
    uint8_t b = *z_.next_in++;
    --z_.avail_in;
    ++consumed_;
    return std::optional<uint8_t>(b);
  }

  // A byte that must be there: a header's or a trailer's.
  Result<uint8_t> needByte(uint32_t* header_crc = nullptr) {
    auto b = QB_TRY(nextByte());
    if (!b) return Fail(malformed("gzip stream is truncated"));
    if (header_crc != nullptr) *header_crc = detail::Crc32(*header_crc, &*b, 1);
    return *b;
  }

  Result<uint32_t> needLE(int bytes, uint32_t* header_crc = nullptr) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t{QB_TRY(needByte(header_crc))} << (8 * i);
    return v;
  }

  // At a member boundary: the end of the input (after at least one member)
  // or the header of the next member (RFC 1952), anything else is junk.
  Error beginMember() {
    auto id1 = QB_TRY(nextByte());
    if (!id1) {
      if (members_ == 0) return malformed("gzip stream is truncated");
      ended_ = true;
      return {};
    }
    auto id2 = QB_TRY(nextByte());
    if (!id2 || *id1 != 0x1f || *id2 != 0x8b) {
      return malformed(members_ == 0 ? "not a gzip stream" : "trailing data after the gzip stream");
    }
    const uint8_t magic[2] = {0x1f, 0x8b};
    uint32_t hcrc = detail::Crc32(0, magic, 2);
    const uint8_t method = QB_TRY(needByte(&hcrc));
    const uint8_t flags = QB_TRY(needByte(&hcrc));
    if (method != Z_DEFLATED) return gzipData("unknown compression method");
    if (flags & 0xe0) return gzipData("unknown header flags set");
    const uint32_t mtime = QB_TRY(needLE(4, &hcrc));
    (void)QB_TRY(needLE(2, &hcrc));  // extra flags, operating system
    if (flags & 0x04) {              // FEXTRA
      const uint32_t xlen = QB_TRY(needLE(2, &hcrc));
      for (uint32_t i = 0; i < xlen; ++i) (void)QB_TRY(needByte(&hcrc));
    }
    std::string name;
    if (flags & 0x08) {  // FNAME, kept for the first member, as zlib's header kept it
      for (uint8_t c; (c = QB_TRY(needByte(&hcrc))) != 0;) {
        if (name.size() < kMaxStoredName) name.push_back(static_cast<char>(c));
      }
    }
    if (flags & 0x10) {  // FCOMMENT
      while (QB_TRY(needByte(&hcrc)) != 0) {
      }
    }
    if (flags & 0x02) {  // FHCRC: the low half of the header's CRC-32
      const uint32_t stored = QB_TRY(needLE(2));
      if (stored != (hcrc & 0xffff)) return gzipData("header crc mismatch");
    }
    if (inflateReset(&z_) != Z_OK) return malformed("gzip member");
    if (members_++ == 0) {
      mtime_ = mtime;
      name_ = std::move(name);
    }
    crc_ = 0;
    length_ = 0;
    in_member_ = true;
    return {};
  }

  // The member's trailer: CRC-32 and length (modulo 2^32) of its data.
  Error endMember() {
    const uint32_t crc = QB_TRY(needLE(4));
    const uint32_t length = QB_TRY(needLE(4));
    if (crc != crc_) return gzipData("incorrect data check");
    if (length != static_cast<uint32_t>(length_)) return gzipData("incorrect length check");
    in_member_ = false;
    return {};
  }

  static constexpr size_t kMaxStoredName = 4095;

  Source& in_;
  z_stream z_{};
  bool init_ = false;
  bool ended_ = false;
  bool in_member_ = false;
  uint64_t members_ = 0;
  uint32_t mtime_ = 0;
  std::string name_;
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
  std::byte buf_[kChunk];
  uint64_t offset_ = 0;
  uint64_t consumed_ = 0;
};

class GzipFormat final : public Format_ {
 public:
  explicit GzipFormat(std::unique_ptr<Source> in) : in_(std::move(in)), gz_(*in_) {}
  Error start() { return gz_.start(); }

  Result<std::optional<Entry>> next() override {
    if (handed_out_) return std::optional<Entry>();
    handed_out_ = true;
    // The header is read with the first data; pull the first bytes now so
    // the name and time are known before the entry is handed out.
    size_t n = QB_TRY(gz_.read(std::span(peek_, sizeof peek_)));
    peek_len_ = n;
    Entry e;
    e.name = gz_.storedName();
    e.type = EntryType::kFile;
    e.mode = S_IFREG;
    if (gz_.headerKnown() && gz_.mtime() != 0) e.mtime = Time(std::chrono::seconds(gz_.mtime()));
    return std::optional<Entry>(std::move(e));
  }

  Result<size_t> read(std::span<std::byte> out) override {
    if (peek_pos_ < peek_len_) {
      size_t n = std::min(out.size(), peek_len_ - peek_pos_);
      std::memcpy(out.data(), peek_ + peek_pos_, n);
      peek_pos_ += n;
      return n;
    }
    return gz_.read(out);
  }

  uint64_t consumed() const override { return gz_.consumed(); }

 private:
  std::unique_ptr<Source> in_;
  GzipStream gz_;
  bool handed_out_ = false;
  std::byte peek_[512];
  size_t peek_len_ = 0;
  size_t peek_pos_ = 0;
};

// Inflates a gzip stream on a thread of its own, a few blocks ahead of the
// one reading it, who takes the blocks in order: inflating and checking is
// most of the work of reading a large tar.gz, and the tar parser and what
// its caller does with the data (an extraction writes it out) go on
// meanwhile. Each block carries the compressed bytes consumed up to its
// end, so the ratio check sees what was handed out, not what was read
// ahead. The stream is used by the thread alone once it runs.
class InflateAhead {
 public:
  explicit InflateAhead(GzipStream& gz) : gz_(gz) {
    for (auto& b : blocks_) b.data = std::make_unique<std::byte[]>(kBlock);
    thread_ = std::thread([this] { run(); });
  }
  ~InflateAhead() {
    {
      sync::MutexLock lock(mu_);
      stop_ = true;
    }
    changed_.NotifyAll();
    thread_.join();
  }
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  // The next block, valid until the next call; empty at the end.
  Result<std::span<const std::byte>> next() {
    sync::UniqueLock lock(mu_);
    if (held_) {
      held_ = false;
      ++taken_;
      changed_.NotifyAll();
    }
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return filled_ > taken_; });
    block& b = blocks_[taken_ % kBlocks];
    consumed_ = b.consumed;
    if (b.err) return Fail(b.err);
    if (b.size == 0) return std::span<const std::byte>();  // the end, kept for every later call
    held_ = true;
    return std::span<const std::byte>(b.data.get(), b.size);
  }

  uint64_t consumed() const {
    sync::MutexLock lock(mu_);
    return consumed_;
  }

 private:
  static constexpr size_t kBlocks = 4;
  static constexpr size_t kBlock = 256 * 1024;
  struct block {
    std::unique_ptr<std::byte[]> data;
    size_t size = 0;
    uint64_t consumed = 0;
    Error err;
  };

  void run() {
    for (;;) {
      block* b = nullptr;
      {
        sync::UniqueLock lock(mu_);
        changed_.Wait(lock, [&]() REQUIRES(mu_) { return stop_ || filled_ - taken_ < kBlocks; });
        if (stop_) return;
        b = &blocks_[filled_ % kBlocks];
      }
      // The block is the thread's until it is counted as filled.
      b->size = 0;
      b->err = Error();
      while (b->size < kBlock) {
        auto n = gz_.read(std::span(b->data.get() + b->size, kBlock - b->size));
        if (!n) {
          b->err = n.error();
          break;
        }
        if (*n == 0) break;
        b->size += *n;
      }
      b->consumed = gz_.consumed();
      const bool last = b->err || b->size < kBlock;
      {
        sync::MutexLock lock(mu_);
        ++filled_;
      }
      changed_.NotifyAll();
      if (last) return;  // the end or a failure: what every later block would say
    }
  }

  GzipStream& gz_;
  std::array<block, kBlocks> blocks_;
  mutable sync::Mutex mu_;
  sync::CondVar changed_;
  uint64_t filled_ GUARDED_BY(mu_) = 0;    // blocks filled so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;     // blocks given back by the reader
  bool held_ GUARDED_BY(mu_) = false;      // the reader holds block taken_
  uint64_t consumed_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// ---- tar, parsed by libarchive from bytes we hand it ----

// A gzip-compressed tar at least this large is inflated ahead of the parser;
// below it a thread would cost more than it saves.
constexpr uint64_t kInflateAheadBytes = 1 << 20;

// libarchive is loaded by the first tar read rather than at the service's
// start: it and the libraries it needs (libxml2, ICU, several compressors)
// would stay resident in a service that may never read a tar.
constexpr const char* kArchiveSoname = "libarchive.so.13";

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open) read_open = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_set_error) set_error = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_mode) entry_mode = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_hardlink_utf8) entry_hardlink_utf8 = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_mtime_is_set) entry_mtime_is_set = nullptr;
  decltype(&::archive_entry_mtime) entry_mtime = nullptr;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec = nullptr;
};

Result<ArchiveLibrary> bindArchive() {
  auto lib = QB_TRY(dynlib::Library::Open(kArchiveSoname));
  ArchiveLibrary t;
  QB_CHECK(lib.Bind(t.read_new, "archive_read_new"));
  QB_CHECK(lib.Bind(t.read_free, "archive_read_free"));
  QB_CHECK(lib.Bind(t.read_support_format_tar, "archive_read_support_format_tar"));
  QB_CHECK(lib.Bind(t.read_open, "archive_read_open"));
  QB_CHECK(lib.Bind(t.read_next_header, "archive_read_next_header"));
  QB_CHECK(lib.Bind(t.read_data, "archive_read_data"));
  QB_CHECK(lib.Bind(t.set_error, "archive_set_error"));
  QB_CHECK(lib.Bind(t.error_string, "archive_error_string"));
  QB_CHECK(lib.Bind(t.entry_pathname, "archive_entry_pathname"));
  QB_CHECK(lib.Bind(t.entry_pathname_utf8, "archive_entry_pathname_utf8"));
  QB_CHECK(lib.Bind(t.entry_mode, "archive_entry_mode"));
  QB_CHECK(lib.Bind(t.entry_hardlink, "archive_entry_hardlink"));
  QB_CHECK(lib.Bind(t.entry_hardlink_utf8, "archive_entry_hardlink_utf8"));
  QB_CHECK(lib.Bind(t.entry_symlink, "archive_entry_symlink"));
  QB_CHECK(lib.Bind(t.entry_symlink_utf8, "archive_entry_symlink_utf8"));
  QB_CHECK(lib.Bind(t.entry_size_is_set, "archive_entry_size_is_set"));
  QB_CHECK(lib.Bind(t.entry_size, "archive_entry_size"));
  QB_CHECK(lib.Bind(t.entry_mtime_is_set, "archive_entry_mtime_is_set"));
  QB_CHECK(lib.Bind(t.entry_mtime, "archive_entry_mtime"));
  QB_CHECK(lib.Bind(t.entry_mtime_nsec, "archive_entry_mtime_nsec"));
  return t;
}

Result<const ArchiveLibrary*> loadArchive() {
  static const Result<ArchiveLibrary> table = bindArchive();
  if (!table) return Fail(table.error());
  return &*table;
}

// Only an archive made through a loaded table is ever freed.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { (*loadArchive())->read_free(a); }
};

class TarFormat final : public Format_ {
 public:
  TarFormat(std::unique_ptr<Source> in, bool gzip) : in_(std::move(in)) {
    if (gzip) gz_ = std::make_unique<GzipStream>(*in_);
  }
  ~TarFormat() override {
    a_.reset();
    ahead_.reset();  // joins the thread that uses gz_
  }

  Error start() {
    if (gz_) QB_CHECK(gz_->start());
    if (gz_ && in_->Size() >= kInflateAheadBytes) ahead_ = std::make_unique<InflateAhead>(*gz_);
    lib_ = QB_TRY(loadArchive());
    a_.reset(lib_->read_new());
    if (!a_ || lib_->read_support_format_tar(a_.get()) != ARCHIVE_OK) {
      return Error::New("configure tar reader");
    }
    if (lib_->read_open(a_.get(), this, nullptr, &TarFormat::readCallback, nullptr) !=
        ARCHIVE_OK) {
      return failure("open tar archive");
    }
    return {};
  }

  Result<std::optional<Entry>> next() override {
    struct archive_entry* e = nullptr;
    int r = lib_->read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) return std::optional<Entry>();
    if (r < ARCHIVE_WARN) return Fail(failure("read tar entry header"));
    Entry out;
    out.name = stored(lib_->entry_pathname(e), lib_->entry_pathname_utf8(e));
    out.mode = static_cast<uint32_t>(lib_->entry_mode(e));
    if (lib_->entry_hardlink(e) != nullptr) {
      out.type = EntryType::kHardlink;
      out.link_target = stored(lib_->entry_hardlink(e), lib_->entry_hardlink_utf8(e));
    } else {
      out.type = typeOfMode(out.mode);
      if (out.type == EntryType::kSymlink) {
        out.link_target = stored(lib_->entry_symlink(e), lib_->entry_symlink_utf8(e));
      }
    }
    if (lib_->entry_size_is_set(e) && lib_->entry_size(e) >= 0) {
      out.size = static_cast<uint64_t>(lib_->entry_size(e));
    }
    // A time a header states beyond what Time holds (about 1678 to 2262;
    // a pax header or a base-256 field can say anything) is no time: the
    // entry has none rather than an overflowed one.
    if (lib_->entry_mtime_is_set(e) && lib_->entry_mtime(e) > kMinUnixMilli / 1000 &&
        lib_->entry_mtime(e) < kMaxUnixMilli / 1000) {
      out.mtime = Time(std::chrono::seconds(lib_->entry_mtime(e))) +
                  std::chrono::nanoseconds(lib_->entry_mtime_nsec(e));
    }
    return std::optional<Entry>(std::move(out));
  }

  Result<size_t> read(std::span<std::byte> out) override {
    la_ssize_t n = lib_->read_data(a_.get(), out.data(), out.size());
    if (n < 0) return Fail(failure("read tar entry data"));
    return static_cast<size_t>(n);
  }

  uint64_t consumed() const override {
    if (ahead_) return ahead_->consumed();
    return gz_ ? gz_->consumed() : offset_;
  }

 private:
  static la_ssize_t readCallback(struct archive* a, void* self, const void** buf) {
    auto* t = static_cast<TarFormat*>(self);
    if (t->ahead_) {
      auto block = t->ahead_->next();
      if (!block) {
        t->source_error_ = block.error();
        t->lib_->set_error(a, EIO, "%s", block.error().Message().c_str());
        return -1;
      }
      *buf = block->data();
      return static_cast<la_ssize_t>(block->size());
    }
    auto n = t->gz_ ? t->gz_->read(t->buf_) : t->in_->ReadAt(t->offset_, t->buf_);
    if (!n) {
      t->source_error_ = n.error();
      t->lib_->set_error(a, EIO, "%s", n.error().Message().c_str());
      return -1;
    }
    t->offset_ += *n;
    *buf = t->buf_;
    return static_cast<la_ssize_t>(*n);
  }

  // The stored bytes of a name: tar keeps them as the multibyte form.
  static std::string stored(const char* mbs, const char* utf8) {
    if (mbs != nullptr) return mbs;
    return utf8 != nullptr ? utf8 : "";
  }

  Error failure(std::string_view step) {
    if (source_error_) return source_error_;
    const char* msg = lib_->error_string(a_.get());
    return Errorf("%w: %s: %s", ErrMalformed, step, msg ? msg : "unknown error");
  }

  std::unique_ptr<Source> in_;
  std::unique_ptr<GzipStream> gz_;
  std::unique_ptr<InflateAhead> ahead_;
  const ArchiveLibrary* lib_ = nullptr;
  std::unique_ptr<struct archive, ArchiveDeleter> a_;
  Error source_error_;
  std::byte buf_[kChunk];
  uint64_t offset_ = 0;
};

// ---- zip, from its central directory ----

constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;

std::optional<Time> dosToTime(uint16_t time, uint16_t date) {
  if (date == 0) return std::nullopt;
  struct tm tm{};
  tm.tm_year = ((date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  tm.tm_sec = (time & 0x1f) * 2;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return Time(std::chrono::seconds(t));
}

uint32_t zipMode(uint16_t made_by, uint32_t external, std::string_view name) {
  uint32_t mode = 0;
  switch (made_by >> 8) {
    case 3:   // Unix
    case 19:  // macOS
      mode = external >> 16;
      if ((mode & S_IFMT) == 0) mode |= S_IFREG;
      break;
    case 0:   // MS-DOS / FAT
    case 10:  // NTFS
    case 14:  // VFAT
      mode = (external & 0x10) ? (S_IFDIR | 0777) : (S_IFREG | 0666);
      if (external & 0x01) mode &= ~0222u;
      break;
    default:
      mode = S_IFREG;
  }
  if (!name.empty() && name.back() == '/') mode = (mode & 07777) | S_IFDIR;
  return mode;
}

// One central directory record with the local header it points at.
struct ZipRecord {
  Entry entry;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t data_pos = 0, data_end = 0;
  uint64_t next = 0;  // where the following record starts
};

class ZipFormat final : public Format_ {
 public:
  ZipFormat(std::unique_ptr<Source> in, bool strict) : in_(std::move(in)), strict_(strict) {}
  ~ZipFormat() override {
    if (inflating_) inflateEnd(&z_);
  }

  Error start(const std::optional<uint64_t>& max_entries) {
    uint64_t size = in_->Size();
    if (size < 22) return malformed("not a zip archive");
    uint64_t tail_len = std::min<uint64_t>(size, 22 + 0xFFFF);
    std::vector<std::byte> tail(tail_len);
    size_t got = QB_TRY(in_->ReadAt(size - tail_len, tail));
    if (got != tail_len) return malformed("zip archive is truncated");
    // The end record is the last signature whose comment reaches the end.
    std::optional<uint64_t> eocd;
    for (uint64_t i = tail_len - 22 + 1; i-- > 0;) {
      const std::byte* p = tail.data() + i;
      if (le32(p) == kEocdSig && i + 22 + le16(p + 20) <= tail_len) {
        eocd = size - tail_len + i;
        break;
      }
    }
    if (!eocd) return malformed("not a zip archive (no end of central directory)");
    const std::byte* e = tail.data() + (*eocd - (size - tail_len));
    if (strict_ && *eocd + 22 + le16(e + 20) != size) {
      return malformed("data follows the end of central directory");
    }
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) {
      return Errorf("%w: multi-disk zip", ErrUnsupported);
    }
    count_ = le16(e + 10);
    cd_size_ = le32(e + 12);
    cd_offset_ = le32(e + 16);
    uint64_t cd_end_limit = *eocd;
    if (count_ == 0xFFFF || cd_size_ == 0xFFFFFFFF || cd_offset_ == 0xFFFFFFFF) {
      // A writer that needs no ZIP64 still fills the 16-bit count with
      // exactly 65,535 entries (Info-ZIP's zip does), so the fields are taken
      // as they stand unless a ZIP64 locator precedes the end record.
      std::byte loc[20];
      bool located = *eocd >= 20 && QB_TRY(in_->ReadAt(*eocd - 20, loc)) == 20 &&
                     le32(loc) == kZip64LocatorSig;
      if (located) {
        if (le32(loc + 4) != 0 || le32(loc + 16) != 1) {
          return Errorf("%w: multi-disk zip", ErrUnsupported);
        }
        uint64_t rec = le64(loc + 8);
        std::byte z64[56];
        if (rec > *eocd - 20 || QB_TRY(in_->ReadAt(rec, z64)) != 56 || le32(z64) != kZip64EocdSig ||
            le64(z64 + 4) > UINT64_MAX - 12 || rec + 12 + le64(z64 + 4) != *eocd - 20) {
          return malformed("zip64 end record is damaged");
        }
        if (le32(z64 + 16) != 0 || le32(z64 + 20) != 0 || le64(z64 + 24) != le64(z64 + 32)) {
          return Errorf("%w: multi-disk zip", ErrUnsupported);
        }
        count_ = le64(z64 + 32);
        cd_size_ = le64(z64 + 40);
        cd_offset_ = le64(z64 + 48);
        cd_end_limit = rec;
      } else if (cd_offset_ == 0xFFFFFFFF) {
        return malformed("zip64 end locator is missing");
      }
    }
    if (cd_offset_ > cd_end_limit || cd_size_ > cd_end_limit - cd_offset_) {
      return malformed("central directory lies outside the archive");
    }
    if (strict_ && cd_offset_ + cd_size_ != cd_end_limit) {
      return malformed("central directory does not end at the end records");
    }
    // Every central record takes at least 46 bytes: a count the directory
    // cannot hold is a lie, and refusing it here costs nothing.
    if (count_ > cd_size_ / 46) return malformed("central directory entry count is damaged");
    if (max_entries && count_ > *max_entries) {
      return Errorf("%w: %d entries, more than %d", ErrTooManyEntries, count_, *max_entries);
    }
    data_limit_ = cd_offset_;
    cursor_ = cd_offset_;
    return checkLayout();
  }

  Result<std::optional<Entry>> next() override {
    QB_CHECK(endInflate());
    if (index_ == count_) return std::optional<Entry>();
    index_++;
    ZipRecord r = QB_TRY(readRecord(cursor_));
    cursor_ = r.next;
    Entry& e = r.entry;

    method_ = r.method;
    crc_ = r.crc;
    data_pos_ = r.data_pos;
    data_end_ = r.data_end;
    declared_ = *e.size;
    produced_ = 0;
    consumed_ = 0;
    running_crc_ = 0;
    done_ = false;
    stream_end_ = false;
    name_ = e.name;
    if (method_ == 8) {
      z_ = z_stream{};
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Fail(Error::New("inflate: zlib init"));
      inflating_ = true;
    }

    // A zip symlink keeps its target as the entry's data.
    if (e.type == EntryType::kSymlink) {
      if (declared_ > 4096) return Fail(Errorf("%w: entry %q has an overlong link", ErrMalformed, e.name));
      std::string target(declared_, '\0');
      size_t have = 0;
      while (have < target.size()) {
        auto n = QB_TRY(read(std::as_writable_bytes(std::span(target).subspan(have))));
        if (n == 0) break;
        have += n;
      }
      std::byte extra;
      if (QB_TRY(read(std::span(&extra, 1))) != 0 || have != target.size()) {
        return Fail(Errorf("%w: entry %q link target does not match its size", ErrMalformed, e.name));
      }
      e.link_target = std::move(target);
    }
    return std::optional<Entry>(std::move(e));
  }

  Result<size_t> read(std::span<std::byte> out) override {
    if (done_ || out.empty()) return size_t{0};
    size_t n = 0;
    if (method_ == 0) {
      size_t want = std::min<uint64_t>(out.size(), data_end_ - data_pos_);
      n = QB_TRY(in_->ReadAt(data_pos_, out.first(want)));
      if (n != want) return Fail(truncated());
      data_pos_ += n;
      consumed_ += n;
      if (n == 0) return finish();
    } else {
      if (stream_end_) return finish();
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), 1u << 30));
      size_t want = z_.avail_out;
      for (;;) {
        uInt before = z_.avail_in;
        int r = inflate(&z_, Z_NO_FLUSH);
        consumed_ += before - z_.avail_in;
        if (r == Z_STREAM_END) {
          stream_end_ = true;
          break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
          return Fail(Errorf("%w: entry %q data: %s", ErrMalformed, name_,
                             z_.msg ? z_.msg : "inflate failed"));
        }
        if (z_.avail_out != want) break;
        if (z_.avail_in == 0) {
          size_t take = std::min<uint64_t>(sizeof buf_, data_end_ - data_pos_);
          if (take == 0) return Fail(truncated());
          size_t got = QB_TRY(in_->ReadAt(data_pos_, std::span(buf_, take)));
          if (got != take) return Fail(truncated());
          data_pos_ += got;
          z_.next_in = reinterpret_cast<Bytef*>(buf_);
          z_.avail_in = static_cast<uInt>(got);
        }
      }
      n = want - z_.avail_out;
      if (n == 0) return finish();
    }
    running_crc_ = detail::Crc32(running_crc_, out.data(), n);
    produced_ += n;
    return n;
  }

  uint64_t consumed() const override { return consumed_; }

  // The records and local headers were checked when this reader opened;
  // a reader of the same input needs only where they lie, not a second
  // pass over every one of them.
  Result<std::unique_ptr<Format_>> another() const override {
    auto z = std::make_unique<ZipFormat>(std::make_unique<BorrowedSource>(*in_), strict_);
    z->count_ = count_;
    z->cd_size_ = cd_size_;
    z->cd_offset_ = cd_offset_;
    z->cursor_ = cd_offset_;
    z->records_ = records_;
    z->data_limit_ = data_limit_;
    return std::unique_ptr<Format_>(std::move(z));
  }

  Error seek(uint64_t index) override {
    if (index > count_) return Errorf("%w: no entry %d of %d", ErrMalformed, index, count_);
    QB_CHECK(endInflate());
    done_ = true;
    index_ = index;
    cursor_ = index == count_ ? cd_offset_ + cd_size_ : records_[static_cast<size_t>(index)];
    return {};
  }

 private:
  // Reads the central record at `at` and the local header it names, and
  // checks what can be checked without touching the entry's data.
  Result<ZipRecord> readRecord(uint64_t at) {
    uint64_t cd_end = cd_offset_ + cd_size_;
    std::byte h[46];
    if (at > cd_end || cd_end - at < 46 || !QB_TRY(readCentral(at, h)) || le32(h) != kCentralSig) {
      return Fail(malformed("central directory is damaged"));
    }
    ZipRecord r;
    uint16_t made_by = le16(h + 4);
    r.flags = le16(h + 8);
    r.method = le16(h + 10);
    uint16_t dtime = le16(h + 12), ddate = le16(h + 14);
    r.crc = le32(h + 16);
    uint64_t csize = le32(h + 20), usize = le32(h + 24);
    uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    uint32_t external = le32(h + 38);
    uint64_t local = le32(h + 42);
    uint64_t var_len = uint64_t{name_len} + extra_len + comment_len;
    if (cd_end - at - 46 < var_len) return Fail(malformed("central directory is damaged"));
    std::vector<std::byte> var(name_len + extra_len);
    if (!QB_TRY(readCentral(at + 46, var))) return Fail(malformed("central directory is damaged"));
    r.next = at + 46 + var_len;

    Entry& e = r.entry;
    e.name.assign(reinterpret_cast<const char*>(var.data()), name_len);
    if (le16(h + 34) != 0) return Fail(Errorf("%w: entry %q is on another disk", ErrUnsupported, e.name));
    std::optional<Time> ut;
    // Extra fields: ZIP64 sizes and offset, and the extended timestamp.
    const std::byte* x = var.data() + name_len;
    size_t i = 0;
    while (i + 4 <= extra_len) {
      uint16_t tag = le16(x + i), len = le16(x + i + 2);
      if (i + 4 + len > extra_len) break;
      const std::byte* body = x + i + 4;
      if (tag == 0x0001) {
        size_t k = 0;
        auto take = [&](uint64_t& v) {
          if (v != 0xFFFFFFFF) return true;
          if (k + 8 > len) return false;
          v = le64(body + k);
          k += 8;
          return true;
        };
        if (!take(usize) || !take(csize) || !take(local)) {
          return Fail(Errorf("%w: entry %q has a damaged zip64 extra field", ErrMalformed, e.name));
        }
      } else if (tag == 0x5455 && len >= 5 && (std::to_integer<uint8_t>(body[0]) & 1)) {
        ut = Time(std::chrono::seconds(static_cast<int64_t>(le32(body + 1))));
      } else if (strict_ && (tag == 0x000d || tag == 0x756e)) {
        // The PKWARE and ASi Unix fields can carry a link target that a
        // reader honouring them would create in place of the file.
        return Fail(Errorf("%w: entry %q has a Unix extra field", ErrUnsupported, e.name));
      }
      i += 4 + len;
    }
    if (strict_ && i != extra_len) {
      return Fail(Errorf("%w: entry %q has a damaged extra field", ErrMalformed, e.name));
    }
    e.mode = zipMode(made_by, external, e.name);
    e.type = typeOfMode(e.mode);
    e.size = usize;
    e.compressed_size = csize;
    e.mtime = ut ? ut : dosToTime(dtime, ddate);

    // Traditional, strong and central-directory encryption.
    if (r.flags & 0x2041) return Fail(Errorf("%w: entry %q is encrypted", ErrUnsupported, e.name));
    if (r.method != 0 && r.method != 8) {
      return Fail(Errorf("%w: entry %q uses compression method %d", ErrUnsupported, e.name, r.method));
    }
    if (r.method == 0 && csize != usize) {
      return Fail(Errorf("%w: stored entry %q has differing sizes", ErrMalformed, e.name));
    }

    // Locate the data behind the local header.
    std::byte lh[30];
    if (local > data_limit_ || QB_TRY(in_->ReadAt(local, lh)) != 30 || le32(lh) != kLocalSig) {
      return Fail(Errorf("%w: entry %q has no local header", ErrMalformed, e.name));
    }
    r.data_pos = local + 30 + le16(lh + 26) + le16(lh + 28);
    if (r.data_pos > data_limit_ || csize > data_limit_ - r.data_pos) {
      return Fail(Errorf("%w: entry %q data lies outside the archive", ErrMalformed, e.name));
    }
    r.data_end = r.data_pos + csize;
    return r;
  }

  // Fills out with the central directory's bytes at `at`; false when the
  // directory or the source ends first. Both passes over the directory read
  // it front to back, so it is read a window at a time: a read per record
  // and another per name went through every layer of the source (the idle
  // bound, the caller's own checks), two for each entry and pass.
  Result<bool> readCentral(uint64_t at, std::span<std::byte> out) {
    const uint64_t cd_end = cd_offset_ + cd_size_;
    if (at < cd_offset_ || at > cd_end || cd_end - at < out.size()) return false;
    if (out.empty()) return true;  // a record without a name or extra field
    if (out.size() > kCentralWindow) return QB_TRY(in_->ReadAt(at, out)) == out.size();
    if (at < window_at_ || at - window_at_ > window_.size() || window_.size() - (at - window_at_) < out.size()) {
      window_.resize(static_cast<size_t>(std::min<uint64_t>(kCentralWindow, cd_end - at)));
      window_.resize(QB_TRY(in_->ReadAt(at, window_)));
      window_at_ = at;
      if (window_.size() < out.size()) return false;
    }
    std::memcpy(out.data(), window_.data() + (at - window_at_), out.size());
    return true;
  }

  // Every record and local header, before any entry is handed out: entries
  // whose data overlap (one deflate stream expanded again and again) are the
  // shape of a bomb, and no writer makes them.
  Error checkLayout() {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(static_cast<size_t>(count_));
    uint64_t at = cd_offset_;
    records_.reserve(static_cast<size_t>(count_));
    for (uint64_t n = 0; n < count_; ++n) {
      records_.push_back(at);
      ZipRecord r = QB_TRY(readRecord(at));
      at = r.next;
      if (r.data_end > r.data_pos) ranges.emplace_back(r.data_pos, r.data_end);
    }
    if (strict_ && at != cd_offset_ + cd_size_) {
      return malformed("central directory holds more than its entries");
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t k = 1; k < ranges.size(); ++k) {
      if (ranges[k].first < ranges[k - 1].second) return malformed("entries share their data");
    }
    return {};
  }

  Error truncated() { return Errorf("%w: entry %q data is truncated", ErrMalformed, name_); }

  Result<size_t> finish() {
    done_ = true;
    QB_CHECK(endInflate());
    if (produced_ != declared_) {
      return Fail(Errorf("%w: entry %q is shorter than its declared size", ErrMalformed, name_));
    }
    if (running_crc_ != crc_) {
      return Fail(Errorf("%w: entry %q fails its CRC-32 check", ErrMalformed, name_));
    }
    return size_t{0};
  }

  Error endInflate() {
    if (inflating_) {
      inflateEnd(&z_);
      inflating_ = false;
    }
    return {};
  }

  std::unique_ptr<Source> in_;
  bool strict_ = false;
  uint64_t count_ = 0, cd_size_ = 0, cd_offset_ = 0, cursor_ = 0, index_ = 0;
  std::vector<uint64_t> records_;  // where each central record starts
  static constexpr size_t kCentralWindow = 64 * 1024;
  std::vector<std::byte> window_;  // the central directory's bytes from window_at_
  uint64_t window_at_ = 0;
  uint64_t data_limit_ = 0;
  // The current entry.
  std::string name_;
  uint16_t method_ = 0;
  uint32_t crc_ = 0, running_crc_ = 0;
  uint64_t data_pos_ = 0, data_end_ = 0, declared_ = 0, produced_ = 0, consumed_ = 0;
  bool done_ = true;
  bool stream_end_ = false;
  bool inflating_ = false;
  z_stream z_{};
  std::byte buf_[kChunk];
};

}  // namespace

// ---- the reader: one format, the caller's limits ----

struct Reader::Impl {
  std::unique_ptr<Format_> format;
  Limits limits;
  Error failed;
  bool at_end = false;
  bool have_entry = false;
  Entry entry;
  uint64_t entries = 0;
  uint64_t total_declared = 0;
  uint64_t total_read = 0;
  uint64_t entry_read = 0;
  uint64_t entry_consumed_start = 0;
  bool entry_done = false;

  Error fail(Error err) {
    failed = err;
    return err;
  }

  Result<std::optional<Entry>> next() {
    if (failed) return Fail(failed);
    if (at_end) return std::optional<Entry>();
    have_entry = false;
    auto got = format->next();
    if (!got) return Fail(fail(got.error()));
    if (!*got) {
      at_end = true;
      return std::optional<Entry>();
    }
    Entry& out = **got;
    entries++;
    if (limits.max_entries && entries > *limits.max_entries) {
      return Fail(fail(Errorf("%w: more than %d", ErrTooManyEntries, *limits.max_entries)));
    }
    if (out.size) {
      if (limits.max_entry_size && *out.size > *limits.max_entry_size) {
        return Fail(fail(Errorf("%w: entry %q declares %d bytes", ErrEntryTooLarge, out.name,
                                *out.size)));
      }
      total_declared += *out.size;
      if (limits.max_total_size && total_declared > *limits.max_total_size) {
        return Fail(fail(Errorf("%w: at entry %q", ErrTotalTooLarge, out.name)));
      }
    }
    entry = out;
    have_entry = true;
    entry_read = 0;
    entry_done = false;
    entry_consumed_start = format->consumed();
    return got;
  }

  Result<size_t> read(std::span<std::byte> buffer) {
    if (failed) return Fail(failed);
    if (!have_entry || entry_done || buffer.empty()) return size_t{0};
    // Never ask for more than one byte past what the entry may still yield,
    // so a lying header is caught without expanding a whole bomb.
    uint64_t cap = entry.size ? *entry.size : UINT64_MAX;
    if (limits.max_entry_size) cap = std::min(cap, *limits.max_entry_size);
    if (cap != UINT64_MAX) {
      uint64_t room = cap >= entry_read ? cap - entry_read + 1 : 1;
      buffer = buffer.first(std::min<uint64_t>(buffer.size(), room));
    }
    auto n = format->read(buffer);
    if (!n) return Fail(fail(n.error()));
    if (*n == 0) {
      entry_done = true;
      return size_t{0};
    }
    entry_read += *n;
    total_read += *n;
    if (entry.size && entry_read > *entry.size) {
      return Fail(fail(Errorf("%w: entry %q", ErrSizeMismatch, entry.name)));
    }
    if (limits.max_entry_size && entry_read > *limits.max_entry_size) {
      return Fail(fail(Errorf("%w: entry %q", ErrEntryTooLarge, entry.name)));
    }
    if (limits.max_total_size && total_read > *limits.max_total_size) {
      return Fail(fail(Errorf("%w: at entry %q", ErrTotalTooLarge, entry.name)));
    }
    if (limits.ratio_check) {
      uint64_t consumed = format->consumed() - entry_consumed_start;
      if (auto err = limits.ratio_check(entry, consumed, entry_read)) return Fail(fail(err));
    }
    return *n;
  }
};

namespace {

Result<std::unique_ptr<Format_>> openFormat(std::unique_ptr<Source> in, Format format,
                                            const Limits& limits) {
  switch (format) {
    case Format::kZip: {
      auto z = std::make_unique<ZipFormat>(std::move(in), limits.strict);
      QB_CHECK(z->start(limits.max_entries));
      return std::unique_ptr<Format_>(std::move(z));
    }
    case Format::kTar:
    case Format::kTarGzip: {
      auto t = std::make_unique<TarFormat>(std::move(in), format == Format::kTarGzip);
      QB_CHECK(t->start());
      return std::unique_ptr<Format_>(std::move(t));
    }
    case Format::kGzip: {
      auto g = std::make_unique<GzipFormat>(std::move(in));
      QB_CHECK(g->start());
      return std::unique_ptr<Format_>(std::move(g));
    }
  }
  return Fail(Error::New("unknown archive format"));
}

}  // namespace

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::OpenFile(const std::filesystem::path& path, Format format,
                                Limits limits) {
  auto in = QB_TRY(FileInput::Open(path));
  auto impl = std::make_unique<Impl>();
  impl->format = QB_TRY(openFormat(std::move(in), format, limits));
  impl->limits = std::move(limits);
  return Reader(std::move(impl));
}

Result<Reader> Reader::OpenDescriptor(int fd, Format format, Limits limits) {
  const int own = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(Errorf("open archive descriptor %d: %s", fd, std::strerror(fd < 0 ? EBADF : errno)));
  auto in = QB_TRY(FileInput::Adopt(own, "descriptor " + std::to_string(fd)));
  auto impl = std::make_unique<Impl>();
  impl->format = QB_TRY(openFormat(std::move(in), format, limits));
  impl->limits = std::move(limits);
  return Reader(std::move(impl));
}

Result<Reader> Reader::OpenMemory(std::span<const std::byte> data, Format format,
                                  Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->format = QB_TRY(openFormat(std::make_unique<MemoryInput>(data), format, limits));
  impl->limits = std::move(limits);
  return Reader(std::move(impl));
}

Result<Reader> Reader::OpenMemory(std::string_view data, Format format, Limits limits) {
  return OpenMemory(std::as_bytes(std::span(data.data(), data.size())), format,
                    std::move(limits));
}

Result<Reader> Reader::Open(Source& source, Format format, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->format = QB_TRY(openFormat(std::make_unique<BorrowedSource>(source), format, limits));
  impl->limits = std::move(limits);
  return Reader(std::move(impl));
}

IdleBoundedSource::IdleBoundedSource(Source& inner, const Context& ctx, Duration idle, const Clock& clock)
    : inner_(inner), ctx_(ctx), idle_(idle), clock_(clock) {}

uint64_t IdleBoundedSource::Size() const { return inner_.Size(); }

Result<size_t> IdleBoundedSource::ReadAt(uint64_t offset, std::span<std::byte> out) {
  if (Error err = ctx_.Err()) return Fail(err);
  Time start = clock_.Now();
  auto n = inner_.ReadAt(offset, out);
  Duration took = SaturatingSub(clock_.Now(), start);
  // An ended context explains a slow or failed read better than either.
  if (Error err = ctx_.Err()) return Fail(err);
  if (took >= idle_) return Fail(Errorf("%w: a read took %d ms", ErrReadStalled,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  return n;
}

Result<Reader> Reader::Another() const {
  auto impl = std::make_unique<Impl>();
  impl->format = QB_TRY(impl_->format->another());
  impl->limits = impl_->limits;
  return Reader(std::move(impl));
}

Result<std::optional<Entry>> Reader::Next() { return impl_->next(); }

Error Reader::Seek(uint64_t index) {
  Impl& r = *impl_;
  if (r.failed) return r.failed;
  if (Error err = r.format->seek(index)) return err;
  r.have_entry = false;
  r.at_end = false;
  r.entries = index;
  return {};
}

Result<size_t> Reader::Read(std::span<std::byte> buffer) { return impl_->read(buffer); }

Result<std::string> Reader::ReadAll(uint64_t max_bytes) {
  std::string out;
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    size_t n = QB_TRY(impl_->read(buf));
    if (n == 0) return out;
    if (out.size() + n > max_bytes) {
      return Fail(Errorf("%w: entry %q is larger than %d bytes", ErrEntryTooLarge,
                         impl_->entry.name, max_bytes));
    }
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

RatioCheck MaxRatio(uint64_t max_ratio, uint64_t min_bytes) {
  return [max_ratio, min_bytes](const Entry& entry, uint64_t compressed,
                                uint64_t uncompressed) -> Error {
    if (uncompressed <= min_bytes) return {};
    if (uncompressed / std::max<uint64_t>(compressed, 1) > max_ratio) {
      return Errorf("%w: entry %q expanded to %d bytes from %d", ErrRatioExceeded, entry.name,
                    uncompressed, compressed);
    }
    return {};
  };
}

}  // namespace qb::archive
