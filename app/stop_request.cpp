#include "app/stop_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace korvane {
namespace {

std::atomic<bool> requested{false};
std::atomic<bool> deadline_reached{false};
std::atomic<int64_t> deadline_ns{0};

struct Wakers {
  std::mutex mutex;
  std::vector<const StopWaker*> list;
};

Wakers& wakers() {
  static Wakers w;
  return w;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

bool stop_requested() { return requested.load(); }

int64_t stop_deadline_ns() { return deadline_ns.load(); }

bool stop_deadline_reached() { return deadline_reached.load(); }

void request_stop() {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (requested.load()) return;
  deadline_ns = steady_ns() + kStopGraceMs * 1000000;
  requested = true;
  for (const StopWaker* waker : w.list) run(waker->wake_);
}

void reach_stop_deadline() {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (!requested.load() || deadline_reached.exchange(true)) return;
  for (const StopWaker* waker : w.list) run(waker->at_deadline_);
}

StopWaker::StopWaker(std::function<void()> wake, std::function<void()> at_deadline)
    : wake_(std::move(wake)), at_deadline_(std::move(at_deadline)) {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.list.push_back(this);
  if (requested.load()) run(wake_);
  if (deadline_reached.load()) run(at_deadline_);
}

StopWaker::~StopWaker() {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.list.erase(std::remove(w.list.begin(), w.list.end(), this), w.list.end());
}

}  // namespace korvane
