// The schema's own guards: CHECK constraints, keys, foreign keys and
// triggers, with good and bad rows per table family. Each case runs against
// a journal holding one row of every table and is rolled back afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/store_test_util.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

// The kind of outcome a case waits for; matches() turns it into error codes. Unique also stands
// for a primary key clash, since both mean a second row where one is allowed. A new value needs
// its own branch in matches(), otherwise the cases using it reach the final return false and fail.
enum class Expect { Ok, Check, Unique, ForeignKey, Trigger };

// One entry of the list in cases(). The entries are filled by position, so moving a member changes
// what they mean. The name serves only the failure output; sql, expect and detail decide the
// result.
struct Case {
  std::string name;
  // May hold several statements separated by semicolons. The case of a host without commands uses
  // three: it adds host-c, adds a tombstone for it and deletes the host again, and the query in
  // detail then looks for leftover tombstones.
  std::string sql;
  // Left empty, an Ok case asks for nothing beyond acceptance. Cases that expect Check, Unique or
  // ForeignKey do not have their detail read, so a message put there would go unchecked.
  Expect expect;
  // For a trigger: its message. For Ok: a query that must give 1 afterwards.
  std::string detail = "";
};

// Builds an insert whose numbers are open to the constraints under test, with fixed values for the
// rest. cols and vals are appended as they stand, so when used each must begin with a comma and
// both must hold the same number of entries, such as ",execution_state" with ",2". id and host are
// put between quotes without escaping and must not contain a single quote.
std::string command(const std::string& id, const std::string& host, int seq, int type, int priority, int fence,
                    int safety, const std::string& cols = "", const std::string& vals = "") {
  // Safety and ordinary commands have different bounds, and the cases probe both. With safety 1,
  // priority 5 and fence 1 pass, while priority 4 or fence 0 is refused. With safety 0, priority 3
  // and fence 0 pass, while priority 5 or fence 1 is refused.
  return "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
         "safety_critical,command_json,command_sha256" +
         cols + ") VALUES('" + id + "','" + host + "'," + std::to_string(seq) + "," + std::to_string(type) + "," +
         std::to_string(priority) + ",'inst-1'," + std::to_string(fence) + "," + std::to_string(safety) +
         ",x'7b7d',zeroblob(32)" + vals + ")";
}

// An ordinary command that breaks no rule by itself, so a refusal can be traced to the one thing a
// case changes. With id cmd-10 and sequence 10 it is accepted. Sequence 1 clashes with a stored
// command, sequence 4 with a tombstone, and id cmd-4 is refused even under the free sequence 10.
std::string plain(const std::string& id, int seq, const std::string& cols = "", const std::string& vals = "") {
  return command(id, "host-a", seq, 1, 3, 0, 0, cols, vals);
}

// Goes with six values in this order: state, stage, progress, irreversible flag, digest and time.
// With state 2, stage 'S' and progress 101 the row is refused for its progress. State 1 with a
// full checkpoint is refused as well, since a checkpoint may not come before state 2.
const std::string kCheckpointCols =
    ",execution_state,checkpoint_stage,checkpoint_progress,checkpoint_irreversible,checkpoint_sha256,"
    "checkpoint_reached_at";
// Goes with five values. State 3 needs the result columns and state 2 may not have them. This list
// and kCheckpointCols both begin with execution_state, so joining them would name that column
// twice; the case that keeps its checkpoint in state 3 therefore writes the four result columns
// out itself.
const std::string kResultCols = ",execution_state,result_json,result_sha256,terminal_state,terminal_at";

// The insert carries no closing semicolon, so a case that puts a statement after it has to add
// one. The default reason is one the table admits, which leaves the slot and the command id as the
// things under test. CREATION_STOP_REQUESTED is admitted too, OPERATOR_REQUEST is not.
std::string tombstone(const std::string& host, int seq, const std::string& id,
                      const std::string& reason = "COMMAND_EXPIRED") {
  // There is no column list, so the values must match the table's columns in number and order. The
  // conflict with commands is judged per host: cmd-1 is refused as a tombstone of host-a at
  // sequence 10, yet the same id is accepted for host-b at sequence 3.
  return "INSERT INTO command_sequence_tombstones VALUES('" + host + "'," + std::to_string(seq) + ",'" + id + "','" +
         reason + "',1,10)";
}

