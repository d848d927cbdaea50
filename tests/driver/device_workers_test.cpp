// Device workers: one thread per device, each with its own Config copy and
// result slot; the process result is the last non-zero one in device order.

#include "driver/device_workers.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace korvane {
namespace {

TEST(DeviceWorkers, LastNonZeroResultInDeviceOrder) {
  struct Row {
    std::vector<int32_t> results;
    int32_t expected;
  };
  const Row rows[] = {{{0, 0}, 0}, {{0, 1}, 1}, {{1, 0}, 1}, {{1, 0, 0}, 1}, {{0, 0, 0, 0}, 0}, {{1, 1, 0}, 1}};
  for (const Row& row : rows) {
    Config config;
    for (size_t i = 0; i < row.results.size(); ++i) config.devices.push_back(static_cast<int32_t>(10 + i));
    const int32_t got = run_device_workers(config, [&](Config, int32_t device, int32_t, int32_t) {
      return row.results[static_cast<size_t>(device - 10)];
    });
    EXPECT_EQ(got, row.expected);
  }
}

TEST(DeviceWorkers, EachRunGetsItsOrdinalIndexCountAndOwnCopy) {
  Config config;
  config.devices = {2, 5};
  config.login = "shared";
  std::mutex mutex;
  std::map<int32_t, std::pair<int32_t, int32_t>> seen;
  std::set<std::thread::id> threads;
  const int32_t result = run_device_workers(config, [&](Config copy, int32_t device, int32_t index, int32_t count) {
    copy.login += std::to_string(device);  // the copy is the run's own
    std::lock_guard<std::mutex> lock(mutex);
    seen[device] = {index, count};
    threads.insert(std::this_thread::get_id());
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(config.login, "shared");
  EXPECT_EQ(seen[2], (std::pair<int32_t, int32_t>{0, 2}));
  EXPECT_EQ(seen[5], (std::pair<int32_t, int32_t>{1, 2}));
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace korvane
