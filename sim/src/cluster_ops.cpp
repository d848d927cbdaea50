// Cluster-wide operations of a running thread (korvane_sim/cluster_ops.h):
// the cluster barrier, the cluster's built-in registers, cluster addresses,
// elect.sync and named barriers.
#include "korvane_sim/cluster_ops.h"

#include <string>

#include "block_runner.h"
#include "cluster.h"
#include "cluster_address.h"

namespace korvane::sim {
namespace {

dim3 to_dim3(uint3 v) { return dim3(v.x, v.y, v.z); }

}  // namespace

void* cluster_address(BlockRunner& runner, const void* local, unsigned rank, const char* what) {
  ClusterRun& cluster = runner.cluster();
  const auto* base = static_cast<const unsigned char*>(runner.dynamic_shared());
  const auto* p = static_cast<const unsigned char*>(local);
  if (p < base || p >= base + runner.dynamic_shared_bytes()) {
    runner.fail(cudaErrorIllegalAddress,
                runner.where() + ": " + what + " needs a cluster address of dynamic shared memory, which the CPU device "
                                           "gives only to `extern __shared__` memory");
  }
  if (rank >= cluster.size()) {
    runner.fail(cudaErrorIllegalAddress, runner.where() + ": " + what + " names block rank " + std::to_string(rank) +
                                             " of a cluster of " + std::to_string(cluster.size()));
  }
  if (cluster.exited(rank)) {
    runner.fail(cudaErrorIllegalAddress, runner.where() + ": " + what + " reaches the shared memory of block rank " +
                                             std::to_string(rank) + ", which has exited");
  }
  return static_cast<unsigned char*>(cluster.block(rank)->dynamic_shared()) + (p - base);
}

void cluster_arrive() {
  BlockRunner& runner = BlockRunner::for_instruction("barrier.cluster.arrive", 90);
  std::uint64_t phase = 0;
  if (runner.take_cluster_arrival(phase)) {
    runner.fail(cudaErrorLaunchFailure,
                runner.where() + ": barrier.cluster.arrive twice without a barrier.cluster.wait between");
  }
  runner.set_cluster_arrival(runner.cluster().cluster_arrive());
}

void cluster_wait() {
  BlockRunner& runner = BlockRunner::for_instruction("barrier.cluster.wait", 90);
  std::uint64_t phase = 0;
  if (!runner.take_cluster_arrival(phase)) {
    runner.fail(cudaErrorLaunchFailure, runner.where() + ": barrier.cluster.wait without a barrier.cluster.arrive");
  }
  ClusterRun& cluster = runner.cluster();
  while (!cluster.cluster_phase_done(phase)) runner.poll(&cluster, "the cluster barrier");
}

dim3 cluster_shape() { return BlockRunner::for_instruction("%cluster_nctaid", 90).cluster().launch().cluster; }

dim3 block_id_in_cluster() {
  BlockRunner& runner = BlockRunner::for_instruction("%cluster_ctaid", 90);
  return to_dim3(runner.cluster().rank_index(runner.rank()));
}

unsigned block_rank_in_cluster() { return BlockRunner::for_instruction("%cluster_ctarank", 90).rank(); }

dim3 cluster_id_in_grid() { return to_dim3(BlockRunner::for_instruction("%clusterid", 90).cluster().cluster_index()); }

dim3 cluster_grid_dims() {
  const KernelLaunch& l = BlockRunner::for_instruction("%nclusterid", 90).cluster().launch();
  return dim3(l.grid.x / l.cluster.x, l.grid.y / l.cluster.y, l.grid.z / l.cluster.z);
}

void* map_shared_rank(const void* local, unsigned rank) {
  BlockRunner& runner = BlockRunner::for_instruction("mapa", 90);
  return cluster_address(runner, local, rank, "mapa");
}

void* shared_pointer(std::uint32_t address) {
  BlockRunner& runner = BlockRunner::for_instruction("a shared address", 0);
  auto* base = static_cast<unsigned char*>(runner.dynamic_shared());
  const auto offset = static_cast<std::int32_t>(address - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)));
  if (offset < 0 || static_cast<std::size_t>(offset) >= runner.dynamic_shared_bytes()) {
    runner.fail(cudaErrorIllegalAddress, runner.where() + ": shared address " + std::to_string(address) +
                                             " is outside the block's dynamic shared memory");
  }
  return base + offset;
}

unsigned elect_sync(unsigned mask) {
  BlockRunner::for_instruction("elect.sync", 90);
  return static_cast<unsigned>(warp_collective(WarpOp::Elect, mask, 0, 0, 32));
}

void named_barrier(unsigned id, unsigned threads, bool wait) {
  BlockRunner::for_instruction(wait ? "bar.sync" : "bar.arrive", 0).named_barrier(id, threads, wait);
}

}  // namespace korvane::sim
