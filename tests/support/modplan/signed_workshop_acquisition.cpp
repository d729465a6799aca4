#include "support/modplan/signed_workshop_acquisition.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/wire/commands.h"

namespace qb::test {

namespace mm = ::qb::modmanager;
namespace st = ::qb::modmanager::signing::testutil;
namespace td = ::qb::modmanager::integration::testdocs;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMaterialKeyID = "mod-material-1";
constexpr std::string_view kSourceID = kWorkshopSourceID;
constexpr std::string_view kSourceRevision = kWorkshopSourceRevision;
constexpr std::string_view kIntegrationID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a73";
constexpr std::string_view kIntegrationRevision = "1";
constexpr std::string_view kAttemptID = "0190f5a2-4c1d-7b3e-8a9f-00000000b001";
constexpr std::uint64_t kTrustRevision = 5;
// An acquisition key serves that purpose alone: neither the plans' key nor
// the materials' one.
constexpr std::string_view kAcquisitionKeyID = "mod-acquisition-1";

const CliEd25519Key& acquisitionKey() {
  static const CliEd25519Key key;
  return key;
}

std::string must(std::string text, std::string_view what) {
  if (text.empty()) throw std::runtime_error("test document edit failed: " + std::string(what));
  return text;
}

Time seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The instance as the server granted it: a stopped, managed Palworld
// dedicated server of the build the Workshop check names.
mm::domain::InstanceContext grantedInstance(const ModPlanTarget& target) {
  mm::domain::InstanceContext c = st::MutableContext();
  c.InstanceID = mm::domain::ID(target.InstanceID);
  c.HostID = mm::domain::ID(target.HostID);
  c.RuntimeVariant = "dedicated";
  c.BuildIdentity = "25247047";
  c.InstanceRevision = st::Dec(target.DesiredRevision);
  c.ConfigRevision = st::Dec(target.ConfigRevision);
  return c;
}

}  // namespace

std::string InWorkshopEcosystem(const std::string& document) {
  return must(td::Edit(document, R"("ecosystem_id": "palworld-workshop")",
                       R"("ecosystem_id": ")" + std::string(kWorkshopEcosystem) + "\""),
              "Workshop ecosystem");
}

SignedWorkshopAcquisition::SignedWorkshopAcquisition(Time now, std::vector<std::string> actions, Duration lifetime)
    : now_(seconds(now)), attempt_(kAttemptID), integrationID_(kIntegrationID),
      integrationRevision_(kIntegrationRevision) {
  // The test-scope ruleset, pinned by the source through the SHA-256 of its
  // canonical bytes; the synthetic integration serves the test scope.
  ruleset_ = must(td::Edit(td::kRuleset, R"("test_only": false)", R"("test_only": true)"), "ruleset scope");
  auto canonical = mm::signing::CanonicalJSON(ruleset_, 1 << 20);
  if (!canonical) throw std::runtime_error("ruleset is not canonical JSON");
  const std::string rulesetSHA = encoding::HexEncode(crypto::Sha256Sum(*canonical));
  source_ = must(td::Edit(td::kWorkshopSource, R"("authorization": "UNVERIFIED")", R"("authorization": "AUTHORIZED")"),
                 "authorization");
  source_ = must(td::Edit(source_, R"("license_evidence": [])",
                          R"("license_evidence": ["https://store.steampowered.com/eula"])"),
                 "license evidence");
  source_ = must(td::Edit(source_, std::string(64, '2'), rulesetSHA), "ruleset digest");
  source_ = InWorkshopEcosystem(source_);
  integration_ = must(td::Edit(td::kWorkshopIntegration, R"("synthetic": false)", R"("synthetic": true)"), "synthetic");
  integration_ = InWorkshopEcosystem(integration_);

  signed_ = st::acquisition(now_);
  // Ten minutes at most, as every acquisition authorization lives.
  signed_.Header.IssuedAt = now_ - 5s;
  signed_.Header.ExpiresAt = now_ + std::chrono::duration_cast<std::chrono::seconds>(lifetime);
  signed_.Binding.Target = mm::modwire::WorkshopTarget{mm::domain::ID(std::string(kSourceID)), st::Dec(7),
                                                    std::string(kWorkshopApp), std::string(kWorkshopItem), st::Dec(1),
                                                    ""};
  signed_.Binding.Actions = std::move(actions);
}

void SignedWorkshopAcquisition::AllowFiles(std::uint64_t files) {
  signed_.Binding.MaximumFiles = st::Dec(files);
  // The integration's own limit bounds the acquisition too.
  integration_ = must(td::Edit(integration_, R"("max_files": "5000")", R"("max_files": ")" + std::to_string(files) + "\""),
                      "integration file limit");
}

void SignedWorkshopAcquisition::UseIntegration(std::string id, std::string revision, std::string document) {
  integrationID_ = std::move(id);
  integrationRevision_ = std::move(revision);
  integration_ = std::move(document);
}

void SignedWorkshopAcquisition::TrustToolPackage(std::string digest) {
  source_ = must(td::Edit(source_, toolPackage_, digest), "tool package");
  toolPackage_ = std::move(digest);
}

std::string SignedWorkshopAcquisition::RuntimeSettings(const SignedReleasePlan& plan) const {
  return RuntimeSettingsOver(plan.RuntimeSettings());
}

