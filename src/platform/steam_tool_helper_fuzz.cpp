// The SteamCMD helper's result record, which the helper writes on its
// standard error as the tool account, so the tool account (or SteamCMD's
// leftovers, which it reaps) can write anything there. The service reads
// the stream in whatever pieces the pipe gives: the first byte chooses the
// pieces' sizes and whether the stream ends with a read error. A record
// decoded is consistent with itself and encodes back to one the decoder
// reads as the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/steam_tool_helper.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb::platform;

// The bytes in reads of at most piece bytes each; -1 at the end instead of
// 0 when failing.
class pieceStream final : public ToolStream {
 public:
  pieceStream(std::string_view bytes, std::size_t piece, bool failing)
      : bytes_(bytes), piece_(piece), failing_(failing) {}
  long Read(char* buffer, std::size_t size) override {
    if (bytes_.empty()) return failing_ ? -1 : 0;
    const std::size_t n = std::min({size, piece_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return static_cast<long>(n);
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  bool failing_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x7f) == 0 ? 4096 : (data[0] & 0x7f);
  const bool failing = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  pieceStream stream(text, piece, failing);
  auto record = DecodeSteamToolHelperResult(stream);
  if (!record) return 0;
  if (failing) qb::test::FuzzFault("a helper result read to a failed stream was accepted");
  const SteamToolHelperResult& r = *record;
  const bool consistent = r.Version == 1 && ((r.Status == "FAILED" && r.ExitCode == 1) ||
                                             (r.Status == "PRESTART_UNAVAILABLE" && !r.Started && r.ExitCode == 1) ||
                                             (r.Status == "COMPLETED" && r.Started));
  if (!consistent) qb::test::FuzzFault("inconsistent helper result accepted");
  const std::string again = EncodeSteamToolHelperResult(r);
  pieceStream back(again, 4096, false);
  auto reread = DecodeSteamToolHelperResult(back);
  if (!reread) qb::test::FuzzFault("an encoded helper result does not decode", reread.error());
  if (!(*reread == r)) qb::test::FuzzFault("an encoded helper result decodes to another");
  return 0;
}
