/*
 * Drives IPCHandler from outside: a test builds an envelope, passes it to Handle with a caller's
 * SID and compares the status, payload field, payload and error that come back. Six fakes write
 * what they were asked to one shared Journal, which shows the order across components and proves
 * that a refused request reached none of them; the game host and Workshop fakes keep their own
 * call lists. HandlerFixture rebuilds these per test over a manual clock and a log capture. The
 * handler keeps the component pointers it was built with, so replacing a pointer needs another
 * build(), while changing a fake's fields works at once.
 */
#include "desktop/service/ipchandler/ipc_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/sync/mutex.h"
#include "base/wire/wire.h"
#include "desktop/ipc/hello.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/ipc_test_payload.h"
#include "desktop/service/stateactor/snapshot_network_fake.h"
#include "modmanager/domain/errors.h"
#include "gamehost/protocol/wire/transfer_binding.h"
#include "support/ed25519_cli.h"
#include "support/log_capture.h"
#include "support/protoc_raw.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using testutil::FakeNetwork;

// Already in the form in which the service passes a SID on, without blanks and in upper case. The
// signing test sends the same SID padded and in lower case and expects this spelling in the
// journal.
const std::string kCaller = "S-1-22-1-1000";
const std::string kProfile = "0190a8f4-0000-7000-8000-00000000000a";
const std::string kDevice = "0190a8f4-0000-7000-8000-0000000000d1";
const std::string kRoom = "0190a8f4-0000-7000-8000-0000000000f1";
const std::string kJob = "0190a8f4-0000-7000-8000-0000000000c1";

// A random source whose Fill always fails and leaves the buffer untouched, so Hello cannot draw a
// session identifier. The handler holds its random source by reference, so an instance has to be
// declared before the handler that uses it.
class failingRandom final : public crypto::RandomSource {
 public:
  Error Fill(std::span<std::uint8_t>) override { return crypto::ErrRandomSource; }
};

using ipc::ipctest::request;

// A payload of text fields, in order of their numbers (1, 2, ...).
encoding::Bytes texts(std::initializer_list<std::string_view> values) {
  encoding::Bytes out;
  // Protobuf field numbers start at 1, so the position of a value in the list is its field number
  // plus nothing else: texts({kProfile, kDevice}) writes the profile as field 1 and the device as
  // field 2. Fields of other kinds, or after a gap, are appended by the caller with explicit
  // numbers, as the diagnostics payload does with text field 1 and varint field 3.
  std::uint32_t field = 1;
  for (std::string_view v : values) wire::AppendStringField(out, field++, v);
  return out;
}

// The high bit of a varint byte says that another byte follows. 0xff has it set and nothing
// follows, so the first field tag is already cut short and no message type can decode this
// payload.
const encoding::Bytes kUndecodable{0xff};

// Checks the rule that a failed answer carries an error and no payload, then hands the error to
// the caller for comparison. Tests that expect success must not call it, since it fails them on
// the status.
ipc::IPCError errorOf(const ipc::Envelope& e) {
  EXPECT_EQ(e.Status, ipc::StatusError);
  EXPECT_EQ(e.PayloadField, 0u);
  EXPECT_TRUE(e.Payload.empty());
  // An envelope without an error yields an empty IPCError instead of reading an unset optional.
  // The caller's comparison then fails with a readable difference, and the remaining checks of the
  // test still run.
  return e.Error.value_or(ipc::IPCError{});
}

// What the fakes were asked, in order, across all of them.
struct Journal {
  // Fakes call this before they look at their error fields, so a call that was made to fail is in
  // the journal too. That is what lets a test tell "asked and refused" from "not asked".
  void Add(std::string entry) {
    sync::MutexLock lock(mu);
    entries.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare or iterate it while a component may
  // still be writing. Entries accumulate for the whole test; there is no reset, hence the checks
  // on back(), on the last three entries or on a size noted before.
  std::vector<std::string> Entries() {
    sync::MutexLock lock(mu);
    return entries;
  }
  sync::Mutex mu;
  std::vector<std::string> entries GUARDED_BY(mu);
};

// Answers with whatever the test put in the public fields; it compares neither the SID nor the
// profile it is given. Ownership failures therefore have to be staged through the error fields or
// through owner and keyOwner. The journal is held by reference and must outlive the fake.
class FakeIdentities final : public IPCIdentities {
 public:
  explicit FakeIdentities(Journal& journal) : journal_(journal) {}
  Result<DeviceIdentity> Ensure(const Context&, std::string_view sid, std::string_view accountID,
                                std::string_view grant, std::string_view name) override {
    // The grant goes into the journal by its length, not its bytes: a grant of 32 characters shows
    // up as "32" between the account and the device name.
    journal_.Add("ensure " + std::string(sid) + " " + std::string(accountID) + " " + std::to_string(grant.size()) +
                 " " + std::string(name));
    if (ensureErr) return Fail(ensureErr);
    return DeviceIdentity{.ProfileID = kProfile, .DeviceID = kDevice, .AuthenticationPublicKeyFingerprint = "SHA256:a",
                          .TunnelPublicKeyFingerprint = "SHA256:t", .CredentialEpoch = 3, .State = "ACTIVE"};
  }
  // Leaves no journal entry, unlike the other methods here. A test of the profile list can look at
  // the answer alone.
  Result<std::vector<DeviceIdentity>> List(const Context&, std::string_view) override { return profiles; }
  Error AuthorizeRemoval(const Context&, std::string_view, std::string_view profileID, std::string_view) override {
    journal_.Add("authorize removal " + std::string(profileID));
    return authorizeErr;
  }
  Error Remove(const Context&, std::string_view, std::string_view profileID, std::string_view) override {
    journal_.Add("remove " + std::string(profileID));
    return removeErr;
  }
  Result<DeviceIdentity> OwnedProfile(const Context&, std::string_view sid, std::string_view profileID) override {
    journal_.Add("owned " + std::string(sid) + " " + std::string(profileID));
    if (ownedErr) return Fail(ownedErr);
    return owner;
  }
  // Key, owner and error travel in one value, and the key and owner are filled in even when keyErr
  // is set. In the "key missing" case the error is the one sign that something is wrong, so the
  // handler has to look at Err before it uses the key.
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context&, std::string_view profileID) override {
    journal_.Add("load key " + std::string(profileID));
    return DevicePrivateKey{.Key = crypto::SecretBytes(key), .Identity = keyOwner, .Err = keyErr};
  }
  Error ensureErr, authorizeErr, removeErr, ownedErr, keyErr;
  std::vector<DeviceIdentity> profiles;
  DeviceIdentity owner, keyOwner;
  encoding::Bytes key;

 private:
  Journal& journal_;
};

// Stands for the control runtime, which the identity operations switch: Activate follows a
// successful Ensure, Deactivate comes between the authorization of a removal and the removal
// itself. The two errors are separate, so either half can fail alone.
class FakeControls final : public ControlRuntime {
 public:
  explicit FakeControls(Journal& journal) : journal_(journal) {}
  Error Activate(std::string_view profileID) override {
    journal_.Add("activate control " + std::string(profileID));
    return activateErr;
  }
  Error Deactivate(std::string_view profileID) override {
    journal_.Add("deactivate control " + std::string(profileID));
    return deactivateErr;
  }
  Error activateErr, deactivateErr;

 private:
  Journal& journal_;
};

// One err field serves the admissions, the cancellation and the pending takeover events alike. A
// test that sets it has to clear it before it expects another method of this fake to succeed.
class FakeRooms final : public IPCRoomSwitches {
 public:
  explicit FakeRooms(Journal& journal) : journal_(journal) {}
  Result<ipcJob> Activate(const Context&, std::string_view, std::string_view profileID, std::string_view roomID,
                          std::uint64_t version, bool takeover, encoding::ByteView clientOperationID,
                          encoding::ByteView) override {
    // Builds entries such as "activate room P R 7 takeover op16": the room version, the word
    // takeover when the flag is set, and the length of the client operation identifier. A lost
    // flag or a dropped identifier changes the text, the latter to op0.
    journal_.Add("activate room " + std::string(profileID) + " " + std::string(roomID) + " " +
                 std::to_string(version) + (takeover ? " takeover" : "") + " op" +
                 std::to_string(clientOperationID.size()));
    if (err) return Fail(err);
    return ipcJob{.ID = kJob, .State = "PRECHECK"};
  }
  Result<ipcJob> Disconnect(const Context&, std::string_view, std::string_view profileID, encoding::ByteView,
                            encoding::ByteView) override {
    journal_.Add("disconnect room " + std::string(profileID));
    if (err) return Fail(err);
    return ipcJob{.ID = kJob, .State = "PRECHECK"};
  }
  Result<ipcJob> Cancel(const Context&, std::string_view, std::string_view jobID) override {
    journal_.Add("cancel room job " + std::string(jobID));
    if (err) return Fail(err);
    // CANCELLING differs on purpose from the CANCELLED of the diagnostics fake. Both return the
    // job identifier they were given, so the state is what shows which component answered a
    // cancellation.
    return ipcJob{.ID = std::string(jobID), .State = "CANCELLING"};
  }
  Result<std::vector<ipc::QueuedEvent>> PendingTakeoverEvents(const Context&, std::string_view,
                                                              encoding::ByteView) override {
    if (err) return Fail(err);
    return std::vector<ipc::QueuedEvent>{{.Type = ipc::EventTakeoverRequired, .ResourceID = "takeover"}};
  }
  Error err;

 private:
  Journal& journal_;
};

// Keeps two errors apart: cancelErr concerns Cancel alone, err the other operations that can fail.
// Cancelling can then report an unknown job, which sends the handler on to the rooms, while the
// rest keeps working.
class FakeDiagnostics final : public IPCDiagnostics {
 public:
  explicit FakeDiagnostics(Journal& journal) : journal_(journal) {}
  Result<ipcJob> Run(const Context&, std::string_view, encoding::ByteView,
                     const ipc::RunDiagnosticsRequest& r) override {
    journal_.Add("run " + r.Scope);
    return job();
  }
  Result<ipcJob> Cancel(const Context&, std::string_view, std::string_view jobID) override {
    journal_.Add("cancel diagnostic job " + std::string(jobID));
    if (cancelErr) return Fail(cancelErr);
    return ipcJob{.ID = std::string(jobID), .State = "CANCELLED"};
  }
  Result<ipcJob> Repair(const Context&, std::string_view, std::string_view scope, bool confirmed,
                        encoding::ByteView, encoding::ByteView) override {
    journal_.Add("repair " + std::string(scope) + (confirmed ? " confirmed" : ""));
    return job();
  }
  Result<ipcJob> BuildPart(const Context&, std::string_view, encoding::ByteView,
                           const ipc::BuildServiceDiagnosticPartRequest& r, encoding::ByteView) override {
    journal_.Add("build part " + r.DiagnosticID);
    return job();
  }
  // The end time changes only when the call succeeds; with err set, the earlier mode stays.
  // Enabling gives a fixed end time with 123 milliseconds in it, so an answer that cut it down to
  // whole seconds would be noticed.
  Error SetSupportMode(const Context&, std::string_view, bool enabled) override {
    journal_.Add(enabled ? "support mode on" : "support mode off");
    if (err) return err;
    until = enabled ? std::optional<Time>(FromUnixMilli(1'700'000'000'123)) : std::nullopt;
    return {};
  }
  // Neither fails nor writes to the journal. The support mode test relies on that when it expects
  // a single support entry although the mode is read twice and set once.
  std::optional<Time> SupportModeUntil() override { return until; }
  Result<std::vector<ipc::QueuedEvent>> PendingEvents(const Context&, std::string_view, encoding::ByteView) override {
    if (err) return Fail(err);
    return std::vector<ipc::QueuedEvent>{{.Type = ipc::EventJobTerminal, .ResourceID = "diagnostic"}};
  }
  Error err, cancelErr;
  std::optional<Time> until;

