#pragma once

// The share-equivalent hash rate of one device: the work that submitted shares
// stand for (difficulty x 2^32 hash trials each), over the time of the device's
// most recent attempts. Written by the mining thread (attempts) and by whichever
// thread submits (shares); every field sits under one leaf mutex.

#include "pool/mining_job.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane {

struct ShareSample {
  int64_t time_ns = 0;  // steady clock when the share was added
  double work = 0.0;    // difficulty x 2^32
};

class ShareRateMeter {
 public:
  // Attempt times kept; shares older than the oldest kept attempt leave the window.
  static constexpr size_t kMaxAttemptTimes = 8192;

  // `clock` gives steady-clock nanoseconds for the time of each added share.
  explicit ShareRateMeter(std::function<int64_t()> clock = {});

  void record_attempt(int64_t now_ns);
  // Adds one submitted share; a difficulty that is not > 0 (NaN included) adds nothing.
  void add_share(double difficulty);
  // Share-equivalent rate in 10^12 trials per second: the window's work over the
  // time since the oldest kept attempt, or with fewer than two attempts the
  // all-time work over the time since `start_ns`; the span is floored at 1 ns.
  double rate(int64_t start_ns, int64_t now_ns) const;
  // Work of every share ever added; never decreases.
  double total_work() const;
  // Work of the shares in the window.
  double window_work() const;
  size_t attempt_count() const;
  size_t sample_count() const;

 private:
  void trim();  // caller holds mutex_

  std::function<int64_t()> clock_;
  mutable std::mutex mutex_;
  std::deque<int64_t> attempt_times_;  // oldest first
  std::deque<ShareSample> samples_;    // oldest first
  double window_work_ = 0.0;
  double total_work_ = 0.0;
};

// The submitter's on_submitted callback of a run: adds the job's difficulty.
void record_submitted_share(ShareRateMeter& meter, const MiningJob& job);

}  // namespace korvane
