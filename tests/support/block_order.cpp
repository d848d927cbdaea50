#include "support/block_order.h"

#include "support/device.h"

namespace korvane::test {

#if defined(KORVANE_CPU_DEVICE)
namespace {

// Blocks in grid order keep the threads in the environment's order (forward
// unless KORVANE_SIM_THREAD_ORDER says otherwise); reversed blocks reverse
// each block's threads too.
void set_orders(bool reversed, int host_threads) {
  sim::set_reverse_blocks(reversed);
  if (reversed) sim::set_thread_order(sim::ThreadOrder::Reverse);
  sim::set_host_threads(host_threads);
}

}  // namespace
#endif

ScopedBlockOrder::ScopedBlockOrder([[maybe_unused]] bool reversed, [[maybe_unused]] int host_threads) {
#if defined(KORVANE_CPU_DEVICE)
  set_orders(reversed, host_threads);
#endif
}

void for_each_block_order(const std::function<void(const std::string& order)>& body) {
#if defined(KORVANE_CPU_DEVICE)
  {
    const ScopedBlockOrder forward(false);
    body("blocks forward");
  }
  const ScopedBlockOrder reversed(true, 1);
  body("blocks and threads reversed");
#else
  body("device order");
#endif
}

void BlockOrderTest::SetUp() {
  if (!device_usable()) GTEST_SKIP() << "no CUDA device reachable";
#if defined(KORVANE_CPU_DEVICE)
  set_orders(GetParam(), 4);
#else
  if (GetParam()) GTEST_SKIP() << "a GPU runs blocks in its own order";
#endif
}

std::string block_order_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reversed" : "Forward";
}

}  // namespace korvane::test
