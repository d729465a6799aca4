/*
 * Turns mod states into the snapshot's repeated field. The database path reads states, keeps those
 * of the requested instances and hands them to the encoder, which returns either the complete
 * encoding or an error, never a partial list.
 */
#include "gamehost/mods/modchannel/actual_fields.h"

namespace qb::gamehost::modchannel {

Result<ControlBytes> MarshalModActualFields(const std::vector<ModState>& states) {
  if (states.size() > kMaximumActualModStates) return Fail(ErrInvalidSnapshot);
  std::set<std::string> seen;
  ControlBytes out;
  for (const ModState& s : states) {
    if (s.validate() || !seen.insert(s.InstanceID + "/" + s.ModID).second) return Fail(ErrInvalidSnapshot);
    ControlBytes entry;
    appendControlBytes(entry, 1, s.InstanceID);
    appendControlBytes(entry, 2, s.ModID);
    appendControlBytes(entry, 3, s.SourceID);
    appendControlBytes(entry, 4, s.FileID);
    appendControlBytes(entry, 5, s.SHA256);
    appendControlVarint(entry, 6, static_cast<std::uint64_t>(s.SizeBytes));
    appendControlBytes(entry, 7, s.Warning);
    appendControlVarint(entry, 8, s.Enabled ? 1 : 0);
    appendControlVarint(entry, 9, s.LoadOrder);
    // Entries keep the order of the input, and an empty input gives empty output.
    appendControlBytes(out, 9, ByteView(entry));
  }
  if (out.size() > kMaximumActualModBytes) return Fail(ErrInvalidControlFrame);
  return out;
}

Result<ControlBytes> actualModFields(RuntimeStatement& db, const std::set<std::string>& instanceIDs) {
  std::vector<ModState> all = QB_TRY(modStatesOn(db, ""));
  std::vector<ModState> reported;
  for (ModState& s : all) {
    // Filtering comes before the checks, so a state of another instance neither counts towards the
    // limit nor fails the snapshot.
    if (instanceIDs.contains(s.InstanceID)) reported.push_back(std::move(s));
  }
  return MarshalModActualFields(reported);
}

}  // namespace qb::gamehost::modchannel
