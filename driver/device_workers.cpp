#include "driver/device_workers.h"

#include "app/thread_start.h"

#include <string>
#include <thread>

namespace korvane {

void device_mining_thread(size_t index, std::vector<int32_t>& results, const Config& config, const DeviceRunFn& run) {
  const int32_t device = config.devices[index];
  results[index] = run(config, device, static_cast<int32_t>(index), static_cast<int32_t>(config.devices.size()));
}

int32_t run_device_workers(const Config& config, const DeviceRunFn& run) {
  std::vector<int32_t> results(config.devices.size(), 0);
  std::vector<std::thread> threads;
  threads.reserve(config.devices.size());
  try {
    for (size_t i = 0; i < config.devices.size(); ++i) {
      threads.push_back(start_thread("the mining thread of device " + std::to_string(config.devices[i]),
                                     [i, &results, &config, &run] { device_mining_thread(i, results, config, run); }));
    }
  } catch (...) {
    for (std::thread& t : threads) t.join();
    throw;
  }
  for (std::thread& t : threads) t.join();
  int32_t result = 0;
  for (const int32_t r : results) {
    if (r != 0) result = r;
  }
  return result;
}

}  // namespace korvane
