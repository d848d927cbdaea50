#include "driver/share_rate_meter.h"

#include "pool/steady_clock.h"

#include <algorithm>

namespace korvane {

namespace {

constexpr double kTrialsPerDifficulty = 4294967296.0;  // 2^32

}  // namespace

ShareRateMeter::ShareRateMeter(std::function<int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<int64_t()>(steady_now_ns)) {}

void ShareRateMeter::trim() {
  while (attempt_times_.size() > kMaxAttemptTimes) attempt_times_.pop_front();
  if (attempt_times_.empty()) return;
  const int64_t oldest = attempt_times_.front();
  while (!samples_.empty() && samples_.front().time_ns < oldest) {
    window_work_ -= samples_.front().work;
    samples_.pop_front();
  }
}

void ShareRateMeter::record_attempt(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  attempt_times_.push_back(now_ns);
  trim();
}

void ShareRateMeter::add_share(double difficulty) {
  if (!(difficulty > 0.0)) return;
  const double work = difficulty * kTrialsPerDifficulty;
  const int64_t now = clock_();
  if (!(work > 0.0)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(ShareSample{now, work});
  window_work_ += work;
  total_work_ += work;
  trim();
}

double ShareRateMeter::rate(int64_t start_ns, int64_t now_ns) const {
  double work = 0.0;
  int64_t span_ns = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attempt_times_.size() < 2) {
      work = total_work_;
      span_ns = now_ns - start_ns;
    } else {
      work = window_work_;
      span_ns = now_ns - attempt_times_.front();
    }
  }
  const double seconds = static_cast<double>(span_ns) / 1e9;
  return work / std::max(seconds, 1e-9) / 1e12;
}

double ShareRateMeter::total_work() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_work_;
}

double ShareRateMeter::window_work() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_work_;
}

size_t ShareRateMeter::attempt_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempt_times_.size();
}

size_t ShareRateMeter::sample_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

void record_submitted_share(ShareRateMeter& meter, const MiningJob& job) { meter.add_share(job.difficulty); }

}  // namespace korvane
