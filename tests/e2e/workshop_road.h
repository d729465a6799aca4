// The Workshop acquisition steps of a road over the real service, shared by
// the roads that acquire a Workshop item: the connection opened with the
// Workshop features, the signed acquisition command (type 27) sent with its
// authority served by the control server's host-control API, the node's
// Workshop events read and acknowledged as the server does; and what the
// fake SteamCMD prints and writes for an anonymous download of an item.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "base/sync/mutex.h"
#include "e2e/executables.h"
#include "e2e/mod_apply_road.h"
#include "modmanager/hostcontrol/workshop.h"
#include "support/modplan/signed_workshop_acquisition.h"

namespace qb::e2e {

// A Workshop item at the scale users meet: 20,000 files in nested folders
// (20 by 13), each a few bytes, beside its Info.json.
inline const std::map<std::string, std::string>& TwentyThousandFileItem() {
  static const std::map<std::string, std::string> item = [] {
    std::map<std::string, std::string> files = {{"Info.json", "{}"}};
    for (int i = 0; i < 20000; ++i) {
      files["Mods/d" + std::to_string(i % 20) + "/e" + std::to_string(i % 13) + "/f" + std::to_string(i) + ".pak"] =
          "pak " + std::to_string(i);
    }
    return files;
  }();
  return item;
}

// The "workshop" part of a fake SteamCMD transcript: SteamCMD's lines for
// an anonymous download of the item and the item's files (path in the item
// to content) with the manifest it installs. A transcript that also
// installs an app keeps its own lines for the app.
inline std::string WorkshopDownloadTranscript(const std::map<std::string, std::string>& item,
                                              std::string_view manifest) {
  std::string files;
  std::size_t total = 0;
  for (const auto& [path, content] : item) {
    files += (files.empty() ? "" : ",") + json::Marshal(path).value() + ":" + json::Marshal(content).value();
    total += content.size();
  }
  return R"x({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",)x"
         R"x( "Logging in user 'anonymous' to Steam Public...OK",)x"
         R"x( "Success. Downloaded item {item} to \"{content}\" ()x" +
         std::to_string(total) + R"x( bytes)"], "files": {)x" + files + R"x(}, "manifest": )x" +
         json::Marshal(std::string(manifest)).value() + "}";
}

template <class Base>
class WorkshopRoadOn : public Base {
 protected:
  using Base::account;
  using Base::Pipe;
  using Base::answers;
  using Base::desiredRevision;
  using Base::instance;
  using Base::nextSequence;
  using Base::ProgramRoot;
  using Base::road;
  using Base::Send;
  using Base::target;
  using Base::Want;

