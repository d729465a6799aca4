/*
 * Reads and writes the wire bytes of one endpoint candidate and converts candidate lists between
 * wire form and the data plane's typed form. Incoming bytes pass the strict parser first, which
 * checks field shape, size and source numbers but leaves the address as plain text; the conversion
 * to typed candidates is where that text is parsed as an IP and port. Outgoing candidates go the
 * other way, conversion and then append, and append checks nothing itself. A conversion stops at
 * the first bad element, so the caller gets a whole list or an error.
 */
#include "desktop/service/controlframes/endpoint_candidate.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/wire/wire.h"

namespace qb::desktop::service {

namespace {

using encoding::ByteView;
using wire::WireType;

struct sourceWireValue {
  std::string_view source;
  std::uint64_t number;
};

// The one table both directions are read from, so they cannot drift apart.
constexpr std::array<sourceWireValue, 4> candidateSourceWireValues = {{
    {CandidateSourceLAN, desktopControlSourceLAN},
    {CandidateSourceSTUN, desktopControlSourceSTUN},
    {CandidateSourcePortMapping, desktopControlSourcePortMapping},
    {CandidateSourceOther, desktopControlSourceOther},
}};

// Returns a pointer into the static table, or null for a text outside it; the match is exact, so
// "lan" finds nothing.
const sourceWireValue* candidateSourceWireValue(std::string_view source) {
  for (const auto& entry : candidateSourceWireValues) {
    if (entry.source == source) return &entry;
  }
  return nullptr;
}

const sourceWireValue* wireCandidateSourceValue(std::uint64_t number) {
  for (const auto& entry : candidateSourceWireValues) {
    if (entry.number == number) return &entry;
  }
  return nullptr;
}

}  // namespace

Result<desktopControlEndpointCandidate> parseDesktopControlEndpointCandidate(ByteView data) {
  wire::Reader reader(data);
  desktopControlEndpointCandidate candidate;
  bool haveAddress = false;
  while (!reader.Done()) {
    auto tag = reader.ReadTag();
    if (!tag) return Fail(ErrEndpointCandidateTag);
    switch (tag->number) {
      case 1: {
        // A second address is refused instead of replacing the first, which is what protobuf's
        // usual last-one-wins rule would do.
        if (tag->type != WireType::Bytes || haveAddress) return Fail(ErrEndpointCandidateAddress);
        auto value = reader.ReadLengthDelimited();
        if (!value || value->empty() || value->size() > maximumDesktopControlCandidateAddress) {
          return Fail(ErrEndpointCandidateAddress);
        }
        candidate.Address = encoding::ToString(*value);
        haveAddress = true;
        break;
      }
      case 2: {
        // A packed source list arrives as one Bytes field and fails here, before its payload is
        // read.
        if (tag->type != WireType::Varint) return Fail(ErrEndpointCandidateSource);
        auto value = reader.ReadVarint();
        // The duplicate check also bounds the list: with four known numbers and no repeats,
        // Sources cannot grow past four entries. The full 64 bits are compared, so 4294967297 is
        // refused rather than cut down to 1.
        if (!value || wireCandidateSourceValue(*value) == nullptr ||
            std::ranges::find(candidate.Sources, *value) != candidate.Sources.end()) {
          return Fail(ErrEndpointCandidateSource);
        }
        candidate.Sources.push_back(*value);
        break;
      }
      default:
        return Fail(ErrEndpointCandidateUnknownField);
    }
  }
  // Checked after the loop because the two fields may come in either order; empty input skips the
  // loop and fails here.
  if (!haveAddress || candidate.Sources.empty()) return Fail(ErrEndpointCandidateIncomplete);
  return candidate;
}

void appendDesktopControlEndpointCandidate(encoding::Bytes& out, const desktopControlEndpointCandidate& candidate) {
  wire::AppendStringField(out, 1, candidate.Address);
  for (std::uint64_t source : candidate.Sources) wire::AppendVarintField(out, 2, source);
}

Result<std::vector<desktopControlEndpointCandidate>> desktopControlCandidatesFromSelection(
    const std::vector<Candidate>& candidates) {
  std::vector<desktopControlEndpointCandidate> out;
  out.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    // A zero address would go out as the text "invalid AddrPort", which no
    // peer can use; refuse it instead of publishing it.
    if (!candidate.Address.IsValid()) return Fail(ErrEndpointCandidateAddress);
    desktopControlEndpointCandidate wireCandidate;
    wireCandidate.Address = candidate.Address.String();
    wireCandidate.Sources.reserve(candidate.Sources.size());
    for (const auto& source : candidate.Sources) {
      const auto* entry = candidateSourceWireValue(source);
      if (entry == nullptr) return Fail(ErrEndpointCandidateUnmappedSource);
      wireCandidate.Sources.push_back(entry->number);
    }
    out.push_back(std::move(wireCandidate));
  }
  return out;
}

Result<std::vector<Candidate>> desktopControlCandidatesToTyped(
    const std::vector<desktopControlEndpointCandidate>& candidates) {
  std::vector<Candidate> out;
  out.reserve(candidates.size());
  for (const auto& wireCandidate : candidates) {
    // The parser refuses any white space, surrounding or not.
    auto address = netip::ParseAddrPort(wireCandidate.Address);
    // The wire parser accepts any text of 1 to 128 bytes, so this is the first check of the
    // address's form.
    if (!address) return Fail(ErrPeerEndpointCandidateAddress);
    Candidate candidate{.Address = *address, .Sources = {}};
    candidate.Sources.reserve(wireCandidate.Sources.size());
    for (std::uint64_t number : wireCandidate.Sources) {
      const auto* entry = wireCandidateSourceValue(number);
      if (entry == nullptr) return Fail(ErrPeerEndpointCandidateSource);
      candidate.Sources.emplace_back(entry->source);
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace qb::desktop::service
