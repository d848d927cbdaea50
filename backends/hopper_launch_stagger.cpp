#include "backends/hopper_launch_stagger.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace korvane {
namespace {

cudaError_t runtime_get_device(int* device) { return cudaGetDevice(device); }

}  // namespace

int32_t hopper_stagger_unit_ms() {
  const char* text = std::getenv(kHopperStaggerVariable);
  if (text == nullptr) return kHopperStaggerDefaultMs;
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

void sleep_milliseconds(int64_t ms) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  timespec remaining{};
  while (nanosleep(&left, &remaining) != 0 && errno == EINTR) left = remaining;
}

HopperLaunchStagger::Hooks HopperLaunchStagger::runtime_hooks() { return {runtime_get_device, sleep_milliseconds}; }

void HopperLaunchStagger::before_search() {
  int device = -1;
  (void)hooks_.get_device(&device);
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    first = devices_.insert(device).second;
  }
  if (!first || device <= 0) return;
  const int32_t unit = hopper_stagger_unit_ms();
  if (unit >= 1) hooks_.sleep_ms(int64_t{unit} * device);
}

bool HopperLaunchStagger::searched(int32_t device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return devices_.count(device) != 0;
}

HopperLaunchStagger& hopper_stagger_devices() {
  static HopperLaunchStagger stagger;
  return stagger;
}

}  // namespace korvane
