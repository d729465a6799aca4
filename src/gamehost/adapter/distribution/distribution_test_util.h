// Test helpers of the distribution package: catalog objects written and
// signed apart from the code under test. A TestObject holds each member as
// its canonical JSON text; the signed body is those members sorted by name
// without "signature", signed by the openssl tool, and the wire lists the
// members in reverse order with white space.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/adapter/distribution/signed_object.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost::distribution::testobjects {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z.
inline Time T0() { return Time(std::chrono::seconds(1704067200)); }

inline std::string b64(std::span<const std::uint8_t> b) { return encoding::StdEncoding.Encode(b); }
// Nothing is escaped, so the text must not contain quotes, backslashes or control characters if
// the result is to be valid JSON.
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }
inline std::string stamp(Time t) { return q(FormatRFC3339Nano(t)); }
inline std::string hex64(char c) { return q(std::string(64, c)); }

// Stands in for the real key lookup. An ID that was never added gives nullopt, and adding the same
// ID again replaces its key.
class MapKeyring : public Keyring {
 public:
  void Add(std::string id, const test::CliEd25519Key& key) {
    crypto::Ed25519PublicKey k{};
    std::copy(key.PublicKey().begin(), key.PublicKey().end(), k.begin());
    keys_[std::move(id)] = k;
  }
  std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view id) const override {
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, crypto::Ed25519PublicKey, std::less<>> keys_;
};

// Values are raw JSON text: a string goes in through q, a number as plain digits. Nothing checks
// them, so a test can also place a wrong type or broken JSON.
struct TestObject {
  std::map<std::string, std::string> members;  // name -> canonical JSON text

  // The map keeps its names sorted, which gives the canonical order without further work. Members
  // b = 2 and a = 1 become {"a":1,"b":2}. A signature member is left out even when it was set by
  // hand.
  std::string body() const {
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (name == "signature") continue;
      out += (out.size() > 1 ? "," : "") + q(name) + ":" + value;
    }
    return out + "}";
  }

  // The zero byte marks where the tag ends and the body begins. The tag is part of what is signed,
  // so a signature made under one tag does not fit another.
  std::string signingInput(std::string_view tag) const {
    std::string input(tag);
    input.push_back('\0');
    return input + body();
  }

  // Signs with key (unless a signature member was set by hand) and writes
  // the wire.
  std::string wire(const test::CliEd25519Key& key, std::string_view tag) const {
    std::map<std::string, std::string> m = members;
    // A signature set by hand is kept as it is, which lets a test send a wrong one. Otherwise the
    // current members are signed, so an object changed through with or without still carries a
    // matching signature.
    if (!m.contains("signature")) m["signature"] = q(b64(key.Sign(encoding::AsBytes(signingInput(tag)))));
    std::string out = "{ ";
    bool first = true;
    // The wire bytes differ on purpose from the signed body. A reader that checked the signature
    // over the bytes as received, without building the sorted form first, would fail.
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      out += (first ? "" : ", ") + q(it->first) + ": " + it->second;
      first = false;
    }
    return out + " }\n";
  }

  // Adds the member or replaces it in a copy, so calls can be chained and the starting object
  // stays as it was. The value is JSON text, not a plain string.
  TestObject with(std::string name, std::string value) const {
    TestObject t = *this;
    t.members[std::move(name)] = std::move(value);
    return t;
  }
  // Removing a name that is not there changes nothing.
  TestObject without(const std::string& name) const {
    TestObject t = *this;
    t.members.erase(name);
    return t;
  }
};

// A SteamCMD and a Temurin JDK tool package, and a bootstrap binding.
inline constexpr std::string_view kToolTag = "quillbrook/game-tool-package/v1";
inline constexpr std::string_view kBindingTag = "quillbrook/steamcmd-bootstrap-binding/v1";
// Used for several members and shared between objects, so that references match: the package ID
// here is also the tool_package_id of steamProvider and the original_package_id of binding.
inline const std::string kDigest(64, 'a');

inline TestObject steamcmdPackage() {
  return TestObject{{
      {"package_id", q(kDigest)},
      {"tool", q("STEAMCMD")},
      {"platform_id", q("windows-amd64")},
      {"version", q("2024.01")},
      {"url", q("https://cdn.example.com/tools/steamcmd.zip")},
      {"archive_format", q("ZIP")},
      {"size_bytes", "1048576"},
      {"sha256", q(kDigest)},
      {"entrypoint", q("steamcmd.exe")},
      {"native_self_update_policy", q("AUTHORIZED")},
      {"signing_key_id", q("dist-1")},
  }};
}

