#pragma once
// Landing bulk copies (bulk_copies.h): their bytes reach shared memory and the
// barriers that count them drop by their size.

#include <cstdint>

namespace korvane::sim {

class ClusterRun;

// The copies counted by `barrier` (a thread tests its phase).
void land_barrier_copies(ClusterRun& cluster, const std::uint64_t* barrier);
// The copies into block `rank` (the block ends).
void land_own_copies(ClusterRun& cluster, unsigned rank);

}  // namespace korvane::sim
