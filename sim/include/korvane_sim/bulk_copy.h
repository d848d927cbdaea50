#pragma once
// Bulk asynchronous copies into shared memory on the CPU device (TMA),
// called by the instruction layer (ptx/). A copy's bytes are counted by an
// mbarrier as transactions; they land when a thread tests that barrier (see
// korvane_sim/mbarrier.h) or when the destination block ends.

#include <cstdint>

namespace korvane::sim {

// cp.async.bulk.tensor.<rank>d.shared::cluster.global.tile.mbarrier::complete_tx::bytes:
// the box at `coords` (rank 1..5 elements, dimension 0 first) through the
// tensor map at `tensor_map`, to `destination` (128-byte aligned) in the
// caller's shared memory, counted by `barrier` there. With `multicast`, the
// same box goes to the same offset of every block of the cluster whose rank
// bit is set in `cta_mask`, counted by the barrier at the same offset there.
void tensor_copy_to_shared(const void* tensor_map, std::uint64_t* barrier, void* destination,
                           const std::int32_t* coords, int rank, bool multicast, std::uint16_t cta_mask);

// cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes: `bytes`
// (a multiple of 16; both addresses 16-byte aligned) from global memory.
void bulk_copy_to_shared(void* destination, const void* source, std::uint32_t bytes, std::uint64_t* barrier);

}  // namespace korvane::sim
