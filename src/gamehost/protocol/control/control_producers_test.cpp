#include "base/sync/mutex.h"
#include "gamehost/protocol/control/control_producers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "gamehost/protocol/control/backup_inventory.h"
#include "gamehost/protocol/control/control_session_test_util.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/protocol/wire/hostmetricswire.h"
#include "support/control/control_server.h"
#include "support/ed25519_cli.h"
#include "support/protoc_raw.h"

namespace qb::gamehost {
namespace {

using namespace sessiontest;

constexpr auto kLimit = 20s;

// The session's own timers while it idles: the heartbeat and deployment
// tickers and the reader's read deadline.
constexpr std::size_t kSessionTimers = 3;

ControlBytes bytesOf(std::initializer_list<std::uint8_t> b) { return ControlBytes(b); }

// What a provider was asked, in order, with the session clock's time.
class Calls {
 public:
  void Add(Time at, std::uint32_t minor = 0) {
    sync::MutexLock lock(mu_);
    times_.push_back(at);
    minors_.push_back(minor);
    cv_.NotifyAll();
  }
  // Waits (in real time, bounded) until n calls were made.
  bool WaitFor(std::size_t n) {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, kLimit, [&] { return times_.size() >= n; });
  }
  std::vector<Duration> Offsets() const {
    sync::MutexLock lock(mu_);
    std::vector<Duration> out;
    for (Time t : times_) out.push_back(t - kT0);
    return out;
  }
  std::vector<std::uint32_t> Minors() const {
    sync::MutexLock lock(mu_);
    return minors_;
  }
  std::size_t Count() const {
    sync::MutexLock lock(mu_);
    return times_.size();
  }

 private:
  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::vector<Time> times_;
  std::vector<std::uint32_t> minors_ GUARDED_BY(mu_);
};

// A processor whose Handle can be held, so that the loop is busy while
// producers and the reader go on; it notes every frame the reader read.
class HoldingProcessor final : public ControlFrameProcessor, public controlCancelPreflight {
 public:
  ControlProcessorRoles Roles() override { return {.CancelPreflight = this}; }
  Result<OutboundControlFrames> Handle(const Context&, const ControlEnvelope&) override {
    sync::UniqueLock lock(mu_);
    ++handling_;
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return !hold_; });
    return OutboundControlFrames{};
  }
  Result<ControlBytes> Heartbeat(const Context&) override { return bytesOf({0x08, 0x01}); }
  bool InterceptStorageRootCancelBatch(const Context&, const ControlEnvelope& e) override {
    sync::MutexLock lock(mu_);
    read_ = e.Sequence;
    cv_.NotifyAll();
    return false;
  }

  void Hold() {
    sync::MutexLock lock(mu_);
    hold_ = true;
  }
  void Release() {
    sync::MutexLock lock(mu_);
    hold_ = false;
    cv_.NotifyAll();
  }
  // Waits until Handle is entered for the n-th time.
  bool WaitHandling(int n) {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, kLimit, [&] { return handling_ >= n; });
  }
  // Waits until the reader has read the frame of that sequence.
  bool WaitRead(std::uint64_t sequence) {
    sync::UniqueLock lock(mu_);
    return cv_.WaitFor(lock, kLimit, [&] { return read_ >= sequence; });
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = false;
  int handling_ = 0;
  std::uint64_t read_ = 0;
};

// Hands out scripted samples stamped with the time it is given.
class FakeSampler final : public hostmetricswire::Sampler {
 public:
  hostmetricswire::Sample Sample(const Context&, Time now) override {
    hostmetricswire::Sample s;
    {
      sync::MutexLock lock(mu_);
      if (script_) s = script_(count_);
      ++count_;
    }
    s.SampledAt = now;
    calls.Add(now);
    return s;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  // The sample of the n-th call (0 is the baseline).
  void Script(std::function<hostmetricswire::Sample(int)> script) {
    sync::MutexLock lock(mu_);
    script_ = std::move(script);
  }

  Calls calls;
  std::atomic<bool> closed{false};

 private:
  sync::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
  std::function<hostmetricswire::Sample(int)> script_;
};

hostmetricswire::Sample fullSample(int) {
  hostmetricswire::Sample s;
  s.CPUIntervalMS = 1000;
  s.CPUPercent = 25;
  s.MemoryTotalBytes = 1000;
  s.MemoryUsedBytes = 400;
  return s;
}

class ControlProducersTest : public sessiontest::SessionFixture {
 protected:
  ControlProducersTest() {
    // Time jumps ahead while the loop may be writing: reads and writes never
    // time out here. Heartbeats follow the welcome's 5 s.
    config_.ReadTimeout = 24h;
    config_.WriteTimeout = 24h;
  }
  ~ControlProducersTest() override { hangUp(); }

