#pragma once
// Thread-block clusters on the CPU device, called by the instruction layer
// (ptx/). Every launch runs in clusters (of one block without a cluster
// attribute); the blocks of a cluster run together and share memory.

#include <cstdint>

#include "vector_types.h"

namespace korvane::sim {

// barrier.cluster.arrive / barrier.cluster.wait: every thread of the cluster
// that has not exited arrives; a wait returns once the phase the thread
// arrived in has completed. A wait without an arrival fails the launch.
void cluster_arrive();
void cluster_wait();

// %cluster_nctaid, %cluster_ctaid, %cluster_ctarank, %clusterid, %nclusterid.
dim3 cluster_shape();
dim3 block_id_in_cluster();
unsigned block_rank_in_cluster();
dim3 cluster_id_in_grid();
dim3 cluster_grid_dims();

// mapa: the address in block `rank` of the cluster that corresponds to
// `local` in the caller's shared memory (dynamic shared memory only here).
void* map_shared_rank(const void* local, unsigned rank);
// The caller's dynamic shared memory at a 32-bit shared address
// (__cvta_generic_to_shared gives the low 32 bits of the host address).
void* shared_pointer(std::uint32_t address);

// elect.sync over the lanes of `mask`: the lane number of the elected lane,
// the lowest one that takes part.
unsigned elect_sync(unsigned mask);

}  // namespace korvane::sim
