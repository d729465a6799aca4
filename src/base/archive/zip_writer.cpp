// The zip writer, on zlib. Written by hand rather than through libarchive so
// that the bytes are exactly the ones we promise: no uid/gid extras, a zero
// MS-DOS time when an entry has none, ZIP64 only where needed, and nothing
// that depends on the moment the archive is written.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/archive/archive.h"
#include "base/archive/crc32.h"
#include "base/sync/mutex.h"

namespace qb::archive {

namespace {

// Writes a zip archive front to back through a sink, without ever seeking: a local header goes out
// first, then the entry's data, then a descriptor with the CRC and sizes, which are unknown until
// the data ends. Bytes gather in a pending buffer that reaches the sink in blocks, and a list of
// finished entries is kept in memory to become the central directory at the end. Starting an entry
// closes the one before it, the first failure sticks and stops later calls, and the archive is
// complete only after Finish succeeds. Beside the writer stand a meter that counts deflated bytes
// without storing them and an encoder that deflates separate pieces, both using the writer's zlib
// parameters and sharing its deflate loop.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kCreatorUnix = 3;
constexpr size_t kFlushAt = 64 * 1024;

// Runs zlib over one piece of input (or finishes the stream), handing each
// piece of output to `out`.
template <typename Out>
Error runDeflate(z_stream& z, const std::byte* data, size_t size, int mode, Out&& out) {
  std::byte buf[16 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data));
  // The size is narrowed to uInt, so callers must pass no more than that holds; they cut their
  // input into pieces of at most 1 GiB first.
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int r = deflate(&z, mode);
    // Z_BUF_ERROR is let through on purpose: when the previous round filled buf exactly, the extra
    // call may find nothing to do, and the test below then ends the loop.
    if (r == Z_STREAM_ERROR) return Error::New("deflate zip entry: stream error");
    QB_CHECK(out(std::span<const std::byte>(buf, sizeof(buf) - z.avail_out)));
    // Finishing runs until zlib reports the end of the stream. In the other modes, consumed input
    // is not enough: a full buffer may mean more output is waiting, so the loop ends only once
    // zlib leaves room in buf.
    if (mode == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

// Builds header records byte by byte, low byte first as zip requires, so the result does not
// depend on the host's byte order or struct padding. For example, u32(0x04034b50) appends 50 4b 03
// 04.
struct Bytes {
  std::vector<std::byte> b;
  void u8(uint8_t v) { b.push_back(std::byte(v)); }
  void u16(uint16_t v) {
    u8(v & 0xFF);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void str(std::string_view s) {
    auto p = reinterpret_cast<const std::byte*>(s.data());
    b.insert(b.end(), p, p + s.size());
  }
  void append(const Bytes& o) { b.insert(b.end(), o.b.begin(), o.b.end()); }
};

// A default value, both fields zero, stands for an entry without a time.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};

// Packs local time into the two 16-bit MS-DOS fields, so the result depends on the process's time
// zone. 2024-03-05 14:30:10 gives date (44 << 9) | (3 << 5) | 5 = 0x5865 and time (14 << 11) | (30
// << 5) | 5 = 0x73C5.
DosTime dosTime(std::optional<Time> t) {
  if (!t) return {};
  time_t secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  struct tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  int year = tm.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};  // 1980-01-01 00:00:00
  // The year has seven bits counted from 1980, so 2107 is the last one. Later times are clamped to
  // its final moment, with 29 meaning 58 seconds because seconds are stored halved.
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  DosTime d;
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

// Extended timestamp (0x5455) with the modification time only; left out when
// the time does not fit its unsigned 32-bit seconds.
Bytes timestampExtra(std::optional<Time> t) {
  Bytes x;
  if (!t) return x;
  auto secs = std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
  if (secs < 0 || secs > static_cast<int64_t>(kMax32)) return x;
  x.u16(0x5455);
  // The length covers what follows it: one flag byte and four bytes of seconds. The whole field
  // takes 9 bytes.
  x.u16(5);
  x.u8(1);
  x.u32(static_cast<uint32_t>(secs));
  return x;
}

bool needsUtf8Flag(std::string_view name) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and the comparison would never hold.
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

// What the central directory needs to know about an entry. The CRC and sizes stay zero until
// endFile fills them in, and for directories they remain zero.
struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = kMethodStore;
  DosTime dos;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
  uint32_t external = 0;
  std::optional<Time> mtime;
};

}  // namespace

// Lives on the heap behind ZipWriter's pointer, so moving a writer does not move the z_stream
// inside; zlib's state points back at its stream and rejects one that changed address.
struct ZipWriter::Impl {
  Sink sink;
  WriterOptions options;
  int fd = -1;  // owned when the writer made the file
  Error failed;
  bool finished = false;
  // Entry offsets are taken from this count, so it must include bytes still in pending and not
  // just those the sink has received.
  uint64_t written = 0;  // bytes handed to the sink or buffered
  std::vector<std::byte> pending;
  std::vector<CentralEntry> central;
  // Where in pending the last file entry starts while all its bytes are
  // still there and held; npos otherwise.
  static constexpr size_t kNotHeld = static_cast<size_t>(-1);
  size_t held_from = kNotHeld;
  uint64_t hold = 0;

