#pragma once

// Attempt accounting of one attempt loop and its periodic status line.

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

class ShareRateMeter;

// One set per attempt loop, created when the loop starts. Only the mining
// thread touches it.
struct SessionCounters {
  int64_t attempts = 0;  // attempts done by this loop
  int64_t hits = 0;      // attempts whose search reported a jackpot (before any obsolete-job check)
  double macs = 0.0;     // sum of m * n * k per attempt, each factor as double
  int64_t start_ns = 0;  // steady-clock nanoseconds: the loop's start
};

// m * n * k of one attempt, each factor converted to double first.
double attempt_macs(int32_t m, int32_t n, int32_t k);

// True when a status line is due after this many attempts: interval >= 1 and
// attempts divisible by it.
bool status_line_due(int64_t attempts, int32_t status_interval);

// Multiply-accumulates over seconds in units of 1e12 per second; the span is
// floored at 1e-9 seconds.
double tmac_rate(double macs, double seconds);

// A seconds value or rate in a string stream's default floating format (six
// significant digits), as the profile and throughput lines print them.
std::string default_float(double value);

// Extras of particular loops, appended where the line has room for them.
struct StatusExtras {
  // xk native loop: accepted, rejected and dropped counts after hits=.
  std::optional<int64_t> accepted, rejected, dropped;
  // Share part: the meter's total work (printed only when > 0) and its rate.
  double share_total_work = 0.0;
  double share_rate = 0.0;
  // Pool pipeline with incremental verification on.
  std::optional<int64_t> incr_verify_checks, incr_verify_mismatches;
};

// "status attempts=.. hits=.. [accepted=.. rejected=.. dropped=..]
// hashrate_th_s=R tmac_s=R [share_equiv_th_s=S share_equiv_tmac_s=S]
// [incr_verify_checks=.. incr_verify_mismatches=..]", rates with 2 decimals.
std::string format_status_line(const SessionCounters& counters, int64_t now_ns, const StatusExtras& extras);

// The line as format_status_line writes it at the current steady-clock time,
// with the meter's share part when the meter holds work, logged at INFO
// component "miner".
void log_status_line(const SessionCounters& counters, const ShareRateMeter& meter, StatusExtras extras = {});

}  // namespace korvane
