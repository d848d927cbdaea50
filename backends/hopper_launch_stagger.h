#pragma once

// The Hopper launch stagger: before the first accepted search on each device
// of positive ordinal d, the calling thread sleeps unit x d milliseconds, so
// that the GPUs of one machine start their first cluster launches apart. The
// unit comes from TOVIN_HOPPER_LAUNCH_STAGGER_MS, read afresh at each first
// search: unset 1500; set, its text parsed by strtol in base 10 and kept as a
// 32-bit int (4294967297 keeps 1); below 1 (also an empty or non-numeric text)
// no sleep.
//
// The devices that have searched form one process-wide set under its own
// mutex; an ordinal enters it at its first search (a device whose ordinal
// cannot be read counts as -1 and never sleeps) and never leaves, so each
// device is staggered at most once per process. The mutex is held only for the
// insert; the sleep delays only the calling thread.

#include <cuda_runtime.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace korvane {

inline constexpr const char* kHopperStaggerVariable = "TOVIN_HOPPER_LAUNCH_STAGGER_MS";
inline constexpr int32_t kHopperStaggerDefaultMs = 1500;

// The unit in milliseconds as the variable gives it now.
int32_t hopper_stagger_unit_ms();

// Sleeps ms milliseconds (split into seconds and nanoseconds), going on for
// what remains when a signal cuts the sleep short.
void sleep_milliseconds(int64_t ms);

class HopperLaunchStagger {
 public:
  struct Hooks {
    cudaError_t (*get_device)(int* device);
    void (*sleep_ms)(int64_t ms);
  };
  // cudaGetDevice and sleep_milliseconds.
  static Hooks runtime_hooks();

  explicit HopperLaunchStagger(Hooks hooks = runtime_hooks()) : hooks_(hooks) {}
  HopperLaunchStagger(const HopperLaunchStagger&) = delete;
  HopperLaunchStagger& operator=(const HopperLaunchStagger&) = delete;

  // Called before every accepted search: records the current device (the
  // result of asking for it is not examined; -1 when it could not be read)
  // and sleeps on its first record when its ordinal is positive.
  void before_search();

  // Whether device has been recorded.
  bool searched(int32_t device);

 private:
  Hooks hooks_;
  std::mutex mutex_;
  std::set<int32_t> devices_;
};

// The process's stagger (created on first use, destroyed at exit).
HopperLaunchStagger& hopper_stagger_devices();

}  // namespace korvane
