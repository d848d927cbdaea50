// The order of a block's threads between waits: forward, reversed (warps and
// lanes) and seeded shuffles, and a barrier-less in-place reduction that only
// the reversed and shuffled orders expose.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/launch.h"
#include "korvane_sim/control.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim::ThreadOrder;
using korvane::sim_test::DeviceBuffer;

// The CPU device with one 8.6 device and the order a test sets; everything
// comes back afterwards.
class ThreadOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
    (void)cudaGetLastError();
    if (!korvane::test::device_usable()) GTEST_SKIP() << "no CUDA device reachable";
  }

 private:
  korvane::sim::ScopedState saved_;
};

// Each thread draws a ticket from a block-wide counter when it first runs and
// again after a barrier: the tickets are the block's run order in each phase.
__global__ void ticket_kernel(unsigned* tickets) {
  __shared__ unsigned next;
  if (threadIdx.x == 0) next = 0;
  __syncthreads();
  const unsigned base = blockIdx.x * 2 * blockDim.x;
  tickets[base + threadIdx.x] = atomicAdd(&next, 1u);
  __syncthreads();
  if (threadIdx.x == 0) next = 0;
  __syncthreads();
  tickets[base + blockDim.x + threadIdx.x] = atomicAdd(&next, 1u);
}

constexpr unsigned kTicketThreads = 80;  // two warps and a partial one
constexpr unsigned kTicketBlocks = 2;

std::vector<unsigned> run_tickets(ThreadOrder order, uint64_t seed) {
  korvane::sim::set_thread_order(order, seed);
  DeviceBuffer<unsigned> tickets(kTicketBlocks * 2 * kTicketThreads);
  EXPECT_EQ(kv_launch(ticket_kernel, dim3(kTicketBlocks), dim3(kTicketThreads), 0, nullptr, tickets.get()),
            cudaSuccess);
  return tickets.download();
}

// One phase of one block: the tickets of its threads.
std::vector<unsigned> phase(const std::vector<unsigned>& tickets, unsigned block, unsigned index) {
  const auto first = tickets.begin() + (block * 2 + index) * kTicketThreads;
  return {first, first + kTicketThreads};
}

TEST_F(ThreadOrderTest, ForwardAndReverseRunThreadsInAndAgainstIndexOrder) {
  std::vector<unsigned> in_order(kTicketThreads), against_order(kTicketThreads);
  for (unsigned t = 0; t < kTicketThreads; ++t) {
    in_order[t] = t;
    against_order[t] = kTicketThreads - 1 - t;
  }
  const auto forward = run_tickets(ThreadOrder::Forward, 0);
  const auto reverse = run_tickets(ThreadOrder::Reverse, 0);
  for (unsigned block = 0; block < kTicketBlocks; ++block) {
    for (unsigned index = 0; index < 2; ++index) {
      SCOPED_TRACE("block " + std::to_string(block) + " phase " + std::to_string(index));
      EXPECT_EQ(phase(forward, block, index), in_order);
      EXPECT_EQ(phase(reverse, block, index), against_order);
    }
  }
}

// A shuffled order runs each warp's lanes one after the other, in an order
// of warps and of lanes that neither index order gives; it is drawn anew per
// block and per sweep, and the same seed replays it.
TEST_F(ThreadOrderTest, ShuffleIsASeededOrderOfWarpsAndLanes) {
  const auto first = run_tickets(ThreadOrder::Shuffle, 7);
  for (unsigned block = 0; block < kTicketBlocks; ++block) {
    for (unsigned index = 0; index < 2; ++index) {
      SCOPED_TRACE("block " + std::to_string(block) + " phase " + std::to_string(index));
      const auto tickets = phase(first, block, index);
      auto sorted = tickets;
      std::sort(sorted.begin(), sorted.end());
      for (unsigned t = 0; t < kTicketThreads; ++t) ASSERT_EQ(sorted[t], t) << "not a permutation";
      bool lanes_moved = false;
      for (unsigned w = 0; w * 32 < kTicketThreads; ++w) {
        const unsigned lanes = std::min(32u, kTicketThreads - w * 32);
        const auto lo = std::min_element(tickets.begin() + w * 32, tickets.begin() + w * 32 + lanes);
        const auto hi = std::max_element(tickets.begin() + w * 32, tickets.begin() + w * 32 + lanes);
        EXPECT_EQ(*hi - *lo, lanes - 1) << "warp " << w << " was split";
        for (unsigned l = 0; l + 1 < lanes; ++l) {
          if (tickets[w * 32 + l + 1] != tickets[w * 32 + l] + 1) lanes_moved = true;
        }
      }
      EXPECT_TRUE(lanes_moved) << "lanes ran in index order";
    }
  }
  EXPECT_NE(phase(first, 0, 0), phase(first, 0, 1)) << "the same order after a barrier";
  EXPECT_NE(phase(first, 0, 0), phase(first, 1, 0)) << "the same order in two blocks";
  EXPECT_EQ(run_tickets(ThreadOrder::Shuffle, 7), first) << "seed 7 did not replay";
  EXPECT_NE(run_tickets(ThreadOrder::Shuffle, 8), first) << "seeds 7 and 8 gave the same orders";
}

