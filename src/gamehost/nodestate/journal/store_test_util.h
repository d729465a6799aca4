// Helpers of the journal store's own tests: journals built at an older schema
// version, and rows to fill every table that exists at a version. The
// journal's place is the shared fixture's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite/migrate.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/migrations.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost::storetest {

using ::qb::gamehost::fixtures::JournalPath;

// A database at path holding migrations 1..version and nothing else, as an
// older build left it.
inline sqlite::Connection BuildAtVersion(const std::string& path, std::int64_t version) {
  // SQLite creates the database file but not the directories above it, so the parent path has to
  // exist before the connection is opened.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto conn = sqlite::Connection::Open(path);
  // The function returns a value, and GoogleTest's ASSERT macros work only in functions returning
  // void, so failures are recorded with ADD_FAILURE.
  if (!conn) ADD_FAILURE() << conn.error().Message();
  auto all = JournalMigrations();
  // The migrations are recorded under the journal's own ledger name. Code that later migrates this
  // file with the same ledger finds 1..version already applied and continues from there, which is
  // what an upgrade test needs; under another name it would start again from the first.
  sqlite::MigrateOptions options{.ledger = {.table = std::string(kJournalMigrationLedger)}};
  // Takes the leading part of the list: version 3 applies the elements at indexes 0, 1 and 2. This
  // relies on the list being in version order from 1 without gaps, so that count and version
  // agree, and version must not be larger than the list.
  auto report = sqlite::Migrate(*conn, all.first(static_cast<std::size_t>(version)), options);
  if (!report) ADD_FAILURE() << report.error().Message();
  // The open connection moves to the caller, who can insert rows through it at the old version and
  // must let go of it when done.
  return std::move(*conn);
}

// One row for a table, insertable from the version that created the table
// on (columns named, so columns added later take their defaults).
struct FixtureRow {
  // The lowest version at which the statement works, which can be later than the one that created
  // its table. command_journal has rows from version 1, yet its rows with command types 25 and 26
  // are marked 41 and 42, and a command_sequence_tombstones row is marked 35 although that table
  // already has rows at 8.
  std::int64_t since;
  // A complete statement with its values written in and nothing left to bind. It is an owned
  // string because some entries are joined at run time, such as those that repeat a character 64
  // times.
  std::string sql;
};

