#pragma once
// CPU tree: CUTLASS's barrier header, whose classes issue PTX that the host
// compiler leaves out (they would do nothing at all here). This replacement
// has the same names, members and semantics over the CPU device's emulation:
// NamedBarrier (bar.sync / bar.arrive with a thread count), ClusterBarrier and
// ClusterTransactionBarrier (mbarrier objects in shared memory, with remote
// arrivals in a cluster) and the fences, which order nothing here because the
// CPU device's memory is coherent and its threads take turns.
// Blackwell's tcgen05 arrivals and cp.async-to-mbarrier arrivals are left
// out: a kernel that names them does not compile in the CPU tree.

#include <cstdint>

#include <cute/arch/cluster_sm90.hpp>
#include <cute/arch/copy_sm100_tma.hpp>
#include <cutlass/arch/config.h>
#include <cutlass/arch/memory_sm75.h>

#include "korvane_sim/device_runtime.h"
#include "korvane_sim/mbarrier.h"

#define CUDA_BARRIER_ENABLED 0

namespace cutlass::arch {

inline void fence_view_async_shared() {}
inline void fence_barrier_init() {}

enum class ReservedNamedBarriers {
  EpilogueBarrier = 1,
  TransposeBarrier = 2,
  TransformBarrier = 3,
  StreamkBarrier0 = 4,
  StreamkBarrier1 = 5,
  TmemAllocBarrier = 6,
  Sm120MainloopBarrier = 7,
  FirstUserBarrier = Sm120MainloopBarrier + 1
};

// Barrier ids 0..15; a user id counts from FirstUserBarrier, a reserved one from 0.
class NamedBarrier {
 public:
  static const uint32_t ReservedNamedBarrierCount = static_cast<uint32_t>(ReservedNamedBarriers::FirstUserBarrier);
  static const uint32_t HardwareMaxNumNamedBarriers = 16;

  NamedBarrier(uint32_t num_threads, ReservedNamedBarriers reserved)
      : num_threads_(num_threads), id_(static_cast<uint32_t>(reserved)) {}
  NamedBarrier(uint32_t num_threads, uint32_t id = 0) : num_threads_(num_threads), id_(id + ReservedNamedBarrierCount) {}

  void arrive_and_wait() const { korvane::sim::named_barrier(id_, num_threads_, true); }
  void arrive_and_wait_unaligned() const { arrive_and_wait(); }
  void arrive() const { korvane::sim::named_barrier(id_, num_threads_, false); }
  void arrive_unaligned() const { arrive(); }
  void sync() const { arrive_and_wait(); }

  static void arrive_and_wait(uint32_t num_threads, uint32_t id) {
    korvane::sim::named_barrier(id + ReservedNamedBarrierCount, num_threads, true);
  }
  static void arrive_and_wait(uint32_t num_threads, ReservedNamedBarriers reserved) {
    korvane::sim::named_barrier(static_cast<uint32_t>(reserved), num_threads, true);
  }
  static void arrive(uint32_t num_threads, uint32_t id) {
    korvane::sim::named_barrier(id + ReservedNamedBarrierCount, num_threads, false);
  }
  static void arrive(uint32_t num_threads, ReservedNamedBarriers reserved) {
    korvane::sim::named_barrier(static_cast<uint32_t>(reserved), num_threads, false);
  }
  static void sync(uint32_t num_threads, uint32_t id) { arrive_and_wait(num_threads, id); }
  static void sync(uint32_t num_threads, ReservedNamedBarriers reserved) { arrive_and_wait(num_threads, reserved); }

 private:
  uint32_t const num_threads_;
  uint32_t const id_;
};

// An mbarrier in shared memory, only ever aliased onto it.
struct ClusterBarrier {
  using ValueType = uint64_t;

  ClusterBarrier() = delete;

  void init(uint32_t arrive_count) const { init(&barrier_, arrive_count); }
  bool test_wait(uint32_t phase, uint32_t pred = true) const { return test_wait(&barrier_, phase, pred); }
  bool try_wait(uint32_t phase) const { return try_wait(&barrier_, phase); }
  void wait(uint32_t phase) const { wait(&barrier_, phase); }
  void arrive() const { arrive(&barrier_); }
  void arrive(uint32_t cta_id, uint32_t pred = true) const { arrive(&barrier_, cta_id, pred); }

  static void init(ValueType const* smem_ptr, uint32_t arrive_count) {
    korvane::sim::mbarrier_init(mutable_word(smem_ptr), arrive_count);
  }
  static void wait(ValueType const* smem_ptr, uint32_t phase) {
    while (!korvane::sim::mbarrier_try_wait_parity(mutable_word(smem_ptr), phase)) {
    }
  }
  static bool test_wait(ValueType const* smem_ptr, uint32_t phase, uint32_t pred) {
    return pred != 0 && korvane::sim::mbarrier_test_wait_parity(mutable_word(smem_ptr), phase);
  }
  static bool try_wait(ValueType const* smem_ptr, uint32_t phase) {
    return korvane::sim::mbarrier_try_wait_parity(mutable_word(smem_ptr), phase);
  }
  static void arrive(ValueType const* smem_ptr, uint32_t cta_id, uint32_t pred) {
    if (pred) korvane::sim::mbarrier_arrive(mutable_word(smem_ptr), 1, static_cast<int>(cta_id));
  }
  static void arrive(ValueType const* smem_ptr) { korvane::sim::mbarrier_arrive(mutable_word(smem_ptr), 1, -1); }
  static void invalidate(ValueType const* smem_ptr) { korvane::sim::mbarrier_inval(mutable_word(smem_ptr)); }

