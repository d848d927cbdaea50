// The status line: when it is due and its text, byte for byte.

#include "driver/status_line.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Due means the attempt count is a whole multiple of a positive interval, so 11 of 10 and 5 of 10
// are not due, and a zero or negative interval is never due.
TEST(StatusLine, DueEveryIntervalAttempts) {
  struct Row {
    int64_t attempts;
    int32_t interval;
    bool due;
  };
  const Row rows[] = {{1, 1, true}, {7, 1, true}, {10, 10, true}, {11, 10, false}, {20, 10, true},
                      {10, 0, false}, {10, -5, false}, {5, 10, false}};
  for (const Row& row : rows) EXPECT_EQ(status_line_due(row.attempts, row.interval), row.due) << row.attempts;
}

TEST(StatusLine, Text) {
  SessionCounters c;
  c.attempts = 20;
  c.hits = 3;
  c.macs = attempt_macs(131072, 131072, 4096) * 20;  // 1.407e15
  c.start_ns = 1'000'000'000;
  const int64_t now = c.start_ns + 2'000'000'000;  // two seconds
  // 20 * 131072^2 * 4096 / 2 s / 1e12 = 703.69
  EXPECT_EQ(format_status_line(c, now, {}), "status attempts=20 hits=3 hashrate_th_s=703.69 tmac_s=703.69");

  // A nonzero share_total_work adds both share_equiv fields after tmac_s, with the rate rounded to
  // two decimals (812.404 prints as 812.40).
  StatusExtras share;
  share.share_total_work = 4294967296.0;
  share.share_rate = 812.404;
  EXPECT_EQ(format_status_line(c, now, share),
            "status attempts=20 hits=3 hashrate_th_s=703.69 tmac_s=703.69 share_equiv_th_s=812.40 "
            "share_equiv_tmac_s=812.40");

  // The accepted, rejected and dropped counts go between hits and hashrate_th_s, and a dropped
  // count of zero still prints.
  StatusExtras xk;
  xk.accepted = 4;
  xk.rejected = 1;
  xk.dropped = 0;
  EXPECT_EQ(format_status_line(c, now, xk),
            "status attempts=20 hits=3 accepted=4 rejected=1 dropped=0 hashrate_th_s=703.69 tmac_s=703.69");

  // A share_rate of zero still prints its share fields, at 0.00, because share_total_work is set;
  // the two check counts then close the line.
  StatusExtras verify;
  verify.incr_verify_checks = 9;
  verify.incr_verify_mismatches = 0;
  verify.share_total_work = 1.0;
  verify.share_rate = 0.0;
  EXPECT_EQ(format_status_line(c, now, verify),
            "status attempts=20 hits=3 hashrate_th_s=703.69 tmac_s=703.69 share_equiv_th_s=0.00 "
            "share_equiv_tmac_s=0.00 incr_verify_checks=9 incr_verify_mismatches=0");
}

TEST(StatusLine, ZeroSpanIsFlooredAndFactorsAreDoubles) {
  SessionCounters c;
  c.attempts = 1;
  c.macs = 2e6;
  // Start and now are both 5 ns, so the zero span is floored at one nanosecond.
  c.start_ns = 5;
  // 2e6 / 1e-9 / 1e12 = 2000
  EXPECT_EQ(format_status_line(c, 5, {}), "status attempts=1 hits=0 hashrate_th_s=2000.00 tmac_s=2000.00");
  // int32 products would overflow here.
  EXPECT_DOUBLE_EQ(attempt_macs(131072, 131072, 4096), 70368744177664.0);
}

}  // namespace
}  // namespace korvane