// phase is put between quotes here, but the deadlines, terminalAt and reason go in as raw SQL. The
// caller therefore passes NULL for a missing value, and a reason has to bring its own quotes, as
// the cases with 128 and 129 characters do.
std::string nodeUpdate(const std::string& phase, const std::string& selfTest, const std::string& observe,
                       const std::string& terminalAt, const std::string& reason = "NULL") {
  // OR REPLACE lets a case overwrite the single row with key 1 instead of clashing with it. It
  // does not hide the refusals under test: for a CHECK violation SQLite treats REPLACE like ABORT
  // and reports the error. The values are positional, so a column added to the table needs one
  // here.
  return "INSERT OR REPLACE INTO node_update_state VALUES(1,'rel-1',zeroblob(32),'PATCH','" + phase +
         "','2.0','1.0',zeroblob(32),'pkg',10,40,43,9,3,2,1,4,1000," + selfTest + "," + observe + ",NULL," +
         terminalAt + "," + reason + ",NULL,50)";
}

// state and node are put between quotes here; config and configSha are raw SQL, so they can be
// NULL, and a text digest brings its own quotes. node defaults to the same name as the fixed host,
// because a row whose two names differ, such as host-a and host-b, is refused.
std::string networkSnapshot(const std::string& state, const std::string& config, const std::string& configSha,
                            int revocation, int issued, int expires, const std::string& node = "host-a") {
  // The two states want opposite things. ACTIVE needs a configuration and an expiry after the
  // issue time: 100 and 200 pass, 100 and 100 do not. REVOKED needs no configuration, a revocation
  // of at least 1 and an expiry equal to the issue time: revocation 1 with 100 and 100 passes,
  // while revocation 0 or an expiry of 200 is refused.
  return "INSERT OR REPLACE INTO network_snapshot_state VALUES(1,'host-a','" + node + "','acct','digest',2,'svc',"
         "'room-1',5,1," + std::to_string(revocation) + ",'" + state + "'," + std::to_string(issued) + "," +
         std::to_string(expires) + ",300," + config + "," + configSha + ",'key-1',x'7b7d',zeroblob(32),150)";
}