 private:
  // The common ending of the three operations that start a job. They write their journal entry
  // first and then call this, so err turns them into refusals without hiding that they were asked.
  Result<ipcJob> job() {
    if (err) return Fail(err);
    return ipcJob{.ID = kJob, .State = "QUEUED"};
  }
  Journal& journal_;
};

// The lifecycle requests answer with their own envelopes; the dispatch only
// hands them on.
class FakeLifecycle final : public IPCGameHostLifecycle {
 public:
  explicit FakeLifecycle(Journal& journal) : journal_(journal) {}
  // Notes the payload's size and answers with a one-byte payload in field 49. A two-byte request
  // gives "preflight <sid> 2", and finding that one byte in the handler's answer shows that the
  // envelope was passed through in both directions.
  ipc::Envelope HandlePreflight(const Context&, const std::string& sid, const ipc::Envelope& r) override {
    journal_.Add("preflight " + sid + " " + std::to_string(r.Payload.size()));
    return ipc::Envelope{.Status = ipc::StatusOK, .PayloadField = 49, .Payload = {1}};
  }
  // Records the length of the client operation identifier rather than the payload. An identifier
  // lost on the way through the handler would read 0 where the test expects 16.
  ipc::Envelope HandleDrain(const Context&, const std::string& sid, const ipc::Envelope& r) override {
    journal_.Add("drain " + sid + " " + std::to_string(r.ClientOperationID.size()));
    return ipc::Envelope{.Status = ipc::StatusAccepted, .PayloadField = ipc::JobResponsePayloadField};
  }

 private:
  Journal& journal_;
};

// Answers the summary with a payload field and the unbind without one, and writes a different
// journal entry for each, so the two operations cannot be swapped in the operation table
// unnoticed.
class FakeForeign final : public IPCGameHostForeignBinding {
 public:
  explicit FakeForeign(Journal& journal) : journal_(journal) {}
  ipc::Envelope HandleGetForeignBindingSummary(const Context&, const std::string& sid, const ipc::Envelope&) override {
    journal_.Add("foreign summary " + sid);
    return ipc::Envelope{.Status = ipc::StatusOK, .PayloadField = 74};
  }
  ipc::Envelope HandleUnbindForeignLocalGameHost(const Context&, const std::string& sid, const ipc::Envelope&) override {
    journal_.Add("foreign unbind " + sid);
    return ipc::Envelope{.Status = ipc::StatusOK};
  }

 private:
  Journal& journal_;
};

// A local game host that answers each request with an empty success and
// notes which method served it, owns no job but the one it is told of, and
// has the node's capability names as given.
class FakeGameHost final : public IPCLocalGameHost {
 public:
  // Each override passes a label of its own to served(), which adds the operation number of the
  // request. A table row wired to the wrong method therefore yields a mismatched pair, such as
  // "bind" next to the number of another operation.
  ipc::Envelope GetLocalGameHostState(const IPCGameHostCall& c) override { return served("state", c); }
  ipc::Envelope BindLocalGameHost(const IPCGameHostCall& c) override { return served("bind", c); }
  ipc::Envelope AuthorizeBackupRepository(const IPCGameHostCall& c) override { return served("authorize", c); }
  ipc::Envelope GetBackupRepository(const IPCGameHostCall& c) override { return served("repository", c); }
  ipc::Envelope RevokeBackupRepository(const IPCGameHostCall& c) override { return served("revoke", c); }
  ipc::Envelope ListGameHostStorageRoot(const IPCGameHostCall& c) override { return served("storage root", c); }
  ipc::Envelope ChangeGameHostStorageRoot(const IPCGameHostCall& c) override { return served("change root", c); }
  ipc::Envelope ExportManagedDataItem(const IPCGameHostCall& c) override { return served("export", c); }
  ipc::Envelope ResetLocalGameHost(const IPCGameHostCall& c) override { return served("reset", c); }
  ipc::Envelope InstanceStorage(const IPCGameHostCall& c) override { return served("instance storage", c); }
  ipc::Envelope ReadInstanceConsole(const IPCGameHostCall& c) override { return served("console", c); }
  ipc::Envelope ReadInstanceInstallDirectory(const IPCGameHostCall& c) override { return served("install dir", c); }
  ipc::Envelope ReadModInstallDirectory(const IPCGameHostCall& c) override { return served("mod dir", c); }
  // nullopt means that the job is not the game host's, which is no failure: the handler goes on
  // and finally reports the job as not found. An envelope, in contrast, is the final answer to the
  // cancellation.
  std::optional<ipc::Envelope> CancelLocalJob(const Context&, const std::string&, std::string_view jobID) override {
    if (jobID != exportJob) return std::nullopt;
    return ipc::Envelope{.Status = ipc::StatusOK, .PayloadField = ipc::JobResponsePayloadField,
                         .Payload = ipc::MarshalJobResponse(jobID, "CANCELLED")};
  }
  // Returns the list as it is at the time of the call. A name that a test adds later therefore
  // appears in the next Hello, as long as the handler asks again and keeps no list of its own.
  std::vector<std::string> Capabilities() const override { return capabilities; }

  std::vector<std::string> capabilities;
  std::string exportJob;
  // "<method> <operation>" per request served.
  std::vector<std::string> calls;

 private:
  // The number is taken from the request inside the call, so it also shows that the handler passed
  // on the envelope it received. The list has no lock, which suits tests that call Handle from
  // their own thread.
  ipc::Envelope served(const std::string& method, const IPCGameHostCall& c) {
    calls.push_back(method + " " + std::to_string(c.request.Operation));
    return ipc::Envelope{.Status = ipc::StatusOK};
  }
};

using Captured = ::qb::test::CapturedRecord;
using CaptureHandler = ::qb::test::LogCapture;