  // The open file entry, if any.
  bool in_file = false;
  bool encoded = false;  // its data comes encoded already (WriteEncoded)
  bool deflating = false;
  z_stream z{};
  uint32_t crc = 0;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;

  // Only releases resources. Pending bytes are discarded and no central directory is written if
  // the writer goes away before Finish.
  ~Impl() {
    if (deflating) deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Keeps the first error and returns it even when called with a later one, so a caller sees the
  // original cause.
  Error fail(Error err) {
    if (!failed) failed = err;
    return failed;
  }

  Error flush() {
    if (pending.empty()) return {};
    Error err = sink(pending);
    pending.clear();
    if (err) return fail(Wrap(err, "write zip archive: %w"));
    return {};
  }

  // Buffers data and passes it on once 64 KiB have gathered. While the last entry is held, only
  // the bytes before it leave. With held_from at 65000, adding 600 bytes crosses 65536: the first
  // 65000 go to the sink, 600 stay, and held_from becomes 0.
  Error emit(std::span<const std::byte> data) {
    pending.insert(pending.end(), data.begin(), data.end());
    written += data.size();
    if (pending.size() < kFlushAt) return {};
    // Callers add to out_bytes before emitting data, so the count compared here already includes
    // the bytes just appended.
    if (held_from != kNotHeld && out_bytes <= hold) {
      // Only what precedes the held entry goes on.
      if (held_from == 0) return {};
      Error err = sink(std::span<const std::byte>(pending.data(), held_from));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(held_from));
      held_from = 0;
      if (err) return fail(Wrap(err, "write zip archive: %w"));
      return {};
    }
    // The entry outgrew its hold. Its start is about to leave the buffer, so it can no longer be
    // dropped.
    held_from = kNotHeld;
    return flush();
  }

  Error usable() {
    if (failed) return failed;
    if (finished) return fail(Error::New("zip archive is already finished"));
    return {};
  }

  std::optional<Time> timeFor(std::optional<Time> mtime) const {
    // A fixed time wins over the entry's own, and also applies to entries that have none.
    return options.fixed_mtime ? options.fixed_mtime : mtime;
  }

  Error writeLocalHeader(const CentralEntry& e) {
    // The length field has 16 bits; a longer name would be cut in the header while its full bytes
    // followed.
    if (e.name.size() > 0xFFFF) return fail(Errorf("%w: %q is too long", ErrUnsafeName, e.name));
    Bytes extra = timestampExtra(e.mtime);
    Bytes h;
    h.u32(0x04034b50);
    h.u16(20);
    h.u16(e.flags);
    h.u16(e.method);
    h.u16(e.dos.time);
    h.u16(e.dos.date);
    h.u32(0);  // CRC and sizes: zero here, in the data descriptor for files
    h.u32(0);
    h.u32(0);
    h.u16(static_cast<uint16_t>(e.name.size()));
    h.u16(static_cast<uint16_t>(extra.b.size()));
    h.str(e.name);
    h.append(extra);
    return emit(h.b);
  }