// Entries lean on the rows the test stores first, such as cmd-1, inst-1 and host-a. An UPDATE that
// finds no row raises no error, so a case expecting a refusal would then be reported as accepted.
// Where a bound matters, a good row often stands next to a bad one: command type 27 and 28, an
// update reason of 128 and 129 characters, a root identity of 256 and 257. Release ids of 35 and
// 37 are both refused, which brackets the length 36.
std::vector<Case> cases() {
  // SQL text, not a digest: it is spliced unquoted into the value lists and evaluated by SQLite.
  // These cases look at the length and presence of a digest; 31 bytes in its place is refused
  // elsewhere in the list.
  const std::string sha = "zeroblob(32)";
  // Some entries depend on what a delete does to other rows. Deleting cmd-1 or cmd-2 takes the
  // dependent rows along, while cmd-3 is held back by its directory deletion. For a pending
  // rotation, epochs 2 and 4 are refused and 3 passes, so exactly one step is allowed. The adapter
  // case empties the registry and inserts again, expecting number 2: a plain rowid would start
  // over at 1 in an empty table.
  return {
      // Commands, watermarks and tombstones.
      {"plain command", plain("cmd-10", 10), Expect::Ok},
      {"command type 27", command("cmd-10", "host-a", 10, 27, 3, 0, 0), Expect::Ok},
      {"command type 28", command("cmd-10", "host-a", 10, 28, 3, 0, 0), Expect::Check},
      {"sequence 0", plain("cmd-10", 0), Expect::Check},
      {"checkpointed without stage", plain("cmd-10", 10, ",execution_state", ",2"), Expect::Check},
      {"checkpoint half set", plain("cmd-10", 10, ",execution_state,checkpoint_stage", ",2,'S'"), Expect::Check},
      {"accepted with a checkpoint", plain("cmd-10", 10, kCheckpointCols, ",1,'S',5,0," + sha + ",1"), Expect::Check},
      {"checkpoint progress 101", plain("cmd-10", 10, kCheckpointCols, ",2,'S',101,0," + sha + ",1"), Expect::Check},
      {"terminal without result", plain("cmd-10", 10, ",execution_state", ",3"), Expect::Check},
      {"result before terminal", plain("cmd-10", 10, kResultCols, ",2,x'7b7d'," + sha + ",1,5"), Expect::Check},
      {"terminal keeps its checkpoint",
       plain("cmd-10", 10, kCheckpointCols + ",result_json,result_sha256,terminal_state,terminal_at",
             ",3,'S',5,1," + sha + ",1,x'7b7d'," + sha + ",5,9"),
       Expect::Ok},
      {"terminal state 6", plain("cmd-10", 10, kResultCols, ",3,x'7b7d'," + sha + ",6,5"), Expect::Check},
      {"short command digest", "UPDATE command_journal SET command_sha256=zeroblob(31) WHERE command_id='cmd-1'",
       Expect::Check},
      {"safety with priority 4", command("cmd-10", "host-a", 10, 2, 4, 1, 1), Expect::Check},
      {"safety without fence", command("cmd-10", "host-a", 10, 2, 5, 0, 1), Expect::Check},
      {"ordinary with priority 5", command("cmd-10", "host-a", 10, 1, 5, 0, 0), Expect::Check},
      {"ordinary with a fence", command("cmd-10", "host-a", 10, 1, 3, 1, 0), Expect::Check},
      {"safety command", command("cmd-10", "host-a", 10, 2, 5, 1, 1), Expect::Ok},
      {"acknowledged before terminal", "UPDATE command_journal SET acknowledged_at=1999 WHERE command_id='cmd-3'",
       Expect::Check},
      {"acknowledged without result", "UPDATE command_journal SET acknowledged_at=5 WHERE command_id='cmd-1'",
       Expect::Check},
      {"same host and sequence", plain("cmd-10", 1), Expect::Unique},
      {"unknown host", command("cmd-10", "host-x", 1, 1, 3, 0, 0), Expect::ForeignKey},
      {"host with commands deleted", "DELETE FROM host_watermarks WHERE host_id='host-a'", Expect::ForeignKey},
      {"host without commands takes its tombstones",
       "INSERT INTO host_watermarks(host_id) VALUES('host-c');" + tombstone("host-c", 1, "c-1") +
           ";DELETE FROM host_watermarks WHERE host_id='host-c'",
       Expect::Ok, "SELECT count(*)=0 FROM command_sequence_tombstones WHERE host_id='host-c'"},
      {"acknowledged above accepted",
       "UPDATE host_watermarks SET last_acknowledged_sequence=10 WHERE host_id='host-a'", Expect::Check},
      {"desired snapshot without digest",
       "UPDATE host_watermarks SET desired_sha256=NULL WHERE host_id='host-a'", Expect::Check},
      {"actual digest of 31 bytes",
       "UPDATE host_watermarks SET actual_json=x'7b7d', actual_sha256=zeroblob(31) WHERE host_id='host-a'",
       Expect::Check},
      {"command in a tombstoned slot", plain("cmd-10", 4), Expect::Trigger, "command conflicts with tombstone"},
      {"tombstoned command under another sequence", plain("cmd-4", 10), Expect::Trigger,
       "command conflicts with tombstone"},
      {"tombstone of an accepted slot", tombstone("host-a", 1, "cmd-x"), Expect::Trigger,
       "tombstone conflicts with command"},
      {"tombstone of an accepted command", tombstone("host-a", 10, "cmd-1"), Expect::Trigger,
       "tombstone conflicts with command"},
      {"tombstone of another host's slot", tombstone("host-b", 3, "cmd-1"), Expect::Ok},
      {"tombstone for a creation stop", tombstone("host-a", 10, "cmd-10", "CREATION_STOP_REQUESTED"), Expect::Ok},
      {"tombstone for another reason", tombstone("host-a", 10, "cmd-10", "OPERATOR_REQUEST"), Expect::Check},
      {"second tombstone of a slot", tombstone("host-a", 4, "cmd-y"), Expect::Unique},

      // Node identity, credentials, update, network and trust.
      {"unclaimed with a host",
       "UPDATE node_identity SET binding_state='UNCLAIMED', credential_epoch=0", Expect::Check},
      {"unclaimed", "UPDATE node_identity SET binding_state='UNCLAIMED', credential_epoch=0, host_id=NULL",
       Expect::Ok},
      {"bound at epoch 0", "UPDATE node_identity SET credential_epoch=0", Expect::Check},
      {"node kind changed", "UPDATE node_identity SET node_kind='REMOTE'", Expect::Trigger,
       "node kind is immutable"},
      {"node kind set again", "UPDATE node_identity SET node_kind='LOCAL'", Expect::Ok},
      {"unknown node kind", "DELETE FROM node_identity; INSERT INTO node_identity(singleton_id,installation_id,"
                            "node_id,binding_state,signing_secret_ref,authentication_secret_ref,agreement_secret_ref,"
                            "created_at,updated_at,node_kind) VALUES(1,'i','n','UNCLAIMED','s','a','g',1,1,'CLOUD')",
       Expect::Check},
      {"second identity", "INSERT INTO node_identity(singleton_id,installation_id,node_id,binding_state,"
                          "signing_secret_ref,authentication_secret_ref,agreement_secret_ref,created_at,updated_at) "
                          "VALUES(2,'i2','n2','UNCLAIMED','s','a','g',1,1)",
       Expect::Check},
      {"pair kind changed", "UPDATE installed_credential_pair SET node_kind='REMOTE'", Expect::Trigger,
       "credential pair kind is immutable"},
      {"pair for another node", "UPDATE installed_credential_pair SET node_id='host-b'", Expect::Check},
      {"rotation bundle without epoch", "UPDATE pending_credential_rotation SET bundle_json=x'7b7d'",
       Expect::Check},
      {"rotation at the requested epoch",
       "UPDATE pending_credential_rotation SET credential_epoch=2, bundle_json=x'7b7d', bundle_sha256=zeroblob(32), "
       "control_fingerprint=zeroblob(32), transfer_fingerprint=zeroblob(32), control_endpoint='c', "
       "transfer_endpoint='t', expires_at=9, installed_at=8",
       Expect::Check},
      {"rotation two epochs on",
       "UPDATE pending_credential_rotation SET credential_epoch=4, bundle_json=x'7b7d', bundle_sha256=zeroblob(32), "
       "control_fingerprint=zeroblob(32), transfer_fingerprint=zeroblob(32), control_endpoint='c', "
       "transfer_endpoint='t', expires_at=9, installed_at=8",
       Expect::Check},
      {"rotation completed",
       "UPDATE pending_credential_rotation SET credential_epoch=3, bundle_json=x'7b7d', bundle_sha256=zeroblob(32), "
       "control_fingerprint=zeroblob(32), transfer_fingerprint=zeroblob(32), control_endpoint='c', "
       "transfer_endpoint='t', expires_at=9, installed_at=8",
       Expect::Ok},
      {"active snapshot", networkSnapshot("ACTIVE", "x'7b7d'", "'ab'", 0, 100, 200), Expect::Ok},
      {"snapshot for another node", networkSnapshot("ACTIVE", "x'7b7d'", "'ab'", 0, 100, 200, "host-b"),
       Expect::Check},
      {"active snapshot expiring at issue", networkSnapshot("ACTIVE", "x'7b7d'", "'ab'", 0, 100, 100),
       Expect::Check},
      {"active snapshot without configuration", networkSnapshot("ACTIVE", "NULL", "NULL", 0, 100, 200),
       Expect::Check},
      {"revoked snapshot", networkSnapshot("REVOKED", "NULL", "NULL", 1, 100, 100), Expect::Ok},
      {"revoked snapshot with configuration", networkSnapshot("REVOKED", "x'7b7d'", "'ab'", 1, 100, 100),
       Expect::Check},
      {"revoked snapshot at revocation 0", networkSnapshot("REVOKED", "NULL", "NULL", 0, 100, 100), Expect::Check},
      {"revoked snapshot with an expiry", networkSnapshot("REVOKED", "NULL", "NULL", 1, 100, 200), Expect::Check},
      {"configuration format 4", "INSERT INTO network_configuration_format VALUES(1,4)", Expect::Check},
      {"network key of unknown purpose", "INSERT INTO network_key_state VALUES('relay','r',zeroblob(32),1)",
       Expect::Check},
      {"update observing", nodeUpdate("OBSERVING", "1100", "1200", "NULL"), Expect::Ok},
      {"update observing without observe deadline", nodeUpdate("OBSERVING", "1100", "NULL", "NULL"), Expect::Check},
      {"update observing without self-test deadline", nodeUpdate("OBSERVING", "NULL", "1200", "NULL"),
       Expect::Check},
      {"update succeeded without terminal time", nodeUpdate("SUCCEEDED", "NULL", "NULL", "NULL"), Expect::Check},
      {"update reason of 128", nodeUpdate("FAILED", "NULL", "NULL", "9", "'" + std::string(128, 'r') + "'"),
       Expect::Ok},
      {"update reason of 129", nodeUpdate("FAILED", "NULL", "NULL", "9", "'" + std::string(129, 'r') + "'"),
       Expect::Check},
      {"tunnel port 0", "UPDATE network_tunnel_port_state SET udp_port=0", Expect::Check},
      {"tunnel port 65536", "UPDATE network_tunnel_port_state SET udp_port=65536", Expect::Check},
      {"tunnel updated before selected", "UPDATE network_tunnel_port_state SET updated_at=9", Expect::Check},

      // Instance runtime, configuration and observations.
      {"bundle without memory", "UPDATE instance_runtime SET committed_memory_bytes=0 WHERE instance_id='inst-1'",
       Expect::Check},
      {"memory without bundle", "UPDATE instance_runtime SET committed_memory_bytes=5 WHERE instance_id='inst-2'",
       Expect::Check},
      {"process without firewall",
       "UPDATE instance_runtime SET process_json=x'7b7d', process_sha256=zeroblob(32) WHERE instance_id='inst-1'",
       Expect::Check},
      {"process with firewall",
       "UPDATE instance_runtime SET process_json=x'7b7d', process_sha256=zeroblob(32), firewall_json=x'7b7d', "
       "firewall_sha256=zeroblob(32) WHERE instance_id='inst-1'",
       Expect::Ok},
      {"port leased twice", "INSERT INTO runtime_port_leases VALUES('inst-2','UDP',27015,'game','b2')",
       Expect::Unique},
      {"same port over the other protocol", "INSERT INTO runtime_port_leases VALUES('inst-2','TCP',27015,'game','b2')",
       Expect::Ok},
      {"port 1023", "INSERT INTO runtime_port_leases VALUES('inst-2','TCP',1023,'game','b2')", Expect::Check},
      {"port 65536", "INSERT INTO runtime_port_leases VALUES('inst-2','TCP',65536,'game','b2')", Expect::Check},
      {"lease of an unknown instance", "INSERT INTO runtime_port_leases VALUES('inst-9','TCP',2000,'game','b2')",
       Expect::ForeignKey},
      {"runtime deleted with its leases and evidence", "DELETE FROM instance_runtime WHERE instance_id='inst-1'",
       Expect::Ok,
       "SELECT (SELECT count(*) FROM runtime_port_leases) + (SELECT count(*) FROM instance_process_exit_evidence) = 0"},
      {"start marker of 129", "UPDATE instance_process_exit_evidence SET start_marker='" + std::string(129, 'm') + "'",
       Expect::Check},
      {"empty start marker", "UPDATE instance_process_exit_evidence SET start_marker=''", Expect::Check},
      {"ciphertext of 16 bytes", "UPDATE instance_active_secrets SET ciphertext=zeroblob(16)", Expect::Check},
      {"enc of 31 bytes", "UPDATE instance_active_secrets SET enc=zeroblob(31)", Expect::Check},
      {"empty installed revision", "UPDATE instance_installed_state SET installed_adapter_revision=''",
       Expect::Check},
      {"installed state with defaults",
       "INSERT INTO instance_installed_state(instance_id,installed_adapter_revision,updated_at_unix_ms) "
       "VALUES('inst-2','r',1)",
       Expect::Ok, "SELECT previous_adapter_revision='' AND safety_backup_id='' FROM instance_installed_state "
                   "WHERE instance_id='inst-2'"},
      {"observation at revision 0", "UPDATE actual_wire_observations SET revision=0", Expect::Check},
      {"second memory metadata row", "INSERT INTO runtime_memory_metadata(singleton) VALUES(2)", Expect::Check},

      // Storage root, repositories, backups and scheduled work.
      {"second running job of a host",
       "INSERT INTO desktop_storage_jobs(job_id,host_id,request_sha256,expected_revision,target_identity,state) "
       "VALUES('job-2','host-a',zeroblob(32),3,'x','RUNNING'),('job-3','host-a',zeroblob(32),3,'y','RUNNING')",
       Expect::Unique},
      {"running jobs of two hosts",
       "INSERT INTO desktop_storage_jobs(job_id,host_id,request_sha256,expected_revision,target_identity,state) "
       "VALUES('job-2','host-a',zeroblob(32),3,'x','RUNNING'),('job-3','host-b',zeroblob(32),3,'y','RUNNING')",
       Expect::Ok, "SELECT created_at > 1700000000 FROM desktop_storage_jobs WHERE job_id='job-2'"},
      {"migrating without target", "UPDATE storage_root_state SET state='MIGRATING'", Expect::Check},
      {"ready with a target", "UPDATE storage_root_state SET migrating_root='/new'", Expect::Check},
      {"migrating", "UPDATE storage_root_state SET state='MIGRATING', migrating_root='/new'", Expect::Ok},
      {"old root equal to the current", "UPDATE storage_root_state SET pending_old_root=canonical_root",
       Expect::Check},
      {"root identity of 256", "UPDATE storage_root_state SET root_identity='" + std::string(256, 'i') + "'",
       Expect::Ok},
      {"root identity of 257", "UPDATE storage_root_state SET root_identity='" + std::string(257, 'i') + "'",
       Expect::Check},
      {"ready backup without digest", "UPDATE backup_index SET content_sha256=NULL", Expect::Check},
      {"ready backup without path", "UPDATE backup_index SET relative_path=NULL", Expect::Check},
      {"preflighting backup without either",
       "UPDATE backup_index SET state='PREFLIGHTING', content_sha256=NULL, relative_path=NULL", Expect::Ok},
      {"second backup of an operation",
       "INSERT INTO backup_index(backup_id,operation_id,repository_id,instance_id,kind,state,metadata_json,"
       "metadata_sha256,updated_at) VALUES('bk-2','op-1','repo-1','inst-1','MANUAL','PREFLIGHTING',x'7b7d',"
       "zeroblob(32),1)",
       Expect::Unique},
      {"succeeded occurrence without terminal time", "UPDATE occurrence_journal SET terminal_at=NULL",
       Expect::Check},
      {"running occurrence with terminal time", "UPDATE occurrence_journal SET state='RUNNING'", Expect::Check},
      {"quarantine deleted before it began", "UPDATE backup_quarantine SET delete_after=9", Expect::Check},
      {"save set of 0 bytes", "UPDATE instance_save_measurements SET save_set_bytes=0", Expect::Check},
      {"checkpoint of an unknown component", "UPDATE operation_checkpoints SET component='RESTORE'",
       Expect::Check},

      // Deletion, creation stop and instance storage.
      {"second deletion of an instance",
       "INSERT INTO instance_deletion_journal VALUES('cmd-2','inst-1',zeroblob(32),x'7b7d',zeroblob(32))",
       Expect::Unique},
      {"second directory deletion of an instance",
       "INSERT INTO instance_directory_deletions_v2(command_id,instance_id,intent_sha256,record_json,"
       "record_sha256,batches_sha256) VALUES('cmd-2','inst-1',zeroblob(32),x'7b7d',zeroblob(32),zeroblob(32))",
       Expect::Unique},
      {"second creation absence of an instance",
       "INSERT INTO instance_creation_absences(command_id,instance_id,intent_sha256) VALUES('cmd-1','inst-3',"
       "zeroblob(32))",
       Expect::Unique},
      {"empty batch",
       "INSERT INTO instance_directory_deletion_batches_v2 VALUES('cmd-3',2,1,1,'PREPARED',x'7b7d',zeroblob(32))",
       Expect::Check},
      {"directory deletion of an unknown command",
       "INSERT INTO instance_directory_deletions_v2(command_id,instance_id,intent_sha256,record_json,"
       "record_sha256,batches_sha256) VALUES('cmd-x','inst-8',zeroblob(32),x'7b7d',zeroblob(32),zeroblob(32))",
       Expect::ForeignKey},
      {"command with a directory deletion deleted", "DELETE FROM command_journal WHERE command_id='cmd-3'",
       Expect::ForeignKey},
      {"command with a creation absence deleted",
       "DELETE FROM command_journal WHERE command_id='cmd-2'", Expect::Ok,
       "SELECT count(*)=0 FROM instance_creation_absences"},
      {"command with a revocation deleted", "DELETE FROM command_journal WHERE command_id='cmd-1'", Expect::Ok,
       "SELECT count(*)=0 FROM instance_creation_revocations"},
      {"deletion record deleted with its progress", "DELETE FROM instance_deletion_journal", Expect::Ok,
       "SELECT count(*)=0 FROM instance_deletion_progress"},
      {"binding with a retained dataset deleted", "DELETE FROM instance_storage_bindings", Expect::ForeignKey},
      {"binding state unknown", "UPDATE instance_storage_bindings SET state='RELEASED'", Expect::Check},
      {"binding directory flag 2", "UPDATE instance_storage_bindings SET directory_deleted=2", Expect::Check},
      {"second stop of an install", "INSERT INTO instance_creation_stop_fences VALUES('cmd-3','host-a','inst-3',"
                                    "'job-3','cmd-1',3)",
       Expect::Unique},
      {"data reference source unknown", "INSERT INTO resource_data_references VALUES('INSTANCE','x','ref-1')",
       Expect::Check},
      {"direct deletion attempt 0", "UPDATE instance_direct_deletions SET attempt=0", Expect::Check},

      // Game installations, deployments and tools.
      {"installed release of 35", "UPDATE instance_game_installations SET installed_release_id='" +
                                      std::string(35, 'r') + "'",
       Expect::Check},
      {"installed release of 37", "UPDATE instance_game_installations SET installed_release_id='" +
                                      std::string(37, 'r') + "'",
       Expect::Check},
      {"content proof of 63", "UPDATE instance_game_installations SET content_proof_sha256='" +
                                  std::string(63, 'a') + "'",
       Expect::Check},
      {"receipt without the flag", "UPDATE game_deployment_journal SET receipt_recorded=0", Expect::Check},
      {"stop state STARTING", "UPDATE game_deployment_journal SET stop_state='STARTING'", Expect::Check},
      {"deployment with moves deleted", "DELETE FROM game_deployment_journal", Expect::ForeignKey},
      {"move of an unknown kind", "UPDATE game_deployment_moves SET kind='COPY'", Expect::Check},
      {"adapter registered twice",
       "INSERT INTO game_adapter_revision_registry(adapter_sha256) VALUES('" + std::string(64, 'b') + "')",
       Expect::Unique},
      {"adapter numbers never reused",
       "DELETE FROM game_adapter_revision_registry; INSERT INTO game_adapter_revision_registry(adapter_sha256) "
       "VALUES('" + std::string(64, 'c') + "')",
       Expect::Ok, "SELECT numeric_id=2 FROM game_adapter_revision_registry"},
      {"java major 0", "UPDATE tool_inventory SET java_major=0", Expect::Check},
      {"measured version of 65", "UPDATE tool_inventory SET measured_version='" + std::string(65, 'v') + "'",
       Expect::Check},
      {"unknown tool", "UPDATE tool_inventory SET tool='NODEJS'", Expect::Check},
      {"bootstrap digest of 31 bytes", "UPDATE steamcmd_bootstrap_bindings SET digest=zeroblob(31)", Expect::Check},

      // Mod channel.
      {"second prepared item of an instance",
       "INSERT INTO mod_item_operations VALUES('cmd-2','inst-1','mod-2','PREPARED',x'7b7d',zeroblob(32))",
       Expect::Unique},
      {"committed item beside a prepared one",
       "INSERT INTO mod_item_operations VALUES('cmd-2','inst-1','mod-2','COMMITTED',x'7b7d',zeroblob(32))",
       Expect::Ok},
      {"second applying batch of an instance",
       "INSERT INTO mod_update_batches VALUES('cmd-2','inst-1','ROLLING_BACK',zeroblob(32),x'7b7d',zeroblob(32))",
       Expect::Unique},
      {"applying batch of another instance",
       "INSERT INTO mod_update_batches VALUES('cmd-2','inst-2','APPLYING',zeroblob(32),x'7b7d',zeroblob(32))",
       Expect::Ok},
      {"finished batch beside an applying one",
       "INSERT INTO mod_update_batches VALUES('cmd-2','inst-1','SUCCEEDED',zeroblob(32),x'7b7d',zeroblob(32))",
       Expect::Ok},
      {"second audit of a mod", "INSERT INTO mod_content_audit VALUES('cmd-1','inst-1','mod-1','abc',5,'',8)",
       Expect::Unique},
      {"mod state digest of 31 bytes", "UPDATE instance_mod_states SET state_sha256=zeroblob(31)", Expect::Check},
      {"load result fingerprint of 31 bytes", "UPDATE mod_load_operations SET fingerprint=zeroblob(31)",
       Expect::Check},
  };
}

