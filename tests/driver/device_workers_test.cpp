// Device workers: one thread per device, each with its own Config copy and
// result slot; the process result is the last non-zero one in device order.

#include "driver/device_workers.h"

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Each run rewrites its own Config (as run_miner does with the seed, login,
// password and shape): with both runs' rewrites done before either reads back,
// each sees only its own, and the caller's Config is untouched.
TEST(DeviceWorkers, EachRunGetsItsOrdinalIndexCountAndOwnCopy) {
  Config config;
  config.devices = {2, 5};
  config.login = "shared";
  config.failover_pools = {{"a", 1, false}, {"b", 2, true}};
  std::mutex mutex;
  std::barrier both(2);
  std::map<int32_t, std::pair<int32_t, int32_t>> seen;
  std::map<int32_t, std::string> read_back;
  std::set<std::thread::id> threads;
  const int32_t result = run_device_workers(config, [&](Config copy, int32_t device, int32_t index, int32_t count) {
    const std::string own = std::to_string(device);
    copy.login += own;
    copy.failover_pools[0].host = own;
    copy.failover_pools.push_back({own, device, false});
    copy.devices.push_back(device);
    copy.rank = device;
    both.arrive_and_wait();
    std::lock_guard<std::mutex> lock(mutex);
    seen[device] = {index, count};
    read_back[device] = copy.login + " " + copy.failover_pools[0].host + " " +
                        std::to_string(copy.failover_pools.size()) + " " + std::to_string(copy.devices.size()) + " " +
                        std::to_string(copy.rank);
    threads.insert(std::this_thread::get_id());
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_back[2], "shared2 2 3 3 2");
  EXPECT_EQ(read_back[5], "shared5 5 3 3 5");
  EXPECT_EQ(config.login, "shared");
  EXPECT_EQ(config.failover_pools[0].host, "a");
  EXPECT_EQ(config.failover_pools.size(), 2u);
  EXPECT_EQ(config.devices, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(seen[2], (std::pair<int32_t, int32_t>{0, 2}));
  EXPECT_EQ(seen[5], (std::pair<int32_t, int32_t>{1, 2}));
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace korvane
