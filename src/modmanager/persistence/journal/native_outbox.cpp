// The native event outbox: every recorded native application event waits
// here until the control server acknowledges it, in sequence per
// application. The journal keeps the attempts and the due time its
// deliverers report, and refuses what would break the order; choosing when
// to retry is the deliverers' business.
#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::uint64_t kMaxListing = 1000;
constexpr std::size_t kMaxEventBody = 2 * 1024 * 1024;

Error invalid() { return domain::ErrInvalidValue; }
Error conflict() { return ErrConflict.AsError(); }

Time fromMicros(std::int64_t us) { return Time(std::chrono::microseconds(us)); }

bool validLimit(std::uint64_t limit) { return limit >= 1 && limit <= kMaxListing; }
bool validSeq(std::uint64_t seq) { return seq >= 1 && seq <= kMaxCounter; }

// Reads the listed entries again, dropping the ones acknowledged meanwhile.
Result<std::vector<NativeOutbox>> readListed(sqlite::Connection& c,
                                             const std::vector<std::pair<domain::ID, std::uint64_t>>& keys) {
  std::vector<NativeOutbox> out;
  for (const auto& [application, seq] : keys) {
    NativeOutbox entry = QB_TRY(nativeEvent(c, application, seq));
    if (entry.AckSeq == 0) out.push_back(std::move(entry));
  }
  return out;
}

// The (application, sequence) pairs a listing selects.
Result<std::vector<std::pair<domain::ID, std::uint64_t>>> listKeys(sqlite::Statement st) {
  std::vector<std::pair<domain::ID, std::uint64_t>> keys;
  while (QB_TRY(st.Step())) {
    auto [application, seq] = QB_TRY((st.Read<std::string, std::int64_t>()));
    keys.emplace_back(domain::ID(std::move(application)), static_cast<std::uint64_t>(seq));
  }
  return keys;
}

}  // namespace

std::int64_t nativeMicros(Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Result<NativeOutbox> nativeEvent(sqlite::Connection& c, const domain::ID& application, std::uint64_t seq) {
  auto row = c.QueryOne<encoding::Bytes, std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
      "SELECT body, digest, ack_seq, attempt_count, created_at, next_attempt_at FROM native_event_outbox"
      " WHERE application_id = ? AND event_seq = ?",
      application.String(), static_cast<std::int64_t>(seq));
  if (!row) return Fail(row.error());
  const auto& [body, sum, ack, attempts, created, next] = *row;
  const std::string text(body.begin(), body.end());
  if (text.size() > kMaxEventBody || digest(text) != sum) return Fail(conflict());
  Result<hostcontrol::NativeApplicationEvent> event =
      json::Unmarshal<hostcontrol::NativeApplicationEvent>(text, json::DecodeOptions::Strict());
  if (!event || event->Validate() || event->ApplicationID != application || event->EventSeq.String() != std::to_string(seq)) {
    return Fail(conflict());
  }
  return NativeOutbox{std::move(*event), static_cast<std::uint64_t>(ack), static_cast<std::uint64_t>(attempts),
                      fromMicros(created), fromMicros(next)};
}

Result<NativeOutbox> NativeEvent(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                 std::uint64_t seq) {
  if (binding.Validate() || !validSeq(seq)) return Fail(invalid());
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<NativeOutbox> {
    QB_CHECK(readNativeApplication(c, binding));
    return nativeEvent(c, binding.ApplicationID, seq);
  });
}

Result<std::vector<NativeOutbox>> PendingNativeApplicationEvents(Journal& journal, const Context& ctx,
                                                                 const modwire::NativeApplicationBinding& binding,
                                                                 std::uint64_t limit) {
  if (binding.Validate() || !validLimit(limit)) return Fail(invalid());
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<NativeOutbox>> {
    QB_CHECK(readNativeApplication(c, binding));
    const auto keys = QB_TRY(listKeys(QB_TRY(c.Query(
        "SELECT application_id, event_seq FROM native_event_outbox WHERE application_id = ? AND ack_seq = 0"
        " ORDER BY event_seq LIMIT ?",
        binding.ApplicationID.String(), static_cast<std::int64_t>(limit)))));
    return readListed(c, keys);
  });
}

Result<std::vector<NativeOutbox>> PendingNativeEvents(Journal& journal, const Context& ctx, Time now,
                                                      std::uint64_t limit) {
  if (!validBodyTime(now) || !validLimit(limit)) return Fail(invalid());
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<NativeOutbox>> {
    const auto keys = QB_TRY(listKeys(QB_TRY(c.Query(
        "SELECT o.application_id, o.event_seq FROM native_event_outbox o"
        " WHERE o.ack_seq = 0 AND o.next_attempt_at <= ? AND NOT EXISTS (SELECT 1 FROM native_event_outbox p"
        " WHERE p.application_id = o.application_id AND p.ack_seq = 0 AND p.event_seq < o.event_seq)"
        " ORDER BY o.next_attempt_at, o.application_id LIMIT ?",
        nativeMicros(now), static_cast<std::int64_t>(limit)))));
    return readListed(c, keys);
  });
}

