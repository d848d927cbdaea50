#pragma once
// mbarrier objects on the CPU device, called by the instruction layer (ptx/).
// An mbarrier is 8 bytes of shared memory holding its phase, the arrivals
// still expected in the current phase, the arrival count of every phase and a
// transaction count in bytes. A phase completes when no arrival is pending and
// the transaction count is zero; the next phase then expects the arrival
// count again. Waits name a phase by its parity: the wait for parity p is done
// once the current phase's parity differs from p.
//
// `cta` < 0 addresses the calling block's barrier; otherwise the barrier at
// the same offset of the shared memory of block `cta` of the cluster (a
// shared::cluster address; only arrive and transaction forms take one).
// Every change wakes the threads polling that barrier.

#include <cstdint>

namespace korvane::sim {

// mbarrier.init: count 1 .. 2^20 - 1; inval leaves the 8 bytes zero.
void mbarrier_init(std::uint64_t* barrier, std::uint32_t count);
void mbarrier_inval(std::uint64_t* barrier);
// mbarrier.arrive with `count` arrivals; expect_tx first raises the
// transaction count by `bytes` (mbarrier.arrive.expect_tx).
void mbarrier_arrive(std::uint64_t* barrier, std::uint32_t count, int cta);
void mbarrier_arrive_expect_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta);
// mbarrier.expect_tx / mbarrier.complete_tx: the transaction count up or down.
void mbarrier_expect_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta);
void mbarrier_complete_tx(std::uint64_t* barrier, std::uint32_t bytes, int cta);
// mbarrier.test_wait.parity: lets the bulk copies counted by the barrier land,
// then answers at once whether the phase of that parity is complete.
bool mbarrier_test_wait_parity(std::uint64_t* barrier, std::uint32_t parity);
// mbarrier.try_wait.parity: the same, but an incomplete phase suspends the
// thread until the barrier changes; it answers false only after a time limit
// (here: when every block of the cluster is stuck).
bool mbarrier_try_wait_parity(std::uint64_t* barrier, std::uint32_t parity);

}  // namespace korvane::sim
