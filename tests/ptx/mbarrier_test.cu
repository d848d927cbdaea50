// mbarrier objects through CUTLASS's barrier types: the phase and parity of a
// barrier after each operation, a wait that never completes, and misuse.

#include <cutlass/arch/barrier.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/sm90_fixture.h"

namespace korvane::ptx_test {
namespace {

using Barrier = cutlass::arch::ClusterTransactionBarrier;

enum class Op : int { Init, Arrive, ExpectTx, ArriveExpectTx, CompleteTx };

struct Step {
  Op op;
  uint32_t value;
  // Whether the phase of parity 0 and of parity 1 counts as complete afterwards.
  int parity0_done;
  int parity1_done;
};

// One thread runs the steps and records, after each, what test_wait and
// try_wait answer for both parities.
__global__ void parity_table_kernel(const Step* steps, int count, int* tested, int* tried) {
  extern __shared__ __align__(8) uint64_t word[];
  if (threadIdx.x != 0) return;
  for (int i = 0; i < count; ++i) {
    const Step s = steps[i];
    switch (s.op) {
      case Op::Init: Barrier::init(word, s.value); break;
      case Op::Arrive: Barrier::arrive(word); break;
      case Op::ExpectTx: Barrier::expect_transaction(word, s.value); break;
      case Op::ArriveExpectTx: Barrier::arrive_and_expect_tx(word, s.value); break;
      case Op::CompleteTx: Barrier::complete_transaction(word, 0, s.value); break;
    }
    tested[2 * i] = Barrier::test_wait(word, 0, 1);
    tested[2 * i + 1] = Barrier::test_wait(word, 1, 1);
    tried[2 * i] = Barrier::try_wait(word, 0);
    tried[2 * i + 1] = Barrier::try_wait(word, 1);
  }
}

// A phase completes when its expected arrivals have arrived and its
// transaction count is back to zero (it may dip below first); waiting on
// parity p is done while the current phase has the other parity, so right
// after init the wait on parity 1 (the phase "before" phase 0) is done.
TEST_P(Sm90KernelTest, MbarrierPhaseAndParityTable) {
  const std::vector<Step> steps = {
      {Op::Init, 2, 0, 1},             // phase 0 expects 2 arrivals
      {Op::Arrive, 0, 0, 1},           //
      {Op::Arrive, 0, 1, 0},           // phase 0 completes; phase 1 (odd) begins
      {Op::ExpectTx, 64, 1, 0},        // 64 bytes pending
      {Op::Arrive, 0, 1, 0},           //
      {Op::Arrive, 0, 1, 0},           // no arrival pending, 64 bytes still are
      {Op::CompleteTx, 32, 1, 0},      //
      {Op::CompleteTx, 32, 0, 1},      // phase 1 completes; phase 2 (even) begins
      {Op::ArriveExpectTx, 16, 0, 1},  // one arrival and 16 bytes pending
      {Op::CompleteTx, 16, 0, 1},      //
      {Op::Arrive, 0, 1, 0},           // phase 2 completes
      {Op::CompleteTx, 8, 1, 0},       // the bytes land before they are expected
      {Op::ArriveExpectTx, 8, 1, 0},   // count back to zero, one arrival pending
      {Op::Arrive, 0, 0, 1},           // phase 3 completes
  };
  DeviceBuffer<Step> device_steps(steps);
  DeviceBuffer<int> tested(2 * steps.size()), tried(2 * steps.size());
  ASSERT_EQ(kv_launch(parity_table_kernel, dim3(1), dim3(32), 8, nullptr, device_steps.get(),
                      static_cast<int>(steps.size()), tested.get(), tried.get()),
            cudaSuccess);
  const std::vector<int> test_answers = tested.download(), try_answers = tried.download();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(test_answers[2 * i], steps[i].parity0_done);
    EXPECT_EQ(test_answers[2 * i + 1], steps[i].parity1_done);
    EXPECT_EQ(try_answers[2 * i], steps[i].parity0_done);
    EXPECT_EQ(try_answers[2 * i + 1], steps[i].parity1_done);
  }
}

// Phases hand work between threads: warp 1 produces values one at a time,
// warp 0 consumes each after waiting for its phase, and tells the producer
// through a second barrier that the slot is free again.
__global__ void handoff_kernel(int rounds, int* out) {
  extern __shared__ __align__(8) uint64_t words[];
  cutlass::arch::ClusterBarrier* full = reinterpret_cast<cutlass::arch::ClusterBarrier*>(words);
  cutlass::arch::ClusterBarrier* empty = full + 1;
  int* slot = reinterpret_cast<int*>(words + 2);
  if (threadIdx.x == 0) {
    full->init(1);
    empty->init(32);
    cutlass::arch::fence_barrier_init();
  }
  __syncthreads();
  for (int r = 0; r < rounds; ++r) {
    if (threadIdx.x >= 32) {
      empty->wait((r & 1) ^ 1);
      if (threadIdx.x == 32) {
        *slot = r * r;
        full->arrive();
      }
    } else {
      full->wait(r & 1);
      const int value = *slot;
      if (threadIdx.x == 0) out[r] = value;
      empty->arrive();
    }
  }
}

TEST_P(Sm90KernelTest, MbarrierPhasesHandOffBetweenWarps) {
  constexpr int kRounds = 9;
  DeviceBuffer<int> out(kRounds);
  ASSERT_EQ(kv_launch(handoff_kernel, dim3(3), dim3(64), 64, nullptr, kRounds, out.get()), cudaSuccess);
  const std::vector<int> got = out.download();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(got[r], r * r) << "round " << r;
}

// Two arrivals expected, one made: every thread waits for a phase that never
// completes.
__global__ void missing_arrival_kernel(int* out) {
  extern __shared__ __align__(8) uint64_t word[];
  if (threadIdx.x == 0) Barrier::init(word, 2);
  __syncthreads();
  if (threadIdx.x == 0) Barrier::arrive(word);
  Barrier::wait(word, 0);
  out[threadIdx.x] = 1;
}

__global__ void uninitialised_wait_kernel(int* out) {
  extern __shared__ __align__(8) uint64_t word[];
  word[0] = 0;
  out[0] = Barrier::try_wait(word, 0);
}

TEST_P(Sm90KernelTest, MbarrierWaitsThatCannotCompleteFailTheLaunch) {
#if !defined(KORVANE_CPU_DEVICE)
  GTEST_SKIP() << "a GPU would hang";
#endif
  DeviceBuffer<int> out(64);
  EXPECT_EQ(kv_launch(missing_arrival_kernel, dim3(2), dim3(64), 8, nullptr, out.get()), cudaErrorLaunchFailure);
  EXPECT_NE(launch_message().find("missing_arrival_kernel deadlocked in block ("), std::string::npos)
      << launch_message();
  EXPECT_NE(launch_message().find("64 wait on an mbarrier phase that never completes"), std::string::npos)
      << launch_message();

  EXPECT_EQ(kv_launch(uninitialised_wait_kernel, dim3(1), dim3(32), 8, nullptr, out.get()), cudaErrorLaunchFailure);
  EXPECT_NE(launch_message().find("mbarrier.try_wait.parity on an mbarrier used before mbarrier.init"),
            std::string::npos)
      << launch_message();
}


}  // namespace
}  // namespace korvane::ptx_test