  // The node's hello, the welcome at minor with the capabilities, then the
  // desired state of the stopped instance.
  void OpenWorkshopConnection(test::ScriptedControlServer& script, std::uint32_t minor,
                              std::vector<std::string> capabilities, std::string connection = "conn-workshop") {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    std::sort(capabilities.begin(), capabilities.end());
    ASSERT_FALSE(script.Welcome({.Minor = minor,
                                 .ConnectionID = std::move(connection),
                                 .EnabledCapabilities = std::move(capabilities),
                                 .CumulativeACKInterval = std::chrono::seconds(1)}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // Sends the signed acquisition of the instance as the command and
  // operation, at minor 34, with its authority served from now on, and
  // reads until the job accepted it.
  void SendAcquisition(test::ScriptedControlServer& script, test::SignedWorkshopAcquisition& acquisition,
                       std::string_view command, std::string_view operation) {
    target = {.HostID = std::string(ControlRoad::kHostID), .InstanceID = instance,
              .CommandID = std::string(command), .OperationID = std::string(operation), .AccountID = account,
              .CommandSequence = nextSequence, .DesiredRevision = desiredRevision, .ConfigRevision = 1};
    test::CommandDocument sent{.ID = std::string(command), .Type = 27, .TargetID = instance, .DeclaredMinor = 34,
                               .PayloadField = 35};
    const encoding::Bytes payload = acquisition.Payload(target);
    sent.Payload.assign(payload.begin(), payload.end());
    authorityPath = std::string(hc::kModCommandsPath) + std::string(command);
    for (bool materials : {false, true}) {
      const std::string answer = acquisition.Authority(target, encoding::ByteView(payload), materials);
      road.server->Route(authorityPath + (materials ? "/materials" : ""), [answer](test::WebSocketSession& s) {
        s.Respond(200, answer, {{"Content-Type", "application/json"}});
      });
    }
    Send(script, sent);
    ASSERT_NO_FATAL_FAILURE(UntilWorkshopEvent(script, "ACCEPTED"));
  }

  // The desktop's SteamCMD package of the policy in the distribution
  // catalog, signed with the road's distribution key.
  void ServeDesktopSteamCMD() {
    const std::string package = dt::steamcmdPackage()
                                    .with("package_id", dt::q(test::kWorkshopToolPackage))
                                    .with("signing_key_id", dt::q("distribution-1"))
                                    .wire(road.signers.at("distribution"), dt::kToolTag);
    road.server->Route(std::string(kDistribution) + "tools/" + std::string(test::kWorkshopToolPackage),
                       [package](test::WebSocketSession& s) {
                         s.Respond(200, package, {{"Content-Type", "application/json"}});
                       });
  }

  // The desktop application of the owner, as the desktop user, taking the
  // handoff of the acquisition's operation with the handoff mode's further
  // arguments; and the inbox it printed.
  Process DesktopHandoff(const test::SignedWorkshopAcquisition& acquisition, std::string_view operation,
                         std::vector<std::string> more) {
    const std::string prepare = R"({"account_id":")" + account + R"(","instance_id":")" + instance +
                                R"(","operation_id":")" + std::string(operation) + R"(","attempt_id":")" +
                                acquisition.AttemptID() + R"("})";
    std::vector<std::string> args = {"--pipe", Pipe(), "--workshop-prepare", prepare};
    args.insert(args.end(), more.begin(), more.end());
    return spawn(IPCClientExecutable(), args, {}, desktopUID());
  }
  static std::string InboxOf(const std::string& out) {
    const std::size_t at = out.find("prepared inbox=");
    if (at == std::string::npos) return "";
    return out.substr(at + 15, out.find('\n', at) - at - 15);
  }