// Replaces the tool and the entrypoint and adds two members. The rest, such as the URL and both
// digests, stays that of steamcmdPackage, so a change there shows up here too.
inline TestObject jdkPackage() {
  return steamcmdPackage()
      .with("tool", q("TEMURIN_JDK"))
      .with("java_major", "21")
      .with("expanded_size_bytes", "300000000")
      .with("entrypoint", q("jdk-21/bin/java.exe"));
}

// The selected package differs from the original one, so a test can tell the two members apart.
inline TestObject binding() {
  return TestObject{{
      {"schema_version", "1"},
      {"binding_id", q("0190f5a2-4c1d-7b3e-8a9f-000000000001")},
      {"operation_id", q("0190f5a2-4c1d-7b3e-8a9f-000000000002")},
      {"instance_id", q("0190f5a2-4c1d-7b3e-8a9f-000000000003")},
      {"host_id", q("0190f5a2-4c1d-7b3e-8a9f-000000000004")},
      {"game_release_id", q("0190f5a2-4c1d-7b3e-8a9f-000000000005")},
      {"source_id", q("palworld_steam")},
      {"source_revision", "3"},
      {"platform_id", q("windows-amd64")},
      {"original_package_id", q(kDigest)},
      {"selected_package_id", hex64('b')},
      {"bootstrap_profile_id", q("VALVE_STEAMCMD_BOOTSTRAP_V1")},
      {"head_revision", "0"},
      {"selected_at", stamp(T0())},
      {"signing_key_id", q("dist-1")},
  }};
}

// A SteamCMD source policy and its parts.
inline constexpr std::string_view kPolicyTag = "quillbrook/game-source-policy/v2";

// The items must already be JSON text and keep their order. No items give "[]", and the size test
// leaves out the comma before the first.
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// A part of steamPolicy, not an object of its own: it is put in through body and is never signed
// alone.
inline TestObject steamProvider() {
  return TestObject{{
      {"provider", q("STEAMCMD")},
      {"app_id", q("2394010")},
      {"branch", q("public")},
      {"login_mode", q("ANONYMOUS")},
      {"target_os", q("windows")},
      {"tool_package_id", q(kDigest)},
      {"allowed_depots", arr({q("2394011"), q("2394012")})},
  }};
}

// The argument is the JSON text of an array, such as "[]" or the result of arr, and not a single
// ID.
inline TestObject compatibility(std::string requiredArtifacts) {
  return TestObject{{
      {"profile_id", q("dedicated-v1")},
      {"supported_platform_ids", arr({q("windows-amd64")})},
      {"release_kind", q("STABLE")},
      {"allowed_java_majors", "[]"},
      {"required_artifact_ids", std::move(requiredArtifacts)},
      {"required_entrypoints", arr({q("PalServer.exe")})},
      {"max_expanded_bytes", "10000000000"},
      {"max_file_count", "100000"},
  }};
}

inline TestObject systemDependency() {
  return TestObject{{
      {"dependency_id", q("vc-runtime")},
      {"kind", q("SYSTEM")},
      {"detector", q("WINDOWS_VC_RUNTIME")},
      {"official_help_url", q("https://help.example.com/vc")},
      {"platforms", arr({q("windows-amd64")})},
  }};
}

inline TestObject license() {
  return TestObject{{
      {"license_id", q("eula")},
      {"revision", hex64('e')},
      {"title", q("Server licence")},
      {"official_url", q("https://legal.example.com/eula")},
      {"requires_acceptance", "true"},
  }};
}

// The parts are inserted as their canonical bodies, so the whole body is canonical as well. To
// change a nested member, rebuild its part and pass the body to with, for example under
// provider_config.
inline TestObject steamPolicy() {
  return TestObject{{
      {"schema_version", "2"},
      {"source_id", q("palworld_steam")},
      {"revision", "7"},
      {"provider", q("STEAMCMD")},
      {"discovery_profile", q("STEAM_APP_INFO_V1")},
      {"platform_ids", arr({q("windows-amd64")})},
      {"provider_config", steamProvider().body()},
      {"dependency_policy", arr({systemDependency().body()})},
      {"compatibility_policy", compatibility("[]").body()},
      {"license_documents", arr({license().body()})},
      {"issued_at", stamp(T0())},
      {"signing_key_id", q("dist-1")},
  }};
}

}  // namespace qb::gamehost::distribution::testobjects
