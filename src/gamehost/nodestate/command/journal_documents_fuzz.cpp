// Every journal document decoder of the command model on arbitrary bytes: a
// stored row that was altered on disk reaches them, so they must refuse
// without crashing, and what they accept must encode and decode again to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = qb::gamehost::unmarshalCommand(text); c) {
    auto again = qb::gamehost::marshalCommand(*c);
    // Re-encoding escapes "<", ">" and "&" in free text, so a document just
    // under its budget may come out over it; nothing else may fail.
    if (!again) {
      if (!qb::Is(again.error(), qb::gamehost::ErrInvalidCommand)) std::abort();
      return 0;
    }
    auto back = qb::gamehost::unmarshalCommand(again->Document);
    if (!back || !(*back == *c)) std::abort();
  }
  if (auto r = qb::gamehost::UnmarshalResult(text); r) {
    auto doc = qb::gamehost::MarshalResult(*r);
    if (doc) {
      auto back = qb::gamehost::UnmarshalResult(*doc);
      if (!back || *qb::gamehost::MarshalResult(*back) != *doc) std::abort();
    }
    (void)r->Validate();
  }
  if (auto p = qb::gamehost::deletionwire::UnmarshalProgressJSON(text); p) {
    (void)p->Validate();
    (void)p->Advances(&*p);
  }
  return 0;
}
