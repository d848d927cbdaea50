// A block may end only between the phases of its mbarriers: an arrival count
// that does not match the arrivals a barrier gets leaves arrivals (or
// transaction bytes) of a phase that never completed, and the launch fails
// naming the kernel, the block and the barrier, whichever order the blocks
// and threads run in.

#include <cutlass/arch/barrier.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/launch.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;

constexpr int kStages = 2;
constexpr int kConsumerWarps = 8;
constexpr int kThreads = 32 * (1 + kConsumerWarps);
// full[kStages], empty[kStages], then the stages' values.
constexpr int kSharedBytes = 16 * kStages + 4 * kStages;

// A stage ring like the search kernels': warp 0's first thread fills stage
// round % kStages once every consumer warp has released its previous round;
// each consumer warp reads the stage and its lane 0 releases it. `empty_count`
// is the release barriers' arrival count (kConsumerWarps is right). Each
// consumer warp writes what it read.
__global__ void stage_ring_kernel(uint32_t empty_count, int rounds, int* out) {
  extern __shared__ __align__(8) uint64_t ring_words[];
  auto* full = reinterpret_cast<cutlass::arch::ClusterBarrier*>(ring_words);
  auto* empty = full + kStages;
  auto* values = reinterpret_cast<int*>(ring_words + 2 * kStages);
  if (threadIdx.x == 0) {
    for (int s = 0; s < kStages; ++s) {
      full[s].init(1);
      empty[s].init(empty_count);
    }
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  const int warp = static_cast<int>(threadIdx.x / 32);
  for (int r = 0; r < rounds; ++r) {
    const int s = r % kStages;
    if (warp == 0) {
      if (threadIdx.x != 0) break;
      if (r >= kStages) empty[s].wait(static_cast<uint32_t>((r / kStages - 1) & 1));
      values[s] = 1000 * static_cast<int>(blockIdx.x) + r;
      full[s].arrive();
    } else {
      full[s].wait(static_cast<uint32_t>((r / kStages) & 1));
      const int value = values[s];
      if (threadIdx.x % 32 == 0) {
        out[(blockIdx.x * rounds + r) * kConsumerWarps + warp - 1] = value;
        empty[s].arrive();
      }
    }
  }
}

// One barrier per block, initialised for 2 arrivals and given one; thread 0
// then goes on as `mode` says.
enum class Single : int { ExpectMoreBytes, InvalidatedMidPhase, ReusedAfterInval };

__global__ void single_barrier_kernel(Single mode) {
  extern __shared__ __align__(8) uint64_t single_word[];
  using Barrier = cutlass::arch::ClusterTransactionBarrier;
  if (threadIdx.x != 0) return;
  Barrier::init(single_word, 2);
  Barrier::arrive(single_word);
  switch (mode) {
    case Single::ExpectMoreBytes:  // both arrivals made, 32 of the 64 bytes expected never come
      Barrier::arrive_and_expect_tx(single_word, 64);
      Barrier::complete_transaction(single_word, 0, 32);
      break;
    case Single::InvalidatedMidPhase:  // no longer a barrier
      Barrier::invalidate(single_word);
      break;
    case Single::ReusedAfterInval:  // the same 8 bytes, another barrier, used up
      Barrier::invalidate(single_word);
      Barrier::init(single_word, 1);
      Barrier::arrive(single_word);
      break;
  }
}

class MbarrierPhaseEndTest : public korvane::test::BlockOrderTest {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(9, 0)});
    (void)cudaGetLastError();
    korvane::test::BlockOrderTest::SetUp();
  }
};