  // Completes the open entry, if there is one: drains zlib, records the totals in the central
  // entry and emits the data descriptor. Calling it with no open entry does nothing, which lets
  // the methods that start an entry or finish the archive call it unconditionally.
  Error endFile() {
    if (!in_file) return {};
    in_file = false;
    CentralEntry& e = central.back();
    if (e.method == kMethodDeflate && !encoded) {
      // The last compressed bytes appear here, so out_bytes is final only after this call. On
      // failure deflating stays true and the destructor frees the stream.
      QB_CHECK(deflateChunk(nullptr, 0, Z_FINISH));
      deflateEnd(&z);
      deflating = false;
    }
    e.crc = crc;
    e.uncompressed = in_bytes;
    e.compressed = out_bytes;
    Bytes d;
    d.u32(0x08074b50);
    d.u32(e.crc);
    // The limit itself counts as too large, since 0xFFFFFFFF in a 32-bit size field marks a ZIP64
    // value. The descriptor is 24 bytes with 64-bit sizes and 16 otherwise.
    if (e.compressed >= kMax32 || e.uncompressed >= kMax32) {
      d.u64(e.compressed);
      d.u64(e.uncompressed);
    } else {
      d.u32(static_cast<uint32_t>(e.compressed));
      d.u32(static_cast<uint32_t>(e.uncompressed));
    }
    return emit(d.b);
  }

  Error deflateChunk(const std::byte* data, size_t size, int mode) {
    Error err = runDeflate(z, data, size, mode, [&](std::span<const std::byte> out) {
      out_bytes += out.size();
      return emit(out);
    });
    return err ? fail(err) : Error();
  }

  Error write(std::span<const std::byte> data) {
    QB_CHECK(usable());
    if (!in_file) return fail(Error::New("zip archive has no open file entry"));
    if (encoded) return fail(Error::New("zip archive entry takes encoded data only"));
    // zlib counts in uInt; feed it in pieces it can take.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      auto piece = data.first(n);
      // The CRC and in_bytes cover the data before compression; out_bytes counts what is stored in
      // the archive.
      crc = detail::Crc32(crc, piece.data(), piece.size());
      in_bytes += n;
      if (central.back().method == kMethodDeflate) {
        QB_CHECK(deflateChunk(piece.data(), n, Z_NO_FLUSH));
      } else {
        out_bytes += n;
        QB_CHECK(emit(piece));
      }
      data = data.subspan(n);
    }
    return {};
  }

  // Appends data that is already in its stored form. The caller supplies the CRC and length of the
  // original bytes, which are trusted as given and not checked against the data.
  Error writeEncoded(std::span<const std::byte> data, uint32_t piece_crc, uint64_t size) {
    QB_CHECK(usable());
    if (!in_file || !encoded) return fail(Error::New("zip archive has no open entry for encoded data"));
    // Joins the CRC of the earlier pieces with this one's, using the original length of the new
    // piece, so pieces must arrive in order. While in_bytes is 0 there is nothing to join and the
    // piece's CRC is taken as it is.
    crc = in_bytes == 0 ? piece_crc : static_cast<uint32_t>(crc32_combine(crc, piece_crc, static_cast<z_off_t>(size)));
    in_bytes += size;
    out_bytes += data.size();
    return emit(data);
  }