 protected:
  static ValueType* mutable_word(ValueType const* p) { return const_cast<ValueType*>(p); }
  ValueType barrier_;
};

// An mbarrier that also counts transaction bytes (TMA completes them).
struct ClusterTransactionBarrier : public ClusterBarrier {
  ClusterTransactionBarrier() = delete;

  void arrive_and_expect_tx(uint32_t transaction_bytes) const { arrive_and_expect_tx(&barrier_, transaction_bytes); }
  void arrive_and_expect_tx(uint32_t transaction_bytes, uint32_t cta_id, uint32_t pred = 1u) const {
    arrive_and_expect_tx(&barrier_, transaction_bytes, cta_id, pred);
  }
  void expect_transaction(uint32_t transaction_bytes) const { expect_transaction(&barrier_, transaction_bytes); }
  void complete_transaction(uint32_t transaction_bytes, uint32_t pred = 1) const {
    complete_transaction(&barrier_, cute::block_rank_in_cluster(), transaction_bytes, pred);
  }
  void complete_transaction(uint32_t dst_cta_id, uint32_t transaction_bytes, uint32_t pred) const {
    complete_transaction(&barrier_, dst_cta_id, transaction_bytes, pred);
  }

  static void arrive_and_expect_tx(ValueType const* smem_ptr, uint32_t transaction_bytes) {
    korvane::sim::mbarrier_arrive_expect_tx(mutable_word(smem_ptr), transaction_bytes, -1);
  }
  static void arrive_and_expect_tx(ValueType const* smem_ptr, uint32_t transaction_bytes, uint32_t cta_id,
                                   uint32_t pred) {
    if (pred) korvane::sim::mbarrier_arrive_expect_tx(mutable_word(smem_ptr), transaction_bytes, static_cast<int>(cta_id));
  }
  static void expect_transaction(ValueType const* smem_ptr, uint32_t transaction_bytes) {
    korvane::sim::mbarrier_expect_tx(mutable_word(smem_ptr), transaction_bytes, -1);
  }
  static void complete_transaction(ValueType const* smem_ptr, uint32_t dst_cta_id, uint32_t transaction_bytes,
                                   uint32_t pred = 1) {
    if (pred) korvane::sim::mbarrier_complete_tx(mutable_word(smem_ptr), transaction_bytes, static_cast<int>(dst_cta_id));
  }
};

namespace detail {

template <typename T, uint32_t Stages>
void initialize_barrier_array(T ptr, int arv_cnt) {
  for (uint32_t i = 0; i < Stages; i++) ptr[i].init(arv_cnt);
}
template <typename T, uint32_t Stages>
void initialize_barrier_array(uint64_t* ptr, int arv_cnt) {
  for (uint32_t i = 0; i < Stages; i++) T::init(&ptr[i], arv_cnt);
}
template <typename FullBarrier, typename EmptyBarrier, uint32_t Stages>
void initialize_barrier_array_pair(FullBarrier full, EmptyBarrier empty, int full_count, int empty_count) {
  for (uint32_t i = 0; i < Stages; i++) {
    full[i].init(full_count);
    empty[i].init(empty_count);
  }
}
template <typename FullBarrier, typename EmptyBarrier, uint32_t Stages>
void initialize_barrier_array_pair(uint64_t* full, uint64_t* empty, int full_count, int empty_count) {
  for (uint32_t i = 0; i < Stages; i++) {
    FullBarrier::init(&full[i], full_count);
    EmptyBarrier::init(&empty[i], empty_count);
  }
}
template <typename T, uint32_t Stages>
void initialize_barrier_array_aligned(T ptr, int arv_cnt) {
  if (cute::elect_one_sync()) initialize_barrier_array<T, Stages>(ptr, arv_cnt);
}
template <typename T, uint32_t Stages>
void initialize_barrier_array_aligned(uint64_t* ptr, int arv_cnt) {
  if (cute::elect_one_sync()) initialize_barrier_array<T, Stages>(ptr, arv_cnt);
}
template <typename FullBarrier, typename EmptyBarrier, uint32_t Stages>
void initialize_barrier_array_pair_aligned(FullBarrier full, EmptyBarrier empty, int full_count, int empty_count) {
  if (cute::elect_one_sync()) {
    initialize_barrier_array_pair<FullBarrier, EmptyBarrier, Stages>(full, empty, full_count, empty_count);
  }
}
template <typename FullBarrier, typename EmptyBarrier, uint32_t Stages>
void initialize_barrier_array_pair_aligned(uint64_t* full, uint64_t* empty, int full_count, int empty_count) {
  if (cute::elect_one_sync()) {
    initialize_barrier_array_pair<FullBarrier, EmptyBarrier, Stages>(full, empty, full_count, empty_count);
  }
}

}  // namespace detail
}  // namespace cutlass::arch
