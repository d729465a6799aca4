/*
 * Times two pieces of work against each other in wall and CPU seconds and prints one tab-separated
 * row per comparison. CompareTogether drives it: for each round and work it runs the prepare
 * hooks, passes either side to Measure, and gathers the samples, which become medians in a Row for
 * Print. Samples stay in seconds until the rows are built, where a rate or a time per item is
 * derived. The remaining functions serve the benchmark programs: size parsing, shell commands, a
 * temporary directory and a fatal exit.
 */
#include "harness.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace qb::bench {
namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// utime + stime of a process, fields 14 and 15 of /proc/<pid>/stat.
double processCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 is in parentheses and may itself hold spaces or parentheses, so
  // fields are counted from the last one. A process that is gone gives an empty text and counts as
  // 0.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // The text after ") " starts at field 3, hence the first index.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// RUSAGE_CHILDREN covers only children that have ended and been waited for, so processes still
// running must be passed in others to be counted.
double CPUSeconds(const std::vector<pid_t>& others) {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  double total = seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
                 seconds(children.ru_stime);
  for (pid_t p : others) total += processCPU(p);
  return total;
}

Sample Measure(const std::function<void()>& fn, const std::vector<pid_t>& others) {
  // The CPU readings lie outside the two clock readings, so the time spent reading /proc does not
  // enter the wall time.
  const double cpu0 = CPUSeconds(others);
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), CPUSeconds(others) - cpu0};
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: with 31 values and q 0.95, 29.45 rounds up to 30, the value at
  // index 29. The clamp lets q = 0 give the smallest value.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void Print(const Row& row) {
  std::printf("row\t%s\t%s\t%.6g\t%.3f", row.work.c_str(), row.unit.c_str(), row.ours, row.ours_cpu);
  if (row.peer.empty()) {
    std::printf("\t-\t-\t-\t-\n");
  } else {
    // In time (a rate's time is its inverse), the peer's over ours: above 1
    // is ours ahead, for a limit as for another tool, so the table reads one
    // way.
    double ours = row.higher_is_better ? 1 / row.ours : row.ours;
    double theirs = row.higher_is_better ? 1 / row.theirs : row.theirs;
    // For rates of 200 ours and 100 theirs the times are 0.005 and 0.01, giving 2.00.
    double ratio = theirs / ours;
    std::printf("\t%s%s\t%.6g\t%.3f\t%.2f\n", row.peer.c_str(), row.limit ? " (limit)" : "", row.theirs,
                row.theirs_cpu, ratio);
  }
  std::fflush(stdout);
}

bool OneRound() {
  const char* v = std::getenv("QB_BENCH_ONE_ROUND");
  return v != nullptr && std::string_view(v) == "1";
}

// A count of zero stays zero even in one-round mode.
int Rounds(int n) { return OneRound() ? std::min(n, 1) : n; }

Row Compare(const Comparison& c) { return CompareTogether({c}).front(); }

std::vector<Row> CompareTogether(const std::vector<Comparison>& works) {
  struct Samples {
    std::vector<double> oursWall, oursCPU, theirsWall, theirsCPU;
  };
  std::vector<Samples> samples(works.size());
  int rounds = 0;
  for (const Comparison& c : works) rounds = std::max(rounds, Rounds(c.rounds));
  // Works are interleaved within a round, so a slow spell of the machine is shared among them; a
  // work with fewer rounds drops out early.
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < works.size(); ++k) {
      const Comparison& c = works[k];
      if (r >= Rounds(c.rounds)) continue;
      Samples& s = samples[k];
      auto one = [&](bool ours) {
        // Runs before each side, not once a round, and outside the measurement.
        if (c.prepare) c.prepare();
        if (const auto& side = ours ? c.prepare_ours : c.prepare_theirs; side) side();
        Sample m = ours ? Measure(c.ours, c.ours_processes) : Measure(c.theirs, c.theirs_processes);
        (ours ? s.oursWall : s.theirsWall).push_back(m.wall);
        (ours ? s.oursCPU : s.theirsCPU).push_back(m.cpu);
      };
      // Without a peer every round is ours alone.
      const bool oursFirst = r % 2 == 0 || !c.theirs;
      one(oursFirst);
      if (c.theirs) one(!oursFirst);
    }
  }
  std::vector<Row> rows;
  for (std::size_t k = 0; k < works.size(); ++k) {
    const Comparison& c = works[k];
    const Samples& s = samples[k];
    // With per = 100 and a wall time of 0.5 s, a rate is 200 and a time is 0.005.
    auto value = [&](double wall) { return c.rate ? c.per / wall : wall / c.per; };
    Row row{.work = c.work, .unit = c.unit, .ours = value(Median(s.oursWall)), .ours_cpu = Median(s.oursCPU)};
    for (double wall : s.oursWall) row.rounds.push_back(value(wall));
    if (c.theirs) {
      row.peer = c.peer;
      row.theirs = value(Median(s.theirsWall));
      row.theirs_cpu = Median(s.theirsCPU);
      row.limit = c.limit;
      row.higher_is_better = c.rate;
      for (std::size_t r = 0; r < s.oursWall.size() && r < s.theirsWall.size(); ++r) {
        // A ratio of raw times even for rates, so above 1 means ours was faster in that round.
        row.paired.push_back(s.theirsWall[r] / s.oursWall[r]);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::uint64_t> ByteCount(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying, leaving room for any next digit, so n cannot wrap.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  int shift = 0;
  // Exactly one suffix character may follow the digits: "64K" gives 64 << 10 = 65536, while "K",
  // "1KB" and "1k" give nullopt.
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return std::nullopt;
    }
  } else if (i != text.size()) {
    return std::nullopt;
  }
  if (shift > 0 && n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Fatal("command failed: " + command);
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qb-bench-XXXXXX";
  // mkdtemp writes the generated name over the X's in place, so tmpl holds the real path only
  // after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) Fatal("cannot make a scratch directory under " + tmpl);
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void Fatal(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  // std::exit does not unwind the stack, so destructors of local objects do not run.
  std::exit(1);
}

}  // namespace qb::bench
