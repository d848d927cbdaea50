#pragma once

// The orders in which kernel tests run a grid's blocks and a block's threads.
// On the CPU device a test runs its kernels with blocks in grid order and
// again with the blocks reversed and, inside each block, the threads reversed
// between barriers (the warps, and the lanes of each warp), which shows a
// kernel that relies on block order or lacks a barrier between one thread's
// read and another's overwrite; a GPU runs blocks and warps in its own order,
// once. In grid order the threads keep the environment's order
// (KORVANE_SIM_THREAD_ORDER, forward by default), so a run with a shuffled
// order covers that pass too.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::test {

// For the life of the object: blocks (and each block's threads) reversed or
// not, run by host_threads host threads (the CPU device; the rest of its state
// comes back afterwards). Nothing on a GPU.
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
// threads) and then reversed one block at a time, threads reversed too (so a
// block that reads what a later block writes fails every time), on a GPU once.
// order names the pass.
void for_each_block_order(const std::function<void(const std::string& order)>& body);

// Kernel tests parameterised by the order (true: blocks and threads reversed). Without a usable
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