  // The control server's host-control answer to the node's Workshop
  // preflight submissions: the Workshop operation's snapshot for the
  // submitted operation, instance, attempt and manifest, FAILED for a
  // blocked submission and carrying its plan for an admitted one (either
  // ends the preflight). Every submission's body is kept, in order.
  void ServePreflightVerdicts() {
    road.server->Route(std::string(modmanager::hostcontrol::kWorkshopPreflightPath),
                       [verdicts = verdicts](test::WebSocketSession& s) {
                         auto sent = json::Unmarshal<modmanager::hostcontrol::WorkshopPreflightSubmission>(s.Body());
                         if (!sent) return s.Respond(400, R"({"code":"MOD_INVALID_INPUT"})");
                         {
                           sync::MutexLock lock(verdicts->mu);
                           verdicts->bodies.push_back(s.Body());
                         }
                         const modmanager::hostcontrol::WorkshopPlanEvidence& e = sent->Evidence;
                         const std::string plan =
                             sent->Blocked ? "null"
                                           : R"({"plan_id":"0190f5a2-4c1d-7b3e-8a9f-00000000e001","digest":")" +
                                                 std::string(64, 'e') + R"("})";
                         const std::string snapshot =
                             R"({"kind":"ModWorkshopOperation","feature":"ACQUISITION","operation_id":")" +
                             e.Binding.OperationID.String() + R"(","instance_id":")" + e.Binding.InstanceID.String() +
                             R"(","target":{"source_ref":{"id":")" + e.Target.SourceID.String() +
                             R"(","revision":")" + e.Target.SourceRevision.String() + R"("},"consumer_app_id":)" +
                             json::Marshal(e.Target.AppID).value() + R"(,"item_id":)" +
                             json::Marshal(e.Target.ItemID).value() + R"(,"observation_version":")" +
                             e.Target.ObservationVersion.String() + R"("},"content_revision":)" +
                             json::Marshal(e.Manifest).value() + R"(,"attempt_id":")" + e.AttemptID.String() +
                             R"(","resource_version":"4","event_seq":"5","observed_at":"2026-05-01T10:20:30Z","state":")" +
                             (sent->Blocked ? "FAILED" : "PLANNED") + R"(","stage":"PREFLIGHT","checking_progress":null,)"
                             R"("reason":)" + json::Marshal(sent->LocalBlockCode).value() +
                             R"(,"allowed_actions":[],"plan_ref":)" + plan +
                             R"(,"installation_ref":null,"install_result":null,"native_application":null})";
                         s.Respond(200, snapshot, {{"Content-Type", "application/json"}});
                       });
  }
  // Waits until the server holds count preflight submissions; their
  // bodies.
  std::vector<std::string> PreflightSubmissions(std::size_t count) EXCLUDES(verdicts->mu) {
    for (const auto until = std::chrono::steady_clock::now() + workshopWait;;) {
      {
        sync::MutexLock lock(verdicts->mu);
        if (verdicts->bodies.size() >= count) return verdicts->bodies;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sync::MutexLock lock(verdicts->mu);
    ADD_FAILURE() << "the server holds " << verdicts->bodies.size() << " preflight submissions, not " << count << "\n"
                  << readFile(ProgramRoot() + "/logs/service.log");
    return verdicts->bodies;
  }

  // Reads frames until the node sent the Workshop event of the stage as a
  // checkpoint, acknowledging every such event as the server does.
  void UntilWorkshopEvent(test::ScriptedControlServer& script, std::string_view stage) {
    for (const auto until = std::chrono::steady_clock::now() + workshopWait;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no " << stage << " event came\n"
                                                         << readFile(ProgramRoot() + "/logs/service.log");
      auto frame = script.Next(std::chrono::duration_cast<std::chrono::milliseconds>(workshopWait));
      ASSERT_TRUE(frame) << frame.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
      // Receipts the node replays are acknowledged, or it drops the session.
      ASSERT_TRUE(this->Observe(script, *frame));
      if (frame->Kind == gamehost::ControlFrameCommandResult && stage != "SEALED") {
        const test::CommandResultDocument& r = answers.results.begin()->second.back();
        FAIL() << "the command ended before its " << stage << " event: " << (r.Failure ? r.Failure->Code : "")
               << "; authority asked " << road.server->Requests(authorityPath) << ", with materials "
               << road.server->Requests(authorityPath + "/materials");
      }
      if (frame->Kind != gamehost::ControlFrameCommandCheckpoint) continue;
      wireFields checkpoint = decodeFields(frame->Payload);
      if (!checkpoint.texts.contains(11)) continue;
      const std::string& event = checkpoint.texts[11];
      wireFields fields = decodeFields(encoding::ToBytes(event));
      events.push_back(fields.texts[3]);
      reasons.push_back(fields.texts[4]);
      sequences.push_back(fields.numbers[2]);
      EXPECT_EQ(checkpoint.numbers[12], 1u) << "the command is known: not retired";
      encoding::Bytes ack;
      wire::AppendBytesField(ack, 1, encoding::ToBytes(fields.texts[1]));
      wire::AppendVarintField(ack, 2, fields.numbers[2]);
      wire::AppendStringField(ack, 3, encoding::HexEncode(crypto::Sha256Sum(event)));
      ASSERT_FALSE(script.Send(gamehost::ControlFrameModReceiptACK, std::move(ack)));
      if (fields.texts[3] == stage) return;
    }
  }

  // The stages, reasons and sequence numbers of the Workshop events read
  // so far, and the host-control path of the acquisition's authority.
  std::vector<std::string> events;
  std::vector<std::string> reasons;
  std::vector<std::uint64_t> sequences;
  std::string authorityPath;
  // The preflight submissions the server received.
  struct preflightVerdicts {
    sync::Mutex mu;
    std::vector<std::string> bodies GUARDED_BY(mu);
  };
  std::shared_ptr<preflightVerdicts> verdicts = std::make_shared<preflightVerdicts>();
  // The longest wait for a Workshop event: a road at scale, whose item of
  // tens of thousands of files is copied and flushed file by file, waits
  // longer.
  Duration workshopWait = kHangLimit;
};

}  // namespace qb::e2e
