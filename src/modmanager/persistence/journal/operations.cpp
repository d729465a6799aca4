#include <string>
#include <vector>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr const char* kOperationColumns =
    "SELECT o.operation_id, o.instance_id, o.host_id, a.command_id, a.command_sequence, o.attempt,"
    " o.plan_sha256, o.apply_command_sha256, o.base_generation, o.generation, o.state,"
    " o.rollback_cause, o.recovery_revision, o.event_seq"
    " FROM operation o JOIN operation_attempts a ON a.operation_id = o.operation_id AND a.attempt = o.attempt";

Result<Operation> scanOperation(sqlite::Statement& st) {
  auto [op, inst, host, cmd, seq, attempt, plan, apply, base, gen, state, cause, rev, event] =
      QB_TRY((st.Read<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                      std::string, std::optional<std::string>, std::int64_t, std::int64_t, std::string,
                      std::optional<std::string>, std::optional<std::int64_t>, std::int64_t>()));
  Operation out;
  out.Binding = modwire::Binding{.HostID = host,
                              .InstanceID = inst,
                              .CommandID = cmd,
                              .OperationID = op,
                              .Attempt = static_cast<std::uint64_t>(attempt),
                              .CommandSequence = static_cast<std::uint64_t>(seq)};
  out.PlanSHA256 = plan;
  if (apply) out.ApplyCommandSHA256 = domain::Digest(*apply);
  out.BaseGeneration = static_cast<std::uint64_t>(base);
  out.Generation = static_cast<std::uint64_t>(gen);
  out.Status.State = state;
  if (cause) out.Status.RollbackCause = domain::RollbackCause(*cause);
  if (rev) out.RecoveryRevision = static_cast<std::uint64_t>(*rev);
  out.EventSeq = static_cast<std::uint64_t>(event);
  return out;
}

}  // namespace

Result<Operation> getOperation(sqlite::Connection& conn, const domain::ID& operation_id) {
  sqlite::Statement st =
      QB_TRY(conn.Query(std::string(kOperationColumns) + " WHERE o.operation_id = ?", operation_id.String()));
  if (!QB_TRY(st.Step())) return Fail(ErrNotFound);
  return scanOperation(st);
}

Error insertAttempt(sqlite::Tx& tx, const modwire::Binding& binding) {
  return requireOne(tx.Conn(), tx.Exec("INSERT INTO operation_attempts (operation_id, attempt, command_id,"
                                       " command_sequence) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                                       binding.OperationID.String(), binding.Attempt, binding.CommandID.String(),
                                       binding.CommandSequence));
}

Result<Operation> GetOperation(Journal& journal, const Context& ctx, const domain::ID& operation_id) {
  if (operation_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& conn) { return getOperation(conn, operation_id); });
}

Result<bool> Begin(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const domain::Digest& plan_sha256, std::uint64_t generation) {
  return beginOperation(journal, ctx, binding, plan_sha256, std::nullopt, generation);
}

Result<bool> BeginApply(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                        const domain::Digest& plan_sha256, const domain::Digest& apply_command_sha256,
                        std::uint64_t generation) {
  return beginOperation(journal, ctx, binding, plan_sha256, apply_command_sha256, generation);
}

Result<bool> beginOperation(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                            const domain::Digest& plan_sha256, const std::optional<domain::Digest>& apply_sha256,
                            std::uint64_t generation) {
  if (binding.Validate() || binding.Attempt != 1 || plan_sha256.Validate() || generation > domain::kMaxDecimal ||
      (apply_sha256 && apply_sha256->Validate())) {
    return Fail(domain::ErrInvalidValue);
  }
  bool created = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    sqlite::Connection& conn = tx.Conn();
    auto stored = getOperation(conn, binding.OperationID);
    if (!stored && !Is(stored.error(), ErrNotFound)) return stored.error();
    if (!stored) {
      bool gated = QB_TRY(tx.QueryOne<bool>("SELECT EXISTS (SELECT 1 FROM recovery_gate WHERE instance_id = ?)",
                                            binding.InstanceID.String()));
      if (gated) return ErrConflict.AsError();
      auto actual = tx.QueryOne<std::int64_t>("SELECT generation FROM actual_heads WHERE instance_id = ?",
                                              binding.InstanceID.String());
      if (!actual && !Is(actual.error(), ErrNotFound)) return actual.error();
      if (actual && static_cast<std::uint64_t>(*actual) != generation) return ErrConflict.AsError();
      QB_CHECK(requireOne(
          conn, tx.Exec("INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256,"
                        " base_generation, generation, state, apply_command_sha256)"
                        " VALUES (?, ?, ?, 1, ?, ?, ?, 'QUEUED', ?)",
                        binding.OperationID.String(), binding.InstanceID.String(), binding.HostID.String(),
                        plan_sha256.String(), generation, generation,
                        apply_sha256 ? std::optional<std::string>(apply_sha256->String()) : std::nullopt)));
      QB_CHECK(insertAttempt(tx, binding));
      QB_CHECK(tx.Exec("INSERT INTO recovery_gate (instance_id, operation_id) VALUES (?, ?)",
                       binding.InstanceID.String(), binding.OperationID.String()));
      created = true;
      return {};
    }
    modwire::Binding first = stored->Binding;
    if (first.Attempt != 1) {
      auto [cmd, seq] = QB_TRY((tx.QueryOne<std::string, std::int64_t>(
          "SELECT command_id, command_sequence FROM operation_attempts WHERE operation_id = ? AND attempt = 1",
          binding.OperationID.String())));
      first.Attempt = 1;
      first.CommandID = cmd;
      first.CommandSequence = static_cast<std::uint64_t>(seq);
    }
    const bool same = first == binding && stored->PlanSHA256 == plan_sha256 &&
                      stored->BaseGeneration == generation &&
                      (!stored->ApplyCommandSHA256 || (apply_sha256 && *apply_sha256 == *stored->ApplyCommandSHA256));
    return same ? Error() : ErrConflict.AsError();
  });
  if (err) return Fail(err);
  return created;
}