  void connect(std::vector<std::string> capabilities, std::uint32_t minor = 31) {
    start(&processor_);
    ASSERT_TRUE(server_->Expect(ControlFrameNodeHello));
    std::sort(capabilities.begin(), capabilities.end());
    ASSERT_FALSE(server_->Welcome({.Minor = minor, .EnabledCapabilities = capabilities}));
  }

  // The connection drops; Run returns having joined every thread.
  void hangUp() {
    processor_.Release();
    (void)node_socket_->Close();
    (void)finish();
  }

  void waitTimers(std::size_t producers) {
    ASSERT_TRUE(clock_.BlockUntilTimers(kSessionTimers + producers, kLimit));
  }

  // The next node frame of the kind, skipping others.
  ControlEnvelope next(ControlFrameKind kind) {
    auto frames = server_->Until(kind);
    EXPECT_TRUE(frames) << frames.error().Message();
    return frames ? frames->back() : ControlEnvelope{};
  }

  HoldingProcessor processor_;
};

TEST_F(ControlProducersTest, ProducersStartOnlyWhenTheWelcomeGrantsThem) {
  const std::vector<std::string> all = {"MOD_GAME_UPDATE_PROOF_V1", "PUBLIC_REACHABILITY", "RUNTIME_TELEMETRY_V1",
                                        "INSTANCE_PLAYER_COUNT_V1", "HOST_SYSTEM_METRICS_V1"};
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::uint32_t minor;
    // mod-load, observation, inventory, telemetry, population, host metrics
    std::array<bool, 6> started;
  };
  const Case cases[] = {
      {"everything granted", all, 31, {true, true, true, true, true, true}},
      {"no capability: only the inventory", {}, 31, {false, false, true, false, false, false}},
      {"minor 30: no player counts", all, 30, {true, true, true, true, false, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [node, server] = test::NewMemoryControlSocketPair();
    ScriptedControlServer scripted(server, {.HostID = "host-a"});
    ManualClock clock{kT0};
    std::array<Calls, 6> calls;
    FakeSampler sampler;
    ControlSessionConfig config = config_;
    config.Clock = &clock;
    config.PublishModLoadObservations = [&](const Context&, std::string_view host, std::uint64_t epoch) {
      EXPECT_EQ(host, "host-a");
      EXPECT_EQ(epoch, 1u);
      calls[0].Add(clock.Now());
    };
    config.PublicObservation = [&](const Context&) {
      calls[1].Add(clock.Now());
      return Result<ControlBytes>(ControlBytes{});
    };
    config.BackupInventory = [&](const Context&, std::uint32_t minor) {
      calls[2].Add(clock.Now(), minor);
      return Result<ControlBytes>(ControlBytes{});
    };
    config.SignInventory = config.SignHeartbeat;
    config.Telemetry = [&](const Context&, std::uint32_t minor, Time) {
      calls[3].Add(clock.Now(), minor);
      return Result<ControlBytes>(ControlBytes{});
    };
    config.Population = [&](const Context&) {
      calls[4].Add(clock.Now());
      return Result<ControlBytes>(ControlBytes{});
    };
    config.SignPopulation = config.SignHeartbeat;
    config.HostSystemMetrics = &sampler;
    HoldingProcessor processor;
    auto session = NewControlSession(node.get(), &processor, config);
    ASSERT_TRUE(session);
    Error ended;
    std::thread run([&] { ended = (*session)->Run(Background()); });
    ASSERT_TRUE(scripted.Expect(ControlFrameNodeHello));
    std::vector<std::string> capabilities = tc.capabilities;
    std::sort(capabilities.begin(), capabilities.end());
    ASSERT_FALSE(scripted.Welcome({.Minor = tc.minor, .EnabledCapabilities = capabilities}));
    // The tickers of mod-load, observation, telemetry, population and host
    // metrics, and the inventory's timer after its first call.
    std::size_t timers = kSessionTimers;
    for (std::size_t i = 0; i < 6; ++i) timers += tc.started[i] ? 1 : 0;
    EXPECT_TRUE(clock.BlockUntilTimers(timers, kLimit)) << clock.PendingTimers() << " of " << timers;
    clock.Advance(30s);
    for (std::size_t i = 0; i < 5; ++i) {
      if (tc.started[i]) {
        EXPECT_TRUE(calls[i].WaitFor(1)) << i;
      }
    }
    if (tc.started[5]) {
      EXPECT_TRUE(sampler.calls.WaitFor(2));
    }
    (void)node->Close();
    run.join();
    EXPECT_TRUE(Is(ended, test::ErrMemorySocketClosed)) << ended.Message();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(calls[i].Count() > 0, tc.started[i]) << i;
    EXPECT_EQ(sampler.calls.Count() > 0, tc.started[5]);
    if (tc.started[2]) {
      EXPECT_EQ(calls[2].Minors().front(), tc.minor);
    }
    // Closing the sampler is the caller's business.
    EXPECT_FALSE(sampler.closed);
  }
}

TEST_F(ControlProducersTest, PublicObservationRetriesOnItsThirtySecondTicker) {
  Calls calls;
  config_.PublicObservation = [&](const Context&) -> Result<ControlBytes> {
    calls.Add(clock_.Now());
    if (calls.Count() == 1) return Fail(Error::New("challenge unavailable"));
    return bytesOf({0x0a, 0x01, static_cast<std::uint8_t>(0x40 + calls.Count())});
  };
  connect({"PUBLIC_REACHABILITY"});
  ASSERT_TRUE(calls.WaitFor(1));
  waitTimers(1);
  clock_.Advance(29s);
  clock_.Advance(1s);
  ASSERT_TRUE(calls.WaitFor(2));
  // Nothing went out for the failed call: the first observation is the
  // second call's.
  EXPECT_EQ(next(ControlFramePublicEndpointObservation).Payload, bytesOf({0x0a, 0x01, 0x42}));
  clock_.Advance(30s);
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_EQ(next(ControlFramePublicEndpointObservation).Payload, bytesOf({0x0a, 0x01, 0x43}));
  EXPECT_EQ(calls.Offsets(), (std::vector<Duration>{0s, 30s, 60s}));
}

TEST_F(ControlProducersTest, BackupInventoryIsSignedAndRequestedSixtySecondsAfterTheLastCall) {
  test::CliEd25519Key key;
  const auto key_bytes = key.SeedAndPublic();
  Calls calls;
  sync::Mutex mu;
  sync::CondVar cv;
  bool first_done = false;
  std::atomic<bool> saw_end{false};
  ControlBytes unsigned_payload = bytesOf({0x0a, 0x06, 'r', 'e', 'p', 'o', '-', '1', 0x10, 0x03});
  config_.BackupInventory = [&](const Context& ctx, std::uint32_t) -> Result<ControlBytes> {
    calls.Add(clock_.Now());
    if (calls.Count() == 1) {
      // The first call takes ten seconds.
      sync::UniqueLock lock(mu);
      cv.Wait(lock, [&]() REQUIRES(mu) { return first_done; });
      return unsigned_payload;
    }
    // The second one waits for its next inventory until the session ends.
    ctx.Done().Wait();
    saw_end = true;
    return Fail(Cause(ctx));
  };
  config_.SignInventory = [&](const ControlEnvelope& e, ByteView p) {
    return SignBackupRepositoryInventory(e, p, ByteView(key_bytes));
  };
  connect({});
  ASSERT_TRUE(calls.WaitFor(1));
  waitTimers(0);  // the session's own tickers are armed
  // Ten seconds pass, with a heartbeat every five; each is seen out so that
  // no write of the loop is under way when the producer's timer is counted.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(5s);
    next(ControlFrameNodeHeartbeat);
  }
  {
    sync::MutexLock lock(mu);
    first_done = true;
  }
  cv.NotifyAll();

  auto frame = next(ControlFrameBackupRepositoryInventory);
  ASSERT_EQ(frame.Payload.size(), unsigned_payload.size() + 66);
  EXPECT_TRUE(std::equal(unsigned_payload.begin(), unsigned_payload.end(), frame.Payload.begin()));
  ByteView signature = ByteView(frame.Payload).subspan(unsigned_payload.size() + 2);
  EXPECT_TRUE(test::CliEd25519Verify(key.PublicKey(), nodeFrameSigningInput(ByteView(unsigned_payload), frame),
                                     signature));

  waitTimers(1);
  clock_.Advance(59s);
  clock_.Advance(1s);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(calls.Offsets(), (std::vector<Duration>{0s, 70s}));

  // The call the session ended under is the last; Run waited for it.
  hangUp();
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(calls.Count(), 2u);
}

TEST_F(ControlProducersTest, TelemetryIsRequestedOnEachThirtySecondTickWithItsTime) {
  sync::Mutex mu;
  std::vector<Time> ticks;
  Calls calls;
  config_.Telemetry = [&](const Context&, std::uint32_t minor, Time tick) {
    {
      sync::MutexLock lock(mu);
      ticks.push_back(tick);
    }
    calls.Add(clock_.Now(), minor);
    return Result<ControlBytes>(bytesOf({0x08, static_cast<std::uint8_t>(calls.Count())}));
  };
  connect({"RUNTIME_TELEMETRY_V1"});
  waitTimers(1);
  clock_.Advance(29s);
  clock_.Advance(1s);
  ASSERT_TRUE(calls.WaitFor(1));
  auto batch = next(ControlFrameTelemetryBatch);
  EXPECT_EQ(test::ProtocDecodeRaw(batch.Payload), "1: 1\n");
  clock_.Advance(30s);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(test::ProtocDecodeRaw(next(ControlFrameTelemetryBatch).Payload), "1: 2\n");
  sync::MutexLock lock(mu);
  EXPECT_EQ(ticks, (std::vector<Time>{kT0 + 30s, kT0 + 60s}));
  EXPECT_EQ(calls.Minors(), (std::vector<std::uint32_t>{31, 31}));
}

TEST_F(ControlProducersTest, ModLoadObservationsArePublishedEveryThirtySeconds) {
  Calls calls;
  config_.PublishModLoadObservations = [&](const Context&, std::string_view, std::uint64_t) {
    calls.Add(clock_.Now());
  };
  connect({"MOD_GAME_UPDATE_PROOF_V1"});
  waitTimers(1);
  for (int i = 1; i <= 2; ++i) {
    clock_.Advance(30s);
    ASSERT_TRUE(calls.WaitFor(i));
  }
  EXPECT_EQ(calls.Offsets(), (std::vector<Duration>{30s, 60s}));
}

TEST_F(ControlProducersTest, PlayerCountsFollowTheirJitteredScheduleAndAreSigned) {
  Calls calls;
  config_.Population = [&](const Context&) {
    calls.Add(clock_.Now());
    return Result<ControlBytes>(bytesOf({0x0a, 0x01, static_cast<std::uint8_t>(calls.Count())}));
  };
  // Field 2 carries the sequence: the signer saw the envelope as sent.
  config_.SignPopulation = [](const ControlEnvelope& e, ByteView p) {
    ControlBytes out(p.begin(), p.end());
    appendControlVarint(out, 2, e.Sequence);
    return Result<ControlBytes>(out);
  };
  connect({"INSTANCE_PLAYER_COUNT_V1"});
  ASSERT_TRUE(calls.WaitFor(1));
  auto first = next(ControlFrameInstancePlayerCountObservation);
  EXPECT_EQ(test::ProtocDecodeRaw(first.Payload), "1: \"\\001\"\n2: " + std::to_string(first.Sequence) + "\n");

  clock_.Advance(14s);
  clock_.Advance(1s);
  ASSERT_TRUE(calls.WaitFor(2));
  // Each later request comes 14 s plus up to 2 s after the previous wait.
  for (std::size_t n = 3; n <= 4; ++n) {
    clock_.Advance(14s);
    clock_.Advance(2s);
    ASSERT_TRUE(calls.WaitFor(n));
  }
  // The clock reads the timer's deadline or a later moment of the advance,
  // so later requests are known to the advance, not to the nanosecond.
  const auto at = calls.Offsets();
  EXPECT_EQ(at[0], 0s);
  EXPECT_EQ(at[1], 15s);
  EXPECT_GE(at[2], 29s);
  EXPECT_LE(at[2], 31s);
  EXPECT_GE(at[3], at[2] + 12s);
  EXPECT_LE(at[3], 47s);
  hangUp();
  EXPECT_EQ(calls.Count(), 4u);
}

TEST_F(ControlProducersTest, HostMetricsGiveWayToWaitingInboundFrames) {
  FakeSampler sampler;
  sampler.Script(fullSample);
  config_.HostSystemMetrics = &sampler;
  connect({"HOST_SYSTEM_METRICS_V1"});
  ASSERT_TRUE(sampler.calls.WaitFor(1));  // the baseline, never sent
  waitTimers(1);
  clock_.Advance(1s);
  auto metrics = next(ControlFrameHostSystemMetrics);
  EXPECT_EQ(test::ProtocDecodeRaw(metrics.Payload),
            "1: " + std::to_string(UnixMilli(kT0 + 1s)) + "\n2: 1000\n3: 0x4039000000000000\n4: 1000\n5: 400\n");

  // The loop is held on one frame while three more are read and two samples
  // are taken; none of those samples goes out before the frames are handled.
  processor_.Hold();
  ASSERT_FALSE(server_->Send(ControlFrameCumulativeAcknowledgement, {}));
  ASSERT_TRUE(processor_.WaitHandling(1));
  // The reader reads a frame only after queuing the one before, so once it
  // has read frame 6, frames 3 to 5 are surely waiting (6 may still be on
  // its way into the queue).
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(server_->Send(ControlFrameCumulativeAcknowledgement, {}));
  ASSERT_TRUE(processor_.WaitRead(6));  // the welcome was 1, the held frame 2
  for (std::size_t n = 3; n <= 4; ++n) {
    clock_.Advance(1s);
    ASSERT_TRUE(sampler.calls.WaitFor(n));
  }
  processor_.Release();
  std::vector<ControlEnvelope> frames;
  int acks = 0;
  while (acks < 5) {
    auto frame = server_->Next();
    ASSERT_TRUE(frame) << frame.error().Message();
    if (frame->Kind == ControlFrameCumulativeAcknowledgement) ++acks;
    // A sample may only follow once the frames surely waiting were handled.
    if (frame->Kind == ControlFrameHostSystemMetrics) {
      EXPECT_GE(acks, 4);
    }
  }
  // With nothing waiting, the next sample goes out.
  clock_.Advance(1s);
  const std::string fourth = "1: " + std::to_string(UnixMilli(kT0 + 4s)) + "\n";
  for (;;) {
    auto sent = next(ControlFrameHostSystemMetrics);
    if (sent.Kind != ControlFrameHostSystemMetrics) break;  // already failed
    if (test::ProtocDecodeRaw(sent.Payload).starts_with(fourth)) break;
  }
}

TEST_F(ControlProducersTest, HostMetricsKeepTheNewestSampleAndSummariseEveryMinute) {
  auto buffer = std::make_shared<log::BufferWriter>();
  auto level = std::make_shared<log::LevelVar>(log::Level::Debug);
  log::Logger logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{buffer},
                                                        log::JSONHandlerOptions{.level = level}));
  FakeSampler sampler;
  // Tick 1 rebuilds the CPU baseline, tick 2 has no CPU figure, tick 3 no
  // memory figure; every other sample is whole.
  sampler.Script([](int n) {
    hostmetricswire::Sample s = fullSample(n);
    if (n == 1) {
      s.CPUPercent.reset();
      s.CPUIntervalMS = 0;
    }
    if (n == 2) s.CPUPercent.reset();
    if (n == 3) {
      s.MemoryTotalBytes.reset();
      s.MemoryUsedBytes.reset();
    }
    return s;
  });
  config_.HostSystemMetrics = &sampler;
  config_.HostMetricsLogger = logger;
  connect({"HOST_SYSTEM_METRICS_V1"});
  ASSERT_TRUE(sampler.calls.WaitFor(1));
  waitTimers(1);
  // The loop takes nothing for a minute.
  processor_.Hold();
  ASSERT_FALSE(server_->Send(ControlFrameCumulativeAcknowledgement, {}));
  ASSERT_TRUE(processor_.WaitHandling(1));
  for (std::size_t tick = 1; tick <= 61; ++tick) {
    clock_.Advance(1s);
    ASSERT_TRUE(sampler.calls.WaitFor(tick + 1));
  }
  // Sample 61 is taken, so the summary of the 60th is written.
  auto lines = buffer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Samples 1 to 59 were handed over, each after the first replacing one.
  EXPECT_NE(lines[0].find("\"level\":\"DEBUG\",\"msg\":\"整机指标采样汇总\",\"samples\":60,\"cpu_missing\":2,"
                          "\"memory_missing\":1,\"baseline_rebuilds\":1,\"queue_drops\":58}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"level\":\"WARN\",\"msg\":\"整机指标部分采样不可用\",\"cpu_missing\":2,\"memory_missing\":1}"),
            std::string::npos)
      << lines[1];

  // Released, the loop sends the newest sample, not one from the minute's start.
  processor_.Release();
  auto metrics = next(ControlFrameHostSystemMetrics);
  auto fields = test::ProtocDecodeRaw(metrics.Payload);
  const auto at = std::stoll(fields.substr(3, fields.find('\n') - 3));
  EXPECT_GE(at, UnixMilli(kT0 + 60s));

  // A minute of whole samples gives the summary alone, no warning.
  for (std::size_t tick = 62; tick <= 121; ++tick) {
    clock_.Advance(1s);
    ASSERT_TRUE(sampler.calls.WaitFor(tick + 1));
  }
  lines = buffer->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\"samples\":60,\"cpu_missing\":0,\"memory_missing\":0,\"baseline_rebuilds\":0"),
            std::string::npos)
      << lines[2];
}

