// Archive readers (zip, tar, tar.gz, single-stream gzip) that hand out entries
// one at a time under limits the caller sets, and a streaming zip writer.
// Zip entries come in central-directory order, their data checked against the
// declared sizes and CRC-32; every central record and local header is checked
// when a zip is opened, before any data is read. Gzip data is checked against
// its CRC-32 too.
//
//   auto reader = QB_TRY(archive::Reader::OpenFile(path, archive::Format::kZip,
//                                                   {.max_entries = 50000}));
//   while (auto entry = QB_TRY(reader.Next())) {
//     QB_CHECK(archive::CheckName(entry->name));
//     ... reader.Read(buffer) until it yields 0 ...
//   }
//
// The reader reports names exactly as stored and never touches the file
// system: archives are hostile input, and CheckName / CheckLinkTarget are the
// checks a caller applies before it turns a name into a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::archive {

inline const Error ErrMalformed = Error::New("archive is malformed");
inline const Error ErrUnsupported = Error::New("archive uses an unsupported feature");
inline const Error ErrTooManyEntries = Error::New("archive has too many entries");
inline const Error ErrEntryTooLarge = Error::New("archive entry exceeds the size limit");
inline const Error ErrTotalTooLarge = Error::New("archive exceeds the total size limit");
inline const Error ErrSizeMismatch = Error::New("archive entry data exceeds its declared size");
inline const Error ErrRatioExceeded =
    Error::New("archive entry exceeds the compression ratio limit");
inline const Error ErrUnsafeName = Error::New("archive entry name is unsafe");
inline const Error ErrReadStalled = Error::New("archive read exceeded its idle bound");
inline const Error ErrLinkEscapes = Error::New("archive link target escapes the archive root");

enum class Format {
  kZip,
  kTar,      // uncompressed tar (ustar, pax, GNU)
  kTarGzip,  // gzip-compressed tar
  kGzip,     // one gzip stream (of one or more members), handed out as a single
             // entry named by the stream's stored file name, if any
};

enum class EntryType { kFile, kDirectory, kSymlink, kHardlink, kOther };

struct Entry {
  std::string name;                // exactly as stored
  EntryType type = EntryType::kFile;
  // st_mode form: type bits and permissions. For zip, what a standard reader
  // derives: the Unix mode when the creator is Unix or macOS, the MS-DOS
  // directory and read-only attributes when it is FAT, VFAT or NTFS, nothing
  // otherwise; a name ending in "/" always makes a directory.
  uint32_t mode = 0;
  std::optional<uint64_t> size;             // declared uncompressed size
  std::optional<uint64_t> compressed_size;  // declared compressed size (zip)
  std::string link_target;         // symlink or hardlink target, as stored
  std::optional<Time> mtime;
};

// Called after every chunk of an entry's data with the compressed bytes
// consumed and the uncompressed bytes produced so far for that entry. A
// returned error stops the read and is what the reader reports.
using RatioCheck =
    std::function<Error(const Entry& entry, uint64_t compressed, uint64_t uncompressed)>;

// A ready-made RatioCheck: fails with ErrRatioExceeded once more than
// min_bytes have been produced and uncompressed / compressed exceeds max_ratio.
RatioCheck MaxRatio(uint64_t max_ratio, uint64_t min_bytes = 1 << 20);

// Unset limits do not apply. Sizes count declared sizes when a header is read
// and the bytes actually produced while reading, so a lying header is caught.
struct Limits {
  std::optional<uint64_t> max_entries;
  std::optional<uint64_t> max_entry_size;
  std::optional<uint64_t> max_total_size;
  RatioCheck ratio_check;
  // Zip only: refuse, besides what no reader can handle, what a well-formed
  // archive never holds: data after the end records, a gap between the
  // central directory and them, a directory longer than its records, extra
  // fields whose records do not fill them, and the Unix extra fields (PKWARE
  // 0x000d, ASi 0x756e) that can carry a link target. For callers that take
  // archives from strangers and want nothing a lenient reader would guess at.
  bool strict = false;
};

// A positioned source of archive bytes, for archives that are neither a file
// nor a buffer of ours (a download being staged, a stored blob). ReadAt gives
// up to out.size() bytes at offset and fewer only at the end of the source.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<std::byte> out) = 0;
};

// Bounds every read of a source: once ctx has ended every read fails with
// its error, and a read that took idle or longer on clock fails with
// ErrReadStalled, so a source that stops delivering cannot hold a reader
// forever. The source and the clock must outlive it.
class IdleBoundedSource final : public Source {
 public:
  IdleBoundedSource(Source& inner, const Context& ctx, Duration idle, const Clock& clock);
  uint64_t Size() const override;
  Result<size_t> ReadAt(uint64_t offset, std::span<std::byte> out) override;

