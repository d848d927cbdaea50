#pragma once

// The orders in which kernel tests run a grid's blocks. On the CPU device a
// test runs its kernels with blocks in grid order and again reversed, which
// shows a kernel that relies on block order; a GPU runs blocks in its own
// order, once.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::test {

// For the life of the object: blocks reversed or not, run by host_threads host
// threads (the CPU device; the rest of its state comes back afterwards).
// Nothing on a GPU.
class ScopedBlockOrder {
 public:
  explicit ScopedBlockOrder(bool reversed, int host_threads = 4);
  ScopedBlockOrder(const ScopedBlockOrder&) = delete;
  ScopedBlockOrder& operator=(const ScopedBlockOrder&) = delete;

 private:
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved_;
#endif
};

// Runs body once per order: in the CPU tree forward (blocks spread over host
// threads) and then reversed one block at a time (so a block that reads what a
// later block writes fails every time), on a GPU once. order names the pass.
void for_each_block_order(const std::function<void(const std::string& order)>& body);

// Kernel tests parameterised by the order (true: reversed). Without a usable
// device they skip; on a GPU the reversed instance skips.
class BlockOrderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override;
  bool reversed() const { return GetParam(); }

 private:
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved_;
#endif
};

std::string block_order_name(const ::testing::TestParamInfo<bool>& info);

}  // namespace korvane::test

// Instantiates a BlockOrderTest suite in both orders ("Forward", "Reversed").
#define KORVANE_BLOCK_ORDERS(suite) \
  INSTANTIATE_TEST_SUITE_P(BlockOrder, suite, ::testing::Bool(), ::korvane::test::block_order_name)