  Error writeCentral() {
    // Must be read before the first record is emitted, since emitting advances written.
    uint64_t cd_start = written;
    for (const CentralEntry& e : central) {
      Bytes zip64;
      // Each value is judged separately, and only those too large for 32 bits go into the extra
      // field, in the fixed order uncompressed, compressed, offset. A small file starting past 4
      // GiB gets a body of 8 bytes holding just its offset, and its sizes stay in the normal
      // fields.
      bool u64 = e.uncompressed >= kMax32, c64 = e.compressed >= kMax32, o64 = e.offset >= kMax32;
      if (u64 || c64 || o64) {
        Bytes body;
        if (u64) body.u64(e.uncompressed);
        if (c64) body.u64(e.compressed);
        if (o64) body.u64(e.offset);
        zip64.u16(0x0001);
        zip64.u16(static_cast<uint16_t>(body.b.size()));
        zip64.append(body);
      }
      Bytes extra = zip64;
      extra.append(timestampExtra(e.mtime));
      uint16_t version = zip64.b.empty() ? 20 : 45;
      Bytes h;
      h.u32(0x02014b50);
      // The high byte names the system whose mode bits are in the external attributes; with
      // version 20 the value is 0x0314.
      h.u16(static_cast<uint16_t>((kCreatorUnix << 8) | version));
      h.u16(version);
      h.u16(e.flags);
      h.u16(e.method);
      h.u16(e.dos.time);
      h.u16(e.dos.date);
      h.u32(e.crc);
      h.u32(c64 ? kMax32 : static_cast<uint32_t>(e.compressed));
      h.u32(u64 ? kMax32 : static_cast<uint32_t>(e.uncompressed));
      h.u16(static_cast<uint16_t>(e.name.size()));
      h.u16(static_cast<uint16_t>(extra.b.size()));
      h.u16(0);  // comment
      h.u16(0);  // disk
      h.u16(0);  // internal attributes
      h.u32(e.external);
      h.u32(o64 ? kMax32 : static_cast<uint32_t>(e.offset));
      h.str(e.name);
      h.append(extra);
      QB_CHECK(emit(h.b));
    }
    uint64_t cd_size = written - cd_start;
    uint64_t count = central.size();
    // 0xFFFF entries already need the ZIP64 records, because that value is itself the marker. If
    // one limit is reached, the count, size and start in the classic end record are all set to
    // their markers.
    bool need64 = count >= 0xFFFF || cd_size >= kMax32 || cd_start >= kMax32;
    Bytes end;
    if (need64) {
      // Position of the ZIP64 end record, which the locator after it points to. It has to be taken
      // before end is emitted.
      uint64_t rec = written;
      end.u32(0x06064b50);
      // Counts the bytes after this field: 2 + 2 + 4 + 4 for versions and disks, plus four 8-byte
      // values.
      end.u64(44);
      end.u16((kCreatorUnix << 8) | 45);
      end.u16(45);
      end.u32(0);
      end.u32(0);
      end.u64(count);
      end.u64(count);
      end.u64(cd_size);
      end.u64(cd_start);
      end.u32(0x07064b50);
      end.u32(0);
      end.u64(rec);
      end.u32(1);
    }
    end.u32(0x06054b50);
    end.u16(0);
    end.u16(0);
    uint16_t count16 = need64 ? 0xFFFF : static_cast<uint16_t>(count);
    end.u16(count16);
    end.u16(count16);
    end.u32(need64 ? kMax32 : static_cast<uint32_t>(cd_size));
    end.u32(need64 ? kMax32 : static_cast<uint32_t>(cd_start));
    end.u16(0);
    QB_CHECK(emit(end.b));
    // Sends whatever remains, including a last file entry that was still held.
    return flush();
  }
};

ZipWriter::ZipWriter(Sink sink, WriterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->options = options;
}

Result<ZipWriter> ZipWriter::CreateFile(const std::filesystem::path& path,
                                        WriterOptions options) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Errorf("create zip archive %q: %s", path.string(), std::strerror(errno)));
  }
  // The sink captures the descriptor by value but does not own it; ownership goes to Impl below.
  // It loops because write may accept only part of the data, and it retries when a signal
  // interrupts the call.
  ZipWriter w(
      [fd](std::span<const std::byte> data) -> Error {
        while (!data.empty()) {
          ssize_t n = ::write(fd, data.data(), data.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return Error::New(std::strerror(errno));
          }
          data = data.subspan(static_cast<size_t>(n));
        }
        return {};
      },
      options);
  w.impl_->fd = fd;
  return w;
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Error ZipWriter::AddDirectory(std::string name, uint32_t mode, std::optional<Time> mtime) {
  Impl& w = *impl_;
  QB_CHECK(w.usable());
  // Readers recognise a directory by its trailing slash, so one is added when missing, before the
  // name is checked.
  if (name.empty() || name.back() != '/') name += '/';
  if (auto err = CheckName(name)) return w.fail(err);
  QB_CHECK(w.endFile());
  // A directory after a file ends the chance to drop that file, since DropLastFile cuts pending
  // from held_from to its end.
  w.held_from = Impl::kNotHeld;
  CentralEntry e;
  e.name = std::move(name);
  e.flags = needsUtf8Flag(e.name) ? kFlagUtf8 : 0;
  e.method = kMethodStore;
  e.mtime = w.timeFor(mtime);
  e.dos = dosTime(e.mtime);
  e.offset = w.written;
  // The Unix mode occupies the upper 16 bits: 0755 gives 0x41ED0010.
  e.external = ((0040000u | (mode & 07777u)) << 16) | 0x10u;  // MS-DOS directory bit too
  w.central.push_back(e);
  return w.writeLocalHeader(w.central.back());
}