// Keeps the attributes in the order in which they were logged. Tests compare the whole list, so a
// new, missing or moved attribute fails them, not just a wrong value.
std::vector<std::string> keysOf(const Captured& c) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.attrs) keys.push_back(k);
  return keys;
}
// Gives the value of the first attribute with this key. The marker for a missing key keeps it
// apart from an attribute that was logged with an empty value, which a plain empty string could
// not do.
std::string valueOf(const Captured& c, std::string_view key) {
  for (const auto& [k, v] : c.attrs) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Holds the collaborators as replaceable members and the handler built from them. To test an
// absent component, set its member to null and call build() again; the fakes, the journal and the
// captured logs carry over.
struct HandlerFixture : ::testing::Test {
  void SetUp() override { build(); }
  // On the fixture's manual clock, so logged durations and expiry windows
  // do not depend on how fast the machine runs.
  void build() {
    // The game host and the Workshop handoff are not passed here, and the lifecycle and foreign
    // binding members are null until a test sets them. Requests for these components answer
    // "OPERATION_NOT_READY" in a freshly set up fixture.
    auto built = NewIPCHandlerWithDiagnostics({.state = state,
                                               .identities = identities,
                                               .controls = controls,
                                               .rooms = rooms,
                                               .diagnostics = diagnostics,
                                               .gameHostLifecycle = lifecycle,
                                               .gameHostForeign = foreign,
                                               .logger = log::Logger(logs)},
                                              clock);
    ASSERT_TRUE(built) << built.error().Message();
    handler = *built;
  }
  ipc::Envelope call(ipc::Envelope e) { return handler->Handle(Background(), kCaller, std::move(e)); }
  // The state actor and the handler made again, the actor over the network.
  void buildWithNetwork(std::shared_ptr<SnapshotNetworkRole> network) {
    // The state actor is replaced, not changed. Call this before SetForegroundSID and
    // Resynchronize: what was set on the earlier actor is not handed to the new one, and the
    // request would be judged as if nobody were signed in.
    auto made = NewStateActor(clock, {.network = std::move(network)});
    ASSERT_TRUE(made) << made.error().Message();
    state = std::move(*made);
    build();
  }

  // Members are initialised in the order of declaration and destroyed in reverse. The clock and
  // the journal come first because the state actor, the handler and the fakes below them are given
  // references to them; moving either further down would hand out a reference to an object not yet
  // constructed.
  ManualClock clock;
  Journal journal;
  std::shared_ptr<StateActor> state = NewStateActor(clock);
  std::shared_ptr<FakeIdentities> identities = std::make_shared<FakeIdentities>(journal);
  std::shared_ptr<FakeControls> controls = std::make_shared<FakeControls>(journal);
  std::shared_ptr<FakeRooms> rooms = std::make_shared<FakeRooms>(journal);
  std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>(journal);
  std::shared_ptr<FakeLifecycle> lifecycle;
  std::shared_ptr<FakeForeign> foreign;
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  std::shared_ptr<IPCHandler> handler;
};

TEST(IPCHandlerMappers, TablesInOrderWithWrappedSentinels) {
  // One row checks one error against one mapper. The mapper is part of the row because the same
  // error has a different code in each table: ErrIdentityAuthorization becomes
  // DIAGNOSTIC_NOT_AUTHORIZED, ROOM_ACTIVATION_NOT_AUTHORIZED or DEVICE_IDENTITY_MISMATCH,
  // depending on the operation that met it.
  struct Case {
    ipc::Envelope (*mapper)(const Error&);
    Error err;
    ipc::ErrorCategory category;
    std::string code, key;
    bool retryable;
  };
  // An error that no table lists. It reaches the fallback of a mapper, which has to be a retryable
  // "unavailable" answer that gives away nothing of the error's own text.
  const Error other = Error::New("disk on fire");
  // The %w keeps the original error in the chain under new words. Components return errors with
  // such context added, so a mapper that compared errors directly instead of searching the chain
  // would send known errors to its fallback.
  auto wrapped = [](const Error& e) { return Wrap(e, "start job: %w"); };
  // The categories are written as plain numbers. They go over the wire, so a renumbered
  // ipc::ErrorCategory must fail here, which comparisons by enumerator name would not notice.
  const std::vector<Case> cases = {
      {ipcDiagnosticError, ErrDiagnosticCapacity, 5, "DIAGNOSTIC_CAPACITY", "error.diagnostic_capacity", true},
      {ipcDiagnosticError, wrapped(ErrDiagnosticJobNotFound), 4, "DIAGNOSTIC_JOB_NOT_FOUND", "error.not_found", false},
      {ipcDiagnosticError, ErrDiagnosticJobCommitted, 3, "JOB_ALREADY_COMMITTED", "error.job_already_committed", false},
      {ipcDiagnosticError, ErrIdentityAuthorization, 2, "DIAGNOSTIC_NOT_AUTHORIZED", "error.authorization", false},
      {ipcDiagnosticError, other, 5, "DIAGNOSTIC_UNAVAILABLE", "error.diagnostic_unavailable", true},
      {ipcRoomSwitchError, ErrTakeoverConfirmationRequired, 3, "TAKEOVER_REQUIRED", "error.takeover_required", false},
      {ipcRoomSwitchError, wrapped(ErrRoomSwitchBusy), 3, "ROOM_SWITCH_IN_PROGRESS", "error.room_switch_in_progress",
       true},
      {ipcRoomSwitchError, ErrRoomJobCommitted, 3, "JOB_ALREADY_COMMITTED", "error.job_already_committed", false},
      {ipcRoomSwitchError, ErrRoomJobNotFound, 4, "ROOM_JOB_OR_IDENTITY_NOT_FOUND", "error.not_found", false},
      {ipcRoomSwitchError, wrapped(ErrIdentityNotFound), 4, "ROOM_JOB_OR_IDENTITY_NOT_FOUND", "error.not_found", false},
      {ipcRoomSwitchError, ErrIdentityAuthorization, 2, "ROOM_ACTIVATION_NOT_AUTHORIZED", "error.authorization", false},
      {ipcRoomSwitchError, other, 5, "ROOM_SWITCH_UNAVAILABLE", "error.room_switch_unavailable", true},
      // The first matching row wins when a join carries two known errors.
      {ipcRoomSwitchError, Join(ErrIdentityAuthorization, ErrRoomSwitchBusy), 3, "ROOM_SWITCH_IN_PROGRESS",
       "error.room_switch_in_progress", true},
      {ipcMeasurementError, ErrMeasureRequestInvalid, 1, "MEASURE_REQUEST_INVALID", "error.measure_request_invalid",
       false},
      {ipcMeasurementError, ErrMeasurementAdmissionBusy, 3, "MEASUREMENT_ADMISSION_BUSY",
       "error.measurement_admission_busy", true},
      {ipcMeasurementError, ErrMeasurementCallerMismatch, 2, "MEASUREMENT_CALLER_MISMATCH",
       "error.measurement_caller_mismatch", false},
      {ipcMeasurementError, wrapped(ErrNetworkNotActive), 3, "NETWORK_NOT_ACTIVE", "error.network_not_active", true},
      {ipcMeasurementError, ErrMeasurementInProgress, 3, "MEASUREMENT_IN_PROGRESS", "error.measurement_in_progress",
       true},
      {ipcMeasurementError, ErrMeasurementTargetsChanged, 3, "MEASUREMENT_TARGETS_CHANGED",
       "error.measurement_targets_changed", true},
      {ipcMeasurementError, ErrMeasurementDeadlineExpired, 6, "MEASUREMENT_DEADLINE_EXPIRED",
       "error.measurement_deadline_expired", true},
      {ipcMeasurementError, ErrMeasurementTimeout, 5, "MEASUREMENT_TIMEOUT", "error.measurement_timeout", true},
      {ipcMeasurementError, ErrMeasurementUnavailable, 5, "MEASUREMENT_UNAVAILABLE", "error.measurement_unavailable",
       true},
      {ipcMeasurementError, other, 5, "MEASUREMENT_UNAVAILABLE", "error.measurement_unavailable", true},
      {ipcIdentityError, ErrIdentityNotFound, 4, "DEVICE_IDENTITY_NOT_FOUND", "error.device_identity_not_found", false},
      {ipcIdentityError, wrapped(ErrIdentityAuthorization), 2, "DEVICE_IDENTITY_MISMATCH",
       "error.device_identity_mismatch", false},
      {ipcIdentityError, ErrIdentityRequiresRegistration, 5, "DEVICE_IDENTITY_UNAVAILABLE",
       "error.device_identity_unavailable", true},
  };
  for (const Case& c : cases) {
    ipc::Envelope e = c.mapper(c.err);
    // Compares the complete error. The expected value sets no retry delay, so a mapper that added
    // one to an error other than the rate limit would fail as well.
    EXPECT_EQ(errorOf(e), (ipc::IPCError{.Category = c.category, .Code = c.code, .MessageKey = c.key,
                                         .Retryable = c.retryable}))
        << c.err.Message();
  }

  // The delay is rounded up to whole milliseconds: 2 s + 1 ns is 2000.000001 ms and becomes 2001.
  // Rounded down, a client that waited exactly as told would return before the limit had passed.
  // The error is wrapped as well, so the delay has to be found through the chain.
  ipc::Envelope limited = ipcMeasurementError(wrapped(newMeasurementRateLimitError(2s + 1ns)));
  EXPECT_EQ(errorOf(limited), (ipc::IPCError{.Category = 3, .Code = "MEASUREMENT_RATE_LIMITED",
                                             .MessageKey = "error.measurement_rate_limited", .Retryable = true,
                                             .RetryAfterMilliseconds = 2001u}));
}

TEST(IPCHandler, HelloAnswersTheServiceVersionProtocolAndCapabilities) {
  // With no component attached, Hello still succeeds. It is the request that opens a session, so
  // it must not depend on the state actor; the network revision is simply 0 then.
  IPCHandler handler(SystemClockInstance());
  ipc::Envelope first = handler.Handle(Background(), kCaller, request(ipc::OperationHello));
  ASSERT_EQ(first.Status, ipc::StatusOK);
  EXPECT_FALSE(first.Error);
  EXPECT_EQ(first.PayloadField, 21u);
  auto reply = ipc::UnmarshalHelloResponse(first.Payload);
  ASSERT_TRUE(reply) << reply.error().Message();
  // The version and the protocol minor are spelled out, so this test has to be changed together
  // with them. Raising the project's version or adding a protocol minor is meant to be noticed
  // here.
  EXPECT_EQ(reply->ServiceVersion, "0.1.2");
  EXPECT_EQ(reply->ProtocolMajor, 1u);
  EXPECT_EQ(reply->ProtocolMinor, 20u);
  EXPECT_EQ(reply->NetworkRevision, 0u);
  EXPECT_EQ(reply->SessionID.size(), 16u);
  // The five names offered whatever is attached. The comparison covers their order too; names that
  // depend on a component are added behind them.
  EXPECT_EQ(reply->Capabilities,
            (std::vector<std::string>{"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                                      "peer-measurement-v1"}));

  ipc::Envelope second = handler.Handle(Background(), kCaller, request(ipc::OperationHello));
  auto again = ipc::UnmarshalHelloResponse(second.Payload);
  ASSERT_TRUE(again);
  EXPECT_NE(again->SessionID, reply->SessionID) << "each Hello gets a fresh session ID";

  Journal journal;
  // Attaching the state actor and the identities adds exactly one name. The request for a
  // signature needs the identities, so a client is told of it only when a signature can be given.
  IPCHandler withIdentities(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()),
                                                 .identities = std::make_shared<FakeIdentities>(journal)},
                            SystemClockInstance());
  auto signing = ipc::UnmarshalHelloResponse(withIdentities.Handle(Background(), kCaller,
                                                                   request(ipc::OperationHello)).Payload);
  ASSERT_TRUE(signing);
  // The count is asserted before back() is read, since calling back() on an empty vector is
  // undefined. Six is the five basic names plus the signing one.
  ASSERT_EQ(signing->Capabilities.size(), 6u);
  EXPECT_EQ(signing->Capabilities.back(), "transfer-endpoint-signing-v1");
}

// Cancelling works with the game host alone, although neither diagnostics nor rooms are attached.
// The game host is asked for its export jobs; when it disowns the identifier, the answer is a
// final "not found" and not the retryable "OPERATION_NOT_READY" that a handler without any of
// these components gives.
TEST(IPCHandler, CancelWithOnlyAGameHostAnswersItsExportOrJobNotFound) {
  auto gameHost = std::make_shared<FakeGameHost>();
  gameHost->exportJob = kJob;
  IPCHandler handler(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()), .gameHost = gameHost},
                     SystemClockInstance());
  ipc::Envelope cancelled =
      handler.Handle(Background(), kCaller, request(ipc::OperationCancelJob, texts({kJob})));
  ASSERT_EQ(cancelled.Status, ipc::StatusOK);
  EXPECT_EQ(cancelled.Payload, ipc::MarshalJobResponse(kJob, "CANCELLED"));
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, request(ipc::OperationCancelJob, texts({"0190a8f4-0000-7000-8000-0000000000c2"})))),
            (ipc::IPCError{.Category = ipc::ErrorNotFound, .Code = "DIAGNOSTIC_JOB_NOT_FOUND",
                           .MessageKey = "error.not_found", .Retryable = false}));
}

// A Hello without a session identifier would be of no use, so the failed draw becomes an error
// answer and no partly filled reply is sent. The error is marked not retryable.
TEST(IPCHandler, HelloWithoutRandomnessIsAnInternalError) {
  failingRandom random;
  IPCHandler handler(SystemClockInstance(), random);
  ipc::Envelope e = handler.Handle(Background(), kCaller, request(ipc::OperationHello));
  EXPECT_EQ(errorOf(e), (ipc::IPCError{.Category = ipc::ErrorInternal, .Code = "SESSION_ID_UNAVAILABLE",
                                       .MessageKey = "error.internal", .Retryable = false}));
}

TEST(IPCHandler, HealthNeedsNothing) {
  IPCHandler handler(SystemClockInstance());
  // The two bytes are field 1 with the varint 1: the tag is 1 shifted left by three bits, 0x08.
  // The health answer is the same as for an empty request, so a payload does not disturb it.
  ipc::Envelope e = handler.Handle(Background(), kCaller, request(ipc::OperationGetHealth, {0x08, 0x01}));
  ASSERT_EQ(e.Status, ipc::StatusOK);
  EXPECT_EQ(e.PayloadField, 23u);
  // protoc reads the bytes without a schema. This checks the encoding against an independent
  // decoder, whereas the project's own decoder could share a mistake with its encoder.
  EXPECT_EQ(qb::test::ProtocDecodeRaw(e.Payload), "1: \"service=running;ipc=ok\"\n");
}

TEST(IPCHandler, NothingAttachedIsNotReady) {
  const ipc::IPCError notReady{.Category = ipc::ErrorUnavailable, .Code = "OPERATION_NOT_READY",
                               .MessageKey = "error.operation_not_ready", .Retryable = true};
  IPCHandler handler(SystemClockInstance());
  Journal journal;
  // The range includes numbers that belong to no operation, such as 0 and 46. They get the same
  // retryable answer as an operation whose component is absent, so a client cannot tell the two
  // apart by the error.
  for (ipc::Operation op = 0; op <= 50; ++op) {
    // A transfer signing request, a bind or reset of the local game host, a
    // console read and the Workshop handoff are judged before readiness
    // (tested below and with the game host).
    if (op == ipc::OperationHello || op == ipc::OperationGetHealth || op == ipc::OperationSignTransferEndpoint ||
        op == ipc::OperationBindLocalGameHost || op == ipc::OperationResetLocalGameHost ||
        op == ipc::OperationReadInstanceConsole || (op >= 40 && op <= 45)) {
      continue;
    }
    EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, request(op))), notReady) << op;
  }
  // The factory insists on a state actor, whereas the constructor used elsewhere in these tests
  // takes any set of components. The refusal comes back as an error of the Result, and no handler
  // is built.
  auto refused = NewIPCHandlerWithDiagnostics({.identities = std::make_shared<FakeIdentities>(journal)},
                                              SystemClockInstance());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "state actor is required");
}

// Sends three empty requests to a handler without components. Bind and reset are refused for their
// content, since their rows decode before readiness is asked; the state query has nothing to
// refuse beforehand and so reports the absent game host.
TEST(IPCHandler, LocalGameHostRequestsAreDecodedBeforeReadiness) {
  IPCHandler handler(SystemClockInstance());
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, request(ipc::OperationBindLocalGameHost))).Code,
            "GAME_HOST_BIND_REQUEST_INVALID");
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, request(ipc::OperationResetLocalGameHost))).Code,
            "GAME_HOST_RESET_REQUEST_INVALID");
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, request(ipc::OperationGetLocalGameHostState))).Code,
            "OPERATION_NOT_READY");
}

TEST_F(HandlerFixture, OperationsWithoutACaseAreNotReadyWithEverythingAttached) {
  for (ipc::Operation op : {0u, 12u, 15u, 18u, 46u, 47u}) {
    EXPECT_EQ(errorOf(call(request(op))).Code, "OPERATION_NOT_READY") << op;
  }
  // The answer is given without asking a component. With a working set attached, a number that
  // slipped through to a neighbouring operation would leave an entry here.
  EXPECT_TRUE(journal.Entries().empty());
}

