// The control server's mod authority of the tests of the mod execution
// layer: a SYNC_MOD_STATE_V1 command of the host-control fixture's host,
// instance, command and operation, as the server writes it.
#pragma once

#include <string>

#include "base/json/bind.h"
#include "gamehost/modexecution/host_authority.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"

namespace qb::gamehost::modexecution {

// The fields are the ones the tests' commands carry.
inline std::string testModAuthorityJSON() {
  namespace hc = ::qb::modmanager::hostcontrol;
  std::string context = std::string(R"({"instance_id":")") + std::string(hc::kInstance) + R"(","host_id":")" +
                        std::string(hc::kHost) +
                        R"(","game_id":"palworld","runtime_variant":"steam","os":"windows","arch":"amd64",)"
                        R"("build_identity":"build 1234","instance_revision":"3","config_revision":"2",)"
                        R"("mod_generation":"1","owner_mode":"NEW","process_state":"STOPPED",)"
                        R"("permissions":{"view":true,"manage":true}})";
  std::string zeros = "[";
  for (int i = 0; i < 32; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  return std::string(R"({"binding":{"HostID":")") + std::string(hc::kHost) + R"(","InstanceID":")" +
         std::string(hc::kInstance) + R"(","CommandID":")" + std::string(hc::kCommand) + R"(","OperationID":")" +
         std::string(hc::kOperation) + R"(","Attempt":1,"CommandSequence":7},)" + R"("principal":{"AccountID":")" +
         std::string(hc::kAccount) + R"(","SessionVersion":"4"},)" + R"("grant":{"Context":)" + context +
         R"(,"AuthorizationRevision":"9"},"ownership_revision":"2","takeover_confirmed":false,)"
         R"("credential_epoch":3,"permission_epoch":5,"desired_instance_revision":4,"kind":25,)"
         R"("body_sha256":)" +
         zeros +
         R"(,"minor":35,"features":{"Management":true,"WorkshopAcquisition":false,)"
         R"("WorkshopCheckProgress":false,"Families":[],"Drivers":[],"NativeApplication":false,)"
         R"("DirectoryExactFiles":false,"NativeFirstInstall":false},"scope":"TEST","trust_revision":"6"})";
}

inline Authority testModAuthority() {
  return json::Unmarshal<Authority>(testModAuthorityJSON()).value();
}

}  // namespace qb::gamehost::modexecution
