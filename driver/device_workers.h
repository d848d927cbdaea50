#pragma once

// One mining thread per device when several devices mine.

#include "app/config.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvane {

// run_miner's shape: (own Config copy, device ordinal, index, device count) -> result.
using DeviceRunFn = std::function<int32_t(Config, int32_t, int32_t, int32_t)>;

// The body of one device's thread: copies the Config, runs the device and
// stores the result in results[index], its only write to shared data.
void device_mining_thread(size_t index, std::vector<int32_t>& results, const Config& config, const DeviceRunFn& run);

// Starts one thread per entry of Config::devices, in order, joins them all in
// index order and returns the last non-zero result in device order (0 if none).
// When a thread cannot be started, the threads already running are joined before
// the failure (std::system_error) is rethrown.
int32_t run_device_workers(const Config& config, const DeviceRunFn& run);

}  // namespace korvane
