#pragma once

// Support of the shared-operation tests: the eight backends with the facts the
// tests check, reference products and coordinate dumps.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "backends/backend_tables.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane::test {

struct SharedOpsBackend {
  const MiningBackend* table;
  bool tensor_core;        // tensor-core dump and debug tile, else the plain forms
  bool rank_256;           // noise_gen accepts rank 256
  int apply_columns;       // C of the sparse-noise copy its search runs
  int tile_k;              // tensor-core debug tile depth (0 for the plain form)
  int tile_n;              // tensor-core debug tile columns (0 for the plain form)
  int threads;             // threads of the search block, which the coordinate dump describes
  std::vector<int> archs;  // compute capabilities its modules carry code for (75 = 7.5)
  // The module's sparse-noise step (apply_sparse_noise or the copy its search runs).
  ApplySparseNoiseFn sparse_noise;
};

// The backends of this group (the three plain-kernel backends, the five
// tensor-core ones and the Blackwell-native backend), volta_sm70 first.
const std::vector<SharedOpsBackend>& shared_ops_backends();

// A non-repeating int8 pattern (period 251).
std::vector<int8_t> pattern_bytes(size_t count, int salt);

// c (tile_m x tile_n, row-major) = a (tile_m x k) * b (tile_n x k)^T in int32.
std::vector<int32_t> reference_product(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int tile_m,
                                       int tile_n, int k);

// One coordinate dump into arrays of 1024 x 256 entries prefilled with 0xffff
// and a cleared meta pair; the operation's result and what it wrote.
struct CoordinateDump {
  int result;
  std::vector<uint16_t> rows, cols;
  std::vector<int32_t> meta;
};
CoordinateDump run_coordinate_dump(const MiningBackend& backend);

// On the CPU device: body runs on one simulated device of the first of archs
// (the devices come back afterwards). On a GPU: body runs when the GPU's
// compute capability is one of archs; false when it did not run.
bool on_device(const std::vector<int>& archs, const std::function<void()>& body);

}  // namespace korvane::test
