// The live install's files read straight from disk, as the managed file port
// hands them out: the source of the mod carry in the tests of the deployment
// and of its pipeline. Read only.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

#include "base/fs/fs.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::deployment::modtest {

// Opens its base directory anew on each Read, so one object serves many reads and sees files
// written after it was constructed. The context and the Decimal play no part.
class diskFiles final : public modmanager::ports::InstanceFiles {
 public:
  diskFiles(std::filesystem::path install, std::filesystem::path config)
      : install_(std::move(install)), config_(std::move(config)) {}
  Result<std::unique_ptr<modmanager::ports::ReadCloser>> Read(const Context&,
                                                              const modmanager::ports::ManagedPath& path,
                                                              const modmanager::ports::Decimal&) override {
    // Only INSTALL is told apart; a path with another root name is read from the config directory.
    std::filesystem::path base = path.Root.String() == "INSTALL" ? install_ : config_;
    fs::Dir dir = QB_TRY(fs::Dir::Open(base.string()));
    // A path that does not parse or a file that cannot be opened goes back to the caller as the
    // error.
    fs::File f = QB_TRY(dir.OpenFile(QB_TRY(fs::RelPath::Parse(path.Relative.String()))));
    // The reader owns the open file and outlives dir, which is destroyed on return.
    return std::unique_ptr<modmanager::ports::ReadCloser>(std::make_unique<fileReader>(std::move(f)));
  }
  Error Replace(const Context&, const modmanager::ports::ManagedPath&, modmanager::ports::Reader&,
                const modmanager::ports::Decimal&, const std::optional<modmanager::domain::Digest>&) override {
    return Error::New("read only");
  }
  Error Remove(const Context&, const modmanager::ports::ManagedPath&, const modmanager::domain::Digest&) override {
    return Error::New("read only");
  }

 private:
  class fileReader final : public modmanager::ports::ReadCloser {
   public:
    explicit fileReader(fs::File f) : f_(std::move(f)) {}
    Result<std::size_t> Read(std::span<std::byte> b) override {
      std::size_t n = QB_TRY(f_.Read(std::span<char>(reinterpret_cast<char*>(b.data()), b.size())));
      // The file reports its end as 0 bytes, whereas the port signals it with ErrEndOfStream, so
      // the one is turned into the other here.
      if (n == 0) return Fail(modmanager::ports::ErrEndOfStream);
      return n;
    }
    Error Close() override { return f_.Close(); }

   private:
    fs::File f_;
  };
  std::filesystem::path install_, config_;
};

}  // namespace qb::gamehost::deployment::modtest