// A malformed request has to end in a validation error that is not retryable, because sending the
// same bytes again cannot help. Each operation has its own code, while the message key is shared.
TEST_F(HandlerFixture, UndecodableRequestsNeverReachTheComponents) {
  const std::vector<std::pair<ipc::Operation, std::string>> cases = {
      {ipc::OperationEnsureDeviceIdentity, "DEVICE_IDENTITY_REQUEST_INVALID"},
      {ipc::OperationRemoveDeviceIdentity, "DEVICE_IDENTITY_REQUEST_INVALID"},
      {ipc::OperationActivateRoom, "ROOM_ACTIVATION_REQUEST_INVALID"},
      {ipc::OperationDisconnectRoom, "ROOM_DISCONNECT_REQUEST_INVALID"},
      {ipc::OperationRunDiagnostics, "DIAGNOSTIC_REQUEST_INVALID"},
      {ipc::OperationCancelJob, "JOB_CANCEL_REQUEST_INVALID"},
      {ipc::OperationRepairOwnedNetworkResources, "REPAIR_REQUEST_INVALID"},
      {ipc::OperationBuildServiceDiagnosticPart, "DIAGNOSTIC_EXPORT_REQUEST_INVALID"},
      {ipc::OperationSetSupportMode, "SUPPORT_MODE_REQUEST_INVALID"},
      {ipc::OperationGetSupportMode, "SUPPORT_MODE_REQUEST_INVALID"},
  };
  for (const auto& [op, code] : cases) {
    EXPECT_EQ(errorOf(call(request(op, kUndecodable))),
              (ipc::IPCError{.Category = ipc::ErrorValidation, .Code = code, .MessageKey = "error.validation_failed",
                             .Retryable = false}))
        << op;
  }
  // Stands apart from the table because a measurement has its own message key in addition to its
  // own code.
  ipc::IPCError measure = errorOf(call(request(ipc::OperationMeasurePeers, kUndecodable)));
  EXPECT_EQ(measure, (ipc::IPCError{.Category = ipc::ErrorValidation, .Code = "MEASURE_REQUEST_DECODE_FAILED",
                                    .MessageKey = "error.measure_request_decode_failed", .Retryable = false}));
  EXPECT_TRUE(journal.Entries().empty());

  // Rooms and measurements log the refusal with the decoder's own words.
  auto records = logs->Records();
  // Eleven requests were refused, but only the room activation, the room disconnection and the
  // measurement log a refusal. The records follow the order of the calls, so the measurement, sent
  // after the loop, is the last.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(valueOf(records[0], "stage"), "decode");
  EXPECT_EQ(valueOf(records[1], "error_id"), "ROOM_DISCONNECT_REQUEST_INVALID");
  EXPECT_EQ(records[2].message, "连接测量受理结果");
  EXPECT_EQ(records[2].level, log::Level::Warn);
  EXPECT_EQ(valueOf(records[2], "stage"), "service_decode");
  // The number of peers is known only after decoding. A request that fails before that is logged
  // with 0, so the attribute is present in this record too.
  EXPECT_EQ(valueOf(records[2], "requested_peer_count"), "0");
  EXPECT_NE(valueOf(records[2], "error"), "<absent>");
}

TEST_F(HandlerFixture, EnsureDeviceIdentity) {
  const encoding::Bytes payload = texts({"0190a8f4-0000-7000-8000-0000000000ac", std::string(32, 'g'), "Desk PC"});
  ipc::Envelope ok = call(request(ipc::OperationEnsureDeviceIdentity, payload));
  ASSERT_EQ(ok.Status, ipc::StatusOK);
  EXPECT_EQ(ok.PayloadField, 25u);
  EXPECT_EQ(ok.Payload, ipc::MarshalDeviceIdentityResponse({.ProfileID = kProfile, .DeviceID = kDevice,
                                                            .AuthenticationFingerprint = "SHA256:a",
                                                            .TunnelFingerprint = "SHA256:t", .CredentialEpoch = 3,
                                                            .State = "ACTIVE"}));
  // The order matters: the control channel is activated for the profile that Ensure returned, so
  // it cannot start earlier. The 32 is the length of the grant in the payload.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{
                                   "ensure " + kCaller + " 0190a8f4-0000-7000-8000-0000000000ac 32 Desk PC",
                                   "activate control " + kProfile}));

  // The identity exists by the time control activation fails, yet the whole request answers with
  // an error. It is the retryable identity error, so a client may send the same request again and
  // Ensure has to cope with being called for the same account twice.
  controls->activateErr = Error::New("supervisor stopped");
  EXPECT_EQ(errorOf(call(request(ipc::OperationEnsureDeviceIdentity, payload))).Code, "DEVICE_IDENTITY_UNAVAILABLE");
  identities->ensureErr = ErrIdentityRequiresRegistration;
  ipc::IPCError refused = errorOf(call(request(ipc::OperationEnsureDeviceIdentity, payload)));
  EXPECT_EQ(refused.Code, "DEVICE_IDENTITY_UNAVAILABLE");
  EXPECT_TRUE(refused.Retryable);

  // Without a control runtime the identity is ensured all the same.
  identities->ensureErr = {};
  controls = nullptr;
  build();
  EXPECT_EQ(errorOf(call(request(ipc::OperationEnsureDeviceIdentity, payload))).Code, "OPERATION_NOT_READY");
  EXPECT_EQ(journal.Entries().back(), "ensure " + kCaller + " 0190a8f4-0000-7000-8000-0000000000ac 32 Desk PC");
}

TEST_F(HandlerFixture, ListDeviceProfilesMarksTheActiveControlProfile) {
  ipc::Envelope empty = call(request(ipc::OperationListDeviceProfiles));
  ASSERT_EQ(empty.Status, ipc::StatusOK);
  EXPECT_EQ(empty.PayloadField, 27u);
  // No profiles is a success with an empty payload, not an error: protobuf writes nothing at all
  // for an empty repeated field.
  EXPECT_TRUE(empty.Payload.empty());

  // Both profiles have the state "ACTIVE", which describes the identity. The Active flag of the
  // answer is something else: it marks the one profile the state actor currently works with, so
  // the flag must not be derived from the state.
  const DeviceIdentity other{.ProfileID = "0190a8f4-0000-7000-8000-00000000000b", .State = "ACTIVE"};
  const DeviceIdentity mine{.ProfileID = kProfile, .AccountID = "acc", .DeviceID = kDevice, .DeviceName = "Desk",
                            .State = "ACTIVE", .LastUsedUnixMilliseconds = 42};
  identities->profiles = {other, mine};
  ipc::Envelope none = call(request(ipc::OperationListDeviceProfiles));
  // Without a network actor a resynchronisation only records the profile.
  ASSERT_FALSE(state->Resynchronize(Background(), mine));
  ipc::Envelope listed = call(request(ipc::OperationListDeviceProfiles));
  ASSERT_EQ(listed.Status, ipc::StatusOK);

  // Builds the expected entry from the identity and leaves just the flag open. The two expected
  // lists differ in that flag alone and keep the order of the identities, so a handler that moved
  // the active profile to the front would fail.
  auto profile = [](const DeviceIdentity& i, bool active) {
    return ipc::DeviceProfile{.ProfileID = i.ProfileID, .AccountID = i.AccountID, .DeviceID = i.DeviceID,
                              .DeviceName = i.DeviceName, .State = i.State, .Active = active,
                              .LastUsedUnixMilliseconds = i.LastUsedUnixMilliseconds};
  };
  const std::vector<ipc::DeviceProfile> inactive{profile(other, false), profile(mine, false)};
  const std::vector<ipc::DeviceProfile> active{profile(other, false), profile(mine, true)};
  EXPECT_EQ(none.Payload, ipc::MarshalListDeviceProfilesResponse(inactive));
  EXPECT_EQ(listed.Payload, ipc::MarshalListDeviceProfilesResponse(active));
}

// Removal runs as authorize, stop the control channel, take down the network, remove the profile.
// Each block below lets one step fail and checks that no later step ran, because a profile must
// not disappear while its channel or network is still up. The successful run comes last.
TEST_F(HandlerFixture, RemoveDeviceIdentityStopsAtTheFirstFailure) {
  auto network = std::make_shared<FakeNetwork>();
  buildWithNetwork(network);
  // An Error converts to true when it is set, so ASSERT_FALSE around such a call means that it
  // succeeded. The same reading applies to the other setup calls in these tests.
  ASSERT_FALSE(state->SetForegroundSID(Background(), kCaller));
  network->state = ipc::NetworkStateResponse{.ServiceState = "ACTIVE", .ActiveProfileID = kProfile,
                                             .ActiveRoomID = kRoom};
  clock.Advance(10s);
  sync::Signal running;
  // Registers a measurement whose worker does not report its end in this test. It stays in
  // progress until something ends it, which makes it visible whether a removal attempt touched it.
  ASSERT_FALSE(state->ManualMeasurementGate()->accept(kCaller, kProfile, {.jobID = kJob, .workerDone = running}));
  const encoding::Bytes payload = texts({kProfile, kDevice});

  controls->deactivateErr = Error::New("cannot stop");
  EXPECT_EQ(errorOf(call(request(ipc::OperationRemoveDeviceIdentity, payload))).Code, "DEVICE_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"authorize removal " + kProfile,
                                                         "deactivate control " + kProfile}));
  // The attempt failed at the control channel, so the measurement of the profile is still
  // registered. A failed removal must not cancel work of a profile that remains.
  EXPECT_TRUE(state->ManualMeasurementGate()->snapshot(kCaller, kProfile).InProgress);

  controls->deactivateErr = {};
  identities->authorizeErr = ErrIdentityAuthorization;
  EXPECT_EQ(errorOf(call(request(ipc::OperationRemoveDeviceIdentity, payload))).Code, "DEVICE_IDENTITY_MISMATCH");
  // The first attempt left two entries, authorize and deactivate. A refused authorization adds
  // just its own, which makes three: the control channel was not touched on behalf of a caller who
  // may not remove the profile.
  EXPECT_EQ(journal.Entries().size(), 3u);

  // The network of the profile cannot be taken down: nothing is removed.
  identities->authorizeErr = {};
  // Authorization and the control channel succeed this time and the network refuses. The journal
  // then ends with the deactivation and the network's own list with the revocation, so the
  // identity manager was not asked to remove anything.
  network->revokeErr = Error::New("route delete failed");
  EXPECT_EQ(errorOf(call(request(ipc::OperationRemoveDeviceIdentity, payload))).Code, "DEVICE_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(journal.Entries().back(), "deactivate control " + kProfile);
  EXPECT_EQ(network->Calls().back(), "revoke " + kProfile);

  network->revokeErr = {};
  ipc::Envelope removed = call(request(ipc::OperationRemoveDeviceIdentity, payload));
  ASSERT_EQ(removed.Status, ipc::StatusOK);
  EXPECT_EQ(removed.PayloadField, 39u);
  // The removal is finished when the answer is sent. The answer still uses the job shape, with the
  // profile's identifier in the place of a job's and a final state, so there is no job to follow
  // or cancel.
  EXPECT_EQ(removed.Payload, ipc::MarshalJobResponse(kProfile, "SUCCEEDED"));
  auto entries = journal.Entries();
  // Looks at the last three entries only, since the failed attempts before have left theirs. Taken
  // together with the network's last call, they show the complete sequence of a successful
  // removal.
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
            (std::vector<std::string>{"authorize removal " + kProfile, "deactivate control " + kProfile,
                                      "remove " + kProfile}));
  // A successful removal also ends the profile's measurement, the one that the failed attempt left
  // alone. Otherwise it would stay registered for a profile that no longer exists.
  EXPECT_FALSE(state->ManualMeasurementGate()->snapshot(kCaller, kProfile).InProgress);
  // Taken down before the profile went.
  EXPECT_EQ(network->Calls().back(), "revoke " + kProfile);
}