std::string SignedWorkshopAcquisition::RuntimeSettingsOver(const std::string& planSettings) const {
  auto config = json::Unmarshal<mm::releases::MappingConfig>(planSettings);
  if (!config) throw std::runtime_error("the plan's runtime settings do not decode");
  std::string& trust = config->Trust.text;
  if (!trust.ends_with("]}")) throw std::runtime_error("the plan's trust snapshot is not a record list");
  trust.resize(trust.size() - 2);
  trust += "," + ModTrustRecord(mm::signing::PurposeWorkshopAcquisition, kAcquisitionKeyID, "", acquisitionKey(), now_) + "," +
           ModTrustRecord(mm::signing::PurposeSource, kMaterialKeyID, kSourceID, st::OtherKey(), now_) + "," +
           ModTrustRecord(mm::signing::PurposeIntegration, kMaterialKeyID, kIntegrationID, st::OtherKey(), now_) +
           "]}";
  config->WorkshopTools = {{std::string(kWorkshopToolID), toolPackage_}};
  auto text = json::Marshal(*config);
  if (!text) throw std::runtime_error("runtime settings do not encode");
  return *text;
}

void SignedWorkshopAcquisition::WriteRuntimeSettings(const SignedReleasePlan& plan,
                                                     const std::string& modStateDir) const {
  const std::string path = modStateDir + "/runtime.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << RuntimeSettings(plan);
  }
  ::chmod(path.c_str(), 0600);
}

encoding::Bytes SignedWorkshopAcquisition::Payload(const ModPlanTarget& target) {
  const mm::domain::ID host(target.HostID), instance(target.InstanceID), command(target.CommandID),
      operation(target.OperationID), account(target.AccountID);
  mm::signing::Scope& scope = signed_.Binding.Scope;
  scope.AccountID = account;
  scope.HostID = host;
  scope.InstanceID = instance;
  scope.CommandID = command;
  scope.OperationID = operation;
  scope.Attempt = st::Dec(1);
  scope.CommandSequence = st::Dec(target.CommandSequence);
  // The authorization is that of the operation's attempt.
  signed_.Header.ID = operation;
  signed_.Header.Revision = scope.Attempt;
  const std::string canonical = st::CanonicalOf(signed_);
  const mm::signing::Envelope envelope = st::SignAs(acquisitionKey(), mm::signing::PurposeWorkshopAcquisition,
                                                    kAcquisitionKeyID, canonical, canonical);
  auto authorization = envelope.WireAuthorization();
  if (!authorization) throw std::runtime_error("acquisition envelope: " + authorization.error().Message());
  mm::modwire::Features features;
  features.Management = features.WorkshopAcquisition = features.WorkshopCheckProgress = true;
  features.WorkshopDiagnostics = diagnostics_;
  mm::modwire::Command wired{mm::modwire::Binding{host, instance, command, operation, 1, target.CommandSequence},
                          mm::modwire::AcquireWorkshopContent{*authorization}};
  auto encoded = mm::modwire::EncodeCommand(wired, features, 34);
  if (!encoded) throw std::runtime_error("acquisition command: " + encoded.error().Message());
  return encoding::Bytes(encoded->Bytes.begin(), encoded->Bytes.end());
}

std::string SignedWorkshopAcquisition::Authority(const ModPlanTarget& target, encoding::ByteView body,
                                                 bool materials) const {
  const mm::signing::Scope& scope = signed_.Binding.Scope;
  mm::hostcontrol::Authority a;
  a.Binding = {mm::domain::ID(target.HostID), mm::domain::ID(target.InstanceID), mm::domain::ID(target.CommandID),
               mm::domain::ID(target.OperationID), 1, target.CommandSequence};
  a.Principal.AccountID = mm::domain::ID(target.AccountID);
  a.Principal.SessionVersion = signed_.Binding.SessionRevision;
  a.Grant.Context = grantedInstance(target);
  if (modGeneration_) a.Grant.Context.ModGeneration = st::Dec(*modGeneration_);
  a.Grant.AuthorizationRevision = scope.AuthorizationRevision;
  a.OwnershipRevision = scope.OwnershipRevision;
  a.CredentialEpoch = target.CredentialEpoch;
  a.PermissionEpoch = target.PermissionEpoch;
  a.DesiredInstanceRevision = target.DesiredRevision;
  // The server manages the instance's mod files, as it does for every
  // instance it plans native mods for.
  a.ManagedModFiles = true;
  a.Kind = 27;
  a.BodySHA256 = crypto::Sha256Sum(body);
  a.Minor = 34;
  a.Features.Management = a.Features.WorkshopAcquisition = a.Features.WorkshopCheckProgress = true;
  a.Features.WorkshopDiagnostics = diagnostics_;
  a.Scope = "TEST";
  a.TrustRevision = st::Dec(kTrustRevision);
  a.Acquisition = mm::hostcontrol::WorkshopAuthority{false, signed_.Binding, mm::domain::ID(attempt_), false, 0};
  if (materials) {
    const mm::hostcontrol::Material integration = SignedModMaterial(
        mm::signing::PurposeIntegration, integrationID_, integrationRevision_, integration_, now_);
    const mm::hostcontrol::Material source =
        SignedModMaterial(mm::signing::PurposeSource, kSourceID, kSourceRevision, source_, now_);
    a.Materials = {integration, source};
    mm::hostcontrol::WorkshopContext context;
    context.Integration = integration.Reference;
    context.Source = source.Reference;
    context.Ruleset.text = ruleset_;
    context.Identity.PackageRef = st::Id(70);
    context.Identity.SourceID = mm::domain::ID(std::string(kSourceID));
    context.Identity.EcosystemID = std::string(kWorkshopEcosystem);
    context.Identity.PackageID = std::string(kWorkshopItem);
    a.WorkshopContext = context;
  }
  auto text = json::Marshal(a);
  if (!text) throw std::runtime_error("authority does not encode");
  return *text;
}

}  // namespace qb::test
