// Archives from outside (a backup in a user's folder, a downloaded game or
// tool package) through the bounded extraction, each from its held file into
// a fresh empty staging folder, chosen by the first byte:
//   0  a ZIP;
//   1  a tar, gzip-compressed here, its links refused;
//   2  the same, its links inside the archive written as copies.
// No crash; nothing appears beside the staging folder and nothing below it
// is a link or anything but a folder or a regular file (so nothing leads out
// of it); every failure is the extraction's own; and what succeeds stays
// within its limits and holds exactly the files its manifest names.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "support/fuzz_fault.h"
#include "support/fuzz_staging.h"

namespace {

using namespace qb;
using namespace qb::gamehost::runtime;

constexpr ArchiveLimits kLimits{.MaximumEntries = 64, .MaximumExpandedBytes = 1 << 20};

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

test::FuzzStaging& scratch() {
  // An object, not a pointer: its folder goes when the run ends.
  static test::FuzzStaging s("archive-extract-fuzz");
  return s;
}

std::string gzip(std::string_view tar) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fault("deflateInit2");
  std::string out(deflateBound(&z, tar.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fault("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two extracting threads: enough to run the shared readers side by side.
  ::setenv("QUILLBROOK_ARCHIVE_THREADS", "2", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const int form = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  test::FuzzStaging& s = scratch();
  s.Begin(form == 0 ? std::string(rest) : gzip(rest));
  Result<ArchiveManifest> got =
      form == 0   ? ExtractZIPToStaging(s.archive(), kLimits, s.staging(), s.stagingPath())
      : form == 1 ? ExtractTarGzToStaging(s.archive(), kLimits, s.staging(), s.stagingPath())
                  : ExtractTarGzMaterializingLinks(s.archive(), kLimits, s.staging(), s.stagingPath());
  const std::map<std::string, std::uint64_t> files = s.Check();
  if (!got) {
    const Failure* f = As<Failure>(got.error());
    if (f == nullptr || (f->Code != kUnsafeArchive && f->Code != kUnsafeManagedPath)) {
      fault("a refusal that is not the extraction's", got.error());
    }
  } else {
    std::uint64_t bytes = 0;
    for (const auto& [path, n] : files) bytes += n;
    if (bytes > kLimits.MaximumExpandedBytes || got->Entries > kLimits.MaximumEntries ||
        static_cast<std::int64_t>(files.size()) > got->Entries) {
      fault("an extraction past its limits");
    }
    if (bytes != got->ExpandedBytes) fault("the extracted bytes are not those the manifest counts");
    auto digest = stagingManifestDigest(s.staging());
    if (!digest || *digest != got->FileManifestSHA256) fault("the extracted files are not those the manifest names");
  }
  s.End();
  return 0;
}
