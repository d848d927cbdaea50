#pragma once

// The shapes a backend's operations accept, known on the host so that a shape
// the chosen backend cannot search is refused before any buffer is allocated
// or any kernel launched (not at the first attempt, as an invalid argument).

#include "backends/mining_backend.h"

#include <cstdint>
#include <string>

namespace korvane {

// "" when the backend's noise and search take m x n x k at this rank;
// otherwise the rule the shape breaks, as
// "<backend> cannot search m=7 n=128 k=1024 rank=128: m must be a multiple of 128".
// Rules: the noise ranks of the backend's noise_gen, and its search's tile
// sizes (rows of A, rows of B, and the k depth rank must be whole in). k a
// multiple of rank is the workspace's own check and not repeated here.
std::string backend_shape_refusal(const MiningBackend& backend, int32_t m, int32_t n, int32_t k, int32_t rank);

}  // namespace korvane
