#pragma once
// CPU tree: CuTe's cluster header, whose functions issue PTX that the host
// compiler leaves out (rank 0 of a cluster of one, every lane elected). This
// replacement has the same functions over the CPU device's emulation. On a
// device older than 9.0 they answer as CuTe's do for such an architecture:
// one block per cluster, lane 0 elected, and the cluster barrier cannot be used.

#include <cute/config.hpp>
#include <cute/numeric/numeric_types.hpp>

#include "korvane_sim/cluster_ops.h"
#include "korvane_sim/device_runtime.h"
#include "korvane_sim/mbarrier.h"

namespace cute {

namespace detail {
inline bool cluster_device() { return korvane::sim::device_compute_capability() >= 90; }
}  // namespace detail

// barrier.cluster.arrive.relaxed differs only in the memory ordering it gives up.
inline void cluster_arrive_relaxed() { korvane::sim::cluster_arrive(); }
inline void cluster_arrive() { korvane::sim::cluster_arrive(); }
inline void cluster_wait() { korvane::sim::cluster_wait(); }
inline void cluster_sync() {
  cluster_arrive();
  cluster_wait();
}

inline dim3 cluster_grid_dims() {
  return detail::cluster_device() ? korvane::sim::cluster_grid_dims() : dim3(gridDim.x, gridDim.y, gridDim.z);
}
inline dim3 cluster_id_in_grid() {
  return detail::cluster_device() ? korvane::sim::cluster_id_in_grid() : dim3(blockIdx.x, blockIdx.y, blockIdx.z);
}
inline dim3 block_id_in_cluster() {
  return detail::cluster_device() ? korvane::sim::block_id_in_cluster() : dim3(0, 0, 0);
}
inline dim3 cluster_shape() { return detail::cluster_device() ? korvane::sim::cluster_shape() : dim3(1, 1, 1); }
inline uint32_t block_rank_in_cluster() {
  return detail::cluster_device() ? korvane::sim::block_rank_in_cluster() : 0u;
}

// mapa on a 32-bit shared address (the CPU device's shared addresses are the
// low 32 bits of the host address of dynamic shared memory).
inline uint32_t set_block_rank(uint32_t smemAddr, uint32_t rank) {
  void* local = korvane::sim::shared_pointer(smemAddr);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(korvane::sim::map_shared_rank(local, rank)));
}

inline uint32_t elect_one_sync() {
  if (!detail::cluster_device()) return threadIdx.x % 32 == 0 ? 1u : 0u;
  return korvane::sim::elect_sync(0xffffffffu) == threadIdx.x % 32 ? 1u : 0u;
}

struct ElectOneLaneIdReturnType {
  uint32_t is_leader;
  uint32_t leader_lane_id;
};

inline ElectOneLaneIdReturnType elect_one_leader_sync() {
  if (!detail::cluster_device()) return {threadIdx.x % 32 == 0 ? 1u : 0u, 0u};
  const unsigned leader = korvane::sim::elect_sync(0xffffffffu);
  return {leader == threadIdx.x % 32 ? 1u : 0u, leader};
}

// st.async: a 4-byte store into a block of the cluster, counted by the
// mbarrier at the same offset there.
inline void store_shared_remote(uint32_t value, uint32_t smem_addr, uint32_t mbarrier_addr, uint32_t dst_cta_rank) {
  void* local = korvane::sim::shared_pointer(smem_addr);
  *static_cast<uint32_t*>(korvane::sim::map_shared_rank(local, dst_cta_rank)) = value;
  korvane::sim::mbarrier_complete_tx(static_cast<uint64_t*>(korvane::sim::shared_pointer(mbarrier_addr)), 4,
                                     static_cast<int>(dst_cta_rank));
}

}  // namespace cute
