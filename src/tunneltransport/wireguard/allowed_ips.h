// Allowed-IPs routing: which peer an inner address belongs to, by longest
// prefix. Outbound, it picks the peer a packet from the TUN device goes to;
// inbound, it checks that a decrypted packet's source address belongs to
// the peer that sent it. One binary trie per family; lookups walk at most
// 32 or 128 nodes and never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/netip/netip.h"

namespace qb::tunneltransport::wireguard {

template <typename T>
class AllowedIps {
 public:
  // Adds or replaces the owner of prefix (its host bits are ignored).
  void Insert(const netip::Prefix& prefix, T value) {
    Node* node = &root(prefix.addr());
    auto bytes = prefix.addr().As16();
    int offset = prefix.addr().Is4() ? 96 : 0;
    for (int i = 0; i < prefix.bits(); ++i) {
      int b = bit(bytes, offset + i);
      if (!node->child[b]) node->child[b] = std::make_unique<Node>();
      node = node->child[b].get();
    }
    node->value = value;
    node->set = true;
  }

  // Removes every prefix that value owns.
  void RemoveValue(const T& value) {
    clear(&v4_, value);
    clear(&v6_, value);
  }

  // The owner of the longest prefix that holds addr, or nullptr.
  const T* Lookup(const netip::Addr& addr) const {
    if (!addr.IsValid()) return nullptr;
    const Node* node = addr.Is4() ? &v4_ : &v6_;
    auto bytes = addr.As16();
    int offset = addr.Is4() ? 96 : 0;
    int bits = addr.Is4() ? 32 : 128;
    const T* best = node->set ? &node->value : nullptr;
    for (int i = 0; i < bits && node; ++i) {
      node = node->child[bit(bytes, offset + i)].get();
      if (node && node->set) best = &node->value;
    }
    return best;
  }

  // Every prefix value owns, in trie order.
  std::vector<netip::Prefix> PrefixesOf(const T& value) const {
    std::vector<netip::Prefix> out;
    std::array<std::uint8_t, 16> bytes{};
    collect(&v4_, value, bytes, 0, true, out);
    bytes = {};
    collect(&v6_, value, bytes, 0, false, out);
    return out;
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    T value{};
    bool set = false;
  };

  static int bit(const std::array<std::uint8_t, 16>& b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

  Node& root(const netip::Addr& a) { return a.Is4() ? v4_ : v6_; }

  static void clear(Node* n, const T& value) {
    if (!n) return;
    if (n->set && n->value == value) {
      n->set = false;
      n->value = T{};
    }
    clear(n->child[0].get(), value);
    clear(n->child[1].get(), value);
  }

  static void collect(const Node* n, const T& value, std::array<std::uint8_t, 16>& bytes, int depth, bool v4,
                      std::vector<netip::Prefix>& out) {
    if (!n) return;
    if (n->set && n->value == value) {
      if (v4) {
        out.emplace_back(netip::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]}), depth);
      } else {
        out.emplace_back(netip::Addr::From16(bytes), depth);
      }
    }
    for (int b = 0; b < 2; ++b) {
      if (!n->child[b]) continue;
      std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (depth % 8));
      if (b) bytes[depth / 8] |= mask;
      collect(n->child[b].get(), value, bytes, depth + 1, v4, out);
      bytes[depth / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }

  Node v4_;
  Node v6_;
};

}  // namespace qb::tunneltransport::wireguard