TEST_F(ControlProducersTest, EveryProducerEndsWithTheSession) {
  FakeSampler sampler;
  std::atomic<int> active{0};
  auto blocking = [&](const Context& ctx) -> Result<ControlBytes> {
    ++active;
    ctx.Done().Wait();
    --active;
    return ControlBytes{};
  };
  config_.PublicObservation = blocking;
  config_.BackupInventory = [&](const Context& ctx, std::uint32_t) { return blocking(ctx); };
  config_.SignInventory = config_.SignHeartbeat;
  config_.Population = blocking;
  config_.SignPopulation = config_.SignHeartbeat;
  config_.Telemetry = [&](const Context& ctx, std::uint32_t, Time) { return blocking(ctx); };
  config_.PublishModLoadObservations = [&](const Context& ctx, std::string_view, std::uint64_t) {
    (void)blocking(ctx);
  };
  config_.HostSystemMetrics = &sampler;
  connect({"MOD_GAME_UPDATE_PROOF_V1", "PUBLIC_REACHABILITY", "RUNTIME_TELEMETRY_V1", "INSTANCE_PLAYER_COUNT_V1",
           "HOST_SYSTEM_METRICS_V1"});
  // Three providers are called at once, two on their first tick; the
  // tickers of four producers and the player counts' timer are armed.
  ASSERT_TRUE(sampler.calls.WaitFor(1));
  ASSERT_TRUE(clock_.BlockUntilTimers(kSessionTimers + 5, kLimit));
  clock_.Advance(30s);
  const auto limit = std::chrono::steady_clock::now() + kLimit;
  while (active.load() < 5 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(active.load(), 5);
  hangUp();
  EXPECT_EQ(active.load(), 0);
  EXPECT_TRUE(ended_);
}

}  // namespace
}  // namespace qb::gamehost