// The ring's release barriers with the right count, one short and one over.
// One short, each phase completes a release early and the release left over
// opens the next phase: the block ends with arrivals of an unfinished phase
// (or, where the producer refills a stage a consumer warp has yet to read,
// that warp waits a phase behind). One over with every stage used once, no
// phase completes; used again, the producer waits for a phase that cannot
// complete.
TEST_P(MbarrierPhaseEndTest, ArrivalCountsThatMissTheArrivalsFailTheLaunch) {
  constexpr int kBlocks = 2;
  // What follows the kernel's name, and what the message says of the barriers.
  struct Failure {
    const char* head;
    std::string barriers;
  };
  const auto left = [](int count, const char* arrivals) {
    return Failure{"ended block (", "in the middle of an mbarrier phase: the mbarrier at dynamic shared offset " +
                                        std::to_string(8 * kStages) + " (count " + std::to_string(count) +
                                        ") holds " + arrivals + " of a phase that never completed"};
  };
  // A consumer warp falls a whole phase behind its stage's full barrier (the
  // producer refilled the stage twice), as a GPU hangs.
  const Failure stuck{"deadlocked in block (", "wait on an mbarrier phase that never completes (dynamic shared offset"};
  struct Case {
    const char* name;
    uint32_t empty_count;
    int rounds;
    std::vector<Failure> failures;  // one of them; none when the launch succeeds
  };
  const Case cases[] = {
      {"exact count, stages reused", kConsumerWarps, 5, {}},
      {"exact count, a stage never used", kConsumerWarps, 1, {}},
      {"one short, stages reused", kConsumerWarps - 1, 5, {left(7, "3 arrivals"), stuck}},
      {"one short, each stage used once", kConsumerWarps - 1, kStages, {left(7, "1 arrival")}},
      {"one over, each stage used once", kConsumerWarps + 1, kStages, {left(9, "8 arrivals")}},
      {"one over, stages reused", kConsumerWarps + 1, 5, {stuck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceBuffer<int> out(kBlocks * c.rounds * kConsumerWarps);
    const cudaError_t rc = kv_launch(stage_ring_kernel, dim3(kBlocks), dim3(kThreads), kSharedBytes, nullptr,
                                     c.empty_count, c.rounds, out.get());
    (void)cudaGetLastError();
    const std::string message = korvane::sim::last_launch_message();
    if (c.failures.empty()) {
      ASSERT_EQ(rc, cudaSuccess) << message;
      const std::vector<int> got = out.download();
      for (int i = 0; i < static_cast<int>(got.size()); ++i) {
        const int block = i / (c.rounds * kConsumerWarps), round = i / kConsumerWarps % c.rounds;
        ASSERT_EQ(got[i], 1000 * block + round) << "block " << block << ", round " << round;
      }
      continue;
    }
    EXPECT_EQ(rc, cudaErrorLaunchFailure);
    const bool named = std::any_of(c.failures.begin(), c.failures.end(), [&](const Failure& f) {
      return message.find(std::string("stage_ring_kernel ") + f.head) != std::string::npos &&
             message.find(f.barriers) != std::string::npos;
    });
    EXPECT_TRUE(named) << message;
  }
}

// Transaction bytes left over fail the launch too; a barrier invalidated in
// the middle of a phase is memory again, and the same bytes may hold another
// barrier.
TEST_P(MbarrierPhaseEndTest, TransactionsAndInvalidatedBarriersAtTheEnd) {
  struct Case {
    Single mode;
    const char* message;  // "" when the launch succeeds
  };
  for (const Case& c : {Case{Single::ExpectMoreBytes,
                             ",0,0) in the middle of an mbarrier phase: the mbarrier at dynamic shared offset 0 "
                             "(count 2) holds 2 arrivals of a phase that never completed and a transaction count of "
                             "32 bytes"},
                        Case{Single::InvalidatedMidPhase, ""}, Case{Single::ReusedAfterInval, ""}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const cudaError_t rc = kv_launch(single_barrier_kernel, dim3(2), dim3(64), 8, nullptr, c.mode);
    (void)cudaGetLastError();
    const std::string message = korvane::sim::last_launch_message();
    if (c.message[0] == '\0') {
      EXPECT_EQ(rc, cudaSuccess) << message;
    } else {
      EXPECT_EQ(rc, cudaErrorLaunchFailure);
      EXPECT_NE(message.find("single_barrier_kernel ended block ("), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

KORVANE_BLOCK_ORDERS(MbarrierPhaseEndTest);

}  // namespace