TEST_F(HandlerFixture, NetworkStateAndItsFailures) {
  // Nobody is signed in at the console here. That is an ordinary state the application has to
  // display, so it arrives as a successful answer and not as an error.
  ipc::Envelope nobody = call(request(ipc::OperationGetNetworkState));
  ASSERT_EQ(nobody.Status, ipc::StatusOK);
  EXPECT_EQ(nobody.PayloadField, 30u);
  EXPECT_EQ(nobody.Payload, ipc::MarshalNetworkStateResponse(
                                {.ServiceState = "NO_FOREGROUND_USER", .ControlState = "DISCONNECTED"}));

  auto network = std::make_shared<FakeNetwork>();
  buildWithNetwork(network);
  ASSERT_FALSE(state->SetForegroundSID(Background(), kCaller));
  // A failed read of the network state goes through the measurement error table. The text about
  // the database matches no row there, so the client gets the retryable fallback code and none of
  // the text.
  network->stateErr = Error::New("read current network state: database is locked");
  ipc::IPCError failed = errorOf(call(request(ipc::OperationGetNetworkState)));
  EXPECT_EQ(failed.Code, "MEASUREMENT_UNAVAILABLE");
  EXPECT_TRUE(failed.Retryable);
}

TEST_F(HandlerFixture, RoomSwitchAdmission) {
  encoding::Bytes activate = texts({kProfile, kRoom});
  // Fields 1 and 2 are the profile and the room, 3 the room version and 4 the takeover flag. The
  // journal entry checked below repeats all four, so a mix-up of field numbers would show.
  wire::AppendVarintField(activate, 3, 7);
  wire::AppendBoolField(activate, 4, true);

  clock.Advance(1s);
  ipc::Envelope accepted = call(request(ipc::OperationActivateRoom, activate));
  // Accepted, not OK: the switch has only been admitted and goes on as a job. The payload names
  // the job and the state it starts in.
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted);
  EXPECT_EQ(accepted.PayloadField, 39u);
  EXPECT_EQ(accepted.Payload, ipc::MarshalJobResponse(kJob, "PRECHECK"));
  EXPECT_EQ(journal.Entries().back(), "activate room " + kProfile + " " + kRoom + " 7 takeover op16");

  rooms->err = ErrTakeoverConfirmationRequired;
  EXPECT_EQ(errorOf(call(request(ipc::OperationActivateRoom, activate))).Code, "TAKEOVER_REQUIRED");
  // The wrapped error serves two checks. The client must still get the code of the busy error
  // underneath, while the log record must carry the full text with its context.
  rooms->err = Wrap(ErrRoomSwitchBusy, "admit room switch: %w");
  EXPECT_EQ(errorOf(call(request(ipc::OperationDisconnectRoom, texts({kProfile, "USER_REQUEST"})))).Code,
            "ROOM_SWITCH_IN_PROGRESS");

  auto records = logs->Records();
  // One record per request, whether admitted or refused. They are in the order of the calls:
  // accepted, confirmation required, busy.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "房间切换受理结果");
  EXPECT_EQ(records[0].level, log::Level::Info);
  // Compares keys, values and order. The correlation identifier consists of 16 bytes of 0xab and
  // is logged as 32 hexadecimal digits; the duration is 0 because the manual clock does not move
  // during the call.
  EXPECT_EQ(records[0].attrs, (std::vector<std::pair<std::string, std::string>>{
                                  {"component", "windows_service"}, {"event_name", "room_switch_admission"},
                                  {"operation", "activate"}, {"correlation_id", "abababababababababababababababab"},
                                  {"stage", "accepted"}, {"duration_ms", "0"}, {"result", "accepted"},
                                  {"job_id", kJob}}));
  EXPECT_EQ(records[1].level, log::Level::Info);  // asking for the confirmation is no failure
  // A refused record shares its beginning with an accepted one. In place of the job identifier it
  // ends with the error's code and text, since there is no job to name.
  EXPECT_EQ(keysOf(records[1]), (std::vector<std::string>{"component", "event_name", "operation", "correlation_id",
                                                          "stage", "duration_ms", "result", "error_id", "error"}));
  EXPECT_EQ(valueOf(records[1], "result"), "rejected");
  EXPECT_EQ(valueOf(records[1], "error_id"), "TAKEOVER_REQUIRED");
  EXPECT_EQ(records[2].level, log::Level::Warn);
  EXPECT_EQ(valueOf(records[2], "operation"), "disconnect");
  EXPECT_EQ(valueOf(records[2], "stage"), "admission");
  EXPECT_EQ(valueOf(records[2], "error"), "admit room switch: room switch is already in progress");
}

TEST_F(HandlerFixture, MeasurePeersThroughTheStateActor) {
  encoding::Bytes payload = texts({kProfile, kRoom, kDevice});
  // Field 4 is the deadline in Unix milliseconds. The value 99 is checked again below in what the
  // network received, so the handler has to pass it on unchanged.
  wire::AppendVarintField(payload, 4, 99);

  // Without a network actor there is nothing to measure with.
  ipc::IPCError unavailable = errorOf(call(request(ipc::OperationMeasurePeers, payload)));
  EXPECT_EQ(unavailable.Code, "MEASUREMENT_UNAVAILABLE");

  auto network = std::make_shared<FakeNetwork>();
  buildWithNetwork(network);
  // 1500 ms is already a whole number of milliseconds, so the delay reaches the client without
  // rounding.
  network->measureErr = newMeasurementRateLimitError(1500ms);
  ipc::IPCError limited = errorOf(call(request(ipc::OperationMeasurePeers, payload)));
  EXPECT_EQ(limited.Code, "MEASUREMENT_RATE_LIMITED");
  EXPECT_EQ(limited.RetryAfterMilliseconds, 1500u);
  network->measureErr = Wrap(ErrMeasurementCallerMismatch, "admit measurement: %w");
  EXPECT_EQ(errorOf(call(request(ipc::OperationMeasurePeers, payload))).Code, "MEASUREMENT_CALLER_MISMATCH");

  network->measureErr = {};
  ipc::Envelope accepted = call(request(ipc::OperationMeasurePeers, payload));
  ASSERT_EQ(accepted.Status, ipc::StatusAccepted);
  EXPECT_EQ(accepted.PayloadField, 39u);
  EXPECT_EQ(accepted.Payload, ipc::MarshalJobResponse("job-1", "RUNNING"));
  {
    // The list belongs to the network fake and is guarded by its mutex. The inner block limits the
    // lock to these checks, so it is released before the log is examined.
    sync::MutexLock lock(network->mu);
    // Three, although one measurement was accepted: the rate limit and the caller mismatch were
    // decided by the network, so those requests had reached it. The very first request came before
    // a network was attached and is not counted.
    ASSERT_EQ(network->measured.size(), 3u);
    EXPECT_EQ(network->measured.back().peerIDs, std::vector<std::string>{kDevice});
    EXPECT_EQ(network->measured.back().correlationID, encoding::Bytes(16, 0xab));
    EXPECT_EQ(network->measured.back().deadlineUnixMilliseconds, 99);
  }

  auto records = logs->Records();
  // Four records for four requests, including the first one without a network. An unavailable
  // service is logged as an error, the rate limit as a warning and the admission as information.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, log::Level::Error);  // unavailable
  EXPECT_EQ(valueOf(records[0], "stage"), "measurement_precheck");
  EXPECT_EQ(valueOf(records[0], "requested_peer_count"), "1");
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(valueOf(records[1], "error_id"), "MEASUREMENT_RATE_LIMITED");
  EXPECT_EQ(valueOf(records[2], "stage"), "foreground_identity");
  EXPECT_EQ(records[3].level, log::Level::Info);
  // An accepted measurement names its job before the result and has no error attributes. Unlike a
  // room switch it has no operation attribute, but it does have the number of requested peers.
  EXPECT_EQ(keysOf(records[3]), (std::vector<std::string>{"component", "event_name", "correlation_id", "stage",
                                                          "requested_peer_count", "duration_ms", "job_id", "result"}));
  EXPECT_EQ(valueOf(records[3], "stage"), "accepted");
  EXPECT_EQ(valueOf(records[3], "event_name"), "peer_measurement_admission");
}

TEST(MeasurementFailureStage, FirstMatchInOrder) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {ErrMeasurementAdmissionBusy, "actor_admission"},
      {Join(ErrNetworkNotActive, ErrMeasurementCallerMismatch), "foreground_identity"},
      {ErrNetworkNotActive, "active_network"},
      {ErrMeasurementInProgress, "measurement_singleflight"},
      {ErrMeasurementTargetsChanged, "target_authorization"},
      {ErrMeasurementDeadlineExpired, "measurement_deadline"},
      {ErrMeasureRequestInvalid, "service_validation"},
      {newMeasurementRateLimitError(1s), "measurement_precheck"},
      {ErrMeasurementTimeout, "measurement_precheck"},
  };
  // The order decides for an error that carries two causes: a caller mismatch joined behind an
  // inactive network is still reported as "foreground_identity". Errors without a stage of their
  // own, such as the rate limit and the timeout, share "measurement_precheck".
  for (const auto& [err, stage] : cases) EXPECT_EQ(measurementFailureStage(err), stage) << err.Message();
}

// A cancellation names a job but not its owner, so the handler has to ask around. Diagnostics is
// asked first, and only its "not found" leads on to the rooms; any other answer of diagnostics,
// success or failure, is final.
TEST_F(HandlerFixture, CancelJobAsksDiagnosticsFirst) {
  const encoding::Bytes payload = texts({kJob});
  ipc::Envelope diagnostic = call(request(ipc::OperationCancelJob, payload));
  ASSERT_EQ(diagnostic.Status, ipc::StatusOK);
  EXPECT_EQ(diagnostic.PayloadField, 39u);
  EXPECT_EQ(diagnostic.Payload, ipc::MarshalJobResponse(kJob, "CANCELLED"));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"cancel diagnostic job " + kJob});

  diagnostics->cancelErr = ErrDiagnosticJobNotFound;
  ipc::Envelope room = call(request(ipc::OperationCancelJob, payload));
  ASSERT_EQ(room.Status, ipc::StatusOK);
  // The state CANCELLING comes from the room fake, so the request did move on after diagnostics
  // disowned the job.
  EXPECT_EQ(room.Payload, ipc::MarshalJobResponse(kJob, "CANCELLING"));
  EXPECT_EQ(journal.Entries().back(), "cancel room job " + kJob);

  rooms->err = ErrRoomJobCommitted;
  EXPECT_EQ(errorOf(call(request(ipc::OperationCancelJob, payload))).Code, "JOB_ALREADY_COMMITTED");
  // An authorization failure says that diagnostics knows the job and refuses the caller. Asking
  // the rooms next would replace that refusal with an unrelated "not found".
  diagnostics->cancelErr = ErrIdentityAuthorization;
  const std::size_t before = journal.Entries().size();
  EXPECT_EQ(errorOf(call(request(ipc::OperationCancelJob, payload))).Code, "DIAGNOSTIC_NOT_AUTHORIZED");
  EXPECT_EQ(journal.Entries().size(), before + 1) << "the room switch manager is not asked";

  diagnostics->cancelErr = ErrDiagnosticJobNotFound;
  rooms = nullptr;
  build();
  // With no rooms to ask, the answer of diagnostics stands. The client learns that the job is
  // unknown instead of being told to try again later.
  EXPECT_EQ(errorOf(call(request(ipc::OperationCancelJob, payload))).Code, "DIAGNOSTIC_JOB_NOT_FOUND");
}