constexpr unsigned kLeaves = 128;

__host__ __device__ uint32_t mix(uint32_t left, uint32_t right) {
  return (left * 0x9e3779b1u) ^ ((right << 7) | (right >> 25)) ^ 0x5bd1e995u;
}

// Folds 128 leaves pairwise in place, level by level, as a Merkle reduction
// does: thread t reads nodes 2t and 2t + 1 and overwrites node t. Without the
// barrier between the reads and the overwrites a thread may overwrite a node
// another thread has yet to read.
__global__ void in_place_reduction_kernel(const uint32_t* leaves, uint32_t* roots, bool barrier) {
  __shared__ uint32_t nodes[kLeaves];
  const unsigned t = threadIdx.x;
  nodes[2 * t] = leaves[blockIdx.x * kLeaves + 2 * t];
  nodes[2 * t + 1] = leaves[blockIdx.x * kLeaves + 2 * t + 1];
  __syncthreads();
  for (unsigned count = kLeaves; count > 1; count /= 2) {
    const unsigned pairs = count / 2;
    uint32_t parent = 0;
    if (t < pairs) parent = mix(nodes[2 * t], nodes[2 * t + 1]);
    if (barrier) __syncthreads();
    if (t < pairs) nodes[t] = parent;
    __syncthreads();
  }
  if (t == 0) roots[blockIdx.x] = nodes[0];
}

TEST_F(ThreadOrderTest, OnlyANewOrderCatchesAReductionWithoutItsBarrier) {
  constexpr unsigned kBlocks = 3;
  std::vector<uint32_t> leaves(kBlocks * kLeaves);
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i] = static_cast<uint32_t>(i * 2654435761u + 17);
  std::vector<uint32_t> expected(kBlocks);
  for (unsigned b = 0; b < kBlocks; ++b) {
    std::vector<uint32_t> level(leaves.begin() + b * kLeaves, leaves.begin() + (b + 1) * kLeaves);
    while (level.size() > 1) {
      std::vector<uint32_t> up(level.size() / 2);
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = mix(level[2 * i], level[2 * i + 1]);
      level = up;
    }
    expected[b] = level[0];
  }
  struct Case {
    const char* name;
    ThreadOrder order;
    uint64_t seed;
    bool barrier;
    bool right;  // whether every root comes out right
  };
  const Case cases[] = {
      // Threads in index order never overwrite a node a later thread reads:
      // the fault passes unseen, which is why the other orders exist.
      {"forward without the barrier", ThreadOrder::Forward, 0, false, true},
      {"reverse without the barrier", ThreadOrder::Reverse, 0, false, false},
      {"shuffle:1 without the barrier", ThreadOrder::Shuffle, 1, false, false},
      {"shuffle:2 without the barrier", ThreadOrder::Shuffle, 2, false, false},
      {"forward with the barrier", ThreadOrder::Forward, 0, true, true},
      {"reverse with the barrier", ThreadOrder::Reverse, 0, true, true},
      {"shuffle:1 with the barrier", ThreadOrder::Shuffle, 1, true, true},
  };
  DeviceBuffer<uint32_t> in(leaves), roots(kBlocks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvane::sim::set_thread_order(c.order, c.seed);
    ASSERT_EQ(kv_launch(in_place_reduction_kernel, dim3(kBlocks), dim3(kLeaves / 2), 0, nullptr, in.get(), roots.get(),
                        c.barrier),
              cudaSuccess);
    const auto got = roots.download();
    for (unsigned b = 0; b < kBlocks; ++b) {
      EXPECT_EQ(got[b] == expected[b], c.right)
          << "block " << b << ": root " << got[b] << ", the CPU's " << expected[b]
          << (c.right ? ": a wrong root" : ": the missing barrier went unseen");
    }
  }
}

}  // namespace
