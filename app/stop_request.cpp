#include "app/stop_request.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace korvane {
namespace {

std::atomic<bool> requested{false};

struct Wakers {
  std::mutex mutex;
  std::vector<const std::function<void()>*> list;
};

Wakers& wakers() {
  static Wakers w;
  return w;
}

}  // namespace

bool stop_requested() { return requested.load(); }

void request_stop() {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (requested.exchange(true)) return;
  for (const std::function<void()>* wake : w.list) (*wake)();
}

StopWaker::StopWaker(std::function<void()> wake) : wake_(std::move(wake)) {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.list.push_back(&wake_);
  if (requested.load()) wake_();
}

StopWaker::~StopWaker() {
  Wakers& w = wakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.list.erase(std::remove(w.list.begin(), w.list.end(), &wake_), w.list.end());
}

}  // namespace korvane
