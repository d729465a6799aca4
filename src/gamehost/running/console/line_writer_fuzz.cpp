// A game's standard output (and the log files tailed like it), which the game
// and its mods write as they like, through the line writer in the pieces a
// pipe may deliver, with screen-row boundaries and cut-off characters: no
// crash, and every stored entry is valid UTF-8 of at most MaxLineBytes
// without control characters other than tab. The first byte of the input
// chooses where the pieces end.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "gamehost/running/console/line_writer.h"

namespace {

using namespace qb;
using namespace qb::gamehost::console;

constexpr std::string_view kInstance = "018f6b7e-1c2d-7abc-8def-0123456789ab";

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/line-writer-fuzz.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  return dir;
}

void checkEntry(const Entry& e) {
  if (e.Text.size() > MaxLineBytes || !encoding::ValidUTF8(e.Text)) std::abort();
  for (std::string_view rest = e.Text; !rest.empty();) {
    const encoding::DecodedRune d = encoding::DecodeRune(rest);
    if (d.rune != U'\t' && encoding::IsControl(d.rune)) std::abort();
    rest.remove_prefix(d.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 61;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path root = scratch() / "instance-console";
  {
    ManualClock clock;
    StoreOptions options;
    options.clock = &clock;
    auto store = NewStore(root.string(), std::move(options));
    if (!store) std::abort();
    auto run = (*store)->Begin(kInstance);
    if (!run) std::abort();
    auto out = (*run)->NewLineWriter("STDOUT");
    while (!text.empty()) {
      const std::size_t n = std::min(piece, text.size());
      out->Write(text.substr(0, n));
      text.remove_prefix(n);
      // An unended line is published after its delay.
      clock.Advance(std::chrono::seconds(1));
    }
    out->Close();
    (*run)->Close();
    auto page = (*store)->Read(Background(), kInstance, (*run)->ID() + ":1:0", MaxPageBytes);
    if (!page) std::abort();
    for (const Entry& e : page->Entries) checkEntry(e);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