 private:
  Source& inner_;
  Context ctx_;
  Duration idle_;
  const Clock& clock_;
};

class Reader {
 public:
  static Result<Reader> OpenFile(const std::filesystem::path& path, Format format,
                                 Limits limits = {});
  // The regular file open as fd (the caller keeps its own descriptor: the
  // reader reads through a duplicate), for an archive reached through a
  // folder held open rather than by a path that may name another file.
  static Result<Reader> OpenDescriptor(int fd, Format format, Limits limits = {});
  // The buffer must outlive the reader.
  static Result<Reader> OpenMemory(std::span<const std::byte> data, Format format,
                                   Limits limits = {});
  static Result<Reader> OpenMemory(std::string_view data, Format format, Limits limits = {});
  // The source must outlive the reader.
  static Result<Reader> Open(Source& source, Format format, Limits limits = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Zip only: another reader of the same archive under the same limits, at
  // its first entry, that takes the checks of every central record and
  // local header made when this one opened instead of making them again:
  // for the several readers of one archive that extract it on several
  // threads (with Seek). It reads through this reader's source, so this
  // reader must outlive it; the source must allow reads from several
  // threads at once when the readers are used so.
  Result<Reader> Another() const;

  // The next entry, or nullopt at the end of the archive. Unread data of the
  // previous entry is skipped. After any failure every call fails the same way.
  Result<std::optional<Entry>> Next();

  // Zip only: makes the entry at index, counted from 0 in central-directory
  // order, the one the next call of Next gives, so that several readers of
  // one archive can each take the entries they are given in any order. The
  // entries before it count against max_entries as if read; the total size
  // limits count only the entries that are read.
  Error Seek(uint64_t index);

  // Reads the current entry's data; 0 at its end.
  Result<size_t> Read(std::span<std::byte> buffer);

  // The rest of the current entry's data, failing with ErrEntryTooLarge beyond
  // max_bytes (on top of the reader's limits).
  Result<std::string> ReadAll(uint64_t max_bytes);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a stored name before it becomes a path below an extraction root: it
// must be a relative forward-slash path of non-empty segments other than "."
// and "..", without backslash, NUL or drive letter ("C:"); one trailing "/"
// (a directory entry) is allowed. Fails with ErrUnsafeName.
Error CheckName(std::string_view name);

// Checks a link entry's target. A symlink's target is resolved against the
// directory of the entry's name and must stay below the root; a hardlink's
// target names another entry and must pass CheckName. Fails with
// ErrLinkEscapes (or ErrUnsafeName for a hardlink target).
Error CheckLinkTarget(std::string_view entry_name, EntryType type, std::string_view target);

enum class Method { kDeflate, kStore };

struct FileHeader {
  std::string name;                // forward-slash path; must pass CheckName
  uint32_t mode = 0644;            // permission bits
  Method method = Method::kDeflate;
  std::optional<Time> mtime;       // none: a zero MS-DOS time and no extended timestamp
  // Keep the entry's bytes from the sink while its compressed data is at
  // most this long, so that DropLastFile can still take it back (a writer
  // that may refuse an entry for what it compressed to). 0: none held.
  uint64_t hold = 0;
  // The entry's data comes encoded already by the method (EncodePiece, on
  // any thread), through WriteEncoded; Write is refused.
  bool encoded = false;
};

struct WriterOptions {
  int deflate_level = -1;          // zlib's levels; -1 is its default
  // When set, every entry carries this time, whatever its header says.
  std::optional<Time> fixed_mtime;
};

// Writes a zip archive front to back, never seeking, so it can stream into
// any sink. Each file is followed by a data descriptor; the central directory
// records Unix as the creator with the entry's mode, and ZIP64 records appear
// only where a size, an offset or the entry count needs them. Modification
// times are stored as MS-DOS local time plus an extended timestamp (UTC).
class ZipWriter {
 public:
  using Sink = std::function<Error(std::span<const std::byte>)>;

  explicit ZipWriter(Sink sink, WriterOptions options = {});
  // Creates (or truncates) the file with mode 0600; Finish closes it.
  static Result<ZipWriter> CreateFile(const std::filesystem::path& path,
                                      WriterOptions options = {});

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // A directory entry; a trailing "/" is added when missing.
  Error AddDirectory(std::string name, uint32_t mode = 0755, std::optional<Time> mtime = {});
  // Starts a file; its data follows with Write, and the next Add/Begin or
  // Finish ends it.
  Error BeginFile(const FileHeader& header);
  Error Write(std::span<const std::byte> data);
  Error Write(std::string_view data);
  Error AddFile(const FileHeader& header, std::string_view data);
  // Appends the next piece of an encoded entry's data: its stored bytes,
  // and the CRC-32 and size of the data they hold.
  Error WriteEncoded(std::span<const std::byte> data, uint32_t crc, uint64_t size);
  // Ends the open file (its data and data descriptor) and gives the size of
  // its stored data, compressed or not.
  Result<uint64_t> EndFile();
  // Takes back the file ended last, as if it had never been begun, while its
  // bytes are still held (FileHeader::hold); fails when they are not, or
  // when anything was added after it.
  Error DropLastFile();
  // Ends the last file and writes the central directory. Nothing may be added
  // afterwards. A writer destroyed without Finish leaves an incomplete archive.
  Error Finish();

  uint64_t BytesWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Counts the bytes ZipWriter's deflate makes of a stream at a given level,
// writing them nowhere, so that a caller can choose an entry's method (for
// example to keep a compression-ratio limit) before it writes the entry.
class DeflateMeter {
 public:
  explicit DeflateMeter(int deflate_level = -1);
  DeflateMeter(DeflateMeter&&) noexcept;
  DeflateMeter& operator=(DeflateMeter&&) noexcept;
  ~DeflateMeter();

  Error Write(std::string_view data);
  // Ends the stream and gives the size of the whole deflated entry data.
  Result<uint64_t> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One piece of a file entry's data, encoded on its own so that pieces
// encoded on several threads join, in order, into the entry's data. A
// deflated piece that is not the last ends on a byte boundary (a sync
// flush, the empty stored block pigz ends its pieces with) and starts
// with the data before it as its dictionary, so that matches reach back
// across the joint as in one stream; the last ends the stream. An entry
// of one piece, fed as ZipWriter's Write is fed (in 64 KiB writes), comes
// out byte for byte as ZipWriter deflates it; an entry of several is a
// different deflate stream of the same data.
struct PieceInput {
  std::span<const std::byte> data;
  // The entry's data before this piece (its last 32 KiB are used); empty
  // for the first piece.
  std::span<const std::byte> dictionary;
  bool last = true;
};
struct EncodedPiece {
  std::vector<std::byte> data;
  uint32_t crc = 0;  // the CRC-32 of the piece's data
};

// Deflates pieces at one level, from any number of threads at once, each
// call on a zlib stream that no other call uses meanwhile (kept for the
// next piece rather than made again per piece).
class PieceEncoder {
 public:
  explicit PieceEncoder(int deflate_level = -1);
  PieceEncoder(const PieceEncoder&) = delete;
  PieceEncoder& operator=(const PieceEncoder&) = delete;
  ~PieceEncoder();

  Result<EncodedPiece> Deflate(const PieceInput& piece);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ParallelOptions {
  // The threads that encode pieces; 0 encodes each on the caller's thread.
  size_t threads = 1;
  // The size at which an entry's data is cut into pieces (more than 32 KiB).
  size_t piece_bytes = size_t{1} << 20;
  int deflate_level = -1;
  // Deflates each piece in place of PieceEncoder::Deflate, on the encoding
  // threads (a test's failing piece).
  std::function<Result<EncodedPiece>(const PieceInput&)> deflate;
};

// Fills a ZipWriter with entries whose data is encoded on several threads:
// the caller hands each file's data in order, as to ZipWriter, and the
// entries go into the archive in the order begun, each piece as soon as
// it and every piece before it are encoded. A few pieces per thread wait
// at the most (Write waits for room), so memory does not grow with the
// files. Entries of one piece are the bytes ZipWriter itself writes; the
// caller's thread is the only one that touches the ZipWriter. After a
// failure every call fails the same way and nothing more is written.
class ParallelZipWriter {
 public:
  // Called on the caller's thread once the entry is in the archive whole,
  // before anything after it, with its stored size: it may take the entry
  // back (ZipWriter::DropLastFile, with the header's hold) and write it
  // another way through the writer. Its error fails the writer.
  using Written = std::function<Error(ZipWriter& zip, uint64_t stored)>;

  ParallelZipWriter(ZipWriter& zip, ParallelOptions options);
  ParallelZipWriter(const ParallelZipWriter&) = delete;
  ParallelZipWriter& operator=(const ParallelZipWriter&) = delete;
  // Stops the threads; entries not yet written are dropped.
  ~ParallelZipWriter();

  // Starts a file of about size_hint bytes (its buffers are sized by it).
  Error BeginFile(const FileHeader& header, uint64_t size_hint = 0);
  Error Write(std::span<const std::byte> data);
  Error Write(std::string_view data);
  Error EndFile(Written written = {});
  // Waits until every ended entry is in the archive. The archive's own
  // Finish stays the caller's.
  Error Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::archive