Error Journal::Hold(const Context& ctx, const domain::ID& instance_id, const domain::ID& operation_id) {
  if (instance_id.Validate() || operation_id.Validate()) return domain::ErrInvalidValue;
  return db_.With(ctx, [&](sqlite::Connection& conn) -> Error {
    sqlite::Statement st = QB_TRY(conn.Query(
        std::string(kOperationColumns) +
            " JOIN recovery_gate g ON g.operation_id = o.operation_id WHERE g.instance_id = ? AND g.operation_id = ?",
        instance_id.String(), operation_id.String()));
    if (!QB_TRY(st.Step())) return ErrConflict.AsError();
    Operation op = QB_TRY(scanOperation(st));
    if (domain::Terminal(op.Status.State)) return ErrConflict.AsError();
    return {};
  });
}

Result<domain::ID> Journal::GateOwner(const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  return db_.With(ctx, [&](sqlite::Connection& conn) -> Result<domain::ID> {
    auto owner = conn.QueryOne<std::string>("SELECT operation_id FROM recovery_gate WHERE instance_id = ?",
                                            instance_id.String());
    if (!owner) {
      if (Is(owner.error(), ErrNotFound)) return domain::ID();
      return Fail(owner.error());
    }
    return domain::ID(*owner);
  });
}

Result<std::vector<Operation>> BlockedOperations(Journal& journal, const Context& ctx, const domain::ID& after_instance,
                                                 std::uint64_t limit) {
  if ((!after_instance.empty() && after_instance.Validate()) || limit < 1 || limit > 1000) {
    return Fail(domain::ErrInvalidValue);
  }
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<Operation>> {
    sqlite::Statement st = QB_TRY(conn.Query(std::string(kOperationColumns) +
                                                 " JOIN recovery_gate g ON g.operation_id = o.operation_id"
                                                 " WHERE g.instance_id > ? ORDER BY g.instance_id LIMIT ?",
                                             after_instance.String(), limit));
    std::vector<Operation> out;
    while (true) {
      auto more = st.Step();
      // The rows read so far travel with an iteration failure only through
      // the error: callers restart the page from the same point.
      if (!more) return Fail(more.error());
      if (!*more) return out;
      out.push_back(QB_TRY(scanOperation(st)));
    }
  });
}

Result<bool> HasCommandAttempt(Journal& journal, const Context& ctx, const domain::ID& command_id,
                               const domain::ID& host_id, const domain::ID& instance_id, std::uint64_t sequence) {
  if (command_id.Validate() || host_id.Validate() || instance_id.Validate() || sequence < 1 ||
      sequence > domain::kMaxDecimal) {
    return Fail(domain::ErrInvalidValue);
  }
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<bool> {
    auto same = conn.QueryOne<bool>(
        "SELECT o.host_id = ? AND o.instance_id = ? AND a.command_sequence = ?"
        " FROM operation_attempts a JOIN operation o ON o.operation_id = a.operation_id WHERE a.command_id = ?",
        host_id.String(), instance_id.String(), sequence, command_id.String());
    if (!same) {
      if (Is(same.error(), ErrNotFound)) return false;
      return Fail(same.error());
    }
    if (!*same) return Fail(ErrConflict.AsError());
    return true;
  });
}

}  // namespace qb::modmanager::journal
