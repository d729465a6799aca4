// A TUN device of the platform layer as the engine's packet device: the
// forwarding the network driver and the tunnel benchmark share. Tun is the
// platform's device type (platform::TunDevice); Base the packet-device
// interface to implement, PacketDevice or one that extends it.
//
//   auto dev = std::make_shared<TunPacketDevice<platform::TunDevice>>(std::move(tun));
#pragma once

#include <memory>
#include <span>
#include <string>

#include "tunneltransport/engine/engine.h"

namespace qb::tunneltransport::engine {

template <typename Tun, typename Base = PacketDevice>
class TunPacketDevice : public Base {
 public:
  explicit TunPacketDevice(std::unique_ptr<Tun> dev) : dev_(std::move(dev)) {}
  std::string Name() const override { return dev_->Name(); }
  std::size_t MTU() const override { return dev_->MTU(); }
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes) override {
    return dev_->Read(buffers, sizes);
  }
  Error Write(std::span<const std::uint8_t> packet) override { return dev_->Write(packet); }
  Error WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override { return dev_->WriteBatch(packets); }
  std::size_t Queues() const override { return dev_->Queues(); }
  Result<std::size_t> ReadQueue(std::size_t queue, std::span<const std::span<std::uint8_t>> buffers,
                                std::span<std::size_t> sizes) override {
    return dev_->Read(queue, buffers, sizes);
  }
  Error WriteQueue(std::size_t queue, std::span<const std::span<const std::uint8_t>> packets) override {
    return dev_->WriteBatch(queue, packets);
  }
  void Close() override { dev_->Close(); }

 protected:
  const Tun& device() const { return *dev_; }

 private:
  std::unique_ptr<Tun> dev_;
};

}  // namespace qb::tunneltransport::engine
