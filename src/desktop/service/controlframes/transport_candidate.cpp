/*
 * Merges, orders and bounds endpoint candidates for the data plane. Both entry points fill the
 * same kind of map, from address text to an address and four source flags, and share one finishing
 * step that turns the flags into source lists, sorts and truncates. They differ in strictness: one
 * fails the whole list on the first unusable candidate, while the other counts and skips bad
 * addresses and files an unknown source under OTHER.
 */
#include "desktop/service/controlframes/transport_candidate.h"

#include <algorithm>
#include <array>
#include <map>

namespace qb::desktop::service {

namespace {

// The position is both the flag index in the merge map and the order of sources in the output.
// SelectCandidates uses index 3 as a literal for OTHER, so a reordering must change it too.
constexpr std::array<std::string_view, 4> kSourceOrder = {CandidateSourcePortMapping, CandidateSourceSTUN,
                                                          CandidateSourceLAN, CandidateSourceOther};

int sourceRank(std::string_view source) {
  for (std::size_t i = 0; i < kSourceOrder.size(); ++i) {
    if (kSourceOrder[i] == source) return static_cast<int>(i);
  }
  return -1;
}

bool usableAddress(const netip::Addr& addr) {
  return addr.IsValid() && !addr.IsUnspecified() && !addr.IsLoopback() && !addr.IsMulticast() &&
         !addr.IsLinkLocalUnicast();
}

// A LAN address that is reachable from anywhere: global IPv6 outside the
// unique local range fc00::/7.
bool globalIPv6(const netip::Addr& addr) {
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match the private range;
  // 2001:db8::5 starts with 0x20 and passes.
  return addr.Is6() && addr.IsGlobalUnicast() && (addr.As16()[0] & 0xfe) != 0xfc;
}

// Needs at least one source. Sources are already in their fixed order, so the first is the best
// one: STUN with OTHER gives class 1.
int orderClass(const Candidate& c) {
  const std::string_view first = c.Sources.front();
  if (first == CandidateSourcePortMapping) return 0;
  if (first == CandidateSourceSTUN) return 1;
  if (first == CandidateSourceLAN) return globalIPv6(c.Address.addr()) ? 2 : 3;
  return 4;
}

}  // namespace

namespace {

using mergedCandidates = std::map<std::string, std::pair<netip::AddrPort, std::array<bool, 4>>>;

// The merged addresses as candidates: sources in their fixed order, ordered
// by first source and then address text, at most 32.
NormalizedCandidates finalizeCandidates(const mergedCandidates& merged) {
  NormalizedCandidates out;
  for (const auto& [text, entry] : merged) {
    Candidate c{.Address = entry.first};
    for (std::size_t i = 0; i < kSourceOrder.size(); ++i) {
      if (entry.second[i]) c.Sources.emplace_back(kSourceOrder[i]);
    }
    if (c.Sources.empty()) continue;
    out.Candidates.push_back(std::move(c));
  }
  std::stable_sort(out.Candidates.begin(), out.Candidates.end(), [](const Candidate& a, const Candidate& b) {
    const int ca = orderClass(a), cb = orderClass(b);
    if (ca != cb) return ca < cb;
    return a.Address.String() < b.Address.String();
  });
  if (out.Candidates.size() > maximumTypedCandidates) {
    // Counted before the resize: 40 candidates leave 32 and report 8. The sort ran first, so the
    // lowest priorities are the ones cut.
    out.Truncated = out.Candidates.size() - maximumTypedCandidates;
    out.Candidates.resize(maximumTypedCandidates);
  }
  return out;
}

}  // namespace

Result<NormalizedCandidates> NormalizeTypedCandidates(const std::vector<Candidate>& candidates) {
  // The limit applies before merging: 33 copies of one address fail although they would merge into
  // one.
  if (candidates.size() > maximumTypedCandidates) return Fail(ErrCandidateInvalid);
  mergedCandidates merged;
  for (const auto& c : candidates) {
    const netip::Addr addr = c.Address.addr().Unmap();
    if (!usableAddress(addr) || c.Address.port() == 0 || c.Sources.empty()) return Fail(ErrCandidateInvalid);
    const netip::AddrPort address(addr, c.Address.port());
    auto& entry = merged.try_emplace(address.String(), address, std::array<bool, 4>{}).first->second;
    for (const auto& source : c.Sources) {
      const int rank = sourceRank(source);
      if (rank < 0) return Fail(ErrCandidateInvalid);
      entry.second[static_cast<std::size_t>(rank)] = true;
    }
  }
  return finalizeCandidates(merged);
}

NormalizedCandidates SelectCandidates(const std::vector<ReportedEndpoint>& reported) {
  mergedCandidates merged;
  std::size_t rejected = 0;
  for (const auto& r : reported) {
    if (!r.Address.addr().IsValid() || r.Address.port() == 0) {
      ++rejected;
      continue;
    }
    const netip::AddrPort address(r.Address.addr().Unmap(), r.Address.port());
    auto& entry = merged.try_emplace(address.String(), address, std::array<bool, 4>{}).first->second;
    const int rank = sourceRank(r.Source);
    entry.second[static_cast<std::size_t>(rank < 0 ? 3 : rank)] = true;
  }
  NormalizedCandidates out = finalizeCandidates(merged);
  out.Rejected = rejected;
  return out;
}

}  // namespace qb::desktop::service
