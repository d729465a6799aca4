/*
 * Gives a file port without runs of its own a default one, a thin forwarder that hands its calls
 * back to that port, so callers can ask for a run without knowing whether the port keeps anything
 * between calls.
 */
#include "modmanager/ports/ports.h"

namespace qb::modmanager::ports {

namespace {

// The run of a port without runs of its own: each call is the port's.
class passedRun final : public InstanceFiles {
 public:
  explicit passedRun(InstanceFiles& files) : files_(files) {}
  Result<std::unique_ptr<ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                           const Decimal& maximum) override {
    return files_.Read(ctx, path, maximum);
  }
  Error Replace(const Context& ctx, const ManagedPath& path, Reader& content, const Decimal& maximum,
                const std::optional<domain::Digest>& expected) override {
    return files_.Replace(ctx, path, content, maximum, expected);
  }
  Error Remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected) override {
    return files_.Remove(ctx, path, expected);
  }

 private:
  // Borrowed and not owned, so destroying the run leaves the port in place.
  InstanceFiles& files_;
};

}  // namespace

std::unique_ptr<InstanceFiles> InstanceFiles::Run() { return std::make_unique<passedRun>(*this); }

}  // namespace qb::modmanager::ports
