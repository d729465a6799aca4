// The measuring side of the benchmarks in bench/: each work is run by ours
// and by its peer (another tool, or the limit of what the machine does) in
// the same run, alternating, for several rounds, and the medians go into one
// row of bench/run's table. CPU time counts this process, the children it
// waited for, and any further process named (a server under test).
#pragma once

#include <sys/types.h>

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::bench {

// Wall seconds and CPU seconds of one measured run.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

// CPU seconds used so far by this process, its waited-for children and the
// processes in others (from /proc; a process gone counts nothing).
double CPUSeconds(const std::vector<pid_t>& others = {});

// The rounds a measurement takes: n, or 1 when QB_BENCH_ONE_ROUND=1, CI's
// check that every benchmark still runs (its harness, its peers, its
// smallest size) without a figure to read.
int Rounds(int n);
bool OneRound();

// Runs fn once and measures it; others as for CPUSeconds.
Sample Measure(const std::function<void()>& fn, const std::vector<pid_t>& others = {});

double Median(std::vector<double> values);
// The q-quantile (0..1) of values, nearest rank.
double Quantile(std::vector<double> values, double q);

// One row of the table. value is in unit. The ratio is the peer's over ours,
// counted in time (a higher value that is better, a rate, enters inverted),
// for a peer that is the limit of the machine (a bare loop, a raw socket) as
// for another tool: above 1, ours is ahead; a limit row at 1 has reached it.
struct Row {
  std::string work;
  std::string unit;
  double ours = 0;
  double ours_cpu = 0;
  std::string peer;  // empty: no peer
  double theirs = 0;
  double theirs_cpu = 0;
  bool limit = false;
  bool higher_is_better = false;
  // Compare's rounds, each the peer's time over ours in that round (the same
  // moment of the machine, so the machine's drift cancels): the spread
  // behind the ratio of the medians.
  std::vector<double> paired;
  // Compare's rounds, ours' value in each (in unit, as the row's value).
  std::vector<double> rounds;
};

// Prints the row in the form bench/run reads: a line starting "row\t".
void Print(const Row& row);

// The median of rounds alternating ours and peer (ours first in even rounds,
// the peer first in odd ones), each measured as by Measure; the row's values
// are the median wall seconds divided by per (a count of operations, to give
// seconds per operation) unless rate is set, which gives per over seconds.
struct Comparison {
  std::string work;
  std::string unit = "s";
  int rounds = 5;
  double per = 1;
  bool rate = false;
  std::function<void()> ours;
  std::vector<pid_t> ours_processes;
  std::string peer;
  std::function<void()> theirs;
  std::vector<pid_t> theirs_processes;
  bool limit = false;
  // Run before every measured run of either side, outside the measurement.
  std::function<void()> prepare;
  // Run after prepare before each measured run of that side alone, outside
  // the measurement: the connection its run then uses, say, so that the
  // connection's set-up (and a server's pause while it takes it) is not
  // counted as the row's work.
  std::function<void()> prepare_ours, prepare_theirs;
};
Row Compare(const Comparison& c);
// Compare for several works at once, round by round (round r of every work
// before round r+1 of any): rows that are judged against each other are
// measured at the same moments of the machine, not minutes apart. The rows
// come in the order of the works.
std::vector<Row> CompareTogether(const std::vector<Comparison>& works);

// A byte count as the benchmarks' settings write it: digits with an optional
// suffix K, M or G (binary multiples); nothing for any other text.
std::optional<std::uint64_t> ByteCount(std::string_view text);

// Runs a shell command line and fails the benchmark when it does not exit 0.
void Shell(const std::string& command);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Ends the benchmark program with a message on standard error.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace qb::bench
