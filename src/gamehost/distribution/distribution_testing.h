// Test helpers of the distribution package: catalog objects written and
// signed apart from the code under test. A TestObject holds each member as
// its canonical JSON text; the signed body is those members sorted by name
// without "signature", signed by the openssl tool, and the wire lists the
// members in reverse order with white space.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/distribution/signed_object.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost::distribution::testobjects {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z.
inline Time T0() { return Time(std::chrono::seconds(1704067200)); }

inline std::string b64(std::span<const std::uint8_t> b) { return encoding::StdEncoding.Encode(b); }
inline std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }
inline std::string stamp(Time t) { return q(FormatRFC3339Nano(t)); }
inline std::string hex64(char c) { return q(std::string(64, c)); }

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

struct TestObject {
  std::map<std::string, std::string> members;  // name -> canonical JSON text

  std::string body() const {
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (name == "signature") continue;
      out += (out.size() > 1 ? "," : "") + q(name) + ":" + value;
    }
    return out + "}";
  }

  std::string signingInput(std::string_view tag) const {
    std::string input(tag);
    input.push_back('\0');
    return input + body();
  }

  // Signs with key (unless a signature member was set by hand) and writes
  // the wire.
  std::string wire(const test::CliEd25519Key& key, std::string_view tag) const {
    std::map<std::string, std::string> m = members;
    if (!m.contains("signature")) m["signature"] = q(b64(key.Sign(encoding::AsBytes(signingInput(tag)))));
    std::string out = "{ ";
    bool first = true;
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      out += (first ? "" : ", ") + q(it->first) + ": " + it->second;
      first = false;
    }
    return out + " }\n";
  }

  TestObject with(std::string name, std::string value) const {
    TestObject t = *this;
    t.members[std::move(name)] = std::move(value);
    return t;
  }
  TestObject without(const std::string& name) const {
    TestObject t = *this;
    t.members.erase(name);
    return t;
  }
};

}  // namespace qb::gamehost::distribution::testobjects
