// The shared fixture of the host-control client tests: a real HTTPS server
// on loopback that requires the test CA's client certificate, and a client
// that presents one, as the game host's credential pair gives it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/encoding/bytes.h"
#include "modmanager/domain/errors.h"
#include "modmanager/hostcontrol/client.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::modmanager::hostcontrol {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpsServer;
using test::TestCA;

inline constexpr std::string_view kHost = "018f3a4e-7b1c-7d2e-9f00-000000000001";
inline constexpr std::string_view kInstance = "018f3a4e-7b1c-7d2e-9f00-000000000002";
inline constexpr std::string_view kCommand = "018f3a4e-7b1c-7d2e-9f00-000000000003";
inline constexpr std::string_view kOperation = "018f3a4e-7b1c-7d2e-9f00-000000000004";
inline constexpr std::string_view kAccount = "018f3a4e-7b1c-7d2e-9f00-000000000005";

inline std::string replace(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A client as the game host's credential pair gives it: TLS 1.3, the CA as
// its only root, and a client certificate the CA issued.
inline http::Client NodeClient(const TestCA& ca) {
  test::IssuedCert leaf = ca.IssueClient({.common_name = "node-1", .key = test::KeyType::Ed25519});
  http::Options options;
  options.min_tls = http::TLSVersion::kTLS13;
  options.root_ca_pem = ca.cert_pem();
  options.client_certificate = http::ClientCertificate{.chain_der = leaf.chain_der,
                                                       .key_pem = crypto::SecretBytes(encoding::AsBytes(leaf.key_pem))};
  options.use_environment_proxy = false;
  return std::move(http::Client::New(std::move(options)).value());
}

class HostControlTest : public ::testing::Test {
 protected:
  HostControlTest()
      : server_(ca_.IssueServer(), {.client_ca_pem = ca_.cert_pem(), .min_tls_version = test::kTLS13}) {
    client_ = NodeClient(ca_);
  }

  std::string endpoint() const { return "wss://127.0.0.1:" + std::to_string(server_.port()) + std::string(kControlConnectPath); }

  // Answers the lookup path with res.
  void answer(std::string path, HttpResponse res) {
    server_.Handle(std::move(path), [res](const HttpRequest&, HttpResponse& out) { out = res; });
  }
  static HttpResponse json(std::string body, int status = 200) {
    HttpResponse res;
    res.status = status;
    res.body = std::move(body);
    res.SetHeader("Content-Type", "application/json");
    return res;
  }
  std::string lookupPath(bool materials = false) const {
    return std::string(kModCommandsPath) + std::string(kCommand) + (materials ? "/materials" : "");
  }
  Result<Authority> lookup(bool materials = false) {
    return Lookup(Background(), SystemClockInstance(), &client_, endpoint(), domain::ID(std::string(kCommand)), materials);
  }

  TestCA ca_;
  HttpsServer server_;
  http::Client client_ = http::Client::New({}).value();
};


}  // namespace qb::modmanager::hostcontrol