TEST_F(HandlerFixture, DiagnosticJobsAndSupportMode) {
  encoding::Bytes run = texts({"ALL"});
  wire::AppendVarintField(run, 3, 5000);
  ipc::Envelope started = call(request(ipc::OperationRunDiagnostics, run));
  ASSERT_EQ(started.Status, ipc::StatusAccepted);
  EXPECT_EQ(started.Payload, ipc::MarshalJobResponse(kJob, "QUEUED"));
  encoding::Bytes repairPayload = texts({"ROUTES"});
  wire::AppendBoolField(repairPayload, 2, true);
  EXPECT_EQ(call(request(ipc::OperationRepairOwnedNetworkResources, repairPayload)).Status, ipc::StatusAccepted);
  // Starting a job fails now, but the journal still gets its entry. That explains the second "run
  // ALL" in the final comparison, and the error must be cleared again before support mode can be
  // switched.
  diagnostics->err = ErrDiagnosticCapacity;
  EXPECT_EQ(errorOf(call(request(ipc::OperationRunDiagnostics, run))).Code, "DIAGNOSTIC_CAPACITY");
  diagnostics->err = {};

  ipc::Envelope off = call(request(ipc::OperationGetSupportMode));
  ASSERT_EQ(off.Status, ipc::StatusOK);
  EXPECT_EQ(off.PayloadField, 44u);
  // While support mode is off, both fields have their default values and protobuf omits them. The
  // payload field number still says which answer this is.
  EXPECT_TRUE(off.Payload.empty());
  ipc::Envelope on = call(request(ipc::OperationSetSupportMode, {0x08, 0x01}));
  ASSERT_EQ(on.Status, ipc::StatusOK);
  EXPECT_EQ(on.PayloadField, 44u);
  // Field 1 says that the mode is on, field 2 is its end in Unix milliseconds. The 123 at the end
  // shows that the time was not shortened to seconds.
  EXPECT_EQ(qb::test::ProtocDecodeRaw(on.Payload), "1: 1\n2: 1700000000123\n");
  // Setting and reading the mode give the same bytes, so a client can treat the answer to a change
  // as the new state without asking again.
  EXPECT_EQ(call(request(ipc::OperationGetSupportMode)).Payload, on.Payload);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"run ALL", "repair ROUTES confirmed", "run ALL",
                                                         "support mode on"}));
}

TEST_F(HandlerFixture, GameHostLifecycleAndForeignBindingRequestsGoToTheirComponents) {
  EXPECT_EQ(errorOf(call(request(ipc::OperationPreflightGameHostImpact))).Code, "OPERATION_NOT_READY");
  EXPECT_EQ(errorOf(call(request(ipc::OperationDrainGameHostInstances))).Code, "OPERATION_NOT_READY");
  EXPECT_EQ(errorOf(call(request(ipc::OperationGetForeignBindingSummary))).Code, "OPERATION_NOT_READY");
  EXPECT_EQ(errorOf(call(request(ipc::OperationUnbindForeignLocalGameHost))).Code, "OPERATION_NOT_READY");
  // Both components are attached only now, after the four requests above were refused. Their
  // refusals leave no entries, so the journal at the end holds just the four requests that were
  // served.
  lifecycle = std::make_shared<FakeLifecycle>(journal);
  foreign = std::make_shared<FakeForeign>(journal);
  build();
  ipc::Envelope preflight = request(ipc::OperationPreflightGameHostImpact);
  preflight.Payload = {8, 2};
  EXPECT_EQ(call(preflight).Payload, encoding::Bytes{1});
  ipc::Envelope drain = request(ipc::OperationDrainGameHostInstances);
  // Sixteen bytes, which the fake notes as "16". The drain starts work, so its identifier has to
  // reach the component along with the request.
  drain.ClientOperationID = encoding::Bytes(16, 7);
  EXPECT_EQ(call(drain).Status, ipc::StatusAccepted);
  EXPECT_EQ(call(request(ipc::OperationGetForeignBindingSummary)).PayloadField, 74u);
  EXPECT_EQ(call(request(ipc::OperationUnbindForeignLocalGameHost)).Status, ipc::StatusOK);
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"preflight " + std::string(kCaller) + " 2",
                                                         "drain " + std::string(kCaller) + " 16",
                                                         "foreign summary " + kCaller, "foreign unbind " + kCaller}));
}