// Compares the kind of error, not the constraint behind it. A row that breaks two CHECKs passes as
// Check whichever one fired, so a case should break a single rule; otherwise it keeps passing
// after the rule it is named for has gone.
bool matches(const Error& err, Expect expect) {
  switch (expect) {
    // An Error that tests false means success, so a refusal of whatever kind fails an Ok case.
    case Expect::Ok: return !err;
    case Expect::Check: return Is(err, sqlite::ErrCheckConstraint);
    // SQLite gives a primary key clash its own extended code, apart from the one for other unique
    // constraints. The cases do not say which of the two guards a column, so either one counts.
    case Expect::Unique: return Is(err, sqlite::ErrUniqueConstraint) || Is(err, sqlite::ErrPrimaryKeyConstraint);
    // SQLite raises a RESTRICT action from its internal trigger.
    case Expect::ForeignKey:
      // The code alone would miss deletes held back by RESTRICT, so the message text is accepted
      // as well. err is tested before Message() is called, and a delete that went through
      // therefore yields false.
      return Is(err, sqlite::ErrForeignKeyConstraint) ||
             (err && err.Message().find("FOREIGN KEY constraint failed") != std::string::npos);
    // Only the error class is settled here. Several triggers raise the same class, so the test
    // also compares the message with the detail of the case.
    case Expect::Trigger: return Is(err, sqlite::ErrTriggerConstraint);
  }
  // Reached only by a value outside the listed ones. The switch has no default, which lets a
  // compiler warn when an enumerator is added without a branch.
  return false;
}