Error ScheduleNativeRetry(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                          std::uint64_t seq, const domain::Digest& event_sha256, std::uint64_t expected_attempts,
                          Time next) {
  if (binding.Validate() || !validSeq(seq) || event_sha256.Validate() || expected_attempts > kMaxCounter - 1 ||
      !validBodyTime(next)) {
    return invalid();
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    QB_CHECK(readNativeApplication(tx.Conn(), binding));
    const NativeOutbox entry = QB_TRY(nativeEvent(tx.Conn(), binding.ApplicationID, seq));
    if (entry.Event.EventSHA256 != event_sha256 || entry.AckSeq != 0 || entry.Attempts != expected_attempts ||
        next < entry.NextAttemptAt) {
      return conflict();
    }
    return requireOne(tx.Conn(), tx.Exec("UPDATE native_event_outbox SET attempt_count = attempt_count + 1,"
                                         " next_attempt_at = ? WHERE application_id = ? AND event_seq = ?"
                                         " AND ack_seq = 0 AND attempt_count = ?",
                                         nativeMicros(next), binding.ApplicationID.String(),
                                         static_cast<std::int64_t>(seq),
                                         static_cast<std::int64_t>(expected_attempts)));
  });
}

Error AcknowledgeNativeEvent(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             const hostcontrol::NativeEventAck& ack) {
  Result<std::string> encoded = json::Marshal(ack);
  if (!encoded || binding.Validate()) return invalid();
  // The acknowledgement's own field rules stand in for its read model.
  QB_CHECK(ack.Validate());
  const std::uint64_t seq = QB_TRY(ack.AcceptedEventSeq.Uint64());
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    QB_CHECK(readNativeApplication(tx.Conn(), binding));
    const NativeOutbox entry = QB_TRY(nativeEvent(tx.Conn(), binding.ApplicationID, seq));
    if (ack.ApplicationID != binding.ApplicationID || ack.EventSHA256 != entry.Event.EventSHA256 ||
        ack.State != entry.Event.State) {
      return conflict();
    }
    const std::string id = binding.ApplicationID.String();
    const auto s = static_cast<std::int64_t>(seq);
    if (entry.AckSeq != 0) {
      const std::optional<encoding::Bytes> stored = QB_TRY(tx.QueryOne<std::optional<encoding::Bytes>>(
          "SELECT ack_body FROM native_event_outbox WHERE application_id = ? AND event_seq = ?", id, s));
      if (stored && std::string(stored->begin(), stored->end()) == *encoded) return {};
      return conflict();
    }
    const bool earlier = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS (SELECT 1 FROM native_event_outbox WHERE application_id = ? AND event_seq < ?"
        " AND ack_seq = 0)",
        id, s));
    if (earlier) return conflict();
    return requireOne(tx.Conn(), tx.Exec("UPDATE native_event_outbox SET ack_seq = event_seq, ack_body = ?"
                                         " WHERE application_id = ? AND event_seq = ? AND ack_seq = 0",
                                         encoding::AsBytes(*encoded), id, s));
  });
}

Result<std::vector<journal::NativeApplication>> BlockedNativeApplications(Journal& journal, const Context& ctx,
                                                                          const domain::ID& after,
                                                                          std::uint64_t limit) {
  if ((!after.String().empty() && after.Validate()) || !validLimit(limit)) return Fail(invalid());
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<journal::NativeApplication>> {
    sqlite::Statement st = QB_TRY(c.Query(
        "SELECT instance_id, body, digest FROM native_heads WHERE blocked = 1 AND instance_id > ?"
        " ORDER BY instance_id LIMIT ?",
        after.String(), static_cast<std::int64_t>(limit)));
    std::vector<journal::NativeHead> heads;
    while (QB_TRY(st.Step())) {
      auto [instance, body, sum] = QB_TRY((st.Read<std::string, encoding::Bytes, std::string>()));
      journal::NativeHead head = QB_TRY(nativeDecode<journal::NativeHead>(std::string(body.begin(), body.end()), sum));
      if (head.Seed.InstanceID.String() != instance) return Fail(conflict());
      heads.push_back(std::move(head));
    }
    std::vector<journal::NativeApplication> out;
    for (const journal::NativeHead& head : heads) {
      if (!head.ApplicationID) return Fail(conflict());
      out.push_back(QB_TRY(nativeRead<journal::NativeApplication>(
          c, "SELECT body, digest FROM native_applications WHERE application_id = ? AND instance_id = ?",
          head.ApplicationID->String(), head.Seed.InstanceID.String())));
    }
    return out;
  });
}

}  // namespace qb::modmanager::journal