TEST_F(HandlerFixture, InitialEventsTakeoversFirst) {
  auto events = handler->InitialEvents(Background(), kCaller, encoding::Bytes(16, 1));
  // One event comes from the rooms and one from diagnostics. The session queues them in this
  // order, so a takeover that waits for the user precedes the news of finished jobs.
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].ResourceID, "takeover");
  EXPECT_EQ((*events)[1].ResourceID, "diagnostic");

  // The takeover events have been read when diagnostics fails, yet no partial list is returned.
  // The caller gets the error with its cause still recognisable by Is.
  diagnostics->err = Error::New("read pending diagnostic jobs: locked");
  auto failed = handler->InitialEvents(Background(), kCaller, encoding::Bytes(16, 1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), diagnostics->err));

  // Absent components have no events to offer. The result is an empty list, since an error here
  // would concern a session that is otherwise in order.
  IPCHandler bare(SystemClockInstance());
  auto none = bare.InitialEvents(Background(), kCaller, encoding::Bytes(16, 1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(HandlerFixture, SignTransferEndpointWithTheActiveProfilesKey) {
  const qb::test::CliEd25519Key key;
  const std::string session = "0190a8f4-0000-7000-8000-0000000000e1";
  const std::string source = "0190a8f4-0000-7000-8000-0000000000e2";
  const std::string node = "0190a8f4-0000-7000-8000-0000000000e3";
  const encoding::Bytes endpointKey(32, 0x11), transcript(32, 0x22);
  const DeviceIdentity mine{.ProfileID = kProfile, .AccountID = "acc", .DeviceID = kDevice, .State = "ACTIVE"};
  identities->owner = mine;
  identities->keyOwner = mine;
  // The stored key is the seed followed by the public key. Keeping both halves makes it possible
  // to notice a key whose parts do not belong together, which the "spliced key" case below depends
  // on.
  identities->key = key.SeedAndPublic();
  const auto payload = [&](std::int64_t expiresMS, std::string_view kind = "LIVE_SAVE") {
    encoding::Bytes out;
    wire::AppendStringField(out, 1, session);
    wire::AppendStringField(out, 2, source);
    wire::AppendStringField(out, 3, node);
    wire::AppendVarintField(out, 4, static_cast<std::uint64_t>(expiresMS));
    wire::AppendBytesField(out, 5, endpointKey);
    wire::AppendBytesField(out, 6, transcript);
    wire::AppendStringField(out, 7, kind);
    return out;
  };
  // Read once, because the manual clock stands still for the whole test. The limits of the time
  // window can therefore be checked to the millisecond.
  const std::int64_t now = UnixMilli(clock.Now());
  const auto sign = [&](std::int64_t expiresMS, const std::string& caller = kCaller) {
    return handler->Handle(Background(), caller, request(ipc::OperationSignTransferEndpoint, payload(expiresMS)));
  };
  const auto code = [](const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("<ok>"); };

  // Nobody at the console and no active profile: refused before any look-up.
  EXPECT_EQ(code(sign(now + 300'000)), "TRANSFER_SIGNING_FORBIDDEN");
  ASSERT_FALSE(state->SetForegroundSID(Background(), kCaller));
  // The caller is at the console now, but there is still no active profile whose key could sign.
  // Both conditions are needed, and either one missing gives the same refusal.
  EXPECT_EQ(code(sign(now + 300'000)), "TRANSFER_SIGNING_FORBIDDEN");
  ASSERT_FALSE(state->Resynchronize(Background(), mine));
  // The two refusals were decided from the state actor alone. Neither the ownership of a profile
  // nor its private key was looked up for them.
  EXPECT_TRUE(journal.Entries().empty());

  // The window: strictly after now, at most 300 s ahead.
  EXPECT_EQ(code(sign(now)), "TRANSFER_BINDING_INVALID");
  // One millisecond beyond the limit of 300 s is refused, while the successful request below uses
  // exactly 300,000 ms and passes. Together with the refused value of now itself, this pins both
  // ends of the window.
  EXPECT_EQ(code(sign(now + 300'001)), "TRANSFER_BINDING_INVALID");
  EXPECT_EQ(code(handler->Handle(Background(), kCaller, request(ipc::OperationSignTransferEndpoint, kUndecodable))),
            "TRANSFER_BINDING_INVALID");

  // The SID is padded and in lower case. It must count as the same user, and the journal check
  // below expects the one form in which the identities receive it.
  ipc::Envelope ok = sign(now + 300'000, "  s-1-22-1-1000 ");
  ASSERT_EQ(ok.Status, ipc::StatusOK) << code(ok);
  EXPECT_EQ(ok.PayloadField, 57u);
  // Computes the bytes to be signed from the same values the request carried. A service that
  // swapped the source and the node or used another expiry would sign different bytes and fail the
  // comparison.
  auto binding = gamehost::transferbinding::TransferEndpointBindingBytes(session, "LIVE_SAVE", source, node,
                                                        FromUnixMilli(now + 300'000), endpointKey, transcript);
  ASSERT_TRUE(binding);
  // The fingerprint in the answer is the SHA-256 digest of the raw public key, which lets the
  // receiver match the signature to a known device key.
  const crypto::Sha256Digest fingerprint = crypto::Sha256Sum(encoding::ByteView(key.PublicKey()));
  // Ed25519 signatures are deterministic, so signing the same bytes with the same key here must
  // give exactly the signature in the service's answer. That is why the payloads can be compared
  // as a whole.
  const auto signature = key.Sign(*binding);
  EXPECT_TRUE(qb::test::CliEd25519Verify(key.PublicKey(), *binding, signature));
  EXPECT_EQ(ok.Payload, ipc::MarshalSignTransferEndpointResponse(ipc::SignTransferEndpointResponse{
                            .DeviceID = kDevice,
                             .Signature = encoding::Bytes(signature.begin(), signature.end()),
                             .KeyFingerprint = encoding::Bytes(fingerprint.begin(), fingerprint.end())}));
  // The caller's SID reaches the identities in its one form, trimmed and in
  // upper case, as it entered.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"owned S-1-22-1-1000 " + kProfile, "load key " + kProfile}));
  // Deterministic: the same request gives the same answer.
  EXPECT_EQ(sign(now + 300'000, "  s-1-22-1-1000 ").Payload, ok.Payload);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string caller, want;
  };
  // The first two cases concern who is asking and are forbidden. The others concern the key
  // itself: missing, belonging to another device or account, or inconsistent. They answer with an
  // internal code, since the caller did nothing wrong. Byte 40 lies in the public half, because
  // the seed takes bytes 0 to 31.
  const Case cases[] = {
      {"another user", [] {}, "S-1-22-1-1001", "TRANSFER_SIGNING_FORBIDDEN"},
      {"not the owner", [&] { identities->ownedErr = ErrIdentityAuthorization; }, kCaller,
       "TRANSFER_SIGNING_FORBIDDEN"},
      {"key missing", [&] { identities->keyErr = ErrIdentityRequiresRegistration; }, kCaller,
       "SESSION_ID_UNAVAILABLE"},
      {"key of another device",
       [&] { identities->keyOwner.DeviceID = "0190a8f4-0000-7000-8000-0000000000d2"; }, kCaller,
       "SESSION_ID_UNAVAILABLE"},
      {"key of another account", [&] { identities->keyOwner.AccountID = "other"; }, kCaller,
       "SESSION_ID_UNAVAILABLE"},
      {"spliced key", [&] { identities->key[40] ^= 1; }, kCaller, "SESSION_ID_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the errors, the key and its owner before each case. Without this, the error staged
    // for one case would also decide the cases after it.
    identities->ownedErr = identities->keyErr = {};
    identities->keyOwner = mine;
    identities->key = key.SeedAndPublic();
    c.arrange();
    ipc::Envelope refused = sign(now + 1000, c.caller);
    EXPECT_EQ(code(refused), c.want);
    EXPECT_TRUE(refused.Payload.empty());
  }

  // Without the identity manager the request is still judged first.
  identities = nullptr;
  build();
  // Expiry is judged even with nobody to sign. The valid request after it gets the retryable
  // answer, so a client that sends a bad request is not told to repeat it.
  EXPECT_EQ(code(sign(now)), "TRANSFER_BINDING_INVALID");
  EXPECT_EQ(code(sign(now + 1000)), "OPERATION_NOT_READY");
}

// ---- the Workshop handoff (operations 40 to 45)

const std::string kWsAccount = "0190a8f4-0000-7000-8000-000000000101";
const std::string kWsHost = "0190a8f4-0000-7000-8000-000000000102";
const std::string kWsInstance = "0190a8f4-0000-7000-8000-000000000103";
const std::string kWsOperation = "0190a8f4-0000-7000-8000-000000000104";
// With the "=" that the JSON texts append, this makes 44 characters, the base64 length of 32
// bytes: eleven groups of four, the last one padded. The fake's Claim answers with a ticket of 32
// bytes as well.
const std::string kWsTicket(44 - 1, 'A');

// The attempt and the session revision are JSON strings that hold decimal numbers, not JSON
// numbers. Writing them without quotation marks would change the type the decoder is given.
std::string wsBinding() {
  return R"({"account_id":")" + kWsAccount + R"(","host_id":")" + kWsHost + R"(","instance_id":")" + kWsInstance +
         R"(","operation_id":")" + kWsOperation + R"(","attempt":"1","session_revision":"2"})";
}

// Workshop requests are JSON inside protobuf: the whole text is one string in field 1. A payload
// can therefore be a valid message and still be refused for the JSON it contains.
encoding::Bytes wsPayload(const std::string& json) {
  encoding::Bytes out;
  wire::AppendStringField(out, 1, json);
  return out;
}

// Answers the six steps and lists those it was asked for in calls. Claim notes the caller's SID,
// the other steps their name alone. Ready is not listed, so an empty list means that no step was
// run, not that the handoff was never consulted.
class fakeWorkshopHandoff final : public IPCWorkshopHandoff {
 public:
  bool ready = true;
  Error fail;             // every step fails with it when set
  bool badAnswer = false;  // answers a receipt that cannot be encoded
  std::vector<std::string> calls;

  bool Ready() override { return ready; }
  Result<ipc::ClaimWorkshopAcquisitionResponse> Claim(const Context&, const std::string& sid,
                                                      const ipc::WorkshopBinding& binding) override {
    calls.push_back("claim " + sid);
    if (fail) return Fail(fail);
    return ipc::ClaimWorkshopAcquisitionResponse{.Binding = binding,
                                                 .Ticket = json::Bytes(32, 9),
                                                 .InboxPath = "/run/quillbrook/inbox",
                                                 .IssuedAtUnixMS = 1000,
                                                 .ExpiresAtUnixMS = 2000};
  }
  Result<ipc::WorkshopAcquisitionReceipt> Report(const Context&, const std::string&,
                                                 const ipc::ReportWorkshopAcquisitionRequest& r) override {
    return receipt("report", r.Binding, r.Stage);
  }
  Result<ipc::WorkshopAcquisitionReceipt> Complete(const Context&, const std::string&,
                                                   const ipc::CompleteWorkshopAcquisitionRequest& r) override {
    return receipt("complete", r.Binding, "SEALED");
  }
  Result<ipc::WorkshopAcquisitionReceipt> Revoke(const Context&, const std::string&,
                                                 const ipc::RevokeWorkshopAcquisitionRequest& r) override {
    return receipt("revoke", r.Binding, "REVOKED");
  }
  // Has no successful answer: it fails with the staged error or, without one, with
  // ErrInvalidValue. Tests of a successful step have to use another operation.
  Result<ipc::PrepareWorkshopAcquisitionResponse> Prepare(const Context&, const std::string&,
                                                          const ipc::PrepareWorkshopAcquisitionRequest&) override {
    calls.push_back("prepare");
    return Fail(fail ? fail : modmanager::domain::ErrInvalidValue);
  }
  Result<ipc::WorkshopAcquisitionReceipt> Finish(const Context&, const std::string&,
                                                 const ipc::FinishWorkshopAcquisitionRequest& r) override {
    return receipt("finish", r.Binding, "FAILED");
  }

 private:
  // Shared by the four steps that answer with a receipt. It returns the binding of the request, so
  // the answer belongs to the acquisition that was asked about. With badAnswer the event number is
  // 0 instead of 4, which the codec refuses to encode.
  Result<ipc::WorkshopAcquisitionReceipt> receipt(const std::string& step, const ipc::WorkshopBinding& binding,
                                                  const std::string& stage) {
    calls.push_back(step);
    if (fail) return Fail(fail);
    return ipc::WorkshopAcquisitionReceipt{.Binding = binding,
                                           .EventSeq = *modmanager::domain::NewDecimal(badAnswer ? 0 : 4),
                                           .Stage = stage};
  }
};

ipc::Envelope wsRequest(ipc::Operation op, const std::string& json) {
  ipc::Envelope e = request(op, wsPayload(json));
  // The Workshop steps start at minor 18, prepare and finish at 19. Using 19 for each of them
  // keeps the version check out of tests that are about decoding, readiness and errors.
  e.ProtocolMinor = 19;
  return e;
}

// Built when the program starts, from wsBinding(), which reads the identifiers above. Objects of
// one source file are initialised in the order of their definitions, so this and kWsFinish must
// stay below those constants.
const std::string kWsClaim = R"({"binding":)" + wsBinding() + "}";
const std::string kWsFinish =
    R"({"binding":)" + wsBinding() + R"(,"ticket":")" + kWsTicket + R"(=","reason":"USER_CANCELED"})";

TEST(IPCHandlerWorkshop, RequestsAreDecodedBeforeReadiness) {
  IPCHandler handler(SystemClockInstance());
  const ipc::IPCError invalid{.Category = ipc::ErrorValidation, .Code = "WORKSHOP_REQUEST_INVALID",
                              .MessageKey = "error.validation_failed", .Retryable = false};
  // The binding itself is valid; the additional member alone makes the request invalid. Unknown
  // members are refused instead of ignored.
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, wsRequest(40, R"({"binding":)" + wsBinding() +
                                                                            R"(,"unknown":"1"})"))),
            invalid);
  for (ipc::Operation op = 40; op <= 45; ++op) {
    EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, wsRequest(op, "{}"))), invalid) << op;
  }
  // A request that decodes waits for the handoff, and for it to be ready.
  const ipc::IPCError notReady{.Category = ipc::ErrorUnavailable, .Code = "OPERATION_NOT_READY",
                               .MessageKey = "error.operation_not_ready", .Retryable = true};
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, wsRequest(40, kWsClaim))), notReady);
  // Asks Hello for its capabilities and requires the Workshop name exactly once. A duplicate
  // counts as not offered, as does a Hello that cannot be decoded.
  auto offered = [](IPCHandler& handler) {
    auto hello = ipc::UnmarshalHelloResponse(handler.Handle(Background(), kCaller, request(ipc::OperationHello)).Payload);
    EXPECT_TRUE(hello);
    return hello && std::count(hello->Capabilities.begin(), hello->Capabilities.end(),
                               std::string(ipc::WorkshopAcquisitionCapability)) == 1;
  };
  EXPECT_FALSE(offered(handler)) << "Hello offers Workshop acquisition without a handoff";
  auto handoff = std::make_shared<fakeWorkshopHandoff>();
  // The handoff exists but is not ready. Hello offers the capability all the same, because its
  // presence decides that, while each request is judged by Ready at the time it arrives.
  handoff->ready = false;
  IPCHandler withHandoff(IPCHandlerComponents{.workshopHandoff = handoff}, SystemClockInstance());
  EXPECT_TRUE(offered(withHandoff));
  EXPECT_EQ(errorOf(withHandoff.Handle(Background(), kCaller, wsRequest(45, kWsFinish))), notReady);
  EXPECT_TRUE(handoff->calls.empty());
}

// Runs the first and the last step through a ready handoff. Each answer has its own payload field,
// so the number tells the client how to decode it; the list of calls then confirms that each
// request ran one step.
TEST(IPCHandlerWorkshop, StepsAnswerInTheirResponseFields) {
  auto handoff = std::make_shared<fakeWorkshopHandoff>();
  IPCHandler handler(IPCHandlerComponents{.workshopHandoff = handoff}, SystemClockInstance());

  ipc::Envelope claimed = handler.Handle(Background(), kCaller, wsRequest(40, kWsClaim));
  ASSERT_EQ(claimed.Status, ipc::StatusOK);
  EXPECT_EQ(claimed.PayloadField, 79u);
  auto claim = ipc::UnmarshalWorkshopAcquisition(40, claimed.Payload, true);
  ASSERT_TRUE(claim);
  EXPECT_EQ(std::get<ipc::ClaimWorkshopAcquisitionResponse>(*claim).InboxPath, "/run/quillbrook/inbox");

  ipc::Envelope finished = handler.Handle(Background(), kCaller, wsRequest(45, kWsFinish));
  ASSERT_EQ(finished.Status, ipc::StatusOK);
  EXPECT_EQ(finished.PayloadField, 89u);
  EXPECT_EQ(handoff->calls, (std::vector<std::string>{"claim " + kCaller, "finish"}));
}

TEST(IPCHandlerWorkshop, StepErrorsAreMapped) {
  namespace domain = modmanager::domain;
  // The component's errors on the left, the client's view on the right. A missing right, a stale
  // plan and a conflict have separate codes, and an error without a row becomes
  // "WORKSHOP_UNAVAILABLE". ErrInvalidValue is recognised as that error; the bare code
  // MOD_INVALID_INPUT is not enough and falls through.
  const struct {
    const char* name;
    Error err;
    ipc::ErrorCategory category;
    const char* code;
    const char* key;
  } cases[] = {
      {"not owned", Errorf("check owner: %w", ErrIdentityAuthorization), ipc::ErrorAuthorization,
       "WORKSHOP_NOT_AUTHORIZED", "error.authorization"},
      {"stale", domain::CodePlanStale.AsError(), ipc::ErrorConflict, "WORKSHOP_AUTHORIZATION_STALE",
       "error.authorization"},
      {"conflict", domain::CodeOperationConflict.AsError(), ipc::ErrorConflict, "WORKSHOP_TICKET_CONFLICT",
       "error.conflict"},
      {"not found, wrapped", Errorf("ticket: %w", domain::CodeNotFound.AsError()), ipc::ErrorNotFound,
       "WORKSHOP_TICKET_NOT_FOUND", "error.not_found"},
      {"the invalid value", domain::ErrInvalidValue, ipc::ErrorValidation, "WORKSHOP_REQUEST_INVALID",
       "error.validation_failed"},
      {"the code MOD_INVALID_INPUT alone", domain::CodeInvalidInput.AsError(), ipc::ErrorUnavailable,
       "WORKSHOP_UNAVAILABLE", "error.temporarily_unavailable"},
      {"anything else", Error::New("disk gone"), ipc::ErrorUnavailable, "WORKSHOP_UNAVAILABLE",
       "error.temporarily_unavailable"},
  };
  for (const auto& c : cases) {
    auto handoff = std::make_shared<fakeWorkshopHandoff>();
    handoff->fail = c.err;
    IPCHandler handler(IPCHandlerComponents{.workshopHandoff = handoff}, SystemClockInstance());
    // None of these answers is retryable, not even the unavailable one. That sets them apart from
    // "OPERATION_NOT_READY", which the client gets when the handoff is absent or not ready.
    const ipc::IPCError want{.Category = c.category, .Code = c.code, .MessageKey = c.key, .Retryable = false};
    EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, wsRequest(45, kWsFinish))), want) << c.name;
  }
  // An answer the codec refuses is never sent.
  auto handoff = std::make_shared<fakeWorkshopHandoff>();
  handoff->badAnswer = true;
  IPCHandler handler(IPCHandlerComponents{.workshopHandoff = handoff}, SystemClockInstance());
  // Revoke is used because its answer is a receipt, where badAnswer takes effect; Claim would
  // ignore it. The step itself succeeds, and the failure arises only when the handler encodes the
  // answer.
  const std::string revoke = R"({"binding":)" + wsBinding() + R"(,"ticket":")" + kWsTicket + R"(="})";
  EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, wsRequest(43, revoke))).Code, "WORKSHOP_UNAVAILABLE");
}

