// Answers of the control server's native application endpoints, in its key
// order, shared by the tests of the native clients.
#pragma once

#include <string>
#include <string_view>

#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"

namespace qb::modmanager::hostcontrol::nativetest {

// The IDs are well formed and differ only at the end, so a test can swap one for another and be
// refused for the mismatch, not the format. kJob serves that way both as a wrong start and as a
// wrong command.
inline constexpr std::string_view kApplication = "018f3a4e-7b1c-7d2e-9f00-000000000010";
inline constexpr std::string_view kStart = "018f3a4e-7b1c-7d2e-9f00-000000000011";
inline constexpr std::string_view kJob = "018f3a4e-7b1c-7d2e-9f00-000000000012";
// Set and policy use different letters, so exchanging the two fields changes the text.
inline const std::string kSet(64, 'a');
inline const std::string kPolicy(64, 'b');

// Makes a std::string for joining with +, which does not take a string_view before C++26.
inline std::string id(std::string_view v) { return std::string(v); }

// The binding in the server's key order, with its values as text.
inline std::string bindingJSON(std::string_view start = kStart) {
  return R"({"account_id":")" + id(kAccount) + R"(","host_id":")" + id(kHost) + R"(","instance_id":")" +
         id(kInstance) + R"(","start_command_id":")" + id(start) + R"(","application_id":")" + id(kApplication) +
         R"(","prepared_generation":"4","set_sha256":")" + kSet + R"(","policy_sha256":")" + kPolicy +
         R"(","credential_epoch":"2","authorization_revision":"7"})";
}

// The state just after a begin: revision 1, event sequence 0. Another start gives a well-formed
// answer bound to a different command.
inline std::string beginAnswer(std::string_view start = kStart) {
  return R"({"application_id":")" + id(kApplication) + R"(","revision":"1","event_seq":"0","binding":)" +
         bindingJSON(start) + "}";
}

// The defaults form an answer the lookup accepts; changing either argument, such as minor 31 or
// command kJob, makes it refused.
inline std::string recoveryBody(std::string_view command = kCommand, int minor = 32) {
  std::string zeros;
  // body_sha256 is an array of 32 numbers, not hex text like the other digests; the comma goes
  // before every element but the first.
  for (int i = 0; i < 32; ++i) zeros += (i ? ",0" : "0");
  return R"({"binding":{"account_id":")" + id(kAccount) + R"(","host_id":")" + id(kHost) + R"(","instance_id":")" +
         id(kInstance) + R"(","application_id":")" + id(kApplication) + R"(","start_command_id":")" + id(kStart) +
         R"(","recovery_job_id":")" + id(kJob) + R"(","command_id":")" + id(command) +
         R"(","command_sequence":"9","recovery_revision":"1","attempt":"1","prepared_generation":"4",)"
         R"("credential_epoch":"2","authorization_revision":"7","set_sha256":")" +
         kSet + R"(","policy_sha256":")" + kPolicy + R"(","snapshot_sha256":")" + std::string(64, 'c') +
         R"(","journal_sha256":")" + std::string(64, 'd') + R"("},"body_sha256":[)" + zeros +
         R"(],"minor":)" + std::to_string(minor) +
         R"(,"features":{"Management":true,"WorkshopAcquisition":false,"WorkshopCheckProgress":false,)"
         R"("Families":[],"Drivers":[],"NativeApplication":true,"DirectoryExactFiles":false,)"
         R"("NativeFirstInstall":false},"scope":"PRODUCTION","trust_revision":"3"})";
}

}  // namespace qb::modmanager::hostcontrol::nativetest
