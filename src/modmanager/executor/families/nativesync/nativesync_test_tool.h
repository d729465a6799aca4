// A Workshop tool for tests: every workspace is a fresh folder in which the
// fake SteamCMD runs as a tool account of the test's own, replaying the
// transcript the test wrote. Sealing takes the account's write access away
// and opens the folder read only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "base/fs/fs.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "platform/held_program.h"
#include "platform/tool_access.h"
#include "platform/tool_process.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::families::nativesync::testutil {

class fakeTool final : public Tool {
 public:
  fakeTool() { test::OpenToTools(dir.path()); }

  // The transcript of every later run.
  void script(const std::string& transcript) { transcript_ = test::WriteSteamCmdTranscript(dir.path(), transcript); }

  Result<std::unique_ptr<Workspace>> Open(const Context&, const domain::ID& id, std::int64_t maximum) override {
    if (onOpen) onOpen();
    ++opened;
    lastTool = id.String();
    lastMaximum = maximum;
    if (refuse) return Fail(refusal);
    const std::string work = dir.File("ws" + std::to_string(opened));
    std::filesystem::create_directory(work);
    QB_CHECK(platform::ToolAccessManager().GrantToolWrite(Background(), account.account(), work));
    return std::unique_ptr<Workspace>(new space(*this, work));
  }

  test::TempDir dir;
  test::ToolAccount account;
  std::string transcript_;
  int opened = 0;
  std::atomic<int> runs = 0;
  std::atomic<int> closed = 0;
  std::string lastTool;
  std::int64_t lastMaximum = 0;
  bool refuse = false;
  const Error refusal = Error::New("no tool package");
  std::function<void()> onOpen;     // runs before a workspace is made
  std::function<void()> beforeRun;  // runs before the tool starts

 private:
  class space final : public Workspace {
   public:
    space(fakeTool& tool, std::string work) : tool_(tool), work_(std::move(work)) {}
    ~space() override {
      if (fd_ >= 0) ::close(fd_);
    }
    Error Close() override {
      ++tool_.closed;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return {};
    }
    Result<int> Run(const Context& ctx, const std::vector<std::string>& arguments,
                    const std::function<void(std::string_view)>& line) override {
      if (tool_.beforeRun) tool_.beforeRun();
      ++tool_.runs;
      // The fake lies in the build tree, root's like the service's own.
      platform::HeldProgram program = QB_TRY(platform::OpenSystemProgram(ctx, test::FakeSteamCmdPath()));
      fs::Dir work = QB_TRY(fs::Dir::Open(work_));
      platform::ToolProcessSpec spec;
      spec.Program = &program;
      spec.WorkingFolder = &work;
      spec.Executable = test::FakeSteamCmdPath();
      spec.Arguments = arguments;
      spec.WorkingDirectory = work_;
      spec.Environment = {"PATH=/usr/bin:/bin", "FAKE_STEAMCMD_TRANSCRIPT=" + tool_.transcript_};
      auto lines = [&line](platform::ToolStream& s) { platform::StreamToolLines(s, line); };
      return platform::RunToolProcess(ctx, tool_.account.account(), spec, lines, lines);
    }
    Result<int> Seal(const Context& ctx) override {
      fs::Dir held = QB_TRY(fs::Dir::Open(work_));
      QB_CHECK(platform::ToolAccessManager().RevokeToolWriteAt(ctx, tool_.account.account(), held));
      fd_ = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) return Fail(Error::New("seal"));
      return fd_;
    }

   private:
    fakeTool& tool_;
    std::string work_;
    int fd_ = -1;
  };
};

}  // namespace qb::modmanager::executor::families::nativesync::testutil