// Rows for every table of the schema, parents before children. Tables filled
// by a migration itself (40) have none.
inline const std::vector<FixtureRow>& FixtureRows() {
  // Built on the first call and kept for the life of the program. When adding a row, put it after
  // the rows it refers to and give it unused keys: for host-a the commands hold sequences 1, 2, 3,
  // 6 and 7 and the tombstones 4 and 5. A statement without a column list must supply a value for
  // every column of its table, so a migration that adds a column to such a table makes its row
  // here fail until the columns are named.
  static const std::vector<FixtureRow> rows = {
      {1, "INSERT INTO host_watermarks(host_id,last_accepted_sequence,last_acknowledged_sequence,desired_revision,"
          "actual_revision,applied_fence_revision,desired_json,desired_sha256) "
          "VALUES('host-a',9,3,2,1,4,x'7b7d',zeroblob(32))"},
      {1, "INSERT INTO host_watermarks(host_id) VALUES('host-b')"},
      {1, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
          "safety_critical,command_json,command_sha256) VALUES('cmd-1','host-a',1,1,3,'inst-1',0,0,x'7b2231227d',zeroblob(32))"},
      {1, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
          "safety_critical,command_json,command_sha256,execution_state,checkpoint_stage,checkpoint_progress,"
          "checkpoint_irreversible,checkpoint_sha256,checkpoint_reached_at) "
          "VALUES('cmd-2','host-a',2,16,2,'root-1',0,0,x'7b2232227d',zeroblob(32),2,'COPYING',40,1,randomblob(32),1000)"},
      {1, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
          "safety_critical,command_json,command_sha256,execution_state,result_json,result_sha256,terminal_state,"
          "terminal_at,acknowledged_at) VALUES('cmd-3','host-a',3,13,5,'inst-1',4,1,x'7b2233227d',zeroblob(32),3,"
          "x'7b7d',randomblob(32),1,2000,3000)"},
      {1, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
          "safety_critical,command_json,command_sha256) VALUES('cmd-b1','host-b',1,4,1,'inst-2',0,0,x'7b7d',zeroblob(32))"},
      {2, "INSERT INTO occurrence_journal VALUES('occ-1','sched-1',2,'inst-1',zeroblob(32),'SUCCEEDED',x'7b7d',zeroblob(32),"
          "5000,5000,1)"},
      {2, "INSERT INTO operation_checkpoints VALUES('MAINTENANCE','game-update-1',zeroblob(32),'RUNNING',"
          "CAST('{\"Instance\":{\"instance_id\":\"inst-1\"}}' AS BLOB),zeroblob(32),10,1)"},
      {2, "INSERT INTO backup_index VALUES('bk-1','op-1','repo-1','inst-1','MANUAL','READY','a/b.zip',zeroblob(32),10,2,"
          "30,x'7b7d',zeroblob(32),100,200)"},
      {2, "INSERT INTO repository_authorization VALUES('repo-1',1,'/r','d','v','dir','acl',x'7b7d',zeroblob(32),5)"},
      {3, "INSERT INTO instance_deletion_journal VALUES('cmd-3','inst-1',zeroblob(32),x'7b7d',zeroblob(32))"},
      {3, "INSERT INTO instance_deletion_summaries VALUES('cmd-9','inst-9',zeroblob(32),zeroblob(32),77)"},
      {3, "INSERT INTO instance_data_references VALUES('ref-1','inst-4')"},
      {4, "INSERT INTO instance_runtime(instance_id,committed_memory_bytes,port_bundle_json,port_bundle_sha256) "
          "VALUES('inst-1',1073741824,x'7b7d',zeroblob(32))"},
      {4, "INSERT INTO instance_runtime(instance_id) VALUES('inst-2')"},
      {4, "INSERT INTO runtime_port_leases VALUES('inst-1','UDP',27015,'game','bundle-1')"},
      {6, "INSERT INTO node_identity(singleton_id,installation_id,node_id,host_id,binding_state,credential_epoch,"
          "signing_secret_ref,authentication_secret_ref,agreement_secret_ref,created_at,updated_at) "
          "VALUES(1,'inst-id','host-a','host-a','BOUND',2,'s','a','g',1,2)"},
      {7, "INSERT INTO installed_credential_pair(singleton_id,host_id,node_id,owner_account_id,owner_profile_id,"
          "credential_epoch,authentication_secret_ref,bundle_json,bundle_sha256,control_fingerprint,"
          "transfer_fingerprint,control_endpoint,transfer_endpoint,expires_at,installed_at) "
          "VALUES(1,'host-a','host-a','acct','prof',2,'a',x'7b7d',zeroblob(32),zeroblob(32),zeroblob(32),'c:1','t:2',9,1)"},
      {7, "INSERT INTO public_trust_state VALUES(1,x'7b7d',zeroblob(32),3)"},
      {8, "INSERT INTO command_sequence_tombstones VALUES('host-a',4,'cmd-4','COMMAND_EXPIRED',2,1500)"},
      {8, "INSERT INTO command_sequence_tombstones VALUES('host-b',2,'cmd-b2','PERMISSION_REVOKED',1,1600)"},
      {9, "INSERT INTO instance_active_config VALUES('inst-1',3,'adapter','schema',x'7b7d',x'7b7d',zeroblob(32),10)"},
      {9, "INSERT INTO instance_active_secrets VALUES('inst-1','password',3,1,zeroblob(32),zeroblob(17),zeroblob(32))"},
      {10, "INSERT INTO instance_installed_state(instance_id,installed_adapter_revision,updated_at_unix_ms) "
           "VALUES('inst-1','rev-2',10)"},
      {11, "INSERT INTO storage_root_state VALUES(1,'root-1',3,'/srv/qb','dev:ino','READY',NULL,NULL,'/old','old:id',10)"},
      {12, "INSERT INTO instance_mod_states VALUES('inst-1','mod-1',x'7b7d',zeroblob(32))"},
      {12, "INSERT INTO mod_item_operations VALUES('cmd-1','inst-1','mod-1','PREPARED',x'7b7d',zeroblob(32))"},
      {12, "INSERT INTO mod_content_audit VALUES('cmd-1','inst-1','mod-1','abc',5,'',7)"},
      {13, "INSERT INTO mod_load_operations VALUES('cmd-1','inst-1',zeroblob(32),x'7b7d',zeroblob(32))"},
      {14, "INSERT INTO actual_wire_observations VALUES('inst-1',2,99)"},
      {15, "INSERT INTO mod_update_batches VALUES('cmd-1','inst-1','APPLYING',zeroblob(32),x'7b7d',zeroblob(32))"},
      {16, "INSERT INTO actual_observation_sequences VALUES('host-a',4,zeroblob(32))"},
      {18, "INSERT INTO pending_credential_rotation(singleton_id,node_kind,host_id,node_id,owner_account_id,"
           "owner_profile_id,requested_epoch,csr_der,csr_sha256,new_authentication_secret_ref,created_at) "
           "VALUES(1,'LOCAL','host-a','host-a','acct','prof',2,x'3082',zeroblob(32),'n',5)"},
      {19, "INSERT INTO network_snapshot_state VALUES(1,'host-a','host-a','acct','digest',2,'svc','room-1',5,1,0,"
           "'ACTIVE',100,200,300,CAST('{\"schema_version\":3,\"config_version\":7}' AS BLOB),'cafe','key-1',"
           "x'7b2273223a317d',zeroblob(32),150)"},
      {19, "INSERT INTO network_key_state VALUES('network','ref',zeroblob(32),1)"},
      {20, "INSERT INTO node_update_state VALUES(1,'rel-1',zeroblob(32),'PATCH','OBSERVING','2.0','1.0',zeroblob(32),"
           "'pkg',10,40,43,9,3,2,1,4,1000,1100,1200,NULL,NULL,NULL,NULL,50)"},
      {21, "INSERT INTO instance_save_measurements VALUES('inst-1','host-a',4096,8)"},
      {22, "INSERT INTO backup_repository_inventory VALUES('repo-1',x'7b7d',zeroblob(32),9)"},
      {22, "INSERT INTO backup_quarantine VALUES('q/a','a',10,20)"},
      {24, "INSERT INTO desktop_repository_selection VALUES(1,'repo-1','S-1-22-1-1000','acct','host-a','AUTHORIZED',1,"
           "'op-7',zeroblob(32))"},
      {25, "INSERT INTO desktop_storage_jobs(job_id,host_id,request_sha256,expected_revision,target_identity,state,"
           "created_at) VALUES('job-1','host-a',zeroblob(32),3,'dev:ino','SUCCEEDED',1700000000)"},
      {26, "INSERT INTO instance_storage_bindings(instance_id,host_id,sequence,state,record_json) "
           "VALUES('inst-1','host-a',2,'BOUND',CAST('{\"Binding\":{\"candidate_id\":\"c1\"}}' AS BLOB))"},
      {26, "INSERT INTO instance_storage_retained VALUES('ds-1','inst-1')"},
      {27, "INSERT INTO instance_deletion_progress VALUES('cmd-3',2,zeroblob(32))"},
      {28, "INSERT INTO tool_inventory VALUES('" + std::string(64, 'a') + "','TEMURIN_JDK','windows-amd64','21',21,"
           "'bin/java','FORBIDDEN',5,'21.0.1',zeroblob(32),6)"},
      {29, "INSERT INTO instance_game_installations VALUES('inst-1','game-1','rel-1','" + std::string(36, 'r') +
           "','prof','READY',1,NULL,'op-1',5,6)"},
      {29, "INSERT INTO game_deployment_journal(operation_id,instance_id,game_id,release_id,source_id,source_revision,"
           "platform_id,phase,activated,receipt_recorded,receipt_json,created_at,updated_at) "
           "VALUES('cmd-1','inst-1','pending-x','rel-1','src',1,'windows-amd64','ACTIVATING',1,1,x'7b7d',5,6)"},
      {29, "INSERT INTO game_deployment_moves(operation_id,move_seq,kind,source_path,target_path,state,recorded_at) "
           "VALUES('cmd-1',1,'PLACE_PAYLOAD','/a','/b','INTENT',7)"},
      {30, "INSERT INTO game_adapter_revision_registry(adapter_sha256) VALUES('" + std::string(64, 'b') + "')"},
      {31, "INSERT INTO instance_directory_deletions_v2(command_id,instance_id,intent_sha256,record_json,"
           "record_sha256,batches_sha256) VALUES('cmd-3','inst-1',zeroblob(32),x'7b7d',zeroblob(32),zeroblob(32))"},
      {31, "INSERT INTO instance_directory_deletion_entries_v2 VALUES('cmd-3',0,x'7b7d',zeroblob(32))"},
      {31, "INSERT INTO instance_directory_deletion_batches_v2 VALUES('cmd-3',1,0,1,'PREPARED',x'7b7d',zeroblob(32))"},
      {31, "INSERT INTO resource_data_references VALUES('BACKUP','bk-1','ref-1')"},
      {33, "INSERT INTO instance_creation_absences(command_id,instance_id,intent_sha256) "
           "VALUES('cmd-2','inst-3',zeroblob(32))"},
      {34, "INSERT INTO instance_direct_deletions(command_id,root) VALUES('cmd-3','/srv/qb/instances/inst-1')"},
      {35, "INSERT INTO instance_creation_stop_fences VALUES('cmd-2','host-a','inst-3','job-3','cmd-1',2)"},
      {35, "INSERT INTO command_sequence_tombstones VALUES('host-a',5,'cmd-5','CREATION_STOP_REQUESTED',2,1700)"},
      {36, "INSERT INTO instance_process_exit_evidence VALUES('inst-1','marker-1',1)"},
      {37, "INSERT INTO network_tunnel_port_state VALUES(1,41641,10,12)"},
      {38, "INSERT INTO steamcmd_bootstrap_bindings VALUES('op-1',x'01',zeroblob(32))"},
      {39, "INSERT INTO instance_creation_revocations VALUES('cmd-1',1800)"},
      {41, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
           "safety_critical,command_json,command_sha256) VALUES('cmd-6','host-a',6,25,3,'inst-1',0,0,x'7b7d',zeroblob(32))"},
      {42, "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
           "safety_critical,command_json,command_sha256) VALUES('cmd-7','host-a',7,26,3,'inst-1',0,0,x'7b7d',zeroblob(32))"},
  };
  // The list is static, so the reference stays valid after the return and callers can iterate it
  // without a copy. Some versions, such as 5 and 17, have no entry; a database built at 5 simply
  // gets the rows of versions 1 to 4.
  return rows;
}

