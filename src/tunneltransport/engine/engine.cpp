/*
 * Implements the shared helpers around an engine: private key holding and comparison, the event
 * bus, and small mutex-guarded stores for relay frame times, the public IPv4 address and the port
 * mapper factory. The bus keeps weak references, so whoever called NewClient decides how long a
 * client lives. Publishing takes the bus lock only to collect the live clients, then locks one
 * client at a time to run its handler on the caller's thread.
 */
#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport::engine {

PrivateKeyRef HoldPrivateKey(const Key& key) {
  if (IsZero(key)) return nullptr;
  return std::make_shared<const PrivateKey>(PrivateKey::From(encoding::ByteView(key.data(), key.size())));
}

bool SameKey(const PrivateKeyRef& a, const PrivateKeyRef& b) {
  if (a == b) return true;
  // An owner without a usable key counts like a null reference: two such references are the same,
  // one against a real key is not. Only two real keys reach the constant-time comparison.
  if (!HasKey(a) || !HasKey(b)) return !HasKey(a) && !HasKey(b);
  return crypto::ConstantTimeEqual(a->view(), b->view());
}

void EventBus::Client::OnPortMapping(std::function<void(const PortMappingResult&)> handler) {
  sync::MutexLock lock(mu_);
  portMapping_ = std::move(handler);
}

void EventBus::Client::OnListenPorts(std::function<void(const ListenPorts&)> handler) {
  sync::MutexLock lock(mu_);
  listenPorts_ = std::move(handler);
}

void EventBus::Client::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  portMapping_ = nullptr;
  listenPorts_ = nullptr;
}

std::shared_ptr<EventBus::Client> EventBus::NewClient(std::string name) {
  auto client = std::make_shared<Client>(std::move(name));
  sync::MutexLock lock(mu_);
  // Expired entries are removed only here; until the next NewClient, clients() skips them.
  std::erase_if(clients_, [](const std::weak_ptr<Client>& c) { return c.expired(); });
  clients_.push_back(client);
  return client;
}

std::vector<std::shared_ptr<EventBus::Client>> EventBus::clients() {
  std::vector<std::shared_ptr<Client>> out;
  sync::MutexLock lock(mu_);
  for (const auto& weak : clients_) {
    // The strong reference keeps a client alive through a delivery even if its owner lets go
    // meanwhile.
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

// The client's lock is held across the handler so that Close, once it has
// returned, guarantees no handler of that client still runs.
void EventBus::Publish(const PortMappingResult& result) {
  for (const auto& c : clients()) {
    sync::MutexLock lock(c->mu_);
    if (!c->closed_ && c->portMapping_) c->portMapping_(result);
  }
}

void EventBus::Publish(const ListenPorts& ports) {
  for (const auto& c : clients()) {
    sync::MutexLock lock(c->mu_);
    if (!c->closed_ && c->listenPorts_) c->listenPorts_(ports);
  }
}

void HealthTracker::RelayFrameReceived(int regionID, Time at) {
  sync::MutexLock lock(mu_);
  lastFrame_[regionID] = at;
}

Time HealthTracker::LastRelayFrame(int regionID) const {
  sync::MutexLock lock(mu_);
  auto it = lastFrame_.find(regionID);
  return it == lastFrame_.end() ? Time{} : it->second;
}

void PublicView::Set(std::optional<netip::Addr> ipv4) {
  sync::MutexLock lock(mu_);
  ipv4_ = ipv4;
}

std::optional<netip::Addr> PublicView::IPv4() const {
  sync::MutexLock lock(mu_);
  return ipv4_;
}

bool PortMapperHook::Install(std::string_view by, PortMapperFactory factory) {
  sync::MutexLock lock(mu_);
  // The first factory stays: after Install("x", f), Install("x", g) returns true but keeps f, and
  // Install("y", g) returns false.
  if (factory_) return by_ == by;
  if (!factory) return false;
  by_ = std::string(by);
  factory_ = std::move(factory);
  return true;
}

bool PortMapperHook::Installed() const {
  sync::MutexLock lock(mu_);
  return static_cast<bool>(factory_);
}

PortMapperFactory PortMapperHook::Factory() const {
  sync::MutexLock lock(mu_);
  return factory_;
}

}  // namespace qb::tunneltransport::engine