Error ZipWriter::BeginFile(const FileHeader& header) {
  Impl& w = *impl_;
  QB_CHECK(w.usable());
  if (auto err = CheckName(header.name)) return w.fail(err);
  if (header.name.back() == '/') {
    return w.fail(Errorf("%w: file %q ends in \"/\"", ErrUnsafeName, header.name));
  }
  QB_CHECK(w.endFile());
  CentralEntry e;
  e.name = header.name;
  e.flags = static_cast<uint16_t>(kFlagDataDescriptor | (needsUtf8Flag(e.name) ? kFlagUtf8 : 0));
  e.method = header.method == Method::kDeflate ? kMethodDeflate : kMethodStore;
  e.mtime = w.timeFor(header.mtime);
  e.dos = dosTime(e.mtime);
  e.offset = w.written;
  e.external = (0100000u | (header.mode & 07777u)) << 16;
  // Encoded data is stored as given, so no stream is needed even though the entry's method says
  // deflate.
  if (e.method == kMethodDeflate && !header.encoded) {
    w.z = z_stream{};
    // Negative window bits select raw deflate, without the zlib header and trailer, which is what
    // a zip entry contains.
    if (deflateInit2(&w.z, w.options.deflate_level, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return w.fail(Error::New("deflate zip entry: cannot initialise zlib"));
    }
    w.deflating = true;
  }
  // Added only after zlib is ready, and before in_file is set, because write and endFile take
  // central.back() to be the open entry.
  w.central.push_back(e);
  w.in_file = true;
  w.encoded = header.encoded;
  w.crc = 0;
  w.in_bytes = 0;
  w.out_bytes = 0;
  w.hold = header.hold;
  // Marked before the local header is emitted, so the header belongs to the held bytes. The
  // previous entry has just been closed and can no longer be dropped.
  w.held_from = header.hold > 0 ? w.pending.size() : Impl::kNotHeld;
  return w.writeLocalHeader(w.central.back());
}

Error ZipWriter::Write(std::span<const std::byte> data) { return impl_->write(data); }

Error ZipWriter::Write(std::string_view data) {
  return impl_->write(std::as_bytes(std::span(data.data(), data.size())));
}

Error ZipWriter::WriteEncoded(std::span<const std::byte> data, uint32_t crc, uint64_t size) {
  return impl_->writeEncoded(data, crc, size);
}

// Closes the entry and returns its compressed size, without header or descriptor. Having no open
// entry is an error here, and it makes the writer fail for good.
Result<uint64_t> ZipWriter::EndFile() {
  Impl& w = *impl_;
  QB_CHECK(w.usable());
  if (!w.in_file) return Fail(w.fail(Error::New("zip archive has no open file entry")));
  QB_CHECK(w.endFile());
  return w.central.back().compressed;
}

// Removes the last file as if it had never been added, which works only while its bytes are all in
// pending. It must be closed first, and its data must not exceed the hold given to BeginFile.
Error ZipWriter::DropLastFile() {
  Impl& w = *impl_;
  QB_CHECK(w.usable());
  if (w.in_file || w.held_from == Impl::kNotHeld || w.central.empty() || w.out_bytes > w.hold) {
    // Returned without going through fail, so a refusal leaves the writer usable and the entry in
    // place.
    return Error::New("zip archive no longer holds its last file entry");
  }
  w.pending.resize(w.held_from);
  // Goes back to where the entry began, so the next one gets the right offset. BytesWritten can
  // therefore decrease.
  w.written = w.central.back().offset;
  w.central.pop_back();
  w.held_from = Impl::kNotHeld;
  return {};
}

// Leaves the entry open: more data may follow through Write, and the next entry or Finish closes
// it.
Error ZipWriter::AddFile(const FileHeader& header, std::string_view data) {
  QB_CHECK(BeginFile(header));
  return Write(data);
}

Error ZipWriter::Finish() {
  Impl& w = *impl_;
  QB_CHECK(w.usable());
  QB_CHECK(w.endFile());
  QB_CHECK(w.writeCentral());
  w.finished = true;
  if (w.fd >= 0) {
    int fd = w.fd;
    // Cleared before closing, so the destructor cannot close the same number again, by then
    // perhaps reused for another file.
    w.fd = -1;
    bool synced = ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno. If both calls fail, the fsync error is the
    // one reported.
    int sync_errno = errno;
    if (::close(fd) != 0 || !synced) {
      return w.fail(Errorf("close zip archive: %s", std::strerror(synced ? errno : sync_errno)));
    }
  }
  return {};
}

uint64_t ZipWriter::BytesWritten() const { return impl_->written; }

// The same stream parameters as an entry of ZipWriter, so the count is the
// size that entry's data would have.
struct DeflateMeter::Impl {
  z_stream z{};
  bool ready = false;
  bool finished = false;
  uint64_t produced = 0;

  ~Impl() {
    if (ready) deflateEnd(&z);
  }
  Error run(const std::byte* data, size_t size, int mode) {
    return runDeflate(z, data, size, mode, [&](std::span<const std::byte> out) {
      produced += out.size();
      return Error();
    });
  }
};

DeflateMeter::DeflateMeter(int deflate_level) : impl_(std::make_unique<Impl>()) {
  // A constructor has no error to return, so a failed initialisation is remembered here and
  // reported by Write and Finish.
  impl_->ready = deflateInit2(&impl_->z, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}
DeflateMeter::DeflateMeter(DeflateMeter&&) noexcept = default;
DeflateMeter& DeflateMeter::operator=(DeflateMeter&&) noexcept = default;
DeflateMeter::~DeflateMeter() = default;

Error DeflateMeter::Write(std::string_view data) {
  if (!impl_->ready) return Error::New("deflate meter: cannot initialise zlib");
  if (impl_->finished) return Error::New("deflate meter: stream already finished");
  const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    QB_CHECK(impl_->run(bytes, n, Z_NO_FLUSH));
    bytes += n;
    data.remove_prefix(n);
  }
  return {};
}

// Finishing is needed for a true count, since zlib holds back output until then. Further calls
// return the same number, while Write is refused.
Result<uint64_t> DeflateMeter::Finish() {
  if (!impl_->ready) return Fail(Error::New("deflate meter: cannot initialise zlib"));
  if (!impl_->finished) {
    QB_CHECK(impl_->run(nullptr, 0, Z_FINISH));
    impl_->finished = true;
  }
  return impl_->produced;
}

// ---- pieces ----

struct PieceEncoder::Impl {
  int level = -1;
  sync::Mutex mu;
  // Held by pointer so that a stream keeps its address when the vector grows.
  std::vector<std::unique_ptr<z_stream>> idle GUARDED_BY(mu);

  ~Impl() {
    for (auto& z : idle) deflateEnd(z.get());
  }

  Result<std::unique_ptr<z_stream>> take() {
    {
      sync::MutexLock lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<z_stream> z = std::move(idle.back());
        idle.pop_back();
        // Drops the data and dictionary of the previous piece but keeps the level and window
        // settings.
        if (deflateReset(z.get()) != Z_OK) {
          deflateEnd(z.get());
          return Fail(Error::New("deflate zip entry: cannot reset zlib"));
        }
        return z;
      }
    }
    auto z = std::make_unique<z_stream>();
    if (deflateInit2(z.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(Error::New("deflate zip entry: cannot initialise zlib"));
    }
    return z;
  }

  void give(std::unique_ptr<z_stream> z) {
    sync::MutexLock lock(mu);
    idle.push_back(std::move(z));
  }
};

PieceEncoder::PieceEncoder(int deflate_level) : impl_(std::make_unique<Impl>()) { impl_->level = deflate_level; }
PieceEncoder::~PieceEncoder() = default;

// Compresses one piece on its own, yet so that the outputs of successive pieces can be joined into
// a single deflate stream. The dictionary stands for the data just before the piece and lets
// matches reach back into it.
Result<EncodedPiece> PieceEncoder::Deflate(const PieceInput& piece) {
  std::unique_ptr<z_stream> z = QB_TRY(impl_->take());
  EncodedPiece out;
  Error err = [&]() -> Error {
    if (!piece.dictionary.empty()) {
      // Deflate looks back at most 32 KiB, so only the tail of a longer dictionary is used: of
      // 100000 bytes, the last 32768.
      const size_t n = std::min<size_t>(piece.dictionary.size(), size_t{1} << MAX_WBITS);
      const auto* dict = reinterpret_cast<const Bytef*>(piece.dictionary.data() + piece.dictionary.size() - n);
      // Must come before the first deflate call on this stream, because the matches it allows have
      // to be available from the first byte.
      if (deflateSetDictionary(z.get(), dict, static_cast<uInt>(n)) != Z_OK) {
        return Error::New("deflate zip entry: cannot set the dictionary");
      }
    }
    out.data.reserve(deflateBound(z.get(), static_cast<uLong>(piece.data.size())) + 8);
    auto append = [&](std::span<const std::byte> b) {
      out.data.insert(out.data.end(), b.begin(), b.end());
      return Error();
    };
    // In the writes ZipWriter is given by its callers that copy files, so
    // that a piece that is a whole entry deflates to the same bytes.
    for (size_t at = 0; at < piece.data.size(); at += kFlushAt) {
      const size_t n = std::min(kFlushAt, piece.data.size() - at);
      QB_CHECK(runDeflate(*z, piece.data.data() + at, n, Z_NO_FLUSH, append));
    }
    // Only the last piece closes the stream. The others end with a sync flush, which stops on a
    // byte boundary without a final block, so the next piece's bytes can follow directly.
    return runDeflate(*z, nullptr, 0, piece.last ? Z_FINISH : Z_SYNC_FLUSH, append);
  }();
  if (err) {
    // A stream that failed midway is freed and not returned to the idle list.
    deflateEnd(z.get());
    return Fail(err);
  }
  impl_->give(std::move(z));
  // Covers the piece's own data without the dictionary and starts from 0, the form in which
  // crc32_combine can join it to its neighbours.
  out.crc = detail::Crc32(0, piece.data.data(), piece.data.size());
  return out;
}

}  // namespace qb::archive