// Runs the whole list on one journal and one connection. Opening and filling a journal per case is
// avoided by undoing each case, so no entry may rely on what an earlier one wrote.
TEST(JournalSchema, GuardsEveryTableFamily) {
  test::TempDir dir;
  // The directory is new, so the open creates the journal from nothing and the cases meet the
  // current schema, not one carried over from an older file.
  auto journal = OpenJournal(Background(), {storetest::JournalPath(dir)}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  Error err = (*journal)->With(Background(), [&](RuntimeStatement& conn) -> Error {
    // The rows are written at the version the journal was just opened with. They come before the
    // first savepoint, so the rollbacks in the loop leave them in place.
    storetest::InsertFixtureRows(conn, kJournalSchemaVersion);
    // Puts known good values into the two single-row tables that networkSnapshot and nodeUpdate
    // write to. The cases built with these helpers then replace an existing row.
    QB_CHECK(conn.Exec(networkSnapshot("ACTIVE", "x'7b7d'", "'ab'", 0, 100, 200)));
    QB_CHECK(conn.Exec(nodeUpdate("OBSERVING", "1100", "1200", "NULL")));
    for (const Case& c : cases()) {
      // A savepoint works inside a transaction as well as outside one, where it starts its own, so
      // the loop does not depend on how With runs the callback.
      QB_CHECK(conn.Exec("SAVEPOINT schema_case"));
      // A script can fail halfway with its first statements already done. The unknown node kind
      // case deletes the identity row before its insert is refused; without the rollback below,
      // later cases on node_identity would find no row to update.
      Error got = conn.ExecScript(c.sql);
      // EXPECT lets the loop go on after a wrong case, so one run lists all of them. The text
      // "accepted" marks a case whose SQL raised no error.
      EXPECT_TRUE(matches(got, c.expect)) << c.name << ": " << (got ? got.Message() : "accepted");
      // Without an error there is no message to search, and the check above has already reported
      // that case.
      if (c.expect == Expect::Trigger && got) {
        // Looks for the text as a part of the message, because the error may carry more around
        // what the trigger raised.
        EXPECT_NE(got.Message().find(c.detail), std::string::npos) << c.name << ": " << got.Message();
      }
      // Skipped when the statement was refused, since the follow-up query would then describe a
      // state the case did not reach.
      if (c.expect == Expect::Ok && !got && !c.detail.empty()) {
        // Has to run before the rollback, as it reads what the statement left behind: rows removed
        // along with their parent, defaults filled in, or the number given to a new adapter.
        auto holds = conn.QueryOne<bool>(c.detail);
        // A query that fails and one that gives 0 are both reported; holds is tested first so that
        // a failed result is not read.
        EXPECT_TRUE(holds && *holds) << c.name << ": " << c.detail;
      }
      // Undoes the case but leaves the savepoint itself open.
      QB_CHECK(conn.Exec("ROLLBACK TO schema_case"));
      // Closes the savepoint. Without this, each pass would open another one of the same name
      // inside the last, and they would pile up over the whole list.
      QB_CHECK(conn.Exec("RELEASE schema_case"));
    }
    return {};
  });
  // Shows a failure of the setup or of the savepoint statements, which ends the callback early.
  // Wrong cases do not appear here, as they are recorded by the EXPECT checks in the loop.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE((*journal)->Close());
}

}  // namespace
}  // namespace qb::gamehost
