#include "support/block_order.h"

#include "support/device.h"

namespace korvane::test {

ScopedBlockOrder::ScopedBlockOrder([[maybe_unused]] bool reversed, [[maybe_unused]] int host_threads) {
#if defined(KORVANE_CPU_DEVICE)
  sim::set_reverse_blocks(reversed);
  sim::set_host_threads(host_threads);
#endif
}

void for_each_block_order(const std::function<void(const std::string& order)>& body) {
#if defined(KORVANE_CPU_DEVICE)
  {
    const ScopedBlockOrder forward(false);
    body("blocks forward");
  }
  const ScopedBlockOrder reversed(true, 1);
  body("blocks reversed");
#else
  body("device order");
#endif
}

void BlockOrderTest::SetUp() {
  if (!device_usable()) GTEST_SKIP() << "no CUDA device reachable";
#if defined(KORVANE_CPU_DEVICE)
  sim::set_reverse_blocks(GetParam());
  sim::set_host_threads(4);
#else
  if (GetParam()) GTEST_SKIP() << "a GPU runs blocks in its own order";
#endif
}

std::string block_order_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reversed" : "Forward";
}

}  // namespace korvane::test
