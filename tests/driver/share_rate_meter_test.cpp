// ShareRateMeter with an injected clock: which shares count, the 8192-attempt
// window and the rate over it.
#include "driver/share_rate_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane {
namespace {

constexpr double kTwo32 = 4294967296.0;

struct FakeClock {
  int64_t now = 0;
  std::function<int64_t()> fn() {
    return [this] { return now; };
  }
};

TEST(ShareRateMeter, OnlyPositiveDifficultiesAddWork) {
  FakeClock clock;
  ShareRateMeter meter(clock.fn());
  for (const double d : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min()}) {
    meter.add_share(d);
  }
  // The smallest positive difficulty still makes positive work and counts.
  EXPECT_EQ(meter.sample_count(), 1u);
  EXPECT_EQ(meter.total_work(), std::numeric_limits<double>::denorm_min() * kTwo32);
  meter.add_share(2.5);
  EXPECT_EQ(meter.total_work(), std::numeric_limits<double>::denorm_min() * kTwo32 + 2.5 * kTwo32);

  MiningJob job;
  job.difficulty = 3.0;
  ShareRateMeter from_job(clock.fn());
  record_submitted_share(from_job, job);
  job.difficulty = 0.0;
  record_submitted_share(from_job, job);
  EXPECT_EQ(from_job.total_work(), 3.0 * kTwo32);
  EXPECT_EQ(from_job.sample_count(), 1u);
}

TEST(ShareRateMeter, KeepsTheLast8192AttemptsAndTheSharesSinceTheOldest) {
  FakeClock clock;
  ShareRateMeter meter(clock.fn());
  // Attempt i at 10 * i ns; one share at 5 ns (after attempt 0) and one at
  // 10 ns (the time of attempt 1).
  meter.record_attempt(0);
  clock.now = 5;
  meter.add_share(1.0);
  meter.record_attempt(10);
  clock.now = 10;
  meter.add_share(2.0);
  for (int64_t i = 2; i < 8192; ++i) meter.record_attempt(10 * i);
  EXPECT_EQ(meter.attempt_count(), 8192u);
  EXPECT_EQ(meter.sample_count(), 2u);
  EXPECT_EQ(meter.window_work(), 3.0 * kTwo32);

  // Attempt 8192 pushes out attempt 0: the share at 5 ns is now older than the
  // oldest attempt (10 ns); the one at exactly 10 ns stays.
  meter.record_attempt(10 * 8192);
  EXPECT_EQ(meter.attempt_count(), 8192u);
  EXPECT_EQ(meter.sample_count(), 1u);
  EXPECT_EQ(meter.window_work(), 2.0 * kTwo32);
  meter.record_attempt(10 * 8193);
  EXPECT_EQ(meter.sample_count(), 0u);
  EXPECT_EQ(meter.window_work(), 0.0);
  EXPECT_EQ(meter.total_work(), 3.0 * kTwo32);
}

TEST(ShareRateMeter, RateOverTheWindow) {
  FakeClock clock;
  ShareRateMeter meter(clock.fn());
  const int64_t start = 1'000'000'000;
  const double work = 1.0 * kTwo32;
  EXPECT_EQ(meter.rate(start, start + 2'000'000'000), 0.0);

  // Fewer than two attempts: all-time work over the time since `start`.
  clock.now = start + 100;
  meter.add_share(1.0);
  EXPECT_DOUBLE_EQ(meter.rate(start, start + 2'000'000'000), work / 2.0 / 1e12);
  // The first attempt after the share leaves it out of the window, but one
  // attempt time still means the all-time work.
  meter.record_attempt(start + 500'000'000);
  EXPECT_EQ(meter.sample_count(), 0u);
  EXPECT_DOUBLE_EQ(meter.rate(start, start + 2'000'000'000), work / 2.0 / 1e12);
  // A zero span is floored at one nanosecond.
  EXPECT_DOUBLE_EQ(meter.rate(start, start), work / 1e-9 / 1e12);

  // Two or more attempts: the window's work over the time since the oldest
  // attempt, whatever `start` says; the aged-out share no longer counts.
  meter.record_attempt(start + 1'000'000'000);
  EXPECT_EQ(meter.rate(0, start + 1'500'000'000), 0.0);
  clock.now = start + 1'200'000'000;
  meter.add_share(1.0);
  EXPECT_DOUBLE_EQ(meter.rate(0, start + 1'500'000'000), work / 1.0 / 1e12);
  EXPECT_DOUBLE_EQ(meter.rate(0, start + 500'000'000), work / 1e-9 / 1e12);
  EXPECT_EQ(meter.total_work(), 2.0 * work);
}

}  // namespace
}  // namespace korvane