// version should be the one the database was built at. A lower number leaves newer tables empty,
// and a higher one fails on tables or values the schema does not know yet. Call it once per
// database: these are plain INSERTs, and the first row's host_id is unique in host_watermarks, so
// a second call stops there.
inline void InsertFixtureRows(sqlite::Connection& conn, std::int64_t version) {
  for (const auto& row : FixtureRows()) {
    // Skips the row instead of ending the loop, so the list may be ordered by what refers to what
    // and need not be sorted by version. At version 8, for example, the tombstones with sequences
    // 4 and 2 are inserted and the one marked 35 is passed over.
    if (row.since > version) continue;
    Error err = conn.Exec(row.sql);
    // A failure leaves this function at the first bad row, with the earlier rows already inserted,
    // and the SQL in the message tells which entry it was. The calling test goes on running unless
    // it checks HasFatalFailure itself.
    ASSERT_FALSE(err) << row.sql << ": " << err.Message();
  }
}

// The user tables of the database (not SQLite's own).
inline std::vector<std::string> UserTables(sqlite::Connection& conn) {
  std::vector<std::string> names;
  // Indexes, views and triggers also live in sqlite_master, so the type filter keeps only tables.
  // The sqlite_ prefix is reserved by SQLite for its internal tables. The migration ledger is an
  // ordinary table and is therefore part of the result, which a test comparing this list with the
  // tables of FixtureRows has to allow for. Sorting by name makes the lists of two databases
  // directly comparable.
  auto rows = conn.Query(
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // Records a failed query without leaving the function, which has to return a list. The loop
  // tests rows again before using it, so a failed query gives an empty list next to the recorded
  // failure.
  EXPECT_TRUE(rows);
  while (rows && *rows->Step()) names.push_back(*rows->Column<std::string>(0));
  return names;
}

}  // namespace qb::gamehost::storetest