TEST(IPCHandler, HelloListsTheGameHostsCapabilitiesLast) {
  Journal journal;
  auto gameHost = std::make_shared<FakeGameHost>();
  // The node's mod management names Workshop acquisition as well: offered
  // once, or the session keeps the Workshop operations off.
  gameHost->capabilities = {"INSTANCE_DIRECTORY_DELETE_V2", "GAME_DISTRIBUTION_V2", "MOD_WORKSHOP_ACQUISITION_V1",
                            "gamehost-control-minor-7"};
  IPCHandler handler(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()),
                                          .identities = std::make_shared<FakeIdentities>(journal),
                                          .gameHost = gameHost,
                                          .workshopHandoff = std::make_shared<fakeWorkshopHandoff>()},
                     SystemClockInstance());
  auto reply = ipc::UnmarshalHelloResponse(handler.Handle(Background(), kCaller, request(ipc::OperationHello)).Payload);
  ASSERT_TRUE(reply);
  // Basic names first, then those of the handler's own components, then the names of the node in
  // the order given. The Workshop name is in both sources and keeps its earlier place: the node's
  // four names add three.
  EXPECT_EQ(reply->Capabilities,
            (std::vector<std::string>{"multiplexing", "event-sequence", "idempotency-v1", "diagnostics-v1",
                                      "peer-measurement-v1", "transfer-endpoint-signing-v1",
                                      "MOD_WORKSHOP_ACQUISITION_V1", "INSTANCE_DIRECTORY_DELETE_V2",
                                      "GAME_DISTRIBUTION_V2", "gamehost-control-minor-7"}));

  // The node's names are read at every Hello: a feature that became ready
  // since is offered to the next session.
  gameHost->capabilities.emplace_back("RUNTIME_TELEMETRY_V1");
  auto later = ipc::UnmarshalHelloResponse(handler.Handle(Background(), kCaller, request(ipc::OperationHello)).Payload);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Capabilities.back(), "RUNTIME_TELEMETRY_V1");
}

// ---- the operation table

// The protocol's operations are the numbers the envelope rules know: each
// has its row but 12, which this service does not prepare, and no other
// number has one.
TEST(IPCHandlerOperations, EveryOperationOfTheProtocolHasItsRow) {
  // Goes far beyond the numbers in use, so a row for a number the protocol does not know is found
  // as well as a missing one.
  for (ipc::Operation op = 0; op < 256; ++op) {
    const IPCHandler::OperationRow* row = IPCHandler::FindOperation(op);
    if (op == ipc::OperationPrepareUpgrade || !ipc::KnownOperation(op)) {
      EXPECT_EQ(row, nullptr) << "operation " << op << " has a row";
      continue;
    }
    ASSERT_NE(row, nullptr) << "operation " << op << " has no row";
    EXPECT_EQ(row->Number, op);
    EXPECT_NE(row->Serve, nullptr) << op;
    // A row that asks for a minor answers the older requests.
    EXPECT_EQ(ipc::ProtocolOf(op)->MinimumMinor > 0, row->TooOld != nullptr) << op;
  }
  for (ipc::Operation op : {256u, 1000u, 0xffffffffu}) EXPECT_EQ(IPCHandler::FindOperation(op), nullptr) << op;
  const std::span<const IPCHandler::OperationRow> rows = IPCHandler::Operations();
  // Strictly rising numbers mean that the table is sorted and also that no operation has two rows.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].Number, rows[i].Number) << rows[i].Number;
}

// Bind is decoded before it is dispatched, so an empty payload would end in a validation error
// before the game host is reached. Fields 1 to 4 are text, 5 holds 32 bytes and 6 is a number.
encoding::Bytes bindPayload() {
  encoding::Bytes p = texts({"0190a8f4-0000-7000-8000-0000000000ac", kProfile, "0190a8f4-0000-7000-8000-0000000000ff",
                             "{}"});
  wire::AppendBytesField(p, 5, encoding::Bytes(32, 1));
  wire::AppendVarintField(p, 6, 1);
  return p;
}

// Three text fields and a number in field 4. Like the bind request, a reset has to decode before
// the game host sees it.
encoding::Bytes resetPayload() {
  encoding::Bytes p = texts({"0190a8f4-0000-7000-8000-0000000000ac", kProfile, "0190a8f4-0000-7000-8000-0000000000ff"});
  wire::AppendVarintField(p, 4, 2);
  return p;
}

// Field 2 is left out and field 3 holds 65536. The request still decodes, which the console read
// requires before the game host is asked.
encoding::Bytes consolePayload() {
  encoding::Bytes p = texts({"0190f5a2-4c1d-7b3e-8a9f-000000000001"});
  wire::AppendVarintField(p, 3, 65536);
  return p;
}

// Each request of the local game host reaches the game host's method of its
// own operation, with the handler's state actor and identities.
TEST(IPCHandlerOperations, TheGameHostsRequestsReachTheirOwnMethods) {
  Journal journal;
  auto gameHost = std::make_shared<FakeGameHost>();
  IPCHandler handler(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()),
                                          .identities = std::make_shared<FakeIdentities>(journal),
                                          .gameHost = gameHost},
                     SystemClockInstance());
  const std::vector<std::tuple<ipc::Operation, encoding::Bytes, std::string>> cases = {
      {ipc::OperationGetLocalGameHostState, {}, "state"},
      {ipc::OperationBindLocalGameHost, bindPayload(), "bind"},
      {ipc::OperationAuthorizeBackupRepository, {}, "authorize"},
      {ipc::OperationGetBackupRepository, {}, "repository"},
      {ipc::OperationRevokeBackupRepository, {}, "revoke"},
      {ipc::OperationListGameHostStorageRoot, {}, "storage root"},
      {ipc::OperationChangeGameHostStorageRoot, {}, "change root"},
      {ipc::OperationExportManagedDataItem, {}, "export"},
      {ipc::OperationResetLocalGameHost, resetPayload(), "reset"},
      {ipc::OperationInstanceStorage, {}, "instance storage"},
      {ipc::OperationReadInstanceConsole, consolePayload(), "console"},
      {ipc::OperationReadInstanceInstallDirectory, {}, "install dir"},
      {ipc::OperationReadModInstallDirectory, {}, "mod dir"},
  };
  for (const auto& [op, payload, method] : cases) {
    // Operations with an empty payload here are not decoded by their row, so the game host
    // receives them as they are. The folder read for mods asks for minor 20, so it also shows that
    // the default request carries at least that minor.
    ipc::Envelope answered = handler.Handle(Background(), kCaller, request(op, payload));
    EXPECT_EQ(answered.Status, ipc::StatusOK) << op << " " << (answered.Error ? answered.Error->Code : "");
    ASSERT_FALSE(gameHost->calls.empty()) << op;
    EXPECT_EQ(gameHost->calls.back(), method + " " + std::to_string(op));
  }
  // One call for each case. The loop looks at the last call only, so this count is what rules out
  // a request that was served twice.
  EXPECT_EQ(gameHost->calls.size(), cases.size());
  // Without the identities the game host's gate cannot run: not ready.
  IPCHandler withoutIdentities(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()), .gameHost = gameHost},
                               SystemClockInstance());
  EXPECT_EQ(errorOf(withoutIdentities.Handle(Background(), kCaller, request(ipc::OperationGetLocalGameHostState))).Code,
            "OPERATION_NOT_READY");
  // Unchanged from before: the request was answered without calling the game host, although the
  // game host itself was attached.
  EXPECT_EQ(gameHost->calls.size(), cases.size());
}

// A request of a protocol minor older than its operation is answered before
// the component is asked: the game host's storage requests (backup
// repository from minor 9, storage root from 10, managed data export from
// 11, instance storage from 13) are not ready, its directory reads (instance
// install folder from 16, mod folder from 20) ask for an upgrade, and the
// Workshop steps (from 18, prepare and finish from 19) are not offered. At
// the operation's own minor the component serves it.
TEST(IPCHandlerOperations, RequestsOlderThanTheirOperationNeverReachTheComponent) {
  Journal journal;
  auto gameHost = std::make_shared<FakeGameHost>();
  auto handoff = std::make_shared<fakeWorkshopHandoff>();
  IPCHandler handler(IPCHandlerComponents{.state = NewStateActor(SystemClockInstance()),
                                          .identities = std::make_shared<FakeIdentities>(journal),
                                          .gameHost = gameHost,
                                          .workshopHandoff = handoff},
                     SystemClockInstance());
  const ipc::IPCError notReady{.Category = ipc::ErrorUnavailable, .Code = "OPERATION_NOT_READY",
                               .MessageKey = "error.operation_not_ready", .Retryable = true};
  const ipc::IPCError upgrade{.Category = ipc::ErrorUnavailable, .Code = "IPC_UPGRADE_REQUIRED",
                              .MessageKey = "error.ipc_upgrade_required", .Retryable = false};
  const ipc::IPCError notOffered{.Category = ipc::ErrorIncompatible, .Code = "CAPABILITY_UNAVAILABLE",
                                 .MessageKey = "error.unsupported_operation", .Retryable = false};
  // Each row gives the first minor that is served and the answer for anything older. The Workshop
  // rows carry complete payloads because decoding is judged before the minor; with an empty one
  // the answer would be a validation error and the minor would not be tested.
  const struct {
    ipc::Operation op;
    std::uint32_t minor;
    encoding::Bytes payload;
    ipc::IPCError older;
  } cases[] = {
      {ipc::OperationAuthorizeBackupRepository, 9, {}, notReady},
      {ipc::OperationListGameHostStorageRoot, 10, {}, notReady},
      {ipc::OperationChangeGameHostStorageRoot, 10, {}, notReady},
      {ipc::OperationExportManagedDataItem, 11, {}, notReady},
      {ipc::OperationInstanceStorage, 13, {}, notReady},
      {ipc::OperationReadInstanceInstallDirectory, 16, {}, upgrade},
      {ipc::OperationReadModInstallDirectory, 20, {}, upgrade},
      {ipc::OperationClaimWorkshopAcquisition, 18, wsPayload(kWsClaim), notOffered},
      {ipc::OperationFinishWorkshopAcquisition, 19, wsPayload(kWsFinish), notOffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Adds up the calls of both fakes, so the same two checks fit every row, whichever component
    // serves it.
    const std::size_t served = gameHost->calls.size() + handoff->calls.size();
    ipc::Envelope older = request(c.op, c.payload);
    // One below the first served minor: for the backup repository, 8 is refused and 9 is served.
    // Testing directly at the boundary catches a comparison that is off by one.
    older.ProtocolMinor = c.minor - 1;
    EXPECT_EQ(errorOf(handler.Handle(Background(), kCaller, older)), c.older);
    EXPECT_EQ(gameHost->calls.size() + handoff->calls.size(), served);
    ipc::Envelope current = request(c.op, c.payload);
    current.ProtocolMinor = c.minor;
    EXPECT_EQ(handler.Handle(Background(), kCaller, current).Status, ipc::StatusOK);
    // Exactly one more call than before. The older request has left no trace, and the current one
    // reached its component once.
    EXPECT_EQ(gameHost->calls.size() + handoff->calls.size(), served + 1);
  }
  // The other game host requests take any minor.
  ipc::Envelope state = request(ipc::OperationGetLocalGameHostState);
  // Minor 0 is the lowest possible value. The state query has no minimum minor, so no version is
  // too old for it.
  state.ProtocolMinor = 0;
  EXPECT_EQ(handler.Handle(Background(), kCaller, state).Status, ipc::StatusOK);
}

}  // namespace
}  // namespace qb::desktop::service
